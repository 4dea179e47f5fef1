// Checked reading of a call's parameters. Every accessor either yields a
// value of the asked type within its bounds or throws BadParams naming the
// field, so a method body never sees a missing, mistyped or oversized value.
//
// Private to the bridge; any thread (no shared state).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/engine/ids.h"
#include "client/protocol/bytes.h"

namespace quillet::bridge {

// The page sent parameters the method cannot take. The text reads
// "bad params: FIELD: WHAT".
class BadParams : public std::runtime_error {
 public:
  BadParams(const std::string& field, const std::string& what)
      : std::runtime_error("bad params: " + field + ": " + what) {}
};

// Longest text parameter unless a method allows more.
inline constexpr std::size_t kMaxParamText = 8192;
// Most entries of a list parameter.
inline constexpr std::size_t kMaxParamList = 64;

class Params {
 public:
  // `params` must be an object, or null/absent (no parameters).
  explicit Params(const nlohmann::json* params);

  std::string text(const char* key, std::size_t maxBytes = kMaxParamText) const;
  std::optional<std::string> optText(const char* key, std::size_t maxBytes = kMaxParamText) const;
  // A text that is a secret (a phrase, a passcode), copied from the call
  // straight into wiped memory.
  protocol::SecretText secret(const char* key, std::size_t maxBytes = kMaxParamText) const;
  std::int64_t integer(const char* key, std::int64_t lo, std::int64_t hi) const;
  std::optional<std::int64_t> optInteger(const char* key, std::int64_t lo, std::int64_t hi) const;
  // A finite number within [lo, hi].
  double number(const char* key, double lo, double hi) const;
  bool boolean(const char* key) const;
  std::optional<bool> optBoolean(const char* key) const;
  std::vector<std::string> texts(const char* key, std::size_t maxCount = kMaxParamList,
                                 std::size_t maxBytes = kMaxParamText) const;
  std::optional<std::vector<std::string>> optTexts(const char* key, std::size_t maxCount = kMaxParamList,
                                                   std::size_t maxBytes = kMaxParamText) const;
  // A conversation id: "d:" + 64 hex digits, or "g:" + 32 (capitals read
  // as the same id).
  engine::ConvoId convo(const char* key = "convo") const;
  // An owner key: 64 lowercase hex characters.
  engine::OwnerKey owner(const char* key = "owner") const;

 private:
  const nlohmann::json* find(const char* key) const;
  const nlohmann::json* params_;
};

using engine::isLowerHex;

}  // namespace quillet::bridge
