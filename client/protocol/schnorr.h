// BIP-340 Schnorr signatures over secp256k1: x-only public keys, signing with
// fresh auxiliary randomness, verification. Thread-safe: the library context is
// created once and only read afterwards.
#pragma once

#include <optional>

#include "client/protocol/bytes.h"

namespace quillet::protocol::schnorr {

inline constexpr std::size_t kSecretKeyBytes = 32, kPublicKeyBytes = 32, kSignatureBytes = 64;

// True when the 32 bytes, read big-endian, are a scalar in 1 .. n-1.
bool validSecretKey(ByteView secretKey);
// The 32-byte x-only public key; nothing for an invalid secret key.
std::optional<Bytes> publicKey(ByteView secretKey);
// Signs a message of any length (the protocol always signs 32-byte digests)
// with the given 32 bytes of auxiliary randomness. Throws std::invalid_argument
// for an invalid secret key or auxiliary input.
Bytes signWithAux(ByteView secretKey, ByteView message, ByteView aux32);
// Signs with 32 fresh bytes from rng as auxiliary randomness.
Bytes sign(ByteView secretKey, ByteView message, const RandomSource& rng = systemRandom());
// False for a bad signature, a public key that is not on the curve, or wrong sizes.
bool verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace quillet::protocol::schnorr
