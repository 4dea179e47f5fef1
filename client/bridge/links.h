// Links the account and feedback screens offer, from the build settings
// QUILLET_SWAP_LINKS and QUILLET_MAKER_DOMAIN: the coin-swap services of the
// "Get KAS" card and the maker's web domain of the feedback form; and the
// invite links people pass on to start a chat.
//
// Pure functions; any thread.
#pragma once

#include <optional>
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

// An invite: a name and the first 16 hex digits of its owner's key.
struct Invite {
  std::string name;
  std::string key;
  bool operator==(const Invite&) const = default;
};

// The invite link of a name: site + "/add/#name.key", or "quillet://add/name.key"
// in a build without a site (Quillet reads it from a scanned code or a pasted
// link alike). `key` is the first 16 digits of the owner hex.
std::string inviteLink(std::string_view siteUrl, std::string_view name, std::string_view ownerHex);

// Reads an invite in one of its forms: the site's link (site + "/add/#" or
// "/add#"), "quillet://add/" or "#add/", then an optional "@", the name (1 to
// 20 of a-z, 0-9, "-"), "." and exactly 16 hex digits. White space around it
// and case are ignored; the result is lower-case. Nothing for any other text.
std::optional<Invite> readInvite(std::string_view text, std::string_view siteUrl);

// The build's settings (generated source).
const char* buildSwapLinks();
const char* buildMakerDomain();

}  // namespace quillet::bridge
