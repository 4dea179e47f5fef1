// The value type the engine keeps its state in, and its JSON text form.
//
// A Value is one of: absent, null, boolean, number, text, array, record,
// bytes, map or big integer. Numbers follow the JSON/JavaScript model (an IEEE
// double) but integral values are held exactly as int64, so counters,
// timestamps and map keys survive a round trip bit for bit.
//
// Records keep their members in insertion order; setting a member that exists
// replaces it in place. A member holding `absent` counts as not present: it is
// skipped by lookups, by equality and by every encoder.
//
// toJson writes the tagged encoding (tagged.h): bytes, maps and big integers
// become {"$u":..}, {"$m":..} and {"$b":..} objects, so toJson(v) ==
// toJson(encodeTagged(v)) for every v. parseJson reads plain JSON and does not
// interpret tags; unpackTagged does.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "client/protocol/bytes.h"

namespace quillet::protocol {

class Value;

// The state of a record member that is left out when encoded (JavaScript's
// `undefined`). Also what lookups of a missing member yield.
struct Absent {
  bool operator==(const Absent&) const = default;
};
inline constexpr Absent absent{};

using Array = std::vector<Value>;

// Thrown by the checked accessors (asText, asInt, ...) when the value is not of
// the asked kind, and by Map::set for a key that is not a text or a finite
// number. Code reading peer or stored data uses the get* forms instead.
class ValueError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// An integer of any size, held as its canonical decimal text: an optional '-'
// then digits without leading zeros ("0" for zero, never "-0").
class BigInt {
 public:
  BigInt() : text_("0") {}
  static BigInt fromInt(std::int64_t v);
  static BigInt fromUint(std::uint64_t v);
  // Accepts an optional '-' followed by one or more ASCII digits and
  // canonicalises it ("007" -> "7", "-0" -> "0"); nothing for anything else.
  static std::optional<BigInt> parse(std::string_view text);

  const std::string& text() const { return text_; }
  bool isNegative() const { return text_[0] == '-'; }
  // The value when it fits, else nothing.
  std::optional<std::int64_t> toInt() const;
  std::optional<std::uint64_t> toUint() const;

  bool operator==(const BigInt& o) const { return text_ == o.text_; }

 private:
  explicit BigInt(std::string canonical) : text_(std::move(canonical)) {}
  std::string text_;
};

// Ordered members, name -> value. Lookups are linear: state records have few
// members. Names are expected to be unique; set() keeps them so.
class Record {
 public:
  using Member = std::pair<std::string, Value>;

  Record() = default;
  // Later duplicates replace earlier ones in place.
  Record(std::initializer_list<Member> members);

  // The member's value, or nullptr when missing or absent. Does not allocate.
  const Value* get(std::string_view name) const;
  Value* get(std::string_view name);
  bool has(std::string_view name) const { return get(name) != nullptr; }

  // Replaces the value of an existing member in place, else appends.
  Value& set(std::string_view name, Value value);
  // Removes the member; false when there was none.
  bool erase(std::string_view name);

  // Number of members, absent ones included.
  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);

  // Direct access in order. Renaming through it must keep names unique.
  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }
  auto begin() { return members_.begin(); }
  auto end() { return members_.end(); }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

  // Same present members with equal values in the same order; absent members
  // are ignored.
  bool operator==(const Record& o) const;

 private:
  std::vector<Member> members_;
};

// Ordered pairs key -> value with unique keys. A key is a text or a finite
// number; numbers compare by value (1 and 1.0 are the same key). Entries stay in
// insertion order; maps past a few entries keep a hash index, so lookups and
// inserts stay O(1) for large maps.
class Map {
 public:
  using Entry = std::pair<Value, Value>;

  Map() = default;
  // Later duplicates replace earlier ones in place. Throws ValueError on a bad key.
  Map(std::initializer_list<Entry> entries);
  Map(const Map& o);
  Map(Map&& o) noexcept = default;
  Map& operator=(const Map& o);
  Map& operator=(Map&& o) noexcept;
  ~Map();

  // True for a text or a finite number.
  static bool isValidKey(const Value& key);

  // The value under the key, or nullptr. Texts and integers are looked up
  // without building a Value: find("id"), find(42).
  const Value* find(const Value& key) const;
  Value* find(const Value& key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
  template <class K>
  requires(!std::same_as<K, bool> && (std::is_convertible_v<const K&, std::string_view> ||
                                      std::integral<K>)) const Value* find(const K& key) const {
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      return findText(std::string_view(key));
    } else if constexpr (std::is_unsigned_v<K> && sizeof(K) >= sizeof(std::int64_t)) {
      return key > static_cast<std::uint64_t>(INT64_MAX) ? find(Value(key)) : findInt(static_cast<std::int64_t>(key));
    } else {
      return findInt(static_cast<std::int64_t>(key));
    }
  }
  template <class K>
  requires(!std::same_as<K, bool> &&
           (std::is_convertible_v<const K&, std::string_view> || std::integral<K>)) Value* find(const K& key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
  }
  template <class K>
  bool contains(const K& key) const {
    return find(key) != nullptr;
  }

  // Replaces the value of an existing key in place, else appends. Throws
  // ValueError when the key is not valid.
  Value& set(Value key, Value value);
  bool erase(const Value& key);

  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);
  // Read-only iteration in insertion order (keys index the table, so they are
  // not to be changed in place; values are reached through find()).
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // Same pairs in the same order.
  bool operator==(const Map& o) const;

 private:
  // Open addressing over entry positions: slot = position + 1, 0 = empty;
  // at most half full.
  struct Index {
    std::vector<std::uint32_t> slots;
  };
  const Value* findText(std::string_view key) const;
  const Value* findInt(std::int64_t key) const;
  template <class Eq>
  std::size_t lookup(std::uint64_t hash, Eq&& eq) const;
  void indexAppended();
  void rebuildIndex();

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;
};

class Value {
 public:
  enum class Kind { Absent, Null, Bool, Number, Text, Array, Record, Bytes, Map, BigInt };

  Value() noexcept : v_(nullptr) {}
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // A text may be a secret (the vault's records carry the phrase, account
  // secrets and tokens as text on every save and unlock), so its buffer is
  // wiped when the value goes away.
  ~Value();
  Value(Absent) noexcept : v_(Absent{}) {}
  Value(std::nullptr_t) noexcept : v_(nullptr) {}
  template <class T>
  requires std::same_as<T, bool> Value(T b)
  noexcept : v_(b) {}
  // Integers. Unsigned values above INT64_MAX become doubles, as any JSON
  // number would; use BigInt where they must stay exact.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>) Value(T n)
  noexcept {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (n > static_cast<std::uint64_t>(INT64_MAX)) {
        v_ = static_cast<double>(n);
        return;
      }
    }
    v_ = static_cast<std::int64_t>(n);
  }
  template <std::floating_point T>
  Value(T d) noexcept : v_(static_cast<double>(d)) {}
  // A null pointer (also a literal 0 that overload resolution sends here) is null.
  Value(const char* s) : v_(s ? Storage(std::string(s)) : Storage(nullptr)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Record r) noexcept : v_(std::move(r)) {}
  Value(Bytes b) noexcept : v_(std::move(b)) {}
  Value(Map m) noexcept : v_(std::move(m)) {}
  Value(BigInt b) noexcept : v_(std::move(b)) {}

  static Value array(std::initializer_list<Value> items) { return Value(Array(items)); }
  static Value record(std::initializer_list<Record::Member> members) { return Value(Record(members)); }
  static Value map(std::initializer_list<Map::Entry> entries) { return Value(Map(entries)); }
  static Value bytes(ByteView b) { return Value(Bytes(b.begin(), b.end())); }

  Kind kind() const noexcept;
  bool isAbsent() const noexcept { return std::holds_alternative<Absent>(v_); }
  bool isNull() const noexcept { return std::holds_alternative<std::nullptr_t>(v_); }
  bool isBool() const noexcept { return std::holds_alternative<bool>(v_); }
  bool isNumber() const noexcept {
    return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<double>(v_);
  }
  // A number with an integral value that fits int64 (held either way).
  bool isInt() const noexcept { return getInt().has_value(); }
  bool isText() const noexcept { return std::holds_alternative<std::string>(v_); }
  bool isArray() const noexcept { return std::holds_alternative<Array>(v_); }
  bool isRecord() const noexcept { return std::holds_alternative<Record>(v_); }
  bool isBytes() const noexcept { return std::holds_alternative<Bytes>(v_); }
  bool isMap() const noexcept { return std::holds_alternative<Map>(v_); }
  bool isBigInt() const noexcept { return std::holds_alternative<BigInt>(v_); }

  // Checked accessors for values the engine built itself: throw ValueError on
  // a value of another kind (asInt also for a number that is not an int64).
  bool asBool() const;
  std::int64_t asInt() const;
  double asDouble() const;
  const std::string& asText() const;
  const Array& asArray() const;
  Array& asArray();
  const Record& asRecord() const;
  Record& asRecord();
  const Bytes& asBytes() const;
  Bytes& asBytes();
  const Map& asMap() const;
  Map& asMap();
  const BigInt& asBigInt() const;

  // Non-throwing accessors for peer and stored data: nothing (or nullptr) when
  // the value is of another kind.
  std::optional<bool> getBool() const noexcept;
  std::optional<std::int64_t> getInt() const noexcept;
  std::optional<double> getDouble() const noexcept;
  std::optional<std::string_view> getText() const noexcept;
  std::optional<ByteView> getBytes() const noexcept;
  const Array* getArray() const noexcept { return std::get_if<Array>(&v_); }
  Array* getArray() noexcept { return std::get_if<Array>(&v_); }
  const Record* getRecord() const noexcept { return std::get_if<Record>(&v_); }
  Record* getRecord() noexcept { return std::get_if<Record>(&v_); }
  const Map* getMap() const noexcept { return std::get_if<Map>(&v_); }
  Map* getMap() noexcept { return std::get_if<Map>(&v_); }
  const BigInt* getBigInt() const noexcept { return std::get_if<BigInt>(&v_); }

  // Record members. get() yields nullptr when this is not a record or the
  // member is missing or absent; the typed forms yield nothing also when the
  // member is of another kind.
  const Value* get(std::string_view name) const noexcept;
  Value* get(std::string_view name) noexcept;
  bool has(std::string_view name) const noexcept { return get(name) != nullptr; }
  std::optional<bool> getBool(std::string_view name) const noexcept;
  std::optional<std::int64_t> getInt(std::string_view name) const noexcept;
  std::optional<double> getDouble(std::string_view name) const noexcept;
  std::optional<std::string_view> getText(std::string_view name) const noexcept;
  std::optional<ByteView> getBytes(std::string_view name) const noexcept;

  // The member, or an absent value when this is not a record or it is missing;
  // chains safely: v["a"]["b"].getInt().
  const Value& operator[](std::string_view name) const noexcept;
  // The member, appended as absent when missing (so a stray lookup changes no
  // encoding). Null or absent turns into an empty record first; any other
  // kind throws ValueError.
  Value& operator[](std::string_view name);
  // Sets a record member (null or absent turns into an empty record first).
  Value& set(std::string_view name, Value value);

  // Array elements: the const form yields an absent value out of range or on a
  // non-array; the mutable form throws (ValueError, std::out_of_range).
  const Value& operator[](std::size_t i) const noexcept;
  Value& operator[](std::size_t i);
  // Appends to an array (null or absent turns into an empty array first).
  Value& push(Value item);

  // Elements of an array, members of a record, entries of a map; 0 otherwise.
  std::size_t size() const noexcept;

  // Deep equality. Numbers compare by value across int64 and double (so
  // 0 == -0.0 and 1 == 1.0); records ignore absent members; records and maps
  // are compared in order.
  bool operator==(const Value& o) const;

  // The underlying variant, for std::visit.
  using Storage =
      std::variant<Absent, std::nullptr_t, bool, std::int64_t, double, std::string, Array, Record, Bytes, Map, BigInt>;
  const Storage& storage() const noexcept { return v_; }

 private:
  [[noreturn]] void wrongKind(Kind wanted) const;
  Storage v_;
};

// Defined here, where Value is complete (some compilers instantiate the
// container members at the class's end).
inline std::size_t Record::size() const { return members_.size(); }
inline bool Record::empty() const { return members_.empty(); }
inline void Record::reserve(std::size_t n) { members_.reserve(n); }
inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline void Map::reserve(std::size_t n) { entries_.reserve(n); }

// Name of a kind, for messages.
std::string_view kindName(Value::Kind k) noexcept;

// Compact JSON text (no added white space) of the tagged encoding of v.
// Texts are written as UTF-8 with '"', '\\' and control characters escaped
// (\b \f \n \r \t, others as \u00xx); invalid UTF-8 becomes U+FFFD. Integral
// numbers below 2^63 in magnitude are written with all their digits (so they
// read back exactly through the int64 path); other doubles in the shortest
// form that reads back the same, in JavaScript's notation (1e+21, 1e-7); -0 as
// 0; NaN and infinities as null.
// Absent record members are left out; absent elsewhere is written as null.
std::string toJson(const Value& v);

// Strict RFC 8259 parse of a whole text. Nothing on any syntax error, on
// trailing characters, on nesting deeper than kMaxJsonDepth or on a number
// too large for a double. Integral numbers that fit int64 are held exactly,
// others as doubles ("-0" as -0.0). Within strings, \u escapes of lone
// surrogates and invalid UTF-8 bytes become U+FFFD. Of duplicate member names
// the last value wins, at the position of the first. Never throws.
std::optional<Value> parseJson(std::string_view text);

inline constexpr int kMaxJsonDepth = 512;

namespace detail {
// The writer and reader shared by toJson/parseJson and packTagged/unpackTagged.
void writeJson(const Value& v, std::string& out);
void writeJson(const Value& v, Bytes& out);
// decodeTags: interpret "$u"/"$m"/"$b" objects while parsing (tagged.h).
std::optional<Value> readJson(std::string_view text, bool decodeTags);
}  // namespace detail

}  // namespace quillet::protocol
