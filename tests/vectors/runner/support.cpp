// The case bookkeeping and the bounds-checked readers of vector fields.
#include <cstdlib>
#include <iostream>

#include "tests/vectors/runner/runner.h"

namespace quillet::vectors {

// Counts the case in run_ before running it, so casesRun() includes failures. The catch order
// matters: Mismatch and VectorError both derive from std::runtime_error, so catching
// std::exception first would hide their prefixes. A pass prints nothing. A failure adds one to
// tally_.failed and prints one FAIL line. Exceptions not derived from std::exception are not
// caught here.
void FileRun::test(const std::string& id, const std::function<void()>& body) {
  ++run_;
  std::string why;
  try {
    body();
    ++tally_.passed;
    return;
  } catch (const Mismatch& e) {
    why = e.what();
  } catch (const VectorError& e) {
    why = std::string("bad vector: ") + e.what();
  } catch (const std::exception& e) {
    why = std::string("threw: ") + e.what();
  }
  ++tally_.failed;
  std::cout << "FAIL " << path_ << ": " << id << ": " << why << '\n';
}

// A zero count records and prints nothing, so callers can pass a skipped group's size without
// checking it first. run_ is left alone, so skipped cases never show in casesRun(). For example, 1
// prints "(1 case)" and 3 prints "(3 cases)".
void FileRun::skip(const std::string& what, std::size_t cases) {
  if (cases == 0) return;
  tally_.skipped += cases;
  std::cout << "skip " << path_ << ": " << what << " (" << cases << (cases == 1 ? " case)" : " cases)") << '\n';
}

// Also bumps run_, so a file that fails as a whole still reports one case run.
void FileRun::fileError(const std::string& why) {
  ++run_;
  ++tally_.failed;
  std::cout << "FAIL " << path_ << ": " << why << '\n';
}

// Up to 64 bytes print in full, with an empty view shown as "(empty)". A longer view keeps its
// first 24 and last 8 bytes: 100 bytes gives 48 hex digits, "...", 16 hex digits and " (100
// bytes)".
std::string shortHex(ByteView b) {
  if (b.size() <= 64) return b.empty() ? "(empty)" : protocol::toHex(b);
  return protocol::toHex(b.first(24)) + "..." + protocol::toHex(b.last(8)) + " (" + std::to_string(b.size()) +
         " bytes)";
}

void expectBytes(std::string_view what, ByteView got, ByteView want) {
  if (protocol::bytesEqual(got, want)) return;
  throw Mismatch(std::string(what) + ": got " + shortHex(got) + ", want " + shortHex(want));
}

void expect(bool ok, const std::string& message) {
  if (!ok) throw Mismatch(message);
}

// A missing or non-string field, or any other word, throws VectorError, which fails the case as a
// bad vector.
Expect expectedResult(const json& test) {
  std::string r = str(test, "result");
  if (r == "valid") return Expect::Valid;
  if (r == "invalid") return Expect::Invalid;
  if (r == "acceptable") return Expect::Acceptable;
  throw VectorError("unknown result \"" + r + "\"");
}

void verdict(Expect e, const std::optional<Bytes>& got, ByteView want, std::string_view what) {
  switch (e) {
    case Expect::Valid:
      // expect throws when got is empty, so the dereference below only runs with a value.
      expect(got.has_value(), std::string(what) + ": refused a valid case");
      expectBytes(what, *got, want);
      return;
    case Expect::Invalid:
      // An empty want makes any accepted output a failure. With want abc, a result of abd passes
      // and a result of abc fails.
      if (got && (want.empty() || protocol::bytesEqual(*got, want)))
        throw Mismatch(std::string(what) + ": accepted an invalid case, giving " + shortHex(*got));
      return;
    case Expect::Acceptable:
      if (got) expectBytes(what, *got, want);
      return;
  }
}

// Unset, empty and "0" all give false. Any other value, even "no", gives true.
bool slowCasesWanted() {
  const char* v = std::getenv("QUILLET_VECTORS_SLOW");
  return v && *v && std::string_view(v) != "0";
}

// A non-object reads as having no fields instead of throwing.
bool has(const json& obj, std::string_view name) { return obj.is_object() && obj.contains(name); }

// The message tells a non-object apart from a missing key. The returned reference points into obj
// and lives only as long as obj.
const json& field(const json& obj, std::string_view name) {
  if (!obj.is_object()) throw VectorError("expected an object holding \"" + std::string(name) + "\"");
  auto it = obj.find(name);
  if (it == obj.end()) throw VectorError("missing field \"" + std::string(name) + "\"");
  return *it;
}

std::string str(const json& obj, std::string_view name) {
  const json& v = field(obj, name);
  if (!v.is_string()) throw VectorError("field \"" + std::string(name) + "\" is not a string");
  return v.get<std::string>();
}

Bytes hexText(std::string_view text, std::string_view what) {
  Bytes out;
  if (!protocol::parseHex(text, out)) throw VectorError(std::string(what) + " is not hex");
  return out;
}

Bytes hexValue(const json& value, std::string_view what) {
  if (!value.is_string()) throw VectorError(std::string(what) + " is not a hex string");
  return hexText(value.get_ref<const std::string&>(), what);
}

Bytes hex(const json& obj, std::string_view name) {
  return hexValue(field(obj, name), "field \"" + std::string(name) + "\"");
}

// Only absence gives nullopt. A field that is present but null, non-string or not hex still throws
// VectorError.
std::optional<Bytes> optHex(const json& obj, std::string_view name) {
  if (!has(obj, name)) return std::nullopt;
  return hex(obj, name);
}

// An element error names its position, e.g. field "tag"[2].
std::vector<Bytes> hexList(const json& obj, std::string_view name) {
  const json& v = field(obj, name);
  std::string what = "field \"" + std::string(name) + "\"";
  if (v.is_string()) return {hexValue(v, what)};
  if (!v.is_array()) throw VectorError(what + " is neither a hex string nor an array");
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < v.size(); ++i) out.push_back(hexValue(v[i], what + "[" + std::to_string(i) + "]"));
  return out;
}

// Non-negative literals normally parse as unsigned; the signed branch covers a non-negative value
// held as signed. Floats such as 3.0 and negative numbers throw.
std::uint64_t uint(const json& obj, std::string_view name) {
  const json& v = field(obj, name);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  throw VectorError("field \"" + std::string(name) + "\" is not a non-negative integer");
}

bool boolean(const json& obj, std::string_view name) {
  const json& v = field(obj, name);
  if (!v.is_boolean()) throw VectorError("field \"" + std::string(name) + "\" is not true or false");
  return v.get<bool>();
}

const json& array(const json& obj, std::string_view name) {
  const json& v = field(obj, name);
  if (!v.is_array()) throw VectorError("field \"" + std::string(name) + "\" is not an array");
  return v;
}

Bytes textBytes(const json& obj, std::string_view name) { return protocol::utf8(str(obj, name)); }

// The fallback stays unless tcId is an integer, and a non-empty comment is appended to either. For
// example, tcId 12 with "edge" gives "tcId 12 (edge)", and with no tcId it gives "test #3 (edge)".
std::string caseName(const json& test, const std::string& fallback) {
  std::string name = fallback;
  if (has(test, "tcId") && test["tcId"].is_number_integer())
    name = "tcId " + std::to_string(test["tcId"].get<long long>());
  if (has(test, "comment") && test["comment"].is_string() && !test["comment"].get_ref<const std::string&>().empty())
    name += " (" + test["comment"].get<std::string>() + ")";
  return name;
}

}  // namespace quillet::vectors
