// Partially-oblivious PRF of RFC 9497 (POPRF, mode 0x02) with the suite
// ristretto255-SHA512, client and server sides, batched.
//
// Postage tokens use it: the client blinds random inputs under the relay's
// public key and a public `info`, the relay evaluates the blinded elements with
// one batched DLEQ proof, and the client verifies the proof and unblinds. To
// spend a token the relay recomputes the output with evaluate() and compares.
//
// Every function is bit-exact to RFC 9497 (contextString
// "OPRFV1-" || 0x02 || "-ristretto255-SHA512"); the *WithScalar forms take the
// randomness explicitly so the RFC test vectors can be reproduced.
//
// Encodings: elements are 32-byte canonical ristretto255 encodings, scalars are
// 32-byte little-endian integers below the group order, a proof is c || s.
// Secret scalars (secret key, blinds, proof randomness) are returned in `Bytes`,
// which wipe themselves. Nothing here throws on malformed input (other than
// std::bad_alloc): every failure yields an empty optional.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "client/protocol/bytes.h"
#include "client/protocol/cursor.h"

namespace quillet::protocol::poprf {

inline constexpr std::size_t kElementBytes = 32;
inline constexpr std::size_t kScalarBytes = 32;
inline constexpr std::size_t kProofBytes = 64;
inline constexpr std::size_t kOutputBytes = 64;
// Inputs and info are framed with a two-byte length.
inline constexpr std::size_t kMaxInputBytes = 0xffff;
// DeriveKeyPair seeds are Ns bytes.
inline constexpr std::size_t kSeedBytes = 32;
// The proof numbers batch elements with two bytes.
inline constexpr std::size_t kMaxBatch = 0xffff;

struct KeyPair {
  Bytes secretKey;  // scalar, never zero
  Bytes publicKey;  // element, secretKey * G
};

// RFC 9497 DeriveKeyPair in mode 0x02. Nothing when the seed is not 32 bytes,
// keyInfo is longer than 65535 bytes, or all 256 counter values give zero.
std::optional<KeyPair> deriveKeyPair(ByteView seed, ByteView keyInfo);

// secretKey * G. Nothing unless secretKey is a canonical non-zero scalar.
std::optional<Bytes> publicKeyOf(ByteView secretKey);

// What the client keeps from Blind for one input. tweakedKey is the same for
// every input blinded with the same public key and info.
struct Blinded {
  Bytes blind;           // secret scalar
  Bytes blindedElement;  // sent to the server
  Bytes tweakedKey;      // pkS + HashToScalar(framed info) * G, checks the proof
};

// RFC 9497 Blind (POPRF). Nothing when the server public key does not decode
// or is the identity, the input or info is longer than 65535 bytes, the input
// hashes to the identity (InvalidInputError), or the tweak makes the key the
// identity.
std::optional<Blinded> blind(ByteView input, ByteView info, ByteView serverPublicKey,
                             const RandomSource& rng = systemRandom());
// The same with a given blind, which must be a canonical non-zero scalar.
std::optional<Blinded> blindWithScalar(ByteView input, ByteView info, ByteView serverPublicKey, ByteView blindScalar);

// What the server returns for a batch: one evaluated element per blinded
// element, in order, and one DLEQ proof over the whole batch.
struct Evaluation {
  std::vector<Bytes> evaluatedElements;
  Bytes proof;
};

// RFC 9497 BlindEvaluate (POPRF) of every element, with one proof from
// GenerateProof over the batch. Nothing when the batch is empty or larger
// than kMaxBatch, an element does not decode or is the identity, the secret
// key is not a canonical non-zero scalar, info is longer than 65535 bytes, or
// secretKey + tweak is zero (InverseError).
std::optional<Evaluation> blindEvaluateBatch(ByteView secretKey, const std::vector<Bytes>& blindedElements,
                                             ByteView info, const RandomSource& rng = systemRandom());
// The same with a given proof randomness r, a canonical non-zero scalar.
std::optional<Evaluation> blindEvaluateBatchWithScalar(ByteView secretKey, const std::vector<Bytes>& blindedElements,
                                                       ByteView info, ByteView proofRandomScalar);

// RFC 9497 Finalize (POPRF) of a batch: verifies the batched proof against
// tweakedKey and returns the 64-byte outputs in input order. All four lists
// must have the same length, 1 to kMaxBatch, and be in the order the server
// evaluated them (a server that evaluated only the first k elements proves
// over those k, so pass the first k of each list). Nothing when the proof
// does not verify or is not two canonical scalars, the lengths differ, an
// element or the tweaked key does not decode or is the identity, a blind is
// not a canonical non-zero scalar, or an input or info is too long. The
// reason goes to `why` (see cursor.h): BadValue for the lists, blinds, inputs
// or info, or a proof scalar that is not canonical; BadKey for an element or
// the key; Truncated or TrailingBytes for a proof not of 64 bytes;
// BadSignature for a proof that does not verify.
std::optional<std::vector<Bytes>> finalizeBatch(const std::vector<Bytes>& inputs, const std::vector<Bytes>& blinds,
                                                const std::vector<Bytes>& evaluatedElements,
                                                const std::vector<Bytes>& blindedElements, ByteView proof,
                                                ByteView info, ByteView tweakedKey, DecodeError* why = nullptr);

// RFC 9497 Evaluate (POPRF): the output for an input computed with the secret
// key directly, for checking a spent token (compare with ctEqual). Nothing
// when the key is not a canonical non-zero scalar, input or info is too long,
// the input hashes to the identity, or secretKey + tweak is zero.
std::optional<Bytes> evaluate(ByteView secretKey, ByteView input, ByteView info);

// The scalar m = HashToScalar("Info" || I2OSP(len(info), 2) || info) by which
// info tweaks the key (tweakedKey = (skS + m) * G). Nothing when info is longer
// than 65535 bytes. A key equal to -m cannot serve that info.
std::optional<Bytes> infoTweak(ByteView info);

}  // namespace quillet::protocol::poprf
