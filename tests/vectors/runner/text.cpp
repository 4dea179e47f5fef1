// Text vector formats, read as they are published: the BLAKE2 KAT
// (in:/key:/hash: lines), NIST CAVP GCM response files, the BIP-340 CSV, and
// the C2SP CCTV list of bad ML-KEM encapsulation keys.
#include <algorithm>
#include <map>

#include "client/protocol/bip39.h"
#include "client/protocol/crypto.h"
#include "client/protocol/schnorr.h"
#include "tests/vectors/runner/runner.h"

namespace quillet::vectors::text {

namespace p = quillet::protocol;

namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::string lineId(std::size_t index) { return "line " + std::to_string(index + 1); }

}  // namespace

// BLAKE2 KAT text: blocks of "in:", "key:" and "hash:" lines (tab after the
// colon). Each hash line is one case: BLAKE2b of in under key, with the
// digest length of the given hash.
void blake2KatTxt(const Document& d, FileRun& run) {
  std::string in, key;
  for (std::size_t i = 0; i < d.lines.size(); ++i) {
    const std::string& line = d.lines[i];
    auto colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = trim(std::string_view(line).substr(colon + 1));
    if (name == "in") {
      in = value;
      key.clear();
    } else if (name == "key") {
      key = value;
    } else if (name == "hash") {
      run.test(lineId(i), [&] {
        Bytes msg = hexText(in, "in"), k = hexText(key, "key"), want = hexText(value, "hash");
        Bytes got = k.empty() ? p::digest(msg, want.size()) : p::keyedDigest(k, msg, want.size());
        expectBytes("hash", got, want);
      });
    }
  }
}

// NIST CAVP GCM .rsp files (encryption or decryption). Section headers such
// as [Keylen = 256] apply to the records after them; a record is "Count = n"
// followed by Key, IV, PT, AAD, CT and Tag lines, or FAIL instead of PT.
// With PT, sealing must give CT || Tag and opening must give PT back; with
// FAIL, opening must refuse. Sections other than 256-bit keys, 96-bit IVs
// and 128-bit tags are skipped.
void cavpGcm(const Document& d, FileRun& run) {
  std::map<std::string, std::string> section;
  bool sectionOpen = false;
  struct Record {
    std::size_t line = 0;
    std::map<std::string, std::string> fields;
    bool fail = false;
  };
  std::optional<Record> record;
  std::map<std::string, std::size_t> skipped;

  auto flush = [&] {
    if (!record) return;
    Record r = std::move(*record);
    record.reset();
    std::string params =
        "Keylen " + section["Keylen"] + ", IVlen " + section["IVlen"] + ", Taglen " + section["Taglen"];
    if (section["Keylen"] != "256" || section["IVlen"] != "96" || section["Taglen"] != "128") {
      ++skipped[params];
      return;
    }
    run.test(lineId(r.line) + " (Count " + r.fields["Count"] + ")", [&] {
      auto get = [&](const char* name) {
        auto it = r.fields.find(name);
        if (it == r.fields.end()) throw VectorError(std::string("record has no ") + name);
        return hexText(it->second, name);
      };
      Bytes key = get("Key"), iv = get("IV"), aad = get("AAD");
      Bytes sealed = p::concatBytes({get("CT"), get("Tag")});
      auto opened = p::aes256gcmOpen(key, iv, sealed, aad);
      if (r.fail) {
        expect(!opened, "open accepted a record marked FAIL");
        return;
      }
      Bytes pt = get("PT");
      expectBytes("seal", p::aes256gcmSeal(key, iv, pt, aad), sealed);
      expect(opened.has_value(), "open refused a valid record");
      expectBytes("open", *opened, pt);
    });
  };

  for (std::size_t i = 0; i < d.lines.size(); ++i) {
    std::string line = trim(d.lines[i]);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      flush();
      if (!sectionOpen) section.clear();
      sectionOpen = true;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      section[trim(line.substr(1, eq - 1))] = trim(line.substr(eq + 1, line.size() - eq - 2));
      continue;
    }
    sectionOpen = false;
    if (line == "FAIL") {
      if (!record) throw VectorError(lineId(i) + ": FAIL outside a record");
      record->fail = true;
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) throw VectorError(lineId(i) + ": not a \"Name = value\" line");
    std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (name == "Count") {
      flush();
      record = Record{i, {}, false};
    }
    if (!record) throw VectorError(lineId(i) + ": field before the first Count");
    record->fields[name] = value;
  }
  flush();
  for (const auto& [params, n] : skipped) run.skip("section " + params + " (only 256/96/128 is implemented)", n);
}

namespace {

// One CSV line; fields may be quoted with "" for a literal quote.
std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

}  // namespace

// BIP-340 test-vectors.csv. Columns are found by their header names. A row
// with a secret key must reproduce the public key and, with its aux_rand, the
// signature exactly; every row must verify to its "verification result".
void bip340Csv(const Document& d, FileRun& run) {
  std::size_t headerLine = 0;
  while (headerLine < d.lines.size() && trim(d.lines[headerLine]).empty()) ++headerLine;
  if (headerLine == d.lines.size()) throw VectorError("no header line");
  std::vector<std::string> header = csvFields(d.lines[headerLine]);
  auto column = [&](const char* name) {
    auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) throw VectorError(std::string("no \"") + name + "\" column");
    return static_cast<std::size_t>(it - header.begin());
  };
  std::size_t cIndex = column("index"), cSk = column("secret key"), cPk = column("public key"),
              cAux = column("aux_rand"), cMsg = column("message"), cSig = column("signature"),
              cResult = column("verification result");
  auto cComment = std::find(header.begin(), header.end(), "comment");
  for (std::size_t i = headerLine + 1; i < d.lines.size(); ++i) {
    if (trim(d.lines[i]).empty()) continue;
    std::vector<std::string> row = csvFields(d.lines[i]);
    std::string id = lineId(i);
    if (cIndex < row.size()) id = "index " + row[cIndex];
    std::size_t commentAt = static_cast<std::size_t>(cComment - header.begin());
    if (cComment != header.end() && commentAt < row.size() && !row[commentAt].empty())
      id += " (" + row[commentAt] + ")";
    run.test(id, [&] {
      if (row.size() < header.size()) throw VectorError("row has fewer columns than the header");
      Bytes pk = hexText(row[cPk], "public key"), msg = hexText(row[cMsg], "message"),
            sig = hexText(row[cSig], "signature");
      std::string result = row[cResult];
      if (result != "TRUE" && result != "FALSE") throw VectorError("verification result is not TRUE or FALSE");
      if (!row[cSk].empty()) {
        Bytes sk = hexText(row[cSk], "secret key"), aux = hexText(row[cAux], "aux_rand");
        auto pub = p::schnorr::publicKey(sk);
        expect(pub.has_value(), "publicKey refused the secret key");
        expectBytes("public key", *pub, pk);
        expectBytes("signature", p::schnorr::signWithAux(sk, msg, aux), sig);
      }
      bool ok = p::schnorr::verify(pk, msg, sig);
      expect(ok == (result == "TRUE"), std::string("verify gave ") + (ok ? "true" : "false"));
    });
  }
}

// C2SP CCTV "bad encapsulation keys": one hex ek per line, every one of
// which must fail the modulus check. Lines of 2368 hex digits are
// ML-KEM-768 keys; the 512 and 1024 lists are skipped.
void cctvMlkemModulus(const Document& d, FileRun& run) {
  std::size_t lines = 0;
  for (std::size_t i = 0; i < d.lines.size(); ++i) {
    const std::string& line = d.lines[i];
    if (line.empty()) continue;
    ++lines;
    if (line.size() != 2368) continue;
    run.test(lineId(i), [&] { common::mlkemEkVerdict(hexText(line, "ek"), false); });
  }
  if (run.casesRun() == 0) run.skip("ML-KEM-512 or ML-KEM-1024 keys (only ML-KEM-768 is implemented)", lines);
}

// The BIP-39 English word list, one word a line: the list compiled into the
// library must hold every word at the same index.
void bip39Wordlist(const Document& d, FileRun& run) {
  run.test("word list", [&] {
    std::size_t index = 0, wrong = 0;
    std::string first;
    for (const std::string& word : d.lines) {
      if (word.empty()) continue;
      if (p::bip39::wordIndex(word) != static_cast<int>(index)) {
        if (wrong++ == 0)
          first = "\"" + word + "\" (line " + std::to_string(index + 1) + ") has index " +
                  std::to_string(p::bip39::wordIndex(word));
      }
      ++index;
    }
    expect(index == 2048, "the list has " + std::to_string(index) + " words, not 2048");
    expect(wrong == 0, std::to_string(wrong) + (wrong == 1 ? " word differs: " : " words differ, the first: ") + first);
  });
}

}  // namespace quillet::vectors::text
