/*
 * Reads fields of a call's JSON params object under per-call limits, throwing BadParams that names
 * the field when a value is absent, mistyped or out of bounds. The constructor settles whether
 * there is an object at all. Every accessor then looks its key up through find, which treats a
 * JSON null like a missing key. The required forms throw "missing" where the opt forms return
 * nothing. Texts and integers share readText and readInteger, so lists, secrets and ids get the
 * same checks.
 */
#include "client/bridge/params.h"

#include <cmath>

namespace quillet::bridge {

using nlohmann::json;

Params::Params(const json* params) : params_(params) {
  // A JSON null params counts as no parameters, so every later lookup answers absent.
  if (params_ && params_->is_null()) params_ = nullptr;
  if (params_ && !params_->is_object()) throw BadParams("params", "not an object");
}

const json* Params::find(const char* key) const {
  if (!params_) return nullptr;
  auto it = params_->find(key);
  // A key set to null reads as absent, so {"a": null} passes an optional accessor and fails a
  // required one with "missing".
  if (it == params_->end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {
const std::string& readText(const json& v, const char* key, std::size_t maxBytes) {
  if (!v.is_string()) throw BadParams(key, "not a text");
  const auto& s = v.get_ref<const std::string&>();
  // The bound counts bytes of the UTF-8 text, not characters.
  if (s.size() > maxBytes) throw BadParams(key, "longer than " + std::to_string(maxBytes) + " bytes");
  return s;
}

std::int64_t readInteger(const json& v, const char* key, std::int64_t lo, std::int64_t hi) {
  std::int64_t n = 0;
  if (v.is_number_integer()) {
    // An unsigned value above INT64_MAX would wrap in get<int64_t>, so it is refused before the
    // conversion.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw BadParams(key, "out of range");
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    // JavaScript sends whole numbers like 3.0 as 3; a fraction is refused.
    double d = v.get<double>();
    // Up to 9.0e15 every whole double is exact, so the cast keeps the value: 3.0 gives 3, while
    // 2.5 and 1e16 are refused.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) throw BadParams(key, "not an integer");
    n = static_cast<std::int64_t>(d);
  } else {
    throw BadParams(key, "not an integer");
  }
  // The range test follows either form, so 3.0 with hi 2 fails as out of range rather than as not
  // an integer.
  if (n < lo || n > hi) throw BadParams(key, "out of range " + std::to_string(lo) + ".." + std::to_string(hi));
  return n;
}
}  // namespace

std::string Params::text(const char* key, std::size_t maxBytes) const {
  const json* v = find(key);
  if (!v) throw BadParams(key, "missing");
  return readText(*v, key, maxBytes);
}

protocol::SecretText Params::secret(const char* key, std::size_t maxBytes) const {
  const json* v = find(key);
  if (!v) throw BadParams(key, "missing");
  return protocol::SecretText(readText(*v, key, maxBytes));
}

std::optional<std::string> Params::optText(const char* key, std::size_t maxBytes) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  return readText(*v, key, maxBytes);
}

std::int64_t Params::integer(const char* key, std::int64_t lo, std::int64_t hi) const {
  const json* v = find(key);
  if (!v) throw BadParams(key, "missing");
  return readInteger(*v, key, lo, hi);
}

std::optional<std::int64_t> Params::optInteger(const char* key, std::int64_t lo, std::int64_t hi) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  return readInteger(*v, key, lo, hi);
}

double Params::number(const char* key, double lo, double hi) const {
  const json* v = find(key);
  if (!v) throw BadParams(key, "missing");
  // Integers and floats both pass here and are read as doubles.
  if (!v->is_number()) throw BadParams(key, "not a number");
  double d = v->get<double>();
  if (!std::isfinite(d) || d < lo || d > hi) throw BadParams(key, "out of range");
  return d;
}

bool Params::boolean(const char* key) const {
  const json* v = find(key);
  if (!v) throw BadParams(key, "missing");
  if (!v->is_boolean()) throw BadParams(key, "not true or false");
  return v->get<bool>();
}

std::optional<bool> Params::optBoolean(const char* key) const {
  // boolean looks the key up again, so a present non-boolean throws instead of reading as absent.
  if (!find(key)) return std::nullopt;
  return boolean(key);
}

std::vector<std::string> Params::texts(const char* key, std::size_t maxCount, std::size_t maxBytes) const {
  auto v = optTexts(key, maxCount, maxBytes);
  if (!v) throw BadParams(key, "missing");
  return std::move(*v);
}

std::optional<std::vector<std::string>> Params::optTexts(const char* key, std::size_t maxCount,
                                                         std::size_t maxBytes) const {
  const json* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) throw BadParams(key, "not a list");
  if (v->size() > maxCount) throw BadParams(key, "more than " + std::to_string(maxCount) + " entries");
  std::vector<std::string> out;
  out.reserve(v->size());
  // Each entry is checked under the list's own key, so a bad entry's error names the list.
  for (const auto& e : *v) out.push_back(readText(e, key, maxBytes));
  return out;
}

engine::ConvoId Params::convo(const char* key) const {
  // The text is capped at 80 bytes before parsing, and a text that parse refuses throws under the
  // field's name.
  auto id = engine::ConvoId::parse(text(key, 80));
  if (!id) throw BadParams(key, "not a conversation id");
  return *id;
}

engine::OwnerKey Params::owner(const char* key) const {
  auto o = engine::OwnerKey::parse(text(key, 80));
  if (!o) throw BadParams(key, "not an owner key");
  return *o;
}

}  // namespace quillet::bridge
