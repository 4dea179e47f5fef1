// NIST ACVP internalProjection JSON for ML-KEM: "algorithm", "mode",
// "revision" and "testGroups" at the top; each group has "tgId",
// "parameterSet" and, for encapDecap, "function"; the tests carry inputs and
// expected results together.
#include "client/protocol/mlkem768.h"
#include "tests/vectors/runner/runner.h"

namespace quillet::vectors::acvp {

namespace p = quillet::protocol;
namespace kem = quillet::protocol::mlkem768;

namespace {

using TestBody = std::function<void(const json& test)>;

std::string groupName(const json& g) {
  return has(g, "tgId") && g["tgId"].is_number_integer() ? "tgId " + std::to_string(g["tgId"].get<long long>())
                                                         : std::string("group");
}

// Runs the tests of one group, skipping those marked deferred (they carry no
// expected result).
void eachTest(const json& group, FileRun& run, const TestBody& body) {
  const json& tests = array(group, "tests");
  std::size_t deferred = 0;
  for (std::size_t i = 0; i < tests.size(); ++i) {
    const json& t = tests[i];
    if (has(t, "deferred") && t["deferred"].is_boolean() && t["deferred"].get<bool>()) {
      ++deferred;
      continue;
    }
    std::string id =
        groupName(group) + " " + (has(t, "tcId") ? "tcId " + field(t, "tcId").dump() : "test #" + std::to_string(i));
    if (has(t, "reason") && t["reason"].is_string()) id += " (" + t["reason"].get<std::string>() + ")";
    run.test(id, [&] { body(t); });
  }
  run.skip(groupName(group) + ": deferred tests carry no answer", deferred);
}

// True when the group is for ML-KEM-768; otherwise its tests are skipped.
bool isMlkem768(const json& group, FileRun& run) {
  std::string set = str(group, "parameterSet");
  if (set == "ML-KEM-768") return true;
  run.skip(groupName(group) + ": parameter set " + set + " (only ML-KEM-768 is implemented)",
           array(group, "tests").size());
  return false;
}

// The decapsulation key a test gives, in the group's keyFormat: the expanded
// 2400-byte dk, or ("seed") d and z from which it is generated.
Bytes decapsulationKey(const json& group, const json& t) {
  std::string format = has(group, "keyFormat") ? str(group, "keyFormat") : "expanded";
  if (format == "seed") {
    Bytes seed = p::concatBytes({hex(t, "d"), hex(t, "z")});
    kem::KeyPair keys = kem::keyGen(seed);
    if (auto ek = optHex(t, "ek")) expectBytes("ek from (d, z)", keys.publicKey, *ek);
    if (auto dk = optHex(t, "dk")) expectBytes("dk from (d, z)", keys.secretKey, *dk);
    return keys.secretKey;
  }
  if (format != "expanded") throw VectorError("unknown keyFormat \"" + format + "\"");
  return hex(t, "dk");
}

}  // namespace

void mlkemKeyGen(const Document& d, FileRun& run) {
  for (const json& group : array(d.doc, "testGroups")) {
    if (!isMlkem768(group, run)) continue;
    eachTest(group, run, [](const json& t) {
      Bytes seed = p::concatBytes({hex(t, "d"), hex(t, "z")});
      Bytes ek = hex(t, "ek"), dk = hex(t, "dk");
      kem::KeyPair keys = kem::keyGen(seed);
      expectBytes("ek", keys.publicKey, ek);
      expectBytes("dk", keys.secretKey, dk);
    });
  }
}

// Functions: encapsulation (ek, m -> c, k), decapsulation (dk, c -> k, with
// implicit rejection for modified ciphertexts), encapsulationKeyCheck and
// decapsulationKeyCheck (testPassed says whether the key is sound).
void mlkemEncapDecap(const Document& d, FileRun& run) {
  for (const json& group : array(d.doc, "testGroups")) {
    if (!isMlkem768(group, run)) continue;
    std::string function = str(group, "function");
    if (function == "encapsulation") {
      eachTest(group, run, [](const json& t) {
        Bytes ek = hex(t, "ek"), m = hex(t, "m"), c = hex(t, "c"), k = hex(t, "k");
        auto enc = kem::encapsulate(ek, m);
        expect(enc.has_value(), "encapsulate refused the key");
        expectBytes("c", enc->ciphertext, c);
        expectBytes("k", enc->sharedSecret, k);
      });
    } else if (function == "decapsulation") {
      eachTest(group, run, [&](const json& t) {
        Bytes dk = decapsulationKey(group, t), c = hex(t, "c"), k = hex(t, "k");
        auto got = kem::decapsulate(dk, c);
        expect(got.has_value(), "decapsulate refused");
        expectBytes("k", *got, k);
      });
    } else if (function == "encapsulationKeyCheck") {
      eachTest(group, run, [](const json& t) {
        Bytes ek = hex(t, "ek");
        common::mlkemEkVerdict(ek, boolean(t, "testPassed"));
      });
    } else if (function == "decapsulationKeyCheck") {
      // decapsulate() refuses exactly the dks of the right length whose
      // embedded H(ek) does not match; any well-sized ciphertext shows it.
      eachTest(group, run, [](const json& t) {
        Bytes dk = hex(t, "dk");
        bool passed = boolean(t, "testPassed");
        Bytes c(kem::kCiphertextBytes, 0);
        bool accepted = kem::decapsulate(dk, c).has_value();
        expect(accepted == passed, passed ? "refused a sound dk" : "accepted a dk that fails the hash check");
      });
    } else {
      run.fileError(groupName(group) + ": function \"" + function + "\" is not supported");
    }
  }
}

}  // namespace quillet::vectors::acvp
