/*
 * Tests the client engine against a temporary profile and an io_context it drives itself, with the
 * wall clock replaced by the fixture's `clock` field so each test can move time by hand.
 * CountingEngine replaces the poll and maintenance coroutines with counters, so the timer tests
 * measure only how often the engine schedules them. The tests cover these areas: creating and
 * unlocking a profile from a phrase, the one-at-a-time task queue, listeners and deferred vault
 * writes, conversation bookkeeping, the paid-name rule, the profile lock, watch caching, and the
 * stored text form of enumerated states.
 */
#include "client/engine/engine.h"

#include <gtest/gtest.h>

#include "client/engine/test_support.h"
#include "client/protocol/bip39.h"
#include "client/protocol/names.h"
#include "client/protocol/test_support.h"

namespace quillet::engine {
namespace {

using testing::runFor;
using testing::runSync;
using testing::TempDir;

// A valid phrase built from fixed entropy, so every test derives the same seed and identity.
const std::string kPhrase(protocol::bip39::entropyToMnemonic(Bytes(32, 0x11)).view());

// Counts the poll and maintenance steps instead of running them.
class CountingEngine : public ClientEngine {
 public:
  using ClientEngine::ClientEngine;
  // Incremented on each scheduled run; read directly by TimersStartStopAndDouble.
  int polls = 0, passes = 0;

 protected:
  Task<void> poll() override {
    ++polls;
    co_return;
  }
  Task<void> maintenance() override {
    ++passes;
    co_return;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TempDir dir;
  // Milliseconds, returned by the engine's clock callback; tests add to it to move time without
  // waiting.
  std::int64_t clock = 1'700'000'000'000;
  std::unique_ptr<CountingEngine> engine;

  void SetUp() override { engine = make(); }
  // Each call opens a new engine on the same profile directory, which
  // SecondEngineOnTheSameProfileIsRefused relies on.
  std::unique_ptr<CountingEngine> make() {
    EngineOptions o;
    o.profileDir = dir.path();
    o.clock = [this] { return clock; };
    // A low scrypt cost keeps each vault key derivation cheap across the many create and unlock
    // calls.
    o.vault.scryptN = 1024;
    o.vault.checkSaves = true;
    // These intervals set the lower bounds in TimersStartStopAndDouble: 230 ms allows at least 5
    // polls and 3 passes.
    o.pollInterval = std::chrono::milliseconds(20);
    o.maintenanceInterval = std::chrono::milliseconds(50);
    return std::make_unique<CountingEngine>(io, std::move(o));
  }
};

TEST_F(EngineTest, CreateRefusesBadPhrases) {
  std::string words = kPhrase;
  // Each bad phrase breaks exactly one property: the word count (23 words), the spacing (a doubled
  // space after the first word), the checksum (the last word replaced), or the vocabulary (an
  // unknown word in front).
  std::string lastDropped = words.substr(0, words.rfind(' '));
  std::string doubled = words;
  doubled.insert(words.find(' '), " ");
  // The replacement last word is chosen to differ from the real one, so this phrase always has a
  // wrong checksum.
  std::string wrongChecksum = words.substr(0, words.rfind(' ')) + (words.ends_with(" zoo") ? " abandon" : " zoo");
  for (const std::string& bad : {lastDropped, doubled, wrongChecksum, "zzz " + lastDropped}) {
    try {
      runSync(io, engine->create(bad, "pw"));
      ADD_FAILURE() << bad;
    } catch (const EngineError& e) {
      EXPECT_STREQ(e.what(), "not a valid 24-word phrase");
    }
  }
  // No refused phrase may leave a vault behind.
  EXPECT_FALSE(runSync(io, engine->vault().exists()));
}

TEST_F(EngineTest, CreateBuildsTheInitialStateAndUnlockDerivesTheIdentity) {
  runSync(io, engine->create(kPhrase, "pw"));
  State* s = engine->st();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->v, 1);
  EXPECT_EQ(s->mnemonic, kPhrase);
  EXPECT_EQ(s->seed, protocol::bip39::mnemonicToSeed(kPhrase));
  EXPECT_FALSE(s->name);
  EXPECT_EQ(s->spkId, 1);
  EXPECT_EQ(s->spkAt, clock);
  // The start point is set one minute before creation and the first cover send ten minutes after
  // it, both measured from the injected clock.
  EXPECT_EQ(s->since, clock - 60'000);
  EXPECT_TRUE(s->cover.on);
  EXPECT_EQ(s->cover.perDay, 4);
  EXPECT_EQ(s->cover.next, clock + 600'000);
  // The day text is the UTC day of the injected clock.
  EXPECT_EQ(s->cover.day, "2023-11-14");
  std::string owner = engine->ownerHex();
  EXPECT_EQ(owner, protocol::toHex(protocol::deriveIdentity(s->seed).ownerPub));

  // Locking drops the decrypted state and the identity; unlocking must rebuild both from the
  // vault.
  engine->lock();
  EXPECT_EQ(engine->st(), nullptr);
  EXPECT_EQ(engine->ownerHex(), "");
  // A wrong password returns false rather than throwing, and leaves the engine locked.
  EXPECT_FALSE(runSync(io, engine->unlock("wrong")));
  EXPECT_EQ(engine->st(), nullptr);
  ASSERT_TRUE(runSync(io, engine->unlock("pw")));
  EXPECT_EQ(engine->ownerHex(), owner);
  // The signed prekey is derived again from the identity using the stored prekey id 1.
  EXPECT_EQ(engine->spk().xPub, protocol::derivePrekey(*engine->id(), 1).xPub);
}

TEST_F(EngineTest, QueueRunsTasksOneAtATimeInOrder) {
  std::vector<std::string> log;
  asio::steady_timer gate(io);
  // Each slow task logs when it starts and when it ends, so any overlap between tasks would appear
  // in the log.
  auto slow = [&](std::string name, int ms) -> std::function<Task<int>()> {
    return [&, name, ms]() -> Task<int> {
      log.push_back(name + " start");
      asio::steady_timer t(io, std::chrono::milliseconds(ms));
      co_await t.async_wait(asio::use_awaitable);
      log.push_back(name + " end");
      co_return ms;
    };
  };
  // The `co_return` makes this lambda a coroutine, so the throw happens while the queue runs the
  // task, not when it is submitted.
  std::function<Task<int>()> failing = [&]() -> Task<int> {
    log.push_back("fail");
    throw EngineError("boom");
    co_return 0;
  };
  auto all = [&]() -> Task<void> {
    // Submitted in this order; the long first task must not be overtaken.
    engine->submit<int>(slow("a", 30));
    // A submitted task's failure is not passed to anyone, so the `run` that follows is not
    // affected by it.
    engine->submit<int>(failing);
    int b = co_await engine->run<int>(slow("b", 1));
    EXPECT_EQ(b, 1);
    bool threw = false;
    try {
      co_await engine->run<int>(failing);
    } catch (const EngineError&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  };
  runSync(io, all());
  // Strict FIFO with no overlap: "a" finishes before the first "fail" starts, although "b" is
  // shorter than "a".
  EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "fail", "b start", "b end", "fail"}));
}

TEST_F(EngineTest, EmitCallsListenersAtOnceAndWritesLater) {
  runSync(io, engine->create(kPhrase, "pw"));
  std::vector<int> calls;
  auto off1 = engine->subscribe([&] { calls.push_back(1); });
  auto off2 = engine->subscribe([&] { calls.push_back(2); });
  std::uint64_t writes = engine->vault().writes();
  engine->st()->tipDaa += 1;  // a change: a write with nothing changed writes nothing
  // Listeners run synchronously in the order they subscribed, but the vault write is deferred.
  engine->emit();
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(engine->vault().writes(), writes);
  // 600 ms is long enough for the deferred write to happen, and exactly one write results.
  runFor(io, std::chrono::milliseconds(600));
  EXPECT_EQ(engine->vault().writes(), writes + 1);
  // The returned function unsubscribes; only listener 2 hears the next emit.
  off1();
  engine->emit();
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
  off2();
}

TEST_F(EngineTest, TimersStartStopAndDouble) {
  runSync(io, engine->create(kPhrase, "pw"));
  engine->start();
  runFor(io, std::chrono::milliseconds(230));
  int polls = engine->polls, passes = engine->passes;
  EXPECT_GE(polls, 5);   // one at once plus one per 20 ms
  EXPECT_GE(passes, 3);  // one at once plus one per 50 ms
  engine->stop();
  runFor(io, std::chrono::milliseconds(100));
  int stoppedPolls = engine->polls;
  runFor(io, std::chrono::milliseconds(100));
  // After stop, no more polls run: the count stays fixed across a further 100 ms.
  EXPECT_EQ(engine->polls, stoppedPolls);

  // A second start without a stop adds a second timer instead of replacing the first, so polls
  // come roughly twice as often.
  engine->start();
  engine->start();  // without stop: both run
  int before = engine->polls;
  runFor(io, std::chrono::milliseconds(500));
  // One timer fires at most 25 times in 500 ms, plus the poll at start.
  EXPECT_GT(engine->polls - before, 26);
  engine->stop();
}

TEST_F(EngineTest, ConversationsAndPush) {
  runSync(io, engine->create(kPhrase, "pw"));
  OwnerKey peer = *OwnerKey::parse(std::string(64, 'a'));
  // A conversation is created on first access; its title is "unknown" until the peer is a contact.
  Conversation& unknown = engine->dmConvo(peer);
  EXPECT_EQ(unknown.title, "unknown");
  EXPECT_EQ(unknown.kind, "dm");
  EXPECT_EQ(unknown.updated, clock);

  Contact c;
  c.owner = *OwnerKey::parse(std::string(64, 'b'));
  c.name = "bea";
  engine->st()->contacts.set(c.owner, c);
  Conversation& known = engine->dmConvo(c.owner);
  // A known contact's name gives the title, with an "@" in front.
  EXPECT_EQ(known.title, "@bea");

  clock += 1000;
  // Only message 01 counts as unread: 02 is from me, 03 has its last field set, and 04 is pushed
  // with the unread flag off.
  engine->push(known, Message{"01", c.owner, "hi", clock, clock, std::nullopt, std::nullopt});
  engine->push(known, Message{"02", Sender::me(), "yo", clock, clock, "sent", std::nullopt});
  engine->push(known, Message{"03", c.owner, "note", clock, clock, std::nullopt, true});
  engine->push(known, Message{"04", c.owner, "quiet", clock, clock, std::nullopt, std::nullopt}, false);
  EXPECT_EQ(known.unread, 1);
  EXPECT_EQ(known.msgs.size(), 4u);
  clock += 1000;
  // A message whose id "01" is already present is dropped: the count, the updated time and the
  // unread count all stay as they were.
  engine->push(known, Message{"01", c.owner, "again", clock, clock, std::nullopt, std::nullopt});
  EXPECT_EQ(known.msgs.size(), 4u);
  EXPECT_EQ(known.updated, clock - 1000);  // a duplicate changes nothing
  EXPECT_EQ(known.unread, 1);
}

TEST_F(EngineTest, GroupTitles) {
  runSync(io, engine->create(kPhrase, "pw"));
  protocol::testing::Person other("olga", 0x61);
  const protocol::Identity& me = *engine->id();
  protocol::GroupRecord g;
  g.state.groupId = Bytes(16, 1);
  g.state.admin = me.ownerPub;
  // A group title names the other member; the member's own display name in the group state is
  // ignored.
  g.state.members = {{me.ownerPub, me.idXPub, "me"}, {other.id.ownerPub, other.id.idXPub, "olga"}};
  // The state's name for a member is only the admin's word: not shown.
  EXPECT_EQ(engine->groupConvo(g).title, protocol::shortOwner(other.ownerHex()));
  Contact c;
  c.owner = OwnerKey::of(other.id.ownerPub);
  c.name = "olga-77";
  engine->st()->contacts.set(c.owner, c);
  EXPECT_EQ(engine->groupConvo(g).title, "@olga-77");
  g.state.members.pop_back();
  // When no member other than me is left, the title falls back to "Group".
  EXPECT_EQ(engine->groupConvo(g).title, "Group");
}

TEST_F(EngineTest, PaidNameRule) {
  struct Case {
    std::int64_t expiry, tip;
    bool paid;
  } cases[] = {{1, 100, false},
               {0, 100, false},
               {5000, 0, false},
               {5000, 5000 + 25'920'000, true},
               {5000, 5001 + 25'920'000, false},
               {5000, 10, true}};
  // The cases pin the rule: an expiry of 0 or 1 is never paid, and neither is a tip of 0;
  // otherwise the name counts as paid while tip ≤ expiry + 25,920,000, so a tip one past that
  // limit is not paid.
  for (const auto& c : cases) EXPECT_EQ(ClientEngine::plusActive(c.expiry, c.tip), c.paid) << c.expiry << " " << c.tip;
}

// The fixture's engine already holds the profile, so a second engine on the same directory throws
// ProfileBusy.
TEST_F(EngineTest, SecondEngineOnTheSameProfileIsRefused) { EXPECT_THROW(make(), ProfileBusy); }

TEST_F(EngineTest, WatchingIsCachedUntilTheSessionAdvances) {
  runSync(io, engine->create(kPhrase, "pw"));
  protocol::testing::Person a("ann", 0x71), b("ben", 0x72);
  auto started = protocol::startFirstContact(a.id, "ann", b.bundle, {}, 0);
  SessionEntry entry{started.session, Bytes(16, 0), nullptr, std::nullopt};
  const Watch& w = engine->watching(entry);
  // A watch holds 64 tag entries; asking again for the same session returns the same object, not a
  // rebuilt one.
  EXPECT_EQ(w.list.size(), 64u);
  EXPECT_EQ(&engine->watching(entry), &w);
  EXPECT_TRUE(w.contains(protocol::toHex(w.list[5].tag)));
}

// Stored texts of states and kinds. Those the relay reports keep a text this
// client does not know, byte for byte; those only this client writes refuse
// one as damage, and so does a record holding it.
template <class R>
bool readsWith(R record, const char* member, const char* text) {
  // The record is converted to its generic form, the named member is overwritten with raw text,
  // and the record is read back; the result says whether that text was accepted.
  Value v = toValue(record);
  v.getRecord()->set(member, Value(std::string(text)));
  return fromValue(v, record);
}

// The text mappings are constexpr, so they are checked at compile time; "read" is not a message
// state.
static_assert(ConvoKind("group") == ConvoKind::Group && ConvoKind(ConvoKind::Dm).text() == "dm");
static_assert(!MessageState::fromText("read") && SlotState::fromText("spent") == SlotState::Spent);

TEST(StoredTexts, ReportedTextsRoundTripAndOwnOnesMustBeKnown) {
  State s = initialState(kPhrase, Bytes(64, 7), 1'700'000'000'000);
  // "gift" is not a known account kind: it reads as Other but keeps its text, so the next save
  // writes it back unchanged.
  s.accounts.push_back(
      Account{std::string(64, 'a'), AccountKind::fromText("gift"), std::nullopt, std::nullopt, std::nullopt});
  s.accounts.push_back(Account{std::string(64, 'b'), AccountKind::Welcome, std::nullopt, std::nullopt, std::nullopt});
  Order o;
  o.kind = OrderKind::Renew;
  o.status = OrderStatus::fromText("expired");
  s.orders.push_back(o);
  s.pool.emplace().order.emplace().status = JoinStatus::fromText("refunded");
  Bytes packed = packState(s);
  std::optional<State> back = unpackState(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->accounts[0].kind, AccountKind::Other);
  EXPECT_EQ(back->accounts[0].kind.text(), "gift");
  EXPECT_EQ(back->accounts[1].kind, AccountKind::Welcome);
  EXPECT_EQ(back->orders[0].status.text(), "expired");
  EXPECT_EQ(back->pool->order->status.text(), "refunded");
  // Packing what was unpacked gives identical bytes, so unknown reported texts survive a save.
  EXPECT_EQ(packState(*back), packed);

  EXPECT_TRUE(readsWith(Account{}, "kind", ""));
  EXPECT_TRUE(readsWith(PoolOrder{}, "status", "joined"));
  Message own;
  own.from = Sender::me();
  EXPECT_TRUE(readsWith(own, "state", "failed"));
  // A message state is an own text: an unknown one makes the whole message unreadable.
  EXPECT_FALSE(readsWith(own, "state", "read"));
  EXPECT_FALSE(readsWith(Conversation{}, "kind", "channel"));
  EXPECT_FALSE(readsWith(Order{}, "kind", "gift"));
  EXPECT_FALSE(readsWith(PoolSlotRecord{}, "state", "batching"));
  // Matching is case-sensitive: "Dm" is refused although "dm" is valid.
  EXPECT_FALSE(readsWith(Conversation{}, "kind", "Dm"));
}

}  // namespace
}  // namespace quillet::engine
