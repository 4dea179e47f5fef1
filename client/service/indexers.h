// User indexers: the "ql.indexers" local setting that holds the user's list,
// changed by the settings screen and the command line.
//
// Pure functions over the settings store; engine thread (the store's thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/indexers.h"
#include "client/platform/settings.h"

namespace quillet::service {

// The normal form of an address and the stored list as read: the
// transport's rules, which decide what it may send to (platform/indexers.h).
using platform::normalizeIndexerUrl;
using platform::readUserIndexers;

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
