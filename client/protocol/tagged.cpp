/*
 * Implements the tagged JSON encoding on Value trees. encodeTagged replaces bytes, maps and big
 * integers with one-member records keyed "$u", "$m" and "$b", using a local Base64 encoder.
 * decodeTagged reverses this through the recursive decodeInto, which relies on strict Base64
 * decoding and on mapFromPairs. The pack and unpack functions hand the same work to the one-pass
 * JSON writer and reader in detail.
 */
#include "client/protocol/tagged.h"

#include <array>
#include <cstdint>

namespace quillet::protocol {

namespace detail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each Base64 character, 0xFF for any other byte.
constexpr auto kDecodeTable = [] {
  std::array<std::uint8_t, 256> t{};
  // Filling with 0xFF first leaves '=' and every non-alphabet byte with bit 7 set, which the
  // decoder tests.
  t.fill(0xFF);
  for (int i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

}  // namespace

// Writes exactly base64Length(in.size()) characters and no terminator.
void base64EncodeTo(ByteView in, char* out) {
  std::size_t i = 0, n = in.size();
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8 | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[v >> 12 & 63];
    *out++ = kAlphabet[v >> 6 & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[v >> 12 & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (n - i == 2) {
    // Two leftover bytes give three characters and one '='; bytes 00 01 give "AAE=".
    std::uint32_t v = static_cast<std::uint32_t>(in[i]) << 16 | static_cast<std::uint32_t>(in[i + 1]) << 8;
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[v >> 12 & 63];
    *out++ = kAlphabet[v >> 6 & 63];
    *out++ = '=';
  }
}

bool base64Decode(std::string_view text, Bytes& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  // Only the last two characters count as padding; an '=' elsewhere looks up 0xFF and fails.
  // Non-empty text has at least four characters here, so size - 2 is in range.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // Eight characters ending in one '=' give 6 - 1 = 5 bytes; an empty text gives none and returns
  // true.
  out.resize(text.size() / 4 * 3 - pad);
  std::size_t full = text.size() / 4 - (pad ? 1 : 0);
  auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::uint8_t* o = out.data();
  for (std::size_t q = 0; q < full; ++q, s += 4) {
    std::uint8_t a = kDecodeTable[s[0]], b = kDecodeTable[s[1]], c = kDecodeTable[s[2]], d = kDecodeTable[s[3]];
    // Valid values are at most 63, so any bit 7 in the OR means one of the four characters is
    // invalid.
    if ((a | b | c | d) & 0x80) return false;
    std::uint32_t v = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                      static_cast<std::uint32_t>(c) << 6 | d;
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  if (pad == 0) return true;
  // Last quantum: "xx==" carries one byte, "xxx=" two; the bits past them must
  // be zero so that each byte string has a single text.
  std::uint8_t a = kDecodeTable[s[0]], b = kDecodeTable[s[1]];
  std::uint8_t c = pad == 1 ? kDecodeTable[s[2]] : 0;
  if ((a | b | c) & 0x80) return false;
  if (pad == 2) {
    // The low four bits of b would belong to a second byte that is not there; "AB==" has b = 1 and
    // is refused.
    if (b & 0x0F) return false;
    *o = static_cast<std::uint8_t>(a << 2 | b >> 4);
  } else {
    // Example "AQI=": a = 0, b = 16 and c = 8 give bytes 1 and 2; c's low two bits are zero, so it
    // passes.
    if (c & 0x03) return false;
    o[0] = static_cast<std::uint8_t>(a << 2 | b >> 4);
    o[1] = static_cast<std::uint8_t>((b & 0x0F) << 4 | c >> 2);
  }
  return true;
}

bool mapFromPairs(Array&& pairs, Map& out) {
  // Built in a local map and moved into out only on success, so out is left alone on failure.
  Map map;
  map.reserve(pairs.size());
  for (auto& pair : pairs) {
    Array* kv = pair.getArray();
    if (!kv || kv->size() != 2) return false;
    if (!Map::isValidKey((*kv)[0]) || (*kv)[1].isAbsent()) return false;
    map.set(std::move((*kv)[0]), std::move((*kv)[1]));
  }
  out = std::move(map);
  return true;
}

}  // namespace detail

namespace {

Value tagged(const char* tag, Value inner) {
  Record r;
  r.members().emplace_back(tag, std::move(inner));
  return Value(std::move(r));
}

bool decodeInto(const Value& in, Value& out) {
  if (const Array* items = in.getArray()) {
    Array res;
    res.reserve(items->size());
    for (const auto& item : *items)
      if (!decodeInto(item, res.emplace_back())) return false;
    out = std::move(res);
    return true;
  }
  const Record* rec = in.getRecord();
  if (!rec) {
    out = in;
    return true;
  }
  // Tags are tried by presence in the order $u, $m, $b; once one is found, the record's other
  // members are never decoded.
  if (const Value* u = rec->get("$u")) {
    auto text = u->getText();
    Bytes b;
    if (!text || !detail::base64Decode(*text, b)) return false;
    out = std::move(b);
    return true;
  }
  if (const Value* m = rec->get("$m")) {
    const Array* pairs = m->getArray();
    if (!pairs) return false;
    Array decoded;
    decoded.reserve(pairs->size());
    for (const auto& pair : *pairs) {
      const Array* kv = pair.getArray();
      if (!kv || kv->size() != 2) return false;
      Array dkv(2);
      // Keys are decoded too, so a tagged key reaches mapFromPairs already decoded and is judged
      // as its decoded kind.
      if (!decodeInto((*kv)[0], dkv[0]) || !decodeInto((*kv)[1], dkv[1])) return false;
      decoded.emplace_back(std::move(dkv));
    }
    Map map;
    if (!detail::mapFromPairs(std::move(decoded), map)) return false;
    out = std::move(map);
    return true;
  }
  if (const Value* b = rec->get("$b")) {
    auto text = b->getText();
    auto big = text ? BigInt::parse(*text) : std::nullopt;
    if (!big) return false;
    out = std::move(*big);
    return true;
  }
  Record res;
  res.reserve(rec->size());
  for (const auto& [name, member] : *rec) {
    if (member.isAbsent()) continue;
    Value d;
    if (!decodeInto(member, d)) return false;
    res.members().emplace_back(name, std::move(d));
  }
  out = std::move(res);
  return true;
}

}  // namespace

Value encodeTagged(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bytes: {
      const Bytes& b = v.asBytes();
      std::string text(detail::base64Length(b.size()), '\0');
      detail::base64EncodeTo(b, text.data());
      return tagged("$u", std::move(text));
    }
    case Value::Kind::Map: {
      Array pairs;
      pairs.reserve(v.asMap().size());
      // Each entry becomes a two-element array with both key and value encoded, in the map's
      // iteration order.
      for (const auto& [key, val] : v.asMap()) pairs.emplace_back(Array{encodeTagged(key), encodeTagged(val)});
      return tagged("$m", std::move(pairs));
    }
    case Value::Kind::BigInt: return tagged("$b", v.asBigInt().text());
    case Value::Kind::Array: {
      Array out;
      out.reserve(v.size());
      for (const auto& item : v.asArray()) out.push_back(encodeTagged(item));
      return out;
    }
    case Value::Kind::Record: {
      Record out;
      out.reserve(v.size());
      for (const auto& [name, member] : v.asRecord())
        if (!member.isAbsent()) out.members().emplace_back(name, encodeTagged(member));
      return out;
    }
    default: return v;
  }
}

std::optional<Value> decodeTagged(const Value& json) {
  // Any std::exception thrown during decoding becomes an empty result instead of escaping.
  try {
    Value out;
    if (!decodeInto(json, out)) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Bytes packTagged(const Value& v) {
  Bytes out;
  detail::writeJson(v, out);
  return out;
}

std::optional<Value> unpackTagged(ByteView packed) {
  return detail::readJson(std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()), true);
}

}  // namespace quillet::protocol
