// Credit accounts and postage tokens: claim conflicts, account recovery, token
// issuance and spending, against a loopback relay with scripted answers (and
// a real POPRF key) where a case needs an answer the devnet never gives, and
// against the real devnet for the whole path.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "client/engine/engine.h"
#include "client/engine/service_fixture.h"
#include "client/protocol/names.h"
#include "client/protocol/poprf.h"

namespace quillet::engine {
namespace {

using protocol::Value;
using namespace testing;

constexpr std::int64_t kDay = 86'400'000;

// 2026-12-16 00:00 UTC.
constexpr std::int64_t kDec16 = 1'797'379'200'000;

TEST(TokenLifetime, TopupNeverExpiresDatedOnesAfterThirtyDays) {
  struct Case {
    std::string info;
    std::int64_t now;
    bool expired;
  } cases[] = {
      {"topup", kDec16 + 5000 * kDay, false},
      {"w:2026-12-16", kDec16 + 30 * kDay, false},
      {"w:2026-12-16", kDec16 + 30 * kDay + 1, true},
      {"p:2026-11-15", kDec16, true},  // 31 days old
      {"p:2026-11-17", kDec16, false},
      // Other date forms a relay may write, 31 days old and 29 days old.
      {"w:20261115", kDec16, true},
      {"w:20261117", kDec16, false},
      {"w:2026-11-15T00:00:00Z", kDec16, true},
      {"w:2026-11-17T23:59:59.123Z", kDec16, false},
      {"w:2026-11-15 08:30+02:00", kDec16, true},
      {"p:2026-11-17t12:00:00z", kDec16, false},
      {"w:1794700800", kDec16, true},      // 2026-11-15 00:00 UTC, in seconds
      {"w:1794960000000", kDec16, false},  // 2026-11-18, milliseconds
      // A date that cannot be read is kept until the relay refuses the token.
      {"w:2026-02-30", kDec16, false},
      {"w:garbage", kDec16, false},
      {"w:", kDec16, false},
      {"", kDec16, false},
      {"topup ", kDec16, false},
      {"w:2026-13-01", kDec16, false},
      {"w:2026-11-15T25:00Z", kDec16, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientEngine::tokenExpired(c.info, c.now), c.expired) << c.info;
}

TEST(TokenLifetime, DateFormsARelayMayWrite) {
  const std::int64_t day = kDec16, noon = kDec16 + 12 * 3'600'000;
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2026-12-16", day},
      {"20261216", day},
      {"2026-12-16T12:00:00Z", noon},
      {"2026-12-16T12:00Z", noon},
      {"2026-12-16 12:00:00", noon},
      {"2026-12-16T12:00:00.5Z", noon},
      {"2026-12-16T14:00:00+02:00", noon},
      {"2026-12-16T07:30:00-0430", noon},
      {"2026-12-16T13:00:00+01", noon},
      {"1797422400", noon},
      {"1797422400000", noon},
      {"2026-12-16T", std::nullopt},
      {"2026-12-16X12:00", std::nullopt},
      {"2026-12-16T12:00:00+2", std::nullopt},
      {"2026-12-16T12:00:00Zx", std::nullopt},
      {"2026-12-32", std::nullopt},
      {"2025-02-29", std::nullopt},
      {"1797422", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientEngine::tokenDate(c.text), c.ms) << c.text;
}

// A relay with a real token key that answers account and token requests the
// way a test wants, and records what it was asked.
class ScriptedRelay {
 public:
  protocol::poprf::KeyPair key = *protocol::poprf::deriveKeyPair(Bytes(32, 7), protocol::view("test"));
  std::mutex mu;
  std::map<std::string, Value> accounts;   // secret hex -> answer of /v1/account
  std::map<std::string, int> tokenStatus;  // secret hex -> status to answer /v1/tokens with (default 200)
  std::size_t evaluate = 20;               // elements evaluated per token request
  std::string tokenInfo;                   // info of the token answer; "" = the account's
  int configStatus = 200;                  // another status: /v1/config answers an error
  bool accountsDown = false;               // /v1/account answers 503
  std::vector<std::string> accountAsks, tokenAsks;
  std::function<FixedServer::Answer(const FixedServer::Request&)> other;

  FixedServer server{[this](const FixedServer::Request& r) {
    try {
      return answer(r);
    } catch (const std::exception& e) {
      return error(500, std::string("scripted relay: ") + r.target + " " + e.what());
    }
  }};

  FixedServer::Answer answer(const FixedServer::Request& r) {
    std::lock_guard lock(mu);
    std::string path = relayPath(r);
    if (path == "/v1/config" && configStatus != 200)
      return error(configStatus, configStatus == 401 ? "authorization required" : "down for now");
    if (path == "/v1/account" && accountsDown) return error(503, "down for now");
    if (path == "/v1/config")
      return json(200, Value::record({{"tokenPublicKey", protocol::toHex(key.publicKey)},
                                      {"network", "testnet-x"},
                                      {"msgFee", 100000},
                                      {"plusPrice", 1000},
                                      {"creditsPerMonth", 3000},
                                      {"feedback", true}}));
    if (path == "/v1/account") {
      std::string secret = bodyText(r, "account");
      accountAsks.push_back(secret);
      auto it = accounts.find(secret);
      if (it == accounts.end()) return error(404, "no such account");
      return json(200, it->second);
    }
    if (path == "/v1/tokens") {
      std::string secret = bodyText(r, "account");
      tokenAsks.push_back(secret);
      if (int s = tokenStatus.count(secret) ? tokenStatus[secret] : 200; s != 200) return error(s, "refused");
      std::string info = tokenInfo.empty() ? std::string(*accounts[secret].getText("info")) : tokenInfo;
      std::vector<Bytes> blinded;
      auto body = protocol::parseJson(r.body);
      for (const auto& e : body->get("blinded")->asArray()) blinded.push_back(protocol::fromHex(*e.getText()));
      blinded.resize(std::min(blinded.size(), evaluate));
      auto ev = protocol::poprf::blindEvaluateBatch(key.secretKey, blinded, protocol::view(info));
      protocol::Array out;
      for (const auto& e : ev->evaluatedElements) out.emplace_back(protocol::toHex(e));
      return json(200, Value::record({{"evaluated", Value(std::move(out))},
                                      {"proof", protocol::toHex(ev->proof)},
                                      {"info", info},
                                      {"remaining", std::int64_t{0}}}));
    }
    if (other) return other(r);
    return error(404, "not here");
  }
};

class AccountsTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TempDir dir;
  ScriptedRelay relay;
  std::unique_ptr<ClientEngine> engine = freshEngine(io, dir.path(), relay.server.url());

  State& s() { return *engine->st(); }
  void addAccount(const std::string& secret, const std::string& kind, std::optional<bool> empty, const char* info) {
    s().accounts.push_back(Account{secret, AccountKind::fromText(kind), empty, std::nullopt, std::nullopt});
    relay.accounts[secret] = Value::record({{"kind", kind}, {"credits", 40}, {"info", info}});
  }
};

TEST_F(AccountsTest, EnsureTokensAsksPlanAccountsFirstAndMarksRefusals) {
  runSync(io, engine->loadConfig());
  ASSERT_TRUE(engine->status().online);
  std::string topup(64, 'a'), plus(64, 'b'), welcome(64, 'c'), odd(64, 'd');
  addAccount(topup, "topup", std::nullopt, "topup");
  addAccount(plus, "plus", true, "p:2026-12-16");
  addAccount(welcome, "welcome", true, "w:2026-12-16");  // empty: skipped
  addAccount(odd, "gift", std::nullopt, "topup");
  for (const auto& secret : {topup, plus, odd}) relay.tokenStatus[secret] = 402;
  s().tokens.assign(3, Token{"topup", std::string(64, '0'), std::string(128, '0')});

  runSync(io, engine->ensureTokens(5));
  // Unknown kinds first, then plan (asked though marked empty), then top-up;
  // the empty welcome account is not asked.
  EXPECT_EQ(relay.tokenAsks, (std::vector<std::string>{odd, plus, topup}));
  EXPECT_EQ(s().tokens.size(), 3u);
  for (const auto& a : s().accounts) EXPECT_TRUE(a.empty.value_or(false)) << a.kind;
}

TEST_F(AccountsTest, PartialEvaluationAndRolledOverInfoGiveVerifiedTokens) {
  runSync(io, engine->loadConfig());
  std::string welcome(64, 'c');
  addAccount(welcome, "welcome", std::nullopt, "w:2026-12-15");
  relay.evaluate = 7;
  relay.tokenInfo = "w:2026-12-16";  // the date rolled over between the two requests
  runSync(io, engine->ensureTokens(5));
  ASSERT_EQ(s().tokens.size(), 7u);
  std::set<std::string> inputs;
  for (const auto& t : s().tokens) {
    EXPECT_EQ(t.info, "w:2026-12-16");
    // Each output is what the relay's key gives for that input: spendable.
    auto expect =
        protocol::poprf::evaluate(relay.key.secretKey, protocol::fromHex(t.input.view()), protocol::view(t.info));
    EXPECT_EQ(protocol::toHex(*expect), t.output.view());
    inputs.insert(std::string(t.input.view()));
  }
  EXPECT_EQ(inputs.size(), 7u);
  EXPECT_EQ(s().accounts[0].empty, true);  // remaining 0
}

TEST_F(AccountsTest, ForgedProofStoresNothing) {
  runSync(io, engine->loadConfig());
  std::string welcome(64, 'c');
  addAccount(welcome, "welcome", std::nullopt, "w:2026-12-16");
  // Answers made under another key do not verify against the configured one.
  {
    std::lock_guard lock(relay.mu);
    relay.key = *protocol::poprf::deriveKeyPair(Bytes(32, 8), protocol::view("test"));
  }
  runSync(io, engine->ensureTokens(5));
  EXPECT_TRUE(s().tokens.empty());
  EXPECT_FALSE(s().accounts[0].empty.has_value());
}

TEST_F(AccountsTest, WithoutConfigurationNoTokensAreRequested) {
  addAccount(std::string(64, 'c'), "welcome", std::nullopt, "w:2026-12-16");
  relay.configStatus = 503;  // the configuration cannot be had, even when asked again
  runSync(io, engine->ensureTokens(5));
  EXPECT_TRUE(relay.accountAsks.empty());
  EXPECT_FALSE(engine->config());
}

// Started offline (or before Tor was ready), the engine has no
// configuration; the first step that needs it fetches it again.
TEST_F(AccountsTest, AConfigurationMissingAtStartIsFetchedWhenTokensAreNeeded) {
  relay.configStatus = 503;
  runSync(io, engine->loadConfig());
  ASSERT_FALSE(engine->config());
  EXPECT_EQ(engine->status().serviceProblem, "down for now");
  addAccount(std::string(64, 'c'), "welcome", std::nullopt, "w:2026-12-16");
  relay.configStatus = 200;
  runSync(io, engine->ensureTokens(5));
  EXPECT_TRUE(engine->config());
  EXPECT_TRUE(engine->status().online);
  EXPECT_EQ(engine->status().serviceProblem, "");
  EXPECT_EQ(s().tokens.size(), 20u);
}

// A 401 or 403 is the service refusing this client, said in its words, not
// an unreachable service.
TEST_F(AccountsTest, ARefusedConfigurationSaysWhatTheServiceSaid) {
  relay.configStatus = 401;
  relay.other = [](const FixedServer::Request&) { return error(401, "authorization required"); };
  runSync(io, engine->loadConfig());
  EXPECT_FALSE(engine->status().online);
  EXPECT_EQ(engine->status().serviceProblem, "the service refused this client: authorization required (401)");
  EXPECT_EQ(failureOf(io, engine->resumeSetup()), "the service refused this client: authorization required (401)");
}

TEST_F(AccountsTest, RecoveryFindsAccountsUntilTwentyEmptyIndexes) {
  for (int k : {0, 1, 25})
    relay.accounts[std::string(engine->claim(k).view())] = Value::record({{"kind", "plus"}, {"credits", 1}});
  relay.accounts[std::string(ClientEngine::extraSecret(engine->claim(1)).view())] =
      Value::record({{"kind", "topup"}, {"credits", 1}});
  std::function<Task<void>()> recover = [&] { return engine->recoverAccounts(); };
  runSync(io, engine->run<void>(std::move(recover)));
  ASSERT_EQ(s().accounts.size(), 3u);
  EXPECT_EQ(s().accounts[0].secret, engine->claim(0));
  EXPECT_EQ(s().accounts[1].secret, engine->claim(1));
  EXPECT_EQ(s().accounts[2].kind, "topup");
  EXPECT_EQ(s().acctIndex, 2);
  EXPECT_EQ(relay.accountAsks.size(), 22u * 2);  // indexes 0..21, claim and extra each
}

TEST_F(AccountsTest, ClaimConflictsMoveToTheNextSecretTwentyOneTimesAtMost) {
  std::vector<std::string> claims;
  relay.other = [&](const FixedServer::Request& r) {
    claims.push_back(bodyText(r, "claim"));
    return error(409, "account secret already in use");
  };
  EXPECT_EQ(failureOf(io, engine->orderTopup(20)), "account secret already in use");
  EXPECT_EQ(s().acctIndex, 21);
  ASSERT_EQ(claims.size(), 21u);
  EXPECT_EQ(claims[0], engine->claim(0));
  EXPECT_EQ(claims[20], engine->claim(20));
  EXPECT_TRUE(s().orders.empty());

  relay.other = [&](const FixedServer::Request&) { return error(409, "this name is taken"); };
  EXPECT_EQ(failureOf(io, engine->orderTopup(20)), "this name is taken");
  EXPECT_EQ(s().acctIndex, 22);
}

TEST_F(AccountsTest, RefusedTokensAreDroppedOthersGoBackToTheFront) {
  Bytes slot(1536, 1);
  slot[0] = 1;
  std::string slotHex = protocol::toHex(slot);
  Token a{"topup", std::string(64, 'a'), std::string(128, 'a')};
  Token b{"topup", std::string(64, 'b'), std::string(128, 'b')};
  std::vector<int> statuses;
  std::vector<std::string> spent;
  relay.other = [&](const FixedServer::Request& r) {
    auto v = protocol::parseJson(r.body);
    spent.push_back(std::string(*v->get("token")->getText("input")));
    int status = statuses.at(spent.size() - 1);
    if (status == 200) return json(200, Value::record({{"txid", "t1"}}));
    return error(status, "no");
  };

  // 503: the token was not spent and is first again.
  s().tokens = {a, b};
  statuses = {503};
  EXPECT_EQ(failureOf(io, engine->payWithToken(slotHex)), "no");
  EXPECT_EQ(s().tokens, (std::vector<Token>{a, b}));

  // 409 (already spent), then success with the next token.
  spent.clear();
  statuses = {409, 200};
  EXPECT_EQ(runSync(io, engine->payWithToken(slotHex)), "t1");
  EXPECT_EQ(spent, (std::vector<std::string>{std::string(a.input.view()), std::string(b.input.view())}));
  EXPECT_TRUE(s().tokens.empty());

  // Nothing left and no account to get more from.
  try {
    runSync(io, engine->payWithToken(slotHex));
    FAIL();
  } catch (const service::ServiceError& e) {
    EXPECT_EQ(e.status, 402);
    EXPECT_EQ(e.message, kOutOfCredits);
  }

  // Four refusals; a spent token (409, left behind by a lost save) is dropped
  // without counting as one.
  spent.clear();
  statuses = {402, 409, 402, 402, 402};
  s().tokens = {a, b, a, b, a, b};
  try {
    runSync(io, engine->payWithToken(slotHex));
    FAIL();
  } catch (const service::ServiceError& e) {
    EXPECT_EQ(e.status, 402);
    EXPECT_EQ(e.message, kTokensRefused);
  }
  EXPECT_EQ(s().tokens.size(), 1u);
}

TEST_F(AccountsTest, CreditsCountTokensAndAccountsAndDistrustNegativeCounts) {
  s().tokens.assign(4, Token{"topup", std::string(64, '0'), std::string(128, '0')});
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  s().accounts = {Account{a, "topup", true, std::nullopt, std::nullopt},
                  Account{b, "plus", std::nullopt, std::nullopt, std::nullopt},
                  Account{c, "welcome", false, std::nullopt, std::nullopt}};
  relay.accounts[a] = Value::record({{"kind", "topup"}, {"credits", 30}, {"info", "topup"}});
  relay.accounts[b] = Value::record({{"kind", "plus"}, {"credits", -1000}, {"info", "p:x"}});
  // c is unknown: adds nothing and keeps its mark.
  int emits = 0;
  auto unsubscribe = engine->subscribe([&] { ++emits; });
  runSync(io, engine->refreshCredits());
  EXPECT_EQ(engine->status().credits, 34);
  EXPECT_EQ(s().accounts[0].empty, false);
  EXPECT_EQ(s().accounts[1].empty, true);
  EXPECT_EQ(s().accounts[2].empty, false);
  EXPECT_EQ(emits, 1);
  unsubscribe();
}

// Accounts that cannot be asked count with their last known figures, and
// the count says so (with the time of its oldest figure), after an unlock
// too; tokens drawn move credits from the account's figure to the tokens.
TEST(AccountsOffline, CreditsOfAccountsThatCannotBeAskedAreTheLastKnownFigures) {
  asio::io_context io;
  TempDir dir;
  ScriptedRelay relay;
  std::int64_t clock = kDec16;
  EngineOptions o = engineOptions(dir.path(), relay.server.url());
  o.clock = [&] { return clock; };
  auto engine = std::make_unique<ClientEngine>(io, o);
  runSync(io, engine->create(phraseOf(0x11), "passcode"));
  State& s = *engine->st();
  std::string a(64, 'a'), b(64, 'b');
  s.accounts = {Account{a, "welcome", std::nullopt, std::nullopt, std::nullopt},
                Account{b, "topup", std::nullopt, std::nullopt, std::nullopt}};
  relay.accounts[a] = Value::record({{"kind", "welcome"}, {"credits", 80}, {"info", "w:2026-12-16"}});
  relay.accounts[b] = Value::record({{"kind", "topup"}, {"credits", 30}, {"info", "topup"}});
  s.tokens.assign(4, Token{"topup", std::string(64, '0'), std::string(128, '0')});

  runSync(io, engine->refreshCredits());
  EXPECT_EQ(engine->status().credits, 114);
  EXPECT_FALSE(engine->status().creditsLastKnown);

  clock += kDay;
  relay.accountsDown = true;
  runSync(io, engine->refreshCredits());
  EXPECT_EQ(engine->status().credits, 114);  // not 4: the figures of a day ago
  EXPECT_TRUE(engine->status().creditsLastKnown);
  EXPECT_EQ(engine->status().creditsAt, kDec16);

  // After an unlock, before any account answered.
  runSync(io, engine->vault().flush());
  engine->lock();
  ASSERT_TRUE(runSync(io, engine->unlock("passcode")));
  EXPECT_EQ(engine->status().credits, 114);
  EXPECT_TRUE(engine->status().creditsLastKnown);
  EXPECT_EQ(engine->status().creditsAt, kDec16);

  // Tokens drawn from an account leave the count as it was.
  relay.accountsDown = false;
  runSync(io, engine->loadConfig());
  relay.accounts[a] = Value::record({{"kind", "welcome"}, {"credits", 80}, {"info", "w:2026-12-16"}});
  std::function<Task<void>()> draw = [&] { return engine->ensureTokens(10); };
  runSync(io, engine->run<void>(std::move(draw)));
  EXPECT_EQ(engine->st()->tokens.size(), 24u);
  relay.accountsDown = true;
  runSync(io, engine->refreshCredits());
  EXPECT_EQ(engine->status().credits, 24 + 0 + 30);  // the scripted relay answers "remaining" 0
  EXPECT_EQ(engine->status().creditsAt, kDec16);     // b's figure is the oldest
}

TEST(AccountsDevnet, FreeNameBringsTokensCreditsAndPaysForASlot) {
  DevnetProcess devnet({"--pow-bits", "4", "--welcome-credits", "50"});
  asio::io_context io;
  TempDir dir;
  auto engine = freshEngine(io, dir.path(), devnet.url());
  runSync(io, engine->loadConfig());
  std::string name = runSync(io, engine->registerFree(0));
  EXPECT_EQ(name, protocol::freeCodeName(engine->id()->ownerPub, 0));
  State& s = *engine->st();
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].kind, "welcome");
  EXPECT_EQ(s.tokens.size(), 20u);
  EXPECT_TRUE(s.bundleSec.value_or(false));
  runSync(io, engine->refreshCredits());
  EXPECT_EQ(engine->status().credits, 50);

  Bytes slot = protocol::randomBytes(1536);
  slot[0] = 1;
  Token first = s.tokens.front();
  std::string txid = runSync(io, engine->payWithToken(protocol::toHex(slot)));
  EXPECT_EQ(txid.size(), 64u);
  EXPECT_EQ(s.tokens.size(), 19u);
  // The same token again is refused as spent, dropped, and the next one pays.
  s.tokens.insert(s.tokens.begin(), first);
  EXPECT_EQ(runSync(io, engine->payWithToken(protocol::toHex(slot))).size(), 64u);
  EXPECT_EQ(s.tokens.size(), 18u);
}

}  // namespace
}  // namespace quillet::engine
