// The claim pool of the devnet (with --pool): join orders paid from the
// simulated faucet, the member tree, and the pool's figures. Claims, slots and
// pool sends are not performed: there is no prover to check a claim with.
//
// A join order is "pending" until its test payment, which appends the member
// at once and makes the order "joined"; an unpaid order expires after the
// order time to live. A membership starts in the epoch of its payment and
// runs for the epochs paid for, so it is usable at once. Leaves are appended
// in payment order and never removed, so a member's leaf index stays valid.
//
// Without --pool every pool path answers 404.
#pragma once

#include "devnet/http.h"
#include "devnet/service.h"

namespace quillet::devnet {

void mountPool(HttpServer& http, Service& svc);

}  // namespace quillet::devnet
