// Delivery through faults: a message that its sender shows as sent arrives,
// once, in order, whatever failed on the way (a lookup that failed for a
// while, an answer lost after the relay took the slot, a crash after it, a
// contact who restored their account, a profile copied or rolled back).
#include <gtest/gtest.h>

#include <mutex>

#include "client/engine/engine.h"
#include "client/engine/fault_proxy.h"
#include "client/engine/messaging_fixture.h"
#include "client/protocol/content.h"
#include "client/protocol/ratchet.h"
#include "client/protocol/slot.h"

namespace quillet::engine {
namespace {

using namespace testing;

using Delivery = Messaging;

// Copies of a profile's database after each committed write: every state a
// crash could leave behind.
struct Snapshots {
  TempDir dir;
  std::mutex mutex;
  int count = 0;
  void take(const std::filesystem::path& db) {
    std::lock_guard lock(mutex);
    auto to = dir.path() / std::to_string(count++);
    std::filesystem::create_directories(to);
    for (const char* suffix : {"", "-wal"}) {
      std::filesystem::path from = db.string() + suffix;
      if (std::filesystem::exists(from)) std::filesystem::copy_file(from, to / ("quillet.db" + std::string(suffix)));
    }
  }
  int size() {
    std::lock_guard lock(mutex);
    return count;
  }
};

std::optional<State> openState(asio::io_context& io, const std::filesystem::path& dir) {
  VaultOptions o;
  o.scryptN = 1024;
  o.checkSaves = true;
  Vault v(io.get_executor(), dir, o);
  if (!runSync(io, v.unlock("passcode"))) return std::nullopt;
  return *v.data();
}

const Message* findText(const State& s, const std::string& text) {
  for (const auto& [id, c] : s.convos)
    for (const auto& m : c.msgs)
      if (m.from.isMe() && m.text == text) return &m;
  return nullptr;
}

FaultProxy::Answer failure(int status) { return FaultProxy::Answer{status, "{\"error\":\"busy\"}"}; }

// The text of the last message that reached the person, or "".
std::string lastGot(const Person& p) { return p.got.empty() ? "" : p.got.back().text; }

// A send is one durable step: the first write that holds the message holds
// every slot of it (all group members; a first contact and the text behind
// it), so a crash can never leave it half queued and later shown as sent.
TEST_F(Delivery, TheFirstWriteOfASendHoldsAllOfItsSlots) {
  auto snaps = std::make_shared<Snapshots>();
  Person& b = join();
  Person& c = join();
  Person& d = join();
  Person& e = join();
  tweak = [snaps](EngineOptions& o) {
    o.vault.afterWrite = [snaps](const std::filesystem::path& db) { snaps->take(db); };
  };
  Person& a = join();
  tweak = nullptr;
  ConvoId g = runSync(io, a->createGroup({b.name, c.name, d.name}));
  sync();
  std::string longText(300, 'x');
  struct Case {
    ConvoId convo;
    std::string text;
    std::size_t slots;
  };
  std::vector<Case> cases{{g, "to everyone", 3}, {chat(a, e), longText, 2}};
  for (const auto& k : cases) say(a, k.convo, k.text);
  runFor(io, std::chrono::milliseconds(600));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text.substr(0, 12));
    bool seen = false;
    for (int i = 0; i < snaps->size() && !seen; ++i) {
      auto s = openState(io, snaps->dir.path() / std::to_string(i));
      ASSERT_TRUE(s);
      const Message* m = findText(*s, k.text);
      if (!m) continue;
      seen = true;
      std::size_t linked = std::count_if(s->outbox.begin(), s->outbox.end(),
                                         [&](const OutboxEntry& o) { return o.msg && o.msg->id == m->id; });
      EXPECT_EQ(linked, k.slots) << "write " << i;
    }
    EXPECT_TRUE(seen);
  }
  sync();
  for (Person* p : {&b, &c, &d}) EXPECT_EQ(p->texts(g).back(), "to everyone");
  EXPECT_EQ(e.texts(e.dmWith(a)->id), std::vector<std::string>{longText});
}

// A first contact whose sender's name cannot be looked up for a while (the
// service answers 503 or 429) is tried again by later polls, and arrives once.
TEST_F(Delivery, AFirstContactWaitsOutAFailingLookup) {
  for (int status : {503, 429}) {
    SCOPED_TRACE(status);
    FaultProxy proxy(devnet_->url());
    Person& a = join();
    Person& b = join(proxy.url());
    proxy.fault([status](const FaultProxy::Request& r) -> std::optional<FaultProxy::Answer> {
      if (r.target.find("/v1/registry/") != std::string::npos) return failure(status);
      return std::nullopt;
    });
    say(a, chat(a, b), "are you there?");
    runSync(io, b->pollNow());
    runSync(io, b->pollNow());
    EXPECT_FALSE(b.dmWith(a));
    proxy.clear();
    sync();
    ASSERT_TRUE(b.dmWith(a));
    EXPECT_EQ(b.texts(b.dmWith(a)->id), std::vector<std::string>{"are you there?"});
    EXPECT_FALSE(b.st().retry);
    // The conversation goes on both ways.
    say(b, b.dmWith(a)->id, "yes");
    sync();
    EXPECT_EQ(a.texts(a.dmWith(b)->id).back(), "yes");
  }
}

// A new account on a device whose clock runs ahead of the service's still
// gets what was sent to it before its first poll.
TEST_F(Delivery, ANewAccountWithItsClockAheadGetsItsFirstMessages) {
  Person& a = join();
  Person& b = join("", 10 * 60'000);
  say(a, chat(a, b), "welcome");
  runSync(io, b->pollNow());
  ASSERT_TRUE(b.dmWith(a));
  EXPECT_EQ(b.texts(b.dmWith(a)->id), std::vector<std::string>{"welcome"});
}

// Two people write to each other at once while one of them cannot look the
// other up: judged as of when it arrived, the late first contact still leads
// both to one pair.
TEST_F(Delivery, CrossedFirstContactsPairAfterALookupFailedForAWhile) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    FaultProxy proxy(devnet_->url());
    Person& a = join(proxy.url());
    Person& b = join();
    ConvoId ab = chat(a, b), ba = chat(b, a);
    proxy.fault([](const FaultProxy::Request& r) -> std::optional<FaultProxy::Answer> {
      if (r.target.find("/v1/registry/") != std::string::npos) return failure(503);
      return std::nullopt;
    });
    say(a, ab, "from a");
    say(b, ba, "from b");
    runSync(io, a->pollNow());  // B's first contact waits for the lookup
    runSync(io, b->pollNow());  // B settles as the tags say, and may answer on A's pair
    say(b, ba, "b again");
    runSync(io, a->pollNow());
    proxy.clear();
    sync();
    for (int i = 0; i < 2; ++i) {
      say(a, ab, "ping " + std::to_string(i));
      sync();
      say(b, ba, "pong " + std::to_string(i));
      sync();
    }
    expectPaired(a, b);
    EXPECT_EQ(lastGot(b), "ping 1");
    EXPECT_EQ(lastGot(a), "pong 1");
  }
}

// A writes on her own first contact's pair, then takes B's crossed one and
// writes on that: B, taking everything in one poll, shows A's texts in the
// order she wrote them, though the older pair's slots come to light only
// after B has read A's first contact.
TEST_F(Delivery, CrossedFirstContactsKeepTheSendersOrder) {
  for (int attempt = 0; attempt < 12; ++attempt) {
    Person& a = join();
    Person& b = join();
    ConvoId ab = chat(a, b), ba = chat(b, a);
    say(b, ba, "b0");
    say(a, ab, "a0");
    say(a, ab, "a1");
    Bytes mine = a.st().sessions.find(b.owner)->fcTag;
    runSync(io, a->pollNow());
    if (a.st().sessions.find(b.owner)->fcTag == mine) continue;  // A kept her pair: not the case wanted
    say(a, ab, "a2");
    runSync(io, b->pollNow());
    std::vector<std::string> got;
    for (const auto& m : b.dmWith(a)->msgs)
      if (m.from == a.owner) got.push_back(m.text);
    EXPECT_EQ(got, (std::vector<std::string>{"a0", "a1", "a2"}));
    return;
  }
  FAIL() << "no crossing with the tag order wanted";
}

// After a contact restores their phrase on a new device, a slot their old
// device sent earlier and that arrives late must not take B's replies back
// to the old, dead session.
TEST_F(Delivery, RepliesReachAContactWhoRestoredDespiteALateSlotFromTheOldDevice) {
  // The late slot could only win when the old pair's first-contact tag sorts
  // first; set that case up (about every second try).
  for (int attempt = 0; attempt < 12; ++attempt) {
    Person& a = join();
    Person& b = join();
    ConvoId ab = chat(a, b);
    say(a, ab, "hi");
    sync();
    say(b, b.dmWith(a)->id, "hi back");
    sync();
    SessionEntry* old = a.st().sessions.find(b.owner);
    Bytes oldTag = old->fcTag;
    protocol::Session copy = old->s;
    Bytes late = protocol::ratchetEncrypt(copy, protocol::kKindText, protocol::utf8("from the old device"));

    Person& again = restored(a);
    say(again, chat(again, b), "restored");
    Bytes newTag = again.st().sessions.find(b.owner)->fcTag;
    if (!std::lexicographical_compare(oldTag.begin(), oldTag.end(), newTag.begin(), newTag.end())) continue;
    runSync(io, b->pollNow());
    EXPECT_EQ(b.texts(b.dmWith(a)->id).back(), "restored");
    service::api::BucketMessages answer;
    unsigned bucket = protocol::bucketOf(protocol::ByteView(late).subspan(protocol::kTagOffset, protocol::kTagBytes));
    answer.messages.push_back({Value(std::string("late")), late, bucket});
    std::function<Task<void>()> deliver = [&]() { return b->processAnswer(std::move(answer)); };
    runSync(io, b->run<void>(std::move(deliver)));
    EXPECT_EQ(b.texts(b.dmWith(a)->id).back(), "from the old device");
    say(b, b.dmWith(a)->id, "welcome back");
    sync();
    EXPECT_EQ(again.texts(ConvoId::direct(b.owner)).back(), "welcome back");
    return;
  }
  FAIL() << "no restore with the tag order wanted";
}

// A first contact that the old device already answered is found again by the
// first poll of a device restored from the phrase. Answering it a second time
// would fork the pair: B's session follows the old device's reply, so the new
// device's texts on it could never open. The new device reads it and writes
// with a first contact of its own.
TEST_F(Delivery, ARestoredDeviceDoesNotAnswerAFirstContactTheOldOneAnswered) {
  Person& a = join();
  Person& b = join();
  say(b, chat(b, a), "hi a");
  runSync(io, a->pollNow());
  say(a, a.dmWith(b)->id, "hi b");
  runSync(io, b->pollNow());
  ASSERT_EQ(b.texts(b.dmWith(a)->id).back(), "hi b");

  Person& again = restored(a);
  runSync(io, again->pollNow());
  EXPECT_EQ(again.texts(ConvoId::direct(b.owner)), (std::vector<std::string>{"hi a"}));
  say(again, chat(again, b), "from the new device");
  runSync(io, b->pollNow());
  EXPECT_EQ(b.texts(b.dmWith(a)->id).back(), "from the new device");
  say(b, b.dmWith(a)->id, "welcome back");
  runSync(io, again->pollNow());
  EXPECT_EQ(again.texts(ConvoId::direct(b.owner)).back(), "welcome back");
}

// A first contact the old device still had queued when the person restored
// their phrase on a new device must not go out late: the contact would take
// it for the newer one and write to the old device from then on. The old
// device keeps it back and shows the text failed, saying why. The new
// device's clock may run behind the old one's: its bundle must still replace
// the old device's, or nobody could tell that the account moved.
TEST_F(Delivery, AnOldDeviceKeepsBackAQueuedFirstContactAfterARestore) {
  for (std::int64_t newClock : {std::int64_t{0}, std::int64_t{-3 * 3'600'000}}) {
    SCOPED_TRACE(newClock);
    FaultProxy proxy(devnet_->url());
    Person& a = join(proxy.url());
    Person& b = join();
    ConvoId ab = chat(a, b);
    proxy.fault([](const FaultProxy::Request& r) -> std::optional<FaultProxy::Answer> {
      if (r.target.find("/v1/send") != std::string::npos) return failure(503);
      return std::nullopt;
    });
    runSync(io, a->sendText(ab, "queued on the old device"));
    ASSERT_EQ(a.convo(ab)->msgs.back().state, "sending");
    proxy.clear();

    Person& again = restored(a, newClock);
    say(again, chat(again, b), "from the new device");
    runSync(io, a->flushOutbox(true));
    EXPECT_EQ(a.convo(ab)->msgs.back().state, "failed");
    EXPECT_NE(a->status().lastError.find("another device"), std::string::npos) << a->status().lastError;
    EXPECT_TRUE(a.st().outbox.empty());
    EXPECT_EQ(a.st().sessions.find(b.owner), nullptr);

    runSync(io, b->pollNow());
    EXPECT_EQ(b.texts(b.dmWith(a)->id), (std::vector<std::string>{"from the new device"}));
    say(b, b.dmWith(a)->id, "reply");
    runSync(io, again->pollNow());
    EXPECT_EQ(again.texts(ConvoId::direct(b.owner)).back(), "reply");
  }
}

// The same for a group text: its first contact to one member stays back,
// so the text is shown failed even though its slot to another member left.
TEST_F(Delivery, AGroupTextWithAKeptBackFirstContactIsShownFailed) {
  FaultProxy proxy(devnet_->url());
  Person& a = join(proxy.url());
  Person& b = join();
  Person& c = join();
  say(a, chat(a, b), "hello");
  sync();
  proxy.fault([](const FaultProxy::Request& r) -> std::optional<FaultProxy::Answer> {
    if (r.target.find("/v1/send") != std::string::npos) return failure(503);
    return std::nullopt;
  });
  ConvoId g = runSync(io, a->createGroup({b.name, c.name}));
  runSync(io, a->sendText(g, "to the group"));
  ASSERT_EQ(a.convo(g)->msgs.back().state, "sending");
  proxy.clear();

  restored(a);
  runSync(io, a->flushOutbox(true));
  EXPECT_TRUE(a.st().outbox.empty());
  EXPECT_EQ(a.convo(g)->msgs.back().state, "failed");
  runSync(io, b->pollNow());
  EXPECT_EQ(b.texts(g), std::vector<std::string>{"to the group"});
}

// A restore continues the prekey numbering after the bundle already
// published. When that bundle cannot be read, the restore must fail and be
// resumed, not number from 1: the device would then count as moved.
TEST_F(Delivery, ARestoreWaitsForThePublishedBundle) {
  FaultProxy proxy(devnet_->url());
  Person& a = join(proxy.url());
  proxy.fault([](const FaultProxy::Request& r) -> std::optional<FaultProxy::Answer> {
    if (r.target.find("/v1/bundles/") != std::string::npos) return failure(503);
    return std::nullopt;
  });
  EXPECT_ANY_THROW(restored(a));
  proxy.clear();
  Person& again = restored(a);
  EXPECT_EQ(again.st().spkId, 2);
  Person& b = join();
  say(again, chat(again, b), "from the new device");
  EXPECT_EQ(again->status().lastError, "");
}

// The relay took a slot but its answer was lost, or the program died before
// it saved: the slot is found on the relay and neither posted nor paid for
// again, the spent token is never offered again, and the text arrives once.
TEST_F(Delivery, ASlotTheRelayTookIsNeitherPaidTwiceNorLost) {
  FaultProxy proxy(devnet_->url());
  Person& a = join(proxy.url());
  Person& b = join();
  ConvoId ab = chat(a, b);
  say(a, ab, "hello");
  sync();
  ASSERT_EQ(proxy.succeeded("/v1/send"), 1);

  auto once = std::make_shared<int>(1);
  proxy.lose([once](const FaultProxy::Request& r, const FaultProxy::Answer&) {
    return r.target.find("/v1/send") != std::string::npos && (*once)-- > 0;
  });
  runSync(io, a->sendText(ab, "answer lost"));
  proxy.clear();
  EXPECT_EQ(a.convo(ab)->msgs.back().state, "sending");
  EXPECT_TRUE(runSync(io, a->flushOutbox(true)));
  EXPECT_EQ(a.convo(ab)->msgs.back().state, "sent");

  // Killed after the relay's acceptance, before the outbox update was saved.
  runSync(io, a->sendText(ab, "killed"));
  restart(a);
  EXPECT_EQ(a.convo(ab)->msgs.back().state, "sending");
  EXPECT_TRUE(runSync(io, a->flushOutbox(true)));
  EXPECT_EQ(a.convo(ab)->msgs.back().state, "sent");
  EXPECT_EQ(a->status().lastError, "");

  say(a, ab, "after");
  EXPECT_EQ(proxy.succeeded("/v1/send"), 4);  // each slot paid for once
  sync();
  EXPECT_EQ(b.texts(b.dmWith(a)->id), (std::vector<std::string>{"hello", "answer lost", "killed", "after"}));
}

// A profile run twice from one saved state (a copied directory, a database
// put back from a backup) must not send two texts from one ratchet position:
// the receiver would open one and drop the other.
TEST_F(Delivery, ACopiedOrRolledBackProfileNeverSendsFromAUsedPosition) {
  Person& a = join();
  Person& b = join();
  ConvoId ab = chat(a, b);
  say(a, ab, "one");
  sync();
  say(b, b.dmWith(a)->id, "two");
  sync();

  // A copy of the whole profile directory, started beside the original.
  a.e.reset();
  Person& twin = people.emplace_back();
  twin.fill = a.fill;
  std::filesystem::copy(a.dir.path(), twin.dir.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  restart(a);
  twin.e = engineOn(twin.dir.path());
  ASSERT_TRUE(runSync(io, twin.e->unlock("passcode")));
  wire(twin);
  say(a, ab, "from the original");
  say(twin, ab, "from the copy");
  sync();
  auto got = b.texts(b.dmWith(a)->id);
  EXPECT_EQ(std::count(got.begin(), got.end(), "from the original"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "from the copy"), 1);
  twin.e.reset();

  // The database put back from a backup in place (same file), older than
  // what the profile has sent since.
  a.e.reset();
  std::filesystem::path db = a.dir.path() / "quillet.db";
  TempDir backup;
  std::filesystem::copy_file(db, backup.path() / "quillet.db");
  restart(a);
  say(a, ab, "after the backup");
  a.e.reset();
  std::filesystem::copy_file(backup.path() / "quillet.db", db, std::filesystem::copy_options::overwrite_existing);
  restart(a);
  say(a, ab, "from the backup");
  sync();
  got = b.texts(b.dmWith(a)->id);
  EXPECT_EQ(std::count(got.begin(), got.end(), "after the backup"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "from the backup"), 1);
  say(b, b.dmWith(a)->id, "still here");
  sync();
  EXPECT_EQ(lastGot(a), "still here");
}

// Texts sent on the old chain before a post-quantum switch are shown before
// those sent after it, though the first slots of the new chain are fetched
// before the last ones of the old (which lie past the buckets polled first).
TEST_F(Delivery, TextsAcrossAChainSwitchKeepTheirOrder) {
  Person& a = join();
  Person& b = join();
  ConvoId ab = chat(a, b);
  say(a, ab, "hello");
  sync();
  say(b, b.dmWith(a)->id, "hi");
  sync();
  offset += 25 * kHour;  // the next text carries a post-quantum offer
  std::vector<std::string> sent;
  auto send = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      say(a, ab, "m" + std::to_string(i));
      sent.push_back("m" + std::to_string(i));
    }
  };
  send(0, 0);
  runSync(io, b->pollNow());  // B answers the offer
  runSync(io, a->pollNow());  // A takes the answer: it mixes in at A's next ratchet step
  send(1, 1);
  runSync(io, b->pollNow());
  say(b, b.dmWith(a)->id, "ok");  // a new ratchet key from B
  std::uint32_t epoch = a.st().sessions.find(b.owner)->s.pqEpoch;
  send(2, 13);                // still the old chain
  runSync(io, a->pollNow());  // A switches on B's new key
  ASSERT_GT(a.st().sessions.find(b.owner)->s.pqEpoch, epoch);
  send(14, 16);  // the new chain
  runSync(io, b->pollNow());
  std::vector<std::string> got;
  for (const auto& m : b.dmWith(a)->msgs)
    if (m.from == a.owner) got.push_back(m.text);
  std::vector<std::string> tail(got.end() - std::min(got.size(), sent.size()), got.end());
  EXPECT_EQ(tail, sent);
}

}  // namespace
}  // namespace quillet::engine
