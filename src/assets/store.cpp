/*
 * Serves files held brotli-compressed in the asset table. lookup maps a request path to a table
 * key by percent-decoding it and trying fallbacks, and find binary-searches the table. decompress
 * inflates an entry to its recorded size. serve combines these with contentType and, for HTML, a
 * Content-Security-Policy header.
 */
#include "src/assets/store.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "src/assets/table.h"

namespace quillet::assets {
namespace {

// The key and compressed fields are views over the table entry's pointers rather than copies; each
// inline hash is appended to inlineScriptHashes.
Entry toEntry(const table::Entry& e) {
  Entry out;
  out.key = std::string_view(e.key, e.keySize);
  out.compressed = std::string_view(reinterpret_cast<const char*>(e.data), e.dataSize);
  out.size = e.servedSize;
  for (std::size_t i = 0; i < e.inlineHashCount; ++i) out.inlineScriptHashes.emplace_back(e.inlineHashes[i]);
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte XX; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // More lenient than the net decoder: "%zz" or a trailing "%4" is copied through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The key of a path without its leading "/".
std::optional<Entry> findRelative(const std::string& rel) { return find("/" + rel); }

}  // namespace

// lower_bound requires kEntries sorted by key; the entry it lands on must then match exactly.
std::optional<Entry> find(std::string_view key) {
  const table::Entry* begin = table::kEntries;
  const table::Entry* end = table::kEntries + table::kEntryCount;
  auto keyOf = [](const table::Entry& e) { return std::string_view(e.key, e.keySize); };
  const table::Entry* it =
      std::lower_bound(begin, end, key, [&](const table::Entry& e, std::string_view k) { return keyOf(e) < k; });
  if (it == end || keyOf(*it) != key) return std::nullopt;
  return toEntry(*it);
}

std::optional<Entry> lookup(std::string_view path) {
  // One trailing slash is dropped, so "/docs/" and "/docs" try the same candidates.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string p = percentDecode(path);
  // An empty path means the root, served as index.html.
  if (p.empty())
    p = "index.html";
  else if (p.front() == '/')
    p.erase(0, 1);
  // For "/docs" the candidates are "/docs", "/docs.html", "/docs/index.html" and finally
  // "/index.html", so an unmatched path falls back to the index page when the table has one.
  for (const std::string& candidate : {p, p + ".html", p + "/index.html", std::string("index.html")})
    if (auto e = findRelative(candidate)) return e;
  return std::nullopt;
}

std::vector<Entry> entries() {
  std::vector<Entry> out;
  for (std::size_t i = 0; i < table::kEntryCount; ++i) out.push_back(toEntry(table::kEntries[i]));
  return out;
}

std::vector<std::string_view> scriptHashes() {
  return std::vector<std::string_view>(table::kScriptHashes, table::kScriptHashes + table::kScriptHashCount);
}

std::optional<std::string> decompress(const Entry& entry) {
  // The buffer is exactly the recorded size; outSize goes in as the capacity and comes back as the
  // length produced.
  std::string out(entry.size, '\0');
  std::size_t outSize = out.size();
  // The output buffer is exactly the recorded size: a stream that would
  // produce more (or less) is damaged.
  BrotliDecoderResult r =
      BrotliDecoderDecompress(entry.compressed.size(), reinterpret_cast<const uint8_t*>(entry.compressed.data()),
                              &outSize, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || outSize != entry.size) return std::nullopt;
  return out;
}

// script-src allows 'self', every hash from the global list and the entry's own inline hashes.
std::string contentSecurityPolicy(const std::vector<std::string_view>& inlineScriptHashes) {
  std::string scriptSrc = "'self'";
  for (std::string_view h : scriptHashes()) (scriptSrc += ' ') += h;
  for (std::string_view h : inlineScriptHashes) (scriptSrc += ' ') += h;
  return "default-src 'self'; script-src " + scriptSrc +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; worker-src 'self' blob:";
}

// The extension is checked first, then magic bytes from the decompressed body, then JSON suffixes,
// then a generic binary type.
std::string contentType(std::string_view key, std::string_view body) {
  static constexpr std::pair<std::string_view, std::string_view> byExtension[] = {
      {".html", "text/html"},    {".js", "text/javascript"},           {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".ico", "image/vnd.microsoft.icon"}, {".txt", "text/plain"},
  };
  for (const auto& [ext, type] : byExtension)
    if (endsWith(key, ext)) return std::string(type);
  // Other files: recognised from their first bytes.
  static constexpr std::pair<std::string_view, std::string_view> bySignature[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {std::string_view("\0asm", 4), "application/wasm"},
  };
  for (const auto& [magic, type] : bySignature)
    if (body.substr(0, magic.size()) == magic) return std::string(type);
  // WebP is "RIFF", a four-byte size, then "WEBP" at offset 8, so no fixed prefix from the table
  // can match it.
  if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") return "image/webp";
  if (endsWith(key, ".json") || endsWith(key, ".webmanifest")) return "application/json";
  return "application/octet-stream";
}

// A path with no entry and a failed decompression both give 500 with no body; with the index
// fallback, that happens only when index.html is also missing or an entry fails to decompress.
Response serve(std::string_view path) {
  Response r;
  std::optional<Entry> entry = lookup(path);
  std::optional<std::string> body;
  if (entry) body = decompress(*entry);
  if (!body) {
    r.status = 500;
    return r;
  }
  r.body = std::move(*body);
  r.contentType = contentType(entry->key, r.body);
  // Only HTML responses carry the policy header.
  if (endsWith(entry->key, ".html"))
    r.headers.emplace_back("Content-Security-Policy", contentSecurityPolicy(entry->inlineScriptHashes));
  return r;
}

}  // namespace quillet::assets
