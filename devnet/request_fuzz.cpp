// Feeds arbitrary requests to the devnet's readers: the first line is a path
// with a query, the rest a body. Every reader either returns a value within
// its bounds or refuses with ApiError 400; nothing else may escape.
#include <cstdlib>
#include <string_view>

#include "devnet/fields.h"
#include "net/http_wire.h"
#include "tests/fuzz/fuzz_target.h"

using namespace quillet;
using namespace quillet::devnet;

// Each seed has the shape the fuzz target expects: a target line, a newline, then a body. The slot
// is 3072 hex digits, which decode to the 1536 bytes slotField checks for, and its first byte
// reads 0x01.
std::vector<std::string> quilletFuzzSeeds() {
  std::string slot(3072, '0');
  slot[1] = '1';
  return {
      "/v1/buckets/12?b=1,2&since=1700000000000\n{}",
      "/v1/registry/owner/" + std::string(64, 'a') + "\n{\"account\":\"" + std::string(64, 'F') +
          "\",\"n\":2,\"note\":\"h\\u00e9\",\"group\":true,\"token\":{\"info\":1}}",
      "/v1/send?x=-5\n{\"payload\":\"" + slot + "\",\"kas\":1.0e3,\"months\":12}",
  };
}

namespace {

// Runs one reader; only ApiError 400 may escape it.
template <class F>
void refusesOnlyWith400(F&& read) {
  // Any other exception type leaves the fuzz target, and the fuzzer reports that as a crash. An
  // ApiError with any status but 400 aborts outright, so both count as findings.
  try {
    read();
  } catch (const ApiError& e) {
    if (e.status() != 400) std::abort();
  }
}

}  // namespace

// Splits at the first newline only, so later newlines stay in the body. With no newline the whole
// input is the target and the body is empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  std::string_view target = input.substr(0, nl);
  std::string_view bodyText = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  // Each query pair is read as a bounded decimal. Its value must land inside the same bounds it
  // was given, or be refused.
  for (const auto& [key, value] : net::parseQuery(q == std::string_view::npos ? "" : target.substr(q + 1))) {
    refusesOnlyWith400([&] {
      std::int64_t n = parseDecimal(value, -4096, 1LL << 53, key);
      if (n < -4096 || n > (1LL << 53)) std::abort();
    });
  }
  // The last path segment, or the whole path when there is no slash. It stands in for a hex owner
  // id of 32 bytes.
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  refusesOnlyWith400([&] {
    if (parseHexParam(last, 32, "owner").size() != 32) std::abort();
  });

  // Parsing without exceptions turns bad JSON into a discarded value. Such bodies and non-object
  // bodies end the run, since the field readers take an object.
  Json body = Json::parse(bodyText.begin(), bodyText.end(), nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return 0;
  // Every reader is tried on every key, whatever type that key holds, so a type mismatch must also
  // become a 400 and never escape as a library exception.
  for (const char* key : {"account", "payload", "n", "note", "group", "token", "kas", "months"}) {
    refusesOnlyWith400([&] {
      if (protocol::utf8Length(textField(body, key, 8)) > 8) std::abort();
    });
    refusesOnlyWith400([&] { optionalTextField(body, key, 1000); });
    refusesOnlyWith400([&] {
      if (hexField(body, key, 32).size() != 32) std::abort();
    });
    refusesOnlyWith400([&] {
      std::int64_t n = intField(body, key, -3, 1000);
      if (n < -3 || n > 1000) std::abort();
    });
    refusesOnlyWith400([&] { optionalBoolField(body, key); });
    refusesOnlyWith400([&] { objectField(body, key); });
    refusesOnlyWith400([&] {
      if (slotField(body, key).size() != 1536) std::abort();
    });
  }
  return 0;
}
