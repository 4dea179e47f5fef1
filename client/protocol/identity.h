// Identity and signed prekey bundles. Everything a user is follows from one
// 64-byte seed: the owner signing key (BIP-340), the identity X25519 key, and
// numbered prekeys (an X25519 key and an ML-KEM-768 key each). Nothing derived
// is stored; the engine keeps the seed and rebuilds keys on demand.
//
// A bundle is the owner key, identity key and one prekey, signed by the owner
// key, published inside a slot under the owner's bundle tag.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "client/protocol/bytes.h"
#include "client/protocol/cursor.h"

namespace quillet::protocol {

struct Identity {
  Bytes seed;      // 64
  Bytes ownerSk;   // 32, a secp256k1 scalar in 1..n-1, big-endian
  Bytes ownerPub;  // 32, BIP-340 x-only public key
  Bytes idXSk;     // 32
  Bytes idXPub;    // 32
};

struct Prekey {
  std::uint32_t spkId = 0;
  Bytes xSk, xPub;  // 32 each
  Bytes kemSk;      // 2400, ML-KEM-768 decapsulation key
  Bytes kemPub;     // 1184, ML-KEM-768 encapsulation key
};

struct VerifiedBundle {
  Bytes ownerPub;
  Bytes idXPub;
  std::uint32_t spkId = 0;
  Bytes spkXPub;
  Bytes spkKemPub;
  std::uint64_t created = 0;  // whole seconds since the Unix epoch
  std::vector<Bytes> devices;
};

inline constexpr std::size_t kBundleBaseBytes = 1358;  // with no device entries
inline constexpr std::size_t kBundleBodyBaseBytes = 1294;
inline constexpr std::size_t kMaxDevices = 4;

// Throws std::invalid_argument("seed must be 64 bytes").
Identity deriveIdentity(ByteView seed);
// The same seed and number always give the same prekey.
Prekey derivePrekey(const Identity& identity, std::uint32_t spkId);
// body || BIP-340 signature of digest("lumvane/v1/bundle" || body). Throws
// std::invalid_argument("too many devices") for more than 4 entries, and for an
// entry that is not 32 bytes.
Bytes buildBundle(const Identity& identity, const Prekey& prekey, std::uint64_t createdSeconds,
                  const std::vector<Bytes>& devices = {}, const RandomSource& rng = systemRandom());
// Nothing unless the bundle is well formed, names the expected owner, carries a
// valid signature by it, and holds an ML-KEM key that passes the modulus check.
// The reason goes to `why` (see cursor.h).
std::optional<VerifiedBundle> parseBundle(ByteView bundle, ByteView expectedOwner, DecodeError* why = nullptr);
// The 1536-byte bundle slot. Throws std::invalid_argument if the bundle does not fit.
Bytes wrapBundleSlot(ByteView bundle);
// Nothing unless the slot is a bundle slot under the right tag whose bundle
// verifies and was created at most one day after nowSeconds. With an expected
// owner key, a bundle of any other owner gives nothing.
std::optional<VerifiedBundle> openBundleSlot(ByteView slot, std::int64_t nowSeconds,
                                             std::optional<ByteView> expectedOwner = std::nullopt,
                                             DecodeError* why = nullptr);
// The constant 32-byte marker of every bundle slot.
const Bytes& bundleMarker();

}  // namespace quillet::protocol
