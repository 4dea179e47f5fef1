// Messaging end to end: people with their own engines and profiles talking
// through the real devnet over loopback (the fixture is messaging_fixture.h).
#include <gtest/gtest.h>

#include "client/engine/engine.h"
#include "client/engine/messaging_fixture.h"
#include "client/protocol/content.h"
#include "client/protocol/group.h"
#include "client/protocol/names.h"
#include "client/protocol/ratchet.h"
#include "client/protocol/slot.h"

namespace quillet::engine {
namespace {

using namespace testing;

TEST_F(Messaging, TwoPeopleTalkWithRequestsPiecesAndDeliveryStates) {
  Person& a = join();
  Person& b = join();
  Person& c = join();

  // A short first message rides in the first contact and opens a request.
  ConvoId ab = chat(a, b);
  say(a, ab, "  hello there  ");
  EXPECT_EQ(a.st().outbox.size(), 0u);
  EXPECT_EQ(a.convo(ab)->msgs.back().state, "sent");
  EXPECT_EQ(a.convo(ab)->msgs.back().text, "hello there");
  sync();
  Conversation* atB = b.dmWith(a);
  ASSERT_TRUE(atB);
  EXPECT_TRUE(atB->request.value_or(false));
  EXPECT_EQ(b.texts(atB->id), std::vector<std::string>{"hello there"});
  EXPECT_EQ(atB->unread, 1);
  ASSERT_EQ(b.got.size(), 1u);
  EXPECT_EQ(b.got[0].from, a.owner);
  EXPECT_EQ(b.got[0].name, a.name);
  EXPECT_EQ(atB->title, "@" + a.name);

  // Answering accepts the request; the reply goes back over the session.
  say(b, atB->id, "hi!");
  EXPECT_FALSE(b.dmWith(a)->request.value_or(true));
  sync();
  EXPECT_EQ(a.texts(ab), (std::vector<std::string>{"hello there", "hi!"}));

  // A long first message goes as an empty first contact and a ratchet slot,
  // and opens no request.
  std::string long1(300, 'x');
  ConvoId cb = chat(c, b);
  say(c, cb, long1);
  sync();
  ASSERT_TRUE(b.dmWith(c));
  EXPECT_FALSE(b.dmWith(c)->request.value_or(false));
  EXPECT_EQ(b.texts(ConvoId::direct(c.owner)), std::vector<std::string>{long1});

  // A text over one slot goes in pieces that all arrive, in order.
  std::string big;
  for (int i = 0; i < 400; ++i) big += "word" + std::to_string(i) + " ";
  big += "ünïcödé🙂";
  say(a, ab, big);
  EXPECT_EQ(a.convo(ab)->msgs.back().state, "sent");
  sync();
  std::string joined;
  auto got = b.texts(b.dmWith(a)->id);
  for (std::size_t i = 2; i < got.size(); ++i) joined += got[i];
  EXPECT_EQ(joined, big.substr(0, big.size()));
  EXPECT_GE(got.size(), 4u);

  // Blank text sends nothing and adds nothing.
  std::size_t before = a.convo(ab)->msgs.size();
  say(a, ab, " \n\t ");
  EXPECT_EQ(a.convo(ab)->msgs.size(), before);
}

TEST_F(Messaging, LongConversationPassesPostQuantumEpochs) {
  Person& a = join();
  Person& b = join();
  ConvoId ab = chat(a, b);
  say(a, ab, "start");
  sync();
  ConvoId ba = b.dmWith(a)->id;
  int sent = 0;
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 5; ++i) say(a, ab, "a" + std::to_string(sent++));
    sync(2);
    for (int i = 0; i < 5; ++i) say(b, ba, "b" + std::to_string(sent++));
    sync(2);
  }
  EXPECT_GE(a.st().sessions.find(b.owner)->s.pqEpoch, 2u);
  EXPECT_GE(b.st().sessions.find(a.owner)->s.pqEpoch, 2u);
  EXPECT_EQ(a.texts(ab).size(), 121u);
  EXPECT_EQ(b.texts(ba).size(), 121u);
  say(a, ab, "still here");
  sync();
  EXPECT_EQ(b.texts(ba).back(), "still here");
}

// Crossed first contacts settle on one pair in every order of delivery, and
// that pair still takes post-quantum steps a week later.
TEST_F(Messaging, CrossedFirstContactsEndOnOnePair) {
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    offset = 0;
    Person& a = join();
    Person& b = join();
    ConvoId ab = chat(a, b), ba = chat(b, a);
    say(a, ab, "from a");
    say(b, ba, "from b");
    if (order == 0) {
      sync();
    } else if (order == 1) {
      runSync(io, b->pollNow());
      say(b, ba, "b again");
      runSync(io, a->pollNow());
      say(a, ab, "a again");
      sync();
    } else {
      runSync(io, a->pollNow());
      say(a, ab, "a replies early");
      runSync(io, b->pollNow());
      say(b, ba, "b replies");
      sync();
    }
    for (int i = 0; i < 3; ++i) {
      say(a, ab, "ping " + std::to_string(i));
      sync();
      say(b, ba, "pong " + std::to_string(i));
      sync();
    }
    expectPaired(a, b);
    std::uint32_t epochBefore = a.st().sessions.find(b.owner)->s.pqEpoch;
    offset += 7 * kDay + kHour;
    for (int i = 0; i < 3; ++i) {
      say(a, ab, "later " + std::to_string(i));
      sync();
      say(b, ba, "later back " + std::to_string(i));
      sync();
    }
    expectPaired(a, b);
    EXPECT_GT(a.st().sessions.find(b.owner)->s.pqEpoch, epochBefore);
    EXPECT_EQ(b.got.back().text, "later 2");
    EXPECT_EQ(a.got.back().text, "later back 2");
  }
}

TEST_F(Messaging, GroupOfFourWithChangesAndPendingTexts) {
  Person& a = join();
  Person& b = join();
  Person& c = join();
  Person& d = join();
  // B already talks with A; C and D are new contacts reached by first contacts.
  say(a, chat(a, b), "hi b");
  sync();
  ConvoId g = runSync(io, a->createGroup({"@" + b.name, c.name, b.name}));
  EXPECT_EQ(a.notes(g), std::vector<std::string>{"You created the group with @" + b.name + ", @" + c.name + "."});
  sync();
  ASSERT_TRUE(b.convo(g) && c.convo(g));
  EXPECT_EQ(c.notes(g), std::vector<std::string>{"@" + a.name + " added you to the group."});
  say(b, g, "hello group");
  sync();
  EXPECT_EQ(a.texts(g), std::vector<std::string>{"hello group"});
  EXPECT_EQ(c.texts(g), std::vector<std::string>{"hello group"});

  runSync(io, a->changeMembers(g, {d.name}, {}));
  sync();
  ASSERT_TRUE(d.convo(g));
  runSync(io, a->changeMembers(g, {}, {"@" + c.name}));
  EXPECT_EQ(a.notes(g).back(), "Members: @" + a.name + ", @" + b.name + ", @" + d.name);
  sync();
  EXPECT_EQ(c.notes(g).back(), "You were removed from the group.");
  EXPECT_EQ(b.notes(g).back(), "Members: @" + a.name + ", @" + b.name + ", @" + d.name);

  // Long group texts are joined into one message on every side.
  std::string big;
  for (int i = 0; i < 500; ++i) big += "piece" + std::to_string(i) + " ";
  big += "end";
  say(d, g, big);
  sync();
  EXPECT_EQ(a.texts(g).back(), big);
  EXPECT_EQ(b.texts(g).back(), big);
  EXPECT_NE(c.texts(g).back(), big);  // removed
  EXPECT_EQ(std::count_if(a.got.begin(), a.got.end(), [&](const auto& m) { return m.convo == g; }), 2);

  // Only the admin changes members; at most four.
  EXPECT_EQ(failureOf(io, b->changeMembers(g, {c.name}, {})), "Only the admin can change members.");
  EXPECT_EQ(failureOf(io, a->createGroup({b.name, c.name, d.name, join().name})),
            "A group has 2 to 4 members, you included.");
}

TEST_F(Messaging, GroupTextBeforeItsStateIsShownWhenTheStateArrives) {
  Person& a = join();
  Person& b = join();
  // Build what A would send, then hand it to B in the wrong order.
  protocol::Identity ida = *a->id();
  Bytes gid(16, 7), msgId(16, 9);
  std::vector<protocol::GroupMember> members{{ida.ownerPub, ida.idXPub, a.name},
                                             {b->id()->ownerPub, b->id()->idXPub, b.name}};
  Bytes state = protocol::buildGroupState(ida, gid, 1, members);
  Bytes text = protocol::buildGroupText(gid, 1, msgId, protocol::utf8("early bird"));
  std::function<Task<void>()> order = [&]() -> Task<void> {
    auto t = b->handle(a.owner, protocol::kKindGroupText, text, std::nullopt);
    co_await std::move(t);
    auto s = b->handle(a.owner, protocol::kKindGroupState, state, std::nullopt);
    co_await std::move(s);
  };
  runSync(io, b->run<void>(std::move(order)));
  ConvoId g = ConvoId::group(GroupId::of(gid));
  EXPECT_EQ(b.texts(g), std::vector<std::string>{"early bird"});
  EXPECT_TRUE(b.st().pendingGroup.empty());
}

// An admin writes the names of a group's members. One that the registry
// holds under another key (an impostor of bob) is never shown or used as that
// key's name; one the registry confirms for its key is.
TEST_F(Messaging, GroupStateNamesCountOnlyOnceTheRegistryConfirmsThem) {
  Person& v = join();
  Person& bob = join();
  Person& carol = join();
  Person& mallory = join();
  protocol::Identity idm = *mallory->id();
  protocol::Identity impostor = protocol::deriveIdentity(Bytes(64, 0x77));
  OwnerKey impostorHex = OwnerKey::of(impostor.ownerPub);
  Bytes gid(16, 5);
  std::vector<protocol::GroupMember> members{{idm.ownerPub, idm.idXPub, mallory.name},
                                             {v->id()->ownerPub, v->id()->idXPub, v.name},
                                             {impostor.ownerPub, impostor.idXPub, bob.name},
                                             {carol->id()->ownerPub, carol->id()->idXPub, carol.name}};
  Bytes state = protocol::buildGroupState(idm, gid, 1, members);
  std::function<Task<void>()> deliver = [&]() -> Task<void> {
    auto h = v->handle(mallory.owner, protocol::kKindGroupState, state, std::nullopt);
    co_await std::move(h);
  };
  runSync(io, v->run<void>(std::move(deliver)));

  ConvoId g = ConvoId::group(GroupId::of(gid));
  ASSERT_TRUE(v.convo(g));
  EXPECT_EQ(v.st().contacts.find(impostorHex)->name, "");
  EXPECT_EQ(v.st().contacts.find(carol.owner)->name, carol.name);
  std::string shortKey = protocol::shortOwner(impostorHex.hex());
  EXPECT_EQ(v.convo(g)->title, "@" + mallory.name + ", " + shortKey + ", @" + carol.name);
  EXPECT_EQ(v.notes(g), std::vector<std::string>{"@" + mallory.name + " added you to the group."});
  runSync(io, v->maintenanceNow());
  EXPECT_EQ(v.st().contacts.find(impostorHex)->name, "");
  // @bob still means the key the registry names.
  auto found = runSync(io, v->lookup("@" + bob.name));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->owner, bob.owner);
}

TEST_F(Messaging, ReceiverOfflineGetsEverythingWhenBack) {
  Person& a = join();
  Person& b = join();
  Person& c = join();
  ConvoId ab = chat(a, b);
  say(a, ab, "first");
  sync();
  // B stays away while 150 messages and a group invitation arrive.
  for (int i = 0; i < 150; ++i) say(a, ab, "m" + std::to_string(i));
  ConvoId g = runSync(io, c->createGroup({b.name, a.name}));
  runSync(io, b->pollNow());
  auto texts = b.texts(b.dmWith(a)->id);
  ASSERT_EQ(texts.size(), 151u);
  for (int i = 0; i < 150; ++i) EXPECT_EQ(texts[i + 1], "m" + std::to_string(i));
  ASSERT_TRUE(b.convo(g));
  EXPECT_EQ(b.notes(g), std::vector<std::string>{"@" + c.name + " added you to the group."});
  // The direction still works afterwards.
  say(a, ab, "after");
  runSync(io, b->pollNow());
  EXPECT_EQ(b.texts(b.dmWith(a)->id).back(), "after");
}

TEST_F(Messaging, ASlotAheadOfTheWindowInTheInboxBucketWaitsForTheWindow) {
  // A slot further along a chain than the window reaches can sit in the
  // inbox's bucket. It is tried as a first contact first, and that must not
  // use it up: once the slots before it are opened it opens too.
  Person& a = join();
  Person& b = join();
  ConvoId ab = chat(a, b);
  say(a, ab, "first");
  sync();
  protocol::Session s = a.st().sessions.find(b.owner)->s;
  std::vector<Bytes> slots;
  for (int i = 0; i < 70; ++i)
    slots.push_back(protocol::ratchetEncrypt(s, protocol::kKindText, protocol::utf8("n" + std::to_string(i))));
  service::api::BucketMessages answer;
  unsigned inbox = protocol::inboxBucket(b->id()->idXPub);
  // The last one, 70 past the window's start, comes first, in the inbox bucket.
  answer.messages.push_back({Value(std::string("x69")), slots[69], inbox});
  for (int i = 0; i < 69; ++i) {
    unsigned bucket =
        protocol::bucketOf(protocol::ByteView(slots[i]).subspan(protocol::kTagOffset, protocol::kTagBytes));
    answer.messages.push_back({Value("x" + std::to_string(i)), slots[i], bucket});
  }
  runSync(io, b->processAnswer(std::move(answer)));
  auto texts = b.texts(b.dmWith(a)->id);
  ASSERT_EQ(texts.size(), 71u);
  EXPECT_EQ(texts.back(), "n69");
}

TEST_F(Messaging, TwelveContactsPastTheirFirstPostQuantumStepAllReachUs) {
  Person& me = join();
  std::vector<Person*> others;
  for (int i = 0; i < 12; ++i) others.push_back(&join());
  for (Person* p : others) say(*p, chat(*p, me), "hello from " + p->name);
  sync(2);
  for (Person* p : others) say(me, me.dmWith(*p)->id, "hi " + p->name);
  sync(2);
  // A day later every pair takes a post-quantum step.
  offset += kDay + kHour;
  for (Person* p : others) say(*p, ConvoId::direct(me.owner), "offer");
  sync(2);
  for (Person* p : others) say(me, me.dmWith(*p)->id, "answer");
  sync(2);
  // The new secret is mixed in at each side's next ratchet step.
  for (Person* p : others) say(*p, ConvoId::direct(me.owner), "mixing " + p->name);
  sync(2);
  for (Person* p : others) say(me, me.dmWith(*p)->id, "ack");
  sync(2);
  for (Person* p : others) say(*p, ConvoId::direct(me.owner), "switched " + p->name);
  sync(2);
  for (Person* p : others) ASSERT_GE(me.st().sessions.find(p->owner)->s.pqEpoch, 1u) << p->name;
  // Inbox, current and previous chains of twelve sessions: far over one request.
  EXPECT_GT(me->watchedBuckets().size(), 64u);
  for (Person* p : others) say(*p, ConvoId::direct(me.owner), "last from " + p->name);
  sync(2);
  for (Person* p : others) EXPECT_EQ(me.texts(me.dmWith(*p)->id).back(), "last from " + p->name);
}

TEST_F(Messaging, DisappearingMessagesVanishAfterThirtyHours) {
  Person& a = join();
  Person& b = join();
  ConvoId ab = chat(a, b);
  say(a, ab, "old");
  sync();
  ConvoId ba = b.dmWith(a)->id;
  offset += 29 * kHour;
  say(b, ba, "newer");
  sync();
  offset += kHour + 1000;  // "old" is now 30 h + 1 s old on both sides
  runSync(io, a->maintenanceNow());
  runSync(io, b->maintenanceNow());
  EXPECT_EQ(a.texts(ab), std::vector<std::string>{"newer"});
  EXPECT_EQ(b.texts(ba), std::vector<std::string>{"newer"});

  // With both timers off nothing goes.
  runSync(io, a->setTimerOff(ab, true));
  runSync(io, b->setTimerOff(ba, true));
  sync();
  EXPECT_EQ(a->settingsOf(*a.convo(ab)).timerSeconds, 0);
  EXPECT_EQ(b->settingsOf(*b.convo(ba)).timerSeconds, 0);
  offset += 10 * kDay;
  runSync(io, a->maintenanceNow());
  EXPECT_EQ(a.texts(ab), std::vector<std::string>{"newer"});
  // One side turning it back on brings the timer back for both.
  runSync(io, b->setTimerOff(ba, false));
  sync();
  EXPECT_EQ(a->settingsOf(*a.convo(ab)).timerSeconds, 108'000);
}

TEST_F(Messaging, BlockingNameChangesAndARestoredProfile) {
  Person& a = join();
  Person& b = join();
  Person& stranger = join();
  // A blocked stranger's first contact is dropped.
  runSync(io, b->block(stranger.owner));
  say(stranger, chat(stranger, b), "let me in");
  sync();
  EXPECT_FALSE(b.dmWith(stranger));

  ConvoId ab = chat(a, b);
  say(a, ab, "hi");
  sync();
  // A new name in use is announced to the peer, who checks the registry.
  std::string second = runSync(io, a->registerFree(1));
  a->useName(second);
  runSync(io, a->maintenanceNow());
  sync();
  EXPECT_EQ(b.st().contacts.find(a.owner)->name, second);
  EXPECT_EQ(b.dmWith(a)->title, "@" + second);

  // The same person restored from the phrase on a new device reaches B again.
  Person& again = restored(a);
  say(again, chat(again, b), "it's me, restored");
  sync();
  EXPECT_EQ(b.texts(b.dmWith(again)->id).back(), "it's me, restored");
  say(b, b.dmWith(again)->id, "welcome back");
  sync();
  EXPECT_EQ(again.texts(ConvoId::direct(b.owner)).back(), "welcome back");
}

TEST_F(Messaging, StartChatFailuresAndScreenNotices) {
  Person& a = join();
  Person& b = join();
  EXPECT_EQ(failureOf(io, a->startChat("@NoSuchName")), "@NoSuchName not found (or has not published keys yet)");
  EXPECT_EQ(failureOf(io, a->startChat(a.name)), "That's you.");
  EXPECT_EQ(failureOf(io, a->startChat(b.name, std::string("0000000000000000"))),
            "@" + b.name + " now belongs to someone else, not the person who made this invite.");
  EXPECT_FALSE(a.dmWith(b));
  ConvoId ab = runSync(io, a->startChat(b.name, b.owner.hex().substr(0, 16)));
  say(a, ab, "hi");
  sync();
  runSync(io, b->setScreenshotProtection(b.dmWith(a)->id, true));
  sync();
  EXPECT_TRUE(a->settingsOf(*a.convo(ab)).screenshotProtection);
  a->screenEvent(ab, 1);
  a->screenEvent(ab, 1);  // within 30 s: one notice
  a->screenEvent(ab, 3);
  runSync(io, a->run<void>([]() -> Task<void> { co_return; }));
  EXPECT_EQ(a.notes(ab),
            (std::vector<std::string>{"Screenshot detected on this device. The others in this chat were told.",
                                      "Screen recording detected on this device. The others in this chat were told."}));
  sync();
  EXPECT_EQ(b.notes(b.dmWith(a)->id),
            (std::vector<std::string>{"Screenshot detected: @" + a.name + " took a screenshot.",
                                      "Screen recording detected on @" + a.name + "'s device."}));
}

TEST_F(Messaging, MaintenanceRotatesPrekeysSendsCoverAndRenewsPush) {
  Person& a = join();
  Person& b = join();
  // Cover traffic: at most perDay slots a UTC day, the next time moved even on failure.
  a->setCover(true, 30);
  EXPECT_EQ(a.st().cover.perDay, 24);
  a->setCover(true, 0);
  EXPECT_EQ(a.st().cover.perDay, 1);
  a->setCover(true, 2);
  a.st().cover.next = 0;
  runSync(io, a->maintenanceNow());
  EXPECT_EQ(a.st().cover.sentToday, 1);
  EXPECT_GT(a.st().cover.next, a->now());
  for (int i = 0; i < 3; ++i) {
    a.st().cover.next = 0;
    runSync(io, a->maintenanceNow());
  }
  EXPECT_EQ(a.st().cover.sentToday, 2);

  // A prekey older than a week is retired; first contacts made to it still open.
  std::int64_t oldId = b.st().spkId;
  ConvoId ba = chat(b, a);  // b has a's current bundle
  offset += 7 * kDay + kHour;
  runSync(io, a->maintenanceNow());
  EXPECT_EQ(a.st().spkId, oldId + 1);
  ASSERT_EQ(a.st().oldSpks.size(), 1u);
  say(b, ba, "to the old prekey");
  sync();
  EXPECT_EQ(a.texts(ConvoId::direct(b.owner)), std::vector<std::string>{"to the old prekey"});
  // A week after retirement it is forgotten, with its replay records.
  offset += 7 * kDay + kHour;
  runSync(io, a->maintenanceNow());
  ASSERT_EQ(a.st().oldSpks.size(), 1u);  // the next rotation's
  EXPECT_EQ(a.st().oldSpks[0].id, oldId + 1);
  EXPECT_TRUE(a.st().seenFC.empty());

  // Push registration: the hook runs when the tags change or after 12 hours.
  int registered = 0;
  ClientEngine::WatchTargets last;
  a->onWatch = [&](ClientEngine::WatchTargets t) -> Task<bool> {
    ++registered;
    last = t;
    co_return true;
  };
  a->setPush(true, std::string("token"));
  runSync(io, a->run<void>([]() -> Task<void> { co_return; }));
  EXPECT_EQ(registered, 1);
  EXPECT_FALSE(last.tags.empty());
  runSync(io, a->maintenanceNow());
  EXPECT_EQ(registered, 1);
  offset += 12 * kHour + 1000;
  runSync(io, a->maintenanceNow());
  EXPECT_EQ(registered, 2);
  runSync(io, a->block(b.owner));
  EXPECT_TRUE(a->watchTargets().tags.empty());
}

TEST_F(Messaging, SeenIdsKeepTheNewest4000) {
  Person& a = join();
  State& s = a.st();
  for (int i = 0; i < 4100; ++i) s.seenIds.push_back("old" + std::to_string(i));
  runSync(io, a->pollNow());
  EXPECT_EQ(s.seenIds.size(), 4000u);
  EXPECT_EQ(s.seenIds.front(), "old100");
}

// A devnet whose welcome accounts hold only a few credits.
class MessagingPoor : public Messaging {
 protected:
  static void SetUpTestSuite() { poor_ = new DevnetProcess({"--pow-bits", "4", "--welcome-credits", "3"}); }
  static void TearDownTestSuite() {
    delete poor_;
    poor_ = nullptr;
  }
  static inline DevnetProcess* poor_ = nullptr;
  std::string serviceUrl() override { return poor_->url(); }
};

TEST_F(MessagingPoor, OutOfCreditsStallsTheOutboxUntilATopUp) {
  Person& a = join();
  Person& b = join();
  ConvoId ab = chat(a, b);
  for (int i = 0; i < 6; ++i) runSync(io, a->sendText(ab, "m" + std::to_string(i)));
  EXPECT_FALSE(a.st().outbox.empty());
  std::size_t n = a.st().outbox.size();
  EXPECT_EQ(a->status().lastError,
            std::to_string(n) + " message" + (n > 1 ? "s" : "") +
                " waiting to go out: out of message credits. Top up or get Pro and they will be sent.");
  EXPECT_EQ(a.convo(ab)->msgs.back().state, "sending");
  runSync(io, a->freeTestCredits());
  EXPECT_TRUE(runSync(io, a->flushOutbox(true)));
  EXPECT_EQ(a->status().lastError, "");
  EXPECT_EQ(a.convo(ab)->msgs.back().state, "sent");
  sync();
  EXPECT_EQ(b.texts(b.dmWith(a)->id).size(), 6u);
}

}  // namespace
}  // namespace quillet::engine
