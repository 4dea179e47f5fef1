// The claim pool: the hashing, tree and claim-input helpers checked against
// independent recomputations, and joining, membership, recovery and sending
// against the real devnet (whose pool takes members but proves nothing).
#include "client/engine/claim_pool.h"

#include <gtest/gtest.h>

#include "client/engine/engine.h"
#include "client/engine/service_fixture.h"
#include "client/protocol/crypto.h"
#include "client/protocol/slot.h"

namespace quillet::engine {
namespace {

using namespace testing;
namespace api = service::api;
using protocol::toHex;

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
  Bytes numbers = {0x02, 0x01, 0, 0, 0, 0, 0, 0,  // 258
                   0xff, 0, 0, 0, 0, 0, 0, 0x01};  // 2^56 + 255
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

#ifdef QUILLET_DEVNET_BIN
class PoolDevnet : public ::testing::Test {
 protected:
  DevnetProcess devnet{{"--pool"}};
  asio::io_context io;
  TempDir dir;
  std::unique_ptr<ClientEngine> engine = freshEngine(io, dir.path(), devnet.url(), 0x42);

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
  EXPECT_EQ(tree.leaves[0], pool::memberLeaf(pool::idCommitment(secret), static_cast<std::uint64_t>(epoch), static_cast<std::uint64_t>(epoch + 1)));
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
#endif

}  // namespace
}  // namespace quillet::engine
