/*
 * Exercises group.cpp with five people created once for the whole suite, person 0 as admin and a
 * fixed 16-byte group id. The tests cover state sizes and each parse refusal, build-time
 * validation, member-list rules behind a valid signature, and the events of applying states in
 * sequence. They also cover the Pending, Opened and Rejected outcomes for group texts, and fan-out
 * over a map of sessions. Each test builds its own GroupMap, so only the people and their keys are
 * shared between tests.
 */
#include "client/protocol/group.h"

#include <gtest/gtest.h>

#include "client/protocol/crypto.h"
#include "client/protocol/refusal_test_support.h"
#include "client/protocol/schnorr.h"
#include "client/protocol/test_support.h"

namespace quillet::protocol {
namespace {

using testing::Person;

class GroupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    people_ = new std::vector<Person>();
    people_->reserve(5);
    // Person i is built with name "pi" and second argument 0x50 + i, so all five differ and stay
    // the same across runs.
    for (std::uint8_t i = 0; i < 5; ++i)
      people_->emplace_back("p" + std::to_string(i), static_cast<std::uint8_t>(0x50 + i));
  }
  static void TearDownTestSuite() { delete people_; }
  static const Person& p(int i) { return (*people_)[i]; }
  // An entry from person i's own keys and name, the form parseGroupState returns, so parsed lists
  // compare equal to members(...).
  static GroupMember member(int i) { return {p(i).id.ownerPub, p(i).id.idXPub, p(i).name}; }
  static std::vector<GroupMember> members(std::initializer_list<int> idx) {
    std::vector<GroupMember> out;
    for (int i : idx) out.push_back(member(i));
    return out;
  }
  // States are built by person 0, the admin.
  static Bytes state(std::uint32_t epoch, std::initializer_list<int> idx) {
    return buildGroupState(p(0).id, gid_, epoch, members(idx));
  }
  static std::vector<Person>* people_;
  static inline const Bytes gid_ = Bytes(16, 0x61);
};
std::vector<Person>* GroupTest::people_ = nullptr;

TEST_F(GroupTest, StateSizesAndParsing) {
  Bytes four = state(1, {0, 1, 2, 3});
  // 54-byte head + 4·85 member bytes + 64-byte signature = 458; one and two members give 203 and
  // 288.
  EXPECT_EQ(four.size(), 458u);
  EXPECT_EQ(state(1, {0}).size(), 203u);
  EXPECT_EQ(state(1, {0, 1}).size(), 288u);
  auto parsed = parseGroupState(four);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->groupId, gid_);
  EXPECT_EQ(parsed->epoch, 1u);
  EXPECT_EQ(parsed->admin, p(0).id.ownerPub);
  EXPECT_EQ(parsed->members, members({0, 1, 2, 3}));

  using testing::flipped;
  // Byte 17 is the first epoch byte (after version and the 16-byte id), so changing it only breaks
  // the signature. Byte 53 is the member count, and byte 100 lies in the first member's entry.
  testing::expectRefusals(
      {
          {"version", flipped(four, 0), DecodeError::BadVersion},
          {"epoch", flipped(four, 17), DecodeError::BadSignature},
          {"member count 5", flipped(four, 53), DecodeError::Truncated},
          {"member count 3 of 4 sent", testing::withByte(four, 53, 3), DecodeError::TrailingBytes},
          {"a member key", flipped(four, 100), DecodeError::BadSignature},
          {"signature", flipped(four, 457), DecodeError::BadSignature},
          {"one byte short", testing::resized(four, 457), DecodeError::Truncated},
          {"one byte over", testing::resized(four, 459), DecodeError::TrailingBytes},
          {"a signature alone", Bytes(64, 1), DecodeError::Truncated},
      },
      [](ByteView b, DecodeError* why) { return parseGroupState(b, why).has_value(); });
}

TEST_F(GroupTest, BuildRefusesBadMemberLists) {
  // Cases in order: five members, none, person 1 twice, admin not listed, epoch 0, and a 15-byte
  // id. Each must fail with the same message.
  struct Case {
    std::vector<GroupMember> list;
    std::uint32_t epoch;
    Bytes id;
  } cases[] = {
      {members({0, 1, 2, 3, 4}), 1, gid_}, {{}, 1, gid_},
      {members({0, 1, 1}), 1, gid_},       {members({1, 2}), 1, gid_},
      {members({0, 1}), 0, gid_},          {members({0, 1}), 1, Bytes(15, 0)},
  };
  for (const auto& c : cases) {
    try {
      buildGroupState(p(0).id, c.id, c.epoch, c.list);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "bad group state");
    }
  }
  // A 21-character name is refused too; only the exception type is checked here.
  auto badName = members({0, 1});
  badName[1].name = std::string(21, 'n');
  EXPECT_THROW(buildGroupState(p(0).id, gid_, 1, badName), std::invalid_argument);
}

TEST_F(GroupTest, ParseRefusesBadMemberListsSignedByTheAdmin) {
  // A state signed correctly but naming members wrongly: re-sign a hand-made body.
  auto resign = [&](Bytes body) {
    // Signing the hand-made body with the admin's key gets it past the signature check, so the
    // member-list and name rules are what refuse it.
    Bytes sig = schnorr::sign(p(0).id.ownerSk, domainDigest("group-state", body));
    return concatBytes({body, sig});
  };
  Bytes good = state(1, {0, 1});
  // The two-member body without its signature: 54 + 2·85 = 224 bytes.
  Bytes body(good.begin(), good.end() - 64);
  Bytes twice = body;
  // Copies member 0's owner key (offset 54) over member 1's (offset 54 + 85).
  std::copy(body.begin() + 54, body.begin() + 54 + 32, twice.begin() + 54 + 85);  // member 1 = member 0's key
  // Only the head, with count set to 0: a signed but empty list.
  Bytes none(body.begin(), body.begin() + 54);
  none[53] = 0;
  Bytes noName = body, longName = body;
  // Offset 54 + 64 is the first byte of member 0's name field, right after its two keys.
  noName[54 + 64] = 0;
  longName[54 + 64] = 21;
  for (const Bytes& bad : {twice, none, noName, longName}) {
    DecodeError why = DecodeError::None;
    EXPECT_FALSE(parseGroupState(resign(bad), &why)) << toHex(bad);
    EXPECT_EQ(why, DecodeError::BadValue) << toHex(bad);
  }
  // The untouched body re-signed parses, so the refusals above come from the edits alone.
  EXPECT_TRUE(parseGroupState(resign(body)));
}

TEST_F(GroupTest, ApplyingStates) {
  GroupMap g;
  ByteView me = p(1).id.ownerPub, admin = p(0).id.ownerPub;
  DecodeError why = DecodeError::None;
  // Person 2 is listed and the state is valid, but only the admin may deliver it.
  EXPECT_FALSE(applyGroupState(g, me, p(2).id.ownerPub, state(1, {0, 1, 2}), &why));  // not from the admin
  EXPECT_EQ(why, DecodeError::WrongSender);
  auto joined = applyGroupState(g, me, admin, state(1, {0, 1, 2}), &why);
  ASSERT_TRUE(joined);
  // A successful apply resets why to None, clearing the earlier WrongSender.
  EXPECT_EQ(why, DecodeError::None);
  EXPECT_EQ(joined->event, GroupEvent::Joined);
  EXPECT_FALSE(applyGroupState(g, me, admin, state(1, {0, 1, 2}), &why));  // same epoch again
  EXPECT_EQ(why, DecodeError::StateMismatch);

  // Epoch 3 right after 1 is accepted; epochs then holds 1 and 3, with nothing for 2.
  auto later = applyGroupState(g, me, admin, state(3, {0, 1, 3}));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->event, GroupEvent::Updated);
  const GroupRecord& r = g.at(toHex(gid_));
  EXPECT_EQ(r.epochs.size(), 2u);
  EXPECT_EQ(r.epochs.at(1), (std::vector<std::string>{p(0).ownerHex(), p(1).ownerHex(), p(2).ownerHex()}));

  // Person 1 is dropped: the group stays known and is marked left.
  auto removed = applyGroupState(g, me, admin, state(4, {0, 3}));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->event, GroupEvent::Removed);
  EXPECT_TRUE(g.at(toHex(gid_)).left);
  // Being listed again is Updated, not Joined, because the record was kept.
  auto back = applyGroupState(g, me, admin, state(5, {0, 1}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->event, GroupEvent::Updated);
  EXPECT_FALSE(g.at(toHex(gid_)).left);

  // Another admin for the same group id is refused.
  Bytes usurper = buildGroupState(p(2).id, gid_, 9, members({2, 1}));
  // Person 2 signs and sends a state for the same id with a higher epoch; it is refused because
  // the stored admin is person 0.
  EXPECT_FALSE(applyGroupState(g, me, p(2).id.ownerPub, usurper));

  // A state for an unknown group that does not name us is not kept.
  GroupMap other;
  // Person 4 is not in {0, 1} and the group is unknown, so nothing is added to the map.
  EXPECT_FALSE(applyGroupState(other, p(4).id.ownerPub, admin, state(1, {0, 1})));
  EXPECT_TRUE(other.empty());
}

TEST_F(GroupTest, GroupTexts) {
  GroupMap g;
  ByteView me = p(1).id.ownerPub, admin = p(0).id.ownerPub, from2 = p(2).id.ownerPub;
  Bytes msgId(16, 7);
  Bytes text1 = buildGroupText(gid_, 1, msgId, utf8("hello"));
  // With no state known yet, the text waits rather than being refused.
  EXPECT_EQ(openGroupText(g, me, from2, text1).status, GroupTextStatus::Pending);  // group not known yet

  applyGroupState(g, me, admin, state(1, {0, 1, 2}));
  auto opened = openGroupText(g, me, from2, text1);
  ASSERT_EQ(opened.status, GroupTextStatus::Opened);
  EXPECT_EQ(opened.text->text, utf8("hello"));
  EXPECT_EQ(opened.text->msgId, msgId);
  EXPECT_FALSE(opened.text->olderEpoch);

  applyGroupState(g, me, admin, state(2, {0, 1}));  // person 2 removed
  // The text naming epoch 1 still opens from person 2, judged by epoch 1's list, and is flagged
  // older.
  auto older = openGroupText(g, me, from2, text1);
  ASSERT_EQ(older.status, GroupTextStatus::Opened);
  EXPECT_TRUE(older.text->olderEpoch);
  DecodeError why = DecodeError::None;
  // Person 2 naming epoch 2, whose list no longer includes them, gets WrongSender.
  EXPECT_EQ(openGroupText(g, me, from2, buildGroupText(gid_, 2, msgId, utf8("x")), &why).status,
            GroupTextStatus::Rejected);
  EXPECT_EQ(why, DecodeError::WrongSender);
  // Epoch 3 is ahead of the stored epoch 2 and we are still in, so the text waits; why is reset to
  // None.
  EXPECT_EQ(openGroupText(g, me, admin, buildGroupText(gid_, 3, msgId, utf8("x")), &why).status,
            GroupTextStatus::Pending);
  EXPECT_EQ(why, DecodeError::None);
  // 36 bytes is one short of the 37-byte head.
  EXPECT_EQ(openGroupText(g, me, admin, Bytes(36, 1), &why).status, GroupTextStatus::Rejected);
  EXPECT_EQ(why, DecodeError::Truncated);
  Bytes version2 = text1;
  version2[0] = 2;
  EXPECT_EQ(openGroupText(g, me, admin, version2, &why).status, GroupTextStatus::Rejected);
  EXPECT_EQ(why, DecodeError::BadVersion);

  applyGroupState(g, me, admin, state(3, {0, 2}));  // we are removed
  // We have left, so a newer epoch is refused instead of waiting.
  EXPECT_EQ(openGroupText(g, me, admin, buildGroupText(gid_, 4, msgId, utf8("x")), &why).status,
            GroupTextStatus::Rejected);
  EXPECT_EQ(why, DecodeError::StateMismatch);
  EXPECT_EQ(openGroupText(g, me, admin, buildGroupText(gid_, 3, msgId, utf8("x")), &why).status,
            GroupTextStatus::Rejected);
  EXPECT_EQ(why, DecodeError::StateMismatch);  // an epoch we are not in
}

TEST_F(GroupTest, FanOut) {
  GroupMap g;
  ByteView me = p(0).id.ownerPub;
  // Person 0 is both admin and sender, so applying its own state succeeds.
  applyGroupState(g, me, me, state(1, {0, 1, 2, 3}));
  const GroupRecord& record = g.at(toHex(gid_));

  // Sessions with persons 1 and 3; none with 2.
  std::map<std::string, Session> sessions;
  // Only persons 1 and 3 get sessions. The lookup hands out pointers into the std::map, whose
  // elements stay in place while no entry is erased.
  for (int i : {1, 3}) sessions[p(i).ownerHex()] = startFirstContact(p(0).id, "p0", p(i).bundle, {}, 0).session;
  auto lookup = [&](const std::string& hex) -> Session* {
    auto it = sessions.find(hex);
    return it == sessions.end() ? nullptr : &it->second;
  };
  // Sent slots follow member order: person 0 is skipped as ourselves, and person 2 has no session.
  auto out = groupFanOut(record, me, lookup, kKindGroupText, utf8("hi all"));
  ASSERT_EQ(out.sent.size(), 2u);
  EXPECT_EQ(out.sent[0].to, member(1));
  EXPECT_EQ(out.sent[1].to, member(3));
  ASSERT_EQ(out.missing.size(), 1u);
  EXPECT_EQ(out.missing[0], member(2));
  // The counter value read here is compared again after the refused calls below.
  EXPECT_EQ(sessions[p(1).ownerHex()].ns, 2u);

  GroupRecord left = record;
  left.left = true;
  EXPECT_THROW(groupFanOut(left, me, lookup, kKindGroupText, {}), std::logic_error);
  // 1405 bytes is one over the 1404-byte limit.
  EXPECT_THROW(groupFanOut(record, me, lookup, kKindGroupText, Bytes(1405, 0)), std::invalid_argument);
  // Unchanged: neither refused call advanced the session.
  EXPECT_EQ(sessions[p(1).ownerHex()].ns, 2u);
}

}  // namespace
}  // namespace quillet::protocol
