/*
 * Validates endpoints and builds them for a chosen service. endpointsForService returns the
 * build's endpoints or a fresh set for another URL, left unchecked, so callers pass the result to
 * endpointsProblem before use.
 */
#include "client/platform/endpoints.h"

#include "client/platform/url.h"

namespace quillet::platform {

std::optional<std::string> endpointsProblem(const Endpoints& e) {
  auto u = parseUrl(e.serviceUrl);
  if (!u) return "the service URL \"" + e.serviceUrl + "\" is not an absolute URL";
  // Plain http passes only on loopback or when the service URL is the onion origin itself.
  if (u->scheme != "https" && !(u->scheme == "http" && isLoopbackHost(u->host)) && !e.onionOnly())
    return "the service URL must use https (plain http only on this machine's loopback or an onion)";
  if (u->hasUser || u->hasQuery || u->hasFragment || u->path != "/" || e.serviceUrl.back() == '/' ||
      e.serviceUrl != u->origin())
    return "the service URL must be an origin like https://host[:port], without trailing slash";
  if (!e.onionHost.empty()) {
    auto o = parseUrl("http://" + e.onionHost);
    // The origin comparison rejects a scheme, port or path in the onion host; the length check
    // requires a name before ".onion".
    if (!o || o->origin() != "http://" + e.onionHost || e.onionHost.size() <= 6 ||
        e.onionHost.substr(e.onionHost.size() - 6) != ".onion")
      return "the onion host must be a lower-case host name ending in .onion, without scheme or port";
  }
  return std::nullopt;
}

Endpoints endpointsForService(std::string url) {
  Endpoints built = Endpoints::fromBuild();
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes go first, so "///" also yields the build's endpoints.
  if (url.empty() || url == built.serviceUrl) return built;
  Endpoints e;
  e.serviceUrl = url;
  // The site (terms, invites) belongs to the build, not to a service; the
  // built-in authorization and onion host belong to the built-in service.
  e.siteUrl = built.siteUrl;
  if (auto u = parseUrl(url); u && u->scheme == "http" && u->host.ends_with(".onion") && u->origin() == url)
    e.onionHost = u->host;
  return e;
}

}  // namespace quillet::platform
