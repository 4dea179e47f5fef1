// URL parsing with libcurl's URL parser, for the scope check of the HTTP
// transport, the endpoint check and the indexer address rules.
//
// Pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::platform {

struct UrlParts {
  std::string scheme;         // lower case, without ":"
  std::string host;           // lower case; an international name in its Punycode form; IPv6 in brackets
  std::string port;           // the written port; empty when none or the scheme's default
  std::string effectivePort;  // the written port, else the scheme's default
  std::string path;           // at least "/"; dot segments resolved
  bool hasUser = false;       // a user name or a password was given
  bool hasQuery = false;      // a non-empty query
  bool hasFragment = false;   // a non-empty fragment
  std::string url;            // the whole URL as the parser writes it back (what is sent)

  // scheme "://" host, plus ":" port when it is not the scheme's default.
  std::string origin() const;
};

// Parses an absolute URL with a scheme libcurl supports. Nothing for text that
// does not parse, that has no host, or that holds a NUL character.
std::optional<UrlParts> parseUrl(std::string_view text);

// True for "localhost", an address in 127.0.0.0/8 and "[::1]".
bool isLoopbackHost(std::string_view host);

// encodeURIComponent: every byte of the UTF-8 text except A-Z a-z 0-9 and
// - _ . ! ~ * ' ( ) is written as %XX (upper-case hex).
std::string encodeUriComponent(std::string_view text);

}  // namespace quillet::platform
