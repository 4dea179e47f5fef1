/*
 * Wraps libsodium and OpenSSL into byte-vector helpers for the protocol: BLAKE2b digests with
 * optional domain prefix or key, SHA-2 and HMAC, HKDF-SHA256 and labelled key derivation,
 * XChaCha20-Poly1305 and AES-256-GCM sealing, X25519 with refusal of listed public values, and
 * password hashing. The ratchet steps build on these: rootStep and rootPqStep run deriveKey with
 * the current root as salt and split 64 bytes, and chainStep uses HMAC on one-byte inputs.
 * Encoders and key-size mistakes throw std::invalid_argument or DhRefused, while openers and
 * dhChecked return nothing on bad input. frameContent and unframeContent pad content to a fixed
 * slot size and strip it again.
 */
#include "client/protocol/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <limits>

#include "client/protocol/ct_check.h"

namespace quillet::protocol {

namespace {

void requireSize(ByteView b, std::size_t n, const char* what) {
  // Builds a message such as "key must be 32 bytes" from the caller's field name.
  if (b.size() != n) throw std::invalid_argument(std::string(what) + " must be " + std::to_string(n) + " bytes");
}

void requireDigestLength(std::size_t length) {
  // crypto_generichash accepts outputs of 16 to 64 bytes; anything else is refused here before
  // libsodium sees it.
  if (length < crypto_generichash_BYTES_MIN || length > crypto_generichash_BYTES_MAX)
    throw std::invalid_argument("digest length must be 16 to 64");
}

// seal and open always use this fixed nonce; xchachaSeal takes one from the caller.
constexpr std::array<std::uint8_t, 24> kZeroNonce{};

// libsodium wants a valid pointer even for an empty key.
const std::uint8_t* keyPointer(ByteView key) {
  static constexpr std::uint8_t kNone = 0;
  return key.empty() ? &kNone : key.data();
}

}  // namespace

Bytes digest(ByteView data, std::size_t length) {
  requireDigestLength(length);
  Bytes out(length);
  // Unkeyed BLAKE2b of data at the requested length.
  crypto_generichash(out.data(), length, data.data(), data.size(), nullptr, 0);
  return out;
}

Bytes domainDigest(std::string_view domain, ByteView data, std::size_t length) {
  requireDigestLength(length);
  crypto_generichash_state st;
  // Streams the label prefix, the domain and the data into one hash, so the result equals digest
  // of their concatenation at the same length.
  crypto_generichash_init(&st, nullptr, 0, length);
  crypto_generichash_update(&st, reinterpret_cast<const std::uint8_t*>(kLabelPrefix.data()), kLabelPrefix.size());
  crypto_generichash_update(&st, reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size());
  crypto_generichash_update(&st, data.data(), data.size());
  Bytes out(length);
  crypto_generichash_final(&st, out.data(), length);
  return out;
}

Bytes keyedDigest(ByteView key, ByteView data, std::size_t length) {
  requireDigestLength(length);
  if (key.size() > crypto_generichash_KEYBYTES_MAX) throw std::invalid_argument("digest key longer than 64 bytes");
  Bytes out(length);
  // An empty key becomes an unkeyed hash, giving the same output as digest.
  crypto_generichash(out.data(), length, data.data(), data.size(), key.empty() ? nullptr : key.data(), key.size());
  return out;
}

Bytes sha256(ByteView data) {
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Bytes sha512(ByteView data) {
  Bytes out(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

Bytes hmacSha256(ByteView key, ByteView data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, keyPointer(key), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Bytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&st, out.data());
  // The HMAC state holds key material, so it is wiped before returning.
  sodium_memzero(&st, sizeof st);
  return out;
}

Bytes hmacSha512(ByteView key, ByteView data) {
  crypto_auth_hmacsha512_state st;
  crypto_auth_hmacsha512_init(&st, keyPointer(key), key.size());
  crypto_auth_hmacsha512_update(&st, data.data(), data.size());
  Bytes out(crypto_auth_hmacsha512_BYTES);
  crypto_auth_hmacsha512_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

// HKDF extract is HMAC keyed with the salt over the input key material.
Bytes hkdfExtractSha256(ByteView ikm, ByteView salt) { return hmacSha256(salt, ikm); }

Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  constexpr std::size_t kHash = crypto_auth_hmacsha256_BYTES;
  // The one-byte block counter allows at most 255 blocks of 32 bytes, 8160 bytes of output.
  if (length > 255 * kHash) throw std::invalid_argument("hkdf output too long");
  Bytes prk = hkdfExtractSha256(ikm, salt);
  Bytes out(length);
  std::uint8_t t[kHash];
  std::size_t done = 0;
  crypto_auth_hmacsha256_state base, st;
  // The keyed state is built once and copied for each block, so the key is not processed again per
  // block.
  crypto_auth_hmacsha256_init(&base, keyPointer(prk), prk.size());
  for (std::uint8_t counter = 1; done < length; ++counter) {
    st = base;
    // Block n hashes the previous block (from the second block on), then info, then counter n; 64
    // bytes of output take two blocks, and a length of 0 skips the loop and returns an empty
    // vector.
    if (counter > 1) crypto_auth_hmacsha256_update(&st, t, kHash);
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, t);
    // The last block is cut to the bytes still wanted, e.g. 40 bytes take 32 from block 1 and 8
    // from block 2.
    std::size_t n = std::min(kHash, length - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  sodium_memzero(t, sizeof t);
  sodium_memzero(&base, sizeof base);
  sodium_memzero(&st, sizeof st);
  return out;
}

Bytes deriveKey(ByteView ikm, std::string_view label, std::size_t length, std::optional<ByteView> salt) {
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  // info = "lumvane/v1/" + label, built on the stack for the usual short labels.
  std::string info;
  info.reserve(kLabelPrefix.size() + label.size());
  info.append(kLabelPrefix).append(label);
  // Without a salt a 32-byte zero array is used; info is the library prefix followed by label.
  return hkdfSha256(ikm, salt ? *salt : ByteView(kZeroSalt), view(info), length);
}

void sealInto(ByteView key, ByteView plaintext, ByteView ad, MutableByteView out) {
  requireSize(key, kSealKeyBytes, "key");
  // The ciphertext is the plaintext length plus the tag, written in one pass into out.
  if (out.size() != plaintext.size() + kSealTagBytes) throw std::invalid_argument("seal output has the wrong size");
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(), ad.data(),
                                             ad.size(), nullptr, kZeroNonce.data(), key.data());
}

Bytes seal(ByteView key, ByteView plaintext, ByteView ad) {
  Bytes out(plaintext.size() + kSealTagBytes);
  sealInto(key, plaintext, ad, out);
  return out;
}

bool openInto(ByteView key, ByteView ciphertext, ByteView ad, MutableByteView out) {
  if (key.size() != kSealKeyBytes || ciphertext.size() < kSealTagBytes ||
      out.size() != ciphertext.size() - kSealTagBytes)
    return false;
  return ctOutcome(crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(),
                                                              ciphertext.size(), ad.data(), ad.size(),
                                                              kZeroNonce.data(), key.data())) == 0;
}

std::optional<Bytes> open(ByteView key, ByteView ciphertext, ByteView ad) {
  // Checked here before the subtraction below so a short ciphertext cannot wrap the size.
  if (ciphertext.size() < kSealTagBytes) return std::nullopt;
  Bytes out(ciphertext.size() - kSealTagBytes);
  if (!openInto(key, ciphertext, ad, out)) return std::nullopt;
  return out;
}

Bytes xchachaSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView ad) {
  // Same cipher as seal but with a caller-supplied 24-byte nonce.
  requireSize(key, 32, "key");
  requireSize(nonce, 24, "nonce");
  Bytes out(plaintext.size() + kSealTagBytes);
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
  return out;
}

std::optional<Bytes> xchachaOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView ad) {
  if (key.size() != 32 || nonce.size() != 24 || ciphertext.size() < kSealTagBytes) return std::nullopt;
  Bytes out(ciphertext.size() - kSealTagBytes);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(), ciphertext.size(),
                                                 ad.data(), ad.size(), nonce.data(), key.data()) != 0)
    return std::nullopt;
  return out;
}

Bytes hchacha20(ByteView key, ByteView input16) {
  requireSize(key, 32, "key");
  requireSize(input16, 16, "input");
  Bytes out(32);
  // Derives a 32-byte value from the key and 16-byte input; nullptr selects the default constants.
  crypto_core_hchacha20(out.data(), input16.data(), key.data(), nullptr);
  return out;
}

namespace {

// Little-endian encodings of the refused public values, reduced mod p:
// 0, 1, p-1, and the two points of order 8.
constexpr std::uint8_t kRefused[5][32] = {
    {0},
    {1},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
     0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1, 0x55, 0x9c, 0x83, 0xef, 0x5b,
     0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c, 0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
};

}  // namespace

bool x25519PublicRefused(ByteView pub) {
  // A public key of any length other than 32 bytes counts as refused.
  if (pub.size() != 32) return true;
  std::uint8_t u[32];
  std::memcpy(u, pub.data(), 32);
  // The top bit is cleared because crypto_scalarmult ignores it, so keys differing only there
  // compare alike.
  u[31] &= 0x7f;
  // Values from p to 2^255 - 1 are reduced by subtracting p = 2^255 - 19: they
  // are exactly the ones whose bytes 1..30 are 0xff, top byte 0x7f and low byte >= 0xed.
  bool atLeastP = u[31] == 0x7f && u[0] >= 0xed;
  for (int i = 1; i < 31 && atLeastP; ++i) atLeastP = u[i] == 0xff;
  if (atLeastP) {
    // Example: low byte 0xee with bytes 1..30 of 0xff and top 0x7f is p + 1, which reduces to 1
    // and is then found in the list.
    u[0] = static_cast<std::uint8_t>(u[0] - 0xed);
    std::memset(u + 1, 0, 31);
  }
  for (const auto& r : kRefused)
    if (std::memcmp(u, r, 32) == 0) return true;
  return false;
}

Bytes dh(ByteView secretKey, ByteView publicKey) {
  requireSize(secretKey, 32, "secret key");
  requireSize(publicKey, 32, "public key");
  // Refused keys throw before any scalar multiplication; dhChecked makes the same checks but
  // returns nothing.
  if (x25519PublicRefused(publicKey)) throw DhRefused();
  Bytes out(32);
  // crypto_scalarmult clamps the scalar, masks the top bit of u, and fails on an all-zero result.
  if (ctOutcome(crypto_scalarmult(out.data(), secretKey.data(), publicKey.data())) != 0) throw DhRefused();
  return out;
}

std::optional<Bytes> dhChecked(ByteView secretKey, ByteView publicKey) {
  if (secretKey.size() != 32 || publicKey.size() != 32 || x25519PublicRefused(publicKey)) return std::nullopt;
  Bytes out(32);
  if (ctOutcome(crypto_scalarmult(out.data(), secretKey.data(), publicKey.data())) != 0) return std::nullopt;
  return out;
}

Bytes x25519PublicKey(ByteView secretKey) {
  requireSize(secretKey, 32, "secret key");
  Bytes pub(32);
  crypto_scalarmult_base(pub.data(), secretKey.data());
  return pub;
}

KeyPair newKeyPair(const RandomSource& rng) {
  KeyPair kp;
  // The 32 random bytes are used as the secret as drawn; crypto_scalarmult_base clamps them when
  // computing the public key.
  kp.sk = randomBytes(32, rng);
  kp.pub = x25519PublicKey(kp.sk);
  return kp;
}

namespace {
RootStepResult splitRoot(const Bytes& okm) {
  // Expects exactly 64 bytes: the first 32 become the first member of the result, the remaining 32
  // the second.
  return {Bytes(okm.begin(), okm.begin() + 32), Bytes(okm.begin() + 32, okm.end())};
}
}  // namespace

RootStepResult rootStep(ByteView rootKey, ByteView dhOutput) {
  // The current root key is the HKDF salt and the DH output the input key material.
  return splitRoot(deriveKey(dhOutput, "root", 64, rootKey));
}

RootStepResult rootPqStep(ByteView rootKey, ByteView dhOutput, ByteView pqSecret) {
  // The post-quantum secret is appended to the DH output, and a different label keeps these
  // outputs apart from rootStep's.
  return splitRoot(deriveKey(concatBytes({dhOutput, pqSecret}), "root-pq", 64, rootKey));
}

ChainStepResult chainStep(ByteView chainKey) {
  static constexpr std::uint8_t kNext = 0x02, kMessage = 0x01;
  // The next chain key is HMAC over byte 0x02 and the message key over 0x01, returned in that
  // order.
  return {hmacSha256(chainKey, ByteView(&kNext, 1)), hmacSha256(chainKey, ByteView(&kMessage, 1))};
}

Bytes frameContent(std::uint8_t kind, ByteView content, std::size_t size) {
  // The frame needs one kind byte and two length bytes, so size must be at least 3; with size
  // below 3 the message reports a capacity of 0.
  if (size < 3 || content.size() > size - 3)
    throw std::invalid_argument("content too long: " + std::to_string(content.size()) + " > " +
                                std::to_string(size < 3 ? 0 : size - 3));
  ByteWriter w(size);
  // Layout is kind, length-prefixed content, then zeros up to size; "hi" in 10 bytes leaves 5 zero
  // bytes.
  w.writeU8(kind).writeU16Prefixed(content).writeZeros(size - 3 - content.size());
  return w.take();
}

std::optional<Content> unframeContent(ByteView frame, DecodeError* why) {
  clearDecodeError(why);
  ByteReader r(frame);
  std::uint8_t kind = 0;
  ByteView content;
  if (!r.readU8(kind) || !r.readU16Prefixed(content)) return decodeFailure(why, DecodeError::Truncated);
  std::uint8_t padding = 0;
  // Every remaining byte is ORed in without stopping early, so the whole padding is read whatever
  // its contents.
  for (std::uint8_t b : r.readRest()) padding |= b;
  if (padding != 0) return decodeFailure(why, DecodeError::BadPadding);
  // The kind byte is returned unchecked; callers decide which kinds they accept.
  return Content{kind, Bytes(content.begin(), content.end())};
}

Bytes scrypt(ByteView password, ByteView salt, std::uint64_t n, std::uint32_t r, std::uint32_t p, std::size_t length) {
  // N must be a power of two of at least 2, e.g. 16384 passes and 16383 fails because 16383 &
  // 16382 is non-zero.
  if (n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0 || length == 0)
    throw std::invalid_argument("bad scrypt parameters");
  // Room for the N·r·128-byte table and the p·r·128-byte working blocks.
  std::uint64_t maxmem = 128ull * r * (n + p + 2) + (1u << 20);
  Bytes out(length);
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(), salt.size(), n, r, p,
                     maxmem, out.data(), out.size()) != 1)
    throw std::runtime_error("scrypt failed (out of memory?)");
  return out;
}

namespace {
Bytes pbkdf2(const EVP_MD* md, ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
  // OpenSSL takes iteration count and output length as int, so values above INT_MAX are refused
  // instead of being cast down.
  if (iterations == 0 || length == 0 || iterations > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::invalid_argument("bad pbkdf2 parameters");
  Bytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md, static_cast<int>(length),
                        out.data()) != 1)
    throw std::runtime_error("pbkdf2 failed");
  return out;
}
}  // namespace

Bytes pbkdf2Sha512(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
  return pbkdf2(EVP_sha512(), password, salt, iterations, length);
}
Bytes pbkdf2Sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
  return pbkdf2(EVP_sha256(), password, salt, iterations, length);
}

namespace {
struct CipherCtx {
  // The context is freed whenever CipherCtx leaves scope, including on every early return below; a
  // failed allocation leaves ctx null, which the seal and open chains check first.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};
}  // namespace

Bytes aes256gcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView ad) {
  requireSize(key, 32, "key");
  requireSize(nonce, 12, "nonce");
  CipherCtx c;
  // Output is ciphertext followed by the 16-byte tag, which is written at offset plaintext.size().
  Bytes out(plaintext.size() + 16);
  int len = 0;
  // The calls run in order and stop at the first failure; associated data must go in before the
  // plaintext, and the AD call is skipped when there is none.
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(c.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(c.ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, out.data() + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) == 1;
  if (!ok) throw std::runtime_error("AES-GCM encryption failed");
  return out;
}

std::optional<Bytes> aes256gcmOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView ad) {
  if (key.size() != 32 || nonce.size() != 12 || ciphertext.size() < 16) return std::nullopt;
  CipherCtx c;
  std::size_t n = ciphertext.size() - 16;
  Bytes out(n);
  int len = 0;
  // The last 16 bytes are the tag, copied into a buffer that is handed to the context below.
  Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(n), ciphertext.end());
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(c.ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(c.ctx, out.data(), &len, ciphertext.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            ctOutcome(EVP_DecryptFinal_ex(c.ctx, out.data() + len, &len)) == 1;
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace quillet::protocol
