// Swap links of the build settings: the input is the setting's text. Every
// link read has a name without the separators and an https URL.
#include <cstdlib>

#include "client/bridge/links.h"

using namespace quillet::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const SwapLink& l : parseSwapLinks(text)) {
    if (l.name.empty() || l.name.find_first_of(";|") != std::string::npos) std::abort();
    if (l.url.rfind("https://", 0) != 0 || l.url.find(';') != std::string::npos) std::abort();
  }
  return 0;
}
