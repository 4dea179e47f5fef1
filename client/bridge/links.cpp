/*
 * Parses the build's swap-link setting into name/URL pairs, and builds and reads the invite links
 * that start a chat. parseSwapLinks splits the text on ";" and then on the first "|" of each
 * entry, and keeps only entries whose URL platform::parseUrl accepts as https without user info.
 * inviteLink and readInvite trim trailing slashes from the site the same way, so an invite built
 * for a site is read back when the same site is passed.
 */
#include "client/bridge/links.h"

#include <algorithm>
#include <cctype>

#include "client/platform/url.h"
#include "client/protocol/bytes.h"

namespace quillet::bridge {

std::vector<SwapLink> parseSwapLinks(std::string_view text) {
  std::vector<SwapLink> out;
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view entry = text.substr(0, end);
    // When no ";" is left, text becomes empty and the loop ends after this entry. A trailing ";"
    // gives no extra entry, and ";;" gives an empty one, which the next check drops because find
    // returns npos.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t bar = entry.find('|');
    // bar == 0 is an empty name. Because bar is the first "|" and entries were split on ";", a
    // kept name never holds either separator.
    if (bar == 0 || bar == std::string_view::npos) continue;
    auto url = platform::parseUrl(entry.substr(bar + 1));
    if (!url || url->scheme != "https" || url->hasUser) continue;
    // The URL is stored as parseUrl returns it, not as the raw text after the bar.
    out.push_back(SwapLink{std::string(entry.substr(0, bar)), url->url});
  }
  return out;
}

namespace {

std::string_view withoutTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         protocol::asciiLower(text.substr(0, prefix.size())) == protocol::asciiLower(prefix);
}

}  // namespace

std::string inviteLink(std::string_view siteUrl, std::string_view name, std::string_view ownerHex) {
  std::string site(withoutTrailingSlashes(siteUrl));
  // Without a site the custom scheme is used; with one, "x/" and "x" both give "x/add/#".
  std::string start = site.empty() ? "quillet://add/" : site + "/add/#";
  // An ownerHex shorter than 16 digits is used whole, and readInvite then rejects the link because
  // its key must be exactly 16.
  return start + std::string(name) + "." + std::string(ownerHex.substr(0, 16));
}

std::optional<Invite> readInvite(std::string_view text, std::string_view siteUrl) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string site(withoutTrailingSlashes(siteUrl));
  std::vector<std::string> prefixes{"quillet://add/", "#add/"};
  // The custom-scheme and bare "#add/" forms are tried before the site forms, and the first prefix
  // that matches wins.
  if (!site.empty()) prefixes.insert(prefixes.end(), {site + "/add/#", site + "/add#"});
  std::string_view rest;
  bool matched = false;
  for (const std::string& p : prefixes)
    if (startsWithNoCase(text, p)) {
      rest = text.substr(p.size());
      matched = true;
      break;
    }
  if (!matched) return std::nullopt;
  if (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
  // Only the first dot splits; any later dot ends up in the key and fails the hex check.
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Both halves are lowered before validation, so upper-case names and hex digits are accepted and
  // returned lower-case.
  std::string name = protocol::asciiLower(rest.substr(0, dot)), key = protocol::asciiLower(rest.substr(dot + 1));
  bool nameOk = !name.empty() && name.size() <= 20 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  bool keyOk = key.size() == 16 && std::all_of(key.begin(), key.end(),
                                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!nameOk || !keyOk) return std::nullopt;
  return Invite{std::move(name), std::move(key)};
}

}  // namespace quillet::bridge
