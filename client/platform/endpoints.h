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
  // An origin without trailing slash: "https://host[:port]", or "http://" for
  // a loopback host (development services).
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

  // The service base URL followed by the path (plain concatenation; paths
  // begin with "/").
  std::string serviceUrlOf(std::string_view path) const { return serviceUrl + std::string(path); }
  // The onion origin "http://" + onion host, or empty.
  std::string onionUrl() const { return onionHost.empty() ? std::string() : "http://" + onionHost; }
  // Tor can be used: an onion host is configured (the mode is always native).
  bool torAvailable() const { return !onionHost.empty(); }
};

// What is wrong with the endpoints, or nothing when they are usable: the
// service URL must be an origin ("https://host[:port]", or plain "http" only
// for localhost, 127.0.0.0/8 and [::1]) with no user name, path, query or
// fragment; the onion host must be a bare host name ending in ".onion".
std::optional<std::string> endpointsProblem(const Endpoints& e);

}  // namespace quillet::platform
