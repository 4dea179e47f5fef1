// Readers for the fields of request bodies and paths. Each one either returns
// a well-formed value or throws ApiError(400) naming the field, so handlers
// never touch a JSON value of the wrong type or a hex string of the wrong size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/protocol/bytes.h"
#include "devnet/http.h"

namespace quillet::devnet {

// A JSON object field (must be present).
const Json& objectField(const Json& body, const char* key);
// A text field of at most maxChars Unicode characters (must be present).
std::string textField(const Json& body, const char* key, std::size_t maxChars);
// A text field that may be absent (then empty).
std::string optionalTextField(const Json& body, const char* key, std::size_t maxChars);
// A hex field of exactly `bytes` bytes; either letter case is read.
protocol::Bytes hexField(const Json& body, const char* key, std::size_t bytes);
// An integral JSON number within [min, max].
std::int64_t intField(const Json& body, const char* key, std::int64_t min, std::int64_t max);
// A boolean field that may be absent (then false).
bool optionalBoolField(const Json& body, const char* key);
// A 1536-byte slot of version 1 given as hex.
protocol::Bytes slotField(const Json& body, const char* key);

// A decimal integer within [min, max] from a path or query text; throws
// ApiError(400, what + " ...") otherwise.
std::int64_t parseDecimal(std::string_view text, std::int64_t min, std::int64_t max, const std::string& what);
// A hex text of exactly `bytes` bytes from a path; throws ApiError(400).
protocol::Bytes parseHexParam(std::string_view text, std::size_t bytes, const std::string& what);

}  // namespace quillet::devnet
