/*
 * Tests the text and byte forms of the engine's keys and ids, and how they are stored. A table of
 * inputs checks that each parser accepts exactly the canonical hex of its own kind, with capitals
 * folded to lowercase. Further tests check round trips between bytes, hex and conversation parts,
 * and that a damaged stored key makes the whole value unreadable instead of being read as some
 * other key.
 */
#include "client/engine/ids.h"

#include <gtest/gtest.h>

#include <string>

#include "client/engine/serial.h"

namespace quillet::engine {
namespace {

// 32 bytes of hex, the length of an owner key.
const std::string kOwner = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// 16 bytes of hex; the table relies on GroupId being this long, since "g:" plus it must parse.
const std::string kGroup = "00112233445566778899aabbccddeeff";

// Only a key's hex is read (capitals as the same key, since an older command
// line stored a blocked key as typed): a damaged or hostile key is refused,
// never read as some other key.
TEST(Ids, ParseTakesOnlyTheKeysHex) {
  struct Case {
    std::string text;
    // For each input: whether it is expected to parse as an owner key, a group id, a conversation
    // id, or a sender.
    bool owner, group, convo, sender;
  } cases[] = {
      {kOwner, true, false, false, true},
      {kGroup, false, true, false, false},
      {"d:" + kOwner, false, false, true, false},
      {"g:" + kGroup, false, false, true, false},
      {"me", false, false, false, true},
      {"", false, false, false, false},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", true, false, false, true},
      {kOwner.substr(1), false, false, false, false},
      {kOwner + "0", false, false, false, false},
      {kOwner.substr(2) + "0g", false, false, false, false},
      {kOwner.substr(2) + " 0", false, false, false, false},
      {std::string(kOwner).replace(10, 1, 1, '\0'), false, false, false, false},
      {"d:" + kGroup, false, false, false, false},
      {"g:" + kOwner, false, false, false, false},
      {"x:" + kOwner, false, false, false, false},
      {"d:", false, false, false, false},
      {"Me", false, false, false, false},
  };
  // Every input is tried with all four parsers, so a text of one kind must be refused by the other
  // three.
  for (const auto& c : cases) {
    EXPECT_EQ(OwnerKey::parse(c.text).has_value(), c.owner) << c.text;
    EXPECT_EQ(GroupId::parse(c.text).has_value(), c.group) << c.text;
    EXPECT_EQ(ConvoId::parse(c.text).has_value(), c.convo) << c.text;
    EXPECT_EQ(Sender::parse(c.text).has_value(), c.sender) << c.text;
  }
  // Capitals are folded: the parsed key's hex is the lowercase form.
  EXPECT_EQ(OwnerKey::parse("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef")->hex(), kOwner);
  // fromBytes needs the exact byte length: one byte short or one too many yields nothing.
  EXPECT_FALSE(OwnerKey::fromBytes(Bytes(31, 1)));
  EXPECT_FALSE(GroupId::fromBytes(Bytes(17, 1)));
}

TEST(Ids, TextBytesAndConversationParts) {
  auto owner = OwnerKey::parse(kOwner);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->hex(), kOwner);
  // bytes and fromBytes are inverses for a set key.
  EXPECT_EQ(OwnerKey::fromBytes(owner->bytes()), owner);
  EXPECT_TRUE(owner->is(protocol::fromHex(kOwner)));
  EXPECT_TRUE(OwnerKey().empty());
  // An unset key has no bytes at all, not N zero bytes.
  EXPECT_TRUE(OwnerKey().bytes().empty());

  auto group = GroupId::parse(kGroup);
  ASSERT_TRUE(group);
  ConvoId dm = ConvoId::direct(*owner), g = ConvoId::group(*group);
  EXPECT_EQ(dm.text(), "d:" + kOwner);
  EXPECT_EQ(g.text(), "g:" + kGroup);
  EXPECT_TRUE(dm.isDirect());
  EXPECT_EQ(dm.peer(), owner);
  EXPECT_FALSE(dm.groupId());
  EXPECT_TRUE(g.isGroup());
  EXPECT_EQ(g.groupId(), group);
  EXPECT_FALSE(g.peer());
  EXPECT_EQ(ConvoId::parse(dm.text()), dm);
  // Capitals name the same conversation, not a second one.
  auto upper = [](std::string t) {
    // Only the hex letters a–f are raised; the digits and the "d:" or "g:" prefix stay as they
    // are.
    for (char& c : t) c = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    return t;
  };
  EXPECT_EQ(ConvoId::parse("d:" + upper(kOwner)), dm);
  EXPECT_EQ(ConvoId::parse("g:" + upper(kGroup)), g);

  Sender me = Sender::me(), them(*owner);
  EXPECT_EQ(me.text(), "me");
  EXPECT_EQ(them.text(), kOwner);
  EXPECT_TRUE(them == *owner);
  EXPECT_FALSE(me == *owner);
  EXPECT_EQ(me.owner(), nullptr);
}

// Stored as their text, in members and as map keys; a stored key that is not
// canonical makes the whole value unreadable.
TEST(Ids, StoredAsTextAndRefusedWhenDamaged) {
  // The OwnerKey map keys become the member names of the stored record, in hex.
  Object<std::int64_t, OwnerKey> byOwner;
  byOwner.set(*OwnerKey::parse(kOwner), 1);
  Value v = toValue(byOwner);
  ASSERT_TRUE(v.getRecord());
  EXPECT_EQ(v.getRecord()->members().at(0).first, kOwner);
  Object<std::int64_t, OwnerKey> back;
  ASSERT_TRUE(fromValue(v, back));
  EXPECT_EQ(back, byOwner);

  // Stored under a plain string key of 63 characters; reading it as an OwnerKey-keyed object must
  // fail as a whole.
  Object<std::int64_t, std::string> damaged;
  damaged.set(kOwner.substr(1), 1);
  EXPECT_FALSE(fromValue(toValue(damaged), back));

  TaggedMap<GroupId, std::int64_t> byGroup;
  byGroup.set(*GroupId::parse(kGroup), 2);
  TaggedMap<GroupId, std::int64_t> groupBack;
  ASSERT_TRUE(fromValue(toValue(byGroup), groupBack));
  EXPECT_EQ(groupBack.find(*GroupId::parse(kGroup)) != nullptr, true);
  TaggedMap<std::string, std::int64_t> badGroup;
  // "G" is not a hex digit, so this one damaged key makes the whole map unreadable.
  badGroup.set("G" + kGroup.substr(1), 2);
  EXPECT_FALSE(fromValue(toValue(badGroup), groupBack));

  Sender s;
  ASSERT_TRUE(fromValue(toValue(Sender::me()), s));
  EXPECT_TRUE(s.isMe());
  // Only "me" or an owner's hex is a sender.
  EXPECT_FALSE(fromValue(Value(std::string("you")), s));
  ConvoId c;
  // The "d:" prefix must be followed by an owner key; a group id's length is refused.
  EXPECT_FALSE(fromValue(Value("d:" + kGroup), c));
}

}  // namespace
}  // namespace quillet::engine
