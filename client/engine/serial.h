// Conversions between the engine's typed records and the Value tree that the
// vault stores through the tagged encoding.
//
// A record type lists its stored members once, in stored order:
//
//   template <class F> void fields(F&& f) { f("id", id); f("text", text); }
//
// and toValue / fromValue follow that list. Member types say how a value is
// stored: std::optional<T> is left out when empty (an absent member),
// Nullable<T> is written as null when empty, Object<V> is a JSON object with
// text keys, TaggedMap<K, V> is the tagged map form with text or integer keys.
// fromValue reads stored data: it fails (returns false) on a value of the
// wrong shape and never throws.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

template <class V>
using Object = OrderedMap<std::string, V>;

template <class K, class V>
struct TaggedMap : OrderedMap<K, V> {};

template <class T>
concept Described = requires(T& t) { t.fields([](const char*, auto&) {}); };

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline Value mapKey(const std::string& k) { return Value(k); }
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
// A secret is stored as the text it holds.
inline Value toValue(const SecretText& s) { return Value(s.view()); }
inline Value toValue(bool b) { return Value(b); }
inline Value toValue(double d) { return Value(d); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Value toValue(T n) {
  return Value(n);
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
template <class V>
Value toValue(const Object<V>& o) {
  protocol::Record r;
  r.reserve(o.size());
  for (const auto& [k, v] : o) r.members().emplace_back(k, toValue(v));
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
  requires(!std::same_as<T, bool>)
bool fromValue(const Value& v, T& out) {
  return detail::readKey(v, out);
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
template <class V>
bool fromValue(const Value& v, Object<V>& out) {
  const protocol::Record* r = v.getRecord();
  if (!r) return false;
  out.clear();
  for (const auto& [k, member] : *r) {
    if (member.isAbsent()) continue;
    V item{};
    if (!fromValue(member, item)) return false;
    out.set(k, std::move(item));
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
