// ML-KEM-768, the module-lattice key-encapsulation mechanism of FIPS 203
// (August 2024 final text), parameter set k = 3, eta1 = eta2 = 2, du = 10, dv = 4.
//
// The functions are the deterministic "internal" algorithms: the caller
// supplies the randomness (the 64-byte key-generation seed d || z and the
// 32-byte encapsulation message m), taken from systemRandom() in production
// and fixed in tests. Keys use the FIPS 203 encodings: ek is 1184 bytes,
// dk is the 2400-byte expanded form dk_pke || ek || H(ek) || z.
//
// Constant time: no branch and no memory index depends on secret data (seed,
// dk, m, shared secrets, or the plaintext recovered during decapsulation).
// Only lengths and public data (ek, ciphertext, the matrix seed rho) steer
// control flow. Secret intermediates are wiped before the functions return;
// returned secrets live in `Bytes`, which wipes itself when freed.
#pragma once

#include <cstddef>
#include <optional>

#include "client/protocol/bytes.h"

namespace quillet::protocol::mlkem768 {

inline constexpr std::size_t kPublicKeyBytes = 1184, kSecretKeyBytes = 2400, kCiphertextBytes = 1088,
                             kSharedSecretBytes = 32, kSeedBytes = 64, kMessageBytes = 32;

struct KeyPair {
  Bytes publicKey;  // ek, kPublicKeyBytes
  Bytes secretKey;  // dk, kSecretKeyBytes
};

// ML-KEM.KeyGen_internal(d, z) with seed = d || z.
// Throws std::invalid_argument("seed must be 64 bytes") on another length.
KeyPair keyGen(ByteView seed);

struct Encapsulation {
  Bytes ciphertext;    // kCiphertextBytes, sent to the key owner
  Bytes sharedSecret;  // kSharedSecretBytes
};

// ML-KEM.Encaps_internal(ek, m). Nothing when ek has the wrong length or fails
// the modulus check (ByteEncode12(ByteDecode12(ek)) != ek), or m is not 32
// bytes. Never throws.
std::optional<Encapsulation> encapsulate(ByteView publicKey, ByteView message);

// True when ek has the right length and passes the modulus check.
bool checkPublicKey(ByteView publicKey);

// ML-KEM.Decaps with the input checks of FIPS 203 section 7.3: nothing for a
// wrong ciphertext or dk length, or a dk whose embedded H(ek) does not match
// its ek. Otherwise the shared secret; a ciphertext that does not re-encrypt
// to itself yields the implicit-rejection secret J(z || c), chosen without a
// secret-dependent branch. Never throws.
std::optional<Bytes> decapsulate(ByteView secretKey, ByteView ciphertext);

}  // namespace quillet::protocol::mlkem768
