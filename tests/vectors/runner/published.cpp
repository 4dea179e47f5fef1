// Vector files of published sources (RFCs, drafts, BIPs, FIPS examples, the
// BLAKE2 KAT) kept in the JSON layouts they were transcribed in.
#include <algorithm>
#include <map>
#include <regex>

#include "client/protocol/bip39.h"
#include "client/protocol/crypto.h"
#include "client/protocol/poprf.h"
#include "tests/vectors/runner/runner.h"

namespace quillet::vectors::published {

namespace p = quillet::protocol;

namespace {

// Reads a field that holds plain text rather than hex, such as the "message_ascii" fields and the
// RFC 7914 password and salt.
Bytes ascii(const json& obj, std::string_view name) { return textBytes(obj, name); }

// An empty key selects the unkeyed digest, so a vector whose key is "" checks plain BLAKE2b and
// not BLAKE2b keyed with zero bytes.
Bytes blake2b(ByteView key, ByteView in, std::size_t outlen) {
  return key.empty() ? p::digest(in, outlen) : p::keyedDigest(key, in, outlen);
}

// An all-zero plaintext for xchachaSeal, so its ciphertext is the raw keystream.
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

}  // namespace

// RFC 7748: section 5.2 single vectors, the iterated test, and the section
// 6.1 key exchange, through x25519PublicKey and dh (none of these inputs is
// one that dh refuses).
void rfc7748(const Document& d, FileRun& run) {
  // Each of the three sections is optional; a document without one runs no tests for it and
  // reports no skip.
  const json& doc = d.doc;
  if (has(doc, "section_5_2")) {
    const json& tests = array(doc, "section_5_2");
    for (std::size_t i = 0; i < tests.size(); ++i)
      run.test("section 5.2 #" + std::to_string(i + 1), [&] {
        const json& t = tests[i];
        // Uses dh, not dhChecked, so these outputs are compared as computed, without the
        // public-value check.
        expectBytes("X25519", p::dh(hex(t, "scalar"), hex(t, "u")), hex(t, "output"));
      });
  }
  if (has(doc, "iterated")) {
    const json& it = field(doc, "iterated");
    // The std::map orders checkpoints by iteration count, so one dh chain can run once and be
    // checked at each count in ascending order.
    std::map<std::uint64_t, std::string> checkpoints;  // iterations -> field
    for (const auto& [name, value] : it.items())
      if (name.starts_with("after_")) checkpoints[std::stoull(name.substr(6))] = name;
    Bytes k = hex(it, "start_k"), u = hex(it, "start_u");
    // The iteration count reached so far. It is shared by every checkpoint test, and each test
    // only carries the chain forward. With checkpoints 1 and 1000, the second test runs 999 more
    // steps, not 1000.
    std::uint64_t done = 0;
    for (const auto& [n, name] : checkpoints) {
      // Counts are ascending, so once one checkpoint is over 1000 and slow cases are off, every
      // later one is skipped too and the chain never runs past the last count that ran.
      if (n > 1000 && !slowCasesWanted()) {
        run.skip("iterated X25519 after " + std::to_string(n) + " iterations (set QUILLET_VECTORS_SLOW=1)", 1);
        continue;
      }
      // The lambda captures k, u, done and name by reference, so it relies on run.test calling it
      // before the loop moves on.
      run.test("iterated, " + std::to_string(n) + " iterations", [&] {
        for (; done < n; ++done) {
          Bytes next = p::dh(k, u);
          // One step sets the new k to dh(k, u) and the new u to the old k. The moves leave no
          // copies.
          u = std::move(k);
          k = std::move(next);
        }
        expectBytes("k", k, hex(it, name));
      });
    }
  }
  if (has(doc, "section_6_1")) {
    const json& t = field(doc, "section_6_1");
    // The private keys are fed both to x25519PublicKey and, crosswise, to dh. This checks that key
    // derivation and the exchange agree.
    run.test("section 6.1 Alice's public key",
             [&] { expectBytes("public", p::x25519PublicKey(hex(t, "alice_private")), hex(t, "alice_public")); });
    run.test("section 6.1 Bob's public key",
             [&] { expectBytes("public", p::x25519PublicKey(hex(t, "bob_private")), hex(t, "bob_public")); });
    run.test("section 6.1 shared secret", [&] {
      Bytes want = hex(t, "shared_secret");
      // Both sides must reach the same shared_secret from the other's public key.
      expectBytes("Alice's dh", p::dh(hex(t, "alice_private"), hex(t, "bob_public")), want);
      expectBytes("Bob's dh", p::dh(hex(t, "bob_private"), hex(t, "alice_public")), want);
    });
  }
}

// draft-irtf-cfrg-xchacha-03: HChaCha20, the AEAD example, and the XChaCha20
// stream vectors. Our AEAD encrypts from block 1 (block 0 is the Poly1305
// key), so sealing with empty AD yields the block-1 keystream applied to the
// plaintext: the counter-1 vector is checked whole, the counter-0 one from
// byte 64 on.
void xchachaDraft(const Document& d, FileRun& run) {
  const json& doc = d.doc;
  if (has(doc, "hchacha20_section_2_2_1"))
    run.test("HChaCha20 (2.2.1)", [&] {
      const json& t = field(doc, "hchacha20_section_2_2_1");
      expectBytes("subkey", p::hchacha20(hex(t, "key"), hex(t, "nonce16")), hex(t, "subkey"));
    });
  if (has(doc, "aead_xchacha20_poly1305_A_3_1"))
    run.test("AEAD_XChaCha20_Poly1305 (A.3.1)", [&] {
      const json& t = field(doc, "aead_xchacha20_poly1305_A_3_1");
      Bytes key = hex(t, "key"), nonce = hex(t, "nonce"), aad = hex(t, "aad"), pt = hex(t, "plaintext");
      // The seal output is the ciphertext with the 16-byte tag appended, so the expected value
      // joins the vector's separate ciphertext and tag.
      Bytes sealed = p::concatBytes({hex(t, "ciphertext"), hex(t, "tag")});
      expectBytes("seal", p::xchachaSeal(key, nonce, pt, aad), sealed);
      // The sealed bytes are fed back to xchachaOpen, so authentication and decryption are checked
      // against the same expected plaintext.
      auto opened = p::xchachaOpen(key, nonce, sealed, aad);
      expect(opened.has_value(), "open refused");
      expectBytes("open", *opened, pt);
    });
  if (has(doc, "xchacha20_A_3_2")) {
    const json& tests = array(doc, "xchacha20_A_3_2");
    for (std::size_t i = 0; i < tests.size(); ++i) {
      const json& t = tests[i];
      std::uint64_t counter = uint(t, "counter");
      // Only counters 0 and 1 can be expressed through the AEAD, which always starts at block 1.
      // Higher counters are reported as skips.
      if (counter > 1) {
        run.skip("XChaCha20 stream vector with block counter " + std::to_string(counter), 1);
        continue;
      }
      run.test("XChaCha20 (A.3.2), counter " + std::to_string(counter), [&] {
        // For counter 0, the vector's first 64 bytes are block 0 of the keystream, which the AEAD
        // spends on the Poly1305 key. Comparison therefore starts at byte 64, where block 1
        // begins. For counter 1 the whole vector lines up.
        std::size_t from = counter == 0 ? 64 : 0;
        Bytes key = hex(t, "key"), nonce = hex(t, "nonce"), pt = hex(t, "plaintext");
        Bytes ct = hex(t, "ciphertext"), ks = hex(t, "keystream");
        // Besides equal plaintext and ciphertext lengths, this requires at least one byte past the
        // offset, so the tail and the keystream slice are never empty.
        expect(pt.size() == ct.size() && pt.size() > from && ks.size() > from, "sizes do not fit");
        Bytes tail(pt.begin() + static_cast<std::ptrdiff_t>(from), pt.end());
        Bytes sealed = p::xchachaSeal(key, nonce, tail, {});
        // first(tail.size()) drops the 16-byte tag that seal appends. Only the encrypted bytes are
        // compared with the ciphertext from offset from.
        expectBytes("ciphertext", ByteView(sealed).first(tail.size()), ByteView(ct).subspan(from));
        std::size_t n = ks.size() - from;
        // Sealing n zero bytes exposes n bytes of keystream from block 1. For a 304-byte keystream
        // at counter 0, n is 240, compared with bytes 64 to 303.
        Bytes stream = p::xchachaSeal(key, nonce, zeros(n), {});
        expectBytes("keystream", ByteView(stream).first(n), ByteView(ks).subspan(from));
      });
    }
  }
}

// RFC 5869 test cases: OKM, and PRK when given. Only SHA-256 cases run.
void rfc5869(const Document& d, FileRun& run) {
  const json& tests = array(d.doc, "tests");
  for (std::size_t i = 0; i < tests.size(); ++i) {
    const json& t = tests[i];
    // dump() prints the "tc" value as JSON, so a number 3 shows as 3 and a string shows with its
    // quotes. Without "tc" the label is the 1-based position.
    std::string id = "test case " + (has(t, "tc") ? field(t, "tc").dump() : std::to_string(i + 1));
    // A test that gives no "hash" field is taken to be SHA-256 and runs.
    if (has(t, "hash") && str(t, "hash") != "SHA-256") {
      run.skip(id + ": hash " + str(t, "hash") + " (only SHA-256)", 1);
      continue;
    }
    run.test(id, [&] {
      Bytes ikm = hex(t, "ikm"), salt = hex(t, "salt");
      // "L" is the requested output length in bytes, passed straight to hkdfSha256.
      expectBytes("okm", p::hkdfSha256(ikm, salt, hex(t, "info"), uint(t, "L")), hex(t, "okm"));
      if (auto prk = optHex(t, "prk")) expectBytes("prk", p::hkdfExtractSha256(ikm, salt), *prk);
    });
  }
}

// RFC 4231: HMAC-SHA-256, and test case 5's tag truncated to 128 bits.
void rfc4231(const Document& d, FileRun& run) {
  const json& tests = array(d.doc, "tests");
  for (std::size_t i = 0; i < tests.size(); ++i) {
    const json& t = tests[i];
    std::string id = "test case " + (has(t, "tc") ? field(t, "tc").dump() : std::to_string(i + 1));
    // The full tag wins when both fields are present. A test with neither field is skipped rather
    // than failed.
    std::string name = has(t, "hmac_sha256")                 ? "hmac_sha256"
                       : has(t, "hmac_sha256_truncated_128") ? "hmac_sha256_truncated_128"
                                                             : "";
    if (name.empty()) {
      run.skip(id + ": no HMAC-SHA-256 result", 1);
      continue;
    }
    run.test(id, [&] {
      Bytes want = hex(t, name);
      Bytes mac = p::hmacSha256(hex(t, "key"), hex(t, "data"));
      // A truncated tag is compared with the MAC's leading bytes: a 128-bit tag checks the first
      // 16 of the 32. An empty or over-long expected tag is a vector error.
      expect(!want.empty() && want.size() <= mac.size(), "tag length out of range");
      expectBytes(name, ByteView(mac).first(want.size()), want);
    });
  }
}

namespace {

// RFC 7693 Appendix E: seq(len, seed) from the Fibonacci-like generator.
Bytes selftestSeq(std::size_t len, std::uint32_t seed) {
  Bytes out(len);
  // The multiplication is on std::uint32_t, so it wraps modulo 2^32 for any seed. Each output byte
  // is the top 8 bits of the running sum.
  std::uint32_t a = 0xDEAD4BADu * seed, b = 1;
  for (std::size_t i = 0; i < len; ++i) {
    std::uint32_t t = a + b;
    a = b;
    b = t;
    out[i] = static_cast<std::uint8_t>(t >> 24);
  }
  return out;
}

}  // namespace

// RFC 7693: BLAKE2b-512("abc") and the Appendix E grand hash. Feeding every
// digest into one running BLAKE2b-256 is the same as hashing their
// concatenation once.
void rfc7693(const Document& d, FileRun& run) {
  const json& doc = d.doc;
  if (has(doc, "blake2b_512_abc_appendix_A"))
    run.test("Appendix A", [&] {
      const json& t = field(doc, "blake2b_512_abc_appendix_A");
      Bytes want = hex(t, "digest");
      expectBytes("digest", blake2b(hex(t, "key"), ascii(t, "message_ascii"), uint(t, "outlen")), want);
    });
  if (has(doc, "selftest_appendix_E"))
    run.test("Appendix E self-test", [&] {
      const json& t = field(doc, "selftest_appendix_E");
      // Digests are appended in loop order: outlens outer, inlens inner, and for each pair the
      // unkeyed digest before the keyed one. A different order would change the grand hash.
      Bytes all;
      for (const json& o : array(t, "outlens")) {
        auto outlen = o.get<std::size_t>();
        for (const json& l : array(t, "inlens")) {
          auto inlen = l.get<std::size_t>();
          Bytes in = selftestSeq(inlen, static_cast<std::uint32_t>(inlen));
          Bytes unkeyed = p::digest(in, outlen);
          // The key is seq(outlen, outlen), so its length always equals the digest length being
          // tested.
          Bytes keyed = p::keyedDigest(selftestSeq(outlen, static_cast<std::uint32_t>(outlen)), in, outlen);
          all.insert(all.end(), unkeyed.begin(), unkeyed.end());
          all.insert(all.end(), keyed.begin(), keyed.end());
        }
      }
      // The grand hash is a 32-byte BLAKE2b digest of the whole concatenation.
      expectBytes("grand hash", p::digest(all, 32), hex(t, "expected_grand_hash"));
    });
}

// The BLAKE2 KAT as JSON: an array of {hash, in, key, out}. Entries for
// other members of the family (blake2s, blake2bp, blake2xb, ...) are skipped.
void blake2KatJson(const Document& d, FileRun& run) {
  // Counts skipped entries per hash name, so each other family is reported once with its entry
  // count rather than once per entry.
  std::map<std::string, std::size_t> others;
  // The document is a bare top-level array, indexed directly, not wrapped in a "tests" object.
  for (std::size_t i = 0; i < d.doc.size(); ++i) {
    const json& t = d.doc[i];
    std::string hash = str(t, "hash");
    if (hash != "blake2b") {
      ++others[hash];
      continue;
    }
    run.test("entry #" + std::to_string(i), [&] {
      Bytes out = hex(t, "out");
      // The digest length comes from the expected output's size, because the entries give no
      // separate length.
      expectBytes("out", blake2b(hex(t, "key"), hex(t, "in"), out.size()), out);
    });
  }
  for (const auto& [hash, n] : others) run.skip("hash \"" + hash + "\" (only blake2b)", n);
}

// Generated BLAKE2b-128/256 values: "named" messages, and "sequences" of
// digests of the inputs 00 01 .. (n-1) for n = 0, 1, ...
void blake2bGenerated(const Document& d, FileRun& run) {
  const json& named = array(d.doc, "named");
  for (std::size_t i = 0; i < named.size(); ++i)
    run.test("named #" + std::to_string(i), [&] {
      const json& t = named[i];
      // Both the "named" and "sequences" arrays are required; array() is called on each without a
      // has() guard.
      expectBytes("digest", blake2b(hex(t, "key"), ascii(t, "message_ascii"), uint(t, "outlen")), hex(t, "digest"));
    });
  const json& sequences = array(d.doc, "sequences");
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    const json& seq = sequences[s];
    const json& digests = array(seq, "digests");
    for (std::size_t n = 0; n < digests.size(); ++n)
      run.test("sequence #" + std::to_string(s) + ", input length " + std::to_string(n), [&] {
        // The input for digest n is the n bytes 00 01 .. (n-1), so digests[0] is the digest of the
        // empty input. The cast to std::uint8_t wraps past 255.
        Bytes in(n);
        for (std::size_t j = 0; j < n; ++j) in[j] = static_cast<std::uint8_t>(j);
        // Key and outlen come from the sequence object and are shared by all its digests.
        expectBytes("digest", blake2b(hex(seq, "key"), in, uint(seq, "outlen")), hexValue(digests[n], "digest"));
      });
  }
}

// The Trezor BIP-39 vectors, English only: [entropy, mnemonic, seed, xprv]
// with the passphrase "TREZOR". The phrase must come from the entropy, be
// accepted back to it, and give the seed; xprv (BIP-32) is not ours.
void bip39Trezor(const Document& d, FileRun& run) {
  // Other language lists are skipped with their entry counts. Non-array members are ignored, and
  // the "english" list is required.
  for (const auto& [language, list] : d.doc.items())
    if (language != "english" && list.is_array()) run.skip("language \"" + language + "\" (English only)", list.size());
  const json& list = array(d.doc, "english");
  for (std::size_t i = 0; i < list.size(); ++i)
    run.test("english #" + std::to_string(i), [&] {
      const json& v = list[i];
      if (!v.is_array() || v.size() < 3) throw VectorError("entry is not [entropy, mnemonic, seed, ...]");
      // Only the first three elements are used; a fourth (xprv) is ignored.
      Bytes entropy = hexValue(v[0], "entropy"), seed = hexValue(v[2], "seed");
      if (!v[1].is_string()) throw VectorError("mnemonic is not a string");
      std::string mnemonic = v[1].get<std::string>();
      // The word count is the number of spaces plus one, which assumes single spaces between
      // words. A 12-word phrase has 11 spaces.
      std::size_t words = static_cast<std::size_t>(std::count(mnemonic.begin(), mnemonic.end(), ' ')) + 1;
      std::string made(p::bip39::entropyToMnemonic(entropy).view());
      expect(made == mnemonic, "mnemonic from entropy: got \"" + made + "\"");
      auto back = p::bip39::mnemonicToEntropy(mnemonic);
      expect(back.has_value(), "the mnemonic was refused");
      expectBytes("entropy from mnemonic", *back, entropy);
      expect(p::bip39::validMnemonic(mnemonic, words), "validMnemonic refused it");
      // Every entry of this set uses the fixed passphrase "TREZOR" for the seed.
      expectBytes("seed", p::bip39::mnemonicToSeed(mnemonic, "TREZOR"), seed);
    });
}

// RFC 9497 Appendix A, ristretto255-SHA512. Only POPRF mode is implemented;
// the OPRF and VOPRF modes are skipped.
void rfc9497(const Document& d, FileRun& run) {
  std::string suite = str(d.doc, "suite");
  for (const json& mode : array(d.doc, "modes")) {
    std::string name = str(mode, "mode");
    const json& tests = array(mode, "tests");
    // A mode runs only when both the document's suite and the mode name match. Otherwise all of
    // its tests are counted as skipped.
    if (suite != "ristretto255-SHA512" || name != "POPRF Mode") {
      run.skip(suite + " " + name + " (only POPRF with ristretto255-SHA512)", tests.size());
      continue;
    }
    const json& common = field(mode, "common");
    // Key derivation is checked once per mode. The per-test cases below take skSm and pkSm from
    // "common" directly, so they do not depend on this test passing.
    run.test("POPRF DeriveKeyPair", [&] {
      auto keys = p::poprf::deriveKeyPair(hex(common, "Seed"), hex(common, "KeyInfo"));
      expect(keys.has_value(), "deriveKeyPair refused");
      expectBytes("skSm", keys->secretKey, hex(common, "skSm"));
      expectBytes("pkSm", keys->publicKey, hex(common, "pkSm"));
    });
    for (std::size_t i = 0; i < tests.size(); ++i) {
      const json& t = tests[i];
      run.test("POPRF " + (has(t, "name") ? str(t, "name") : "test #" + std::to_string(i)), [&] {
        const json& v = field(t, "data");
        common::PoprfCase c;
        c.sk = hex(common, "skSm");
        c.pk = hex(common, "pkSm");
        // These fields go through hexList, but PoprfCase holds one value each, so anything other
        // than exactly one element is a vector error.
        std::vector<Bytes> info = hexList(v, "Info"), r = hexList(v, "ProofRandomScalar"), proof = hexList(v, "Proof");
        if (info.size() != 1 || r.size() != 1 || proof.size() != 1)
          throw VectorError("Info, ProofRandomScalar and Proof must be single values");
        c.info = info[0];
        c.proofRandomScalar = r[0];
        c.proof = proof[0];
        c.inputs = hexList(v, "Input");
        c.blinds = hexList(v, "Blind");
        c.blindedElements = hexList(v, "BlindedElement");
        c.evaluatedElements = hexList(v, "EvaluationElement");
        c.outputs = hexList(v, "Output");
        // When present, batchSize must equal the number of inputs; poprfBatch then checks the
        // whole batch together.
        if (has(t, "batchSize") && uint(t, "batchSize") != c.inputs.size())
          throw VectorError("batchSize differs from the number of inputs");
        common::poprfBatch(c);
      });
    }
  }
}

// RFC 7914: section 11 (PBKDF2-HMAC-SHA-256) and section 12 (scrypt). The
// internals of sections 8 to 10 are not exposed and are skipped.
void rfc7914(const Document& d, FileRun& run) {
  // Each internal section present counts as one skipped test, whatever it holds.
  for (const char* internal : {"salsa20_8_core_section_8", "scryptBlockMix_section_9", "scryptROMix_section_10"})
    if (has(d.doc, internal)) run.skip(std::string(internal) + " (an internal step, not exposed)", 1);
  if (has(d.doc, "pbkdf2_hmac_sha256_section_11")) {
    const json& tests = array(d.doc, "pbkdf2_hmac_sha256_section_11");
    for (std::size_t i = 0; i < tests.size(); ++i)
      run.test("section 11 #" + std::to_string(i + 1), [&] {
        const json& t = tests[i];
        Bytes dk = hex(t, "dk");
        std::uint64_t c = uint(t, "c");
        // The iteration count must fit the std::uint32_t that pbkdf2Sha256 takes. Larger values
        // fail this test rather than being truncated by the cast.
        expect(c <= 0xffffffffu, "c out of range");
        expectBytes(
            "dk",
            p::pbkdf2Sha256(ascii(t, "password"), ascii(t, "salt"), static_cast<std::uint32_t>(c), uint(t, "dkLen")),
            dk);
      });
  }
  if (has(d.doc, "scrypt_section_12")) {
    const json& tests = array(d.doc, "scrypt_section_12");
    for (std::size_t i = 0; i < tests.size(); ++i) {
      const json& t = tests[i];
      std::string id = "section 12 #" + std::to_string(i + 1);
      // All three are read as 64-bit. Only r and p are range-checked later, because scrypt takes N
      // as std::uint64_t.
      std::uint64_t n = uint(t, "N"), r = uint(t, "r"), par = uint(t, "p");
      if (!common::scryptRuns(n, r)) {
        // The estimate is 128·r·N bytes shifted right by 20 to give MiB. For N = 1048576 and r =
        // 8, this is 2^30 bytes, reported as 1024 MiB.
        run.skip(id + ": N=" + std::to_string(n) + " needs " + std::to_string(128 * r * n >> 20) +
                     " MiB (set QUILLET_VECTORS_SLOW=1)",
                 1);
        continue;
      }
      run.test(id, [&] {
        // Checked inside the test, so an out-of-range r or p shows up as a failure of this test,
        // not of the whole file.
        expect(r <= 0xffffffffu && par <= 0xffffffffu, "r or p out of range");
        Bytes got = p::scrypt(ascii(t, "password"), ascii(t, "salt"), n, static_cast<std::uint32_t>(r),
                              static_cast<std::uint32_t>(par), uint(t, "dkLen"));
        expectBytes("dk", got, hex(t, "dk"));
      });
    }
  }
}

namespace {

// "message_ascii", or "message_rule" of the form "1,000,000 repetitions of the byte 0x61 ...".
Bytes fips180Message(const json& t) {
  if (has(t, "message_ascii")) return ascii(t, "message_ascii");
  std::string rule = str(t, "message_rule");
  // The count may contain thousands commas, and the byte must be exactly two hex digits followed
  // by a word boundary. Any text after the match is ignored.
  static const std::regex form(R"(^\s*([0-9][0-9,]*) repetitions of the byte 0x([0-9a-fA-F]{2})\b)");
  std::smatch m;
  if (!std::regex_search(rule, m, form)) throw VectorError("message_rule not understood: " + rule);
  std::string count = m[1].str();
  // Strips the commas, so "1,000,000 repetitions of the byte 0x61" gives a count of 1000000 and a
  // message of that many 0x61 bytes.
  count.erase(std::remove(count.begin(), count.end(), ','), count.end());
  return Bytes(std::stoull(count), hexText(m[2].str(), "byte")[0]);
}

}  // namespace

// FIPS 180 examples: SHA-256 and SHA-512 digests.
void fips180(const Document& d, FileRun& run) {
  // A document may hold either list or both; a missing one is passed over without a skip.
  for (const char* name : {"sha256", "sha512"}) {
    if (!has(d.doc, name)) continue;
    const json& tests = array(d.doc, name);
    for (std::size_t i = 0; i < tests.size(); ++i)
      run.test(std::string(name) + " " + (has(tests[i], "name") ? str(tests[i], "name") : "#" + std::to_string(i)),
               [&] {
                 Bytes msg = fips180Message(tests[i]);
                 // The lambda captures the loop's name pointer and compares its text, so the
                 // expected digest's algorithm follows the list it came from.
                 Bytes got = std::string_view(name) == "sha256" ? p::sha256(msg) : p::sha512(msg);
                 expectBytes("digest", got, hex(tests[i], "digest"));
               });
  }
}

}  // namespace quillet::vectors::published
