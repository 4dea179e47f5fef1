// The devnet through real HTTP on loopback, as a client meets it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/protocol/identity.h"
#include "client/protocol/names.h"
#include "devnet/accounts.h"
#include "devnet/address.h"
#include "devnet/db.h"
#include "devnet/test_support.h"

namespace quillet::devnet {
namespace {

using namespace testing;
using protocol::Bytes;
using protocol::toHex;

// Milliseconds in one day. Tests use it to move the test clock and to cut a time down to the start
// of its day, as in now / kDayMs * kDayMs.
constexpr std::int64_t kDayMs = 86'400'000;

// The result of a free registration: the name the server answered with, the claim secret as hex,
// and the 32 random owner bytes.
struct Registered {
  std::string name, account;
  Bytes owner;
};

// Each test gets a fresh temporary directory, a TestClock the server reads through testOptions,
// and a running devnet with a client on its bound port. restart() reuses the same data directory,
// so the database and keys carry over.
class DevnetTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestClock clock;
  // Kept optional so stop() can destroy the running devnet and start() can build a new one in the
  // same place.
  std::optional<Running> net;
  std::unique_ptr<Client> c;
  // The token public key from the config endpoint. getTokens needs it to check the proof that
  // comes with issued tokens.
  Bytes serverKey;

  fs::path dataDir() const { return dir.path() / "data"; }
  Options options() { return testOptions(dataDir(), &clock); }

  void SetUp() override { start(options()); }

  // The server is built first, then the client connects to the port it reported. serverKey is set
  // only when the config call answers 200.
  void start(Options o, std::optional<std::string> auth = std::nullopt) {
    net.emplace(std::move(o));
    c = std::make_unique<Client>(net->port, std::move(auth));
    Reply cfg = c->get("/api/relay/v1/config");
    if (cfg.status == 200) serverKey = protocol::fromHex(cfg.json["tokenPublicKey"].get<std::string>());
  }
  void stop() {
    // The client goes first, then the server is stopped and destroyed, so a restart opens the
    // database after the old instance has let go of it.
    c.reset();
    net->stop();
    net.reset();
  }
  void restart(Options o, std::optional<std::string> auth = std::nullopt) {
    stop();
    start(std::move(o), std::move(auth));
  }

  // Each call solves a fresh puzzle, because a used puzzle is refused. n is the re-roll index, and
  // claimHex becomes the new account's secret.
  Reply registerName(const Bytes& owner, int n, const std::string& claimHex) {
    return c->post("/api/relay/v1/names/default",
                   {{"owner", toHex(owner)}, {"n", n}, {"pow", solvedPow(*c)}, {"claim", claimHex}});
  }
  Registered registerFresh(int n = 0) {
    // The name field starts empty and is filled from the reply. It stays empty when registration
    // failed.
    Registered r{"", toHex(randomBytes(32)), randomBytes(32)};
    Reply rep = registerName(r.owner, n, r.account);
    EXPECT_EQ(rep.status, 200) << rep.body;
    r.name = rep.json.value("name", "");
    return r;
  }

  // Polls the order until its status leaves "pending"/"paid" (or 5 s pass).
  Json waitOrder(const std::string& id) {
    Reply r;
    // 500 polls 10 ms apart bound the wait to about 5 s. The last reply is returned even if it is
    // still pending, so a caller's status check fails instead of hanging.
    for (int i = 0; i < 500; ++i) {
      r = c->get("/api/relay/v1/order/" + id);
      std::string s = r.json.value("status", "");
      if (s != "pending" && s != "paid") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r.json;
  }

  // Creates the order, pays it through the testpay route, and waits for it to settle. When
  // creation fails, the id is empty and the later steps fail with it.
  Json orderAndPay(const std::string& path, const Json& body) {
    Reply o = c->post(path, body);
    EXPECT_EQ(o.status, 200) << o.body;
    std::string id = o.json.value("order", "");
    EXPECT_EQ(c->post("/api/relay/v1/order/testpay/" + id, Json::object()).status, 200);
    return waitOrder(id);
  }

  Json account(const std::string& secretHex) {
    Reply r = c->post("/api/relay/v1/account", {{"account", secretHex}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json;
  }

  // buckets is a comma-separated list. since is a millisecond time on the server's filing clock,
  // as given back in the reply's "now".
  Json bucketQuery(const std::string& buckets, std::int64_t since) {
    Reply r = c->get("/api/index/v1/buckets?b=" + buckets + "&since=" + std::to_string(since));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json;
  }

  Json registryBucket(const std::string& name) {
    // The bucket is computed on the client with protocol::nameBucket, so the test looks where the
    // server must have filed the name.
    return c->get("/api/index/v1/registry/bucket/" + std::to_string(protocol::nameBucket(name))).json;
  }
  std::optional<Json> registryEntry(const std::string& name) {
    Json bucket = registryBucket(name);
    // A plain scan of the bucket's entries for an exact name match.
    for (const auto& e : bucket["entries"])
      if (e["name"] == name) return e;
    return std::nullopt;
  }
  // The current chain height, read from the "daa" field.
  std::int64_t tip() { return c->get("/api/index/v1/tip").json["daa"].get<std::int64_t>(); }
};

TEST_F(DevnetTest, FreeNameRegistrationOpensAWelcomeAccount) {
  Bytes owner = randomBytes(32);
  std::string claim = toHex(randomBytes(32));
  Json pow = solvedPow(*c);
  Reply r = c->post("/api/relay/v1/names/default", {{"owner", toHex(owner)}, {"n", 1}, {"pow", pow}, {"claim", claim}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Free names are derived from the owner key and the re-roll index, so the server's name must
  // equal freeCodeName(owner, 1).
  std::string name = protocol::freeCodeName(owner, 1);
  EXPECT_EQ(r.json["name"], name);
  EXPECT_EQ(r.json["account"], claim);

  auto entry = registryEntry(name);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["owner"], toHex(owner));
  // A free name carries expiry 0, unlike plan names, which carry a chain height.
  EXPECT_EQ((*entry)["expiry"], 0);
  Json mine = c->get("/api/index/v1/registry/owner/" + toHex(owner)).json;
  ASSERT_EQ(mine["entries"].size(), 1u);
  EXPECT_EQ(mine["entries"][0]["name"], name);

  // The claim secret opens a welcome account with 100 credits under the test options.
  Json acct = account(claim);
  EXPECT_EQ(acct["kind"], "welcome");
  EXPECT_EQ(acct["credits"], 100);
  std::string info = acct["info"];
  EXPECT_EQ(info.substr(0, 2), "w:");
  // The info date is the start of the current day. For example, a clock at 1.5 days, or
  // 129,600,000 ms, gives 86,400,000.
  EXPECT_EQ(infoDate(info), clock.now() / kDayMs * kDayMs) << info;

  // The same puzzle does not register a second name.
  Reply again = c->post("/api/relay/v1/names/default",
                        {{"owner", toHex(owner)}, {"n", 2}, {"pow", pow}, {"claim", toHex(randomBytes(32))}});
  EXPECT_EQ(again.status, 400);
}

TEST_F(DevnetTest, RegistrationRefusals) {
  // Registration with re-roll 0 gives the name the later cases collide with.
  Registered first = registerFresh(0);

  // The claim secret is taken: 409 naming the account secret, so a client moves to its next claim.
  Reply sameClaim = registerName(randomBytes(32), 0, first.account);
  EXPECT_EQ(sameClaim.status, 409);
  EXPECT_NE(sameClaim.error().find("account secret"), std::string::npos) << sameClaim.body;

  // The name is taken: a conflict that must not look like an account-secret one.
  Reply sameName = registerName(first.owner, 0, toHex(randomBytes(32)));
  EXPECT_EQ(sameName.status, 409);
  EXPECT_EQ(sameName.error().find("account secret"), std::string::npos) << sameName.body;

  // Only re-roll indexes 0, 1 and 2 are accepted, so 3 is refused with 400.
  Reply reroll = registerName(randomBytes(32), 3, toHex(randomBytes(32)));
  EXPECT_EQ(reroll.status, 400);
  EXPECT_EQ(reroll.error(), "re-roll must be 0, 1 or 2");

  // A nonce that does not solve the puzzle, and a cover puzzle offered for a name.
  Reply p = c->get("/api/relay/v1/pow");
  std::string challenge = p.json["challenge"];
  std::string bad;
  // Tries hex nonces "0", "1", "2" and so on until one fails to solve the challenge. Most nonces
  // fail, so the loop ends within a few tries.
  for (unsigned r = 0; bad.empty(); ++r) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%x", r);
    if (!solves(protocol::fromHex(challenge), buf, p.json["bits"])) bad = buf;
  }
  Json body = {{"owner", toHex(randomBytes(32))},
               {"n", 0},
               {"claim", toHex(randomBytes(32))},
               {"pow", {{"challenge", challenge}, {"nonce", bad}}}};
  EXPECT_EQ(c->post("/api/relay/v1/names/default", body).status, 400);
  // A puzzle from the cover route is refused for a name registration, even when it is solved.
  body["pow"] = solvedPow(*c, "/api/relay/v1/pow/cover");
  EXPECT_EQ(c->post("/api/relay/v1/names/default", body).status, 400);
  // Refusals left nothing behind: the claim offered is still free.
  body["pow"] = solvedPow(*c);
  EXPECT_EQ(c->post("/api/relay/v1/names/default", body).status, 200);
}

// The slot is sent into bucket 291, and later queries check what comes back by bucket and by time.
TEST_F(DevnetTest, TokensPaySlotsThatComeBackByBucketAndSince) {
  Registered reg = registerFresh();
  TokenBatch batch = getTokens(*c, reg.account, serverKey);
  ASSERT_EQ(batch.reply.status, 200) << batch.reply.body;
  // The default batch spends 20 of the 100 welcome credits, so both the reply and the account show
  // 80 left.
  ASSERT_EQ(batch.tokens.size(), 20u) << "the batched proof must verify";
  EXPECT_EQ(batch.reply.json["remaining"], 80);
  EXPECT_EQ(account(reg.account)["credits"], 80);

  // The server's "now" is taken before sending, so the message must be filed at or after since.
  Json before = bucketQuery("291", 0);
  std::int64_t since = before["now"];
  Bytes slot = slotIn(291);
  Reply sent = c->post("/api/relay/v1/send", {{"payload", toHex(slot)}, {"token", batch.tokens[0].json()}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string txid = sent.json["txid"];
  EXPECT_EQ(txid.size(), 64u);

  // The query lists two buckets. Only bucket 291 holds a message, and it comes back with its txid,
  // payload and bucket.
  Json got = bucketQuery("7,291", since);
  ASSERT_EQ(got["messages"].size(), 1u);
  EXPECT_EQ(got["messages"][0]["id"], txid);
  EXPECT_EQ(got["messages"][0]["p"], toHex(slot));
  EXPECT_EQ(got["messages"][0]["b"], 291);
  std::int64_t now = got["now"];
  EXPECT_GE(now, since);
  // `since` is inclusive of the past and excludes what came before it.
  EXPECT_EQ(bucketQuery("291", now + 1)["messages"].size(), 0u);
  // A bucket with nothing sent to it comes back empty, even from time 0.
  EXPECT_EQ(bucketQuery("292", 0)["messages"].size(), 0u);
  // A client's first poll asks from 15 s before 0.
  EXPECT_EQ(bucketQuery("291", -15000)["messages"].size(), 1u);

  // A spent token is refused with 409 and files nothing.
  Reply twice = c->post("/api/relay/v1/send", {{"payload", toHex(slotIn(291))}, {"token", batch.tokens[0].json()}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_NE(twice.error().find("spent"), std::string::npos);
  // Forged tokens are refused with 402.
  ClientToken forged = batch.tokens[1];
  // Flipping one bit of the output breaks the proof, so the server answers 402 rather than 409.
  forged.output[5] ^= 1;
  EXPECT_EQ(c->post("/api/relay/v1/send", {{"payload", toHex(slotIn(291))}, {"token", forged.json()}}).status, 402);
  forged = batch.tokens[1];
  // The info string is checked together with the token, so changing it to "topup" also gets 402.
  forged.info = "topup";
  EXPECT_EQ(c->post("/api/relay/v1/send", {{"payload", toHex(slotIn(291))}, {"token", forged.json()}}).status, 402);
  // Still one message: none of the refused sends filed anything.
  EXPECT_EQ(bucketQuery("291", 0)["messages"].size(), 1u);
  // The refused token is still good.
  EXPECT_EQ(c->post("/api/relay/v1/send", {{"payload", toHex(slotIn(291))}, {"token", batch.tokens[1].json()}}).status,
            200);
}

TEST_F(DevnetTest, IssuanceStopsAtTheCreditsLeft) {
  // With 7 welcome credits, a default-size request is cut short at the credits left.
  Options o = options();
  o.welcomeCredits = 7;
  restart(o);
  Registered reg = registerFresh();
  TokenBatch batch = getTokens(*c, reg.account, serverKey);
  ASSERT_EQ(batch.reply.status, 200) << batch.reply.body;
  // Only 7 blinded elements are evaluated, all that 7 credits pay for.
  EXPECT_EQ(batch.reply.json["evaluated"].size(), 7u);
  EXPECT_EQ(batch.tokens.size(), 7u) << "the proof over the first 7 must verify";
  EXPECT_EQ(batch.reply.json["remaining"], 0);
  // The account is now at 0 credits, so the next request gets 402. A secret that was never
  // registered gets 404, both for tokens and for the account lookup.
  EXPECT_EQ(getTokens(*c, reg.account, serverKey).reply.status, 402);
  EXPECT_EQ(getTokens(*c, toHex(randomBytes(32)), serverKey).reply.status, 404);
  EXPECT_EQ(c->post("/api/relay/v1/account", {{"account", toHex(randomBytes(32))}}).status, 404);
}

TEST_F(DevnetTest, BlindedElementsThatAreNotGroupElementsCostNothing) {
  Registered reg = registerFresh();
  // 64 'f' characters are 32 bytes that are refused as a blinded element.
  Json blinded = Json::array({std::string(64, 'f')});
  Reply r = c->post("/api/relay/v1/tokens", {{"account", reg.account}, {"blinded", blinded}});
  EXPECT_EQ(r.status, 400);
  // The refused request left the welcome credits at 100.
  EXPECT_EQ(account(reg.account)["credits"], 100);
}

TEST_F(DevnetTest, DatedTokensExpireAfterThirtyDaysTopupTokensDoNot) {
  Registered reg = registerFresh();
  // Two dated welcome tokens are requested.
  TokenBatch welcome = getTokens(*c, reg.account, serverKey, 2);
  ASSERT_EQ(welcome.tokens.size(), 2u);
  std::string claim = toHex(randomBytes(32));
  // A 1 kas top-up gives the claim a top-up account, whose tokens carry info "topup" and no date.
  ASSERT_EQ(orderAndPay("/api/relay/v1/topup/order", {{"kas", 1}, {"claim", claim}})["status"], "done");
  TokenBatch topup = getTokens(*c, claim, serverKey, 2);
  ASSERT_EQ(topup.tokens.size(), 2u);
  EXPECT_EQ(topup.tokens[0].info, "topup");

  // 29 days on, the dated token is still within its 30 days.
  clock.offsetMs += 29 * kDayMs;
  EXPECT_EQ(c->post("/api/relay/v1/send", {{"payload", toHex(slotIn(1))}, {"token", welcome.tokens[0].json()}}).status,
            200);
  // The clock is now 31 days on. The second welcome token is past 30 days and refused with 402,
  // while the top-up token is still accepted.
  clock.offsetMs += 2 * kDayMs;
  Reply old = c->post("/api/relay/v1/send", {{"payload", toHex(slotIn(1))}, {"token", welcome.tokens[1].json()}});
  EXPECT_EQ(old.status, 402);
  EXPECT_EQ(c->post("/api/relay/v1/send", {{"payload", toHex(slotIn(1))}, {"token", topup.tokens[0].json()}}).status,
            200);
}

TEST_F(DevnetTest, TopupOrderTestPaidUntilDoneBringsCredits) {
  std::string claim = toHex(randomBytes(32));
  Reply o = c->post("/api/relay/v1/topup/order", {{"kas", 20}, {"claim", claim}});
  ASSERT_EQ(o.status, 200) << o.body;
  // The amount is in sompi: 20 kas × 100,000,000 = 2,000,000,000.
  EXPECT_EQ(o.json["amount"], 2'000'000'000);
  EXPECT_EQ(o.json["claim"], claim);
  // The payment address must pass the testnet address check.
  EXPECT_TRUE(testnetAddressValid(o.json["address"])) << o.json["address"];
  std::string id = o.json["order"];
  EXPECT_EQ(c->get("/api/relay/v1/order/" + id).json["status"], "pending");
  // The claim is held by the open order.
  EXPECT_EQ(c->post("/api/relay/v1/topup/order", {{"kas", 20}, {"claim", claim}}).status, 409);

  EXPECT_EQ(c->post("/api/relay/v1/order/testpay/" + id, Json::object()).status, 200);
  Json done = waitOrder(id);
  EXPECT_EQ(done["status"], "done");
  // extraSompi appears only when an order fails. The plan order test below shows it.
  EXPECT_FALSE(done.contains("extraSompi"));
  Json acct = account(claim);
  EXPECT_EQ(acct["kind"], "topup");
  EXPECT_EQ(acct["info"], "topup");
  // 3/4 of the sompi amount, in units of 100,000 sompi: 2,000,000,000 × 3 / 4 / 100,000 = 15,000
  // credits.
  EXPECT_EQ(acct["credits"], 20 * 100'000'000LL * 3 / 4 / 100'000);

  // A settled order cannot be paid again.
  EXPECT_EQ(c->post("/api/relay/v1/order/testpay/" + id, Json::object()).status, 409);
  // An id of the right shape that matches no order gets 404, both for status and for testpay.
  EXPECT_EQ(c->get("/api/relay/v1/order/" + std::string(32, '0')).status, 404);
  EXPECT_EQ(c->post("/api/relay/v1/order/testpay/" + std::string(32, '0'), Json::object()).status, 404);
  // Once the order is done, the claim belongs to an account, so a new order for it gets 409 naming
  // the account secret.
  Reply reuse = c->post("/api/relay/v1/topup/order", {{"kas", 20}, {"claim", claim}});
  EXPECT_EQ(reuse.status, 409);
  EXPECT_NE(reuse.error().find("account secret"), std::string::npos);
}

TEST_F(DevnetTest, UnpaidOrdersExpireAfterTwoHours) {
  Reply o = c->post("/api/relay/v1/topup/order", {{"kas", 20}, {"claim", toHex(randomBytes(32))}});
  std::string id = o.json["order"];
  // One second short of two hours, the order is still pending.
  clock.offsetMs += 2 * 3'600'000 - 1000;
  EXPECT_EQ(c->get("/api/relay/v1/order/" + id).json["status"], "pending");
  // Now one second past two hours, the order reads as expired, and paying it gets 409.
  clock.offsetMs += 2000;
  EXPECT_EQ(c->get("/api/relay/v1/order/" + id).json["status"], "expired");
  EXPECT_EQ(c->post("/api/relay/v1/order/testpay/" + id, Json::object()).status, 409);
}

TEST_F(DevnetTest, PlanOrderRegistersTheNameAndRenewalExtendsIt) {
  Bytes owner = randomBytes(32);
  // An unused name that fits the pattern is available and was never lapsed.
  Json check = c->get("/api/relay/v1/names/check/mara-42").json;
  EXPECT_EQ(check["available"], true);
  EXPECT_EQ(check["lapsed"], false);

  std::string claim = toHex(randomBytes(32));
  Reply o = c->post("/api/relay/v1/plus/order",
                    {{"name", "mara-42"}, {"owner", toHex(owner)}, {"months", 2}, {"claim", claim}});
  ASSERT_EQ(o.status, 200) << o.body;
  // Two months at 1,000,000,000 sompi each.
  EXPECT_EQ(o.json["amount"], 2 * 1'000'000'000LL);
  EXPECT_EQ(o.json["kind"], "plus");
  // The tip read before and after payment brackets the height the plan starts from. The expiry
  // must then fall within that range plus 2 × 25,920,000.
  std::int64_t tipBefore = tip();
  ASSERT_EQ(c->post("/api/relay/v1/order/testpay/" + o.json["order"].get<std::string>(), Json::object()).status, 200);
  ASSERT_EQ(waitOrder(o.json["order"])["status"], "done");
  std::int64_t tipAfter = tip();

  auto entry = registryEntry("mara-42");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["owner"], toHex(owner));
  std::int64_t expiry = (*entry)["expiry"];
  EXPECT_GE(expiry, tipBefore + 2 * 25'920'000);
  EXPECT_LE(expiry, tipAfter + 2 * 25'920'000);
  Json acct = account(claim);
  EXPECT_EQ(acct["kind"], "plus");
  // The plan gives 3000 credits per month, so 6000 for two months. Its info starts with "p:".
  EXPECT_EQ(acct["credits"], 2 * 3000);
  EXPECT_EQ(acct["info"].get<std::string>().substr(0, 2), "p:");

  check = c->get("/api/relay/v1/names/check/mara-42").json;
  EXPECT_EQ(check["available"], false);
  Reply taken = c->post(
      "/api/relay/v1/plus/order",
      {{"name", "mara-42"}, {"owner", toHex(randomBytes(32))}, {"months", 1}, {"claim", toHex(randomBytes(32))}});
  // The name is held, so a new plan for it gets 409 that does not mention the account secret.
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.error().find("account secret"), std::string::npos);

  Json renewed =
      orderAndPay("/api/relay/v1/plus/renew", {{"name", "mara-42"}, {"months", 1}, {"claim", toHex(randomBytes(32))}});
  EXPECT_EQ(renewed["status"], "done");
  // Renewal adds exactly one month, 25,920,000, to the existing expiry, not to the current tip.
  EXPECT_EQ((*registryEntry("mara-42"))["expiry"], expiry + 25'920'000);

  Registered free = registerFresh();
  // A free name cannot be renewed as a plan (409). An unregistered name gets 404.
  EXPECT_EQ(c->post("/api/relay/v1/plus/renew", {{"name", free.name}, {"months", 1}, {"claim", toHex(randomBytes(32))}})
                .status,
            409);
  EXPECT_EQ(
      c->post("/api/relay/v1/plus/renew", {{"name", "nobody-99"}, {"months", 1}, {"claim", toHex(randomBytes(32))}})
          .status,
      404);
}

TEST_F(DevnetTest, LapsedNamesCanBeTakenOver) {
  Bytes first = randomBytes(32);
  ASSERT_EQ(
      orderAndPay(
          "/api/relay/v1/plus/order",
          {{"name", "olga-777"}, {"owner", toHex(first)}, {"months", 1}, {"claim", toHex(randomBytes(32))}})["status"],
      "done");
  // Held through its month and the month of grace after it.
  clock.offsetMs += 59 * kDayMs;
  // 59 days after a one-month plan, the name is not yet available.
  EXPECT_EQ(c->get("/api/relay/v1/names/check/olga-777").json["available"], false);
  // At 61 days the name is available and marked lapsed.
  clock.offsetMs += 2 * kDayMs;
  Json check = c->get("/api/relay/v1/names/check/olga-777").json;
  EXPECT_EQ(check["available"], true);
  EXPECT_EQ(check["lapsed"], true);

  Bytes second = randomBytes(32);
  Reply o = c->post("/api/relay/v1/plus/order",
                    {{"name", "olga-777"}, {"owner", toHex(second)}, {"months", 1}, {"claim", toHex(randomBytes(32))}});
  ASSERT_EQ(o.status, 200) << o.body;
  // An order for a lapsed name has kind "claim", not "plus".
  EXPECT_EQ(o.json["kind"], "claim");
  // The reply is not checked here. The waitOrder status that follows shows whether it worked.
  c->post("/api/relay/v1/order/testpay/" + o.json["order"].get<std::string>(), Json::object());
  EXPECT_EQ(waitOrder(o.json["order"])["status"], "done");
  EXPECT_EQ((*registryEntry("olga-777"))["owner"], toHex(second));
  // The first owner's listing no longer holds the name.
  EXPECT_EQ(c->get("/api/index/v1/registry/owner/" + toHex(first)).json["entries"].size(), 0u);
}

TEST_F(DevnetTest, PlanForANameTakenMeanwhileFailsIntoExtraCredits) {
  // Two plan orders for the same name. B opens first but pays last.
  Json a = {{"name", "lena-12"}, {"owner", toHex(randomBytes(32))}, {"months", 1}, {"claim", toHex(randomBytes(32))}};
  Bytes claimB = randomBytes(32);
  Json b = {{"name", "lena-12"}, {"owner", toHex(randomBytes(32))}, {"months", 1}, {"claim", toHex(claimB)}};
  Reply orderB = c->post("/api/relay/v1/plus/order", b);
  ASSERT_EQ(orderB.status, 200);
  // A pays first and gets the name, so B's payment finds it taken.
  EXPECT_EQ(orderAndPay("/api/relay/v1/plus/order", a)["status"], "done");
  std::string idB = orderB.json["order"];
  c->post("/api/relay/v1/order/testpay/" + idB, Json::object());
  Json st = waitOrder(idB);
  EXPECT_EQ(st["status"], "failed");
  EXPECT_FALSE(st.value("error", "").empty());
  // The whole 1,000,000,000 sompi of B's payment is reported back as extra.
  EXPECT_EQ(st["extraSompi"], 1'000'000'000);
  // The extra credits go to an account whose secret is HMAC-SHA256 keyed by B's claim over
  // "quillet/v1/extra". 1,000,000,000 × 3 / 4 / 100,000 = 7,500 credits.
  Bytes extra = protocol::hmacSha256(claimB, protocol::view("quillet/v1/extra"));
  EXPECT_EQ(account(toHex(extra))["credits"], 1'000'000'000LL * 3 / 4 / 100'000);
  // The failed order left A's ownership as it was.
  EXPECT_EQ((*registryEntry("lena-12"))["owner"], a["owner"]);
}

TEST_F(DevnetTest, NameCheckAppliesTheChosenNamePattern) {
  struct Case {
    const char* path;
    bool available;
  };
  // Going by these cases, a name is lowercase letters, a hyphen, then digits. "abcdefg-1234"
  // passes while "abcdefgh-12", "ab-1" and "ab-12345" fail. A percent-encoded hyphen is decoded
  // and accepted, an encoded non-ASCII letter is not, and an empty name fails.
  for (const Case& k :
       {Case{"mara-42", true}, Case{"abcdefg-1234", true}, Case{"mara%2D42", true}, Case{"abcdefgh-12", false},
        Case{"ab-1", false}, Case{"ab-12345", false}, Case{"Mara-42", false}, Case{"mara42", false}, Case{"-42", false},
        Case{"", false}, Case{"m%C3%A4ra-42", false}}) {
    Reply r = c->get(std::string("/api/relay/v1/names/check/") + k.path);
    // Every check answers 200. A refusal shows in "available" and a non-empty "reason", not in the
    // status.
    ASSERT_EQ(r.status, 200) << k.path << " " << r.body;
    EXPECT_EQ(r.json["available"], k.available) << k.path;
    if (!k.available) {
      EXPECT_FALSE(r.json["reason"].get<std::string>().empty());
    }
  }
}

TEST_F(DevnetTest, BundlesAndCoverSlotsAreFiled) {
  auto id = protocol::deriveIdentity(randomBytes(64));
  // Bundles are timestamped in seconds, so the millisecond clock is divided by 1000.
  std::int64_t now = clock.now() / 1000;
  // Two bundles for one identity, 100 s apart, with prekey ids 1 and 2.
  Bytes older = protocol::wrapBundleSlot(protocol::buildBundle(id, protocol::derivePrekey(id, 1), now - 100));
  Bytes newer = protocol::wrapBundleSlot(protocol::buildBundle(id, protocol::derivePrekey(id, 2), now));
  Bytes tag = protocol::bundleTag(id.ownerPub);
  // The lookup bucket is derived from the bundle tag of the owner key.
  std::string path = "/api/index/v1/bundles/" + std::to_string(protocol::bucketOf(tag));

  ASSERT_EQ(c->post("/api/relay/v1/bundle", {{"payload", toHex(newer)}}).status, 200);
  // An older bundle posted later does not replace the newer one.
  ASSERT_EQ(c->post("/api/relay/v1/bundle", {{"payload", toHex(older)}}).status, 200);
  Json got = c->get(path).json;
  ASSERT_EQ(got["bundles"].size(), 1u);
  EXPECT_EQ(got["bundles"][0]["tag"], toHex(tag));
  EXPECT_EQ(got["bundles"][0]["p"], toHex(newer));
  auto opened =
      protocol::openBundleSlot(protocol::fromHex(got["bundles"][0]["p"].get<std::string>()), now, id.ownerPub);
  ASSERT_TRUE(opened);
  // Prekey id 2 shows that the newer bundle was kept.
  EXPECT_EQ(opened->spkId, 2u);

  Bytes tampered = newer;
  // Flipping a bit of byte 700 inside the bundle payload makes it fail, so it gets 400.
  tampered[700] ^= 1;
  EXPECT_EQ(c->post("/api/relay/v1/bundle", {{"payload", toHex(tampered)}}).status, 400);
  // An ordinary slot is not a bundle and gets 400.
  EXPECT_EQ(c->post("/api/relay/v1/bundle", {{"payload", toHex(slotIn(5))}}).status, 400);

  Bytes cover = slotIn(4000);
  Json pow = solvedPow(*c, "/api/relay/v1/pow/cover");
  // A cover slot needs a puzzle from the cover route.
  EXPECT_EQ(c->post("/api/relay/v1/cover", {{"payload", toHex(cover)}, {"pow", pow}}).status, 200);
  // The same solved puzzle used a second time gets 400.
  EXPECT_EQ(c->post("/api/relay/v1/cover", {{"payload", toHex(slotIn(4000))}, {"pow", pow}}).status, 400);
  // A puzzle from the main route gets 400 for cover.
  EXPECT_EQ(c->post("/api/relay/v1/cover", {{"payload", toHex(slotIn(4000))}, {"pow", solvedPow(*c)}}).status, 400);
  Json q = bucketQuery("4000", 0);
  ASSERT_EQ(q["messages"].size(), 1u);
  // Only the first cover slot was filed.
  EXPECT_EQ(q["messages"][0]["p"], toHex(cover));
}

TEST_F(DevnetTest, ARestartKeepsNamesAccountsTokensSlotsAndOrders) {
  std::string keyBefore = toHex(serverKey);
  Registered reg = registerFresh();
  // Three tokens are issued, leaving 97 credits. One is spent before the restart.
  TokenBatch batch = getTokens(*c, reg.account, serverKey, 3);
  ASSERT_EQ(batch.tokens.size(), 3u);
  Reply sent = c->post("/api/relay/v1/send", {{"payload", toHex(slotIn(77))}, {"token", batch.tokens[0].json()}});
  ASSERT_EQ(sent.status, 200);
  std::string claim = toHex(randomBytes(32));
  Reply order = c->post("/api/relay/v1/topup/order", {{"kas", 30}, {"claim", claim}});
  std::string orderId = order.json["order"];
  c->post("/api/relay/v1/order/testpay/" + orderId, Json::object());
  ASSERT_EQ(waitOrder(orderId)["status"], "done");
  // This order is left unpaid, to check that an open order survives the restart.
  Reply pending = c->post("/api/relay/v1/topup/order", {{"kas", 40}, {"claim", toHex(randomBytes(32))}});
  std::int64_t tipBefore = tip();

  // The same options point at the same data directory, so the new instance opens the existing
  // database and key.
  restart(options());

  // The token key is kept across the restart.
  EXPECT_EQ(toHex(serverKey), keyBefore);
  EXPECT_GE(tip(), tipBefore);
  EXPECT_TRUE(registryEntry(reg.name));
  EXPECT_EQ(account(reg.account)["credits"], 97);
  // 30 kas at 750 credits per kas, from 100,000,000 × 3 / 4 / 100,000, gives 22,500.
  EXPECT_EQ(account(claim)["credits"], 30 * 750);
  EXPECT_EQ(c->get("/api/relay/v1/order/" + orderId).json["status"], "done");
  EXPECT_EQ(c->get("/api/relay/v1/order/" + pending.json["order"].get<std::string>()).json["status"], "pending");
  Json q = bucketQuery("77", 0);
  ASSERT_EQ(q["messages"].size(), 1u);
  EXPECT_EQ(q["messages"][0]["id"], sent.json["txid"]);
  // The token spent before the restart is still spent. An unspent one from the same batch still
  // works.
  EXPECT_EQ(c->post("/api/relay/v1/send", {{"payload", toHex(slotIn(77))}, {"token", batch.tokens[0].json()}}).status,
            409);
  EXPECT_EQ(c->post("/api/relay/v1/send", {{"payload", toHex(slotIn(77))}, {"token", batch.tokens[1].json()}}).status,
            200);
  // The filing clock keeps going forward across the restart.
  EXPECT_GE(bucketQuery("77", 0)["now"].get<std::int64_t>(), q["now"].get<std::int64_t>());
}

TEST_F(DevnetTest, MalformedRequestsAreAnsweredWithJsonErrorsAndHarmNothing) {
  Registered reg = registerFresh();
  TokenBatch batch = getTokens(*c, reg.account, serverKey, 1);
  ASSERT_EQ(batch.tokens.size(), 1u);
  Json token = batch.tokens[0].json();
  std::string goodSlot = toHex(slotIn(9));
  auto body = [](const Json& j) { return j.dump(); };
  // 20,000 levels of nested arrays.
  std::string nested = std::string(20000, '[') + std::string(20000, ']');

  struct Case {
    const char* method;
    std::string path, body;
    long status;
  };
  const std::string relay = "/api/relay/v1", index = "/api/index/v1";
  // Each case is a method, path, raw body and expected status. The 70 KiB body is above the 64 KiB
  // limit the server is built with, so it gets 413. The other cases cover wrong JSON types and
  // shapes, wrong payload lengths or leading byte, 21 blinded elements, a note of 1001 characters,
  // bucket 4096 and registry bucket 256, a bad or missing since, unknown ids, and unknown routes
  // and methods.
  std::vector<Case> cases = {
      {"POST", relay + "/send", "{not json", 400},
      {"POST", relay + "/send", "[]", 400},
      {"POST", relay + "/send", nested, 400},
      {"POST", relay + "/send", "\"text\"", 400},
      {"POST", relay + "/send", body({{"payload", std::string(3072, 'z')}, {"token", token}}), 400},
      {"POST", relay + "/send", body({{"payload", goodSlot.substr(2)}, {"token", token}}), 400},
      {"POST", relay + "/send", body({{"payload", goodSlot + "00"}, {"token", token}}), 400},
      {"POST", relay + "/send", body({{"payload", "02" + goodSlot.substr(2)}, {"token", token}}), 400},
      {"POST", relay + "/send", body({{"payload", goodSlot}}), 400},
      {"POST", relay + "/send", body({{"payload", goodSlot}, {"token", {{"info", 1}, {"input", "00"}}}}), 400},
      {"POST", relay + "/send", body({{"payload", 12}, {"token", token}}), 400},
      {"POST", relay + "/send", std::string(70 * 1024, ' '), 413},
      {"POST", relay + "/account", body({{"account", 5}}), 400},
      {"POST", relay + "/account", body({{"account", "abcd"}}), 400},
      {"POST", relay + "/tokens", body({{"account", reg.account}, {"blinded", Json::array()}}), 400},
      {"POST", relay + "/tokens",
       body({{"account", reg.account}, {"blinded", Json(std::vector<std::string>(21, std::string(64, 'a')))}}), 400},
      {"POST", relay + "/tokens", body({{"account", reg.account}, {"blinded", "x"}}), 400},
      {"POST", relay + "/names/default", body({{"owner", toHex(randomBytes(32))}, {"n", "0"}}), 400},
      {"POST", relay + "/names/default", body({{"owner", toHex(randomBytes(32))}, {"n", 1.5}}), 400},
      {"POST", relay + "/topup/order", body({{"kas", -1}, {"claim", toHex(randomBytes(32))}}), 400},
      {"POST", relay + "/topup/order", body({{"kas", "20"}, {"claim", toHex(randomBytes(32))}}), 400},
      {"POST", relay + "/plus/order",
       body({{"name", "ok-12"}, {"owner", toHex(randomBytes(32))}, {"months", 0}, {"claim", toHex(randomBytes(32))}}),
       400},
      {"POST", relay + "/plus/order",
       body({{"name", "Not a name"},
             {"owner", toHex(randomBytes(32))},
             {"months", 1},
             {"claim", toHex(randomBytes(32))}}),
       400},
      {"POST", relay + "/cover", body({{"payload", goodSlot}, {"pow", {{"challenge", "00"}, {"nonce", "0"}}}}), 400},
      {"POST", relay + "/report", body({{"reason", "spam"}, {"note", std::string(1001, 'x')}}), 400},
      {"GET", index + "/buckets?b=4096&since=0", "", 400},
      {"GET", index + "/buckets?b=&since=0", "", 400},
      {"GET", index + "/buckets?b=1,x&since=0", "", 400},
      {"GET", index + "/buckets?since=0", "", 400},
      {"GET", index + "/buckets?b=1&since=soon", "", 400},
      {"GET", index + "/registry/bucket/256", "", 400},
      {"GET", index + "/registry/owner/xyz", "", 400},
      {"GET", index + "/bundles/-1", "", 400},
      {"GET", relay + "/order/not-an-order", "", 404},
      {"GET", relay + "/send", "", 404},
      {"GET", "/", "", 404},
      {"GET", "/api/relay/v2/config", "", 404},
      {"DELETE", relay + "/config", "", 404},
  };
  for (const Case& k : cases) {
    // GET and DELETE send no body. Every other method sends the raw body string as it is.
    Reply r = c->request(k.method, k.path,
                         k.method == std::string("GET") || k.method == std::string("DELETE") ? nullptr : &k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path << " " << k.body.substr(0, 80) << " -> " << r.body;
    // Every refusal, 404 and 413 included, must be a JSON object with a string "error".
    EXPECT_TRUE(r.json.is_object() && r.json["error"].is_string()) << k.path << " -> " << r.body;
  }

  // Still serving, nothing filed, the token unspent and the credits untouched.
  EXPECT_EQ(bucketQuery("9", 0)["messages"].size(), 0u);
  // Only the one issued token was paid for, 100 − 1 = 99, so no malformed request touched the
  // credits.
  EXPECT_EQ(account(reg.account)["credits"], 99);
  // The token survived every refused send and is still accepted.
  EXPECT_EQ(c->post("/api/relay/v1/send", {{"payload", goodSlot}, {"token", token}}).status, 200);
}

TEST_F(DevnetTest, AuthorizationIsRequiredWhenConfigured) {
  Options o = options();
  // The configured header value is compared as a whole string against the client's header.
  o.authorization = "Basic ZGV2OnNlY3JldA==";
  restart(o, "Basic ZGV2OnNlY3JldA==");
  EXPECT_EQ(c->get("/api/relay/v1/config").status, 200);
  EXPECT_EQ(c->get("/api/index/v1/tip").status, 200);

  // No header, a value one character short, and a value with one extra character are each refused.
  for (std::optional<std::string> auth :
       {std::optional<std::string>(), std::optional<std::string>("Basic ZGV2OnNlY3JldA="),
        std::optional<std::string>("Basic ZGV2OnNlY3JldA==x")}) {
    Client other(net->port, auth);
    for (const char* path : {"/api/relay/v1/config", "/api/index/v1/tip", "/unknown"}) {
      Reply r = other.get(path);
      // Even the unknown path gets 401 rather than 404, so authorization is checked before
      // routing.
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.error(), "authorization required");
    }
    EXPECT_EQ(other.post("/api/relay/v1/account", {{"account", toHex(randomBytes(32))}}).status, 401);
  }
}

TEST_F(DevnetTest, ThePoolAnswers404UnlessEnabled) {
  for (const char* path : {"/api/relay/v1/pool", "/api/relay/v1/pool/tree/0", "/api/relay/v1/pool/member/00"}) {
    Reply r = c->get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.json.contains("error"));
  }
  EXPECT_EQ(c->post("/api/relay/v1/pool/join", {{"idCommit", toHex(randomBytes(32))}, {"epochs", 1}}).status, 404);

  Options o = options();
  o.pool = true;
  restart(o);
  Reply info = c->get("/api/relay/v1/pool");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.json["enabled"], true);
  // The root of an empty depth-20 tree: start from 32 zero bytes and hash the pair with itself 20
  // times.
  Bytes z(32, 0);
  for (int i = 0; i < 20; ++i) z = protocol::sha256(protocol::concatBytes({z, z}));
  EXPECT_EQ(info.json["rootNow"], toHex(z));
  // The current epoch's tree has no leaves, so its root is that empty root.
  Json tree = c->get("/api/relay/v1/pool/tree/" + std::to_string(info.json["epoch"].get<int>())).json;
  EXPECT_EQ(tree["root"], toHex(z));
  EXPECT_EQ(tree["leaves"].size(), 0u);
  EXPECT_EQ(c->get("/api/relay/v1/pool/member/" + toHex(randomBytes(32))).status, 404);
}

TEST_F(DevnetTest, ReportsFeedbackAndPushRegistrationsAreStored) {
  Json report = {{"name", "mara-42"},
                 {"reason", "spam"},
                 {"note", "n"},
                 {"group", false},
                 {"messages", {{{"from", "reported"}, {"text", "buy now"}, {"t", 1700000000000}}}}};
  // A report naming "mara-42" with one message from "reported" is accepted.
  EXPECT_EQ(c->post("/api/relay/v1/report", report).status, 200);
  EXPECT_EQ(c->post("/api/relay/v1/feedback", {{"kind", "idea"},
                                               {"text", "more themes"},
                                               {"contact", ""},
                                               {"version", "0.6.2"},
                                               {"platform", "desktop"},
                                               {"heard", ""}})
                .status,
            200);
  EXPECT_EQ(c->post("/api/push/v1/register", {{"token", "t1"}, {"env", "production"}, {"buckets", {1, 2}}}).status,
            200);
  // The same report with "from" changed to "someone" gets 400.
  report["messages"][0]["from"] = "someone";
  EXPECT_EQ(c->post("/api/relay/v1/report", report).status, 400);
  Registered reg = registerFresh();
  // The server is stopped so the test can open its database file directly.
  stop();

  Db db(dataDir() / "devnet.db");
  // Runs a one-column count query inside transaction(), as prepare() requires.
  auto count = [&](const char* sql) {
    return db.transaction([&] {
      Stmt s = db.prepare(sql);
      s.step();
      return s.integer(0);
    });
  };
  EXPECT_EQ(count("SELECT count(*) FROM reports"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM feedback"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM push"), 1);
  // Account secrets are kept only as digests.
  Bytes secret = protocol::fromHex(reg.account);
  auto accounts = [&](const Bytes& id) {
    return db.transaction([&] {
      Stmt s = db.prepare("SELECT count(*) FROM accounts WHERE id = ?1");
      s.bind(1, id).step();
      return s.integer(0);
    });
  };
  // The raw secret matches no row. Its accountId digest matches one.
  EXPECT_EQ(accounts(secret), 0);
  EXPECT_EQ(accounts(accountId(secret)), 1);
}

// Members of the pool, computed here from the definitions rather than with the
// devnet's own functions.
Bytes leafOf(const Bytes& commit, std::uint64_t start, std::uint64_t end) {
  // The leaf input is the label bytes, then the commitment, then start and end, each as 8
  // little-endian bytes, hashed with SHA-256. For example, start 5 adds 05 00 00 00 00 00 00 00.
  Bytes in = protocol::utf8("lv/leaf/v1");
  in.insert(in.end(), commit.begin(), commit.end());
  for (std::uint64_t v : {start, end})
    for (int i = 0; i < 8; ++i) in.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return protocol::sha256(in);
}
// Root of the depth-20 tree over at most two leaves: the pair's node, then
// paired with the empty subtree of each level above.
Bytes rootOfTwo(const Bytes& a, const std::optional<Bytes>& b) {
  Bytes z(32, 0);
  // The two leaves sit at indexes 0 and 1. A missing second leaf is the zero leaf.
  Bytes node = protocol::sha256(protocol::concatBytes({a, b ? *b : z}));
  // At level d, z becomes the root of an empty subtree of height d, which pairs on the right of
  // the running node. After levels 1 to 19, node is the depth-20 root.
  for (int d = 1; d < 20; ++d) {
    z = protocol::sha256(protocol::concatBytes({z, z}));
    node = protocol::sha256(protocol::concatBytes({node, z}));
  }
  return node;
}

class PoolTest : public DevnetTest {
 protected:
  // Same fixture, but every PoolTest starts with the pool enabled.
  void SetUp() override {
    Options o = options();
    o.pool = true;
    start(o);
  }
  Json info() {
    Reply r = c->get("/api/relay/v1/pool");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json;
  }
  Reply join(const Bytes& commit, int epochs) {
    return c->post("/api/relay/v1/pool/join", {{"idCommit", toHex(commit)}, {"epochs", epochs}});
  }
  Json status(const std::string& id) { return c->get("/api/relay/v1/pool/join/" + id).json; }
  Reply pay(const std::string& id) { return c->post("/api/relay/v1/pool/join/testpay/" + id, Json::object()); }
  // Joins and pays; returns the join status.
  Json member(const Bytes& commit, int epochs) {
    Reply j = join(commit, epochs);
    EXPECT_EQ(j.status, 200) << j.body;
    EXPECT_EQ(pay(j.json.value("id", "")).status, 200);
    return status(j.json.value("id", ""));
  }
  Json tree(std::int64_t epoch) { return c->get("/api/relay/v1/pool/tree/" + std::to_string(epoch)).json; }
};

TEST_F(PoolTest, AJoinPaidFromTheFaucetAddsALeafAtOnce) {
  std::int64_t epoch = info()["epoch"];
  Bytes a = randomBytes(32), b = randomBytes(32);
  Reply j = join(a, 3);
  ASSERT_EQ(j.status, 200) << j.body;
  std::string id = j.json["id"];
  EXPECT_EQ(j.json["status"], "pending");
  // 3 epochs at 50,000,000 sompi plus 10,000,000 gives 160,000,000 sompi, shown as 1.6 kas in
  // "need".
  EXPECT_EQ(j.json["amount"], 3 * 50'000'000 + 10'000'000);
  EXPECT_DOUBLE_EQ(j.json["need"].get<double>(), 1.6);
  EXPECT_TRUE(testnetAddressValid(j.json["address"]));
  EXPECT_EQ(join(a, 3).json["id"], id);  // asked again: the same open order
  EXPECT_NE(join(a, 4).json["id"], id);  // another term: another order
  // A pending join shows only its status.
  EXPECT_EQ(status(id), Json({{"status", "pending"}}));
  EXPECT_EQ(c->get("/api/relay/v1/pool/member/" + toHex(a)).status, 404);

  ASSERT_EQ(pay(id).status, 200);
  // A 3-epoch term is inclusive: it starts at the current epoch and ends at epoch + 2. The first
  // member gets leaf 0.
  EXPECT_EQ(status(id), Json({{"status", "joined"}, {"leafIdx", 0}, {"start", epoch}, {"end", epoch + 2}}));
  EXPECT_EQ(c->get("/api/relay/v1/pool/member/" + toHex(a)).json,
            Json({{"leafIdx", 0}, {"start", epoch}, {"end", epoch + 2}}));
  Reply again = pay(id);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "the join order is already paid");
  EXPECT_EQ(join(a, 1).status, 409);  // a member cannot join again under the same commitment

  EXPECT_EQ(member(b, 1)["leafIdx"], 1);
  // b joined for one epoch, so its start and end are both the current epoch.
  Bytes la = leafOf(a, epoch, epoch + 2), lb = leafOf(b, epoch, epoch);
  Json t = tree(epoch);
  // Leaves are listed in leaf index order, and the root matches the one built here by rootOfTwo.
  EXPECT_EQ(t["leaves"], Json({toHex(la), toHex(lb)}));
  EXPECT_EQ(t["root"], toHex(rootOfTwo(la, lb)));
  Json i = info();
  EXPECT_EQ(i["members"], 2);
  // rootNow is the current epoch's tree root.
  EXPECT_EQ(i["rootNow"], t["root"]);

  // Members and orders survive a restart.
  Options o = options();
  o.pool = true;
  restart(o);
  // After the restart, the tree root and the join status are unchanged.
  EXPECT_EQ(info()["rootNow"], t["root"]);
  EXPECT_EQ(status(id)["status"], "joined");
}

TEST_F(PoolTest, EpochsMoveMembersInAndOutAndUnpaidJoinsExpire) {
  std::int64_t e = info()["epoch"];
  Bytes a = randomBytes(32), b = randomBytes(32);
  member(a, 1);
  std::string unpaid = join(randomBytes(32), 2).json["id"];
  // The next epoch's tree does not exist until that epoch begins.
  EXPECT_EQ(c->get("/api/relay/v1/pool/tree/" + std::to_string(e + 1)).status, 404);  // not yet

  // One day on, the pool is in the next epoch, so b's term starts at e + 1 and ends at e + 2.
  clock.offsetMs += kDayMs;
  Json later = member(b, 2);
  EXPECT_EQ(later["start"], e + 1);
  Bytes la = leafOf(a, e, e), lb = leafOf(b, e + 1, e + 2);
  Json i = info();
  EXPECT_EQ(i["epoch"], e + 1);
  EXPECT_EQ(i["members"], 1);  // a's term is over; its leaf stays
  EXPECT_EQ(i["rootNow"], toHex(rootOfTwo(la, lb)));
  // The tree of epoch e holds only a's leaf, so its root pairs a with the zero leaf.
  EXPECT_EQ(tree(e)["leaves"], Json({toHex(la)}));  // the earlier epoch's tree
  EXPECT_EQ(tree(e)["root"], toHex(rootOfTwo(la, std::nullopt)));
  // The new epoch's tree keeps a's leaf and adds b's.
  EXPECT_EQ(tree(e + 1)["leaves"].size(), 2u);

  // The join order time to live has long passed.
  EXPECT_EQ(status(unpaid), Json({{"status", "expired"}, {"error", "no payment arrived in time"}}));
  // An expired join cannot be paid, and the reply says so.
  Reply r = pay(unpaid);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "the join order has expired");
}

TEST_F(PoolTest, MalformedRequestsAreRefusedWithJsonErrors) {
  const std::string p = "/api/relay/v1/pool";
  std::string commit = toHex(randomBytes(32));
  struct Case {
    std::string path;
    std::optional<Json> body;  // none: GET
    long status;
  } cases[] = {
      {p + "/join", Json::object(), 400},
      {p + "/join", Json{{"idCommit", commit}}, 400},
      {p + "/join", Json{{"idCommit", commit}, {"epochs", 0}}, 400},
      {p + "/join", Json{{"idCommit", commit}, {"epochs", 31}}, 400},
      {p + "/join", Json{{"idCommit", commit}, {"epochs", 1.5}}, 400},
      {p + "/join", Json{{"idCommit", commit}, {"epochs", "2"}}, 400},
      {p + "/join", Json{{"idCommit", commit.substr(2)}, {"epochs", 2}}, 400},
      {p + "/join", Json{{"idCommit", "zz" + commit.substr(2)}, {"epochs", 2}}, 400},
      {p + "/join", Json{{"idCommit", 7}, {"epochs", 2}}, 400},
      {p + "/join/" + commit.substr(0, 32), std::nullopt, 404},
      {p + "/join/nothex", std::nullopt, 404},
      {p + "/join/testpay/" + commit.substr(0, 32), Json::object(), 404},
      {p + "/join/testpay/nothex", Json::object(), 404},
      {p + "/member/" + commit.substr(1), std::nullopt, 400},
      {p + "/member/zz", std::nullopt, 400},
      {p + "/tree/-1", std::nullopt, 400},
      {p + "/tree/abc", std::nullopt, 400},
      {p + "/tree/99999999", std::nullopt, 404},
      {p + "/slot/" + commit, std::nullopt, 404},
      {p + "/slot/12", std::nullopt, 400},
      {p + "/claim", Json::object(), 400},
      {p + "/claim", Json{{"receipt", "r"}}, 501},
      {p + "/send", Json{{"key", commit}}, 400},
      {p + "/send",
       Json{{"key", commit}, {"root", commit}, {"sig", toHex(randomBytes(64))}, {"payload", toHex(slotIn(1))}}, 501},
  };
  // Cases with a body are POSTed and the rest are fetched with GET. Each must be refused with the
  // listed status and a non-empty error. Epochs 0 and 31, non-integer epochs, a short or non-hex
  // commitment and unknown ids are among them.
  for (const auto& k : cases) {
    Reply r = k.body ? c->post(k.path, *k.body) : c->get(k.path);
    EXPECT_EQ(r.status, k.status) << k.path << " " << (k.body ? k.body->dump() : "") << " " << r.body;
    EXPECT_FALSE(r.error().empty()) << k.path;
  }
  // A truncated JSON body sent raw is still answered with 400.
  Reply raw = c->postRaw(p + "/join", "{\"idCommit\":");
  EXPECT_EQ(raw.status, 400);
  // None of the refused requests added a member.
  EXPECT_EQ(info()["members"], 0);
}

}  // namespace
}  // namespace quillet::devnet
