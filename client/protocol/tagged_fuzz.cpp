// Feeds arbitrary bytes to the state reader. Whatever it accepts must write
// back to a text that reads as an equal value and is a fixed point of
// writing; the one-pass reader and the tree decoder must agree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/protocol/tagged.h"
#include "client/protocol/value.h"

using namespace quillet::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView input(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = unpackTagged(input);
  auto parsed = parseJson(text);
  // Every text the tagged reader accepts is JSON.
  if (value && !parsed) std::abort();
  if (parsed) {
    auto decoded = decodeTagged(*parsed);
    if (decoded.has_value() != value.has_value()) std::abort();
    if (decoded && !(*decoded == *value)) std::abort();

    std::string json = toJson(*parsed);
    auto reparsed = parseJson(json);
    if (!reparsed || !(*reparsed == *parsed) || toJson(*reparsed) != json) std::abort();
  }
  if (value) {
    Bytes packed = packTagged(*value);
    auto again = unpackTagged(packed);
    if (!again || !(*again == *value)) std::abort();
    Bytes repacked = packTagged(*again);
    if (!bytesEqual(repacked, packed)) std::abort();
  }
  return 0;
}
