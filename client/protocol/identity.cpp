#include "client/protocol/identity.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "client/protocol/crypto.h"
#include "client/protocol/mlkem768.h"
#include "client/protocol/schnorr.h"
#include "client/protocol/slot.h"

namespace quillet::protocol {

namespace {
constexpr std::size_t kOwnerOffset = 1, kIdXOffset = 33, kSpkIdOffset = 65, kSpkXOffset = 69, kKemOffset = 101,
                      kCreatedOffset = 1285, kDeviceCountOffset = 1293, kDevicesOffset = 1294;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::int64_t kFutureAllowanceSeconds = 86'400;

Bytes bundleDigest(ByteView body) { return domainDigest("bundle", body); }
}  // namespace

const Bytes& bundleMarker() {
  static const Bytes marker = domainDigest("bundle-marker", {});
  return marker;
}

Identity deriveIdentity(ByteView seed) {
  if (seed.size() != 64) throw std::invalid_argument("seed must be 64 bytes");
  Identity id;
  id.seed.assign(seed.begin(), seed.end());
  // The first candidate that is a valid scalar; counter 0 all but always is.
  for (std::uint32_t counter = 0;; ++counter) {
    Bytes candidate = deriveKey(seed, "owner/" + std::to_string(counter), 32);
    if (schnorr::validSecretKey(candidate)) {
      id.ownerSk = std::move(candidate);
      break;
    }
  }
  id.ownerPub = *schnorr::publicKey(id.ownerSk);
  id.idXSk = deriveKey(seed, "id-x25519", 32);
  id.idXPub = x25519PublicKey(id.idXSk);
  return id;
}

Prekey derivePrekey(const Identity& identity, std::uint32_t spkId) {
  Prekey pk;
  pk.spkId = spkId;
  Bytes salt = u32be(spkId);
  pk.xSk = deriveKey(identity.seed, "spk-x25519", 32, ByteView(salt));
  pk.xPub = x25519PublicKey(pk.xSk);
  Bytes kemSeed = deriveKey(identity.seed, "spk-mlkem", 64, ByteView(salt));
  auto kem = mlkem768::keyGen(kemSeed);
  pk.kemPub = std::move(kem.publicKey);
  pk.kemSk = std::move(kem.secretKey);
  return pk;
}

Bytes buildBundle(const Identity& identity, const Prekey& prekey, std::uint64_t createdSeconds,
                  const std::vector<Bytes>& devices, const RandomSource& rng) {
  if (devices.size() > kMaxDevices) throw std::invalid_argument("too many devices");
  for (const auto& d : devices)
    if (d.size() != 32) throw std::invalid_argument("device entries must be 32 bytes");
  std::size_t bodySize = kBundleBodyBaseBytes + 32 * devices.size();
  Bytes bundle(bodySize + kSignatureBytes);
  std::uint8_t* p = bundle.data();
  p[0] = 1;
  std::memcpy(p + kOwnerOffset, identity.ownerPub.data(), 32);
  std::memcpy(p + kIdXOffset, identity.idXPub.data(), 32);
  putU32be(p + kSpkIdOffset, prekey.spkId);
  std::memcpy(p + kSpkXOffset, prekey.xPub.data(), 32);
  std::memcpy(p + kKemOffset, prekey.kemPub.data(), mlkem768::kPublicKeyBytes);
  putU64be(p + kCreatedOffset, createdSeconds);
  p[kDeviceCountOffset] = static_cast<std::uint8_t>(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) std::memcpy(p + kDevicesOffset + 32 * i, devices[i].data(), 32);
  ByteView body(p, bodySize);
  Bytes sig = schnorr::sign(identity.ownerSk, bundleDigest(body), rng);
  std::memcpy(p + bodySize, sig.data(), kSignatureBytes);
  return bundle;
}

std::optional<VerifiedBundle> parseBundle(ByteView bundle, ByteView expectedOwner) {
  if (bundle.size() < kBundleBaseBytes || bundle[0] != 1) return std::nullopt;
  std::size_t d = bundle[kDeviceCountOffset];
  if (d > kMaxDevices) return std::nullopt;
  std::size_t bodySize = kBundleBodyBaseBytes + 32 * d;
  if (bundle.size() != bodySize + kSignatureBytes) return std::nullopt;
  if (expectedOwner.size() != 32 || !bytesEqual(bundle.subspan(kOwnerOffset, 32), expectedOwner)) return std::nullopt;
  ByteView body = bundle.first(bodySize);
  if (!schnorr::verify(expectedOwner, bundleDigest(body), bundle.subspan(bodySize, kSignatureBytes)))
    return std::nullopt;
  VerifiedBundle v;
  auto take = [&](std::size_t off, std::size_t n) { return Bytes(bundle.begin() + off, bundle.begin() + off + n); };
  v.ownerPub = take(kOwnerOffset, 32);
  v.idXPub = take(kIdXOffset, 32);
  v.spkId = readU32be(bundle, kSpkIdOffset);
  v.spkXPub = take(kSpkXOffset, 32);
  v.spkKemPub = take(kKemOffset, mlkem768::kPublicKeyBytes);
  v.created = readU64be(bundle, kCreatedOffset);
  for (std::size_t i = 0; i < d; ++i) v.devices.push_back(take(kDevicesOffset + 32 * i, 32));
  if (!mlkem768::checkPublicKey(v.spkKemPub)) return std::nullopt;
  return v;
}

Bytes wrapBundleSlot(ByteView bundle) {
  if (bundle.size() < kBundleBaseBytes || bundle.size() > kSlotBytes - kSlotBodyOffset)
    throw std::invalid_argument("bundle does not fit a slot");
  Bytes slot(kSlotBytes, 0);
  slot[0] = kSlotVersion;
  Bytes tag = bundleTag(bundle.subspan(kOwnerOffset, 32));
  std::memcpy(slot.data() + kTagOffset, tag.data(), kTagBytes);
  std::memcpy(slot.data() + kSlotKeyOffset, bundleMarker().data(), 32);
  std::memcpy(slot.data() + kSlotBodyOffset, bundle.data(), bundle.size());
  return slot;
}

std::optional<VerifiedBundle> openBundleSlot(ByteView slot, std::int64_t nowSeconds,
                                             std::optional<ByteView> expectedOwner) {
  if (slot.size() != kSlotBytes || slot[0] != kSlotVersion ||
      !bytesEqual(slot.subspan(kSlotKeyOffset, 32), bundleMarker()))
    return std::nullopt;
  std::size_t d = slot[kSlotBodyOffset + kDeviceCountOffset];
  if (d > kMaxDevices) return std::nullopt;
  ByteView owner = slot.subspan(kSlotBodyOffset + kOwnerOffset, 32);
  if (expectedOwner && !bytesEqual(owner, *expectedOwner)) return std::nullopt;
  if (!bytesEqual(slot.subspan(kTagOffset, kTagBytes), bundleTag(owner))) return std::nullopt;
  auto bundle = parseBundle(slot.subspan(kSlotBodyOffset, kBundleBaseBytes + 32 * d), owner);
  if (!bundle) return std::nullopt;
  // At most one day ahead of our clock; no lower bound.
  if (nowSeconds < 0) nowSeconds = 0;
  std::uint64_t limit = static_cast<std::uint64_t>(nowSeconds) + kFutureAllowanceSeconds;
  if (bundle->created > limit) return std::nullopt;
  return bundle;
}

}  // namespace quillet::protocol
