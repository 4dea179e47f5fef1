// Slots: POST /v1/send (paid with a token), POST /v1/cover (after a cover
// puzzle), POST /v1/bundle (a bundle slot that opens for the owner it names),
// and the indexer's reads GET /v1/buckets and GET /v1/bundles/{bucket}.
//
// Every accepted slot is filed under the bucket of its tag (its first 12 bits)
// with the indexer's millisecond clock, which never runs backwards, and a
// transaction id that also serves as the message id of bucket queries.
#pragma once

#include <string>
#include <string_view>

#include "client/protocol/bytes.h"
#include "devnet/http.h"
#include "devnet/service.h"

namespace quillet::devnet {

inline constexpr std::size_t kMaxBucketsPerQuery = 64;

void mountSlots(HttpServer& http, Service& svc);

struct Filed {
  std::string txid;
  std::int64_t seq = 0;
  std::int64_t filed = 0;
};
// Files a slot; call inside a transaction.
Filed fileSlot(Service& svc, protocol::ByteView slot, std::string_view kind);

}  // namespace quillet::devnet
