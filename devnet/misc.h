// The small endpoints: GET /v1/config, the indexer's GET /v1/tip, POST
// /v1/report, POST /v1/feedback, the push registration, and the claim pool
// (404 for every pool path unless the pool is switched on; then an empty pool
// that shows its figures and does not take members yet).
#pragma once

#include "devnet/http.h"
#include "devnet/service.h"

namespace quillet::devnet {

void mountMisc(HttpServer& http, Service& svc);

}  // namespace quillet::devnet
