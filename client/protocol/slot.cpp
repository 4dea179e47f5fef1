/*
 * Handles the common 49-byte head of a slot. parseSlot splits a received slot into views. The tag
 * helpers derive one-time tags and bundle tags from digests, while bucketOf and stampBucket read
 * and write the 12-bit bucket held in a tag's first bits. The two cover builders produce
 * full-length slots whose tag and key fields follow the same layout.
 */
#include "client/protocol/slot.h"

#include <cstring>

#include "client/protocol/crypto.h"

namespace quillet::protocol {

std::optional<SlotParts> parseSlot(ByteView slot, DecodeError* why) {
  clearDecodeError(why);
  ByteReader r(slot);
  std::uint8_t version = 0;
  SlotParts parts;
  if (!r.readU8(version)) return decodeFailure(why, DecodeError::Truncated);
  // The version is tested before the length, so a two-byte input starting with 2 reports
  // BadVersion, not Truncated.
  if (version != kSlotVersion) return decodeFailure(why, DecodeError::BadVersion);
  if (!r.readSpan(kTagBytes, parts.tag) || !r.readSpan(32, parts.key) || !r.readSpan(kSlotBodyBytes, parts.body))
    return decodeFailure(why, DecodeError::Truncated);
  if (!r.empty()) return decodeFailure(why, DecodeError::TrailingBytes);
  return parts;
}

unsigned bucketOf(ByteView tag) {
  std::uint16_t head = 0;
  if (!ByteReader(tag).readU16(head)) return 0;
  // The two bytes are read big-endian, so ab cd gives 0xabc.
  return head >> 4;
}

unsigned inboxBucket(ByteView idXPub) { return bucketOf(domainDigest("inbox", idXPub)); }

Bytes stampBucket(ByteView tag, unsigned bucket) {
  Bytes out(tag.begin(), tag.end());
  if (out.size() < 2) out.resize(2, 0);
  // Wraps the bucket modulo 4096, so 4097 stamps bucket 1.
  bucket &= kBucketCount - 1;
  out[0] = static_cast<std::uint8_t>(bucket >> 4);
  // Example: tag 01 23 with bucket 0xabc gives ab c3.
  out[1] = static_cast<std::uint8_t>((bucket & 15) << 4 | (out[1] & 15));
  return out;
}

Bytes bundleTag(ByteView ownerPub) { return domainDigest("bundle-tag", ownerPub, kTagBytes); }

Bytes slotTag(ByteView tagKey, std::uint32_t index) {
  std::uint8_t be[4];
  putU32be(be, index);
  return digest(concatBytes({tagKey, ByteView(be, 4)}), kTagBytes);
}

std::string slotTagHex(ByteView slot) {
  ByteReader r(slot);
  ByteView tag;
  // Skips the version byte; any input under 17 bytes fails here.
  if (!r.skip(kTagOffset) || !r.readSpan(kTagBytes, tag)) return {};
  return toHex(tag);
}

Bytes randomCoverSlot(const RandomSource& rng) {
  Bytes slot(kSlotBytes);
  slot[0] = kSlotVersion;
  // The tag is random too, so this form falls in a random bucket.
  rng(MutableByteView(slot).subspan(1));
  return slot;
}

Bytes decoyFirstContactSlot(unsigned bucket, const RandomSource& rng) {
  Bytes slot(kSlotBytes);
  slot[0] = kSlotVersion;
  Bytes tag = stampBucket(randomBytes(kTagBytes, rng), bucket);
  std::memcpy(slot.data() + kTagOffset, tag.data(), kTagBytes);
  KeyPair ephemeral = newKeyPair(rng);  // the secret is dropped (and wiped) here
  std::memcpy(slot.data() + kSlotKeyOffset, ephemeral.pub.data(), 32);
  rng(MutableByteView(slot).subspan(kSlotBodyOffset));
  return slot;
}

}  // namespace quillet::protocol
