// Secret inputs through the primitives that take them. In an ordinary build
// these are plain round trips. In a build with QUILLET_CT_CHECK the secrets
// are marked undefined (ct_check.h), and the ct_check test runs this program
// under Valgrind's memcheck: a branch or a memory index that depends on a
// secret is then reported as a use of uninitialised memory. Outputs are
// marked public before the test looks at them, as a caller would send or
// compare them.
#include "client/protocol/ct_check.h"

#include <gtest/gtest.h>

#include "client/protocol/bytes.h"
#include "client/protocol/crypto.h"
#include "client/protocol/mlkem768.h"
#include "client/protocol/poprf.h"
#include "client/protocol/schnorr.h"

namespace quillet::protocol {
namespace {

Bytes secret(Bytes b) {
  ctSecret(b.data(), b.size());
  return b;
}
Bytes revealed(Bytes b) {
  ctPublic(b.data(), b.size());
  return b;
}
std::uint8_t revealed(std::uint8_t v) {
  ctPublic(&v, 1);
  return v;
}
Bytes filled(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + 7 * i);
  return b;
}

TEST(ConstantTime, CompareAndSelect) {
  const Bytes base = filled(32, 1);
  Bytes firstDiffers = base, lastDiffers = base;
  firstDiffers[0] ^= 0x80;
  lastDiffers[31] ^= 0x01;
  struct Case {
    const char* what;
    Bytes a, b;
    bool equal;
  } cases[] = {
      {"same", base, base, true},
      {"first byte", base, firstDiffers, false},
      {"last byte", base, lastDiffers, false},
      {"shorter", base, Bytes(base.begin(), base.end() - 1), false},
      {"empty", Bytes(), Bytes(), true},
  };
  for (const auto& c : cases) {
    Bytes a = secret(c.a), b = secret(c.b);
    EXPECT_EQ(revealed(ctEqualMask(a, b)), c.equal ? 0xff : 0x00) << c.what;
    EXPECT_EQ(ctEqual(a, b), c.equal) << c.what;
  }
  const Bytes other = filled(32, 200);
  for (std::uint8_t mask : {std::uint8_t{0x00}, std::uint8_t{0xff}}) {
    Bytes into = secret(base);
    ctSelect(into, secret(other), secret(Bytes{mask})[0]);
    EXPECT_EQ(revealed(into), mask ? other : base) << int(mask);
  }
  Bytes shorter(31);
  EXPECT_THROW(ctSelect(shorter, base, 0xff), std::invalid_argument);
}

TEST(ConstantTime, MlKemKeysAndDecapsulation) {
  mlkem768::KeyPair kp = mlkem768::keyGen(secret(filled(mlkem768::kSeedBytes, 3)));
  Bytes ek = revealed(kp.publicKey);
  // dk = secret vector || ek || H(ek) || z: its copy of ek and the hash are public.
  ctPublic(kp.secretKey.data() + mlkem768::kSecretKeyBytes - mlkem768::kPublicKeyBytes - 64,
           mlkem768::kPublicKeyBytes + 32);
  auto enc = mlkem768::encapsulate(ek, secret(filled(mlkem768::kMessageBytes, 9)));
  ASSERT_TRUE(enc);
  Bytes c = revealed(enc->ciphertext);
  Bytes shared = revealed(enc->sharedSecret);
  Bytes tampered = c;
  tampered[100] ^= 1;
  auto k = mlkem768::decapsulate(kp.secretKey, c);
  auto rejected = mlkem768::decapsulate(kp.secretKey, tampered);
  ASSERT_TRUE(k && rejected);
  EXPECT_EQ(revealed(*k), shared);
  EXPECT_NE(revealed(*rejected), shared);
}

TEST(ConstantTime, KeyAgreementDerivationAndSealing) {
  Bytes sk = secret(filled(32, 5));
  Bytes pub = revealed(x25519PublicKey(sk));
  Bytes peerSk = filled(32, 77);
  Bytes peerPub = x25519PublicKey(peerSk);
  Bytes shared = dh(sk, peerPub);
  EXPECT_EQ(revealed(shared), dh(peerSk, pub));

  RootStepResult root = rootStep(secret(filled(32, 11)), shared);
  ChainStepResult chain = chainStep(root.chainKey);
  Bytes key = deriveKey(chain.messageKey, "ct-check");
  Bytes plain = secret(filled(48, 13));
  Bytes sealed = revealed(seal(key, plain, view("ad")));
  auto opened = open(key, sealed, view("ad"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(revealed(*opened), revealed(plain));

  Bytes vaultKey = revealed(scrypt(secret(utf8("a passcode")), filled(16, 1), 1024, 8, 1, 32));
  Bytes nonce = filled(12, 2);
  Bytes box = revealed(aes256gcmSeal(secret(vaultKey), nonce, plain));
  auto back = aes256gcmOpen(secret(vaultKey), nonce, box);
  ASSERT_TRUE(back);
  EXPECT_EQ(revealed(*back), revealed(plain));
}

TEST(ConstantTime, SigningAndTokenEvaluation) {
  Bytes sk = secret(filled(32, 21));
  Bytes message = filled(32, 4);
  Bytes signature = revealed(schnorr::signWithAux(sk, message, filled(32, 8)));
  auto pub = schnorr::publicKey(sk);
  ASSERT_TRUE(pub);
  EXPECT_TRUE(schnorr::verify(revealed(*pub), message, signature));

  auto keys = poprf::deriveKeyPair(secret(filled(32, 6)), view("ct-check"));
  ASSERT_TRUE(keys);
  auto out = poprf::evaluate(keys->secretKey, view("input"), view("info"));
  ASSERT_TRUE(out);
  EXPECT_EQ(revealed(*out).size(), 64u);
}

}  // namespace
}  // namespace quillet::protocol
