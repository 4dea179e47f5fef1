// The algorithm layer of the protocol: hashing, key derivation, the AEAD, X25519,
// the two ratchet steps, content framing, and the password and vault primitives.
//
// Every function is pure: no I/O, no clock; randomness comes in as a RandomSource.
// Functions that read peer data (`open`, `unframeContent`, `dhChecked`) return
// nothing for bad input and never throw. Functions that build data throw
// std::invalid_argument with a fixed message when the caller breaks a rule.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "client/protocol/bytes.h"
#include "client/protocol/cursor.h"

namespace quillet::protocol {

inline constexpr std::string_view kLabelPrefix = "lumvane/v1/";

// BLAKE2b, unkeyed, with the digest length (16..64; std::invalid_argument
// otherwise) in the parameter block: a 16-byte digest is BLAKE2b-128, not a
// prefix of the 32-byte one.
Bytes digest(ByteView data, std::size_t length = 32);
// digest(utf8("lumvane/v1/" + domain) || data, length), without the copy.
Bytes domainDigest(std::string_view domain, ByteView data, std::size_t length = 32);
// BLAKE2b with a key (up to 64 bytes); used only by known-answer tests.
Bytes keyedDigest(ByteView key, ByteView data, std::size_t length);

Bytes sha256(ByteView data);
Bytes sha512(ByteView data);
Bytes hmacSha256(ByteView key, ByteView data);
Bytes hmacSha512(ByteView key, ByteView data);
// RFC 5869 with SHA-256; an empty salt is HMAC's zero-padded key, the same as
// 32 zero bytes. Throws std::invalid_argument when length > 255 * 32.
Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
Bytes hkdfExtractSha256(ByteView ikm, ByteView salt);

// HKDF-SHA-256 with info = utf8("lumvane/v1/" + label). No salt = 32 zero bytes.
Bytes deriveKey(ByteView ikm, std::string_view label, std::size_t length = 32,
                std::optional<ByteView> salt = std::nullopt);

// XChaCha20-Poly1305 under `key` with the all-zero 24-byte nonce. Each key
// seals exactly one message; the fixed nonce rests on that.
inline constexpr std::size_t kSealKeyBytes = 32, kSealTagBytes = 16;
Bytes seal(ByteView key, ByteView plaintext, ByteView ad);
// The same into a caller's buffer of plaintext.size() + 16 bytes, no allocation.
void sealInto(ByteView key, ByteView plaintext, ByteView ad, MutableByteView out);
// Nothing for input shorter than 16 bytes, a wrong key or a changed ciphertext or ad.
std::optional<Bytes> open(ByteView key, ByteView ciphertext, ByteView ad);
// In place into out (ciphertext.size() - 16 bytes); false when it does not verify.
bool openInto(ByteView key, ByteView ciphertext, ByteView ad, MutableByteView out);

// XChaCha20-Poly1305 with an explicit 24-byte nonce (for known-answer tests).
Bytes xchachaSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView ad);
std::optional<Bytes> xchachaOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView ad);
// HChaCha20 subkey from a 32-byte key and a 16-byte input.
Bytes hchacha20(ByteView key, ByteView input16);

// X25519. The public value is refused when, after its top bit is cleared and it
// is reduced mod 2^255-19, it is 0, 1, p-1 or one of the two low-order points
// of order 8; an all-zero result is refused too.
class DhRefused : public std::runtime_error {
 public:
  DhRefused() : std::runtime_error("refused public key") {}
};
// Throws DhRefused for a refused public value or an all-zero result, and
// std::invalid_argument when a key is not 32 bytes.
Bytes dh(ByteView secretKey, ByteView publicKey);
// The same, but nothing instead of an exception: for peer keys.
std::optional<Bytes> dhChecked(ByteView secretKey, ByteView publicKey);
bool x25519PublicRefused(ByteView publicKey);
Bytes x25519PublicKey(ByteView secretKey);

struct KeyPair {
  Bytes sk;
  Bytes pub;
};
KeyPair newKeyPair(const RandomSource& rng = systemRandom());

struct RootStepResult {
  Bytes rootKey;
  Bytes chainKey;
};
// deriveKey(d, "root", 64, salt = rk) split into the new root key and a chain key.
RootStepResult rootStep(ByteView rootKey, ByteView dhOutput);
// deriveKey(d || s, "root-pq", 64, salt = rk), split the same way.
RootStepResult rootPqStep(ByteView rootKey, ByteView dhOutput, ByteView pqSecret);

struct ChainStepResult {
  Bytes chainKey;
  Bytes messageKey;
};
// Next chain key = HMAC(ck, 0x02), message key = HMAC(ck, 0x01).
ChainStepResult chainStep(ByteView chainKey);

// Content payload framing into a fixed-size plaintext: kind, u16be length,
// content, zero padding. Throws std::invalid_argument("content too long: N > M").
Bytes frameContent(std::uint8_t kind, ByteView content, std::size_t size);
struct Content {
  std::uint8_t kind = 0;
  Bytes content;
};
// Nothing for a frame under 3 bytes or with a length past the end
// (DecodeError::Truncated), or with non-zero padding (BadPadding).
std::optional<Content> unframeContent(ByteView frame, DecodeError* why = nullptr);

// Password hashing and the vault cipher.
// scrypt (RFC 7914). Throws std::invalid_argument for bad parameters and
// std::runtime_error when memory cannot be had.
Bytes scrypt(ByteView password, ByteView salt, std::uint64_t n, std::uint32_t r, std::uint32_t p, std::size_t length);
Bytes pbkdf2Sha512(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);
Bytes pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);
// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
Bytes aes256gcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView ad = {});
// Nothing when the tag does not verify or the sizes are wrong.
std::optional<Bytes> aes256gcmOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView ad = {});

}  // namespace quillet::protocol
