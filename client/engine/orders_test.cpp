// Orders: texts shown with them, and the whole life of top-up and plan
// orders against the real devnet (test payments from its faucet).
#include <gtest/gtest.h>

#include <mutex>

#include "client/engine/engine.h"
#include "client/engine/service_fixture.h"

namespace quillet::engine {
namespace {

using namespace testing;

TEST(OrderTexts, PaymentRequestAndKasAmounts) {
  Order o;
  o.address = "kaspatest:pq";
  for (auto [sompi, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {2'000'000'000, "20"}, {50'000'000, "0.5"}, {1, "0.00000001"}, {1'234'567'890, "12.3456789"}, {0, "0"}}) {
    o.amount = sompi;
    EXPECT_EQ(ClientEngine::paymentRequest(o), "kaspatest:pq?amount=" + text);
  }
  for (auto [sompi, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {2'000'000'000, "20"}, {50'000'000, "0.5"}, {1'234'567'890, "12.35"}, {105'000'000, "1.05"}, {1, "0"}})
    EXPECT_EQ(ClientEngine::kasText(sompi), text) << sompi;
}

// Which orders a status pass asks about, and when it checks for extra money.
TEST(OrdersTick, SelectionAndExtraChecks) {
  constexpr std::int64_t kNow = 1'797'379'200'000, kDay = 86'400'000;
  std::mutex mu;
  std::vector<std::string> asked;
  FixedServer relay([&](const FixedServer::Request& r) {
    std::lock_guard lock(mu);
    std::string path = relayPath(r);
    asked.push_back(path);
    if (path == "/v1/order/p1") return json(200, protocol::Value::record({{"status", "pending"}}));
    if (path == "/v1/order/p2")
      return json(200, protocol::Value::record({{"status", "expired"}, {"error", "too late"}}));
    return json(200, protocol::Value::record({{"status", "done"}}));
  });
  asio::io_context io;
  TempDir dir;
  EngineOptions o = engineOptions(dir.path(), relay.url());
  o.clock = [] { return kNow; };
  ClientEngine engine(io, std::move(o));
  runSync(io, engine.create(phraseOf(0x77), "passcode"));
  auto order = [](std::string id, std::string status, std::int64_t created, std::optional<std::int64_t> checked) {
    Order o;
    o.id = std::move(id);
    o.claim = std::string(64, 'a');
    o.kind = "topup";
    o.status = OrderStatus::fromText(status);
    o.created = created;
    o.extraChecked = checked;
    return o;
  };
  State& s = *engine.st();
  s.orders = {order("p1", "pending", kNow - 40 * kDay, std::nullopt),  // open: always asked
              order("p2", "paid", kNow - kDay, std::nullopt),
              order("old", "done", kNow - 32 * kDay, std::nullopt),  // past the 31 days
              order("recent", "done", kNow - kDay, kNow - 60'000),   // checked a minute ago
              order("due", "done", kNow - kDay, kNow - 700'000)};
  runSync(io, engine.pollOrdersNow());
  EXPECT_EQ(asked, (std::vector<std::string>{"/v1/order/p1", "/v1/order/p2", "/v1/order/due"}));
  EXPECT_FALSE(s.orders[0].extraChecked);  // still pending, no extra money reported
  EXPECT_EQ(s.orders[1].status, "expired");
  EXPECT_EQ(s.orders[1].error, "too late");
  EXPECT_EQ(s.orders[1].extraChecked, kNow);  // the status changed: checked in this pass
  EXPECT_EQ(s.orders[4].extraChecked, kNow);
  EXPECT_TRUE(s.accounts.empty());  // "done" again is not a completion
}

class OrdersDevnet : public ::testing::Test {
 protected:
  DevnetProcess devnet{{"--pow-bits", "2", "--settle-ms", "0", "--msg-fee", "100000"}};
  asio::io_context io;
  TempDir dir;
  std::unique_ptr<ClientEngine> engine = freshEngine(io, dir.path(), devnet.url(), 0x55);

  void SetUp() override {
    runSync(io, engine->loadConfig());
    ASSERT_TRUE(engine->testnet());
    runSync(io, engine->registerFree(0));
  }
  // Polls until the order has left "pending" and "paid".
  const Order& settle(const std::string& id) {
    for (int i = 0; i < 100; ++i) {
      runSync(io, engine->pollOrdersNow());
      const Order* o = engine->findOrder(id);
      if (o && o->status != "pending" && o->status != "paid") return *o;
      runFor(io, std::chrono::milliseconds(50));
    }
    throw std::runtime_error("order did not settle");
  }
};

TEST_F(OrdersDevnet, TopupPaidByTheFaucetRaisesCreditsOnce) {
  EXPECT_EQ(engine->messageEstimate(20), "≈ 15000 messages");
  std::string id = runSync(io, engine->orderTopup(20));
  State& s = *engine->st();
  ASSERT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.orders[0].kind, "topup");
  EXPECT_EQ(s.orders[0].status, "pending");
  EXPECT_EQ(s.orders[0].amount, 2'000'000'000);
  EXPECT_TRUE(ClientEngine::paymentRequest(s.orders[0]).ends_with("?amount=20"));
  runSync(io, engine->testPay(id));
  EXPECT_EQ(settle(id).status, "done");
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.accounts[1].secret, s.orders[0].claim);
  EXPECT_EQ(s.accounts[1].kind, "topup");
  // "done" seen again (its extra check due) adds nothing.
  s.orders[0].extraChecked.reset();
  runSync(io, engine->pollOrdersNow());
  EXPECT_EQ(s.accounts.size(), 2u);
  runSync(io, engine->refreshCredits());
  EXPECT_EQ(engine->status().credits, 100 + 15000);
}

TEST_F(OrdersDevnet, PlanOrderMakesTheChosenNameActive) {
  NameCheck check = runSync(io, engine->checkName("ann-42"));
  ASSERT_TRUE(check.available);
  std::string id = runSync(io, engine->orderPlus("ann-42", 1));
  EXPECT_EQ(engine->findOrder(id)->kind, "plus");
  runSync(io, engine->testPay(id));
  EXPECT_EQ(settle(id).status, "done");
  State& s = *engine->st();
  EXPECT_EQ(*s.name, "ann-42");
  ASSERT_EQ(s.names.size(), 2u);
  EXPECT_GT(s.names[1].expiry, 1);  // read from the registry in the same pass
  EXPECT_EQ(s.accounts.back().kind, "plus");
  EXPECT_FALSE(engine->myPlus());  // tip never read
  // The devnet's chain starts at 0 and rises 10 per second: the first tip
  // read may still be 0, which counts as never read.
  for (int i = 0; i < 50 && s.tipDaa == 0; ++i) {
    std::function<Task<void>()> pass = [&] { return engine->maintainNames(); };
    runSync(io, engine->run<void>(std::move(pass)));
    if (s.tipDaa == 0) runFor(io, std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(engine->myPlus());
  EXPECT_FALSE(runSync(io, engine->checkName("ann-42")).available);

  // A renewal refreshes the expiry and changes neither the names nor the name in use.
  engine->useName(s.names[0].name);
  std::int64_t before = s.names[1].expiry;
  std::string renewal = runSync(io, engine->renewPlus("ann-42", 1));
  runSync(io, engine->testPay(renewal));
  EXPECT_EQ(settle(renewal).status, "done");
  EXPECT_EQ(s.names.size(), 2u);
  EXPECT_EQ(*s.name, s.names[0].name);
  EXPECT_GT(s.names[1].expiry, before);
  EXPECT_EQ(s.accounts.back().kind, "plus");
}

TEST_F(OrdersDevnet, PlanForANameTakenMeanwhileTurnsIntoExtraCredits) {
  TempDir otherDir;
  auto other = freshEngine(io, otherDir.path(), devnet.url(), 0x66);
  runSync(io, other->loadConfig());
  std::string mine = runSync(io, engine->orderPlus("bea-11", 1));
  std::string theirs = runSync(io, other->orderPlus("bea-11", 1));
  runSync(io, other->testPay(theirs));
  runSync(io, engine->testPay(mine));
  const Order& o = settle(mine);
  // Whichever order completed first, the other one failed and its whole
  // payment became credits on the extra account of its claim.
  ClientEngine& loser = o.status == "done" ? *other : *engine;
  const std::string& lost = o.status == "done" ? theirs : mine;
  for (int i = 0; i < 100 && loser.findOrder(lost)->status != "failed"; ++i) {
    runSync(io, loser.pollOrdersNow());
    runFor(io, std::chrono::milliseconds(50));
  }
  const Order* failed = loser.findOrder(lost);
  ASSERT_EQ(failed->status, "failed");
  EXPECT_TRUE(failed->error);
  EXPECT_EQ(failed->extraSompi, 1'000'000'000);
  EXPECT_TRUE(failed->extraChecked);
  const Account& extra = loser.st()->accounts.back();
  EXPECT_EQ(extra.secret, ClientEngine::extraSecret(failed->claim));
  EXPECT_EQ(extra.kind, "topup");
  std::size_t before = loser.st()->accounts.size();
  loser.st()->orders[0].extraChecked.reset();
  runSync(io, loser.pollOrdersNow());
  EXPECT_EQ(loser.st()->accounts.size(), before);  // adopted once
}

TEST_F(OrdersDevnet, FreeTestCredits) {
  runSync(io, engine->freeTestCredits());
  EXPECT_EQ(engine->st()->orders.at(0).status, "done");
  EXPECT_EQ(engine->status().credits, 100 + 15000);
}

TEST(OrdersNotTestnet, FreeTestCreditsRefusedWithoutOpeningAnOrder) {
  DevnetProcess devnet({"--network", "mainnet"});
  asio::io_context io;
  TempDir dir;
  auto engine = freshEngine(io, dir.path(), devnet.url());
  std::string expected = "Free test credits are only on the testnet.";
  EXPECT_EQ(failureOf(io, engine->freeTestCredits()), expected);  // no configuration
  runSync(io, engine->loadConfig());
  EXPECT_EQ(failureOf(io, engine->freeTestCredits()), expected);
  EXPECT_TRUE(engine->st()->orders.empty());
  EXPECT_EQ(engine->st()->acctIndex, 0);
}

}  // namespace
}  // namespace quillet::engine
