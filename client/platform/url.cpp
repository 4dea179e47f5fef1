#include "client/platform/url.h"

#include <curl/curl.h>

#include <memory>

#include "client/protocol/bytes.h"

namespace quillet::platform {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The part, or nothing when the parser has none.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(u, which, &out, flags);
  // libcurl may hand back a buffer together with an error (7.88 does for a
  // host its IDN conversion refuses): it is freed either way.
  std::optional<std::string> s;
  if (rc == CURLUE_OK && out != nullptr) s.emplace(out);
  curl_free(out);
  return s;
}

}  // namespace

std::string UrlParts::origin() const {
  std::string o = scheme + "://" + host;
  if (!port.empty()) o += ":" + port;
  return o;
}

static std::optional<UrlParts> parseOnce(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string input(text);
  if (curl_url_set(u.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK) return std::nullopt;

  UrlParts p;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  unsigned hostFlags = 0;
#ifdef CURLU_PUNYCODE
  hostFlags = CURLU_PUNYCODE;
#endif
  auto host = part(u.get(), CURLUPART_HOST, hostFlags);
  if (!host) host = part(u.get(), CURLUPART_HOST);
  auto url = part(u.get(), CURLUPART_URL);
  if (!scheme || !host || host->empty() || !url) return std::nullopt;
  p.scheme = protocol::asciiLower(*scheme);
  p.host = protocol::asciiLower(*host);
  p.port = part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  p.effectivePort = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  auto path = part(u.get(), CURLUPART_PATH);
  p.path = (path && !path->empty()) ? std::move(*path) : std::string(1, '/');
  p.hasUser = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
  p.hasQuery = !part(u.get(), CURLUPART_QUERY).value_or("").empty();
  p.hasFragment = !part(u.get(), CURLUPART_FRAGMENT).value_or("").empty();
  p.url = std::move(*url);
  return p;
}

std::optional<UrlParts> parseUrl(std::string_view text) {
  auto parts = parseOnce(text);
  if (!parts) return std::nullopt;
  // Escapes in the host are decoded, and the decoded host can read as
  // another one when the written-back URL (what is sent) is parsed again:
  // "127.0%787" is the host "127.0x7" here and 127.0.0.7 there. A URL whose
  // written-back form does not name the same place is refused.
  auto again = parseOnce(parts->url);
  if (!again || again->url != parts->url || again->host != parts->host ||
      again->effectivePort != parts->effectivePort || again->path != parts->path)
    return std::nullopt;
  return parts;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // Dotted IPv4 with a first octet of 127 (the parser writes IPv4 hosts in
  // this canonical form).
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

std::string encodeUriComponent(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace quillet::platform
