/*
 * Checks the POPRF against the RFC 9497 vectors read from a JSON file: key derivation, blinding,
 * batched evaluation with its proof, and outputs through both finalizeBatch and evaluate. It then
 * damages a valid batch of two one field at a time and checks the DecodeError that finalizeBatch
 * reports. Fixture tests follow, covering refusals by blind, the server calls and the key helpers,
 * and the postage flow where only a prefix of the blinded inputs is served.
 */
#include "client/protocol/poprf.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quillet::protocol::poprf {
namespace {

using nlohmann::json;

constexpr const char* kVectorFile = "tests/vectors/oprf/rfc9497_ristretto255-SHA512.json";

// The file path is resolved against the working directory. The function throws if the file is
// missing or has no section whose mode is "POPRF Mode", and returns that whole section.
json poprfVectors() {
  std::ifstream in(kVectorFile);
  if (!in) throw std::runtime_error(std::string("cannot open ") + kVectorFile);
  json all = json::parse(in);
  for (const json& mode : all.at("modes"))
    if (mode.at("mode") == "POPRF Mode") return mode;
  throw std::runtime_error("no POPRF section in the vector file");
}

// Single values are stored either as a string or as a one-element array.
Bytes hexValue(const json& j) { return fromHex((j.is_array() ? j.at(0) : j).get<std::string>()); }

std::vector<Bytes> hexList(const json& j) {
  std::vector<Bytes> out;
  for (const json& item : j) out.push_back(fromHex(item.get<std::string>()));
  return out;
}

// Lists are compared as hex strings so that a failed expectation prints readable values.
std::vector<std::string> hexStrings(const std::vector<Bytes>& list) {
  std::vector<std::string> out;
  for (const Bytes& b : list) out.push_back(toHex(b));
  return out;
}

// Negates a 32-byte scalar modulo the group order; the cancelling key below is built from it.
Bytes negated(ByteView scalar) {
  Bytes out(kScalarBytes);
  crypto_core_ristretto255_scalar_negate(out.data(), scalar.data());
  return out;
}

// Every POPRF value of RFC 9497 A.1.3: keys, blinded elements, evaluations,
// proofs (single and batch of two), and outputs through both Finalize and
// Evaluate.
TEST(PoprfVectors, ReproducesRfc9497) {
  const json mode = poprfVectors();
  const json& common = mode.at("common");
  auto keys = deriveKeyPair(hexValue(common.at("Seed")), hexValue(common.at("KeyInfo")));
  ASSERT_TRUE(keys);
  EXPECT_EQ(toHex(keys->secretKey), common.at("skSm").get<std::string>());
  EXPECT_EQ(toHex(keys->publicKey), common.at("pkSm").get<std::string>());
  // The key recomputed from the derived secret must equal the derived public key.
  EXPECT_EQ(publicKeyOf(keys->secretKey), keys->publicKey);

  // validBatchOfTwo relies on test index 2 being the batch of two.
  ASSERT_EQ(mode.at("tests").size(), 3u);
  for (const json& test : mode.at("tests")) {
    SCOPED_TRACE(test.at("name").get<std::string>());
    const json& d = test.at("data");
    const Bytes info = hexValue(d.at("Info"));
    const auto inputs = hexList(d.at("Input"));
    const auto blinds = hexList(d.at("Blind"));
    const auto expectedOutputs = hexList(d.at("Output"));
    ASSERT_EQ(inputs.size(), test.at("batchSize").get<std::size_t>());

    std::vector<Bytes> blinded;
    Bytes tweakedKey;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto b = blindWithScalar(inputs[i], info, keys->publicKey, blinds[i]);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->blind, blinds[i]);
      // The tweaked key depends only on the public key and info, so every input in a batch must
      // yield the same one.
      if (i > 0) {
        EXPECT_EQ(b->tweakedKey, tweakedKey);
      }
      tweakedKey = b->tweakedKey;
      blinded.push_back(b->blindedElement);
    }
    EXPECT_EQ(hexStrings(blinded), hexStrings(hexList(d.at("BlindedElement"))));

    // Passing the vector's proof randomness makes the proof reproducible byte for byte.
    auto evaluation = blindEvaluateBatchWithScalar(keys->secretKey, blinded, info, hexValue(d.at("ProofRandomScalar")));
    ASSERT_TRUE(evaluation);
    EXPECT_EQ(hexStrings(evaluation->evaluatedElements), hexStrings(hexList(d.at("EvaluationElement"))));
    EXPECT_EQ(toHex(evaluation->proof), toHex(hexValue(d.at("Proof"))));

    auto outputs =
        finalizeBatch(inputs, blinds, evaluation->evaluatedElements, blinded, evaluation->proof, info, tweakedKey);
    ASSERT_TRUE(outputs);
    EXPECT_EQ(hexStrings(*outputs), hexStrings(expectedOutputs));
    // The server's direct evaluation must reach the same output as the client's finalize.
    for (std::size_t i = 0; i < inputs.size(); ++i)
      EXPECT_EQ(evaluate(keys->secretKey, inputs[i], info), expectedOutputs[i]);
  }
}

// A valid batch of two from the RFC vectors, which each case then damages.
struct FinalizeArgs {
  std::vector<Bytes> inputs, blinds, evaluated, blinded;
  Bytes proof, info, tweakedKey;
  std::optional<std::vector<Bytes>> run(DecodeError* why = nullptr) const {
    return finalizeBatch(inputs, blinds, evaluated, blinded, proof, info, tweakedKey, why);
  }
};

FinalizeArgs validBatchOfTwo() {
  const json mode = poprfVectors();
  // This is the batch-of-two vector.
  const json& d = mode.at("tests").at(2).at("data");
  FinalizeArgs a{hexList(d.at("Input")),
                 hexList(d.at("Blind")),
                 hexList(d.at("EvaluationElement")),
                 hexList(d.at("BlindedElement")),
                 hexValue(d.at("Proof")),
                 hexValue(d.at("Info")),
                 {}};
  // Only the tweaked key is kept, and it does not depend on the input or blind used. The
  // dereference assumes blinding with the vector key succeeds.
  a.tweakedKey = blindWithScalar(a.inputs[0], a.info, hexValue(mode.at("common").at("pkSm")), a.blinds[0])->tweakedKey;
  return a;
}

TEST(PoprfFinalize, RefusesEverythingThatIsNotTheProvenBatch) {
  const FinalizeArgs valid = validBatchOfTwo();
  ASSERT_TRUE(valid.run());
  const Bytes pk = hexValue(poprfVectors().at("common").at("pkSm"));
  // Added to the response scalar below to make a non-canonical encoding of the same value.
  const Bytes groupOrder = fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

  struct Case {
    std::string name;
    std::function<void(FinalizeArgs&)> damage;
    DecodeError expected;
  };
  // The reasons follow the check order in finalizeBatch. List sizes come first (BadValue), then
  // element and key decoding (BadKey), then proof length (Truncated or TrailingBytes), then proof
  // scalar canonicity (BadValue), then verification (BadSignature), and blinds only after that. An
  // all-zero proof decodes as two canonical scalars, so it reaches verification. A proof over two
  // elements fails against one because the composites change.
  const std::vector<Case> cases = {
      {"challenge byte flipped", [](FinalizeArgs& a) { a.proof[0] ^= 1; }, DecodeError::BadSignature},
      {"response byte flipped", [](FinalizeArgs& a) { a.proof[40] ^= 0x10; }, DecodeError::BadSignature},
      {"response not canonical (s + order)",
       [&](FinalizeArgs& a) {
         // s < order < 2^253, so s + order still fits in 32 bytes and is
         // the same scalar modulo the order.
         unsigned carry = 0;
         // Little-endian addition with carry: for example bytes 0xf0 and 0x20 sum to 0x110, so
         // 0x10 is stored and 1 is carried to the next byte.
         for (std::size_t i = 0; i < 32; ++i) {
           carry += a.proof[32 + i] + groupOrder[i];
           a.proof[32 + i] = static_cast<std::uint8_t>(carry);
           carry >>= 8;
         }
       },
       DecodeError::BadValue},
      {"all-zero proof", [](FinalizeArgs& a) { a.proof.assign(kProofBytes, 0); }, DecodeError::BadSignature},
      {"proof too short", [](FinalizeArgs& a) { a.proof.pop_back(); }, DecodeError::Truncated},
      {"proof too long", [](FinalizeArgs& a) { a.proof.push_back(0); }, DecodeError::TrailingBytes},
      {"evaluated elements swapped", [](FinalizeArgs& a) { std::swap(a.evaluated[0], a.evaluated[1]); },
       DecodeError::BadSignature},
      {"evaluated element replaced by another point", [&](FinalizeArgs& a) { a.evaluated[1] = pk; },
       DecodeError::BadSignature},
      {"evaluated element is the identity", [](FinalizeArgs& a) { a.evaluated[0].assign(kElementBytes, 0); },
       DecodeError::BadKey},
      {"evaluated element does not decode", [](FinalizeArgs& a) { a.evaluated[0][0] ^= 1; }, DecodeError::BadKey},
      {"blinded element changed", [&](FinalizeArgs& a) { a.blinded[0] = pk; }, DecodeError::BadSignature},
      {"untweaked public key as tweaked key", [&](FinalizeArgs& a) { a.tweakedKey = pk; }, DecodeError::BadSignature},
      {"tweaked key for another info",
       [&](FinalizeArgs& a) {
         a.tweakedKey = blindWithScalar(a.inputs[0], view("other info"), pk, a.blinds[0])->tweakedKey;
       },
       DecodeError::BadSignature},
      {"only the first element of the batch",
       [](FinalizeArgs& a) {
         for (auto* list : {&a.inputs, &a.blinds, &a.evaluated, &a.blinded}) list->pop_back();
       },
       DecodeError::BadSignature},
      {"list lengths differ", [](FinalizeArgs& a) { a.blinds.pop_back(); }, DecodeError::BadValue},
      {"empty batch",
       [](FinalizeArgs& a) {
         for (auto* list : {&a.inputs, &a.blinds, &a.evaluated, &a.blinded}) list->clear();
       },
       DecodeError::BadValue},
      {"zero blind", [](FinalizeArgs& a) { a.blinds[1].assign(kScalarBytes, 0); }, DecodeError::BadValue},
  };
  // Each case damages its own copy of the valid batch. The reason starts at None, and names are
  // compared so that a mismatch prints readably.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinalizeArgs a = valid;
    c.damage(a);
    DecodeError why = DecodeError::None;
    EXPECT_FALSE(a.run(&why));
    EXPECT_STREQ(decodeErrorName(why), decodeErrorName(c.expected));
  }
}

struct PoprfTest : ::testing::Test {
  // A fixed seed and key info make the fixture key deterministic; the dereference assumes
  // derivation succeeds.
  KeyPair keys = *deriveKeyPair(Bytes(kSeedBytes, 0x5c), view("relay key"));
  Bytes info = utf8("postage 2025-06");
  Bytes input = Bytes(32, 0x42);
  // The secret key that cancels the tweak of `info`: (sk + m) = 0.
  Bytes cancellingKey = negated(*infoTweak(info));
};

using PoprfRefusals = PoprfTest;
using PoprfRoundTrip = PoprfTest;

TEST_F(PoprfRefusals, BlindRefusesBadServerKeysAndBlinds) {
  const Bytes goodBlind = Bytes(kScalarBytes, 0x07);
  const Bytes tooLong(kMaxInputBytes + 1, 0);
  struct Case {
    std::string name;
    Bytes publicKey, blindScalar, input, info;
  };
  // The public key of the cancelling key is -m*G, so adding the tweak m*G gives the identity. A
  // blind equal to the order reduces to zero, which differs from its encoding and is refused as
  // non-canonical.
  const std::vector<Case> cases = {
      {"identity key", Bytes(32, 0), goodBlind, input, info},
      {"non-canonical key (field prime)", fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       goodBlind, input, info},
      {"non-canonical key (negative s)", fromHex("01" + std::string(62, '0')), goodBlind, input, info},
      {"key of 31 bytes", Bytes(keys.publicKey.begin(), keys.publicKey.end() - 1), goodBlind, input, info},
      {"key whose tweak gives the identity", *publicKeyOf(cancellingKey), goodBlind, input, info},
      {"zero blind", keys.publicKey, Bytes(32, 0), input, info},
      {"blind equal to the group order", keys.publicKey,
       fromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"), input, info},
      {"input too long", keys.publicKey, goodBlind, tooLong, info},
      {"info too long", keys.publicKey, goodBlind, input, tooLong},
  };
  // The unchanged arguments must succeed, so each case's refusal comes from its single change.
  ASSERT_TRUE(blindWithScalar(input, info, keys.publicKey, goodBlind));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(blindWithScalar(c.input, c.info, c.publicKey, c.blindScalar));
  }
  // The random form refuses the same keys.
  EXPECT_FALSE(blind(input, info, Bytes(32, 0)));
  // A random source stuck at zero never yields a blind.
  EXPECT_FALSE(blind(input, info, keys.publicKey, [](MutableByteView out) { std::fill(out.begin(), out.end(), 0); }));
}

TEST_F(PoprfRefusals, ServerRefusesBadElementsKeysAndCancellingTweak) {
  // This call uses a random blind, and only its blinded element is needed.
  const Bytes good = blind(input, info, keys.publicKey)->blindedElement;
  const Bytes r(kScalarBytes, 0x09);
  struct Case {
    std::string name;
    Bytes secretKey;
    std::vector<Bytes> elements;
  };
  // The zero key fails the non-zero check and the 0xff key is not below the order. The cancelling
  // key decodes, but adding the tweak gives zero, so there is no inverse.
  const std::vector<Case> cases = {
      {"empty batch", keys.secretKey, {}},
      {"identity element after a good one", keys.secretKey, {good, Bytes(32, 0)}},
      {"element that does not decode", keys.secretKey, {good, fromHex("01" + std::string(62, '0'))}},
      {"element of 33 bytes", keys.secretKey, {concatBytes({good, Bytes(1, 0)})}},
      {"zero secret key", Bytes(32, 0), {good}},
      {"secret key not canonical", Bytes(32, 0xff), {good}},
      {"secret key cancelling the tweak", cancellingKey, {good}},
  };
  ASSERT_TRUE(blindEvaluateBatchWithScalar(keys.secretKey, {good}, info, r));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(blindEvaluateBatchWithScalar(c.secretKey, c.elements, info, r));
  }
  // A zero proof randomness is refused as well.
  EXPECT_FALSE(blindEvaluateBatchWithScalar(keys.secretKey, {good}, info, Bytes(32, 0)));
  EXPECT_FALSE(evaluate(cancellingKey, input, info));
  EXPECT_FALSE(publicKeyOf(Bytes(32, 0)));
  // A seed of 31 bytes is refused before any hashing.
  EXPECT_FALSE(deriveKeyPair(Bytes(31, 0), view("relay key")));
}

// The postage flow: 20 inputs blinded, the relay serves only the first 7 with
// one proof over those 7, the client finalizes them as one batch, and the
// relay's own evaluation of a spent token matches.
TEST_F(PoprfRoundTrip, TwentyBlindedSevenServed) {
  constexpr std::size_t kBought = 20, kServed = 7;
  std::vector<Bytes> inputs, blinds, blinded;
  for (std::size_t i = 0; i < kBought; ++i) {
    inputs.push_back(randomBytes(32));
    auto b = blind(inputs.back(), info, keys.publicKey);
    ASSERT_TRUE(b);
    blinds.push_back(b->blind);
    blinded.push_back(b->blindedElement);
  }
  // A fresh blind of any input gives the same tweaked key under this key and info.
  const Bytes tweakedKey = blind(inputs[0], info, keys.publicKey)->tweakedKey;

  // Copies the first k entries of a list.
  auto first = [](const std::vector<Bytes>& v, std::size_t k) {
    return std::vector<Bytes>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k));
  };
  // The relay evaluates only the first seven blinded elements, with one proof over those seven.
  auto evaluation = blindEvaluateBatch(keys.secretKey, first(blinded, kServed), info);
  ASSERT_TRUE(evaluation);
  ASSERT_EQ(evaluation->evaluatedElements.size(), kServed);

  // The client passes the first seven of each of its lists, in the order the relay evaluated them.
  auto outputs = finalizeBatch(first(inputs, kServed), first(blinds, kServed), evaluation->evaluatedElements,
                               first(blinded, kServed), evaluation->proof, info, tweakedKey);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), kServed);
  for (std::size_t i = 0; i < kServed; ++i) {
    ASSERT_EQ((*outputs)[i].size(), kOutputBytes);
    EXPECT_TRUE(ctEqual(*evaluate(keys.secretKey, inputs[i], info), (*outputs)[i])) << i;
    // The output is bound to the info: the same token under another info fails the check.
    EXPECT_FALSE(ctEqual(*evaluate(keys.secretKey, inputs[i], view("postage 2025-07")), (*outputs)[i]));
  }
  // Distinct random inputs must give distinct outputs.
  EXPECT_NE((*outputs)[0], (*outputs)[1]);

  // The proof covers exactly the 7 served: not a prefix of them, and not when
  // the client presents elements the relay did not evaluate.
  auto evaluatedSix = first(evaluation->evaluatedElements, 6);
  // A proof over seven elements does not verify over six, because the composite weights and sums
  // differ.
  EXPECT_FALSE(finalizeBatch(first(inputs, 6), first(blinds, 6), evaluatedSix, first(blinded, 6), evaluation->proof,
                             info, tweakedKey));
  // The seventh blinded element is replaced by the eighth, which the relay never evaluated.
  auto shuffledBlinded = first(blinded, kServed);
  shuffledBlinded[6] = blinded[7];
  EXPECT_FALSE(finalizeBatch(first(inputs, kServed), first(blinds, kServed), evaluation->evaluatedElements,
                             shuffledBlinded, evaluation->proof, info, tweakedKey));
}

}  // namespace
}  // namespace quillet::protocol::poprf
