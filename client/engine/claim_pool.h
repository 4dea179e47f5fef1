// The claim pool ("Private sending"): a second way to pay for slots. A member
// proves, through a prover outside this program, that it holds a leaf of the
// pool's member tree and binds a one-time slot key into the proof; a settled
// slot key then pays for exactly one slot with a signature over it.
//
// The desktop has no prover: without one (setProver) no slot is ever
// created, and the send path pays with tokens without asking the pool.
// Joining, recovery, membership and the pool's figures work all the same, and
// the tree and claim input are built exactly so that a prover can be plugged
// in.
//
// State: State::pool (the membership, its one-time slots and the slot
// indexes taken per epoch), in the vault's "core" record (doc/vault.md),
// written by the next save after a change. The pool's information is kept
// in memory.
//
// Threads: the engine thread only. tick, onProved, the state-changing part of
// join and trySend run inside the engine's serial queue; refreshInfo may run
// outside it (it touches only the held information).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/async.h"
#include "client/engine/core.h"
#include "client/engine/state.h"
#include "client/protocol/bytes.h"
#include "client/protocol/pool_tree.h"
#include "client/service/api.h"

namespace quillet::engine {

namespace pool {
inline constexpr int kTreeDepth = protocol::pooltree::kDepth;
inline constexpr std::int64_t kSlotsPerEpoch = 400;
inline constexpr std::size_t kMaxLiveSlots = 3;
inline constexpr std::int64_t kInfoMaxAgeMs = 60'000;
inline constexpr std::int64_t kClaimGapMs = 30'000;
inline constexpr std::int64_t kProofTimeoutMs = 1'800'000;
inline constexpr std::int64_t kSlotCheckMs = 60'000;
inline constexpr std::size_t kKeptFinished = 40;
inline constexpr std::int64_t kRecoverSecrets = 10;
inline constexpr std::size_t kClaimInputBytes = 800;

// HMAC-SHA-256(SHA-256(seed || "quillet/v1/pool"), decimal k).
Bytes poolSecret(protocol::ByteView seed, std::int64_t k);
// SHA-256("lv/id/v1" || secret).
Bytes idCommitment(protocol::ByteView secret);
// The member tree, shared with the service (client/protocol/pool_tree.h).
using protocol::pooltree::emptySubtrees;
using protocol::pooltree::memberLeaf;
using protocol::pooltree::TreePath;
using protocol::pooltree::treePath;
struct ClaimInputParts {
  Bytes root, secret;
  std::uint64_t start = 0, end = 0, epoch = 0;
  std::uint32_t slotIndex = 0, leafIdx = 0;
  std::vector<Bytes> path;
  Bytes slotKey, cov;
};
// The claim input: its length is 800 bytes when every part has its size.
Bytes claimInput(const ClaimInputParts& p);
// SHA-256("lv/slot-use/v1" || root || slot key || slot).
Bytes slotUseMessage(protocol::ByteView root, protocol::ByteView slotKey, protocol::ByteView slot);
}  // namespace pool

// Makes the proofs of slot claims, outside this program.
class Prover {
 public:
  virtual ~Prover() = default;
  // Starts proving the claim input (hex) of slot `id`; the result comes back
  // through ClaimPool::onProved.
  virtual Task<void> prove(std::string id, std::string inputHex) = 0;
  // The receipt of slot `id`'s finished proof, for the relay.
  virtual Task<Value> readReceipt(std::string id) = 0;
  // Forgets the receipt of slot `id` once the relay has answered for it.
  virtual Task<void> dropReceipt(std::string id) = 0;
};

class ClaimPool {
 public:
  struct Counts {
    int proving = 0, queued = 0, settled = 0, spent = 0;
  };

  explicit ClaimPool(EngineCore& core) : core_(core) {}

  // Set by a front end that has a prover; none by default.
  void setProver(std::unique_ptr<Prover> prover) { prover_ = std::move(prover); }
  bool hasProver() const { return prover_ != nullptr; }

  // The pool information, fetched when forced, missing or a minute old. A 404
  // is recorded as not enabled; other failures keep what was held.
  Task<void> refreshInfo(bool force = false);
  const std::optional<service::api::Pool>& info() const { return info_; }
  // A membership whose term includes the current epoch of an enabled pool.
  bool active();
  Counts counts();
  // Opens a join order for `days` epochs (or returns the open one). Fails
  // with the pool's texts.
  Task<PoolOrder> join(std::int64_t days);
  // Asks the test faucet to pay a join order.
  Task<void> testPay(std::string joinId);
  void setOn(bool on);
  // Finds a membership of this seed under secrets 0..9. Inside the queue.
  Task<void> recover();
  // The periodic work of a maintenance pass. Inside the queue.
  Task<void> tick();
  // The result of a proof. Queued.
  Task<void> onProved(std::string id, bool ok, std::string error);
  // Pays for one slot from the pool; nothing when it cannot. Inside the queue.
  Task<std::optional<std::string>> trySend(Bytes slot);

 private:
  Task<void> startClaim();
  Task<void> upload(std::string slotId);
  void free(PoolRecord& rec, const PoolSlotRecord& slot);
  PoolRecord* record();
  PoolSlotRecord* slotById(const std::string& id);
  // A record for pool secret k, switched on, naming the current pool.
  PoolRecord freshRecord(std::int64_t k, protocol::ByteView secret, protocol::ByteView commit) const;

  EngineCore& core_;
  std::unique_ptr<Prover> prover_;
  std::optional<service::api::Pool> info_;
  std::int64_t infoAt_ = 0;
  bool stale_ = false;
  std::int64_t lastStart_ = 0;
};

}  // namespace quillet::engine
