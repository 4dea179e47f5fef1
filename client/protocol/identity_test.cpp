/*
 * Tests identity derivation and signed prekey bundles through the public API alone, checking
 * results and the DecodeError each refusal reports. A bundle slot is 1536 bytes: byte 0 is the
 * slot version, the tag starts at byte 1, a marker spans byte 30, and the bundle starts at byte
 * 49. Within the bundle, byte 1293 is the device count (the last base body byte), and a 64-byte
 * signature follows the 1294-byte body. One identity and prekey 1 are derived once per suite and
 * shared by every TEST_F.
 */
#include "client/protocol/identity.h"

#include <gtest/gtest.h>

#include "client/protocol/crypto.h"
#include "client/protocol/slot.h"

namespace quillet::protocol {
namespace {

// A fixed clock value in seconds, so the creation window does not depend on the real time.
constexpr std::int64_t kNow = 1'760'000'000;

class BundleTest : public ::testing::Test {
 protected:
  // Static members hold raw pointers because the suite hooks are static; TearDownTestSuite frees
  // both.
  static void SetUpTestSuite() {
    id_ = new Identity(deriveIdentity(Bytes(64, 0x21)));
    prekey_ = new Prekey(derivePrekey(*id_, 1));
  }
  static void TearDownTestSuite() {
    delete id_;
    delete prekey_;
  }
  static Bytes slotAt(std::int64_t created) {
    return wrapBundleSlot(buildBundle(*id_, *prekey_, static_cast<std::uint64_t>(created)));
  }
  static Identity* id_;
  static Prekey* prekey_;
};
Identity* BundleTest::id_ = nullptr;
Prekey* BundleTest::prekey_ = nullptr;

TEST(Identity, DeterministicFromTheSeed) {
  Bytes seed(64, 0x33);
  Identity a = deriveIdentity(seed), b = deriveIdentity(seed);
  EXPECT_EQ(a.ownerPub, b.ownerPub);
  EXPECT_EQ(a.idXPub, b.idXPub);
  // Pins the derivation labels, not only determinism: a changed label changes every published key.
  EXPECT_EQ(a.ownerSk, deriveKey(seed, "owner/0"));
  EXPECT_EQ(a.idXPub, x25519PublicKey(deriveKey(seed, "id-x25519")));
  Prekey p1 = derivePrekey(a, 1), p1again = derivePrekey(b, 1), p2 = derivePrekey(a, 2);
  EXPECT_EQ(p1.xPub, p1again.xPub);
  EXPECT_EQ(p1.kemPub, p1again.kemPub);
  EXPECT_EQ(p1.kemSk, p1again.kemSk);
  EXPECT_NE(p1.xPub, p2.xPub);
  EXPECT_NE(p1.kemPub, p2.kemPub);
  EXPECT_EQ(p1.kemPub.size(), 1184u);
  EXPECT_EQ(p1.kemSk.size(), 2400u);
  // A 63-byte seed must throw with the exact message from identity.h.
  try {
    deriveIdentity(Bytes(63, 0));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "seed must be 64 bytes");
  }
}

TEST_F(BundleTest, OpensAndCarriesTheKeys) {
  Bytes slot = slotAt(kNow);
  ASSERT_EQ(slot.size(), kSlotBytes);
  EXPECT_EQ(slot[0], 1);
  // The tag starts at byte 1 of the slot, so its bucket must match the owner's bundle tag.
  EXPECT_EQ(bucketOf(ByteView(slot).subspan(1)), bucketOf(bundleTag(id_->ownerPub)));
  auto b = openBundleSlot(slot, kNow, ByteView(id_->ownerPub));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ownerPub, id_->ownerPub);
  EXPECT_EQ(b->idXPub, id_->idXPub);
  EXPECT_EQ(b->spkId, 1u);
  EXPECT_EQ(b->spkXPub, prekey_->xPub);
  EXPECT_EQ(b->spkKemPub, prekey_->kemPub);
  EXPECT_EQ(b->created, static_cast<std::uint64_t>(kNow));
  EXPECT_TRUE(b->devices.empty());
  // With no expected owner, any validly signed bundle opens.
  EXPECT_TRUE(openBundleSlot(slot, kNow));  // without an expected owner
}

TEST_F(BundleTest, CreationTimeWindow) {
  // The window is inclusive: 86,400 seconds ahead opens, one second more does not.
  EXPECT_TRUE(openBundleSlot(slotAt(kNow + 86'400), kNow));
  EXPECT_FALSE(openBundleSlot(slotAt(kNow + 86'401), kNow));
  // A bundle ten years old still opens, so the check limits how far ahead a bundle may be dated,
  // not how old it is.
  EXPECT_TRUE(openBundleSlot(slotAt(kNow - 10 * 365 * 86'400), kNow));
}

TEST_F(BundleTest, RefusesTamperedSlots) {
  Bytes good = slotAt(kNow);
  Bytes other = deriveIdentity(Bytes(64, 0x44)).ownerPub;
  DecodeError why = DecodeError::None;
  EXPECT_FALSE(openBundleSlot(good, kNow, ByteView(other), &why));
  EXPECT_EQ(why, DecodeError::WrongSender);

  struct Case {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
    DecodeError expected;
  } cases[] = {
      {"slot version", 0, 2, DecodeError::BadVersion},
      {"bundle tag", 5, 0, DecodeError::UnknownTag},
      {"marker", 30, 0, DecodeError::BadVersion},
      {"bundle version", 49, 2, DecodeError::BadVersion},
      {"device count 5", 49 + 1293, 5, DecodeError::BadValue},
      {"device count 1 without a signature over it", 49 + 1293, 1, DecodeError::BadSignature},
      {"signed body", 49 + 1290, 0x55, DecodeError::BadSignature},
      {"signature", 49 + 1300, 0x55, DecodeError::BadSignature},
  };
  for (const auto& c : cases) {
    Bytes s = good;
    // Always changes the byte: if it already holds c.value, it takes c.value ^ 1 instead (a slot
    // version of 2 would become 3).
    s[c.offset] = s[c.offset] == c.value ? static_cast<std::uint8_t>(c.value ^ 1) : c.value;
    EXPECT_FALSE(openBundleSlot(s, kNow, std::nullopt, &why)) << c.what;
    EXPECT_STREQ(decodeErrorName(why), decodeErrorName(c.expected)) << c.what;
  }
  // 1535 bytes is one short of a slot.
  EXPECT_FALSE(openBundleSlot(ByteView(good).first(1535), kNow, std::nullopt, &why));
  EXPECT_EQ(why, DecodeError::Truncated);
  EXPECT_FALSE(openBundleSlot(slotAt(kNow + 86'401), kNow, std::nullopt, &why));
  EXPECT_EQ(why, DecodeError::BadValue);

  Bytes trailing = good;
  // Bytes after the bundle are not signed or checked, so filling them with 0xee still opens.
  for (std::size_t i = 49 + kBundleBaseBytes; i < kSlotBytes; ++i) trailing[i] = 0xee;
  EXPECT_TRUE(openBundleSlot(trailing, kNow));
}

TEST_F(BundleTest, ParseChecksLengthAndOwner) {
  Bytes bundle = buildBundle(*id_, *prekey_, kNow);
  ASSERT_EQ(bundle.size(), kBundleBaseBytes);
  EXPECT_TRUE(parseBundle(bundle, id_->ownerPub));
  Bytes longer = bundle, countOne = bundle, countFive = bundle;
  longer.push_back(0);
  // In a bare bundle, a count of 1 asks for 32 bytes that are not there, so it gives Truncated.
  // Inside a slot, padding follows, so the same change reaches the signature check instead.
  countOne[1293] = 1;
  countFive[1293] = 5;
  struct Case {
    const char* what;
    ByteView bundle;
    Bytes owner;
    DecodeError expected;
  } cases[] = {
      {"one byte over", longer, id_->ownerPub, DecodeError::TrailingBytes},
      {"one byte short", ByteView(bundle).first(1357), id_->ownerPub, DecodeError::Truncated},
      {"the head only", ByteView(bundle).first(100), id_->ownerPub, DecodeError::Truncated},
      {"a device the bytes do not hold", countOne, id_->ownerPub, DecodeError::Truncated},
      {"five devices", countFive, id_->ownerPub, DecodeError::BadValue},
      {"someone else's", bundle, Bytes(32, 1), DecodeError::WrongSender},
      {"an owner key of 31 bytes", bundle, Bytes(id_->ownerPub.begin(), id_->ownerPub.end() - 1),
       DecodeError::WrongSender},
  };
  for (const auto& c : cases) {
    DecodeError why = DecodeError::None;
    EXPECT_FALSE(parseBundle(c.bundle, c.owner, &why)) << c.what;
    EXPECT_STREQ(decodeErrorName(why), decodeErrorName(c.expected)) << c.what;
  }
}

TEST_F(BundleTest, RefusesAnMlKemKeyOutsideTheModulus) {
  Prekey bad = *prekey_;
  // Bytes 0 and 1 now give 0xFFF = 4095 as the first coefficient, which is not below q = 3329.
  bad.kemPub[0] = 0xff;  // first coefficient = 0x?ff with the low nibble of byte 1
  bad.kemPub[1] |= 0x0f;
  Bytes bundle = buildBundle(*id_, bad, kNow);  // validly signed
  DecodeError why = DecodeError::None;
  EXPECT_FALSE(parseBundle(bundle, id_->ownerPub, &why));
  EXPECT_EQ(why, DecodeError::BadKey);
  EXPECT_FALSE(openBundleSlot(wrapBundleSlot(bundle), kNow));
}

TEST_F(BundleTest, DeviceEntries) {
  std::vector<Bytes> four(4, Bytes(32, 0xd0));
  Bytes bundle = buildBundle(*id_, *prekey_, kNow, four);
  EXPECT_EQ(bundle.size(), 1486u);
  Bytes slot = wrapBundleSlot(bundle);
  EXPECT_EQ(slot.size(), kSlotBytes);
  // Four 32-byte devices add 128 bytes: 1358 + 128 = 1486, and 49 + 1486 = 1535 leaves one zero
  // padding byte.
  EXPECT_EQ(49 + bundle.size(), kSlotBytes - 1);
  EXPECT_EQ(slot.back(), 0);
  auto opened = openBundleSlot(slot, kNow);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->devices.size(), 4u);
  try {
    // Five entries exceed kMaxDevices and must throw before anything is signed.
    buildBundle(*id_, *prekey_, kNow, std::vector<Bytes>(5, Bytes(32, 0)));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "too many devices");
  }
}

}  // namespace
}  // namespace quillet::protocol
