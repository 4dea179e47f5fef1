// Conversions between the engine's typed records and the Value tree that the
// vault stores through the tagged encoding.
//
// A record type lists its stored members once, in stored order:
//
//   template <class F> void fields(F&& f) { f("id", id); f("text", text); }
//
// and toValue / fromValue follow that list. Member types say how a value is
// stored: std::optional<T> is left out when empty (an absent member),
// Nullable<T> is written as null when empty, Object<V, K> is a JSON object
// with text keys, TaggedMap<K, V> is the tagged map form with text or integer
// keys. Keys and ids (ids.h) are stored as their text, and reading refuses
// text that is not their canonical form. Enum<Set> and OpenEnum<Set> (below)
// are stored as the text their set's table gives. fromValue reads stored
// data: it fails (returns false) on a value of the wrong shape, on a key that
// is not in its canonical form, or on a text outside the table of an Enum,
// and never throws.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "client/engine/ids.h"
#include "client/engine/ordered_map.h"
#include "client/protocol/records.h"
#include "client/protocol/value.h"

namespace quillet::engine {

using protocol::Bytes;
using protocol::SecretText;
using protocol::Value;

// An optional member stored as null when empty.
template <class T>
struct Nullable : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
  bool operator==(const Nullable&) const = default;
};

// A JSON object: text keys, or keys (ids.h) stored as their text.
template <class V, class K = std::string>
using Object = OrderedMap<K, V>;

template <class K, class V>
struct TaggedMap : OrderedMap<K, V> {};

// A state or kind: one value of an enumeration, with one table of the texts
// that stand for its values in the vault, the bridge's JSON and the command
// line. A set is a struct giving `enum class Value`, `using enum Value` (so
// that Enum<Set>::Sent names a value) and `kTexts`, its table. Code compares
// and switches on the values; the text is read or written only at those
// edges, through text() and fromText().
template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

namespace detail {
template <class Set>
constexpr std::optional<typename Set::Value> enumValue(std::string_view text) {
  for (const auto& e : Set::kTexts)
    if (e.text == text) return e.value;
  return std::nullopt;
}
template <class Set>
constexpr std::string_view enumText(typename Set::Value v) {
  for (const auto& e : Set::kTexts)
    if (e.value == v) return e.text;
  return {};
}
// The value a string literal in a test or a fixture names; a literal outside
// the table is a programming fault: it does not compile where the constructor
// is constant-evaluated, and throws std::logic_error elsewhere.
template <class Set>
constexpr typename Set::Value enumLiteral(std::string_view text) {
  if (auto v = enumValue<Set>(text)) return *v;
  throw std::logic_error("not a value of this set");
}
}  // namespace detail

// A value of a closed set: one that only this client writes. Its default is
// the set's first value. A stored text outside the table is damage (fromValue
// fails) rather than a value to carry along.
template <class Set>
class Enum : public Set {
 public:
  using Value = typename Set::Value;
  constexpr Enum() = default;
  constexpr Enum(Value v) : v_(v) {}
  // For tests and fixtures, which write values as they are stored: kind = "dm".
  template <std::size_t N>
  constexpr Enum(const char (&literal)[N]) : v_(detail::enumLiteral<Set>(std::string_view(literal, N - 1))) {}
  // The value a text stands for; none for a text outside the table.
  static constexpr std::optional<Enum> fromText(std::string_view text) {
    if (auto v = detail::enumValue<Set>(text)) return Enum(*v);
    return std::nullopt;
  }
  constexpr std::string_view text() const { return detail::enumText<Set>(v_); }
  constexpr Value value() const { return v_; }
  constexpr operator Value() const { return v_; }
  friend constexpr bool operator==(Enum a, Enum b) { return a.v_ == b.v_; }
  friend constexpr bool operator==(Enum a, Value b) { return a.v_ == b; }
  template <std::size_t N>
  friend constexpr bool operator==(Enum a, const char (&literal)[N]) {
    return a == Enum(literal);
  }

 private:
  Value v_{};
};

// A value of an open set: one the relay reports, which may be a text this
// client does not know. Such a text is the set's `Other` value and is kept
// as it came, so that it is stored and shown unchanged. The default is Other
// with an empty text.
template <class Set>
class OpenEnum : public Set {
 public:
  using Value = typename Set::Value;
  OpenEnum() = default;
  OpenEnum(Value v) : v_(v) {}
  // For tests and fixtures: any text, as fromText.
  template <std::size_t N>
  OpenEnum(const char (&literal)[N]) : OpenEnum(fromText(std::string_view(literal, N - 1))) {}
  static OpenEnum fromText(std::string_view text) {
    OpenEnum e;
    if (auto v = detail::enumValue<Set>(text))
      e.v_ = *v;
    else
      e.other_.assign(text);
    return e;
  }
  std::string_view text() const { return v_ == Value::Other ? std::string_view(other_) : detail::enumText<Set>(v_); }
  Value value() const { return v_; }
  operator Value() const { return v_; }
  friend bool operator==(const OpenEnum& a, const OpenEnum& b) { return a.v_ == b.v_ && a.other_ == b.other_; }
  friend bool operator==(const OpenEnum& a, Value b) { return a.v_ == b; }
  template <std::size_t N>
  friend bool operator==(const OpenEnum& a, const char (&literal)[N]) {
    return a.text() == std::string_view(literal, N - 1);
  }

 private:
  Value v_ = Value::Other;
  std::string other_;  // the text, when v_ is Other
};

// Writes the text, for logs and test failures.
template <class Set>
std::ostream& operator<<(std::ostream& os, const Enum<Set>& e) {
  return os << e.text();
}
template <class Set>
std::ostream& operator<<(std::ostream& os, const OpenEnum<Set>& e) {
  return os << e.text();
}

template <class T>
concept Described = requires(T& t) {
  t.fields([](const char*, auto&) {});
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline Value mapKey(const std::string& k) { return Value(k); }
template <class K>
requires requires(const K& k) { engine::keyText(k); }
Value mapKey(const K& k) { return Value(engine::keyText(k)); }
template <std::integral K>
Value mapKey(K k) {
  return Value(k);
}
inline bool readKey(const Value& v, std::string& out) {
  auto t = v.getText();
  if (!t) return false;
  out.assign(*t);
  return true;
}
template <class K>
requires requires(K& k) { engine::parseKey(std::string_view(), k); }
bool readKey(const Value& v, K& out) {
  auto t = v.getText();
  return t && engine::parseKey(*t, out);
}
template <std::integral K>
bool readKey(const Value& v, K& out) {
  auto i = v.getInt();
  if (!i || *i < static_cast<std::int64_t>(std::numeric_limits<K>::min()) ||
      static_cast<std::uint64_t>(*i) > static_cast<std::uint64_t>(std::numeric_limits<K>::max()))
    return false;
  out = static_cast<K>(*i);
  return true;
}

}  // namespace detail

// --- writing -------------------------------------------------------------

inline Value toValue(const Value& v) { return v; }
inline Value toValue(const std::string& s) { return Value(s); }
inline Value toValue(const Bytes& b) { return Value(b); }
template <std::size_t N, class Tag>
Value toValue(const FixedKey<N, Tag>& k) {
  return Value(k.hex());
}
inline Value toValue(const ConvoId& c) { return Value(c.text()); }
inline Value toValue(const Sender& s) { return Value(s.text()); }
// A secret is stored as the text it holds.
inline Value toValue(const SecretText& s) { return Value(s.view()); }
inline Value toValue(bool b) { return Value(b); }
inline Value toValue(double d) { return Value(d); }
template <std::integral T>
requires(!std::same_as<T, bool>) Value toValue(T n) { return Value(n); }
template <class Set>
Value toValue(const Enum<Set>& e) {
  return Value(std::string(e.text()));
}
template <class Set>
Value toValue(const OpenEnum<Set>& e) {
  return Value(std::string(e.text()));
}
// Sessions, group records and bundles are written by protocol::toValue (found by ADL).
using protocol::toValue;

template <class T>
Value toValue(const std::vector<T>& list) {
  protocol::Array a;
  a.reserve(list.size());
  for (const auto& e : list) a.push_back(toValue(e));
  return Value(std::move(a));
}
template <class T>
Value toValue(const Nullable<T>& n) {
  return n ? toValue(*n) : Value(nullptr);
}
template <class K, class V>
Value toValue(const Object<V, K>& o) {
  protocol::Record r;
  r.reserve(o.size());
  for (const auto& [k, v] : o) r.members().emplace_back(engine::keyText(k), toValue(v));
  return Value(std::move(r));
}
template <class K, class V>
Value toValue(const TaggedMap<K, V>& m) {
  protocol::Map out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.set(detail::mapKey(k), toValue(v));
  return Value(std::move(out));
}
// The record with only some of its members: those named in `names` when
// `only`, else all but those. The vault stores parts of the state apart.
template <Described T>
Value toValuePart(const T& record, std::initializer_list<std::string_view> names, bool only) {
  protocol::Record r;
  const_cast<T&>(record).fields([&](const char* name, const auto& member) {
    if ((std::find(names.begin(), names.end(), std::string_view(name)) != names.end()) != only) return;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (detail::IsOptional<M>::value) {
      if (member) r.members().emplace_back(name, toValue(*member));
    } else {
      r.members().emplace_back(name, toValue(member));
    }
  });
  return Value(std::move(r));
}
template <Described T>
Value toValue(const T& record) {
  return toValuePart(record, {}, false);
}

// --- reading -------------------------------------------------------------

template <Described T>
bool fromValuePart(const Value& v, T& out, std::initializer_list<std::string_view> skip);

inline bool fromValue(const Value& v, Value& out) {
  out = v;
  return true;
}
inline bool fromValue(const Value& v, std::string& out) {
  auto t = v.getText();
  if (!t) return false;
  out.assign(*t);
  return true;
}
inline bool fromValue(const Value& v, SecretText& out) {
  auto t = v.getText();
  if (!t) return false;
  out.assign(*t);
  return true;
}
inline bool fromValue(const Value& v, Bytes& out) {
  auto b = v.getBytes();
  if (!b) return false;
  out.assign(b->begin(), b->end());
  return true;
}
template <std::size_t N, class Tag>
bool fromValue(const Value& v, FixedKey<N, Tag>& out) {
  return detail::readKey(v, out);
}
inline bool fromValue(const Value& v, ConvoId& out) { return detail::readKey(v, out); }
inline bool fromValue(const Value& v, Sender& out) { return detail::readKey(v, out); }
inline bool fromValue(const Value& v, bool& out) {
  auto b = v.getBool();
  if (!b) return false;
  out = *b;
  return true;
}
inline bool fromValue(const Value& v, double& out) {
  auto d = v.getDouble();
  if (!d) return false;
  out = *d;
  return true;
}
template <std::integral T>
requires(!std::same_as<T, bool>) bool fromValue(const Value& v, T& out) { return detail::readKey(v, out); }
template <class Set>
bool fromValue(const Value& v, Enum<Set>& out) {
  auto t = v.getText();
  auto e = t ? Enum<Set>::fromText(*t) : std::nullopt;
  if (!e) return false;
  out = *e;
  return true;
}
template <class Set>
bool fromValue(const Value& v, OpenEnum<Set>& out) {
  auto t = v.getText();
  if (!t) return false;
  out = OpenEnum<Set>::fromText(*t);
  return true;
}
inline bool fromValue(const Value& v, protocol::Session& out) {
  auto s = protocol::sessionFromValue(v);
  if (!s) return false;
  out = std::move(*s);
  return true;
}
inline bool fromValue(const Value& v, protocol::GroupRecord& out) {
  auto g = protocol::groupRecordFromValue(v);
  if (!g) return false;
  out = std::move(*g);
  return true;
}
inline bool fromValue(const Value& v, protocol::VerifiedBundle& out) {
  auto b = protocol::bundleFromValue(v);
  if (!b) return false;
  out = std::move(*b);
  return true;
}
template <class T>
bool fromValue(const Value& v, std::vector<T>& out) {
  const protocol::Array* a = v.getArray();
  if (!a) return false;
  out.clear();
  out.reserve(a->size());
  for (const auto& e : *a) {
    T item{};
    if (!fromValue(e, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}
template <class T>
bool fromValue(const Value& v, Nullable<T>& out) {
  if (v.isNull()) {
    out.reset();
    return true;
  }
  T item{};
  if (!fromValue(v, item)) return false;
  out = std::move(item);
  return true;
}
template <class K, class V>
bool fromValue(const Value& v, Object<V, K>& out) {
  const protocol::Record* r = v.getRecord();
  if (!r) return false;
  out.clear();
  for (const auto& [k, member] : *r) {
    if (member.isAbsent()) continue;
    K key{};
    V item{};
    if (!engine::parseKey(k, key) || !fromValue(member, item)) return false;
    out.set(std::move(key), std::move(item));
  }
  return true;
}
template <class K, class V>
bool fromValue(const Value& v, TaggedMap<K, V>& out) {
  const protocol::Map* m = v.getMap();
  if (!m) return false;
  out.clear();
  for (const auto& [key, value] : *m) {
    K k{};
    V item{};
    if (!detail::readKey(key, k) || !fromValue(value, item)) return false;
    out.set(k, std::move(item));
  }
  return true;
}
template <Described T>
bool fromValue(const Value& v, T& out) {
  return fromValuePart(v, out, {});
}
// Reads every member except those named in `skip`, which are left as they are.
template <Described T>
bool fromValuePart(const Value& v, T& out, std::initializer_list<std::string_view> skip) {
  if (!v.isRecord()) return false;
  bool ok = true;
  out.fields([&](const char* name, auto& member) {
    if (!ok || std::find(skip.begin(), skip.end(), std::string_view(name)) != skip.end()) return;
    using M = std::remove_cvref_t<decltype(member)>;
    const Value* m = v.get(name);
    if constexpr (detail::IsOptional<M>::value) {
      if (!m) {
        member.reset();
        return;
      }
      typename M::value_type item{};
      ok = fromValue(*m, item);
      if (ok) member = std::move(item);
    } else {
      ok = m && fromValue(*m, member);
    }
  });
  return ok;
}

}  // namespace quillet::engine
