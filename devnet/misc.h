// The small endpoints: GET /v1/config, the indexer's GET /v1/tip, POST
// /v1/report, POST /v1/feedback, the push registration, and the claim pool
// (devnet/pool.h).
#pragma once

#include "devnet/http.h"
#include "devnet/service.h"

namespace quillet::devnet {

void mountMisc(HttpServer& http, Service& svc);

}  // namespace quillet::devnet
