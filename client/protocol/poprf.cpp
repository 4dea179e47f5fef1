// RFC 9497 POPRF (mode 0x02), ristretto255-SHA512, over libsodium.
//
// Group operations go through libsodium's ristretto255 functions: scalar
// multiplication and scalar inversion there are constant time, so the secret
// key, the tweaked key scalar, the blinds and the proof randomness are only
// ever handled by them. Secret scalars live in FixedBytes / Bytes, which wipe.
//
// libsodium refuses to return the identity from crypto_scalarmult_*; the
// verifier has to be able to compute with it (a forged proof may contain a zero
// scalar), so the wrappers below map that case to the identity encoding (all
// zeros), which libsodium's point addition accepts.
#include "client/protocol/poprf.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "client/protocol/ct_check.h"

namespace quillet::protocol::poprf {
namespace {

using Element = std::array<std::uint8_t, kElementBytes>;
using Scalar = FixedBytes<kScalarBytes>;
using Digest = FixedBytes<crypto_hash_sha512_BYTES>;

constexpr std::uint8_t kMode = 0x02;

void ensureSodium() {
  // sodium_init is idempotent and thread safe; the group code needs no more.
  [[maybe_unused]] static const int init = sodium_init();
}

// ---- Hashing ---------------------------------------------------------------

class Sha512 {
 public:
  Sha512() { crypto_hash_sha512_init(&state_); }
  ~Sha512() { sodium_memzero(&state_, sizeof state_); }
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;

  Sha512& add(ByteView b) {
    crypto_hash_sha512_update(&state_, b.data(), b.size());
    return *this;
  }
  Sha512& addByte(std::uint8_t v) { return add(ByteView(&v, 1)); }
  Digest finish() {
    Digest out;
    crypto_hash_sha512_final(&state_, out.data());
    return out;
  }

 private:
  crypto_hash_sha512_state state_;
};

// Appends I2OSP(len(b), 2) || b. Callers have checked len(b) <= 65535.
void appendFramed(Bytes& out, ByteView b) {
  out.push_back(static_cast<std::uint8_t>(b.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

void appendText(Bytes& out, std::string_view s) {
  ByteView b = view(s);
  out.insert(out.end(), b.begin(), b.end());
}

const Bytes& contextString() {
  static const Bytes context = [] {
    Bytes c;
    appendText(c, "OPRFV1-");
    c.push_back(kMode);
    appendText(c, "-ristretto255-SHA512");
    return c;
  }();
  return context;
}

Bytes withContext(std::string_view prefix) {
  Bytes dst;
  appendText(dst, prefix);
  const Bytes& c = contextString();
  dst.insert(dst.end(), c.begin(), c.end());
  return dst;
}

const Bytes& hashToGroupDst() {
  static const Bytes dst = withContext("HashToGroup-");
  return dst;
}
const Bytes& hashToScalarDst() {
  static const Bytes dst = withContext("HashToScalar-");
  return dst;
}
const Bytes& deriveKeyPairDst() {
  static const Bytes dst = withContext("DeriveKeyPair");
  return dst;
}
const Bytes& seedDst() {
  static const Bytes dst = withContext("Seed-");
  return dst;
}

// RFC 9380 expand_message_xmd with SHA-512 for len_in_bytes = 64, the only
// length this suite uses (so ell = 1 and the output is b_1). The DSTs here are
// all shorter than 256 bytes.
Digest expandMessageXmd64(ByteView msg, ByteView dst) {
  static constexpr std::uint8_t kZeroPad[128] = {};  // s_in_bytes of SHA-512
  const auto dstLen = static_cast<std::uint8_t>(dst.size());
  Sha512 h0;
  h0.add(kZeroPad).add(msg).addByte(0).addByte(64).addByte(0).add(dst).addByte(dstLen);
  Digest b0 = h0.finish();
  Sha512 h1;
  h1.add(b0).addByte(1).add(dst).addByte(dstLen);
  return h1.finish();
}

// hash_to_ristretto255: 64 uniform bytes through the ristretto255 map.
Element hashToGroup(ByteView msg) {
  Digest uniform = expandMessageXmd64(msg, hashToGroupDst());
  Element e;
  crypto_core_ristretto255_from_hash(e.data(), uniform.data());
  return e;
}

// 64 uniform bytes read little-endian and reduced modulo the group order.
Scalar hashToScalar(ByteView msg, ByteView dst) {
  Digest uniform = expandMessageXmd64(msg, dst);
  Scalar s;
  crypto_core_ristretto255_scalar_reduce(s.data(), uniform.data());
  return s;
}

// ---- Group -----------------------------------------------------------------

Bytes toBytes(const Element& e) { return Bytes(e.begin(), e.end()); }

bool isIdentity(const Element& e) { return sodium_is_zero(e.data(), e.size()) == 1; }

// DeserializeElement: a canonical encoding of a point other than the identity.
std::optional<Element> decodeElement(ByteView b) {
  if (b.size() != kElementBytes) return std::nullopt;
  Element e;
  std::copy(b.begin(), b.end(), e.begin());
  if (crypto_core_ristretto255_is_valid_point(e.data()) != 1 || isIdentity(e)) return std::nullopt;
  return e;
}

// scalar * p for a valid element p (the identity allowed); identity results
// come back as the identity encoding.
Element mul(const Scalar& k, const Element& p) {
  Element out{};
  if (isIdentity(p)) return out;
  if (ctOutcome(crypto_scalarmult_ristretto255(out.data(), k.data(), p.data())) != 0) out.fill(0);
  return out;
}

Element mulBase(const Scalar& k) {
  Element out{};
  if (ctOutcome(crypto_scalarmult_ristretto255_base(out.data(), k.data())) != 0) out.fill(0);
  return out;
}

// a + b for valid elements (libsodium decodes the identity encoding too).
Element add(const Element& a, const Element& b) {
  Element out{};
  if (crypto_core_ristretto255_add(out.data(), a.data(), b.data()) != 0) out.fill(0);
  return out;
}

bool isZero(const Scalar& s) { return ctOutcome(sodium_is_zero(s.data(), s.size())) == 1; }

// DeserializeScalar: 32 bytes encoding an integer below the group order.
std::optional<Scalar> decodeScalar(ByteView b) {
  if (b.size() != kScalarBytes) return std::nullopt;
  FixedBytes<64> wide;
  std::copy(b.begin(), b.end(), wide.data());
  Scalar reduced;
  crypto_core_ristretto255_scalar_reduce(reduced.data(), wide.data());
  if (!ctEqual(reduced, b)) return std::nullopt;
  return reduced;
}

std::optional<Scalar> decodeNonZeroScalar(ByteView b) {
  auto s = decodeScalar(b);
  if (!s || isZero(*s)) return std::nullopt;
  return s;
}

// RandomScalar: 64 bytes from the source reduced modulo the order (bias below
// 2^-250), retried on zero. A source that keeps returning zeros gives nothing.
std::optional<Scalar> randomScalar(const RandomSource& rng) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    FixedBytes<64> wide;
    rng(wide);
    Scalar s;
    crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
    if (!isZero(s)) return s;
  }
  return std::nullopt;
}

Scalar scalarAdd(const Scalar& a, const Scalar& b) {
  Scalar out;
  crypto_core_ristretto255_scalar_add(out.data(), a.data(), b.data());
  return out;
}
Scalar scalarSub(const Scalar& a, const Scalar& b) {
  Scalar out;
  crypto_core_ristretto255_scalar_sub(out.data(), a.data(), b.data());
  return out;
}
Scalar scalarMul(const Scalar& a, const Scalar& b) {
  Scalar out;
  crypto_core_ristretto255_scalar_mul(out.data(), a.data(), b.data());
  return out;
}
// Callers pass non-zero scalars only.
Scalar scalarInvert(const Scalar& a) {
  Scalar out;
  crypto_core_ristretto255_scalar_invert(out.data(), a.data());
  return out;
}

// ---- POPRF building blocks ---------------------------------------------------

bool fitsLength(ByteView b) { return b.size() <= kMaxInputBytes; }

// m = HashToScalar("Info" || I2OSP(len(info), 2) || info).
Scalar tweakScalar(ByteView info) {
  Bytes framed;
  appendText(framed, "Info");
  appendFramed(framed, info);
  return hashToScalar(framed, hashToScalarDst());
}

// Hash(I2OSP(len(input), 2) || input || I2OSP(len(info), 2) || info ||
//      I2OSP(len(element), 2) || element || "Finalize").
Bytes finalizeHash(ByteView input, ByteView info, const Element& element) {
  Bytes transcript;
  appendFramed(transcript, input);
  appendFramed(transcript, info);
  appendFramed(transcript, element);
  appendText(transcript, "Finalize");
  Sha512 h;
  h.add(transcript);
  return h.finish().bytes();
}

struct Composites {
  Element m;
  Element z;
};

// The per-element weights d_i of ComputeComposites, shared by both forms.
class CompositeWeights {
 public:
  explicit CompositeWeights(const Element& b) {
    Bytes transcript;
    appendFramed(transcript, b);
    appendFramed(transcript, seedDst());
    Sha512 h;
    h.add(transcript);
    seed_ = h.finish();
  }

  Scalar weight(std::size_t i, const Element& c, const Element& d) const {
    Bytes transcript;
    appendFramed(transcript, seed_);
    transcript.push_back(static_cast<std::uint8_t>(i >> 8));
    transcript.push_back(static_cast<std::uint8_t>(i));
    appendFramed(transcript, c);
    appendFramed(transcript, d);
    appendText(transcript, "Composite");
    return hashToScalar(transcript, hashToScalarDst());
  }

 private:
  Digest seed_;
};

// ComputeCompositesFast, for the prover who knows k with D = k * C.
Composites computeCompositesFast(const Scalar& k, const Element& b, const std::vector<Element>& c,
                                 const std::vector<Element>& d) {
  CompositeWeights weights(b);
  Element m{};
  for (std::size_t i = 0; i < c.size(); ++i) m = add(mul(weights.weight(i, c[i], d[i]), c[i]), m);
  return {m, mul(k, m)};
}

// ComputeComposites, for the verifier.
Composites computeComposites(const Element& b, const std::vector<Element>& c, const std::vector<Element>& d) {
  CompositeWeights weights(b);
  Element m{}, z{};
  for (std::size_t i = 0; i < c.size(); ++i) {
    Scalar di = weights.weight(i, c[i], d[i]);
    m = add(mul(di, c[i]), m);
    z = add(mul(di, d[i]), z);
  }
  return {m, z};
}

Scalar challenge(const Element& b, const Composites& comp, const Element& t2, const Element& t3) {
  Bytes transcript;
  for (const Element* e : {&b, &comp.m, &comp.z, &t2, &t3}) appendFramed(transcript, *e);
  appendText(transcript, "Challenge");
  return hashToScalar(transcript, hashToScalarDst());
}

// GenerateProof(k, G, B, C, D) with D = k * C and B = k * G: proof = c || s.
Bytes generateProof(const Scalar& k, const Element& b, const std::vector<Element>& c, const std::vector<Element>& d,
                    const Scalar& r) {
  Composites comp = computeCompositesFast(k, b, c, d);
  Element t2 = mulBase(r);
  Element t3 = mul(r, comp.m);
  Scalar ch = challenge(b, comp, t2, t3);
  Scalar s = scalarSub(r, scalarMul(ch, k));
  Bytes proof(ch.data(), ch.data() + kScalarBytes);
  proof.insert(proof.end(), s.data(), s.data() + kScalarBytes);
  return proof;
}

// VerifyProof(G, B, C, D, proof), with the reason for a refusal in *why.
bool verifyProof(const Element& b, const std::vector<Element>& c, const std::vector<Element>& d, ByteView proof,
                 DecodeError* why) {
  ByteReader r(proof);
  ByteView chBytes, sBytes;
  if (!r.readSpan(kScalarBytes, chBytes) || !r.readSpan(kScalarBytes, sBytes)) {
    decodeFailure(why, DecodeError::Truncated);
    return false;
  }
  if (!r.empty()) {
    decodeFailure(why, DecodeError::TrailingBytes);
    return false;
  }
  auto ch = decodeScalar(chBytes);
  auto s = decodeScalar(sBytes);
  if (!ch || !s) {
    decodeFailure(why, DecodeError::BadValue);
    return false;
  }
  Composites comp = computeComposites(b, c, d);
  Element t2 = add(mulBase(*s), mul(*ch, b));
  Element t3 = add(mul(*s, comp.m), mul(*ch, comp.z));
  Scalar expected = challenge(b, comp, t2, t3);
  if (!ctEqual(expected, *ch)) {
    decodeFailure(why, DecodeError::BadSignature);
    return false;
  }
  return true;
}

std::optional<std::vector<Element>> decodeElements(const std::vector<Bytes>& encoded) {
  std::vector<Element> out;
  out.reserve(encoded.size());
  for (const Bytes& b : encoded) {
    auto e = decodeElement(b);
    if (!e) return std::nullopt;
    out.push_back(*e);
  }
  return out;
}

// The tweaked key scalar t = skS + m; nothing for a bad key or when t = 0.
std::optional<Scalar> tweakedSecret(ByteView secretKey, ByteView info) {
  auto sk = decodeNonZeroScalar(secretKey);
  if (!sk || !fitsLength(info)) return std::nullopt;
  Scalar t = scalarAdd(*sk, tweakScalar(info));
  if (isZero(t)) return std::nullopt;
  return t;
}

}  // namespace

std::optional<KeyPair> deriveKeyPair(ByteView seed, ByteView keyInfo) {
  ensureSodium();
  if (seed.size() != kSeedBytes || !fitsLength(keyInfo)) return std::nullopt;
  Bytes deriveInput(seed.begin(), seed.end());
  appendFramed(deriveInput, keyInfo);
  deriveInput.push_back(0);  // the counter
  for (unsigned counter = 0; counter <= 255; ++counter) {
    deriveInput.back() = static_cast<std::uint8_t>(counter);
    Scalar sk = hashToScalar(deriveInput, deriveKeyPairDst());
    if (isZero(sk)) continue;
    return KeyPair{sk.bytes(), toBytes(mulBase(sk))};
  }
  return std::nullopt;
}

std::optional<Bytes> publicKeyOf(ByteView secretKey) {
  ensureSodium();
  auto sk = decodeNonZeroScalar(secretKey);
  if (!sk) return std::nullopt;
  return toBytes(mulBase(*sk));
}

std::optional<Blinded> blindWithScalar(ByteView input, ByteView info, ByteView serverPublicKey, ByteView blindScalar) {
  ensureSodium();
  auto pk = decodeElement(serverPublicKey);
  auto r = decodeNonZeroScalar(blindScalar);
  if (!pk || !r || !fitsLength(input) || !fitsLength(info)) return std::nullopt;
  Element tweakedKey = add(mulBase(tweakScalar(info)), *pk);
  if (isIdentity(tweakedKey)) return std::nullopt;
  Element inputElement = hashToGroup(input);
  if (isIdentity(inputElement)) return std::nullopt;
  return Blinded{r->bytes(), toBytes(mul(*r, inputElement)), toBytes(tweakedKey)};
}

std::optional<Blinded> blind(ByteView input, ByteView info, ByteView serverPublicKey, const RandomSource& rng) {
  ensureSodium();
  auto r = randomScalar(rng);
  if (!r) return std::nullopt;
  return blindWithScalar(input, info, serverPublicKey, *r);
}

std::optional<Evaluation> blindEvaluateBatchWithScalar(ByteView secretKey, const std::vector<Bytes>& blindedElements,
                                                       ByteView info, ByteView proofRandomScalar) {
  ensureSodium();
  if (blindedElements.empty() || blindedElements.size() > kMaxBatch) return std::nullopt;
  auto r = decodeNonZeroScalar(proofRandomScalar);
  auto t = tweakedSecret(secretKey, info);
  auto blinded = decodeElements(blindedElements);
  if (!r || !t || !blinded) return std::nullopt;

  Scalar tInverse = scalarInvert(*t);
  std::vector<Element> evaluated;
  evaluated.reserve(blinded->size());
  for (const Element& d : *blinded) evaluated.push_back(mul(tInverse, d));

  // blinded = t * evaluated, and the tweaked key is t * G.
  Evaluation out;
  out.proof = generateProof(*t, mulBase(*t), evaluated, *blinded, *r);
  out.evaluatedElements.reserve(evaluated.size());
  for (const Element& e : evaluated) out.evaluatedElements.push_back(toBytes(e));
  return out;
}

std::optional<Evaluation> blindEvaluateBatch(ByteView secretKey, const std::vector<Bytes>& blindedElements,
                                             ByteView info, const RandomSource& rng) {
  ensureSodium();
  auto r = randomScalar(rng);
  if (!r) return std::nullopt;
  return blindEvaluateBatchWithScalar(secretKey, blindedElements, info, *r);
}

std::optional<std::vector<Bytes>> finalizeBatch(const std::vector<Bytes>& inputs, const std::vector<Bytes>& blinds,
                                                const std::vector<Bytes>& evaluatedElements,
                                                const std::vector<Bytes>& blindedElements, ByteView proof,
                                                ByteView info, ByteView tweakedKey, DecodeError* why) {
  ensureSodium();
  clearDecodeError(why);
  const std::size_t n = inputs.size();
  if (n == 0 || n > kMaxBatch || blinds.size() != n || evaluatedElements.size() != n || blindedElements.size() != n ||
      !fitsLength(info))
    return decodeFailure(why, DecodeError::BadValue);
  auto key = decodeElement(tweakedKey);
  auto evaluated = decodeElements(evaluatedElements);
  auto blinded = decodeElements(blindedElements);
  if (!key || !evaluated || !blinded) return decodeFailure(why, DecodeError::BadKey);
  if (!verifyProof(*key, *evaluated, *blinded, proof, why)) return std::nullopt;

  std::vector<Bytes> outputs;
  outputs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto r = decodeNonZeroScalar(blinds[i]);
    if (!r || !fitsLength(inputs[i])) return decodeFailure(why, DecodeError::BadValue);
    Element unblinded = mul(scalarInvert(*r), (*evaluated)[i]);
    outputs.push_back(finalizeHash(inputs[i], info, unblinded));
  }
  return outputs;
}

std::optional<Bytes> evaluate(ByteView secretKey, ByteView input, ByteView info) {
  ensureSodium();
  if (!fitsLength(input)) return std::nullopt;
  auto t = tweakedSecret(secretKey, info);
  if (!t) return std::nullopt;
  Element inputElement = hashToGroup(input);
  if (isIdentity(inputElement)) return std::nullopt;
  return finalizeHash(input, info, mul(scalarInvert(*t), inputElement));
}

std::optional<Bytes> infoTweak(ByteView info) {
  ensureSodium();
  if (!fitsLength(info)) return std::nullopt;
  return tweakScalar(info).bytes();
}

}  // namespace quillet::protocol::poprf
