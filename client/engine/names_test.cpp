// Names: registration, finding and adopting own names on a restored device,
// resolving names to verified keys, and the name steps of maintenance;
// against the real devnet, and against a loopback indexer with scripted
// answers for entries the devnet never serves.
#include "client/protocol/names.h"

#include <gtest/gtest.h>

#include <mutex>

#include "client/engine/engine.h"
#include "client/engine/service_fixture.h"
#include "client/protocol/group.h"
#include "client/protocol/identity.h"
#include "client/protocol/slot.h"

namespace quillet::engine {
namespace {

using protocol::Value;
using namespace testing;

// Every engine made by the fixture reads this fixed clock, so each age test (the one-hour cache,
// checks made an hour ago, the retired prekey's term) is measured from one known instant.
constexpr std::int64_t kNow = 1'797'379'200'000;

// normalizeName trims the blanks, lower-cases, then drops a single leading "@": "  @LvAbC-12 \t"
// gives "@lvabc-12" and then "lvabc-12". validName allows 1 to 20 of a-z, 0-9 and "-" only, so
// "Abc" fails on the capital, "a_b" on the underscore and 21 z's on the length.
TEST(NameText, NormalisedAndChecked) {
  EXPECT_EQ(ClientEngine::normalizeName("  @LvAbC-12 \t"), "lvabc-12");
  EXPECT_EQ(ClientEngine::normalizeName("@@bob"), "@bob");  // one "@" only
  for (const std::string& good : std::vector<std::string>{"a", "abc-12", std::string(20, 'z')})
    EXPECT_TRUE(ClientEngine::validName(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"", "a b", "Abc", "a_b", "@bob", std::string(21, 'z'), "../x"})
    EXPECT_FALSE(ClientEngine::validName(bad)) << bad;
}

// A loopback indexer (and relay) with scripted registry and bundle answers.
class ScriptedIndex {
 public:
  // Held by the server handler and by set and takeAsked alike, so the answers map and the request
  // log are never touched from two places at once.
  std::mutex mu;
  std::map<std::string, Value> answers;  // index path -> answer
  std::vector<std::string> asked;
  // Logs each path it is asked for, then answers the scripted record with 200, or 404 "not found"
  // for any path never set; the lookup test expects that text as a failure.
  FixedServer server{[this](const FixedServer::Request& r) {
    std::lock_guard lock(mu);
    std::string path = indexPath(r);
    asked.push_back(path);
    auto it = answers.find(path);
    if (it == answers.end()) return error(404, "not found");
    return json(200, it->second);
  }};
  void set(const std::string& path, Value v) {
    std::lock_guard lock(mu);
    answers[path] = std::move(v);
  }
  // Hands back the log and empties it, so the next call sees only the requests made since; an
  // empty result proves an answer came from the cache.
  std::vector<std::string> takeAsked() {
    std::lock_guard lock(mu);
    return std::exchange(asked, {});
  }
};

// A registry entry as the indexer lists it, with the owner key in hex.
Value entry(const std::string& name, const Bytes& owner, std::int64_t expiry) {
  return Value::record({{"name", name}, {"owner", protocol::toHex(owner)}, {"expiry", expiry}});
}
// The path the engine asks for a name's registry bucket, built from the same nameBucket, so
// scripted answers land where the engine looks.
std::string bucketPath(const std::string& name) {
  return "/v1/registry/bucket/" + std::to_string(protocol::nameBucket(name));
}

// Members are built in declaration order: io, dir and index exist before make() runs for engine,
// which needs the directory and the server's URL.
class NamesTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TempDir dir;
  ScriptedIndex index;
  std::unique_ptr<ClientEngine> engine = make();
  // Built from a fixed seed, so its owner key, bundle tag and bucket are the same on every run.
  protocol::Identity peer = protocol::deriveIdentity(Bytes(64, 9));

  std::unique_ptr<ClientEngine> make() {
    EngineOptions o = engineOptions(dir.path(), index.server.url());
    o.clock = [] { return kNow; };
    auto e = std::make_unique<ClientEngine>(io, std::move(o));
    runSync(io, e->create(phraseOf(0x22), "passcode"));
    return e;
  }
  // Files every slot under the peer's tag, as fetchBundles expects before it opens any slot.
  Value bundlesOf(const std::vector<Bytes>& slots) {
    protocol::Array list;
    for (const auto& p : slots)
      list.push_back(
          Value::record({{"tag", protocol::toHex(protocol::bundleTag(peer.ownerPub))}, {"p", protocol::toHex(p)}}));
    return Value::record({{"bundles", Value(std::move(list))}});
  }
  // Dated in whole seconds (createdMs / 1000), the unit fetchBundle compares when it picks the
  // newest slot.
  Bytes bundleSlot(std::uint32_t spkId, std::int64_t createdMs) {
    return protocol::wrapBundleSlot(
        protocol::buildBundle(peer, protocol::derivePrekey(peer, spkId), static_cast<std::uint64_t>(createdMs / 1000)));
  }
  std::string bundlesPath() {
    return "/v1/bundles/" + std::to_string(protocol::bucketOf(protocol::bundleTag(peer.ownerPub)));
  }
};

// The slots carry prekeys 2 (5 s old), 3 (1 s old), a broken 9 dated now and 1 (25 hours old). The
// broken one fails to open and is dropped, so the newest left is prekey 3, though 9 is dated
// later.
TEST_F(NamesTest, FetchBundleTakesTheNewestSlotThatOpens) {
  Bytes forged = bundleSlot(9, kNow);
  forged[700] ^= 1;  // breaks the signature
  index.set(bundlesPath(), bundlesOf({bundleSlot(2, kNow - 5000), bundleSlot(3, kNow - 1000), forged,
                                      bundleSlot(1, kNow - 90'000'000)}));
  auto b = runSync(io, engine->fetchBundle(peer.ownerPub));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->spkId, 3u);
  // A bundle of another owner filed under this owner's tag does not count.
  protocol::Identity other = protocol::deriveIdentity(Bytes(64, 10));
  Bytes otherTag = protocol::bundleTag(other.ownerPub);
  index.set(
      "/v1/bundles/" + std::to_string(protocol::bucketOf(otherTag)),
      Value::record({{"bundles", protocol::Array{Value::record({{"tag", protocol::toHex(otherTag)},
                                                                {"p", protocol::toHex(bundleSlot(3, kNow))}})}}}));
  // The tag matches, but the slot does not open against the other owner's key, so nothing verifies
  // and the result is null.
  EXPECT_FALSE(runSync(io, engine->fetchBundle(other.ownerPub)));
}

// Each miss fails a different step of fetchContact: gone-1 has an all-zero owner, nokeys-1 has an
// owner with no bundles, and nobody has no entry in its bucket.
TEST_F(NamesTest, LookupResolvesOnlyOwnedNamesWithKeysAndCachesForAnHour) {
  Bytes zero(32, 0);
  index.set(bucketPath("bob-12"), Value::record({{"entries", protocol::Array{entry("bob-12", peer.ownerPub, 5000)}}}));
  index.set(bucketPath("gone-1"), Value::record({{"entries", protocol::Array{entry("gone-1", zero, 0)}}}));
  protocol::Identity keyless = protocol::deriveIdentity(Bytes(64, 11));
  index.set(bucketPath("nokeys-1"),
            Value::record({{"entries", protocol::Array{entry("nokeys-1", keyless.ownerPub, 0)}}}));
  index.set(bundlesPath(), bundlesOf({bundleSlot(4, kNow)}));
  index.set("/v1/bundles/" + std::to_string(protocol::bucketOf(protocol::bundleTag(keyless.ownerPub))),
            Value::record({{"bundles", protocol::Array{}}}));
  index.set(bucketPath("nobody"), Value::record({{"entries", protocol::Array{}}}));

  EXPECT_FALSE(runSync(io, engine->lookup("gone-1")));
  EXPECT_FALSE(runSync(io, engine->lookup("nokeys-1")));
  EXPECT_FALSE(runSync(io, engine->lookup("nobody")));
  // An indexer failure is not "not found": it reaches the caller.
  EXPECT_EQ(failureOf(io, engine->lookup("unscripted")), "not found");

  // Normalised to "bob-12" before the bucket is asked for, so the blanks, the "@" and the capital
  // all resolve.
  auto c = runSync(io, engine->lookup("  @Bob-12 "));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->owner.hex(), protocol::toHex(peer.ownerPub));
  EXPECT_EQ(c->name, "bob-12");
  EXPECT_EQ(c->idXPub, peer.idXPub);
  EXPECT_EQ(c->expiry, 5000);
  // The contact is stored with checked = kNow; with the clock fixed, now minus checked is 0, under
  // the hour, so the next plain lookup needs no request.
  ASSERT_TRUE(engine->st()->contacts.find(c->owner));
  // Clears the requests of the first lookup so that only the cached lookup's are counted.
  index.takeAsked();
  EXPECT_TRUE(runSync(io, engine->lookup("bob-12")));
  EXPECT_TRUE(index.takeAsked().empty());  // from the cache
  // force skips the cache and asks the registry again.
  EXPECT_TRUE(runSync(io, engine->lookup("bob-12", true)));
  EXPECT_FALSE(index.takeAsked().empty());
}

// The free code names 0 to 2 are scripted as empty buckets; code 0 is then given to the peer and
// code 2 to this owner, and only code 2 is expected back, with its number 2.
TEST_F(NamesTest, FindMyNamesCountsOnlyEntriesOfThisOwner) {
  Bytes mine = engine->id()->ownerPub;
  std::string code0 = protocol::freeCodeName(mine, 0), code2 = protocol::freeCodeName(mine, 2);
  for (int n = 0; n < 3; ++n) {
    std::string code = protocol::freeCodeName(mine, n);
    index.set(bucketPath(code), Value::record({{"entries", protocol::Array{}}}));
  }
  index.set(bucketPath(code0), Value::record({{"entries", protocol::Array{entry(code0, peer.ownerPub, 0)}}}));
  index.set(bucketPath(code2), Value::record({{"entries", protocol::Array{entry(code2, mine, 0)}}}));
  // The owner query fails (404 here): ignored.
  auto found = runSync(io, engine->findMyNames());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, code2);
  EXPECT_EQ(found[0].n, 2);

  // Once the owner query answers, "ann-42" is expected as a second name without a code number,
  // "Bad Name" is not, and code 2 is not listed twice.
  index.set("/v1/registry/owner/" + engine->ownerHex(),
            Value::record({{"entries", protocol::Array{Value::record({{"name", code2}, {"expiry", std::int64_t{0}}}),
                                                       Value::record({{"name", "ann-42"}, {"expiry", 9000}}),
                                                       Value::record({{"name", "Bad Name"}, {"expiry", 1}})}}}));
  found = runSync(io, engine->findMyNames());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].name, "ann-42");
  EXPECT_EQ(found[1].expiry, 9000);
  EXPECT_FALSE(found[1].n);
}

// With tip 10,000 and expiry 5000, plusActive holds (5000 > 1 and 10,000 <= 5000 + 25,920,000), so
// the second remember keeps "bob-12" and its expiry.
TEST_F(NamesTest, RememberKeepsAnActiveChosenName) {
  State& s = *engine->st();
  OwnerKey owner = OwnerKey::of(peer.ownerPub);
  s.tipDaa = 10'000;
  engine->remember(Contact{owner, "bob-12", peer.idXPub, std::nullopt, 5000, kNow});
  engine->remember(Contact{owner, "lvaaaaaaaa", peer.idXPub, std::nullopt, 0, kNow});
  EXPECT_EQ(s.contacts.find(owner)->name, "bob-12");
  EXPECT_EQ(s.contacts.find(owner)->expiry, 5000);
  // 25,925,001 is one past 5000 + 25,920,000, so the term has lapsed and the newly resolved name
  // replaces it.
  s.tipDaa = 5000 + 25'920'001;  // the term is over
  engine->remember(Contact{owner, "lvaaaaaaaa", peer.idXPub, std::nullopt, 0, kNow});
  EXPECT_EQ(s.contacts.find(owner)->name, "lvaaaaaaaa");
}

// me-12 was never checked, so it is due; fresh-1 was checked a second ago, so it is not. bob-12
// (checked at 0) is due, and eve-12, checked exactly 3,600,000 ms ago, is due as well, since the
// skip needs less than an hour.
TEST_F(NamesTest, MaintenanceReadsTipOwnNamesAndContacts) {
  State& s = *engine->st();
  OwnerKey owner = OwnerKey::of(peer.ownerPub);
  Bytes mine = engine->id()->ownerPub;
  s.names = {OwnName{"me-12", 0, std::nullopt, std::nullopt}, OwnName{"fresh-1", 0, std::nullopt, kNow - 1000}};
  s.contacts.set(owner, Contact{owner, "bob-12", peer.idXPub, std::nullopt, 0, 0});
  protocol::Identity thief = protocol::deriveIdentity(Bytes(64, 12));
  OwnerKey other = OwnerKey::of(thief.ownerPub);
  s.contacts.set(other, Contact{other, "eve-12", thief.idXPub, std::nullopt, 0, kNow - 3'600'000});
  index.set("/v1/tip", Value::record({{"daa", 777}}));
  index.set(bucketPath("me-12"), Value::record({{"entries", protocol::Array{entry("me-12", mine, 9000)}}}));
  index.set(bucketPath("bob-12"), Value::record({{"entries", protocol::Array{entry("bob-12", peer.ownerPub, 8000)}}}));
  // eve-12 is now held by someone else: its expiry is not copied.
  index.set(bucketPath("eve-12"), Value::record({{"entries", protocol::Array{entry("eve-12", peer.ownerPub, 7000)}}}));
  // A member known only from a group state, which suggests two names: the
  // registry holds the second for that key.
  protocol::Identity member = protocol::deriveIdentity(Bytes(64, 13));
  OwnerKey memberHex = OwnerKey::of(member.ownerPub);
  // A nameless contact, so maintenance tries the names the groups list for this key: "bob-12" from
  // group 1 and "carl-1" from group 2.
  s.contacts.set(memberHex, Contact{memberHex, "", member.idXPub, std::nullopt, 0, 0});
  Bytes mine32 = engine->id()->ownerPub;
  for (auto [gid, suggested] : {std::pair{1, "bob-12"}, std::pair{2, "carl-1"}}) {
    protocol::GroupRecord g;
    g.state =
        protocol::GroupState{Bytes(16, static_cast<std::uint8_t>(gid)),
                             1,
                             mine32,
                             {{mine32, engine->id()->idXPub, "me-12"}, {member.ownerPub, member.idXPub, suggested}}};
    s.groups.set(GroupId::of(g.state.groupId), g);
  }
  // Only carl-1 is held for this member's key; bob-12 belongs to the peer, so whichever order the
  // groups are read in, carl-1 is the one confirmed.
  index.set(bucketPath("carl-1"), Value::record({{"entries", protocol::Array{entry("carl-1", member.ownerPub, 1)}}}));
  // maintainNames expects the serial queue, so it is run through engine->run rather than called
  // directly.
  std::function<Task<void>()> pass = [&] { return engine->maintainNames(); };
  runSync(io, engine->run<void>(std::move(pass)));
  EXPECT_EQ(s.tipDaa, 777);
  EXPECT_EQ(s.names[0].expiry, 9000);
  EXPECT_EQ(s.names[0].checked, kNow);
  EXPECT_EQ(s.names[1].checked, kNow - 1000);  // checked less than an hour ago: not asked
  EXPECT_EQ(s.contacts.find(owner)->expiry, 8000);
  // A name the registry no longer holds for the contact is not theirs to show.
  EXPECT_EQ(s.contacts.find(other)->name, "");
  EXPECT_EQ(s.contacts.find(other)->expiry, 0);
  EXPECT_EQ(s.contacts.find(other)->checked, kNow);
  EXPECT_EQ(s.contacts.find(memberHex)->name, "carl-1");
  EXPECT_EQ(s.contacts.find(memberHex)->expiry, 1);
  EXPECT_EQ(s.contacts.find(memberHex)->checked, kNow);
  // myPlus needs a name in use. With "me-12" (expiry 9000) at tip 777, 9000 > 1, 777 > 0 and 777
  // <= 9000 + 25,920,000, so the name is paid.
  EXPECT_FALSE(engine->myPlus());  // no name in use
  s.name = "me-12";
  EXPECT_TRUE(engine->myPlus());
}

TEST(NamesDevnet, RegisterThenRestoreOnAnotherProfileAndResolve) {
  DevnetProcess devnet({"--pow-bits", "4"});
  asio::io_context io;
  TempDir dirA, dirB, dirC;
  std::vector<std::string> texts;
  std::string name;
  std::string owner;
  {
    // Engines a and b are built from the same phrase seed, so they share an owner key; c below
    // uses another.
    auto a = freshEngine(io, dirA.path(), devnet.url(), 0x33);
    runSync(io, a->loadConfig());
    EXPECT_TRUE(runSync(io, a->findMyNames()).empty());
    name = runSync(io, a->registerFree(0, [&](const std::string& t) { texts.push_back(t); }));
    owner = a->ownerHex();
    EXPECT_EQ(*a->st()->name, name);
    // Registering again is refused by the relay; nothing changes here.
    EXPECT_FALSE(failureOf(io, a->registerFree(0)).empty());
    EXPECT_EQ(a->st()->names.size(), 1u);
    // A re-roll outside 0 to 2 fails with this message.
    EXPECT_EQ(failureOf(io, a->registerFree(3)), "re-roll must be 0, 1 or 2");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Getting a puzzle from the doorman…", "Solving the anti-spam puzzle on this device…",
                       "Registering your name on the Kaspa testnet…", "Publishing your public keys…"}));

  auto b = freshEngine(io, dirB.path(), devnet.url(), 0x33);
  auto found = runSync(io, b->findMyNames());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, name);
  EXPECT_EQ(found[0].n, 0);
  // Adopting finds prekey 1 published by a and continues the numbering after it.
  runSync(io, b->adoptNames(found));
  std::function<Task<void>()> drain = []() -> Task<void> { co_return; };
  // The queue is serial, so this empty task finishing means the publication queued before it has
  // finished too.
  runSync(io, b->run<void>(std::move(drain)));  // the publication queued by adoptNames
  State& s = *b->st();
  EXPECT_EQ(*s.name, name);
  EXPECT_EQ(s.spkId, 2);  // continues after the published prekey 1
  ASSERT_EQ(s.oldSpks.size(), 1u);
  EXPECT_EQ(s.oldSpks[0].id, 1);
  // The retired prekey stays valid for seven days; six days leaves room for the time the test
  // itself takes.
  EXPECT_GT(s.oldSpks[0].until, b->now() + 6 * 86'400'000);
  ASSERT_EQ(s.accounts.size(), 1u);  // the welcome account of claim 0
  EXPECT_EQ(s.accounts[0].kind, "welcome");
  EXPECT_EQ(s.acctIndex, 1);
  EXPECT_TRUE(s.bundleSec.value_or(false));

  auto c = freshEngine(io, dirC.path(), devnet.url(), 0x44);
  auto contact = runSync(io, c->lookup("@" + name));
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->owner.hex(), owner);
  // Both a's and b's bundles sit under the same tag; the lookup takes the later-created one, b's
  // prekey 2.
  EXPECT_EQ(contact->bundle->spkId, 2u);  // the restored device's newer bundle
}

// A sign-up interrupted while the service was down leaves a sealed vault
// without a name; the next unlock's resumeSetup finishes it: proof of work,
// name, bundle, tokens, with progress.
TEST(NamesDevnet, ResumeSetupFinishesASignUpInterruptedWhileTheServiceWasDown) {
  DevnetProcess devnet({"--pow-bits", "4"});
  asio::io_context io;
  TempDir dir;
  {
    // With nothing listening, resumeSetup fails and the setup is still unfinished; flush writes
    // the vault so the second engine can unlock it.
    auto e = freshEngine(io, dir.path(), "http://127.0.0.1:9", 0x55);  // nothing listens there
    EXPECT_TRUE(e->setupUnfinished());
    std::string failed = failureOf(io, e->resumeSetup());
    EXPECT_EQ(failed.rfind("the service cannot be reached (", 0), 0u) << failed;
    EXPECT_TRUE(e->setupUnfinished());
    runSync(io, e->vault().flush());
  }
  // Built without freshEngine, so it opens the vault flushed above instead of creating one.
  auto e = std::make_unique<ClientEngine>(io, engineOptions(dir.path(), devnet.url()));
  ASSERT_TRUE(runSync(io, e->unlock("passcode")));
  ASSERT_TRUE(e->setupUnfinished());
  std::vector<std::string> texts;
  std::string name = runSync(io, e->resumeSetup([&](const std::string& t) { texts.push_back(t); }));
  // The resumed sign-up registers free code name 0 of this owner key.
  EXPECT_EQ(name, protocol::freeCodeName(e->id()->ownerPub, 0));
  EXPECT_FALSE(e->setupUnfinished());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Looking for your names in the registry…", "Getting a puzzle from the doorman…",
                                      "Solving the anti-spam puzzle on this device…",
                                      "Registering your name on the Kaspa testnet…", "Publishing your public keys…"}));
  State& s = *e->st();
  EXPECT_TRUE(s.bundleSec.value_or(false));
  EXPECT_EQ(s.tokens.size(), 20u);
  // Finished: a second call only names the name.
  texts.clear();
  // Nothing is asked and no progress is reported; the stored name comes back.
  EXPECT_EQ(runSync(io, e->resumeSetup([&](const std::string& t) { texts.push_back(t); })), name);
  EXPECT_TRUE(texts.empty());
}

// The relay took the registration but the program closed before it was
// stored: resuming finds the name in the registry and adopts it (with the
// welcome account) instead of registering again, which the relay refuses.
TEST(NamesDevnet, ResumeSetupAdoptsANameTheRelayAlreadyRegistered) {
  DevnetProcess devnet({"--pow-bits", "4"});
  asio::io_context io;
  TempDir dirA, dirB;
  std::string name;
  {
    auto a = freshEngine(io, dirA.path(), devnet.url(), 0x66);
    runSync(io, a->loadConfig());
    name = runSync(io, a->registerFree(0));
  }
  auto b = freshEngine(io, dirB.path(), devnet.url(), 0x66);  // the same phrase, the registration not stored
  // The same name comes back: it is found in the registry, not registered again.
  EXPECT_EQ(runSync(io, b->resumeSetup()), name);
  std::function<Task<void>()> drain = []() -> Task<void> { co_return; };
  // Waits for the work adoption queued, as in the test above, before the state is read.
  runSync(io, b->run<void>(std::move(drain)));
  State& s = *b->st();
  EXPECT_EQ(*s.name, name);
  ASSERT_EQ(s.accounts.size(), 1u);
  EXPECT_EQ(s.accounts[0].kind, "welcome");
}

}  // namespace
}  // namespace quillet::engine
