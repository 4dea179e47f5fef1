// Our own vector format: {"algorithm": name, "source": text, "tests": [...]}.
// Every test is an object of hex fields (either case) named per algorithm,
// with an optional "comment". A test with "result": "refused" asks that the
// library refuse the input (an exception or nothing); without it, or with
// "result": "valid", every expected field must match.
#include "client/protocol/bip39.h"
#include "client/protocol/crypto.h"
#include "client/protocol/identity.h"
#include "client/protocol/mlkem768.h"
#include "client/protocol/names.h"
#include "client/protocol/poprf.h"
#include "client/protocol/schnorr.h"
#include "client/protocol/slot.h"
#include "tests/vectors/runner/runner.h"

namespace quillet::vectors::own {

namespace p = quillet::protocol;

namespace {

using Body = std::function<void(const json& test)>;
// Nothing when the test runs, else why it is skipped.
using Filter = std::function<std::optional<std::string>(const json& test)>;

void eachTest(const Document& d, FileRun& run, const Body& body, const Filter& filter = nullptr) {
  const json& tests = array(d.doc, "tests");
  for (std::size_t i = 0; i < tests.size(); ++i) {
    const json& t = tests[i];
    std::string id = "test #" + std::to_string(i);
    if (has(t, "comment") && t["comment"].is_string()) id += " (" + t["comment"].get<std::string>() + ")";
    if (auto why = filter ? filter(t) : std::nullopt) {
      run.skip(id + ": " + *why, 1);
      continue;
    }
    run.test(id, [&] { body(t); });
  }
}

bool refusedCase(const json& t) {
  if (!has(t, "result")) return false;
  std::string r = str(t, "result");
  if (r == "valid") return false;
  if (r == "refused") return true;
  throw VectorError("result must be \"valid\" or \"refused\", not \"" + r + "\"");
}

// Refused cases must be refused; others must give the field `name`.
void outcome(const json& t, const std::optional<Bytes>& got, std::string_view name) {
  if (refusedCase(t)) {
    if (got) throw Mismatch(std::string(name) + ": expected a refusal, got " + shortHex(*got));
    return;
  }
  expect(got.has_value(), std::string(name) + ": refused");
  expectBytes(name, *got, hex(t, name));
}

std::uint32_t u32(const json& t, std::string_view name) {
  std::uint64_t v = uint(t, name);
  if (v > 0xffffffffu) throw VectorError("field \"" + std::string(name) + "\" is above 2^32-1");
  return static_cast<std::uint32_t>(v);
}

using MacFn = Bytes (*)(ByteView key, ByteView data);

// "out" may be a truncated tag: it is compared with the MAC's first bytes.
void mac(const Document& d, FileRun& run, MacFn fn) {
  eachTest(d, run, [&](const json& t) {
    Bytes full = fn(hex(t, "key"), hex(t, "in")), want = hex(t, "out");
    expect(!want.empty() && want.size() <= full.size(), "out must be 1.." + std::to_string(full.size()) + " bytes");
    expectBytes("out", ByteView(full).first(want.size()), want);
  });
}

using SealFn = Bytes (*)(ByteView key, ByteView nonce, ByteView msg, ByteView aad);
using OpenFn = std::optional<Bytes> (*)(ByteView key, ByteView nonce, ByteView ct, ByteView aad);

// "ct" is the ciphertext with the tag appended.
void aead(const Document& d, FileRun& run, SealFn seal, OpenFn open) {
  eachTest(d, run, [&](const json& t) {
    Bytes key = hex(t, "key"), nonce = hex(t, "nonce"), aad = hex(t, "aad"), ct = hex(t, "ct");
    auto opened = attempt([&] { return open(key, nonce, ct, aad); });
    if (refusedCase(t)) {
      expect(!opened, "open accepted a ciphertext that must be refused");
      return;
    }
    Bytes msg = hex(t, "msg");
    auto sealed = attempt([&] { return seal(key, nonce, msg, aad); });
    expect(sealed.has_value(), "seal refused");
    expectBytes("ct", *sealed, ct);
    expect(opened.has_value(), "open refused");
    expectBytes("msg", *opened, msg);
  });
}

using Pbkdf2Fn = Bytes (*)(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);

void pbkdf2(const Document& d, FileRun& run, Pbkdf2Fn fn) {
  eachTest(d, run, [&](const json& t) {
    Bytes password = hex(t, "password"), salt = hex(t, "salt");
    std::uint32_t iterations = u32(t, "iterations");
    std::size_t length = has(t, "length") ? uint(t, "length") : hex(t, "dk").size();
    outcome(t, attempt([&] { return fn(password, salt, iterations, length); }), "dk");
  });
}

}  // namespace

// {key?, in, out, outlen?}: BLAKE2b with the digest length outlen (default:
// the length of out), keyed when key is present and not empty.
void blake2b(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) {
    Bytes key = optHex(t, "key").value_or(Bytes{}), in = hex(t, "in");
    std::size_t outlen = has(t, "outlen") ? uint(t, "outlen") : hex(t, "out").size();
    outcome(t, attempt([&] { return key.empty() ? p::digest(in, outlen) : p::keyedDigest(key, in, outlen); }), "out");
  });
}

void sha256(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) { expectBytes("out", p::sha256(hex(t, "in")), hex(t, "out")); });
}

void sha512(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) { expectBytes("out", p::sha512(hex(t, "in")), hex(t, "out")); });
}

void hmacSha256(const Document& d, FileRun& run) { mac(d, run, p::hmacSha256); }
void hmacSha512(const Document& d, FileRun& run) { mac(d, run, p::hmacSha512); }

// {ikm, salt, info, okm, length?, prk?}; length defaults to okm's.
void hkdfSha256(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) {
    Bytes ikm = hex(t, "ikm"), salt = hex(t, "salt"), info = hex(t, "info");
    std::size_t length = has(t, "length") ? uint(t, "length") : hex(t, "okm").size();
    outcome(t, attempt([&] { return p::hkdfSha256(ikm, salt, info, length); }), "okm");
    if (auto prk = optHex(t, "prk")) expectBytes("prk", p::hkdfExtractSha256(ikm, salt), *prk);
  });
}

void hchacha20(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) {
    Bytes key = hex(t, "key"), input = hex(t, "input");
    outcome(t, attempt([&] { return p::hchacha20(key, input); }), "out");
  });
}

void xchacha20poly1305(const Document& d, FileRun& run) { aead(d, run, p::xchachaSeal, p::xchachaOpen); }

void aes256gcm(const Document& d, FileRun& run) {
  aead(
      d, run,
      [](ByteView key, ByteView nonce, ByteView msg, ByteView aad) { return p::aes256gcmSeal(key, nonce, msg, aad); },
      [](ByteView key, ByteView nonce, ByteView ct, ByteView aad) { return p::aes256gcmOpen(key, nonce, ct, aad); });
}

// {scalar, u, shared}: dhChecked must give shared, or with "result":
// "refused" refuse the public value.
void x25519(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) {
    Bytes scalar = hex(t, "scalar"), u = hex(t, "u");
    outcome(t, attempt([&] { return p::dhChecked(scalar, u); }), "shared");
  });
}

// {mnemonic, entropy?, passphrase?, seed?}. The mnemonic must be accepted
// (or, with "result": "refused", refused); entropy must give the mnemonic and
// come back from it; the seed uses the passphrase (default empty).
void bip39(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) {
    std::string mnemonic = str(t, "mnemonic");
    auto entropy = p::bip39::mnemonicToEntropy(mnemonic);
    if (refusedCase(t)) {
      expect(!entropy, "the mnemonic was accepted");
      return;
    }
    expect(entropy.has_value(), "the mnemonic was refused");
    if (auto want = optHex(t, "entropy")) {
      expectBytes("entropy", *entropy, *want);
      std::string made(p::bip39::entropyToMnemonic(*want).view());
      expect(made == mnemonic, "mnemonic from entropy: got \"" + made + "\"");
    }
    if (auto seed = optHex(t, "seed")) {
      std::string passphrase = has(t, "passphrase") ? str(t, "passphrase") : "";
      expectBytes("seed", p::bip39::mnemonicToSeed(mnemonic, passphrase), *seed);
    }
  });
}

// {sk?, aux?, pk, msg, sig, verify?}: with sk, the public key and the
// signature (with aux) must be reproduced; verify (default true) is the
// expected verification result.
void bip340(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) {
    Bytes pk = hex(t, "pk"), msg = hex(t, "msg"), sig = hex(t, "sig");
    bool valid = has(t, "verify") ? boolean(t, "verify") : true;
    if (auto sk = optHex(t, "sk")) {
      auto pub = p::schnorr::publicKey(*sk);
      expect(pub.has_value(), "publicKey refused the secret key");
      expectBytes("pk", *pub, pk);
      expectBytes("sig", p::schnorr::signWithAux(*sk, msg, hex(t, "aux")), sig);
    }
    bool ok = p::schnorr::verify(pk, msg, sig);
    expect(ok == valid, std::string("verify gave ") + (ok ? "true" : "false"));
  });
}

// {password, salt, n, r, p, dk, length?} with password and salt in hex.
void scrypt(const Document& d, FileRun& run) {
  auto filter = [](const json& t) -> std::optional<std::string> {
    if (common::scryptRuns(uint(t, "n"), uint(t, "r"))) return std::nullopt;
    return "needs over 256 MiB (set QUILLET_VECTORS_SLOW=1)";
  };
  eachTest(
      d, run,
      [](const json& t) {
        Bytes password = hex(t, "password"), salt = hex(t, "salt");
        std::uint64_t n = uint(t, "n");
        std::uint32_t r = u32(t, "r"), par = u32(t, "p");
        std::size_t length = has(t, "length") ? uint(t, "length") : hex(t, "dk").size();
        outcome(t, attempt([&] { return p::scrypt(password, salt, n, r, par, length); }), "dk");
      },
      filter);
}

// {password, salt, iterations, dk, length?} with password and salt in hex.
void pbkdf2Sha512(const Document& d, FileRun& run) { pbkdf2(d, run, p::pbkdf2Sha512); }
void pbkdf2Sha256(const Document& d, FileRun& run) { pbkdf2(d, run, p::pbkdf2Sha256); }

// {seed (d || z), ek, dk}
void mlkemKeyGen(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) {
    Bytes seed = hex(t, "seed");
    auto keys = attempt([&] { return p::mlkem768::keyGen(seed); });
    outcome(t, keys ? std::optional<Bytes>(keys->publicKey) : std::nullopt, "ek");
    if (keys && !refusedCase(t)) expectBytes("dk", keys->secretKey, hex(t, "dk"));
  });
}

// {ek, m, c, k}
void mlkemEncaps(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) {
    Bytes ek = hex(t, "ek"), m = hex(t, "m");
    auto enc = attempt([&] { return p::mlkem768::encapsulate(ek, m); });
    outcome(t, enc ? std::optional<Bytes>(enc->sharedSecret) : std::nullopt, "k");
    if (enc && !refusedCase(t)) expectBytes("c", enc->ciphertext, hex(t, "c"));
  });
}

// {dk, c, k}
void mlkemDecaps(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) {
    Bytes dk = hex(t, "dk"), c = hex(t, "c");
    outcome(t, attempt([&] { return p::mlkem768::decapsulate(dk, c); }), "k");
  });
}

// {seed?, keyInfo?, sk, pk, info, inputs[], blinds[], blindedElements[],
//  evaluatedElements[], proofRandomScalar, proof, outputs[]}
void poprf(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) {
    common::PoprfCase c;
    c.sk = hex(t, "sk");
    c.pk = hex(t, "pk");
    if (auto seed = optHex(t, "seed")) {
      auto keys = p::poprf::deriveKeyPair(*seed, optHex(t, "keyInfo").value_or(Bytes{}));
      expect(keys.has_value(), "deriveKeyPair refused");
      expectBytes("sk", keys->secretKey, c.sk);
      expectBytes("pk", keys->publicKey, c.pk);
    }
    c.info = hex(t, "info");
    c.proofRandomScalar = hex(t, "proofRandomScalar");
    c.proof = hex(t, "proof");
    c.inputs = hexList(t, "inputs");
    c.blinds = hexList(t, "blinds");
    c.blindedElements = hexList(t, "blindedElements");
    c.evaluatedElements = hexList(t, "evaluatedElements");
    c.outputs = hexList(t, "outputs");
    common::poprfBatch(c);
  });
}

// {seed, ownerPub, idXPub, inboxBucket, bundleTag, freeNames[3],
//  prekeys: [{spkId, xPub, kemPubSha256}]}: everything an identity derives
// from its 64-byte seed.
void identity(const Document& d, FileRun& run) {
  eachTest(d, run, [](const json& t) {
    p::Identity id = p::deriveIdentity(hex(t, "seed"));
    expectBytes("ownerPub", id.ownerPub, hex(t, "ownerPub"));
    expectBytes("idXPub", id.idXPub, hex(t, "idXPub"));
    unsigned bucket = p::inboxBucket(id.idXPub);
    expect(bucket == uint(t, "inboxBucket"), "inboxBucket: got " + std::to_string(bucket));
    expectBytes("bundleTag", p::bundleTag(id.ownerPub), hex(t, "bundleTag"));
    const json& names = array(t, "freeNames");
    if (names.size() != 3) throw VectorError("freeNames must hold the names for re-rolls 0, 1 and 2");
    for (int n = 0; n < 3; ++n) {
      if (!names[n].is_string()) throw VectorError("freeNames holds a non-string");
      std::string got = p::freeCodeName(id.ownerPub, n);
      expect(got == names[n].get<std::string>(), "freeNames[" + std::to_string(n) + "]: got " + got);
    }
    for (const json& pre : array(t, "prekeys")) {
      std::uint32_t spkId = u32(pre, "spkId");
      p::Prekey k = p::derivePrekey(id, spkId);
      std::string which = "prekey " + std::to_string(spkId) + " ";
      expectBytes(which + "xPub", k.xPub, hex(pre, "xPub"));
      expectBytes(which + "kemPubSha256", p::sha256(k.kemPub), hex(pre, "kemPubSha256"));
    }
  });
}

}  // namespace quillet::vectors::own
