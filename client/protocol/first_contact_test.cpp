/*
 * Tests first contact end to end between two people built once for the suite. It checks that both
 * sides agree on a session and can talk at once, and the content and name limits. It also covers
 * opening with several prekeys, the resolver's veto, the replay guard, refusal reasons for damaged
 * or foreign slots, settling crossing first contacts, and sending payloads too big or of the wrong
 * kind for one slot. bobOpens is the common receive path: bob's current prekey and a resolver that
 * answers with alice's keys.
 */
#include "client/protocol/first_contact.h"

#include <gtest/gtest.h>

#include "client/protocol/refusal_test_support.h"
#include "client/protocol/slot.h"
#include "client/protocol/test_support.h"

namespace quillet::protocol {
namespace {

using testing::Person;

// A fixed time in milliseconds. Both sessions record it as the time of their post-quantum step.
constexpr std::int64_t kNow = 1'760'000'000'000;

class FirstContactTest : public ::testing::Test {
 protected:
  // Built once and shared by every test in the suite; the tests only read them.
  static void SetUpTestSuite() {
    alice_ = new Person("alice", 0xa1);
    bob_ = new Person("bob", 0xb0);
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
  }
  static std::optional<OpenedFirstContact> bobOpens(ByteView slot) {
    return openFirstContact(bob_->id, {bob_->prekey}, slot, alice_->resolver(), kNow);
  }
  static Person* alice_;
  static Person* bob_;
};
Person* FirstContactTest::alice_ = nullptr;
Person* FirstContactTest::bob_ = nullptr;

TEST_F(FirstContactTest, BothSidesAgreeAndCanTalk) {
  auto started = startFirstContact(alice_->id, "alice", bob_->bundle, utf8("hello bob"), kNow);
  ASSERT_EQ(started.payload.size(), kSlotBytes);
  // Byte 0 is the slot version. The bucket read from the bytes after it shows the tag was stamped
  // with bob's inbox bucket.
  EXPECT_EQ(started.payload[0], 1);
  EXPECT_EQ(bucketOf(ByteView(started.payload).subspan(1)), inboxBucket(bob_->id.idXPub));

  auto opened = bobOpens(started.payload);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->from, "alice");
  EXPECT_EQ(opened->kind, kKindText);
  EXPECT_EQ(opened->text, utf8("hello bob"));
  // bob's current prekey is number 1.
  EXPECT_EQ(opened->spkId, 1u);
  Session& a = started.session;
  Session& b = opened->session;
  EXPECT_EQ(a.ad, b.ad);
  EXPECT_EQ(a.ad, concatBytes({alice_->id.idXPub, bob_->id.idXPub}));
  // The two tag keys cross: alice's sending key is bob's receiving key and the reverse.
  EXPECT_EQ(a.tks, b.tkr);
  EXPECT_EQ(a.tkr, b.tks);
  EXPECT_TRUE(a.initiator);
  EXPECT_FALSE(b.initiator);
  // The initiator has no receive chain until bob's first reply arrives.
  EXPECT_FALSE(a.ckr);
  EXPECT_EQ(a.pqAt, kNow);
  EXPECT_EQ(b.pqAt, kNow);

  // bob can encrypt at once because opening already took his first ratchet step.
  Bytes reply = ratchetEncrypt(b, kKindText, utf8("hi alice"));
  auto got = ratchetDecrypt(a, reply, kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, utf8("hi alice"));
  Bytes back = ratchetEncrypt(a, kKindText, utf8("how are you"));
  auto got2 = ratchetDecrypt(b, back, kNow);
  ASSERT_TRUE(got2);
  EXPECT_EQ(got2->content, utf8("how are you"));
}

TEST_F(FirstContactTest, InitiatorMaySendBeforeAnyReply) {
  auto started = startFirstContact(alice_->id, "alice", bob_->bundle, {}, kNow);
  // Encrypted before bob has opened anything. It is message 1 on the chain whose message 0 was
  // inside the first contact.
  Bytes more = ratchetEncrypt(started.session, kKindText, utf8("second"));
  auto opened = bobOpens(started.payload);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->text.empty());
  auto got = ratchetDecrypt(opened->session, more, kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, utf8("second"));
}

TEST_F(FirstContactTest, ContentAndNameLimits) {
  // 242 bytes is the most a first contact can carry; 243 is refused with the exact message below.
  EXPECT_TRUE(bobOpens(startFirstContact(alice_->id, "alice", bob_->bundle, Bytes(242, 'x'), kNow).payload));
  try {
    startFirstContact(alice_->id, "alice", bob_->bundle, Bytes(243, 'x'), kNow);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "content too long: 243 > 242");
  }
  // The settings kind may not ride inside a first contact.
  EXPECT_THROW(startFirstContact(alice_->id, "alice", bob_->bundle, {}, kNow, kKindSettings), std::invalid_argument);
  EXPECT_THROW(startFirstContact(alice_->id, std::string(21, 'a'), bob_->bundle, {}, kNow), std::invalid_argument);
  EXPECT_THROW(startFirstContact(alice_->id, "", bob_->bundle, {}, kNow), std::invalid_argument);

  // Both names are exactly 20 bytes, the upper limit; the second is written as escaped non-ASCII
  // bytes and must come back unchanged.
  for (std::string name : {std::string(20, 'a'), std::string("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                                             "\xc3\xa9\xc3\xa9\xc3\xa9")}) {
    Person sender(name, 0xa1);
    auto opened =
        openFirstContact(bob_->id, {bob_->prekey}, startFirstContact(sender.id, name, bob_->bundle, {}, kNow).payload,
                         sender.resolver(), kNow);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->from, name);
  }
}

TEST_F(FirstContactTest, PrekeyCandidates) {
  // A second prekey of bob's that the slot was not made for.
  Prekey second = derivePrekey(bob_->id, 2);
  Bytes slot = startFirstContact(alice_->id, "alice", bob_->bundle, utf8("x"), kNow).payload;
  // After a rotation the old prekey is listed second.
  auto opened = openFirstContact(bob_->id, {second, bob_->prekey}, slot, alice_->resolver(), kNow);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->spkId, 1u);
  // With only the wrong prekey, no candidate opens the slot.
  EXPECT_FALSE(openFirstContact(bob_->id, {second}, slot, alice_->resolver(), kNow));

  // The bundle claims number 5 for the keys of prekey 1.
  VerifiedBundle lying = bob_->bundle;
  lying.spkId = 5;
  Bytes mismatched = startFirstContact(alice_->id, "alice", lying, utf8("x"), kNow).payload;
  DecodeError why = DecodeError::None;
  // The outer layer opens with prekey 1, but the number inside says 5. That ends the search with
  // BadValue rather than trying more candidates.
  EXPECT_FALSE(openFirstContact(bob_->id, {bob_->prekey}, mismatched, alice_->resolver(), kNow, systemRandom(), &why));
  EXPECT_EQ(why, DecodeError::BadValue);
}

TEST_F(FirstContactTest, ResolverDecides) {
  Bytes slot = startFirstContact(alice_->id, "alice", bob_->bundle, utf8("x"), kNow).payload;
  // Answers with bob's identity key for alice's name, which does not match the slot, so the sender
  // is refused.
  NameResolver otherKey = [&](const std::string&) -> std::optional<ResolvedKeys> {
    return ResolvedKeys{alice_->id.ownerPub, bob_->id.idXPub};
  };
  ReplayMap seen;
  DecodeError why = DecodeError::None;
  EXPECT_EQ(acceptFirstContact(seen, bob_->id, {bob_->prekey}, slot, otherKey, kNow, systemRandom(), &why).status,
            AcceptStatus::Rejected);
  EXPECT_EQ(why, DecodeError::WrongSender);
  // A rejected slot is not recorded in the replay map.
  EXPECT_TRUE(seen.empty());

  // First pass of the engine: record the claimed name, accept nothing.
  std::string claimed;
  ReplayMap scratch;
  // The resolver is only reached after the outer layer opens, so it still learns the claimed name
  // while refusing it.
  NameResolver recorder = [&](const std::string& name) -> std::optional<ResolvedKeys> {
    claimed = name;
    return std::nullopt;
  };
  EXPECT_EQ(acceptFirstContact(scratch, bob_->id, {bob_->prekey}, slot, recorder, kNow).status, AcceptStatus::Rejected);
  EXPECT_EQ(claimed, "alice");
  EXPECT_TRUE(scratch.empty());
}

TEST_F(FirstContactTest, ReplayGuard) {
  Bytes slot = startFirstContact(alice_->id, "alice", bob_->bundle, utf8("x"), kNow).payload;
  ReplayMap seen;
  auto first = acceptFirstContact(seen, bob_->id, {bob_->prekey}, slot, alice_->resolver(), kNow);
  EXPECT_EQ(first.status, AcceptStatus::Accepted);
  ASSERT_TRUE(first.contact);
  // The map stores the number of the prekey that opened the tag, here 1.
  EXPECT_EQ(seen.at(slotTagHex(slot)), 1u);
  EXPECT_EQ(acceptFirstContact(seen, bob_->id, {bob_->prekey}, slot, alice_->resolver(), kNow).status,
            AcceptStatus::Replay);
}

TEST_F(FirstContactTest, RejectsCoverAndDamage) {
  Bytes slot = startFirstContact(alice_->id, "alice", bob_->bundle, utf8("x"), kNow).payload;
  // Each case gives a slot and the reason the refusal must carry.
  testing::expectRefusals(
      {
          {"a decoy in bob's bucket", decoyFirstContactSlot(inboxBucket(bob_->id.idXPub)), DecodeError::UnknownTag},
          {"random cover", randomCoverSlot(), DecodeError::UnknownTag},
          {"version", testing::flipped(slot, 0, 0x40), DecodeError::BadVersion},
          {"tag", testing::flipped(slot, 5, 0x40), DecodeError::UnknownTag},
          {"ephemeral key", testing::flipped(slot, 20, 0x40), DecodeError::UnknownTag},
          {"ML-KEM ciphertext", testing::flipped(slot, 100, 0x40), DecodeError::DecryptFailed},
          {"outer ciphertext", testing::flipped(slot, 1200, 0x40), DecodeError::DecryptFailed},
          {"last byte", testing::flipped(slot, 1535, 0x40), DecodeError::DecryptFailed},
          {"one byte short", testing::resized(slot, kSlotBytes - 1), DecodeError::Truncated},
          {"one byte over", testing::resized(slot, kSlotBytes + 1), DecodeError::TrailingBytes},
      },
      [&](ByteView b, DecodeError* why) {
        return openFirstContact(bob_->id, {bob_->prekey}, b, alice_->resolver(), kNow, systemRandom(), why).has_value();
      });
  // Someone else in the same bucket cannot open it.
  Person carol("carol", 0xc0);
  DecodeError why = DecodeError::None;
  // carol computes dh2 with her own identity key, so the tag does not match.
  EXPECT_FALSE(openFirstContact(carol.id, {carol.prekey}, slot, alice_->resolver(), kNow, systemRandom(), &why));
  EXPECT_EQ(why, DecodeError::UnknownTag);
  // The right recipient without the prekey it was sent to.
  EXPECT_FALSE(openFirstContact(bob_->id, {}, slot, alice_->resolver(), kNow, systemRandom(), &why));
  EXPECT_EQ(why, DecodeError::DecryptFailed);
}

TEST_F(FirstContactTest, CrossingFirstContactsSettleOnTheSmallerTag) {
  auto fromAlice = startFirstContact(alice_->id, "alice", bob_->bundle, utf8("hi bob"), kNow);
  auto fromBob = startFirstContact(bob_->id, "bob", alice_->bundle, utf8("hi alice"), kNow);
  // Bytes 1 to 16 of a slot, right after the version byte, are its tag.
  Bytes tagA = Bytes(fromAlice.payload.begin() + 1, fromAlice.payload.begin() + 17);
  Bytes tagB = Bytes(fromBob.payload.begin() + 1, fromBob.payload.begin() + 17);
  auto atBob = openFirstContact(bob_->id, {bob_->prekey}, fromAlice.payload, alice_->resolver(), kNow);
  auto atAlice = openFirstContact(alice_->id, {alice_->prekey}, fromBob.payload, bob_->resolver(), kNow);
  ASSERT_TRUE(atBob && atAlice);

  SessionChoice alice = chooseSession(fromAlice.session, tagA, tagB);
  SessionChoice bob = chooseSession(fromBob.session, tagB, tagA);
  // Exactly one side keeps its own session and the other switches.
  EXPECT_NE(alice, bob);
  // The side whose own tag is smaller keeps its session; the other adopts the
  // session opened from it, so both hold the two ends of one pair.
  Session& aliceCurrent = alice == SessionChoice::KeepCurrent ? fromAlice.session : atAlice->session;
  Session& bobCurrent = bob == SessionChoice::KeepCurrent ? fromBob.session : atBob->session;
  EXPECT_EQ(aliceCurrent.ad, bobCurrent.ad);
  EXPECT_EQ(aliceCurrent.tks, bobCurrent.tkr);
  Bytes fromBobSlot = ratchetEncrypt(bobCurrent, kKindText, utf8("settled"));
  EXPECT_TRUE(ratchetDecrypt(aliceCurrent, fromBobSlot, kNow));
  EXPECT_EQ((compareFirstContactTags(tagA, tagB) == TagOrder::Sent), (alice == SessionChoice::KeepCurrent));
  EXPECT_THROW(compareFirstContactTags(tagA, tagA), std::logic_error);

  // A session that has already received, or was not started here, is replaced.
  EXPECT_EQ(chooseSession(atBob->session, tagA, tagB), SessionChoice::UseNew);
}

TEST_F(FirstContactTest, PayloadOfAnySize) {
  // 300 bytes is over the 242-byte first-contact limit, so the content travels in a second,
  // ratchet slot.
  auto big = firstContactWithPayload(alice_->id, "alice", bob_->bundle, kKindGroupState, Bytes(300, 3), kNow);
  ASSERT_EQ(big.payloads.size(), 2u);
  auto opened = bobOpens(big.payloads[0]);
  ASSERT_TRUE(opened);
  // The first slot carries empty text of kind text; the real kind arrives in the ratchet slot.
  EXPECT_EQ(opened->kind, kKindText);
  EXPECT_TRUE(opened->text.empty());
  auto second = ratchetDecrypt(opened->session, big.payloads[1], kNow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, kKindGroupState);
  EXPECT_EQ(second->content, Bytes(300, 3));
  EXPECT_EQ(opened->session.nr, 2u);  // the ratchet slot carried message number 1

  // 23 bytes would fit, but the settings kind may not ride in a first contact, so two slots are
  // sent.
  auto settings = firstContactWithPayload(alice_->id, "alice", bob_->bundle, kKindSettings, Bytes(23, 1), kNow);
  EXPECT_EQ(settings.payloads.size(), 2u);
  // 242 bytes of text fits exactly, so a single slot suffices.
  auto small = firstContactWithPayload(alice_->id, "alice", bob_->bundle, kKindText, Bytes(242, 'a'), kNow);
  EXPECT_EQ(small.payloads.size(), 1u);
}

}  // namespace
}  // namespace quillet::protocol
