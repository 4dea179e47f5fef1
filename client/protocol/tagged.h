// The tagged JSON encoding: how the engine stores its whole state (sessions,
// contacts, messages) as JSON text. doc/tagged-json.md describes the format.
//
// Encoding, applied recursively:
//   bytes       -> {"$u": "<standard Base64 with padding>"}
//   map         -> {"$m": [[key, value], ...]}   (insertion order)
//   big integer -> {"$b": "<decimal text>"}
//   array       -> array of encoded elements
//   record      -> object with the same members in order, absent ones left out
//   text, number, boolean, null -> unchanged
// Decoding tests an object for "$u", then "$m", then "$b", by the presence of
// the member alone (other members of such an object are ignored); any other
// object is a record.
#pragma once

#include <optional>
#include <string_view>

#include "client/protocol/bytes.h"
#include "client/protocol/value.h"

namespace quillet::protocol {

// The JSON value tree of the encoding (only null, booleans, numbers, texts,
// arrays and records remain; absent record members are dropped).
Value encodeTagged(const Value& v);

// Reverses encodeTagged on a parsed JSON tree. Nothing when a "$u", "$m" or
// "$b" member that decides an object is malformed: "$u" not a canonical
// padded Base64 text, "$m" not an array of [key, value] arrays whose keys are
// texts or numbers, "$b" not a decimal integer text. A repeated map key keeps
// the last value at the first position.
std::optional<Value> decodeTagged(const Value& json);

// Compact UTF-8 JSON text of the encoding, written in one pass. The buffer
// wipes itself, as the state holds secrets.
Bytes packTagged(const Value& v);

// Parses and decodes in one pass. Nothing (never an exception) on text that
// is not JSON (see parseJson) or whose tags are malformed (see decodeTagged).
std::optional<Value> unpackTagged(ByteView packed);

namespace detail {
// Standard Base64 (RFC 4648) with padding: the encoded length of n bytes, and
// the encoding written to out (which has room for that length).
constexpr std::size_t base64Length(std::size_t n) { return (n + 2) / 3 * 4; }
void base64EncodeTo(ByteView in, char* out);
// Strict decoding: length a multiple of 4, the standard alphabet, '=' padding
// only at the end, and zero unused bits (so every text has one encoding).
bool base64Decode(std::string_view text, Bytes& out);
// Builds the map of a "$m" member from its decoded elements. False unless
// every element is an array of two whose first is a valid map key and whose
// second is not absent.
bool mapFromPairs(Array&& pairs, Map& out);
}  // namespace detail

}  // namespace quillet::protocol
