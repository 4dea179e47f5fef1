/*
 * Tests the embedded asset store against the files the build step packed into it. A manifest of
 * key and source path, one tab-separated pair per line, is read back from disk and compared entry
 * by entry with the table, so the store's sort order and the manifest's order must agree. Other
 * tests recompute each script's SHA-256 hash, compare the exact Content-Security-Policy text,
 * damage compressed streams, and run request paths through serve() to check resolution, content
 * type, body and headers together.
 */
#include "src/assets/store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quillet::assets {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// key -> source file, as the build step wrote them.
std::vector<std::pair<std::string, std::string>> manifest() {
  std::vector<std::pair<std::string, std::string>> out;
  // QUILLET_ASSET_MANIFEST is a path given at build time; every line is split at its first tab
  // into key and source path, keeping the file's order.
  std::istringstream in(readFile(QUILLET_ASSET_MANIFEST));
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

std::string expectedHash(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  unsigned char b64[64];
  // A SHA-256 digest is 32 bytes, which encodes to 44 Base64 characters with one "=" pad, so the
  // 64-byte buffer is enough; n counts the characters without the terminating NUL.
  int n = EVP_EncodeBlock(b64, d, sizeof d);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

TEST(AssetStore, EveryEntryDecompressesToItsSourceFile) {
  auto files = manifest();
  auto all = entries();
  ASSERT_EQ(all.size(), files.size());
  ASSERT_TRUE(find("/index.html"));
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    EXPECT_EQ(all[i].key, files[i].first);
    if (i > 0) {
      EXPECT_LT(all[i - 1].key, all[i].key);
    }
    auto body = decompress(all[i]);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, readFile(files[i].second));
  }
}

TEST(AssetStore, ScriptHashesCoverEveryScriptSortedByText) {
  std::vector<std::string> expected;
  for (const auto& [key, path] : manifest())
    if (key.ends_with(".js")) expected.push_back(expectedHash(readFile(path)));
  // scriptHashes() returns its hashes in ascending byte order, so the expected list is sorted the
  // same way before the vectors are compared whole.
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());
  auto hashes = scriptHashes();
  std::vector<std::string> got(hashes.begin(), hashes.end());
  EXPECT_EQ(got, expected);

  std::string scriptSrc = "script-src 'self'";
  for (const auto& h : expected) scriptSrc += " " + h;
  // The hashes follow 'self' in script-src, each preceded by one space; every other directive is
  // fixed text and must match exactly.
  EXPECT_EQ(contentSecurityPolicy(), "default-src 'self'; " + scriptSrc +
                                         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                                         "connect-src 'self'; worker-src 'self' blob:");
}

TEST(AssetStore, DamagedStreamIsReportedNotServed) {
  auto page = *find("/index.html");
  std::string damaged(page.compressed);
  // Flipping one byte in the middle may be caught by Brotli or may decode to other bytes; the
  // check below accepts either outcome, only not the original page.
  damaged[damaged.size() / 2] ^= 0x5a;
  Entry bad = page;
  bad.compressed = damaged;
  EXPECT_FALSE(decompress(bad) && *decompress(bad) == *decompress(page));
  Entry truncated = page;
  // A stream cut in half must always be refused, never returned as a partial body.
  truncated.compressed = page.compressed.substr(0, page.compressed.size() / 2);
  EXPECT_FALSE(decompress(truncated));
}

struct PathCase {
  const char* path;
  const char* key;  // the entry served
  const char* type;
};

TEST(AssetStore, RequestPathsResolveAndServe) {
  const std::string page = *decompress(*find("/index.html"));
  const PathCase cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},     // + ".html"
      {"/settings", "/index.html", "text/html"},  // client-side route: the page
      {"/chats/42/", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},  // keys are case-sensitive: falls back
      {"/ROBOTS.TXT", "/index.html", "text/html"},
      {"/robots.txt", "/robots.txt", "text/plain"},
      {"/robots.txt/", "/robots.txt", "text/plain"},   // one trailing slash dropped
      {"/robots.txt//", "/index.html", "text/html"},   // only one
      {"/robots%2Etxt", "/robots.txt", "text/plain"},  // percent-decoded
      {"/robots%2etxt", "/robots.txt", "text/plain"},
      {"/robots%2", "/index.html", "text/html"},  // broken escape stays literal
      {"/%zz", "/index.html", "text/html"},
      {"robots.txt", "/robots.txt", "text/plain"},     // no leading slash
      {"/../robots.txt", "/index.html", "text/html"},  // table lookup only, no file system
      {"/robots.txt%00", "/index.html", "text/html"},
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/apple-touch-icon.png", "/apple-touch-icon.png", "image/png"},  // recognised from the bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("path \"") + c.path + "\"");
    Response r = serve(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, c.type);
    // The body is compared with the decompressed entry the case names, so a fallback to the page
    // is told apart from a hit on the asked-for file.
    EXPECT_EQ(r.body, *decompress(*find(c.key)));
    bool html = std::string(c.key).ends_with(".html");
    // Only HTML responses carry a header, and it is exactly the policy with no inline hashes;
    // every other type carries none.
    ASSERT_EQ(r.headers.size(), html ? 1u : 0u);
    if (html) {
      EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
      EXPECT_EQ(r.headers[0].second, contentSecurityPolicy());
    }
  }
}

TEST(AssetStore, EveryScriptIsServedAsJavaScript) {
  // Module scripts and module workers are refused under any other type.
  int scripts = 0;
  for (const Entry& e : entries()) {
    if (!e.key.ends_with(".js")) continue;
    ++scripts;
    Response r = serve(e.key);
    EXPECT_EQ(r.contentType, "text/javascript") << e.key;
    EXPECT_TRUE(r.headers.empty()) << e.key;
  }
  EXPECT_GT(scripts, 0);
}

TEST(AssetStore, PageNamesItsBundleAndStyleSheet) {
  // "/" resolves to the page, so this reads the page as the web view receives it.
  std::string page = serve("/").body;
  bool namesBundle = false;
  for (const Entry& e : entries()) {
    std::string quoted = "\"" + std::string(e.key) + "\"";
    if (e.key.ends_with(".css")) {
      // Every stylesheet key must appear in double quotes in the page; one quoted script key is
      // enough.
      EXPECT_NE(page.find(quoted), std::string::npos) << e.key;
    }
    if (e.key.ends_with(".js") && page.find(quoted) != std::string::npos) namesBundle = true;
  }
  EXPECT_TRUE(namesBundle);
  EXPECT_NE(page.find("type=\"module\""), std::string::npos);
  EXPECT_NE(page.find("id=\"root\""), std::string::npos);
}

TEST(AssetStore, ContentTypesByExtensionThenBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html"},    {"/a.js", "text/javascript"},           {"/a.css", "text/css"},
      {"/a.svg", "image/svg+xml"}, {"/a.ico", "image/vnd.microsoft.icon"}, {"/a.txt", "text/plain"},
  };
  // The extension decides even when the bytes say PNG, so none of these six extensions falls
  // through to byte recognition.
  for (const auto& [key, type] : cases) EXPECT_EQ(contentType(key, "\x89PNG\r\n\x1a\n"), type) << key;
  EXPECT_EQ(contentType("/a.png", "\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(contentType("/a.bin", std::string("\0asm\1\0\0\0", 8)), "application/wasm");
  // ".png" is not matched by extension: it is recognised from the bytes only, so wrong bytes give
  // the generic binary type.
  EXPECT_EQ(contentType("/a.png", "not a png"), "application/octet-stream");
  EXPECT_EQ(contentType("/a", ""), "application/octet-stream");
}

}  // namespace
}  // namespace quillet::assets
