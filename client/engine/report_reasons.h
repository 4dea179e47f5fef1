// The reasons a report to the relay may give, as the relay takes them.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace quillet::engine {

inline constexpr std::array<std::string_view, 5> kReportReasons{"spam", "harassment", "illegal", "impersonation",
                                                                "other"};
// The reasons as a list for messages: "spam, harassment, …, other".
inline std::string reportReasonList() {
  std::string out;
  for (std::string_view r : kReportReasons) out.append(out.empty() ? "" : ", ").append(r);
  return out;
}

inline bool isReportReason(std::string_view reason) {
  return std::find(kReportReasons.begin(), kReportReasons.end(), reason) != kReportReasons.end();
}

}  // namespace quillet::engine
