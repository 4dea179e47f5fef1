// Bridge parameters: the input is a call's `params` as a page might send it.
// Every accessor, asked for every key the object has, either yields a value
// within the bounds it was given or throws BadParams; nothing else escapes.
#include <cmath>
#include <cstdlib>

#include "client/bridge/params.h"

using namespace quillet::bridge;
using nlohmann::json;

namespace {

// The dispatcher refuses deeper calls before parsing; so does this target.
bool tooDeep(std::string_view text) {
  int depth = 0;
  for (char c : text)
    if ((c == '[' || c == '{') && ++depth > 32) return true;
  return false;
}

template <class F>
void expectBounded(F&& read) {
  try {
    read();
  } catch (const BadParams&) {
  }
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (tooDeep(text)) return 0;
  json params = json::parse(text, nullptr, false);
  if (params.is_discarded()) return 0;
  std::optional<Params> p;
  try {
    p.emplace(&params);
  } catch (const BadParams&) {
    check(!params.is_object() && !params.is_null());
    return 0;
  }
  std::vector<std::string> keys{"convo", "owner", "name", "text"};
  if (params.is_object())
    for (const auto& [key, value] : params.items()) keys.push_back(key);
  for (const std::string& k : keys) {
    const char* key = k.c_str();
    expectBounded([&] { check(p->text(key, 16).size() <= 16); });
    expectBounded([&] {
      if (auto t = p->optText(key)) check(t->size() <= kMaxParamText);
    });
    expectBounded([&] {
      std::int64_t n = p->integer(key, -5, 1000);
      check(n >= -5 && n <= 1000);
    });
    expectBounded([&] { (void)p->optInteger(key, INT64_MIN, INT64_MAX); });
    expectBounded([&] {
      double d = p->number(key, 0.5, 1e6);
      check(std::isfinite(d) && d >= 0.5 && d <= 1e6);
    });
    expectBounded([&] { (void)p->boolean(key); });
    expectBounded([&] { (void)p->optBoolean(key); });
    expectBounded([&] {
      auto list = p->texts(key, 3, 8);
      check(list.size() <= 3);
      for (const auto& t : list) check(t.size() <= 8);
    });
    expectBounded([&] {
      std::string id = p->convo(key).text();
      check((id.size() == 66 && id[0] == 'd' && isLowerHex(id.substr(2), 64)) ||
            (id.size() == 34 && id[0] == 'g' && isLowerHex(id.substr(2), 32)));
      check(id[1] == ':');
    });
    expectBounded([&] { check(isLowerHex(p->owner(key).hex(), 64)); });
  }
  return 0;
}
