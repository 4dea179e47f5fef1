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
constexpr std::size_t kOwnerOffset = 1;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::int64_t kFutureAllowanceSeconds = 86'400;
// Version, owner key, identity key, prekey number, prekey X25519 and ML-KEM
// keys, creation time, device count: what readBundle reads before the devices.
static_assert(kBundleBodyBaseBytes == 1 + 32 + 32 + 4 + 32 + mlkem768::kPublicKeyBytes + 8 + 1);

Bytes bundleDigest(ByteView body) { return domainDigest("bundle", body); }

// A bundle's fields as views into the bytes it was read from, not yet checked.
struct BundleFields {
  ByteView owner, idXPub, spkXPub, spkKemPub, devices, body, signature;
  std::uint32_t spkId = 0;
  std::uint64_t created = 0;
};

// Reads one bundle from the front of `r`; whatever follows it is left there.
// Checks the layout only, not the owner, the signature or the keys.
std::optional<BundleFields> readBundle(ByteReader& r, DecodeError* why) {
  ByteReader f = r;  // reads the fields; `r` then takes the body and signature whole
  BundleFields b;
  std::uint8_t version = 0, count = 0;
  if (!f.readU8(version)) return decodeFailure(why, DecodeError::Truncated);
  if (version != 1) return decodeFailure(why, DecodeError::BadVersion);
  if (!f.readSpan(32, b.owner) || !f.readSpan(32, b.idXPub) || !f.readU32(b.spkId) || !f.readSpan(32, b.spkXPub) ||
      !f.readSpan(mlkem768::kPublicKeyBytes, b.spkKemPub) || !f.readU64(b.created) || !f.readU8(count))
    return decodeFailure(why, DecodeError::Truncated);
  if (count > kMaxDevices) return decodeFailure(why, DecodeError::BadValue);
  if (!f.readSpan(32 * count, b.devices) || !r.readSpan(kBundleBodyBaseBytes + 32 * count, b.body) ||
      !r.readSpan(kSignatureBytes, b.signature))
    return decodeFailure(why, DecodeError::Truncated);
  return b;
}

// The bundle if it names the expected owner, carries that owner's signature
// and holds an ML-KEM key that passes the modulus check.
std::optional<VerifiedBundle> verifyBundle(const BundleFields& b, ByteView expectedOwner, DecodeError* why) {
  if (expectedOwner.size() != 32 || !bytesEqual(b.owner, expectedOwner))
    return decodeFailure(why, DecodeError::WrongSender);
  if (!schnorr::verify(expectedOwner, bundleDigest(b.body), b.signature))
    return decodeFailure(why, DecodeError::BadSignature);
  auto copy = [](ByteView v) { return Bytes(v.begin(), v.end()); };
  VerifiedBundle v;
  v.ownerPub = copy(b.owner);
  v.idXPub = copy(b.idXPub);
  v.spkId = b.spkId;
  v.spkXPub = copy(b.spkXPub);
  v.spkKemPub = copy(b.spkKemPub);
  v.created = b.created;
  ByteReader devices(b.devices);
  for (ByteView d; devices.readSpan(32, d);) v.devices.push_back(copy(d));
  if (!mlkem768::checkPublicKey(v.spkKemPub)) return decodeFailure(why, DecodeError::BadKey);
  return v;
}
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
  ByteWriter w(kBundleBodyBaseBytes + 32 * devices.size() + kSignatureBytes);
  w.writeU8(1).writeSpan(identity.ownerPub).writeSpan(identity.idXPub).writeU32(prekey.spkId).writeSpan(prekey.xPub);
  w.writeSpan(prekey.kemPub).writeU64(createdSeconds).writeU8(static_cast<std::uint8_t>(devices.size()));
  for (const auto& d : devices) w.writeSpan(d);
  Bytes sig = schnorr::sign(identity.ownerSk, bundleDigest(w.written()), rng);
  w.writeSpan(sig);
  return w.take();
}

std::optional<VerifiedBundle> parseBundle(ByteView bundle, ByteView expectedOwner, DecodeError* why) {
  clearDecodeError(why);
  ByteReader r(bundle);
  auto fields = readBundle(r, why);
  if (!fields) return std::nullopt;
  if (!r.empty()) return decodeFailure(why, DecodeError::TrailingBytes);
  return verifyBundle(*fields, expectedOwner, why);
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
                                             std::optional<ByteView> expectedOwner, DecodeError* why) {
  clearDecodeError(why);
  auto parts = parseSlot(slot, why);
  if (!parts) return std::nullopt;
  if (!bytesEqual(parts->key, bundleMarker())) return decodeFailure(why, DecodeError::BadVersion);
  ByteReader body(parts->body);  // the bundle, then fill
  auto fields = readBundle(body, why);
  if (!fields) return std::nullopt;
  if (expectedOwner && !bytesEqual(fields->owner, *expectedOwner)) return decodeFailure(why, DecodeError::WrongSender);
  if (!bytesEqual(parts->tag, bundleTag(fields->owner))) return decodeFailure(why, DecodeError::UnknownTag);
  auto bundle = verifyBundle(*fields, fields->owner, why);
  if (!bundle) return std::nullopt;
  // At most one day ahead of our clock; no lower bound.
  if (nowSeconds < 0) nowSeconds = 0;
  std::uint64_t limit = static_cast<std::uint64_t>(nowSeconds) + kFutureAllowanceSeconds;
  if (bundle->created > limit) return decodeFailure(why, DecodeError::BadValue);
  return bundle;
}

}  // namespace quillet::protocol
