// The service endpoints: base URL, onion host, authorization value and site URL.
//
// Endpoints::fromBuild() gives the values the program was built with (CMake
// cache variables QUILLET_SERVICE_URL, QUILLET_ONION_HOST,
// QUILLET_AUTHORIZATION, QUILLET_SITE_URL). Callers may construct their own
// (quillet-cli --service URL, tests) and should check them with
// endpointsProblem() before use; Transport refuses invalid ones.
//
// Plain values, no threads involved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::platform {

struct Endpoints {
  // An origin without trailing slash: "https://host[:port]", "http://" for
  // a loopback host (development services), or the onion origin itself
  // ("http://" + onion host) for a service reached only through Tor.
  std::string serviceUrl;
  // The service's onion host name without scheme or port; empty when the
  // service has none, which means Tor is not available.
  std::string onionHost;
  // The HTTP Basic value ("Basic " + Base64) sent as "authorization" with
  // every service request; empty sends none. A secret: never logged.
  std::string authorization;
  // Base URL of the terms, privacy, support and invite pages; empty when the
  // build has no site (a service does not serve them), and the interface
  // then offers none of those links.
  std::string siteUrl;

  static Endpoints fromBuild();
  bool operator==(const Endpoints&) const = default;

  // The service base URL followed by the path (plain concatenation; paths
  // begin with "/").
  std::string serviceUrlOf(std::string_view path) const { return serviceUrl + std::string(path); }
  // The onion origin "http://" + onion host, or empty.
  std::string onionUrl() const { return onionHost.empty() ? std::string() : "http://" + onionHost; }
  // Tor can be used: an onion host is configured (the mode is always native).
  bool torAvailable() const { return !onionHost.empty(); }
  // The service has no address outside Tor: its base URL is the onion origin.
  bool onionOnly() const { return !onionHost.empty() && serviceUrl == onionUrl(); }
};

// The endpoints for a service chosen when the program starts (--service
// URL): the build's own when `url` is empty or is the built-in service URL;
// otherwise `url` (trailing slashes dropped) as the base and site URL, with
// no authorization value (the built-in one belongs to the built-in service)
// and no onion host, except that an "http://….onion" URL is its own onion
// host, reached only through Tor. The result is not checked: pass it to
// endpointsProblem().
Endpoints endpointsForService(std::string url);

// What is wrong with the endpoints, or nothing when they are usable: the
// service URL must be an origin ("https://host[:port]", or plain "http" only
// for localhost, 127.0.0.0/8 and [::1]) with no user name, path, query or
// fragment; the onion host must be a bare host name ending in ".onion". An
// onion origin as the service URL is accepted only when it is the onion host's.
std::optional<std::string> endpointsProblem(const Endpoints& e);

}  // namespace quillet::platform
