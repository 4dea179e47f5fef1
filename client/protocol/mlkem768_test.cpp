// ML-KEM-768 against the NIST ACVP, Wycheproof and CCTV vectors in
// tests/vectors/mlkem768/, plus the Keccak layer it is built on and the
// properties the vectors do not pin down (implicit rejection over the whole
// ciphertext, input lengths).
#include "client/protocol/mlkem768.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/protocol/keccak.h"

namespace {

namespace mlkem = quillet::protocol::mlkem768;
namespace keccak = quillet::protocol::keccak;
using quillet::protocol::Bytes;
using quillet::protocol::ByteView;
using quillet::protocol::fromHex;
using quillet::protocol::MutableByteView;
using quillet::protocol::randomBytes;
using quillet::protocol::toHex;
using json = nlohmann::json;

const std::string kVectorDir = "tests/vectors/mlkem768/";

json loadVectors(const std::string& name) {
  std::ifstream in(kVectorDir + name);
  if (!in) throw std::runtime_error("cannot open " + kVectorDir + name);
  return json::parse(in);
}

Bytes hex(const json& v) { return fromHex(v.get<std::string>()); }
std::string hexOf(const json& v) { return quillet::protocol::asciiLower(v.get<std::string>()); }

// The tests of the group whose ACVP "function" field is `function`.
const json& acvpGroup(const json& file, const std::string& function) {
  for (const auto& g : file["testGroups"])
    if (g.value("function", "") == function) return g["tests"];
  throw std::runtime_error("no test group " + function);
}

Bytes seedOf(const json& d, const json& z) { return quillet::protocol::concatBytes({hex(d), hex(z)}); }

Bytes patterned(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// ---------------------------------------------------------------------------
// Keccak

TEST(Keccak, KnownAnswersAroundRateBoundaries) {
  struct Case {
    const char* fn;
    std::size_t inLen, outLen;
    const char* expected;
  };
  // Input byte i is (7i + 1) mod 256. Lengths sit on and beside the rate
  // (136 for SHA3-256 and SHAKE256, 72 for SHA3-512, 168 for SHAKE128), and
  // the SHAKE outputs run past one block.
  const Case cases[] = {
      {"sha3_256", 0, 32, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"sha3_256", 135, 32, "64ccd300c1cf3d3846046bd588a1613e5ba619c09d45d4b7cc9afa093af29e19"},
      {"sha3_256", 136, 32, "f106d1024a855c6a20d300bb53ec5472a1bae126fa630fee78219b51add7d768"},
      {"sha3_256", 137, 32, "fa4d0b0141ec2c69a5dc314ed611a0819b920e95d13d586df89f370809e9465a"},
      {"sha3_512", 71, 64,
       "9e4dee6367de5a2369552f7bc5984aa66c4ddec980d907592834fc194af9cc99"
       "65bcb79292faeedcc93471ecc5b3d33983beb5549e29126074ffccc59af809b8"},
      {"sha3_512", 72, 64,
       "574f819c848e9d6f492f03847055180317740ce2f8473374e9c59255d9e2f5fc"
       "456eef18ed169f36b74e82a03e4164694c102389c0781483838c8840890c429e"},
      {"shake128", 0, 176,
       "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef263cb1eea988004b93103cfb0aeefd2a68"
       "6e01fa4a58e8a3639ca8a1e3f9ae57e235b8cc873c23dc62b8d260169afa2f75ab916a58d974918835d25e6a435085b2"
       "badfd6dfaac359a5efbb7bcc4b59d538df9a04302e10c8bc1cbf1a0b3a5120ea17cda7cfad765f5623474d368ccca8af"
       "0007cd9f5e4c849f167a580b14aabdefaee7eef47cb0fca9767be1fda69419df"},
      {"shake128", 168, 176,
       "0a0378144caa796f9bc4af37b5329eefbf846dd0f089d87ce1f0665e033f7d267bd5b7072285556e208515568a31c841"
       "a4b80a26eda9f15ba4c8406f6ab598dc857eaaea585165b87352a2dc90f82d7c6db6e531447d115f0dddd3f983de8397"
       "0db992b2e82fa7bc65669655602f5891dccf9a73c7d7fa8e009d01991fe779b264a5b478dfac48655bf6d6e677dfc72f"
       "33abbb589311a65844a00dca002c8d79162bd3fc961704373de4c876ab0b3575"},
      {"shake256", 137, 144,
       "aca65e9d4a27361044d570d20712ab5d6f8a43bfc0f9d4ef0b6f52ff7e6075271197657d0b9253be1731921fda2c480e"
       "a1b03b264fc9cf894be1da65890adc9809ce7f997b228d892f1b30aa1d20338e6a50cb8d8c380355731e7c0ac301e81c"
       "7751f5cb5af28d16a6ad8df8673c2c2a114179b09a04bacf4dc6b474de33b9899aaa588d35549c5eef379242216669e3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fn) + " of " + std::to_string(c.inLen) + " bytes");
    const Bytes in = patterned(c.inLen);
    Bytes out(c.outLen);
    const std::string fn = c.fn;
    if (fn == "sha3_256") keccak::sha3_256({in}, out.data());
    if (fn == "sha3_512") keccak::sha3_512({in}, out.data());
    if (fn == "shake128") keccak::shake128({in}, out);
    if (fn == "shake256") keccak::shake256({in}, out);
    EXPECT_EQ(toHex(out), c.expected);
  }
}

// ML-KEM absorbs in pieces and squeezes SHAKE128 block by block; any split
// must give the one-shot output, including splits that leave the sponge
// position off a lane boundary.
TEST(Keccak, SplitAbsorbAndSqueezeMatchOneShot) {
  const Bytes in = patterned(400);
  Bytes expected(700);
  keccak::shake128({in}, expected);

  const std::vector<std::vector<std::size_t>> absorbSplits = {
      {400}, {1, 7, 8, 160, 224}, {167, 1, 1, 231}, {3, 5, 392}};
  const std::vector<std::vector<std::size_t>> squeezeSplits = {
      {700}, {168, 168, 168, 196}, {1, 3, 8, 167, 169, 352}, {5, 695}};
  for (const auto& as : absorbSplits) {
    for (const auto& ss : squeezeSplits) {
      auto sponge = keccak::Sponge::shake128();
      std::size_t at = 0;
      for (auto n : as) {
        sponge.absorb(ByteView(in.data() + at, n));
        at += n;
      }
      Bytes out(700);
      at = 0;
      for (auto n : ss) {
        sponge.squeeze(MutableByteView(out.data() + at, n));
        at += n;
      }
      EXPECT_EQ(toHex(out), toHex(expected))
          << "absorb split of " << as.size() << " pieces, squeeze split of " << ss.size() << " pieces";
    }
  }
}

// permute4 has a portable, an AVX2 and an AVX-512 form, and the processor
// picks one at run time; every form this machine can run must equal four
// single permutations.
TEST(Keccak, EveryFourWayPermutationMatchesFourSingleOnes) {
  std::uint64_t single[4][25];
  for (unsigned i = 0; i < 4; ++i)
    for (unsigned l = 0; l < 25; ++l) single[i][l] = 0x9e3779b97f4a7c15ull * (25 * i + l + 1);
  std::uint64_t expected[25][4];
  for (unsigned i = 0; i < 4; ++i) {
    std::uint64_t s[25];
    std::copy(single[i], single[i] + 25, s);
    keccak::permute(s);
    keccak::permute(s);
    for (unsigned l = 0; l < 25; ++l) expected[l][i] = s[l];
  }
  const std::pair<keccak::Permute4Impl, const char*> impls[] = {{keccak::Permute4Impl::kPortable, "portable"},
                                                                {keccak::Permute4Impl::kAvx2, "AVX2"},
                                                                {keccak::Permute4Impl::kAvx512, "AVX-512"}};
  for (const auto& [impl, name] : impls) {
    std::uint64_t state[25][4];
    for (unsigned i = 0; i < 4; ++i)
      for (unsigned l = 0; l < 25; ++l) state[l][i] = single[i][l];
    if (!keccak::permute4Using(impl, state)) {
      std::cout << "permute4 " << name << ": not supported by this processor, not tested\n";
      continue;
    }
    keccak::permute4Using(impl, state);
    for (unsigned l = 0; l < 25; ++l)
      for (unsigned i = 0; i < 4; ++i)
        ASSERT_EQ(state[l][i], expected[l][i]) << name << ", lane " << l << " of state " << i;
  }
}

// Four-way sponges against single ones: different input lengths with the same
// block count, mixed SHA-3 and SHAKE padding, several squeezed blocks.
TEST(Keccak, FourWaySpongeMatchesSingleSponges) {
  struct Case {
    std::size_t rate;
    std::array<std::size_t, 4> lengths;
    std::array<std::uint8_t, 4> domains;
  };
  const Case cases[] = {
      {keccak::kShake128Rate, {34, 0, 167, 100}, {0x1F, 0x1F, 0x1F, 0x1F}},
      {keccak::kShake256Rate, {1184, 1120, 1088, 1223}, {0x06, 0x1F, 0x06, 0x1F}},
  };
  for (const auto& c : cases) {
    std::array<Bytes, 4> inputs;
    for (unsigned i = 0; i < 4; ++i) inputs[i] = patterned(c.lengths[i]);
    keccak::Sponge4 four(c.rate, {inputs[0], inputs[1], inputs[2], inputs[3]}, c.domains);
    std::array<Bytes, 4> got;
    for (auto& g : got) g.resize(3 * c.rate);
    for (std::size_t block = 0; block < 3; ++block)
      four.squeezeBlocks({got[0].data() + block * c.rate, got[1].data() + block * c.rate,
                          got[2].data() + block * c.rate, got[3].data() + block * c.rate});
    for (unsigned i = 0; i < 4; ++i) {
      keccak::Sponge one(c.rate, c.domains[i]);
      one.absorb(inputs[i]);
      Bytes expected(3 * c.rate);
      one.squeeze(expected);
      EXPECT_EQ(toHex(got[i]), toHex(expected)) << "rate " << c.rate << ", lane " << i;
    }
  }
}

// ---------------------------------------------------------------------------
// NIST ACVP

TEST(MlKem768Acvp, KeyGen) {
  const json file = loadVectors("acvp_ML-KEM-768_keyGen_FIPS203.json");
  const json& tests = file["testGroups"][0]["tests"];
  ASSERT_EQ(tests.size(), 25u);
  for (const auto& t : tests) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
    const auto kp = mlkem::keyGen(seedOf(t["d"], t["z"]));
    EXPECT_EQ(toHex(kp.publicKey), hexOf(t["ek"]));
    EXPECT_EQ(toHex(kp.secretKey), hexOf(t["dk"]));
  }
}

TEST(MlKem768Acvp, EncapsulationAndDecapsulation) {
  const json file = loadVectors("acvp_ML-KEM-768_encapDecap_FIPS203.json");

  const json& encaps = acvpGroup(file, "encapsulation");
  ASSERT_EQ(encaps.size(), 25u);
  for (const auto& t : encaps) {
    SCOPED_TRACE("encapsulation tcId " + std::to_string(t["tcId"].get<int>()));
    const auto enc = mlkem::encapsulate(hex(t["ek"]), hex(t["m"]));
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(toHex(enc->ciphertext), hexOf(t["c"]));
    EXPECT_EQ(toHex(enc->sharedSecret), hexOf(t["k"]));
    const auto key = mlkem::decapsulate(hex(t["dk"]), enc->ciphertext);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(toHex(*key), hexOf(t["k"]));
  }

  // Half of these are "modified ciphertext": the expected k is J(z || c).
  const json& decaps = acvpGroup(file, "decapsulation");
  ASSERT_EQ(decaps.size(), 10u);
  for (const auto& t : decaps) {
    SCOPED_TRACE("decapsulation tcId " + std::to_string(t["tcId"].get<int>()) + ", " + t["reason"].get<std::string>());
    const auto key = mlkem::decapsulate(hex(t["dk"]), hex(t["c"]));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(toHex(*key), hexOf(t["k"]));
  }
}

TEST(MlKem768Acvp, KeyChecks) {
  const json file = loadVectors("acvp_ML-KEM-768_encapDecap_FIPS203.json");
  const Bytes anyCiphertext(mlkem::kCiphertextBytes, 0x5a);
  const Bytes anyMessage(mlkem::kMessageBytes, 0xa5);

  const json& dkChecks = acvpGroup(file, "decapsulationKeyCheck");
  ASSERT_EQ(dkChecks.size(), 10u);
  for (const auto& t : dkChecks) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ", " + t["reason"].get<std::string>());
    EXPECT_EQ(mlkem::decapsulate(hex(t["dk"]), anyCiphertext).has_value(), t["testPassed"].get<bool>());
  }

  const json& ekChecks = acvpGroup(file, "encapsulationKeyCheck");
  ASSERT_EQ(ekChecks.size(), 10u);
  for (const auto& t : ekChecks) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ", " + t["reason"].get<std::string>());
    const Bytes ek = hex(t["ek"]);
    EXPECT_EQ(mlkem::checkPublicKey(ek), t["testPassed"].get<bool>());
    EXPECT_EQ(mlkem::encapsulate(ek, anyMessage).has_value(), t["testPassed"].get<bool>());
  }
}

// FIPS203-tr1 "seed" key format: dk is rebuilt from (d, z) before decapsulating.
TEST(MlKem768Acvp, SeedFormatDecapsulation) {
  const json file = loadVectors("acvp_ML-KEM-768_decap_seedKeyFormat_FIPS203-tr1.json");
  const json& tests = acvpGroup(file, "decapsulation");
  ASSERT_EQ(tests.size(), 10u);
  for (const auto& t : tests) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ", " + t["reason"].get<std::string>());
    const auto kp = mlkem::keyGen(seedOf(t["d"], t["z"]));
    EXPECT_EQ(toHex(kp.publicKey), hexOf(t["ek"]));
    EXPECT_EQ(toHex(kp.secretKey), hexOf(t["dk"]));
    const auto key = mlkem::decapsulate(kp.secretKey, hex(t["c"]));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(toHex(*key), hexOf(t["k"]));
  }
}

// ---------------------------------------------------------------------------
// Wycheproof

// Runs every test of every group in a Wycheproof file; returns how many ran.
template <class Fn>
std::size_t forEachWycheproof(const json& file, Fn&& fn) {
  std::size_t n = 0;
  for (const auto& g : file["testGroups"]) {
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " + t.value("comment", std::string()));
      fn(t, t["result"].get<std::string>() == "valid");
      ++n;
    }
  }
  return n;
}

// Seed -> keys -> decapsulation, with unlucky matrix seeds, the Strcmp case
// (c and c' agree up to a zero byte), random and bit-flipped ciphertexts, and
// wrong seed and ciphertext lengths.
TEST(MlKem768Wycheproof, KeyGenThenDecapsulate) {
  const json file = loadVectors("wycheproof_mlkem_768_test_subset.json");
  const auto check = [](const json& t, bool valid) {
    const Bytes seed = hex(t["seed"]);
    if (seed.size() != mlkem::kSeedBytes) {
      EXPECT_FALSE(valid);
      EXPECT_THROW(mlkem::keyGen(seed), std::invalid_argument);
      return;
    }
    const auto kp = mlkem::keyGen(seed);
    EXPECT_EQ(toHex(kp.publicKey), hexOf(t["ek"]));
    const auto key = mlkem::decapsulate(kp.secretKey, hex(t["c"]));
    ASSERT_EQ(key.has_value(), valid);
    if (valid) {
      EXPECT_EQ(toHex(*key), hexOf(t["K"]));
    }
  };
  EXPECT_EQ(forEachWycheproof(file, check), 113u);
}

// Includes the CCTV ModulusOverflow keys, unreduced keys, zero secret or
// error, unlucky matrix seeds and wrong ek lengths.
TEST(MlKem768Wycheproof, Encapsulation) {
  const json file = loadVectors("wycheproof_mlkem_768_encaps_test_subset.json");
  const auto check = [](const json& t, bool valid) {
    const Bytes ek = hex(t["ek"]);
    EXPECT_EQ(mlkem::checkPublicKey(ek), valid);
    const auto enc = mlkem::encapsulate(ek, hex(t["m"]));
    ASSERT_EQ(enc.has_value(), valid);
    if (valid) {
      EXPECT_EQ(toHex(enc->ciphertext), hexOf(t["c"]));
      EXPECT_EQ(toHex(enc->sharedSecret), hexOf(t["K"]));
    }
  };
  EXPECT_EQ(forEachWycheproof(file, check), 110u);
}

TEST(MlKem768Wycheproof, KeyGenFromSeed) {
  const json file = loadVectors("wycheproof_mlkem_768_keygen_seed_test_subset.json");
  const auto check = [](const json& t, bool valid) {
    ASSERT_TRUE(valid);
    const auto kp = mlkem::keyGen(hex(t["seed"]));
    EXPECT_EQ(toHex(kp.publicKey), hexOf(t["ek"]));
    EXPECT_EQ(toHex(kp.secretKey), hexOf(t["dk"]));
  };
  EXPECT_EQ(forEachWycheproof(file, check), 25u);
}

// Expanded dk: wrong lengths, corrupted H(ek) or embedded ek, and two
// "malleable" ciphertexts that only a comparison over all of c rejects.
TEST(MlKem768Wycheproof, SemiExpandedDecapsulation) {
  const json file = loadVectors("wycheproof_mlkem_768_semi_expanded_decaps_test.json");
  const auto check = [](const json& t, bool valid) {
    const auto key = mlkem::decapsulate(hex(t["dk"]), hex(t["c"]));
    ASSERT_EQ(key.has_value(), valid);
    if (valid) {
      EXPECT_EQ(toHex(*key), hexOf(t["K"]));
    }
  };
  EXPECT_EQ(forEachWycheproof(file, check), 9u);
}

// ---------------------------------------------------------------------------
// CCTV: every value from q to 4095 in every coefficient position.

TEST(MlKem768Cctv, ModulusOverflowKeysAreRejected) {
  const std::string cmd = "gzip -dc " + kVectorDir + "cctv_modulus_ML-KEM-768.txt.gz";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) text.append(buf, n);
  ASSERT_EQ(pclose(pipe.release()), 0) << cmd;

  const Bytes message(mlkem::kMessageBytes, 0x42);
  std::size_t keys = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const Bytes ek = fromHex(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (ek.empty()) continue;
    ASSERT_EQ(ek.size(), mlkem::kPublicKeyBytes) << "line " << keys + 1;
    EXPECT_FALSE(mlkem::checkPublicKey(ek)) << "line " << keys + 1;
    EXPECT_FALSE(mlkem::encapsulate(ek, message).has_value()) << "line " << keys + 1;
    ++keys;
  }
  EXPECT_EQ(keys, 780u);
}

// ---------------------------------------------------------------------------
// Behaviour the vectors leave open

TEST(MlKem768, InputLengthsAreChecked) {
  for (std::size_t n : {0u, 32u, 63u, 65u}) {
    try {
      mlkem::keyGen(Bytes(n, 1));
      ADD_FAILURE() << "keyGen accepted a " << n << "-byte seed";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "seed must be 64 bytes");
    }
  }
  const auto kp = mlkem::keyGen(Bytes(mlkem::kSeedBytes, 1));
  for (std::size_t n : {0u, 31u, 33u, 64u})
    EXPECT_FALSE(mlkem::encapsulate(kp.publicKey, Bytes(n, 2)).has_value()) << n << "-byte message";
  for (std::size_t n : {0u, 1183u, 1185u}) EXPECT_FALSE(mlkem::checkPublicKey(Bytes(n, 0))) << n << "-byte ek";
  EXPECT_FALSE(mlkem::decapsulate({}, {}).has_value());
  // The valid lengths with zero bytes: ek = 0 passes the modulus check, a zero
  // dk fails the H(ek) check.
  EXPECT_TRUE(mlkem::checkPublicKey(Bytes(mlkem::kPublicKeyBytes, 0)));
  EXPECT_FALSE(mlkem::decapsulate(Bytes(mlkem::kSecretKeyBytes, 0), Bytes(mlkem::kCiphertextBytes, 0)).has_value());
}

// Changing the lowest bit of one compressed coefficient usually leaves the
// decrypted message, and so the re-encryption c', unchanged: only a
// comparison that covers that byte notices. Each region of c (start, middle
// and end of c1, start and end of c2) must lead to implicit rejection, and the
// rejection secret must be J(z || c) over the modified c.
TEST(MlKem768, ImplicitRejectionCoversTheWholeCiphertext) {
  const auto kp = mlkem::keyGen(patterned(mlkem::kSeedBytes));
  const auto enc = mlkem::encapsulate(kp.publicKey, patterned(mlkem::kMessageBytes));
  ASSERT_TRUE(enc.has_value());
  const ByteView z = ByteView(kp.secretKey).last(32);

  for (std::size_t pos : {0u, 480u, 959u, 960u, 1087u}) {
    SCOPED_TRACE("bit 0 of byte " + std::to_string(pos));
    Bytes c = enc->ciphertext;
    c[pos] ^= 1;
    Bytes rejection(mlkem::kSharedSecretBytes);
    keccak::shake256({z, c}, rejection);
    const auto key = mlkem::decapsulate(kp.secretKey, c);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(toHex(*key), toHex(rejection));
    EXPECT_NE(toHex(*key), toHex(enc->sharedSecret));
  }
}

// Random keys and messages round-trip; another key pair's dk gets the
// rejection secret instead of the encapsulated one.
TEST(MlKem768, RandomRoundTrips) {
  for (int i = 0; i < 32; ++i) {
    const auto alice = mlkem::keyGen(randomBytes(mlkem::kSeedBytes));
    const auto other = mlkem::keyGen(randomBytes(mlkem::kSeedBytes));
    ASSERT_TRUE(mlkem::checkPublicKey(alice.publicKey));
    const auto enc = mlkem::encapsulate(alice.publicKey, randomBytes(mlkem::kMessageBytes));
    ASSERT_TRUE(enc.has_value());
    const auto key = mlkem::decapsulate(alice.secretKey, enc->ciphertext);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(toHex(*key), toHex(enc->sharedSecret));
    const auto wrong = mlkem::decapsulate(other.secretKey, enc->ciphertext);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_NE(toHex(*wrong), toHex(enc->sharedSecret));
  }
}

}  // namespace
