// Orders: POST /v1/plus/order, /v1/plus/renew and /v1/topup/order open an
// order with an amount and a payment address; GET /v1/order/{id} reports its
// status; POST /v1/order/testpay/{id} pays it from the simulated faucet.
//
// Life of an order: "pending" until paid (or "expired" after the order time
// to live); a test payment makes it "paid"; the settle time later it is
// "done": a plan registers or extends the name (25,920,000 DAA per month) and
// credits creditsPerMonth x months to the order's claim account; a top-up
// credits KAS x 0.75 x 100,000,000 / msgFee. A plan whose name was taken by
// someone else in the meantime ends "failed", and its payment becomes
// credits on the extra account of the claim (reported as extraSompi).
#pragma once

#include "devnet/http.h"
#include "devnet/service.h"

namespace quillet::devnet {

void mountOrders(HttpServer& http, Service& svc);

// Expires unpaid orders past their time and completes paid orders whose settle
// time has come. Returns how many orders changed.
int advanceOrders(Service& svc);

}  // namespace quillet::devnet
