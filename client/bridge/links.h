// Links the account and feedback screens offer, from the build settings
// QUILLET_SWAP_LINKS and QUILLET_MAKER_DOMAIN: the coin-swap services of the
// "Get KAS" card and the maker's web domain of the feedback form.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillet::bridge {

struct SwapLink {
  std::string name;
  std::string url;
  bool operator==(const SwapLink&) const = default;
};

// "Name|https://…" entries separated by ";". Entries without a name or with
// a URL that is not https are left out.
std::vector<SwapLink> parseSwapLinks(std::string_view text);

// The build's settings (generated source).
const char* buildSwapLinks();
const char* buildMakerDomain();

}  // namespace quillet::bridge
