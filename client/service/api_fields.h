// Readers for the fields of service answers (internal to the api units).
// Each yields nothing when the member is missing or of the wrong kind, size
// or range; none throws.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "client/protocol/bytes.h"
#include "client/protocol/slot.h"
#include "client/protocol/value.h"

namespace quillet::service::api::fields {

using protocol::Bytes;
using protocol::Value;

inline constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

inline std::optional<std::string> text(const Value& v, std::string_view name) {
  auto t = v.getText(name);
  if (!t) return std::nullopt;
  return std::string(*t);
}

// A text, or `fallback` when the member is missing; nothing when it is of
// another kind.
inline std::optional<std::string> textOr(const Value& v, std::string_view name, std::string fallback) {
  if (!v.has(name)) return fallback;
  return text(v, name);
}

inline std::optional<std::int64_t> integer(const Value& v, std::string_view name, std::int64_t min = 0,
                                           std::int64_t max = kMaxInt) {
  auto i = v.getInt(name);
  if (!i || *i < min || *i > max) return std::nullopt;
  return i;
}

inline std::optional<double> number(const Value& v, std::string_view name) {
  auto d = v.getDouble(name);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

inline std::optional<bool> boolean(const Value& v, std::string_view name) { return v.getBool(name); }

inline std::optional<bool> booleanOr(const Value& v, std::string_view name, bool fallback) {
  if (!v.has(name)) return fallback;
  return boolean(v, name);
}

// Strict hex of exactly `size` bytes.
inline std::optional<Bytes> hexBytes(std::string_view text, std::size_t size) {
  Bytes out;
  if (text.size() != 2 * size || !protocol::parseHex(text, out)) return std::nullopt;
  return out;
}

inline std::optional<Bytes> hex(const Value& v, std::string_view name, std::size_t size) {
  auto t = v.getText(name);
  if (!t) return std::nullopt;
  return hexBytes(*t, size);
}

inline std::optional<Bytes> slot(const Value& v, std::string_view name) { return hex(v, name, protocol::kSlotBytes); }

// True when every optional holds a value.
template <class... T>
bool all(const std::optional<T>&... o) {
  return (o.has_value() && ...);
}

}  // namespace quillet::service::api::fields
