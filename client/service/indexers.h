// User indexers: validation and normal form of an indexer address, and the
// "ql.indexers" local setting that holds the user's list.
//
// Pure functions over the settings store; engine thread (the store's thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/settings.h"

namespace quillet::service {

// The normal form of an indexer base URL, or nothing when the text is not
// acceptable. After trimming white space the text must be an absolute URL
// with scheme "https" (any host) or "http" with a host ending in ".onion",
// without user name, password, non-empty query or non-empty fragment, and
// with a host that is a plain host name or IP address (no escapes that
// decode to other characters). The
// result is the origin (scheme, lower-case host, port when not the default)
// followed by the path with every trailing "/" removed.
std::optional<std::string> normalizeIndexerUrl(std::string_view text);

// The user's indexers as stored: the JSON array of "ql.indexers", keeping
// only strings already in normal form, in stored order. Missing, unreadable
// or malformed: none.
std::vector<std::string> readUserIndexers(platform::SettingsStore& settings);

// Stores the normal form of each entry, dropping entries that fail
// validation and later duplicates. Returns the list as stored (also when the
// storage failed; that failure is ignored).
std::vector<std::string> saveUserIndexers(platform::SettingsStore& settings, const std::vector<std::string>& entries);

// What adding an address that normalizeIndexerUrl refuses answers.
inline constexpr const char* kBadIndexerText =
    "That isn't an address Quillet can use. It must start with https://, or be an .onion address.";

// Adds an address to the user's list (in normal form, once) and returns the
// list as stored; nothing, and no change, when the address is refused.
std::optional<std::vector<std::string>> addUserIndexer(platform::SettingsStore& settings, std::string_view url);

// Removes an address, given as stored or in any form with the same normal
// form, and returns the list as stored.
std::vector<std::string> removeUserIndexer(platform::SettingsStore& settings, std::string_view url);

}  // namespace quillet::service
