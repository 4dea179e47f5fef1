// The embedded asset store: the user interface's files (page, scripts, style
// sheet, worker, icons), compressed with Brotli into a read-only table at
// build time, looked up and served from memory.
//
//   quillet::assets::Response r = quillet::assets::serve(request.path());
//
// serve() takes the path component of a request to the private origin (no
// query or fragment), resolves it (trailing slash, percent-decoding, the
// ".html", "/index.html" and page fallbacks), decompresses the entry and sets
// the content type; HTML responses carry the Content-Security-Policy header.
// Everything here is read-only and safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::assets {

struct Entry {
  std::string_view key;  // "/index.html"
  std::string_view compressed;
  std::size_t size = 0;                              // served (decompressed) size
  std::vector<std::string_view> inlineScriptHashes;  // HTML entries only
};

struct Response {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The entry stored under exactly `key` (with its leading "/"), or nothing.
std::optional<Entry> find(std::string_view key);
// The entry a request path resolves to; always found while the store has its page.
std::optional<Entry> lookup(std::string_view path);
// Every entry, sorted by key.
std::vector<Entry> entries();
// "'sha256-" + Base64(SHA-256(served bytes)) + "'" of every ".js" entry, in
// ascending byte order.
std::vector<std::string_view> scriptHashes();

// The decompressed bytes, or nothing if the stream is damaged.
std::optional<std::string> decompress(const Entry& entry);

// The page's Content-Security-Policy: the fixed directives with the script
// hashes (and the page's own inline-script hashes) appended to script-src.
// connect-src is 'self' only: the page reaches the engine through the bridge
// and has no network of its own.
std::string contentSecurityPolicy(const std::vector<std::string_view>& inlineScriptHashes = {});

// The content type of a key by its extension, else recognised from the bytes.
std::string contentType(std::string_view key, std::string_view body);

// Resolves and serves one request path. Status 200 with the body, or 500 with
// an empty body if the entry cannot be decompressed (the caller reports it as
// a failed request).
Response serve(std::string_view path);

}  // namespace quillet::assets
