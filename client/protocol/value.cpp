/*
 * Holds the protocol's dynamic value tree and its JSON form. Value wraps a variant of absent,
 * null, bool, int64, double, text, Array, Record, Bytes, Map and BigInt. Its as* accessors throw
 * ValueError on a wrong kind, and its get* accessors return empty optionals instead. Record keeps
 * members in insertion order and searches them linearly by name. Map also keeps insertion order
 * and adds an open-addressing index once it holds eight entries. toJson walks a Value through
 * Writer into a wiping WriteBuffer, writing Bytes, Map and BigInt as objects tagged "$u", "$m" and
 * "$b". readJson parses the text in one pass through Reader and, when asked, turns those tagged
 * objects back into values as each object closes, using absent to mark values whose tags are
 * malformed.
 */
#include "client/protocol/value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <span>

#include "client/protocol/tagged.h"

namespace quillet::protocol {

namespace {

// Sentinel index returned by lookup and NameIndex::find when nothing matches; the largest size_t
// can never be a real position.
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
// 2^63 as a double: doubles in [-2^63, 2^63) convert to int64 exactly.
constexpr double kTwo63 = 9223372036854775808.0;

// The range test runs before trunc and the cast, so the cast never sees an out-of-range value, and
// NaN fails every comparison. Examples: 3.0 gives 3, 2.5 gives nothing, -2^63 gives INT64_MIN, and
// 2^63 gives nothing.
std::optional<std::int64_t> integralDouble(double d) noexcept {
  if (d >= -kTwo63 && d < kTwo63 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
  return std::nullopt;
}

// Scrambles all bits into the low ones, because the hash tables below keep only hash & mask; keys
// that differ only in high bits would otherwise pile into the same slots.
std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Equality that tests the lengths first (string == string_view compares bytes
// first), for the many member-name checks.
bool sameText(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// std::hash is mixed again for the same reason: only the low bits of the result pick a slot.
std::uint64_t hashText(std::string_view s) noexcept { return mix64(std::hash<std::string_view>{}(s)); }
// keyHash sends integral doubles through getInt to this function, so the keys 2 and 2.0 share a
// hash, as keysEqual needs them to.
std::uint64_t hashInt(std::int64_t v) noexcept { return mix64(static_cast<std::uint64_t>(v) ^ 0x5bd1e995ULL); }

// utf8Sequence over the bytes from p to end (p < end).
std::size_t utf8Sequence(const std::uint8_t* p, const std::uint8_t* end, std::size_t& bad) noexcept {
  // Callers read a zero result as bytes at p that are not valid UTF-8, and then skip `bad` bytes
  // after writing a replacement character.
  return protocol::utf8Sequence(ByteView(p, static_cast<std::size_t>(end - p)), bad);
}

// U+FFFD in UTF-8, written by the writer in place of invalid byte sequences.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Skips the run of bytes from p that need no attention in a string: printable
// ASCII other than '"' and '\\'. Eight bytes at a time; may stop early (the
// caller then looks at the byte itself), never late.
const std::uint8_t* skipPlain(const std::uint8_t* p, const std::uint8_t* end) noexcept {
  // Multiplying by kOnes copies a byte into all eight lanes; kHigh picks the top bit of each lane.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  // Only whole 8-byte words are tested here; a tail shorter than eight bytes is left for the
  // caller to walk byte by byte.
  while (end - p >= 8) {
    std::uint64_t v;
    // memcpy loads the word without any alignment requirement on p.
    std::memcpy(&v, p, 8);
    std::uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
    // A lane's top bit ends up set when its byte is 0x80 or above (v itself), below 0x20
    // (subtracting 0x20 borrows, and ~v drops lanes that already had the top bit), or equal to '"'
    // or '\\' (the xor zeroes that lane and subtracting one sets its top bit). A borrow carried
    // into a higher lane can only add false alarms, which only makes the loop stop early.
    std::uint64_t flags =
        v | ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    // Any flagged lane stops at the start of the whole word, so p may point before the byte that
    // needs attention.
    if (flags & kHigh) break;
    p += 8;
  }
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// BigInt

BigInt BigInt::fromInt(std::int64_t v) {
  // 24 chars hold any int64 in decimal: at most 19 digits plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return BigInt(std::string(buf, r.ptr));
}

BigInt BigInt::fromUint(std::uint64_t v) {
  // A uint64 needs at most 20 digits, so the same 24-char buffer is enough.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return BigInt(std::string(buf, r.ptr));
}

// Accepts an optional '-' followed by one or more ASCII digits, and strips leading zeros. For
// example, "-007" gives "-7", while "", "-", "+1" and "1.0" are refused. Any all-zero text,
// including "-0" and "000", gives a default-constructed BigInt.
std::optional<BigInt> BigInt::parse(std::string_view text) {
  bool neg = !text.empty() && text[0] == '-';
  std::string_view digits = text.substr(neg ? 1 : 0);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t z = digits.find_first_not_of('0');
  // Reached only when every digit is '0'; a leading '-' is dropped here.
  if (z == std::string_view::npos) return BigInt();
  digits.remove_prefix(z);
  std::string out;
  out.reserve(digits.size() + 1);
  if (neg) out.push_back('-');
  out.append(digits);
  return BigInt(std::move(out));
}

// Succeeds only if from_chars consumes the whole text and the value fits. "9223372036854775808"
// fails with result_out_of_range.
std::optional<std::int64_t> BigInt::toInt() const {
  std::int64_t v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (r.ec != std::errc{} || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> BigInt::toUint() const {
  // A negative value can never be a uint64, so it is refused before parsing.
  if (isNegative()) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (r.ec != std::errc{} || r.ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------
// Record

Record::Record(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Goes through set, so a name repeated in the list keeps its first position and takes the last
  // value given for it.
  for (const auto& m : members) set(m.first, m.second);
}

// Linear search by name. A member holding absent is reported as missing, exactly as if it had
// never been set.
const Value* Record::get(std::string_view name) const {
  for (const auto& m : members_)
    if (sameText(m.first, name)) return m.second.isAbsent() ? nullptr : &m.second;
  return nullptr;
}

Value* Record::get(std::string_view name) { return const_cast<Value*>(std::as_const(*this).get(name)); }

// An existing name is updated in place and keeps its position; a new name is appended. The
// returned reference points into members_, so a later append can invalidate it.
Value& Record::set(std::string_view name, Value value) {
  for (auto& m : members_) {
    if (sameText(m.first, name)) {
      m.second = std::move(value);
      return m.second;
    }
  }
  members_.emplace_back(std::string(name), std::move(value));
  return members_.back().second;
}

// Only the first match is removed; the members after it shift down and keep their order.
bool Record::erase(std::string_view name) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (sameText(it->first, name)) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

// Order matters, and absent members are skipped on both sides. {a:1, b:absent} equals {a:1}, but
// {a:1, b:2} does not equal {b:2, a:1}.
bool Record::operator==(const Record& o) const {
  auto a = members_.begin(), ae = members_.end();
  auto b = o.members_.begin(), be = o.members_.end();
  for (;;) {
    while (a != ae && a->second.isAbsent()) ++a;
    while (b != be && b->second.isAbsent()) ++b;
    // Once either side runs out of present members, the records are equal only if both are
    // exhausted.
    if (a == ae || b == be) return a == ae && b == be;
    if (a->first != b->first || !(a->second == b->second)) return false;
    ++a;
    ++b;
  }
}

// ---------------------------------------------------------------------------
// Map

namespace {

// Maps smaller than this are searched linearly.
constexpr std::size_t kMapIndexFrom = 8;

// Keys are equal when both are texts with the same bytes or both numbers with
// the same value.
bool keysEqual(const Value& a, const Value& b) {
  // Texts compare by bytes and a text never equals a number. Numbers compare through
  // Value::operator==, so an int64 2 matches a double 2.0.
  if (a.isText()) return b.isText() && a.asText() == b.asText();
  if (!a.isNumber() || !b.isNumber()) return false;
  return a == b;
}

// Must agree with keysEqual. Integral numbers in either form hash through hashInt (-0.0 becomes 0
// there, like +0.0); all other finite doubles hash their bit pattern.
std::uint64_t keyHash(const Value& k) {
  if (auto t = k.getText()) return hashText(*t);
  if (auto i = k.getInt()) return hashInt(*i);
  // Only non-integral finite doubles reach this point, since callers pass valid keys; value_or
  // never applies to them.
  double d = k.getDouble().value_or(0);
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return mix64(bits);
}

}  // namespace

// Built through set, so duplicate keys keep their first position with their last value, and an
// invalid key throws.
Map::Map(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) set(e.first, e.second);
}

// The index is deep-copied because unique_ptr can't be shared. Its slots hold entry positions, and
// those stay right for the copied entries.
Map::Map(const Map& o) : entries_(o.entries_) {
  if (o.index_) index_ = std::make_unique<Index>(*o.index_);
}

Map& Map::operator=(const Map& o) {
  if (this != &o) {
    entries_ = o.entries_;
    index_ = o.index_ ? std::make_unique<Index>(*o.index_) : nullptr;
  }
  return *this;
}

Map& Map::operator=(Map&& o) noexcept = default;
Map::~Map() = default;

// Allows texts and finite numbers only. NaN never equals itself, so an entry keyed by it could
// never be found again.
bool Map::isValidKey(const Value& key) {
  if (key.isText()) return true;
  auto d = key.getDouble();
  return d && std::isfinite(*d);
}

// Without an index, the entries are scanned in order. With one, linear probing starts at hash &
// mask; each slot holds an entry position plus one, so 0 marks an empty slot and ends the search.
// The table is kept at least twice the entry count, so an empty slot always exists and the probe
// loop ends.
template <class Eq>
std::size_t Map::lookup(std::uint64_t hash, Eq&& eq) const {
  if (!index_) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (eq(entries_[i].first)) return i;
    return kNotFound;
  }
  const auto& slots = index_->slots;
  std::size_t mask = slots.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    std::uint32_t slot = slots[s];
    if (slot == 0) return kNotFound;
    if (eq(entries_[slot - 1].first)) return slot - 1;
  }
}

void Map::rebuildIndex() {
  // Below eight entries a linear scan is used, so the index is dropped.
  if (entries_.size() < kMapIndexFrom) {
    index_.reset();
    return;
  }
  // The capacity is the smallest power of two that is at least 16 and at least twice the entries.
  // For example, 8 entries give 16 slots and 9 entries give 32.
  std::size_t cap = 16;
  while (cap < entries_.size() * 2) cap <<= 1;
  if (!index_) index_ = std::make_unique<Index>();
  index_->slots.assign(cap, 0);
  std::size_t mask = cap - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t s = keyHash(entries_[i].first) & mask;
    while (index_->slots[s] != 0) s = (s + 1) & mask;
    index_->slots[s] = static_cast<std::uint32_t>(i + 1);
  }
}

// Runs after exactly one append. It rebuilds when there is no index yet or when the new count
// would push the load above one half. For example, with 16 slots the 9th entry gives 18 > 16 and
// so rebuilds to 32. Otherwise only the new entry is placed.
void Map::indexAppended() {
  if (!index_ || (entries_.size() * 2 > index_->slots.size())) {
    if (entries_.size() >= kMapIndexFrom) rebuildIndex();
    return;
  }
  auto& slots = index_->slots;
  std::size_t mask = slots.size() - 1;
  std::size_t s = keyHash(entries_.back().first) & mask;
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = static_cast<std::uint32_t>(entries_.size());
}

const Value* Map::find(const Value& key) const {
  // Invalid keys such as NaN return null without searching.
  if (!isValidKey(key)) return nullptr;
  std::size_t i = lookup(keyHash(key), [&](const Value& k) { return keysEqual(k, key); });
  return i == kNotFound ? nullptr : &entries_[i].second;
}

// Looks up a text key without building a Value; hashText matches what keyHash gives text keys, so
// probing starts at the same slot.
const Value* Map::findText(std::string_view key) const {
  std::size_t i = lookup(hashText(key), [&](const Value& k) {
    auto t = k.getText();
    return t && *t == key;
  });
  return i == kNotFound ? nullptr : &entries_[i].second;
}

// findInt(5) also finds a stored 5.0, because getInt accepts integral doubles and keyHash hashed
// that key through hashInt as well.
const Value* Map::findInt(std::int64_t key) const {
  std::size_t i = lookup(hashInt(key), [&](const Value& k) {
    auto v = k.getInt();
    return v && *v == key;
  });
  return i == kNotFound ? nullptr : &entries_[i].second;
}

Value& Map::set(Value key, Value value) {
  if (!isValidKey(key)) throw ValueError("map key must be a text or a finite number");
  // On a match only the value is replaced, so the stored key keeps its form: setting 2.0 over an
  // entry keyed by int64 2 keeps the int64 key.
  std::size_t i = lookup(keyHash(key), [&](const Value& k) { return keysEqual(k, key); });
  if (i != kNotFound) {
    entries_[i].second = std::move(value);
    return entries_[i].second;
  }
  // Index slots are uint32 holding position plus one, which caps how many entries can be stored.
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("map too large");
  entries_.emplace_back(std::move(key), std::move(value));
  indexAppended();
  return entries_.back().second;
}

bool Map::erase(const Value& key) {
  if (!isValidKey(key)) return false;
  std::size_t i = lookup(keyHash(key), [&](const Value& k) { return keysEqual(k, key); });
  if (i == kNotFound) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // Erasing shifts the positions of every later entry, so the whole index is rebuilt. The rebuild
  // also drops the index once fewer than eight entries remain.
  rebuildIndex();
  return true;
}

bool Map::operator==(const Map& o) const {
  // Insertion order matters and the index is not compared; two maps with the same pairs in a
  // different order are unequal.
  if (entries_.size() != o.entries_.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!keysEqual(entries_[i].first, o.entries_[i].first) || !(entries_[i].second == o.entries_[i].second))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Value

std::string_view kindName(Value::Kind k) noexcept {
  // Names used in ValueError messages built by wrongKind.
  switch (k) {
    case Value::Kind::Absent: return "absent";
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Number: return "number";
    case Value::Kind::Text: return "text";
    case Value::Kind::Array: return "array";
    case Value::Kind::Record: return "record";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Map: return "map";
    case Value::Kind::BigInt: return "big integer";
  }
  return "?";
}

Value::~Value() {
  // The whole capacity of a text is wiped, not just its size, because earlier longer contents may
  // still sit past the end.
  if (auto* text = std::get_if<std::string>(&v_)) secureWipe(text->data(), text->capacity());
}

Value::Kind Value::kind() const noexcept {
  // Follows the order of the variant alternatives: int64 (3) and double (4) both report Number,
  // and the default covers index 10, BigInt. Writer::value and operator== rely on the same order.
  switch (v_.index()) {
    case 0: return Kind::Absent;
    case 1: return Kind::Null;
    case 2: return Kind::Bool;
    case 3:
    case 4: return Kind::Number;
    case 5: return Kind::Text;
    case 6: return Kind::Array;
    case 7: return Kind::Record;
    case 8: return Kind::Bytes;
    case 9: return Kind::Map;
    default: return Kind::BigInt;
  }
}

// Always throws. The as* accessors depend on this because they have no return after calling it.
void Value::wrongKind(Kind wanted) const {
  std::string msg = "expected ";
  msg += kindName(wanted);
  msg += ", found ";
  msg += kindName(kind());
  throw ValueError(msg);
}

bool Value::asBool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  wrongKind(Kind::Bool);
}

// Integral doubles are accepted. A number such as 2.5 or 1e30 throws "number is not an int64"
// rather than a kind error.
std::int64_t Value::asInt() const {
  if (auto i = getInt()) return *i;
  if (isNumber()) throw ValueError("number is not an int64");
  wrongKind(Kind::Number);
}

double Value::asDouble() const {
  // An int64 beyond 2^53 is rounded to the nearest double by getDouble.
  if (auto d = getDouble()) return *d;
  wrongKind(Kind::Number);
}

const std::string& Value::asText() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  wrongKind(Kind::Text);
}

// Generates an accessor returning the stored alternative; Kind::Name must match the alternative's
// name. BigInt gets only the const form.
#define QUILLET_VALUE_AS(Type, Name)                 \
  const Type& Value::as##Name() const {              \
    if (auto* p = std::get_if<Type>(&v_)) return *p; \
    wrongKind(Kind::Name);                           \
  }
#define QUILLET_VALUE_AS_MUT(Type, Name)             \
  Type& Value::as##Name() {                          \
    if (auto* p = std::get_if<Type>(&v_)) return *p; \
    wrongKind(Kind::Name);                           \
  }
QUILLET_VALUE_AS(Array, Array)
QUILLET_VALUE_AS_MUT(Array, Array)
QUILLET_VALUE_AS(Record, Record)
QUILLET_VALUE_AS_MUT(Record, Record)
QUILLET_VALUE_AS(Bytes, Bytes)
QUILLET_VALUE_AS_MUT(Bytes, Bytes)
QUILLET_VALUE_AS(Map, Map)
QUILLET_VALUE_AS_MUT(Map, Map)
QUILLET_VALUE_AS(BigInt, BigInt)
#undef QUILLET_VALUE_AS
#undef QUILLET_VALUE_AS_MUT

std::optional<bool> Value::getBool() const noexcept {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::getInt() const noexcept {
  // A double counts as an int only when integralDouble accepts it, so 4.0 gives 4 and 4.5 gives
  // nothing.
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return integralDouble(*d);
  return std::nullopt;
}

std::optional<double> Value::getDouble() const noexcept {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

std::optional<std::string_view> Value::getText() const noexcept {
  if (auto* s = std::get_if<std::string>(&v_)) return std::string_view(*s);
  return std::nullopt;
}

std::optional<ByteView> Value::getBytes() const noexcept {
  if (auto* b = std::get_if<Bytes>(&v_)) return ByteView(*b);
  return std::nullopt;
}

// Returns null both when this value is not a record and when the member is missing or absent.
const Value* Value::get(std::string_view name) const noexcept {
  auto* r = std::get_if<Record>(&v_);
  return r ? r->get(name) : nullptr;
}

Value* Value::get(std::string_view name) noexcept {
  auto* r = std::get_if<Record>(&v_);
  return r ? r->get(name) : nullptr;
}

// Each typed member getter is empty when the member is missing, absent or of another kind.
std::optional<bool> Value::getBool(std::string_view name) const noexcept {
  auto* m = get(name);
  return m ? m->getBool() : std::nullopt;
}
std::optional<std::int64_t> Value::getInt(std::string_view name) const noexcept {
  auto* m = get(name);
  return m ? m->getInt() : std::nullopt;
}
std::optional<double> Value::getDouble(std::string_view name) const noexcept {
  auto* m = get(name);
  return m ? m->getDouble() : std::nullopt;
}
std::optional<std::string_view> Value::getText(std::string_view name) const noexcept {
  auto* m = get(name);
  return m ? m->getText() : std::nullopt;
}
std::optional<ByteView> Value::getBytes(std::string_view name) const noexcept {
  auto* m = get(name);
  return m ? m->getBytes() : std::nullopt;
}

namespace {
// A shared absent value for the const lookups, so chains such as v["a"]["b"] or v[7] on the wrong
// kind yield absent instead of failing.
const Value kAbsentValue{absent};
}

const Value& Value::operator[](std::string_view name) const noexcept {
  auto* m = get(name);
  return m ? *m : kAbsentValue;
}

Value& Value::operator[](std::string_view name) {
  // Null or absent becomes an empty record, and any other non-record throws. A new member is added
  // as absent, so get, equality and the writer ignore it until something is assigned to it.
  if (isNull() || isAbsent()) v_ = Record();
  auto* r = std::get_if<Record>(&v_);
  if (!r) wrongKind(Kind::Record);
  for (auto& m : r->members())
    if (sameText(m.first, name)) return m.second;
  r->members().emplace_back(std::string(name), Value(absent));
  return r->members().back().second;
}

Value& Value::set(std::string_view name, Value value) {
  // Turns null or absent into an empty record the same way, then delegates to Record::set, which
  // keeps an existing member's position.
  if (isNull() || isAbsent()) v_ = Record();
  auto* r = std::get_if<Record>(&v_);
  if (!r) wrongKind(Kind::Record);
  return r->set(name, std::move(value));
}

const Value& Value::operator[](std::size_t i) const noexcept {
  auto* a = std::get_if<Array>(&v_);
  // An index past the end, or a value that is not an array, yields the shared absent value.
  return a && i < a->size() ? (*a)[i] : kAbsentValue;
}

// Non-arrays throw ValueError, and an index past the end throws std::out_of_range from at.
Value& Value::operator[](std::size_t i) { return asArray().at(i); }

Value& Value::push(Value item) {
  // Null or absent becomes an empty array before the item is appended.
  if (isNull() || isAbsent()) v_ = Array();
  return asArray().emplace_back(std::move(item));
}

std::size_t Value::size() const noexcept {
  // Scalars report 0.
  if (auto* a = std::get_if<Array>(&v_)) return a->size();
  if (auto* r = std::get_if<Record>(&v_)) return r->size();
  if (auto* m = std::get_if<Map>(&v_)) return m->size();
  return 0;
}

bool Value::operator==(const Value& o) const {
  // Numbers compare by value across both forms, and NaN never equals anything. For example, int64
  // 2^53+1 and double 2^53 would both become 2^53 if compared as doubles; the exact test below
  // keeps them unequal.
  if (isNumber() && o.isNumber()) {
    auto* ai = std::get_if<std::int64_t>(&v_);
    auto* bi = std::get_if<std::int64_t>(&o.v_);
    if (ai && bi) return *ai == *bi;
    if (!ai && !bi) return std::get<double>(v_) == std::get<double>(o.v_);
    // One int64, one double: equal only when the double is that integer
    // exactly (comparing as doubles would round large int64 values).
    auto di = integralDouble(ai ? std::get<double>(o.v_) : std::get<double>(v_));
    return di && *di == (ai ? *ai : *bi);
  }
  // Different kinds are unequal; the only cross-alternative case, int64 against double, was
  // handled above.
  if (v_.index() != o.v_.index()) return false;
  // Bytes compare through bytesEqual rather than the variant's operator==.
  if (auto* b = std::get_if<Bytes>(&v_)) return bytesEqual(*b, std::get<Bytes>(o.v_));
  // Every other kind uses the variant's operator==, which calls the alternative's own ==,
  // including Record's and Map's above.
  return v_ == o.v_;
}

// ---------------------------------------------------------------------------
// JSON writer

namespace {

// Writes a finite double as JavaScript's Number.prototype.toString does (which
// is what JSON.stringify writes): the shortest digits that read back to the
// same double, plain notation for 1e-7 < |d| < 1e21, exponent notation
// otherwise. Returns the length written (at most 26 characters).
std::size_t formatDouble(double d, char* out) {
  // Both zeros print as "0", as JavaScript prints -0.
  if (d == 0) {
    out[0] = '0';
    return 1;
  }
  char sci[40];
  // to_chars in scientific form with no precision gives the shortest digits that read back to the
  // same double.
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  // sci is [-]D[.DDDD]e(+|-)XX
  const char* p = sci;
  char* o = out;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  // A double needs at most 17 significant digits, so 20 is enough.
  char digits[20];
  int k = 0;
  while (*p != 'e') {
    if (*p != '.') digits[k++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int exp = 0;
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exp);
  // Worked examples: 1234.5 gives sci "1.2345e+03", digits "12345", k=5 and n=4, which takes the
  // second branch and writes "1234.5". 1e20 (too large for integralDouble) has k=1 and n=21, which
  // takes the first branch: "1" then 20 zeros. 0.000001 has n=-5, which gives "0.000001". 1e-7 has
  // n=-6 and 1e21 has n=22, and both fall to exponent notation.
  int n = exp + 1;  // position of the decimal point relative to the digits
  if (k <= n && n <= 21) {
    std::memcpy(o, digits, k);
    o += k;
    for (int i = k; i < n; ++i) *o++ = '0';
  } else if (0 < n && n <= 21) {
    std::memcpy(o, digits, n);
    o += n;
    *o++ = '.';
    std::memcpy(o, digits + n, k - n);
    o += k - n;
  } else if (-6 < n && n <= 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -n; ++i) *o++ = '0';
    std::memcpy(o, digits, k);
    o += k;
  } else {
    *o++ = digits[0];
    if (k > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, k - 1);
      o += k - 1;
    }
    *o++ = 'e';
    *o++ = n - 1 < 0 ? '-' : '+';
    // The exponent is written without the leading zero that to_chars adds, so "1e-07" becomes
    // "1e-7".
    auto er = std::to_chars(o, o + 8, n - 1 < 0 ? 1 - n : n - 1);
    o = er.ptr;
  }
  return static_cast<std::size_t>(o - out);
}

// 0: written as is; 1: escaped; 2: start of a multi-byte sequence to check.
constexpr auto kTextClass = [] {
  // Classes bytes for Writer::text: control characters, quote and backslash are escaped, and every
  // byte of 0x80 or above starts a UTF-8 check.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// The writer's output: a growable buffer whose writes are a bounds check and
// a copy. Every block it lets go of is wiped first, as the text may carry
// secrets (key bytes in Base64).
class WriteBuffer {
 public:
  WriteBuffer() = default;
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;
  ~WriteBuffer() { release(); }

  // Reserves n bytes and returns where they start; the caller must fill all n. The pointer lasts
  // only until the next call, because grow moves the data.
  char* room(std::size_t n) {
    if (cap_ - len_ < n) grow(n);
    char* at = data_ + len_;
    len_ += n;
    return at;
  }
  const char* data() const { return data_; }
  std::size_t size() const { return len_; }

 private:
  void grow(std::size_t n) {
    // Grows to at least double the capacity, and never below 4096 bytes or what is needed.
    std::size_t cap = std::max({cap_ * 2, len_ + n, std::size_t{4096}});
    char* fresh = new char[cap];
    if (len_ != 0) std::memcpy(fresh, data_, len_);
    // The old block is wiped and freed only after its bytes were copied.
    release();
    data_ = fresh;
    cap_ = cap;
  }
  void release() {
    if (data_ == nullptr) return;
    // Wipes the bytes written so far before freeing the block.
    secureWipe(data_, len_);
    delete[] data_;
  }

  char* data_ = nullptr;
  std::size_t len_ = 0, cap_ = 0;
};

class Writer {
 public:
  explicit Writer(WriteBuffer& out) : out_(out) {}

  // Dispatches on the variant index in the order that Value::kind uses.
  void value(const Value& v) {
    const auto& s = v.storage();
    switch (s.index()) {
      case 0:  // absent outside a record
      case 1: raw("null", 4); break;
      case 2: std::get<bool>(s) ? raw("true", 4) : raw("false", 5); break;
      case 3: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(s));
        raw(buf, static_cast<std::size_t>(r.ptr - buf));
        break;
      }
      case 4: {
        double d = std::get<double>(s);
        // Non-finite doubles are written as null, as JSON.stringify does, so they read back as
        // null rather than as numbers.
        if (!std::isfinite(d)) {
          raw("null", 4);
        } else if (auto i = integralDouble(d)) {
          // All digits of the integer, not the shortest ones padded with
          // zeros: "92547758025477580" would read back as a different int64.
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, *i);
          raw(buf, static_cast<std::size_t>(r.ptr - buf));
        } else {
          char buf[32];
          raw(buf, formatDouble(d, buf));
        }
        break;
      }
      case 5: text(std::get<std::string>(s)); break;
      case 6: {
        put('[');
        bool first = true;
        for (const auto& e : std::get<Array>(s)) {
          if (!first) put(',');
          first = false;
          value(e);
        }
        put(']');
        break;
      }
      case 7: {
        put('{');
        bool first = true;
        for (const auto& [name, member] : std::get<Record>(s)) {
          // Absent members are left out of the text, which matches how Record equality ignores
          // them.
          if (member.isAbsent()) continue;
          if (!first) put(',');
          first = false;
          text(name);
          put(':');
          value(member);
        }
        put('}');
        break;
      }
      case 8: {
        const auto& b = std::get<Bytes>(s);
        // Bytes are written as {"$u":"<Base64>"}. The encoding goes straight into the reserved
        // room, so the encoded text never sits in a separate string.
        raw("{\"$u\":\"", 7);
        detail::base64EncodeTo(b, room(detail::base64Length(b.size())));
        raw("\"}", 2);
        break;
      }
      case 9: {
        // Maps are written as {"$m":[[key,value],...]} in entry order; each key is written as a
        // number or a text.
        raw("{\"$m\":[", 7);
        bool first = true;
        for (const auto& [key, val] : std::get<Map>(s)) {
          if (!first) put(',');
          first = false;
          put('[');
          value(key);
          put(',');
          value(val);
          put(']');
        }
        raw("]}", 2);
        break;
      }
      default: {
        // BigInt is written as {"$b":"<text>"}, with its text copied without escaping.
        raw("{\"$b\":\"", 7);
        const auto& t = std::get<BigInt>(s).text();
        raw(t.data(), t.size());
        raw("\"}", 2);
        break;
      }
    }
  }

 private:
  char* room(std::size_t n) { return out_.room(n); }
  void put(char c) { *room(1) = c; }
  void raw(const char* p, std::size_t n) {
    if (n != 0) std::memcpy(room(n), p, n);
  }

  // Copies runs of bytes unchanged and writes something else only between runs. Control
  // characters, quote and backslash are escaped, valid multi-byte UTF-8 passes through, and each
  // invalid sequence becomes one U+FFFD.
  void text(std::string_view s) {
    put('"');
    auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    auto* end = p + s.size();
    auto* run = p;
    while (p < end) {
      p = skipPlain(p, end);
      if (p == end) break;
      std::uint8_t cls = kTextClass[*p];
      if (cls == 0) {
        ++p;
        continue;
      }
      std::size_t bad = 0;
      if (cls == 2) {
        std::size_t len = utf8Sequence(p, end, bad);
        if (len != 0) {
          p += len;
          continue;
        }
      }
      // Flushes the pending run of unchanged bytes before writing the escape or replacement.
      raw(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (cls == 2) {
        raw(kReplacement, 3);
        // Skips the invalid bytes that the replacement stands for.
        p += bad;
      } else {
        escape(*p);
        ++p;
      }
      // The next run of unchanged bytes starts after the escaped or replaced bytes.
      run = p;
    }
    raw(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    put('"');
  }

  void escape(std::uint8_t c) {
    char buf[6] = {'\\', 0, 0, 0, 0, 0};
    switch (c) {
      case '"': buf[1] = '"'; break;
      case '\\': buf[1] = '\\'; break;
      case '\b': buf[1] = 'b'; break;
      case '\f': buf[1] = 'f'; break;
      case '\n': buf[1] = 'n'; break;
      case '\r': buf[1] = 'r'; break;
      case '\t': buf[1] = 't'; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        buf[1] = 'u';
        buf[2] = '0';
        buf[3] = '0';
        buf[4] = kHex[c >> 4];
        buf[5] = kHex[c & 15];
        raw(buf, 6);
        return;
      }
    }
    raw(buf, 2);
  }

  WriteBuffer& out_;
};

// ---------------------------------------------------------------------------
// JSON reader

bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

int hexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal exponent of the leading non-zero digit of a JSON number token, to
// tell an underflow (becomes zero) from an overflow (refused).
long leadingExponent(std::string_view tok) {
  // Worked examples: for "0.00012e-400" the integer part has no non-zero digit, and the first
  // non-zero fraction digit is at j=3, so pos=-4 and the result is -404; being negative, it is an
  // underflow and reads as zero. For "123e400", pos=2 and the result is 402, an overflow, which is
  // refused.
  std::size_t i = tok[0] == '-' ? 1 : 0;
  long intDigits = 0, lead = 0;
  bool found = false;
  for (; i < tok.size() && isDigit(tok[i]); ++i, ++intDigits) {
    if (!found && tok[i] != '0') {
      found = true;
      lead = intDigits;  // index, fixed up below
    }
  }
  long pos = 0;
  // pos is the power of ten of the first non-zero integer digit: in "0045", lead is 2 and
  // intDigits is 4, so pos is 1.
  if (found) pos = intDigits - 1 - lead;
  if (i < tok.size() && tok[i] == '.') {
    ++i;
    for (long j = 0; i < tok.size() && isDigit(tok[i]); ++i, ++j) {
      if (!found && tok[i] != '0') {
        found = true;
        pos = -(j + 1);
      }
    }
  }
  long exp = 0;
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    // number() already checked that a digit follows the 'e' and any sign, so these reads stay
    // inside the token.
    bool neg = tok[i] == '-';
    if (tok[i] == '-' || tok[i] == '+') ++i;
    // The exponent is clamped at 1e9 so that absurdly long exponents can't overflow a long.
    for (; i < tok.size(); ++i) exp = std::min<long>(exp * 10 + (tok[i] - '0'), 1000000000L);
    if (neg) exp = -exp;
  }
  return pos + exp;
}

using Members = std::span<const Record::Member>;

// Finds members by name in objects with many members (parsing a hostile text
// with many distinct names must not be quadratic). Small objects search
// linearly and never build it.
class NameIndex {
 public:
  // Objects with fewer members than this are searched linearly and never allocate slots.
  static constexpr std::size_t kFrom = 16;

  std::size_t find(Members members, std::string_view name) {
    if (members.size() < kFrom) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (sameText(members[i].first, name)) return i;
      return kNotFound;
    }
    // The table is built lazily, on the first lookup made once the object has 16 members.
    if (slots_.empty()) rebuild(members);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hashText(name) & mask;; s = (s + 1) & mask) {
      if (slots_[s] == 0) return kNotFound;
      if (sameText(members[slots_[s] - 1].first, name)) return slots_[s] - 1;
    }
  }

  // Called after a member was appended.
  void appended(Members members) {
    // Does nothing until a find has built the table.
    if (slots_.empty()) return;  // built on the next find once large enough
    if (members.size() * 2 > slots_.size()) {
      rebuild(members);
      return;
    }
    insert(members.back().first, members.size() - 1);
  }

 private:
  void rebuild(Members members) {
    // The capacity is the smallest power of two that is at least 32 and at least twice the
    // members, which keeps the load at or below one half and leaves an empty slot to end every
    // probe.
    std::size_t cap = 32;
    while (cap < members.size() * 2) cap <<= 1;
    slots_.assign(cap, 0);
    for (std::size_t i = 0; i < members.size(); ++i) insert(members[i].first, i);
  }
  void insert(std::string_view name, std::size_t i) {
    std::size_t mask = slots_.size() - 1;
    std::size_t s = hashText(name) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(i + 1);
  }
  std::vector<std::uint32_t> slots_;
};

// A recursive-descent reader over the whole text. With decodeTags, objects are
// decoded as they close; a value whose tags are malformed is returned as
// absent (which no JSON text can otherwise produce) and makes every enclosing
// array or record absent too, unless it sits in a member that a tag makes
// irrelevant — the same outcome as decoding the finished tree from the top.
class Reader {
 public:
  Reader(std::string_view text, bool decodeTags)
      : p_(reinterpret_cast<const std::uint8_t*>(text.data())), end_(p_ + text.size()), decode_(decodeTags) {}

  // The whole text must be one value with only whitespace around it. A top-level absent, meaning
  // its tags were malformed, makes the parse fail.
  std::optional<Value> run() {
    Value v;
    skipSpace();
    if (!value(v, 0)) return std::nullopt;
    skipSpace();
    if (p_ != end_ || v.isAbsent()) return std::nullopt;
    return v;
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // depth counts open objects and arrays; each raises it by one before checking it against
  // kMaxJsonDepth, which bounds the recursion.
  bool value(Value& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string_view s;
        if (!string(s)) return false;
        out = Value(std::string(s));
        return true;
      }
      case 't':
        if (!literal("true", 4)) return false;
        out = true;
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        out = false;
        return true;
      case 'n':
        if (!literal("null", 4)) return false;
        out = nullptr;
        return true;
      // Anything else is tried as a number, and number() refuses any character that can't start
      // one.
      default: return number(out);
    }
  }

  // Follows the JSON number grammar: there is no leading '+', and a leading zero ends the integer
  // part, so for "01" the parse stops after "0" and the caller then fails on the "1".
  bool number(Value& out) {
    const std::uint8_t* start = p_;
    bool neg = false;
    if (*p_ == '-') {
      neg = true;
      ++p_;
    }
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return false;
    }
    const std::uint8_t* intEnd = p_;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
      integral = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
      integral = false;
    }
    const std::uint8_t* digits = start + (neg ? 1 : 0);
    std::size_t nd = static_cast<std::size_t>(intEnd - digits);
    // Integer tokens of at most 19 digits are read exactly. Longer ones, and values outside int64
    // such as 9223372036854775808, fall through and become doubles.
    if (integral && nd <= 19) {
      // 19 digits always fit a uint64.
      std::uint64_t u = 0;
      for (const std::uint8_t* q = digits; q < intEnd; ++q) u = u * 10 + (*q - '0');
      if (neg && u == 0) {
        out = -0.0;  // what a JavaScript reader sees
        return true;
      }
      if (!neg && u <= static_cast<std::uint64_t>(INT64_MAX)) {
        out = static_cast<std::int64_t>(u);
        return true;
      }
      if (neg && u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // 0 - u wraps in unsigned arithmetic, and the conversion gives -u; for u = 2^63 that is
        // INT64_MIN.
        out = static_cast<std::int64_t>(0 - u);
        return true;
      }
    }
    const char* s = reinterpret_cast<const char*>(start);
    const char* e = reinterpret_cast<const char*>(p_);
    double d = 0;
    // from_chars takes the same token, including its '-', and must consume all of it.
    auto r = std::from_chars(s, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // A result out of range is either an underflow, which becomes a zero of the token's sign, or
      // an overflow, which is refused.
      if (leadingExponent(std::string_view(s, static_cast<std::size_t>(e - s))) >= 0) return false;
      d = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc{} || r.ptr != e) {
      return false;
    }
    out = d;
    return true;
  }

  // Reads a string at p_ (at its opening quote). The result points into the
  // input when it needed no change, else into scratch_, which the next call
  // reuses.
  bool string(std::string_view& out) {
    // The first pass only scans the input. If the string closes before any escape or invalid
    // UTF-8, the result is a view into the input and nothing is copied.
    ++p_;
    const std::uint8_t* start = p_;
    for (;;) {
      p_ = skipPlain(p_, end_);
      if (p_ == end_) return false;
      std::uint8_t c = *p_;
      if (c == '"') {
        out = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      // Raw control characters and escapes move to the second pass; that pass refuses raw control
      // characters.
      if (c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      std::size_t bad = 0;
      std::size_t len = utf8Sequence(p_, end_, bad);
      if (len == 0) break;
      p_ += len;
    }
    // The clean prefix is copied once, and decoding continues from the byte that stopped the first
    // pass.
    scratch_.assign(start, p_);
    for (;;) {
      if (p_ == end_) return false;
      std::uint8_t c = *p_;
      if (c == '"') {
        ++p_;
        out = std::string_view(reinterpret_cast<const char*>(scratch_.data()), scratch_.size());
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x80) {
        scratch_.push_back(c);
        ++p_;
      } else {
        std::size_t bad = 0;
        std::size_t len = utf8Sequence(p_, end_, bad);
        if (len != 0) {
          scratch_.insert(scratch_.end(), p_, p_ + len);
          p_ += len;
        } else {
          // Invalid UTF-8 is replaced rather than refused, as the writer does.
          appendCodePoint(0xFFFD);
          p_ += bad;
        }
      }
    }
  }

  // Reads exactly four hex digits at `at`, in either case, without moving p_.
  bool hex4(const std::uint8_t* at, std::uint32_t& cp) {
    if (end_ - at < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexDigit(at[i]);
      if (h < 0) return false;
      cp = cp << 4 | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  bool escape() {
    ++p_;  // backslash
    if (p_ == end_) return false;
    std::uint8_t c = *p_++;
    switch (c) {
      case '"': scratch_.push_back('"'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      // "\/" is accepted because JSON allows it, even though the writer never produces it.
      case '/': scratch_.push_back('/'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp;
    if (!hex4(p_, cp)) return false;
    p_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it; alone it
      // becomes U+FFFD and what follows is read on its own.
      std::uint32_t lo;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
        p_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A lone low surrogate also becomes U+FFFD.
      cp = 0xFFFD;
    }
    appendCodePoint(cp);
    return true;
  }

  // Writes UTF-8 into scratch_. cp never exceeds 0x10FFFF, because hex4 yields at most 0xFFFF and
  // a surrogate pair at most 0x10FFFF.
  void appendCodePoint(std::uint32_t cp) {
    if (cp < 0x80) {
      scratch_.push_back(static_cast<std::uint8_t>(cp));
    } else if (cp < 0x800) {
      scratch_.push_back(static_cast<std::uint8_t>(0xC0 | cp >> 6));
      scratch_.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      scratch_.push_back(static_cast<std::uint8_t>(0xE0 | cp >> 12));
      scratch_.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
      scratch_.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else {
      scratch_.push_back(static_cast<std::uint8_t>(0xF0 | cp >> 18));
      scratch_.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 12 & 0x3F)));
      scratch_.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
      scratch_.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    }
  }

  // Elements and members are gathered on stacks shared by all levels, then
  // moved into a container of the exact size: no regrowth per container.
  bool array(Value& out, int depth) {
    // The depth is checked before anything is consumed. items_ is shared by every level: base
    // marks where this array's items start, and each nested array erases back to its own base
    // before returning.
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = Array();
      return true;
    }
    const std::size_t base = items_.size();
    bool malformed = false;
    for (;;) {
      Value item;
      // On failure the gathered items are left on the stack; the whole parse fails anyway.
      if (!value(item, depth)) return false;
      // An absent element means malformed tags somewhere inside it, and it makes the whole array
      // absent.
      malformed |= item.isAbsent();
      items_.push_back(std::move(item));
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      break;
    }
    auto first = items_.begin() + static_cast<std::ptrdiff_t>(base);
    if (malformed)
      out = absent;
    else
      out = Array(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
    // Pops this array's items so that the enclosing level sees the stack as it left it.
    items_.erase(first, items_.end());
    return true;
  }

  bool object(Value& out, int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    skipSpace();
    const std::size_t base = members_.size();
    // View of this object's members, taken fresh each time because members_ may reallocate as
    // nested values are parsed.
    auto here = [&] { return Members(members_).subspan(base); };
    NameIndex names;
    // Tag members seen so far (decoding only). "$u" is decoded on the spot
    // from the input so its Base64 text never lands in an unwiped string.
    bool uSeen = false, uOk = false;
    Bytes uBytes;
    std::size_t mAt = kNotFound, bAt = kNotFound;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_ || *p_ != '"') return false;
        std::string_view nameView;
        if (!string(nameView)) return false;
        skipSpace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skipSpace();
        // "$u" is special only while decoding. A value that is not a string is still parsed, so
        // the grammar is checked, but it marks the tag malformed.
        if (decode_ && sameText(nameView, "$u")) {
          uSeen = true;
          if (p_ < end_ && *p_ == '"') {
            std::string_view b64;
            if (!string(b64)) return false;
            // A later "$u" in the same object overwrites the result of an earlier one.
            uOk = detail::base64Decode(b64, uBytes);
          } else {
            Value ignored;
            if (!value(ignored, depth)) return false;
            uOk = false;
          }
        } else {
          std::string name(nameView);  // nameView may sit in scratch_, reused by value()
          Value v;
          if (!value(v, depth)) return false;
          // A repeated name replaces the earlier value but keeps its first position, as JSON.parse
          // does.
          std::size_t at = names.find(here(), name);
          if (at != kNotFound) {
            members_[base + at].second = std::move(v);
          } else {
            at = members_.size() - base;
            members_.emplace_back(std::move(name), std::move(v));
            names.appended(here());
          }
          // Remembers where the tag members sit, by position within this object, for the decoding
          // below.
          if (decode_) {
            const std::string& n = members_[base + at].first;
            if (sameText(n, "$m")) mAt = at;
            if (sameText(n, "$b")) bAt = at;
          }
        }
        skipSpace();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          skipSpace();
          continue;
        }
        if (*p_ != '}') return false;
        ++p_;
        break;
      }
    }
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    // Moves this object's members off the shared stack into a record of the exact size.
    auto takeRecord = [&] {
      Record rec;
      rec.members().assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
      return rec;
    };
    // The tags are tried in the order "$u", "$m", "$b". Other members next to a tag are dropped,
    // which is why an absent among them does not spread upward.
    if (!decode_) {
      out = takeRecord();
    } else if (uSeen) {
      if (uOk)
        out = std::move(uBytes);
      else
        out = absent;
    } else if (mAt != kNotFound) {
      Map map;
      // The "$m" member must be an array that mapFromPairs accepts; otherwise the object is
      // absent.
      Array* pairs = members_[base + mAt].second.getArray();
      if (pairs && detail::mapFromPairs(std::move(*pairs), map))
        out = std::move(map);
      else
        out = absent;
    } else if (bAt != kNotFound) {
      // The "$b" text must pass BigInt::parse: "-0012" gives -12, while "1e5" or a non-text value
      // makes the object absent.
      auto text = members_[base + bAt].second.getText();
      auto big = text ? BigInt::parse(*text) : std::nullopt;
      if (big)
        out = std::move(*big);
      else
        out = absent;
    } else {
      // An untagged object is absent if any of its members is.
      bool malformed = false;
      for (const auto& m : here()) malformed |= m.second.isAbsent();
      if (malformed)
        out = absent;
      else
        out = takeRecord();
    }
    // Pops this object's members from the shared stack.
    members_.erase(first, members_.end());
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool decode_;
  // Unescaped strings; a wiping buffer, since strings may carry secrets.
  Bytes scratch_;
  // Shared stacks of array elements and object members for every nesting level; see array() and
  // object().
  std::vector<Value> items_;
  std::vector<Record::Member> members_;
};

}  // namespace

namespace detail {

// Appends to out rather than replacing it; the WriteBuffer is wiped when it goes out of scope
// here.
void writeJson(const Value& v, std::string& out) {
  WriteBuffer buf;
  Writer(buf).value(v);
  out.append(buf.data(), buf.size());
}

// Same as the string form, but appends the bytes to a Bytes buffer.
void writeJson(const Value& v, Bytes& out) {
  WriteBuffer buf;
  Writer(buf).value(v);
  auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
  out.insert(out.end(), p, p + buf.size());
}

std::optional<Value> readJson(std::string_view text, bool decodeTags) {
  try {
    // Any std::exception from the parse, such as bad_alloc, turns into an empty result.
    return Reader(text, decodeTags).run();
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory on a huge text
  }
}

}  // namespace detail

// Returns a fresh string holding the JSON text; the tagged forms are used for Bytes, Map and
// BigInt.
std::string toJson(const Value& v) {
  std::string out;
  detail::writeJson(v, out);
  return out;
}

// Tags are not decoded here, so objects such as {"$u":...} stay plain records.
std::optional<Value> parseJson(std::string_view text) { return detail::readJson(text, false); }

}  // namespace quillet::protocol
