// The claim pool: the hashing, tree and claim-input helpers checked against
// independent recomputations, and joining, membership, recovery and sending
// against the real devnet (whose pool takes members but proves nothing).
#include "client/engine/claim_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "client/engine/engine.h"
#include "client/engine/service_fixture.h"
#include "client/protocol/crypto.h"
#include "client/protocol/schnorr.h"
#include "client/protocol/slot.h"

namespace quillet::engine {
namespace {

using namespace testing;
namespace api = service::api;
using protocol::toHex;
using protocol::Value;

Bytes h2(const Bytes& a, const Bytes& b) { return protocol::sha256(protocol::concatBytes({a, b})); }

std::vector<Bytes> zeros() {
  std::vector<Bytes> z{Bytes(32, 0)};
  for (int i = 0; i < 20; ++i) z.push_back(h2(z.back(), z.back()));
  return z;
}

// The node at `level` and `pos` of the full depth-20 tree over `leaves`: a
// subtree with no leaf in it is the empty subtree of its height.
Bytes node(const std::vector<Bytes>& leaves, int level, std::uint64_t pos) {
  static const std::vector<Bytes> z = zeros();
  if ((pos << level) >= leaves.size()) return z[level];
  if (level == 0) return leaves[pos];
  return h2(node(leaves, level - 1, 2 * pos), node(leaves, level - 1, 2 * pos + 1));
}

Bytes filled(std::uint8_t b, std::size_t n = 32) { return Bytes(n, b); }

// Records the claim inputs it is given and answers every receipt read.
struct StandInProver : Prover {
  std::vector<std::pair<std::string, std::string>> proofs;  // slot id, claim input hex
  Task<void> prove(std::string id, std::string inputHex) override {
    proofs.emplace_back(std::move(id), std::move(inputHex));
    co_return;
  }
  Task<Value> readReceipt(std::string) override { co_return Value(std::string("a receipt")); }
  Task<void> dropReceipt(std::string) override { co_return; }
};

TEST(PoolTree, EmptyTreeAndFirstLeafUseTheEmptySubtreeHashes) {
  const auto z = zeros();
  for (int i = 0; i <= 20; ++i) EXPECT_EQ(pool::emptySubtrees()[i], z[i]) << i;

  pool::TreePath empty = pool::treePath({}, 0);
  EXPECT_EQ(empty.root, z[20]);
  ASSERT_EQ(empty.path.size(), 20u);

  pool::TreePath one = pool::treePath({filled(7)}, 0);
  EXPECT_EQ(one.path, std::vector<Bytes>(z.begin(), z.begin() + 20));
  EXPECT_EQ(empty.path, one.path);
  Bytes up = filled(7);
  for (int d = 0; d < 20; ++d) up = h2(up, z[d]);
  EXPECT_EQ(one.root, up);
}

TEST(PoolTree, RootAndPathOfEveryLeafMatchTheFullTree) {
  for (std::size_t n : {2u, 3u, 5u, 8u, 13u}) {
    std::vector<Bytes> leaves;
    for (std::size_t i = 0; i < n; ++i) leaves.push_back(protocol::sha256(Bytes(1, static_cast<std::uint8_t>(i))));
    Bytes root = node(leaves, 20, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      pool::TreePath tp = pool::treePath(leaves, i);
      EXPECT_EQ(tp.root, root) << n << " leaves, leaf " << i;
      ASSERT_EQ(tp.path.size(), 20u);
      // The path folds the leaf up to the root, sibling by sibling.
      Bytes up = leaves[i];
      for (int d = 0; d < 20; ++d) {
        EXPECT_EQ(tp.path[d], node(leaves, d, (i >> d) ^ 1)) << n << " leaves, leaf " << i << ", level " << d;
        up = ((i >> d) & 1) ? h2(tp.path[d], up) : h2(up, tp.path[d]);
      }
      EXPECT_EQ(up, root) << n << " leaves, leaf " << i;
    }
  }
}

TEST(PoolHashes, SecretsCommitmentsLeavesAndSlotUse) {
  Bytes seed = filled(0x5a, 64);
  Bytes key = protocol::sha256(protocol::concatBytes({seed, protocol::view("quillet/v1/pool")}));
  Bytes s0 = pool::poolSecret(seed, 0);
  EXPECT_EQ(s0, protocol::hmacSha256(key, protocol::view("0")));
  EXPECT_EQ(pool::poolSecret(seed, 12), protocol::hmacSha256(key, protocol::view("12")));
  EXPECT_NE(pool::poolSecret(seed, 1), s0);
  EXPECT_EQ(pool::idCommitment(s0), protocol::sha256(protocol::concatBytes({protocol::view("lv/id/v1"), s0})));

  Bytes commit = filled(0xc1);
  Bytes in = protocol::utf8("lv/leaf/v1");
  in.insert(in.end(), commit.begin(), commit.end());
  Bytes numbers = {0x02, 0x01, 0, 0, 0, 0, 0, 0,      // 258
                   0xff, 0,    0, 0, 0, 0, 0, 0x01};  // 2^56 + 255
  in.insert(in.end(), numbers.begin(), numbers.end());
  EXPECT_EQ(pool::memberLeaf(commit, 258, (std::uint64_t{1} << 56) + 255), protocol::sha256(in));

  Bytes slot = filled(0x33, protocol::kSlotBytes);
  EXPECT_EQ(pool::slotUseMessage(filled(1), filled(2), slot),
            protocol::sha256(protocol::concatBytes({protocol::view("lv/slot-use/v1"), filled(1), filled(2), slot})));
}

TEST(PoolClaimInput, FieldsSitAtTheirOffsets) {
  pool::ClaimInputParts p;
  p.root = filled(0xa1);
  p.secret = filled(0xa2);
  p.start = 0x0102030405060708;
  p.end = 9;
  p.epoch = 0x1122;
  p.slotIndex = 399;
  p.leafIdx = 0x01020304;
  for (int d = 0; d < 20; ++d) p.path.push_back(filled(static_cast<std::uint8_t>(0x40 + d)));
  p.slotKey = filled(0xb1);
  p.cov = filled(0xc1);
  Bytes in = pool::claimInput(p);
  ASSERT_EQ(in.size(), pool::kClaimInputBytes);
  auto at = [&](std::size_t off, std::size_t n) { return Bytes(in.begin() + off, in.begin() + off + n); };
  EXPECT_EQ(at(0, 32), p.root);
  EXPECT_EQ(at(32, 32), p.secret);
  EXPECT_EQ(at(64, 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(at(72, 8), (Bytes{9, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(at(80, 8), (Bytes{0x22, 0x11, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(at(88, 4), (Bytes{0x8f, 0x01, 0, 0}));
  EXPECT_EQ(at(92, 4), (Bytes{4, 3, 2, 1}));
  for (int d = 0; d < 20; ++d) EXPECT_EQ(at(96 + 32 * d, 32), p.path[d]) << d;
  EXPECT_EQ(at(736, 32), p.slotKey);
  EXPECT_EQ(at(768, 32), p.cov);

  p.path.pop_back();  // a short path shows in the length, which the caller refuses
  EXPECT_EQ(pool::claimInput(p).size(), pool::kClaimInputBytes - 32);
}

class PoolDevnet : public ::testing::Test {
 protected:
  DevnetProcess devnet{{"--pool"}};
  asio::io_context io;
  TempDir dir;
  std::int64_t shiftMs = 0;  // moves the engine's clock (the devnet keeps its own)
  std::unique_ptr<ClientEngine> engine = makeEngine();

  std::unique_ptr<ClientEngine> makeEngine() {
    EngineOptions o = engineOptions(dir.path(), devnet.url());
    o.clock = [this] { return systemClockMs() + shiftMs; };
    auto e = std::make_unique<ClientEngine>(io, o);
    runSync(io, e->create(phraseOf(0x42), "passcode"));
    return e;
  }

  ClaimPool& zk() { return engine->pool(); }
  PoolRecord* record() { return engine->st()->pool ? &*engine->st()->pool : nullptr; }
  const api::Pool& info(bool force = false) {
    runSync(io, zk().refreshInfo(force));
    return *zk().info();
  }
  // Joins for `days` under the engine's next secret and lets the faucet pay.
  void joinAndPay(std::int64_t days) {
    PoolOrder order = runSync(io, zk().join(days));
    runSync(io, zk().testPay(order.id));
    runSync(io, zk().tick());
  }
};

TEST_F(PoolDevnet, JoinPayAndTickGiveAnActiveMembershipInTheRelaysTree) {
  const api::Pool& i = info();
  ASSERT_TRUE(i.enabled);
  EXPECT_EQ(i.maxEpochs, 30);
  EXPECT_EQ(i.members, 0);
  std::int64_t epoch = i.epoch;
  for (std::int64_t days : {0, 31, -1}) EXPECT_EQ(failureOf(io, zk().join(days)), "1 to 30 days") << days;
  EXPECT_EQ(record(), nullptr);

  PoolOrder order = runSync(io, zk().join(2));
  EXPECT_EQ(order.status, "pending");
  EXPECT_EQ(order.epochs, 2);
  EXPECT_EQ(order.amount, 2 * i.pricePerEpoch + i.joinFeeReserve);
  ASSERT_NE(record(), nullptr);
  Bytes secret = pool::poolSecret(engine->st()->seed, 0);
  EXPECT_EQ(record()->k, 0);
  EXPECT_EQ(record()->secret, toHex(secret));
  EXPECT_EQ(record()->idCommit, toHex(pool::idCommitment(secret)));
  EXPECT_EQ(record()->cov, toHex(i.cov));
  EXPECT_TRUE(record()->on);
  EXPECT_EQ(runSync(io, zk().join(5)).id, order.id);  // the open order, unchanged
  EXPECT_EQ(record()->order->epochs, 2);
  EXPECT_FALSE(zk().active());

  runSync(io, zk().testPay(order.id));
  EXPECT_EQ(record()->order->testpaid, true);
  runSync(io, zk().tick());
  EXPECT_EQ(record()->order->status, "joined");
  ASSERT_TRUE(record()->member);
  EXPECT_EQ(record()->member->leafIdx, 0);
  EXPECT_EQ(record()->member->start, epoch);
  EXPECT_EQ(record()->member->end, epoch + 1);
  EXPECT_TRUE(zk().active());

  // The relay's tree holds our leaf, and the client's root of it is the relay's.
  api::PoolTree tree = runSync(io, service::call(engine->transport(), api::poolTree(epoch)));
  ASSERT_EQ(tree.leaves.size(), 1u);
  EXPECT_EQ(tree.leaves[0], pool::memberLeaf(pool::idCommitment(secret), static_cast<std::uint64_t>(epoch),
                                             static_cast<std::uint64_t>(epoch + 1)));
  pool::TreePath tp = pool::treePath(tree.leaves, 0);
  EXPECT_EQ(tp.root, tree.root);
  const api::Pool& now = info(true);
  EXPECT_EQ(now.rootNow, tp.root);
  EXPECT_EQ(now.members, 1);

  EXPECT_EQ(failureOf(io, zk().join(3)),
            "Your membership runs until epoch " + std::to_string(epoch + 1) + "; you can join again after that.");

  // Nothing was ever proved here, so the pool pays nothing and leaves no error.
  EXPECT_EQ(runSync(io, zk().trySend(Bytes(protocol::kSlotBytes, 1))), std::nullopt);
  EXPECT_FALSE(record()->lastError);
  ClaimPool::Counts c = zk().counts();
  EXPECT_EQ(c.proving + c.queued + c.settled + c.spent, 0);
}

TEST_F(PoolDevnet, RecoveryFindsTheLastMembershipOfThePhrase) {
  joinAndPay(3);
  ASSERT_TRUE(record() && record()->member);
  PoolMembership first = *record()->member;

  TempDir other;
  auto restored = freshEngine(io, other.path(), devnet.url(), 0x42);
  runSync(io, restored->pool().tick());  // no pool record: the tick recovers
  ASSERT_TRUE(restored->st()->pool);
  const PoolRecord& rec = *restored->st()->pool;
  EXPECT_EQ(rec.k, 0);
  EXPECT_EQ(rec.secret, record()->secret);
  ASSERT_TRUE(rec.member);
  EXPECT_EQ(rec.member->leafIdx, first.leafIdx);
  EXPECT_EQ(rec.member->start, first.start);
  EXPECT_EQ(rec.member->end, first.end);
  EXPECT_FALSE(rec.order);
  EXPECT_TRUE(rec.on);
  EXPECT_TRUE(restored->pool().active());

  // A membership under secret 1 as well (joined the way a later term would
  // be): recovery walks on to it and stops at secret 2, which has none.
  Bytes commit1 = pool::idCommitment(pool::poolSecret(engine->st()->seed, 1));
  api::PoolJoin j = runSync(io, service::call(engine->transport(), api::poolJoin(commit1, 1)));
  runSync(io, service::call(engine->transport(), api::poolJoinTestPay(j.id)));
  TempDir third;
  auto again = freshEngine(io, third.path(), devnet.url(), 0x42);
  runSync(io, again->pool().tick());
  ASSERT_TRUE(again->st()->pool && again->st()->pool->member);
  EXPECT_EQ(again->st()->pool->k, 1);
  EXPECT_EQ(again->st()->pool->idCommit, toHex(commit1));
  EXPECT_EQ(again->st()->pool->member->leafIdx, 1);

  // Another phrase has no membership.
  TempDir fourth;
  auto stranger = freshEngine(io, fourth.path(), devnet.url(), 0x43);
  runSync(io, stranger->pool().tick());
  EXPECT_FALSE(stranger->st()->pool);
}

// The desktop has no prover; a stand-in one shows what a claim would be
// built from: the relay's tree and the membership the devnet recorded.
TEST_F(PoolDevnet, AClaimIsBuiltFromTheRelaysTreeOnceAProverIsSet) {
  joinAndPay(2);
  auto prover = std::make_unique<StandInProver>();
  std::vector<std::pair<std::string, std::string>>& proofs = prover->proofs;
  zk().setProver(std::move(prover));
  std::int64_t epoch = zk().info()->epoch;
  std::string usedKey = std::to_string(epoch);

  // The information held is from before the member joined: its root differs
  // from the tree's, so nothing starts and nothing is reported...
  runSync(io, zk().tick());
  EXPECT_TRUE(proofs.empty());
  EXPECT_FALSE(record()->lastError);
  // ...and once the gap between starts has passed, the refetched
  // information lets the claim start.
  shiftMs += pool::kClaimGapMs + 1000;
  runSync(io, zk().tick());
  ASSERT_EQ(proofs.size(), 1u);
  ASSERT_EQ(record()->slots.size(), 1u);
  const PoolSlotRecord first = record()->slots[0];
  EXPECT_EQ(first.state, "proving");
  EXPECT_EQ(first.id, proofs[0].first);
  EXPECT_EQ(*record()->used.find(usedKey), std::vector<std::int64_t>{first.index});

  Bytes in;
  ASSERT_TRUE(protocol::parseHex(proofs[0].second, in));
  ASSERT_EQ(in.size(), 800u);
  auto at = [&](std::size_t off, std::size_t n) { return Bytes(in.begin() + off, in.begin() + off + n); };
  auto le = [&](std::size_t off, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{in[off + i]} << (8 * i);
    return static_cast<std::int64_t>(v);
  };
  const PoolMembership m = *record()->member;
  EXPECT_EQ(at(0, 32), zk().info()->rootNow);
  EXPECT_EQ(toHex(at(32, 32)), record()->secret);
  EXPECT_EQ(le(64, 8), m.start);
  EXPECT_EQ(le(72, 8), m.end);
  EXPECT_EQ(le(80, 8), epoch);
  EXPECT_EQ(le(88, 4), first.index);
  EXPECT_EQ(le(92, 4), m.leafIdx);
  Bytes up = pool::memberLeaf(protocol::fromHex(record()->idCommit), static_cast<std::uint64_t>(m.start),
                              static_cast<std::uint64_t>(m.end));
  for (int d = 0; d < 20; ++d) up = h2(up, at(96 + 32 * d, 32));  // leaf 0: always the left child
  EXPECT_EQ(up, at(0, 32));
  EXPECT_EQ(toHex(at(736, 32)), first.key);
  EXPECT_EQ(protocol::schnorr::publicKey(protocol::fromHex(first.sk.view())), at(736, 32));
  EXPECT_EQ(at(768, 32), zk().info()->cov);

  // One proof at a time.
  shiftMs += pool::kClaimGapMs + 1000;
  runSync(io, zk().tick());
  EXPECT_EQ(proofs.size(), 1u);

  // A failed proof frees its index; with every other index of the epoch
  // taken, the next pick wraps around to the free one.
  runSync(io, zk().onProved(first.id, false, ""));
  EXPECT_EQ(record()->slots[0].state, "failed");
  EXPECT_EQ(record()->slots[0].error, "the proof failed");
  EXPECT_TRUE(record()->used.find(usedKey)->empty());
  std::vector<std::int64_t> taken;
  for (std::int64_t i = 1; i < pool::kSlotsPerEpoch; ++i) taken.push_back(i);
  record()->used.set(usedKey, taken);
  shiftMs += pool::kClaimGapMs + 1000;
  runSync(io, zk().tick());
  ASSERT_EQ(proofs.size(), 2u);
  ASSERT_EQ(record()->slots.size(), 2u);
  EXPECT_EQ(record()->slots[1].index, 0);

  // The devnet refuses the claim with 501: the slot stays proved, to be sent
  // again by a later tick.
  runSync(io, zk().onProved(proofs[1].first, true, ""));
  EXPECT_EQ(record()->slots[1].state, "proved");
  EXPECT_EQ(record()->slots[1].error, "the devnet's pool does not check claims");
  EXPECT_EQ(zk().counts().proving, 1);

  // With all 400 indexes of the epoch taken, no claim starts.
  record()->slots[1].state = "failed";
  taken.push_back(0);
  record()->used.set(usedKey, taken);
  shiftMs += pool::kClaimGapMs + 1000;
  runSync(io, zk().tick());
  EXPECT_EQ(proofs.size(), 2u);
}

TEST(PoolClosed, WithoutThePoolNothingJoinsAndNothingIsPaid) {
  DevnetProcess devnet;
  asio::io_context io;
  TempDir dir;
  auto engine = freshEngine(io, dir.path(), devnet.url(), 0x42);
  ClaimPool& zk = engine->pool();
  runSync(io, zk.refreshInfo(true));
  ASSERT_TRUE(zk.info());
  EXPECT_FALSE(zk.info()->enabled);
  EXPECT_EQ(failureOf(io, zk.join(3)), "The private sending pool is not open on this network.");
  runSync(io, zk.tick());
  EXPECT_FALSE(engine->st()->pool);
  EXPECT_FALSE(zk.active());
  EXPECT_EQ(runSync(io, zk.trySend(Bytes(protocol::kSlotBytes, 1))), std::nullopt);
}

// Settled slots exist only where a prover runs, so a scripted relay stands
// in for spending and checking them.
class PoolScripted : public ::testing::Test {
 protected:
  struct Sent {
    std::string key, root, sig, payload;
  };
  std::mutex mu;
  std::int64_t epoch = 12;
  std::map<std::string, std::string> slotStates;  // key hex -> state
  std::vector<FixedServer::Answer> sendAnswers;   // answered in order
  std::vector<Sent> sends;
  int slotAsks = 0;  // slot state requests
  const Bytes root1 = Bytes(32, 0xa1), root2 = Bytes(32, 0xa2);

  FixedServer relay{[this](const FixedServer::Request& r) {
    std::lock_guard lock(mu);
    std::string path = relayPath(r);
    if (path == "/v1/pool")
      return json(200, Value::record({{"enabled", true},
                                      {"epoch", epoch},
                                      {"maxEpochs", 30},
                                      {"cov", toHex(Bytes(32, 0xc0))},
                                      {"rootNow", toHex(root1)},
                                      {"pricePerEpoch", 1},
                                      {"joinFeeReserve", 1},
                                      {"members", 1},
                                      {"buckets", 0},
                                      {"queued", 0}}));
    const std::string slotPath = "/v1/pool/slot/";
    if (path.rfind(slotPath, 0) == 0) {
      ++slotAsks;
      auto it = slotStates.find(path.substr(slotPath.size()));
      if (it == slotStates.end()) return error(404, "no such slot");
      return json(200, Value::record({{"state", it->second}, {"root", toHex(root1)}}));
    }
    if (path == "/v1/pool/send") {
      sends.push_back({bodyText(r, "key"), bodyText(r, "root"), bodyText(r, "sig"), bodyText(r, "payload")});
      if (sends.size() > sendAnswers.size()) return error(500, "unscripted send");
      return sendAnswers[sends.size() - 1];
    }
    return error(404, "not here");
  }};
  asio::io_context io;
  TempDir dir;
  std::unique_ptr<ClientEngine> engine = freshEngine(io, dir.path(), relay.url(), 0x42);

  void SetUp() override {
    PoolRecord rec;
    rec.secret = toHex(Bytes(32, 1));
    rec.idCommit = toHex(pool::idCommitment(Bytes(32, 1)));
    rec.member = PoolMembership{0, 10, 20};
    engine->st()->pool = rec;
    runSync(io, engine->pool().refreshInfo(true));
  }
  PoolRecord& rec() { return *engine->st()->pool; }
  // A slot with a real key pair, known to the relay in `relayState`.
  PoolSlotRecord& addSlot(std::int64_t slotEpoch, SlotState state, const std::string& relayState) {
    PoolSlotRecord s;
    Bytes sk = protocol::sha256(Bytes(1, static_cast<std::uint8_t>(rec().slots.size() + 1)));
    s.id = toHex(Bytes(8, static_cast<std::uint8_t>(rec().slots.size())));
    s.sk = toHex(sk);
    s.key = toHex(*protocol::schnorr::publicKey(sk));
    s.epoch = slotEpoch;
    s.state = state;
    std::lock_guard lock(mu);
    slotStates[s.key] = relayState;
    rec().slots.push_back(s);
    return rec().slots.back();
  }
};

TEST_F(PoolScripted, TheOldestSettledSlotPaysAndAStaleRootIsRetried) {
  addSlot(12, "settled", "settled");
  addSlot(11, "settled", "settled");
  Bytes slot(protocol::kSlotBytes, 0x5e);
  sendAnswers = {json(409, Value::record({{"error", "the pool moved on"}, {"root", toHex(root2)}})),
                 json(200, Value::record({{"txid", "t-1"}}))};
  EXPECT_EQ(runSync(io, engine->pool().trySend(slot)), "t-1");
  ASSERT_EQ(sends.size(), 2u);
  const std::string key11 = rec().slots[1].key;
  EXPECT_EQ(sends[0].key, key11);  // epoch 11 before epoch 12
  EXPECT_EQ(sends[0].root, toHex(root1));
  EXPECT_EQ(sends[1].root, toHex(root2));
  EXPECT_EQ(sends[1].payload, toHex(slot));
  for (std::size_t i = 0; i < 2; ++i) {
    Bytes root = i == 0 ? root1 : root2;
    EXPECT_TRUE(protocol::schnorr::verify(protocol::fromHex(key11),
                                          pool::slotUseMessage(root, protocol::fromHex(key11), slot),
                                          protocol::fromHex(sends[i].sig)))
        << i;
  }
  EXPECT_EQ(rec().slots[1].state, "spent");
  EXPECT_EQ(rec().slots[0].state, "settled");

  // "already used" spends the slot and moves on; with none left, nothing pays.
  sendAnswers.push_back(error(400, "slot key already used"));
  EXPECT_EQ(runSync(io, engine->pool().trySend(slot)), std::nullopt);
  EXPECT_EQ(rec().slots[0].state, "spent");
  EXPECT_FALSE(rec().lastError);

  // A slot the relay no longer holds as settled takes the relay's state; a
  // send failure of another kind is kept for the pool card and the slot stays.
  addSlot(12, "settled", "batching");
  addSlot(12, "settled", "settled");
  sendAnswers.push_back(error(503, "relay busy"));
  EXPECT_EQ(runSync(io, engine->pool().trySend(slot)), std::nullopt);
  EXPECT_EQ(rec().slots[2].state, "queued");
  EXPECT_EQ(rec().slots[3].state, "settled");
  EXPECT_EQ(rec().lastError, "relay busy");
  EXPECT_EQ(sends.size(), 4u);

  // Switched off, the pool is not asked.
  engine->pool().setOn(false);
  EXPECT_EQ(runSync(io, engine->pool().trySend(slot)), std::nullopt);
  EXPECT_EQ(sends.size(), 4u);
}

// Without a prover the send path leaves the pool alone, settled slots or not:
// no slot lookup, no pool send; the slot goes to the token path (which this
// relay cannot serve). With one, the settled slot pays.
TEST_F(PoolScripted, TheSendPathAsksThePoolOnlyWithAProver) {
  addSlot(11, "settled", "settled");
  sendAnswers = {json(200, Value::record({{"txid", "t-1"}}))};
  Bytes slot(protocol::kSlotBytes, 0x5e);
  EXPECT_THROW(runSync(io, engine->sendPayload(slot)), service::ServiceError);
  EXPECT_EQ(slotAsks, 0);
  EXPECT_TRUE(sends.empty());
  EXPECT_EQ(rec().slots[0].state, "settled");

  engine->pool().setProver(std::make_unique<StandInProver>());
  EXPECT_EQ(runSync(io, engine->sendPayload(slot)), "t-1");
  EXPECT_EQ(sends.size(), 1u);
  EXPECT_EQ(rec().slots[0].state, "spent");
}

TEST_F(PoolScripted, TickExpiresOldSlotsAndTakesTheRelaysStates) {
  epoch = 12;
  addSlot(10, "queued", "queued");    // two epochs behind: expires
  addSlot(11, "queued", "batching");  // one behind: still checked
  addSlot(12, "settled", "spent");
  addSlot(12, "settled", "whatever");  // an unknown state leaves the slot as it is
  addSlot(12, "proving", "settled");   // began long ago: the proof did not finish
  runSync(io, engine->pool().refreshInfo(true));
  runSync(io, engine->pool().tick());
  const auto& s = rec().slots;
  EXPECT_EQ(s[0].state, "expired");
  EXPECT_EQ(s[0].error, "the pool moved past the epoch this slot was claimed for");
  EXPECT_EQ(s[1].state, "queued");
  EXPECT_TRUE(s[1].checked);
  EXPECT_EQ(s[2].state, "spent");
  EXPECT_EQ(s[3].state, "settled");
  EXPECT_EQ(s[4].state, "failed");
  EXPECT_EQ(s[4].error, "the proof did not finish");
  EXPECT_FALSE(s[0].checked);
  EXPECT_FALSE(s[4].checked);
}

}  // namespace
}  // namespace quillet::engine
