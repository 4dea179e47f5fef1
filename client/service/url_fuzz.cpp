// Feeds arbitrary text to URL parsing and to the indexer address rules. A
// parsed URL must parse again to the same parts from its written form; an
// accepted indexer address is its own normal form and keeps the rules.
#include <cstdlib>
#include <string_view>

#include "client/platform/url.h"
#include "client/service/indexers.h"
#include "tests/fuzz/fuzz_target.h"

using namespace quillet;

std::vector<std::string> quilletFuzzSeeds() {
  return {"https://Indexer.Example:8443/base//",
          "http://abcdefghijklmnopqrstuvwxyz234567.onion/x/../y",
          "https://user:pw@h/?q#f",
          " https://[::1]:443/p%20q ",
          "http://127.0.0.1:8787/api/index",
          "https://xn--bcher-kva.example/"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = platform::parseUrl(text)) {
    if (u->host.empty() || u->path.empty() || u->path.front() != '/') std::abort();
    auto again = platform::parseUrl(u->url);
    if (!again || again->scheme != u->scheme || again->host != u->host || again->effectivePort != u->effectivePort ||
        again->path != u->path || again->url != u->url)
      std::abort();
    platform::isLoopbackHost(u->host);
  }
  if (auto normal = service::normalizeIndexerUrl(text)) {
    auto twice = service::normalizeIndexerUrl(*normal);
    if (!twice || *twice != *normal) std::abort();
    auto u = platform::parseUrl(*normal);
    if (!u || u->hasUser || u->hasQuery || u->hasFragment) std::abort();
    if (u->scheme != "https" && !(u->scheme == "http" && u->host.ends_with(".onion"))) std::abort();
  }
  platform::encodeUriComponent(text);
  return 0;
}
