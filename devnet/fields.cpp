/*
 * Validates the values a request handler reads, either from a parsed JSON body or from path and
 * query text. Each reader returns a checked value or throws ApiError with status 400 and a message
 * that names the field in single quotes. The shared helper `field` treats an absent key and a JSON
 * null the same way, as missing. The optional readers check for that case first and return empty
 * or false instead of throwing. The hex and slot readers check the exact text length before
 * parsing, so a string of the wrong size never reaches the parser.
 */
#include "devnet/fields.h"

#include <cmath>

#include "client/protocol/slot.h"

namespace quillet::devnet {

namespace {

std::string name(const char* key) { return std::string("'") + key + "'"; }

// Null counts as missing so that a client sending `"key": null` gets the same error as one that
// leaves the key out; the reference returned points into `body` and lives only as long as it does.
const Json& field(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) throw ApiError(400, "missing field " + name(key));
  return *it;
}

}  // namespace

const Json& objectField(const Json& body, const char* key) {
  const Json& v = field(body, key);
  if (!v.is_object()) throw ApiError(400, "field " + name(key) + " must be an object");
  return v;
}

std::string textField(const Json& body, const char* key, std::size_t maxChars) {
  const Json& v = field(body, key);
  if (!v.is_string()) throw ApiError(400, "field " + name(key) + " must be text");
  const auto& s = v.get_ref<const std::string&>();
  // The limit applies to what utf8Length counts, not to the byte size of the string.
  if (protocol::utf8Length(s) > maxChars)
    throw ApiError(400, "field " + name(key) + " is longer than " + std::to_string(maxChars) + " characters");
  return s;
}

std::string optionalTextField(const Json& body, const char* key, std::size_t maxChars) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  // A present, non-null value goes through every check in textField, so a number here still throws
  // instead of being treated as absent.
  return textField(body, key, maxChars);
}

protocol::Bytes hexField(const Json& body, const char* key, std::size_t bytes) {
  const Json& v = field(body, key);
  if (!v.is_string()) throw ApiError(400, "field " + name(key) + " must be hex text");
  const auto& s = v.get_ref<const std::string&>();
  protocol::Bytes out;
  // For example, bytes = 32 needs exactly 64 hex characters; 63 or 66 characters are refused
  // before parseHex runs.
  if (s.size() != bytes * 2 || !protocol::parseHex(s, out))
    throw ApiError(400, "field " + name(key) + " must be " + std::to_string(bytes) + " bytes of hex");
  return out;
}

std::int64_t intField(const Json& body, const char* key, std::int64_t min, std::int64_t max) {
  const Json& v = field(body, key);
  std::int64_t n = 0;
  if (v.is_number_integer()) {
    // Unsigned values above the signed range compare as out of range below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(max))
      throw ApiError(400, "field " + name(key) + " must be from " + std::to_string(min) + " to " + std::to_string(max));
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // A whole float such as 3.0 is accepted as 3, while 3.5, NaN and infinity are refused. The
    // range is checked on the double before the cast, so an out-of-range value is never converted
    // to int64.
    if (!std::isfinite(d) || std::floor(d) != d || d < static_cast<double>(min) || d > static_cast<double>(max))
      throw ApiError(
          400, "field " + name(key) + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
    n = static_cast<std::int64_t>(d);
  } else {
    throw ApiError(400, "field " + name(key) + " must be an integer");
  }
  // This second check catches signed integers, and unsigned ones that fit, that fall below min or
  // above max.
  if (n < min || n > max)
    throw ApiError(400, "field " + name(key) + " must be from " + std::to_string(min) + " to " + std::to_string(max));
  return n;
}

bool optionalBoolField(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw ApiError(400, "field " + name(key) + " must be true or false");
  return it->get<bool>();
}

protocol::Bytes slotField(const Json& body, const char* key) {
  const Json& v = field(body, key);
  if (!v.is_string()) throw ApiError(400, "field " + name(key) + " must be hex text");
  const auto& s = v.get_ref<const std::string&>();
  protocol::Bytes slot;
  if (s.size() != protocol::kSlotBytes * 2 || !protocol::parseHex(s, slot))
    throw ApiError(
        400, "field " + name(key) + " must be a slot of " + std::to_string(protocol::kSlotBytes) + " bytes in hex");
  // The version byte is checked only after the length, so slot[0] always exists at this point.
  if (slot[0] != protocol::kSlotVersion) throw ApiError(400, "unknown slot version " + std::to_string(slot[0]));
  return slot;
}

std::int64_t parseDecimal(std::string_view text, std::int64_t min, std::int64_t max, const std::string& what) {
  bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  // Up to 18 digits keeps n below 10^18, so n * 10 + digit cannot overflow int64. An empty text or
  // a lone "-" fails. A leading '+' also fails, while leading zeros are allowed.
  bool ok = !digits.empty() && digits.size() <= 18;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + (c - '0');
  }
  // "-0" gives 0; the sign is applied after the digits are read, and the range check below sees
  // the signed value.
  if (negative) n = -n;
  if (!ok || n < min || n > max)
    throw ApiError(400, what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return n;
}

protocol::Bytes parseHexParam(std::string_view text, std::size_t bytes, const std::string& what) {
  protocol::Bytes out;
  if (text.size() != bytes * 2 || !protocol::parseHex(text, out))
    throw ApiError(400, what + " must be " + std::to_string(bytes) + " bytes of hex");
  return out;
}

}  // namespace quillet::devnet
