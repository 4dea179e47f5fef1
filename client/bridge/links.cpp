#include "client/bridge/links.h"

#include "client/platform/url.h"

namespace quillet::bridge {

std::vector<SwapLink> parseSwapLinks(std::string_view text) {
  std::vector<SwapLink> out;
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t bar = entry.find('|');
    if (bar == 0 || bar == std::string_view::npos) continue;
    auto url = platform::parseUrl(entry.substr(bar + 1));
    if (!url || url->scheme != "https" || url->hasUser) continue;
    out.push_back(SwapLink{std::string(entry.substr(0, bar)), url->url});
  }
  return out;
}

}  // namespace quillet::bridge
