/*
 * Derives the pool secrets, commitments and claim inputs, and moves each one-time slot of the
 * claim pool through its states. A claim starts with a free slot index and a fresh Schnorr key, is
 * proved by the prover, uploaded to the relay, polled until settled, and then spent by trySend
 * with a signature over the slot. tick drives this: it refreshes the pool information, recovers a
 * membership when there is no record, follows an open join order, ages, uploads and polls slots,
 * prunes finished ones and may start one claim. Every network call suspends, so the methods find
 * the record and slot again (by id, or by index and id) after each await, and they stop once the
 * lease is gone.
 */
#include "client/engine/claim_pool.h"

#include <algorithm>
#include <set>

#include "client/protocol/crypto.h"
#include "client/protocol/schnorr.h"

namespace quillet::engine {

namespace api = service::api;
using protocol::ByteView;
using service::ServiceError;

namespace pool {

namespace {
// Writes v as 8 bytes, least significant byte first: 0x0102 gives 02 01 00 00 00 00 00 00.
void putU64le(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putU32le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
}  // namespace

// The key is the SHA-256 of the seed followed by the domain text. k goes in as its decimal text,
// so k = 12 is written as the two characters "12". Each k gives its own secret, which is how join
// and recover can step through several memberships of one seed.
Bytes poolSecret(ByteView seed, std::int64_t k) {
  Bytes key = protocol::sha256(protocol::concatBytes({seed, protocol::view("quillet/v1/pool")}));
  return protocol::hmacSha256(key, protocol::view(std::to_string(k)));
}

Bytes idCommitment(ByteView secret) {
  return protocol::sha256(protocol::concatBytes({protocol::view("lv/id/v1"), secret}));
}

// The fields go in a fixed order: root, secret, then start, end and epoch as little-endian u64,
// slot index and leaf index as little-endian u32, the path hashes, the slot key and cov. Part
// sizes are not checked here; startClaim compares the total length with kClaimInputBytes.
Bytes claimInput(const ClaimInputParts& p) {
  Bytes out;
  out.reserve(kClaimInputBytes);
  append(out, p.root);
  append(out, p.secret);
  putU64le(out, p.start);
  putU64le(out, p.end);
  putU64le(out, p.epoch);
  putU32le(out, p.slotIndex);
  putU32le(out, p.leafIdx);
  for (const auto& h : p.path) append(out, h);
  append(out, p.slotKey);
  append(out, p.cov);
  return out;
}

Bytes slotUseMessage(ByteView root, ByteView slotKey, ByteView slot) {
  return protocol::sha256(protocol::concatBytes({protocol::view("lv/slot-use/v1"), root, slotKey, slot}));
}

}  // namespace pool

namespace {
// Slots that hold, or may still get, a claim on the pool. tick expires these when their epoch is
// left behind.
bool live(SlotState state) {
  return state == SlotState::Proving || state == SlotState::Queued || state == SlotState::Settled;
}
// End states. tick keeps only kKeptFinished of these.
bool finished(SlotState state) {
  return state == SlotState::Spent || state == SlotState::Expired || state == SlotState::Failed;
}
// The relay's slot states that the client takes over: those past the proof,
// under the same texts, and "batching", which is queued.
std::optional<SlotState> relaySlotState(std::string_view s) {
  // The relay's "batching" has no client state of its own, so it is taken as Queued.
  if (s == "batching") return SlotState::Queued;
  std::optional<SlotState> state = SlotState::fromText(s);
  // Proving and Proved are decided by the client alone, so a relay answer in either state is
  // dropped and cannot move a slot backwards.
  if (state == SlotState::Proving || state == SlotState::Proved) return std::nullopt;
  return state;
}
}  // namespace

// Null when no State is loaded or the state has no pool. Callers call this again after each await
// instead of keeping the pointer.
PoolRecord* ClaimPool::record() {
  State* s = core_.st();
  return s && s->pool ? &*s->pool : nullptr;
}

PoolSlotRecord* ClaimPool::slotById(const std::string& id) {
  PoolRecord* rec = record();
  if (!rec) return nullptr;
  for (auto& s : rec->slots)
    if (s.id == id) return &s;
  return nullptr;
}

PoolRecord ClaimPool::freshRecord(std::int64_t k, protocol::ByteView secret, protocol::ByteView commit) const {
  PoolRecord rec;
  rec.k = k;
  rec.secret = protocol::toHexSecret(secret);
  rec.idCommit = protocol::toHex(commit);
  // cov is empty when no pool information is held yet.
  rec.cov = info_ ? protocol::toHex(info_->cov) : std::string();
  rec.on = true;
  return rec;
}

// No fetch happens while the held information is younger than kInfoMaxAgeMs, unless the call is
// forced or startClaim marked it stale. A 404 stores an empty Pool, so enabled reads false. Other
// service errors and other exceptions leave info_, infoAt_ and stale_ unchanged, so the next call
// tries again.
Task<void> ClaimPool::refreshInfo(bool force) {
  std::int64_t now = core_.now();
  if (!force && !stale_ && info_ && now - infoAt_ < pool::kInfoMaxAgeMs) co_return;
  try {
    auto op = service::call(core_.transport(), api::pool());
    api::Pool p = co_await std::move(op);
    info_ = std::move(p);
    infoAt_ = now;
    stale_ = false;
  } catch (const ServiceError& err) {
    if (err.status != 404) co_return;
    info_ = api::Pool{};
    infoAt_ = now;
    stale_ = false;
  } catch (const std::exception&) {
  }
}

bool ClaimPool::active() {
  PoolRecord* rec = record();
  if (!rec || !rec->member || !info_ || !info_->enabled) return false;
  // Both ends count: a membership for epochs 10 to 14 is active while the pool's epoch is 10, 14
  // or anything between.
  return info_->epoch >= rec->member->start && info_->epoch <= rec->member->end;
}

ClaimPool::Counts ClaimPool::counts() {
  Counts c;
  if (PoolRecord* rec = record())
    for (const auto& sl : rec->slots) {
      // Proved slots are counted as proving. Expired and Failed slots are not counted.
      if (sl.state == SlotState::Proving || sl.state == SlotState::Proved)
        ++c.proving;
      else if (sl.state == SlotState::Queued)
        ++c.queued;
      else if (sl.state == SlotState::Settled)
        ++c.settled;
      else if (sl.state == SlotState::Spent)
        ++c.spent;
    }
  return c;
}

// The forced refresh makes the enabled flag and the day limit current. The change to the state
// runs as step inside the serial queue, and the lease checks after each await stop it if the
// engine has moved on.
Task<PoolOrder> ClaimPool::join(std::int64_t days) {
  auto refresh = refreshInfo(true);
  co_await std::move(refresh);
  if (!info_ || !info_->enabled) throw EngineError("The private sending pool is not open on this network.");
  if (days < 1 || days > info_->maxEpochs) throw EngineError("1 to " + std::to_string(info_->maxEpochs) + " days");
  Lease lease = core_.lease();
  std::function<Task<PoolOrder>()> step = [this, days, lease]() -> Task<PoolOrder> {
    lease.check();
    State& s = *core_.st();
    // An open order is returned unchanged, so calling again does not open a second one.
    if (s.pool && s.pool->orderOpen()) co_return *s.pool->order;
    std::int64_t epoch = info_ ? info_->epoch : 0;
    if (s.pool && s.pool->member && s.pool->member->end >= epoch)
      throw EngineError("Your membership runs until epoch " + std::to_string(s.pool->member->end) +
                        "; you can join again after that.");
    // The secret index is 0 with no record. It becomes k + 1 once k turned into a membership, and
    // stays k when k's earlier order never did. Example: a record with k = 2 and a membership
    // gives 3.
    std::int64_t k = !s.pool ? 0 : (s.pool->member ? s.pool->k + 1 : s.pool->k);
    Bytes secret = pool::poolSecret(s.seed, k);
    Bytes commit = pool::idCommitment(secret);
    auto op = service::call(core_.transport(), api::poolJoin(commit, days));
    api::PoolJoin answer = co_await std::move(op);
    lease.check();
    // The state is read again after the await. Only the old record's slots move into the new
    // record; its membership and its used indexes are not kept.
    State& s2 = *core_.st();
    PoolRecord rec = freshRecord(k, secret, commit);
    PoolOrder order;
    order.id = answer.id;
    order.address = answer.address;
    order.amount = answer.amount;
    order.need = answer.need;
    order.status = JoinStatus::fromText(answer.status);
    order.epochs = days;
    order.created = core_.now();
    rec.order = order;
    if (s2.pool) rec.slots = std::move(s2.pool->slots);
    s2.pool = std::move(rec);
    core_.emit();
    co_return order;
  };
  auto queued = core_.queue().run<PoolOrder>(std::move(step));
  co_return co_await std::move(queued);
}

Task<void> ClaimPool::testPay(std::string joinId) {
  auto op = service::call(core_.transport(), api::poolJoinTestPay(joinId));
  co_await std::move(op);
  // Only the order that is still open under this id is marked. A failed call throws before
  // anything is marked.
  if (PoolRecord* rec = record(); rec && rec->order && rec->order->id == joinId) {
    rec->order->testpaid = true;
    core_.emit();
  }
}

void ClaimPool::setOn(bool on) {
  if (PoolRecord* rec = record()) {
    rec->on = on;
    core_.emit();
  }
}

// Secrets are tried in order 0, 1, 2, … and the search stops at the first commitment the service
// does not answer. Each membership found replaces the record, so the last one found is kept.
// Example: memberships under 0 and 1 but not 2 leave the record for k = 1.
Task<void> ClaimPool::recover() {
  Lease lease = core_.lease();
  for (std::int64_t k = 0; k < pool::kRecoverSecrets; ++k) {
    if (!lease) co_return;
    Bytes secret = pool::poolSecret(core_.st()->seed, k);
    Bytes commit = pool::idCommitment(secret);
    api::PoolMember m;
    try {
      auto op = service::call(core_.transport(), api::poolMember(commit));
      m = co_await std::move(op);
    } catch (const std::exception&) {
      co_return;  // 404 ends the search; any other failure ends it too
    }
    if (!lease) co_return;
    PoolRecord rec = freshRecord(k, secret, commit);
    rec.member = PoolMembership{m.leafIdx, m.start, m.end};
    core_.st()->pool = std::move(rec);
  }
}

Task<void> ClaimPool::tick() {
  Lease lease = core_.lease();
  auto refresh = refreshInfo();
  co_await std::move(refresh);
  // The order matters: the information must be current before anything else, and a record must
  // exist before the order and slots are looked at.
  if (!lease || !info_ || !info_->enabled) co_return;
  if (!record()) {
    auto rec = recover();
    co_await std::move(rec);
    if (!lease || !record()) co_return;
  }
  if (PoolRecord* rec = record(); rec->orderOpen()) {
    std::string id = rec->order->id;
    try {
      auto op = service::call(core_.transport(), api::poolJoinStatus(id));
      api::PoolJoinStatus st = co_await std::move(op);
      if (!lease) co_return;
      PoolRecord* r = record();
      if (r && r->order && r->order->id == id) {
        r->order->status = JoinStatus::fromText(st.status);
        r->order->error = st.error;
        // The membership is taken only when the order is joined and the answer carries all three
        // fields.
        if (r->order->status == JoinStatus::Joined && st.leafIdx && st.start && st.end)
          r->member = PoolMembership{*st.leafIdx, *st.start, *st.end};
      }
    } catch (const std::exception&) {
    }
  }
  // now and epoch are read once, so every slot in this pass is judged against the same time and
  // epoch.
  std::int64_t now = core_.now();
  std::int64_t epoch = info_->epoch;
  // Index-based: uploads and checks wait, and the list may change meanwhile.
  for (std::size_t i = 0; record() && i < record()->slots.size(); ++i) {
    PoolRecord* rec = record();
    PoolSlotRecord& sl = rec->slots[i];
    // A live slot expires when the pool is at least two epochs past it: a slot of epoch 7 survives
    // epoch 8 and expires at epoch 9.
    if (live(sl.state) && sl.epoch + 1 < epoch) {
      sl.state = SlotState::Expired;
      sl.error = "the pool moved past the epoch this slot was claimed for";
      continue;
    }
    // A proof still running after kProofTimeoutMs (30 minutes) fails, and its index goes back to
    // the epoch's free indexes.
    if (sl.state == SlotState::Proving && now - sl.at > pool::kProofTimeoutMs) {
      sl.state = SlotState::Failed;
      sl.error = "the proof did not finish";
      free(*rec, sl);
      continue;
    }
    // A proof that finished but whose upload failed is uploaded again on every tick.
    if (sl.state == SlotState::Proved) {
      auto up = upload(sl.id);
      co_await std::move(up);
      if (!lease) co_return;
      continue;
    }
    if ((sl.state == SlotState::Queued || sl.state == SlotState::Settled) &&
        (!sl.checked || now - *sl.checked > pool::kSlotCheckMs)) {
      Bytes key;
      // A slot whose key does not parse is skipped and never polled.
      if (!protocol::parseHex(sl.key, key)) continue;
      std::string id = sl.id;
      try {
        auto op = service::call(core_.transport(), api::poolSlot(key));
        api::PoolSlot answer = co_await std::move(op);
        if (!lease) co_return;
        PoolRecord* r = record();
        // The answer is used only if the same slot is still at index i; otherwise it is dropped.
        if (!r || i >= r->slots.size() || r->slots[i].id != id) continue;
        PoolSlotRecord& s2 = r->slots[i];
        s2.checked = now;
        if (auto st = relaySlotState(answer.state)) s2.state = *st;
        if (answer.error) s2.error = answer.error;
      } catch (const std::exception&) {
        if (!lease) co_return;
        PoolRecord* r = record();
        // A failed check still sets checked, so the slot waits a full interval before the next
        // poll.
        if (r && i < r->slots.size() && r->slots[i].id == id) r->slots[i].checked = now;
      }
    }
  }
  if (PoolRecord* rec = record()) {
    std::size_t done =
        std::count_if(rec->slots.begin(), rec->slots.end(), [](const auto& s) { return finished(s.state); });
    // Finished slots beyond kKeptFinished are erased from the front of the list: with 43 finished,
    // the first three finished ones go.
    for (auto it = rec->slots.begin(); done > pool::kKeptFinished && it != rec->slots.end();) {
      if (finished(it->state)) {
        it = rec->slots.erase(it);
        --done;
      } else {
        ++it;
      }
    }
    std::size_t liveCount = 0;
    bool proving = false;
    for (const auto& s : rec->slots) {
      if (s.state == SlotState::Proving || s.state == SlotState::Proved) proving = true;
      // A Proved slot also counts against kMaxLiveSlots.
      if (s.state == SlotState::Proved || live(s.state)) ++liveCount;
    }
    const std::vector<std::int64_t>* used = rec->used.find(std::to_string(epoch));
    std::int64_t usedCount = used ? static_cast<std::int64_t>(used->size()) : 0;
    // At most one claim starts per tick. None starts while a proof runs, when kMaxLiveSlots are
    // live, when the epoch's indexes are all used, or within kClaimGapMs of the last start.
    // lastStart_ is set before the attempt, so a failed start also waits out the gap.
    if (rec->on && active() && prover_ && liveCount < pool::kMaxLiveSlots && !proving &&
        usedCount < pool::kSlotsPerEpoch && now - lastStart_ > pool::kClaimGapMs) {
      lastStart_ = now;
      try {
        auto start = startClaim();
        co_await std::move(start);
      } catch (const std::exception& err) {
        if (PoolRecord* r = record()) r->lastError = err.what();
      }
    }
  }
  if (lease.valid()) core_.emit();
}

Task<void> ClaimPool::startClaim() {
  Lease lease = core_.lease();
  std::int64_t epoch = info_->epoch;
  auto op = service::call(core_.transport(), api::poolTree(epoch));
  api::PoolTree tree = co_await std::move(op);
  if (!lease) co_return;
  PoolRecord* rec = record();
  if (!rec || !rec->member || !info_) co_return;
  if (!protocol::bytesEqual(tree.root, info_->rootNow)) {
    stale_ = true;  // the next tick fetches the information again
    co_return;
  }
  // A 32-byte random value is tried as a key until it is accepted as a Schnorr secret key.
  Bytes commit, secret, cov = info_->cov;
  if (!protocol::parseHex(rec->idCommit, commit) || !protocol::parseHex(rec->secret.view(), secret))
    throw EngineError("damaged pool record");
  const PoolMembership m = *rec->member;
  Bytes leaf = pool::memberLeaf(commit, static_cast<std::uint64_t>(m.start), static_cast<std::uint64_t>(m.end));
  // The tree must hold this member's leaf at its index. A membership not yet in the tree records
  // an error and waits for a later tick.
  if (m.leafIdx < 0 || static_cast<std::size_t>(m.leafIdx) >= tree.leaves.size() ||
      !protocol::bytesEqual(tree.leaves[m.leafIdx], leaf)) {
    rec->lastError = "your membership is not in the tree for this epoch yet";
    co_return;
  }
  pool::TreePath tp = pool::treePath(tree.leaves, static_cast<std::uint64_t>(m.leafIdx));
  // The root is rebuilt from the leaves, so the path is used only if the leaves hash to the root
  // the service sent.
  if (!protocol::bytesEqual(tp.root, tree.root)) throw EngineError("member tree mismatch");
  std::string epochKey = std::to_string(epoch);
  std::vector<std::int64_t> used = rec->used.find(epochKey) ? *rec->used.find(epochKey) : std::vector<std::int64_t>{};
  std::set<std::int64_t> taken(used.begin(), used.end());
  Bytes r = protocol::randomBytes(4, core_.rng());
  // A random start index, then a step upward with wraparound: if 398 and 399 are taken and 398 is
  // drawn, the slot gets 0. tick's usedCount < kSlotsPerEpoch means a free index exists, so the
  // loop ends.
  std::int64_t index = static_cast<std::int64_t>(protocol::readU32be(r, 0) % pool::kSlotsPerEpoch);
  while (taken.contains(index)) index = (index + 1) % pool::kSlotsPerEpoch;
  Bytes sk;
  std::optional<Bytes> pub;
  do {
    sk = protocol::randomBytes(32, core_.rng());
    pub = protocol::schnorr::publicKey(sk);
  } while (!pub);
  Bytes input =
      pool::claimInput({tp.root, secret, static_cast<std::uint64_t>(m.start), static_cast<std::uint64_t>(m.end),
                        static_cast<std::uint64_t>(epoch), static_cast<std::uint32_t>(index),
                        static_cast<std::uint32_t>(m.leafIdx), tp.path, *pub, cov});
  if (input.size() != pool::kClaimInputBytes)
    throw EngineError("claim input is " + std::to_string(input.size()) + " bytes");
  // The index is reserved and the slot is stored as Proving before the prover starts. A later tick
  // counts it, and onProved finds it by id.
  used.push_back(index);
  rec->used.set(epochKey, used);
  PoolSlotRecord slot;
  slot.id = protocol::toHex(protocol::randomBytes(8, core_.rng()));
  slot.sk = protocol::toHexSecret(sk);
  slot.key = protocol::toHex(*pub);
  slot.epoch = epoch;
  slot.index = index;
  slot.state = SlotState::Proving;
  slot.at = core_.now();
  std::string id = slot.id;
  rec->slots.push_back(std::move(slot));
  rec->lastError.reset();
  core_.emit();
  auto start = prover_->prove(id, protocol::toHex(input));
  co_await std::move(start);
}

// Inside the queue. A result for an unknown slot, or for one no longer Proving (for example failed
// by the timeout), is ignored.
Task<void> ClaimPool::onProved(std::string id, bool ok, std::string error) {
  std::function<Task<void>()> step = [this, id, ok, error]() -> Task<void> {
    PoolRecord* rec = record();
    if (!rec) co_return;
    auto it = std::find_if(rec->slots.begin(), rec->slots.end(), [&](const auto& s) { return s.id == id; });
    if (it == rec->slots.end() || it->state != SlotState::Proving) co_return;
    if (ok) {
      it->state = SlotState::Proved;
      auto up = upload(id);
      co_await std::move(up);
    } else {
      it->state = SlotState::Failed;
      it->error = error.empty() ? std::string("the proof failed") : error;
      free(*rec, *it);
    }
    if (core_.st()) core_.emit();
  };
  auto queued = core_.queue().run<void>(std::move(step));
  co_await std::move(queued);
}

// Failures are split in two. A service status below 500, other than 429 and 0, is a refusal: the
// slot fails and its index is freed. Any other failure keeps the slot Proved and records the
// message. Example: 400 fails the slot; 503 keeps it for the next tick.
Task<void> ClaimPool::upload(std::string slotId) {
  Lease lease = core_.lease();
  auto find = [this, &slotId] { return slotById(slotId); };
  if (!prover_) {
    if (PoolSlotRecord* s = find()) s->error = "no receipt";
    co_return;
  }
  std::optional<std::string> failure;
  bool refused = false;
  try {
    auto read = prover_->readReceipt(slotId);
    Value receipt = co_await std::move(read);
    auto op = service::call(core_.transport(), api::poolClaim(std::move(receipt)));
    co_await std::move(op);
  } catch (const ServiceError& err) {
    failure = err.message;
    refused = err.status < 500 && err.status != 429 && err.status != 0;
  } catch (const std::exception& err) {
    failure = err.what();
  }
  if (!lease) co_return;
  PoolSlotRecord* s = find();
  if (!s) co_return;
  if (!failure) {
    s->state = SlotState::Queued;
    s->checked = core_.now();
  } else if (refused) {
    s->state = SlotState::Failed;
    s->error = failure;
    free(*record(), *s);
  } else {
    s->error = failure;  // stays proved: the next tick uploads it again
    co_return;
  }
  // The receipt is dropped only once the relay has accepted or refused it. A failed drop is
  // ignored.
  if (prover_) {
    try {
      auto drop = prover_->dropReceipt(slotId);
      co_await std::move(drop);
    } catch (const std::exception&) {
    }
  }
}

// Removes every copy of the slot's index from its epoch's used list. Nothing happens when that
// epoch has no list.
void ClaimPool::free(PoolRecord& rec, const PoolSlotRecord& slot) {
  std::string key = std::to_string(slot.epoch);
  if (auto* used = rec.used.find(key)) std::erase(*used, slot.index);
}

// Tries at most four slots in turn. Each try picks the Settled slot with the lowest epoch and asks
// the relay about it first.
Task<std::optional<std::string>> ClaimPool::trySend(Bytes slot) {
  Lease lease = core_.lease();
  PoolRecord* rec = record();
  if (!rec || !rec->on || !info_ || !info_->enabled) co_return std::nullopt;
  for (int attempt = 0; attempt < 4; ++attempt) {
    rec = record();
    if (!rec) co_return std::nullopt;
    PoolSlotRecord* pick = nullptr;
    for (auto& s : rec->slots)
      if (s.state == SlotState::Settled && (!pick || s.epoch < pick->epoch)) pick = &s;
    if (!pick) co_return std::nullopt;
    std::string id = pick->id;
    Bytes key, sk;
    // A slot whose key or secret key does not parse is marked Failed, and the next slot is tried.
    if (!protocol::parseHex(pick->key, key) || !protocol::parseHex(pick->sk.view(), sk)) {
      pick->state = SlotState::Failed;
      continue;
    }
    auto find = [this, &id] { return slotById(id); };
    api::PoolSlot answer;
    try {
      auto op = service::call(core_.transport(), api::poolSlot(key));
      answer = co_await std::move(op);
    } catch (const std::exception& err) {
      if (PoolRecord* r = lease.valid() ? record() : nullptr) r->lastError = err.what();
      co_return std::nullopt;
    }
    if (!lease) co_return std::nullopt;
    std::optional<SlotState> state = relaySlotState(answer.state);
    // Any other relay state, or a settled answer without a root, is written to the slot (an
    // unknown text becomes Failed), and the next slot is tried.
    if (state != SlotState::Settled || !answer.root) {
      if (PoolSlotRecord* s = find()) s->state = state.value_or(SlotState::Failed);
      continue;
    }
    Bytes root = *answer.root;
    // Up to three signatures. A 409 that carries a fresh root signs again over that root.
    for (int t = 0; t < 3; ++t) {
      Bytes sig = protocol::schnorr::sign(sk, pool::slotUseMessage(root, key, slot), core_.rng());
      try {
        auto op = service::call(core_.transport(), api::poolSend(key, root, sig, slot));
        api::Sent sent = co_await std::move(op);
        if (!lease) co_return std::nullopt;
        if (PoolSlotRecord* s = find()) s->state = SlotState::Spent;
        if (PoolRecord* r = record()) r->lastError.reset();
        core_.emit();
        co_return sent.txid;
      } catch (const ServiceError& err) {
        if (!lease) co_return std::nullopt;
        if (err.status == 409) {
          if (auto fresh = api::staleRoot(err)) {
            root = *fresh;
            continue;
          }
        }
        // These two refusals mark the slot Spent and move on to another slot instead of ending the
        // send.
        if (err.status == 400 && (err.message.find("already used") != std::string::npos ||
                                  err.message.find("not settled") != std::string::npos)) {
          if (PoolSlotRecord* s = find()) s->state = SlotState::Spent;
          break;
        }
        if (PoolRecord* r = record()) r->lastError = err.message;
        co_return std::nullopt;
      } catch (const std::exception& err) {
        if (PoolRecord* r = lease.valid() ? record() : nullptr) r->lastError = err.what();
        co_return std::nullopt;
      }
    }
  }
  // Running out of tries gives no transaction id, the same as any other refusal.
  co_return std::nullopt;
}

}  // namespace quillet::engine
