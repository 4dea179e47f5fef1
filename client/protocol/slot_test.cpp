/*
 * Unit tests for the slot head helpers and free-code names. They cover bucket stamping over every
 * bucket value, tag derivations against their digest formulas, both cover forms, parseSlot's views
 * and refusals, and the shape of free-code names.
 */
#include "client/protocol/slot.h"

#include <gtest/gtest.h>

#include "client/protocol/crypto.h"
#include "client/protocol/names.h"
#include "client/protocol/refusal_test_support.h"

namespace quillet::protocol {
namespace {

TEST(Slot, StampBucketKeepsTheOtherBits) {
  Bytes tag = fromHex("0123456789abcdef0123456789abcdef");
  // All 4096 buckets: each one round-trips through bucketOf and leaves the other tag bits alone.
  for (unsigned b = 0; b < kBucketCount; ++b) {
    Bytes t = stampBucket(tag, b);
    ASSERT_EQ(bucketOf(t), b);
    ASSERT_EQ(t[1] & 15, tag[1] & 15);
    ASSERT_TRUE(bytesEqual(ByteView(t).subspan(2), ByteView(tag).subspan(2)));
  }
  Bytes top = stampBucket(tag, 4095), bottom = stampBucket(tag, 0);
  EXPECT_EQ(top[0], 0xff);
  EXPECT_EQ(top[1] >> 4, 0xf);
  EXPECT_EQ(bottom[0], 0);
  EXPECT_EQ(bottom[1] >> 4, 0);
  EXPECT_EQ(toHex(tag), "0123456789abcdef0123456789abcdef");  // input unchanged
}

TEST(Slot, TagsAndBuckets) {
  Bytes key(32, 9);
  // Index 256 is written big-endian as 00 00 01 00 before hashing.
  EXPECT_EQ(slotTag(key, 256), digest(concatBytes({key, fromHex("00000100")}), 16));
  EXPECT_NE(slotTag(key, 0), slotTag(key, 1));
  Bytes h = domainDigest("inbox", key);
  // The inbox bucket is the first 12 bits of the domain digest: byte 0 times 16 plus the high
  // nibble of byte 1.
  EXPECT_EQ(inboxBucket(key), h[0] * 16u + (h[1] >> 4));
  EXPECT_EQ(bundleTag(key), domainDigest("bundle-tag", key, 16));
  EXPECT_EQ(bucketOf(Bytes{0xab, 0xcd}), 0xabcu);
}

TEST(Slot, CoverForms) {
  Bytes r = randomCoverSlot();
  ASSERT_EQ(r.size(), kSlotBytes);
  EXPECT_EQ(r[0], 1);
  for (unsigned b : {0u, 1u, 2047u, 4095u}) {
    Bytes d = decoyFirstContactSlot(b);
    ASSERT_EQ(d.size(), kSlotBytes);
    EXPECT_EQ(d[0], 1);
    // The tag starts after the version byte, hence the offset of one.
    EXPECT_EQ(bucketOf(ByteView(d).subspan(1)), b);
    EXPECT_EQ(slotTagHex(d).size(), 32u);
  }
  EXPECT_EQ(slotTagHex(Bytes(10, 0)), "");
}

TEST(Slot, ParseSplitsTheCommonHead) {
  Bytes slot = randomCoverSlot();
  // Preset to a failure value to show that a successful parse resets it.
  DecodeError why = DecodeError::Truncated;
  auto parts = parseSlot(slot, &why);
  ASSERT_TRUE(parts);
  EXPECT_EQ(why, DecodeError::None);
  // The parts are views into the slot, not copies, so they are valid only while the slot lives.
  EXPECT_EQ(parts->tag.data(), slot.data() + kTagOffset);
  EXPECT_EQ(parts->key.data(), slot.data() + kSlotKeyOffset);
  EXPECT_EQ(parts->body.data(), slot.data() + kSlotBodyOffset);
  EXPECT_EQ(parts->tag.size() + parts->key.size() + parts->body.size(), kSlotBytes - 1);

  // Each short input fails on a missing field, while one extra byte passes every read and fails
  // the final emptiness test.
  testing::expectRefusals(
      {
          {"empty", {}, DecodeError::Truncated},
          {"version only", testing::resized(slot, 1), DecodeError::Truncated},
          {"one byte short", testing::resized(slot, kSlotBytes - 1), DecodeError::Truncated},
          {"one byte over", testing::resized(slot, kSlotBytes + 1), DecodeError::TrailingBytes},
          {"version 2", testing::withByte(slot, 0, 2), DecodeError::BadVersion},
      },
      [](ByteView b, DecodeError* why) { return parseSlot(b, why).has_value(); });
  EXPECT_EQ(bucketOf(Bytes{0xab}), 0u);  // too short for a bucket
}

TEST(Names, FreeCodeNames) {
  Bytes owner(32, 0x5a);
  std::string n0 = freeCodeName(owner, 0), n1 = freeCodeName(owner, 1), n2 = freeCodeName(owner, 2);
  for (const auto& n : {n0, n1, n2}) {
    EXPECT_EQ(n.size(), 10u);
    EXPECT_EQ(n.substr(0, 2), "lv");
    EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  }
  EXPECT_NE(n0, n1);
  EXPECT_NE(n1, n2);
  EXPECT_THROW(freeCodeName(owner, 3), std::invalid_argument);
  // 40 bits of digest(owner || 0), five at a time.
  Bytes h = digest(concatBytes({owner, Bytes{0}}));
  // The first name character after the prefix is the top five bits of the digest's first byte.
  EXPECT_EQ(n0[2], "abcdefghijklmnopqrstuvwxyz234567"[h[0] >> 3]);
  EXPECT_EQ(nameBucket("alice-12"), digest(utf8("alice-12"))[0]);
}

}  // namespace
}  // namespace quillet::protocol
