// The name registry: POST /v1/names/default (free code names after a
// puzzle), GET /v1/names/check/{name} (chosen names before an order), and the
// indexer's GET /v1/registry/bucket/{b} and GET /v1/registry/owner/{owner}.
//
// A free code name has expiry 0 and is held for good. A chosen name is held
// until its expiry (a DAA score) plus one plan month of grace; after that it
// has lapsed and can be ordered by anyone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/protocol/bytes.h"
#include "devnet/http.h"
#include "devnet/service.h"

namespace quillet::devnet {

// Chosen names this service sells: 1 to 7 lower-case letters, "-", 2 to 4
// digits (at most 12 characters).
bool validChosenName(std::string_view name);
extern const char* const kChosenNameRule;

struct NameRow {
  protocol::Bytes owner;
  std::int64_t expiry = 0;
};
// Call inside a transaction.
std::optional<NameRow> findName(Db& db, std::string_view name);
// True while the name is still someone's: free names always, chosen names
// until the tip passes expiry + one month of grace.
bool nameHeld(const NameRow& row, std::int64_t tipDaa);
// Registers or replaces a name. Call inside a transaction.
void putName(Db& db, std::string_view name, protocol::ByteView owner, std::int64_t expiry, std::optional<int> n,
             std::int64_t nowMs);

void mountNames(HttpServer& http, Service& svc);

}  // namespace quillet::devnet
