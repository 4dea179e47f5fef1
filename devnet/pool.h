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

#include <cstdint>
#include <vector>

#include "client/protocol/bytes.h"
#include "devnet/http.h"
#include "devnet/service.h"

namespace quillet::devnet {

inline constexpr int kPoolTreeDepth = 20;

// SHA-256("lv/leaf/v1" || idCommit || u64le start || u64le end).
protocol::Bytes poolLeaf(protocol::ByteView idCommit, std::uint64_t start, std::uint64_t end);
// Root of the depth-20 member tree over `leaves`: nodes are SHA-256(left ||
// right); a level's last unpaired node is paired with the empty subtree hash
// of that level (Z0 = 32 zero bytes, Z(d+1) = SHA-256(Zd || Zd)).
protocol::Bytes poolTreeRoot(const std::vector<protocol::Bytes>& leaves);

void mountPool(HttpServer& http, Service& svc);

}  // namespace quillet::devnet
