// User indexers as the transport sees them: the normal form of an indexer
// address, and the list stored under "ql.indexers". The transport admits
// exactly these bases beside the service (transport.h); adding and removing
// entries is the service layer's (client/service/indexers.h).
//
// Pure functions; the store's thread for readUserIndexers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/settings.h"

namespace quillet::platform {

// The normal form of an indexer base URL, or nothing when the text is not
// acceptable. After trimming white space the text must be an absolute URL
// with scheme "https" (any host) or "http" with a host ending in ".onion",
// without user name, password, non-empty query or non-empty fragment, and
// with a host that is a plain host name or IP address (no escapes that
// decode to other characters). The result is the origin (scheme, lower-case
// host, port when not the default) followed by the path with every trailing
// "/" removed.
std::optional<std::string> normalizeIndexerUrl(std::string_view text);

// The user's indexers in the stored text of "ql.indexers" (a JSON array):
// only strings already in normal form, in stored order. Malformed: none.
std::vector<std::string> parseUserIndexers(std::string_view stored);

// The user's indexers as stored now. Missing or unreadable: none.
std::vector<std::string> readUserIndexers(SettingsStore& settings);

}  // namespace quillet::platform
