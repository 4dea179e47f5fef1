// Slots: the fixed 1536-byte unit of everything sent to or fetched from the
// service, their one-time tags, the 12-bit buckets the service files them under,
// the inbox bucket of an identity, and the two cover forms.
//
// What a slot carries after its first 49 bytes belongs to the bundle, first
// contact and ratchet units; this one knows only the common head.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/protocol/bytes.h"
#include "client/protocol/cursor.h"

namespace quillet::protocol {

inline constexpr std::size_t kSlotBytes = 1536;
inline constexpr std::uint8_t kSlotVersion = 1;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kTagOffset = 1;
inline constexpr std::size_t kSlotKeyOffset = 17;  // the 32-byte field after the tag
inline constexpr std::size_t kSlotBodyOffset = 49;
inline constexpr std::size_t kSlotBodyBytes = kSlotBytes - kSlotBodyOffset;
inline constexpr unsigned kBucketCount = 4096;

// The fields of a slot after its version byte, as views into the slot.
struct SlotParts {
  ByteView tag;   // 16 bytes
  ByteView key;   // the 32-byte field after the tag
  ByteView body;  // the last 1487 bytes
};
// Splits a slot. Nothing unless it is exactly 1536 bytes (else Truncated or
// TrailingBytes) and of version 1 (else BadVersion).
std::optional<SlotParts> parseSlot(ByteView slot, DecodeError* why = nullptr);

// The first 12 bits of a tag (or of any byte string of at least 2 bytes).
// Returns 0 for a shorter input.
unsigned bucketOf(ByteView tag);
// The bucket of an identity's first contacts, fixed by its X25519 public key.
unsigned inboxBucket(ByteView idXPub);
// A copy of the 16-byte tag with its first 12 bits set to the bucket (0..4095);
// the low 4 bits of byte 1 and bytes 2..15 are kept.
Bytes stampBucket(ByteView tag, unsigned bucket);
// digest("lumvane/v1/bundle-tag" || owner public key, 16).
Bytes bundleTag(ByteView ownerPub);
// The one-time tag number `index` of a tag key: digest(tagKey || u32be(index), 16).
Bytes slotTag(ByteView tagKey, std::uint32_t index);
// Hex of bytes 1..16 of a slot: the key under which slots are matched to
// watched tags. Empty for an input shorter than 17 bytes.
std::string slotTagHex(ByteView slot);
// Cover slot, random form: the version byte and 1535 random bytes.
Bytes randomCoverSlot(const RandomSource& rng = systemRandom());
// Cover slot laid out like a first contact to the given bucket: a random tag
// stamped with the bucket, a fresh X25519 public key, then 1487 random bytes.
Bytes decoyFirstContactSlot(unsigned bucket, const RandomSource& rng = systemRandom());

}  // namespace quillet::protocol
