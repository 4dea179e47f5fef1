/*
 * Round-trips protocol records through the tagged vault encoding and back through the record
 * readers, checking that the result equals the original. Sessions are checked at each stage of a
 * conversation (skipped keys, an outstanding offer, a pending secret, a previous chain), and then
 * one damaged member at a time must make the session reader refuse. Group records and bundles are
 * checked too, including integer epoch keys and a full 64-bit creation time.
 */
#include "client/protocol/records.h"

#include <gtest/gtest.h>

#include "client/protocol/tagged.h"
#include "client/protocol/test_support.h"

namespace quillet::protocol {
namespace {

using testing::Person;

// Empty when either the tagged unpacking or the record reader refuses; `from` is one of the
// *FromValue functions.
template <class T, class From>
std::optional<T> throughVault(const T& record, From from) {
  auto unpacked = unpackTagged(packTagged(toValue(record)));
  if (!unpacked) return std::nullopt;
  return from(*unpacked);
}

TEST(Records, SessionsSurviveTheVaultInEveryState) {
  Person alice("alice", 0xa1), bob("bob", 0xb0);
  auto started = startFirstContact(alice.id, "alice", bob.bundle, {}, 5);
  Session a = started.session;
  Session b = openFirstContact(bob.id, {bob.prekey}, started.payload, alice.resolver(), 5)->session;
  auto check = [](const Session& s) {
    auto back = throughVault(s, sessionFromValue);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == s);
  };
  check(a);  // a new session: no skippedAt, null ckr
  EXPECT_FALSE(toValue(a).has("skippedAt"));

  // Skipped keys, an offer outstanding, a secret pending, a previous chain.
  Bytes lost = ratchetEncrypt(a, kKindText, utf8("1"));
  ASSERT_TRUE(ratchetDecrypt(b, ratchetEncrypt(a, kKindText, utf8("2")), 10));
  check(b);
  Bytes offer = ratchetEncrypt(a, kKindPqControl, makeKemOffer(a, 20));
  check(a);
  auto answer = ratchetDecrypt(b, offer, 30);
  ASSERT_TRUE(answer && answer->kemAnswer);
  check(b);
  ASSERT_TRUE(ratchetDecrypt(a, ratchetEncrypt(b, kKindPqControl, *answer->kemAnswer), 40));
  check(a);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ratchetDecrypt(b, ratchetEncrypt(a, kKindText, utf8("x")), 50));
    ASSERT_TRUE(ratchetDecrypt(a, ratchetEncrypt(b, kKindText, utf8("y")), 50));
  }
  // After two round trips following the answer, at least one side has switched chains and keeps a
  // previous one.
  ASSERT_TRUE(b.prevIn || a.prevIn);
  check(a);
  check(b);

  // A restored session carries on.
  Session restored = *throughVault(b, sessionFromValue);
  EXPECT_TRUE(ratchetDecrypt(restored, lost, 60));
}

TEST(Records, DamagedSessionsAreRefused) {
  Person alice("alice", 0xa1), bob("bob", 0xb0);
  Value good = toValue(startFirstContact(alice.id, "alice", bob.bundle, {}, 5).session);
  ASSERT_TRUE(sessionFromValue(good));
  struct Case {
    const char* member;
    Value value;
  } cases[] = {
      {"rk", Value(Bytes(31, 0))}, {"ns", Value(-1)},       {"ns", Value(1.5)},
      {"dhs", Value(nullptr)},     {"seenIn", Value("x")},  {"skipped", Value(Array{})},
      {"pqOffer", Value(1)},       {"initiator", Value(0)}, {"pqAt", Value("now")},
  };
  for (const auto& c : cases) {
    Value bad = good;
    bad.set(c.member, c.value);
    EXPECT_FALSE(sessionFromValue(bad)) << c.member;
  }
  Value missing = good;
  // A required member that is absent clears the Reader's flag.
  missing.asRecord().erase("tks");
  EXPECT_FALSE(sessionFromValue(missing));
  EXPECT_FALSE(sessionFromValue(Value("session")));
}

TEST(Records, GroupsAndBundles) {
  Person admin("admin", 0x31), other("other", 0x32);
  GroupMap groups;
  Bytes gid(16, 9);
  std::vector<GroupMember> members = {{admin.id.ownerPub, admin.id.idXPub, "admin"},
                                      {other.id.ownerPub, other.id.idXPub, "\xc3\xa9t\xc3\xa9"}};
  applyGroupState(groups, admin.id.ownerPub, admin.id.ownerPub, buildGroupState(admin.id, gid, 1, members));
  applyGroupState(groups, admin.id.ownerPub, admin.id.ownerPub, buildGroupState(admin.id, gid, 3, members));
  const GroupRecord& g = groups.begin()->second;
  auto back = throughVault(g, groupRecordFromValue);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, g);
  // Epoch keys stay integers in the stored form, so an integer lookup finds them.
  EXPECT_TRUE(toValue(g)["epochs"].getMap()->find(3));  // integer keys

  VerifiedBundle bundle = admin.bundle;
  bundle.created = 0xfedcba9876543210ull;  // beyond any double's exact range
  auto bundleBack = throughVault(bundle, bundleFromValue);
  ASSERT_TRUE(bundleBack);
  EXPECT_EQ(bundleBack->created, bundle.created);
  EXPECT_EQ(bundleBack->spkKemPub, bundle.spkKemPub);
  // In the JSON form, the big integer appears as a decimal string under "$b".
  EXPECT_NE(toJson(toValue(bundle)).find("{\"$b\":\"18364758544493064720\"}"), std::string::npos);
}

}  // namespace
}  // namespace quillet::protocol
