// quillet-vectors: runs known-answer vector files against the protocol units.
//
// A file is read, its format is recognised from explicit top-level fields
// (never from its name alone), and the handler registered for that format
// runs every test case in it. Each case passes or fails; a failure prints one
// line. tests/vectors/README.md describes every format and field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/protocol/bytes.h"

namespace quillet::vectors {

using json = nlohmann::json;
using protocol::Bytes;
using protocol::ByteView;

// A vector file that is malformed where a handler reads it: a missing field,
// a value of the wrong type, bad hex. Inside a test case it fails that case.
struct VectorError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A result that differs from the expected one.
struct Mismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Counts over the whole run.
struct Tally {
  std::size_t passed = 0, failed = 0, skipped = 0;
};

// The cases of one file. Failures and skips are printed as they happen.
class FileRun {
 public:
  FileRun(Tally& tally, std::string path) : tally_(tally), path_(std::move(path)) {}

  // Runs one case. The body throws Mismatch, VectorError or any other
  // exception to fail it; returning normally passes it.
  void test(const std::string& id, const std::function<void()>& body);
  // Records cases that are deliberately not run, with the reason.
  void skip(const std::string& what, std::size_t cases);
  // Fails the whole file (counted as one failed case).
  void fileError(const std::string& why);

  const std::string& path() const { return path_; }
  std::size_t casesRun() const { return run_; }

 private:
  Tally& tally_;
  std::string path_;
  std::size_t run_ = 0;
};

// ---- checks inside a case --------------------------------------------------

// Lowercase hex, shortened in the middle past 64 bytes.
std::string shortHex(ByteView b);
// Throws Mismatch("<what>: got ..., want ...") unless the bytes are equal.
void expectBytes(std::string_view what, ByteView got, ByteView want);
void expect(bool ok, const std::string& message);

// Runs a library call and normalises refusal: an exception or an empty
// optional both give an empty optional. Keep vector-file parsing outside f,
// so that a malformed file is never mistaken for a refusal.
template <class F>
auto attempt(F&& f) {
  using R = std::invoke_result_t<F>;
  if constexpr (requires(R r) {
                  r.has_value();
                  *r;
                }) {
    try {
      return R(f());
    } catch (const std::exception&) {
      return R();
    }
  } else {
    try {
      return std::optional<R>(f());
    } catch (const std::exception&) {
      return std::optional<R>();
    }
  }
}

// The verdict a Wycheproof-style case asks for.
enum class Expect { Valid, Invalid, Acceptable };
// From the "result" field: "valid", "invalid" or "acceptable".
Expect expectedResult(const json& test);
// Checks one outcome; `got` is empty when the library refused. Valid: got
// must equal want. Invalid: got must be empty, or differ from a non-empty
// want. Acceptable: got is empty or equals want.
void verdict(Expect expect, const std::optional<Bytes>& got, ByteView want, std::string_view what);

// True when the environment variable QUILLET_VECTORS_SLOW is set to a
// non-empty value other than "0": run the cases that take minutes or a GiB.
bool slowCasesWanted();

// ---- reading JSON ----------------------------------------------------------

bool has(const json& obj, std::string_view name);
const json& field(const json& obj, std::string_view name);
std::string str(const json& obj, std::string_view name);
// Hex in either case, even length; an empty string is zero bytes.
Bytes hex(const json& obj, std::string_view name);
std::optional<Bytes> optHex(const json& obj, std::string_view name);
Bytes hexValue(const json& value, std::string_view what);
Bytes hexText(std::string_view text, std::string_view what);
// An array of hex strings; a single hex string is a list of one.
std::vector<Bytes> hexList(const json& obj, std::string_view name);
std::uint64_t uint(const json& obj, std::string_view name);
bool boolean(const json& obj, std::string_view name);
const json& array(const json& obj, std::string_view name);
// Bytes of a UTF-8 text field taken as it is (passwords, messages in ASCII).
Bytes textBytes(const json& obj, std::string_view name);

// "tcId 12 (comment)" for Wycheproof-style cases, or the fallback.
std::string caseName(const json& test, const std::string& fallback);

// ---- inputs and dispatch ---------------------------------------------------

// A file's content as the handlers see it: parsed JSON, or text lines.
struct Document {
  std::string path;
  bool isJson = false;
  json doc;
  std::string text;
  std::vector<std::string> lines;  // text split at '\n', '\r' removed
};

using Handler = void (*)(const Document&, FileRun&);

struct Format {
  std::string_view family;  // "wycheproof", "acvp", "quillet", "json", "text"
  std::string_view key;     // schema/algorithm, ACVP algorithm/mode, our algorithm, or a source name
  Handler run;
};

// The single table of every supported format and algorithm.
const std::vector<Format>& formats();

// Handlers, grouped by where their format comes from.
namespace wycheproof {
void xdh(const Document&, FileRun&);
void aeadXChaCha(const Document&, FileRun&);
void aeadAesGcm(const Document&, FileRun&);
void hkdfSha256(const Document&, FileRun&);
void hmacSha256(const Document&, FileRun&);
void hmacSha512(const Document&, FileRun&);
void pbkdf2Sha512(const Document&, FileRun&);
void pbkdf2Sha256(const Document&, FileRun&);
void mlkem(const Document&, FileRun&);
void mlkemEncaps(const Document&, FileRun&);
void mlkemKeyGenSeed(const Document&, FileRun&);
void mlkemSemiExpandedDecaps(const Document&, FileRun&);
}  // namespace wycheproof

namespace acvp {
void mlkemKeyGen(const Document&, FileRun&);
void mlkemEncapDecap(const Document&, FileRun&);
}  // namespace acvp

namespace published {
void rfc7748(const Document&, FileRun&);
void xchachaDraft(const Document&, FileRun&);
void rfc5869(const Document&, FileRun&);
void rfc4231(const Document&, FileRun&);
void rfc7693(const Document&, FileRun&);
void blake2KatJson(const Document&, FileRun&);
void blake2bGenerated(const Document&, FileRun&);
void bip39Trezor(const Document&, FileRun&);
void rfc9497(const Document&, FileRun&);
void rfc7914(const Document&, FileRun&);
void fips180(const Document&, FileRun&);
}  // namespace published

namespace text {
void blake2KatTxt(const Document&, FileRun&);
void cavpGcm(const Document&, FileRun&);
void bip340Csv(const Document&, FileRun&);
void cctvMlkemModulus(const Document&, FileRun&);
void bip39Wordlist(const Document&, FileRun&);
}  // namespace text

namespace own {
void blake2b(const Document&, FileRun&);
void sha256(const Document&, FileRun&);
void sha512(const Document&, FileRun&);
void hmacSha256(const Document&, FileRun&);
void hmacSha512(const Document&, FileRun&);
void hkdfSha256(const Document&, FileRun&);
void hchacha20(const Document&, FileRun&);
void xchacha20poly1305(const Document&, FileRun&);
void aes256gcm(const Document&, FileRun&);
void x25519(const Document&, FileRun&);
void bip39(const Document&, FileRun&);
void bip340(const Document&, FileRun&);
void scrypt(const Document&, FileRun&);
void pbkdf2Sha512(const Document&, FileRun&);
void pbkdf2Sha256(const Document&, FileRun&);
void mlkemKeyGen(const Document&, FileRun&);
void mlkemEncaps(const Document&, FileRun&);
void mlkemDecaps(const Document&, FileRun&);
void poprf(const Document&, FileRun&);
void identity(const Document&, FileRun&);
}  // namespace own

// Shared by handlers of different families.
namespace common {
// ML-KEM-768 encapsulation-key check: encapsulate() and checkPublicKey() must
// agree and both refuse when `valid` is false.
void mlkemEkVerdict(ByteView ek, bool valid);
// The POPRF flow of one RFC 9497 test: Blind, BlindEvaluate with the proof,
// Finalize and Evaluate over a batch.
struct PoprfCase {
  Bytes sk, pk, info, proofRandomScalar, proof;
  std::vector<Bytes> inputs, blinds, blindedElements, evaluatedElements, outputs;
};
void poprfBatch(const PoprfCase& c);
// Memory scrypt needs, 128 * r * n bytes, and whether a case that large runs.
bool scryptRuns(std::uint64_t n, std::uint64_t r);
}  // namespace common

}  // namespace quillet::vectors
