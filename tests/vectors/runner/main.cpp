// quillet-vectors PATH...
//
// Each PATH is a vector file or a directory, walked recursively with files in
// sorted order. Prints one line per failed case, notes for skipped cases and
// files, and closes with "N passed, M failed". Exits 1 on any failure, 2 on
// bad usage.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tests/vectors/runner/runner.h"

namespace quillet::vectors {

// Built once on first call. runFile takes the first entry whose family and key both equal the
// detected Kind, so a detected kind missing here becomes a file error rather than a skip.
const std::vector<Format>& formats() {
  static const std::vector<Format> table = {
      // Wycheproof: key is "<schema without _v1 and .json>/<algorithm>".
      {"wycheproof", "xdh_comp_schema/XDH", wycheproof::xdh},
      {"wycheproof", "aead_test_schema/XCHACHA20-POLY1305", wycheproof::aeadXChaCha},
      {"wycheproof", "aead_test_schema/AES-GCM", wycheproof::aeadAesGcm},
      {"wycheproof", "hkdf_test_schema/HKDF-SHA-256", wycheproof::hkdfSha256},
      {"wycheproof", "mac_test_schema/HMACSHA256", wycheproof::hmacSha256},
      {"wycheproof", "mac_test_schema/HMACSHA512", wycheproof::hmacSha512},
      {"wycheproof", "pbkdf_test_schema/PBKDF2-HMACSHA512", wycheproof::pbkdf2Sha512},
      {"wycheproof", "pbkdf_test_schema/PBKDF2-HMACSHA256", wycheproof::pbkdf2Sha256},
      {"wycheproof", "mlkem_test_schema/ML-KEM", wycheproof::mlkem},
      {"wycheproof", "mlkem_encaps_test_schema/ML-KEM", wycheproof::mlkemEncaps},
      {"wycheproof", "mlkem_keygen_seed_test_schema/ML-KEM", wycheproof::mlkemKeyGenSeed},
      {"wycheproof", "mlkem_semi_expanded_decaps_test_schema/ML-KEM", wycheproof::mlkemSemiExpandedDecaps},
      // NIST ACVP internalProjection: key is "<algorithm>/<mode>".
      {"acvp", "ML-KEM/keyGen", acvp::mlkemKeyGen},
      {"acvp", "ML-KEM/encapDecap", acvp::mlkemEncapDecap},
      // Published sources kept in their own JSON layouts.
      {"json", "rfc7748", published::rfc7748},
      {"json", "xchacha-draft", published::xchachaDraft},
      {"json", "rfc5869", published::rfc5869},
      {"json", "rfc4231", published::rfc4231},
      {"json", "rfc7693", published::rfc7693},
      {"json", "blake2-kat", published::blake2KatJson},
      {"json", "blake2b-generated", published::blake2bGenerated},
      {"json", "bip39-trezor", published::bip39Trezor},
      {"json", "rfc9497", published::rfc9497},
      {"json", "rfc7914", published::rfc7914},
      {"json", "fips180", published::fips180},
      // Text formats.
      {"text", "blake2-kat", text::blake2KatTxt},
      {"text", "cavp-gcm", text::cavpGcm},
      {"text", "bip340-csv", text::bip340Csv},
      {"text", "cctv-mlkem-modulus", text::cctvMlkemModulus},
      {"text", "bip39-wordlist", text::bip39Wordlist},
      // Our own format: key is the "algorithm" field.
      {"quillet", "blake2b", own::blake2b},
      {"quillet", "sha256", own::sha256},
      {"quillet", "sha512", own::sha512},
      {"quillet", "hmac-sha256", own::hmacSha256},
      {"quillet", "hmac-sha512", own::hmacSha512},
      {"quillet", "hkdf-sha256", own::hkdfSha256},
      {"quillet", "hchacha20", own::hchacha20},
      {"quillet", "xchacha20poly1305", own::xchacha20poly1305},
      {"quillet", "aes256gcm", own::aes256gcm},
      {"quillet", "x25519", own::x25519},
      {"quillet", "bip39", own::bip39},
      {"quillet", "bip340", own::bip340},
      {"quillet", "scrypt", own::scrypt},
      {"quillet", "pbkdf2-hmac-sha512", own::pbkdf2Sha512},
      {"quillet", "pbkdf2-hmac-sha256", own::pbkdf2Sha256},
      {"quillet", "mlkem768-keygen", own::mlkemKeyGen},
      {"quillet", "mlkem768-encaps", own::mlkemEncaps},
      {"quillet", "mlkem768-decaps", own::mlkemDecaps},
      {"quillet", "poprf-ristretto255-sha512", own::poprf},
      {"quillet", "quillet-identity", own::identity},
  };
  return table;
}

namespace {

// family names the detected layout, and key names what the file holds within it; together they are
// matched against the format table.
struct Kind {
  std::string family, key;
};

// Removes the suffix only when it is at the very end. Order matters for the callers:
// "xdh_comp_schema_v1.json" loses ".json" first, then "_v1", and becomes "xdh_comp_schema".
std::string stripSuffix(std::string s, std::string_view suffix) {
  if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
    s.resize(s.size() - suffix.size());
  return s;
}

// True only for a non-empty array in which every element has every named field; an empty array
// matches no layout.
bool allOf(const json& tests, std::initializer_list<std::string_view> names) {
  if (!tests.is_array() || tests.empty()) return false;
  for (const json& t : tests)
    for (std::string_view n : names)
      if (!has(t, n)) return false;
  return true;
}

// True when at least one element has the field; anything other than an array gives false.
bool anyOf(const json& tests, std::string_view name) {
  if (!tests.is_array()) return false;
  return std::any_of(tests.begin(), tests.end(), [&](const json& t) { return has(t, name); });
}

// The order of checks decides ties. An array can only be the BLAKE2 KAT. Wycheproof and ACVP both
// carry "algorithm" and "testGroups" and are told apart by "schema" versus "mode" with "revision".
// The remaining published layouts are recognised by top-level names peculiar to each.
std::optional<Kind> detectJson(const json& d) {
  if (d.is_array()) {
    if (allOf(d, {"hash", "in", "key", "out"})) return Kind{"json", "blake2-kat"};
    return std::nullopt;
  }
  if (!d.is_object()) return std::nullopt;
  auto isString = [&](std::string_view n) { return has(d, n) && d[std::string(n)].is_string(); };
  if (isString("algorithm") && has(d, "testGroups")) {
    std::string algorithm = d["algorithm"].get<std::string>();
    if (isString("schema")) {
      std::string schema = stripSuffix(stripSuffix(d["schema"].get<std::string>(), ".json"), "_v1");
      return Kind{"wycheproof", schema + "/" + algorithm};
    }
    // For example, algorithm "ML-KEM" with mode "keyGen" gives the key "ML-KEM/keyGen".
    if (isString("mode") && has(d, "revision")) return Kind{"acvp", algorithm + "/" + d["mode"].get<std::string>()};
    return std::nullopt;
  }
  // Reached only without "testGroups", so the own format is a string "algorithm" beside a "tests"
  // field.
  if (isString("algorithm") && has(d, "tests")) return Kind{"quillet", d["algorithm"].get<std::string>()};
  if (has(d, "section_5_2") || has(d, "section_6_1")) return Kind{"json", "rfc7748"};
  if (has(d, "hchacha20_section_2_2_1") || has(d, "aead_xchacha20_poly1305_A_3_1") || has(d, "xchacha20_A_3_2"))
    return Kind{"json", "xchacha-draft"};
  if (has(d, "blake2b_512_abc_appendix_A") || has(d, "selftest_appendix_E")) return Kind{"json", "rfc7693"};
  if (has(d, "named") && has(d, "sequences")) return Kind{"json", "blake2b-generated"};
  if (has(d, "english") && d["english"].is_array()) return Kind{"json", "bip39-trezor"};
  if (isString("suite") && has(d, "modes")) return Kind{"json", "rfc9497"};
  if (has(d, "scrypt_section_12") || has(d, "pbkdf2_hmac_sha256_section_11")) return Kind{"json", "rfc7914"};
  if ((has(d, "sha256") && anyOf(d["sha256"], "digest")) || (has(d, "sha512") && anyOf(d["sha512"], "digest")))
    return Kind{"json", "fips180"};
  // RFC 5869 and RFC 4231 files share a bare "tests" array and differ only in the fields every
  // test has. The 5869 check comes first, so tests carrying both sets of fields go there.
  if (has(d, "tests") && !has(d, "algorithm")) {
    if (allOf(d["tests"], {"ikm", "okm"})) return Kind{"json", "rfc5869"};
    if (allOf(d["tests"], {"key", "data"})) return Kind{"json", "rfc4231"};
  }
  return std::nullopt;
}

// Accepts hex digits of either case, and the line must not be empty.
bool isHexLine(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Blank lines are dropped first, so content[0] is the first non-empty line; the CSV and BLAKE2
// checks rely on it.
std::optional<Kind> detectText(const Document& doc) {
  const auto& lines = doc.lines;
  std::vector<std::string_view> content;
  for (const auto& l : lines)
    if (!l.empty()) content.emplace_back(l);
  if (content.empty()) return std::nullopt;
  if (content[0].starts_with("index,secret key,public key,aux_rand,message,signature,verification result"))
    return Kind{"text", "bip340-csv"};
  auto anyStarts = [&](std::string_view p) {
    return std::any_of(content.begin(), content.end(), [&](std::string_view l) { return l.starts_with(p); });
  };
  // The BLAKE2 KAT text layout is shared by every member of the family and
  // names none; the files of the others (blake2s-kat.txt, blake2bp-kat.txt,
  // ...) are told apart by their names only to turn them away.
  if (content[0].starts_with("in:") && anyStarts("hash:")) {
    // The name is lowercased so that differently cased file names of the other BLAKE2 variants are
    // also turned away.
    std::string name = std::filesystem::path(doc.path).filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* other : {"blake2s", "blake2bp", "blake2sp", "blake2x"})
      if (name.find(other) != std::string::npos) return std::nullopt;
    return Kind{"text", "blake2-kat"};
  }
  if (anyStarts("[Keylen = ") && anyStarts("IV = ") && anyStarts("Tag = ")) return Kind{"text", "cavp-gcm"};
  // C2SP CCTV bad encapsulation keys: nothing but ML-KEM eks, one hex key a line.
  std::size_t n = content[0].size();
  // These are twice the byte lengths of the ML-KEM-512, -768 and -1024 encapsulation keys (800,
  // 1184 and 1568). Every non-empty line must have the first line's length and be all hex.
  if ((n == 1600 || n == 2368 || n == 3136) &&
      std::all_of(content.begin(), content.end(), [&](std::string_view l) { return l.size() == n && isHexLine(l); }))
    return Kind{"text", "cctv-mlkem-modulus"};
  // A BIP-39 word list: exactly 2048 lines of lowercase letters.
  if (content.size() == 2048 && std::all_of(content.begin(), content.end(), [](std::string_view l) {
        return std::all_of(l.begin(), l.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      }))
    return Kind{"text", "bip39-wordlist"};
  return std::nullopt;
}

// Single-quotes the whole string and turns each ' into '\'' (close, escaped quote, reopen). For
// example, a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// gzip -dc through a pipe; nothing when gzip fails.
std::optional<std::string> gunzip(const std::string& path) {
  // "--" keeps a path that starts with '-' from being read as an option, and gzip's own messages
  // are discarded.
  std::string cmd = "gzip -dc -- " + shellQuote(path) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A non-zero status from pclose, such as gzip failing part way, drops whatever output was
  // already read.
  if (pclose(p) != 0) return std::nullopt;
  return out;
}

// Ran means the file was reported, possibly as a file error; Unrecognised leaves the report to the
// caller through why.
enum class Outcome { Ran, Unrecognised };

// Reads, recognises and runs one file. Unrecognised files are reported by the
// caller (a note in a walk, an error when named).
Outcome runFile(const std::string& path, Tally& tally, std::string& why) {
  // The FileRun is made before anything can fail, so open, parse and lookup errors are all charged
  // to this path.
  FileRun run(tally, path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    run.fileError("cannot open the file");
    return Outcome::Ran;
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 0x1f 0x8b are the gzip magic bytes. The unpacked text replaces the raw bytes and goes through
  // the same detection.
  if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0x1f &&
      static_cast<unsigned char>(content[1]) == 0x8b) {
    auto plain = gunzip(path);
    if (!plain) {
      why = "gzip data that gzip -dc cannot unpack";
      return Outcome::Unrecognised;
    }
    content = std::move(*plain);
  }
  // Checked after unpacking: a NUL byte marks the content as binary, and no text or JSON layout is
  // tried.
  if (content.find('\0') != std::string::npos) {
    why = "binary content";
    return Outcome::Unrecognised;
  }

  Document doc;
  doc.path = path;
  std::optional<Kind> kind;
  // Leading whitespace is skipped. A first character of { or [ commits the file to JSON, so a
  // parse failure is a file error rather than unrecognised content.
  auto first = content.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (content[first] == '{' || content[first] == '[')) {
    try {
      doc.doc = json::parse(content);
    } catch (const json::exception& e) {
      run.fileError(std::string("not valid JSON: ") + e.what());
      return Outcome::Ran;
    }
    doc.isJson = true;
    kind = detectJson(doc.doc);
  } else {
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      // A trailing '\r' is dropped so CRLF files match the same prefixes and lengths as LF files.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      doc.lines.push_back(std::move(line));
    }
    doc.text = std::move(content);
    kind = detectText(doc);
  }
  if (!kind) {
    why = doc.isJson ? "JSON without the top-level fields of a known vector format" : "text of no known vector format";
    return Outcome::Unrecognised;
  }

  const auto& table = formats();
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const Format& f) { return f.family == kind->family && f.key == kind->key; });
  // The layout is known but has no handler, so this is reported as an error and not as a note.
  if (it == table.end()) {
    run.fileError("a " + kind->family + " vector file for \"" + kind->key + "\", which this runner does not support");
    return Outcome::Ran;
  }
  try {
    // An exception from a handler, such as a VectorError for a missing or malformed field, ends
    // the file with one file error.
    it->run(doc, run);
  } catch (const std::exception& e) {
    run.fileError(std::string("cannot read the file: ") + e.what());
    return Outcome::Ran;
  }
  // A recognised file that ran no case is an error, so it cannot pass with nothing checked.
  if (run.casesRun() == 0) run.fileError("no test case in this file could be run");
  return Outcome::Ran;
}

}  // namespace
}  // namespace quillet::vectors

int main(int argc, char** argv) {
  using namespace quillet::vectors;
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::cerr << "usage: quillet-vectors PATH...\n"
                 "Runs every known-answer vector file named, or found under a named directory.\n"
                 "Set QUILLET_VECTORS_SLOW=1 to include the cases that need minutes or 1 GiB.\n";
    return 2;
  }
  Tally tally;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::error_code ec;
    // Files are collected first and sorted before running, so the order does not depend on
    // directory iteration order. Error codes are used throughout, so a failing entry ends the walk
    // with ec set instead of throwing.
    if (fs::is_directory(arg, ec)) {
      std::vector<std::string> files;
      fs::recursive_directory_iterator it(arg, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (it->is_directory(ec)) {
          // Only this directory is pruned; disable_recursion_pending stops the iterator from
          // descending into it, and the walk continues with its siblings.
          if (name == "node_modules" || name.starts_with(".")) {
            std::cout << "note: " << it->path().string() << ": directory not walked\n";
            it.disable_recursion_pending();
          }
          continue;
        }
        if (it->is_regular_file(ec)) files.push_back(it->path().string());
      }
      // When the walk fails, the whole directory is one file error, and none of the files
      // collected so far are run.
      if (ec) {
        FileRun(tally, arg).fileError("cannot walk the directory: " + ec.message());
        continue;
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        std::string why;
        // Inside a walk, an unrecognised file is only a note. A file named on the command line
        // gets a counted error instead.
        if (runFile(f, tally, why) == Outcome::Unrecognised)
          std::cout << "note: " << f << ": not a vector file (" << why << "), skipped\n";
      }
    } else {
      std::string why;
      if (runFile(arg, tally, why) == Outcome::Unrecognised)
        FileRun(tally, arg).fileError("not a vector file this runner recognises (" + why + ")");
    }
  }
  // Skipped cases are counted apart and never add to passed or failed.
  if (tally.skipped > 0) std::cout << "note: " << tally.skipped << " cases skipped, not counted below\n";
  std::cout << tally.passed << " passed, " << tally.failed << " failed\n";
  // Any failed case or file error makes the exit status 1.
  return tally.failed > 0 ? 1 : 0;
}
