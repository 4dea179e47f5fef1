// The HTTP transport over real loopback sockets: scope refusal before any
// connection, request and answer forms, failures and cancellation.
#include "client/platform/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "client/platform/endpoints.h"
#include "client/platform/test_support.h"
#include "client/platform/url.h"

namespace quillet::platform {
namespace {

using testing::FixedServer;
using testing::makeRequest;
using testing::Outcome;
using testing::runToEnd;

// The bases cover an https host, an onion host without a port, and a loopback origin with the path
// "/api". The cases test host-case folding, default-port equality, a path prefix only at a slash
// boundary, and the refusal of user names, other schemes, ports and hosts.
TEST(UrlScopeTest, AllowsOnlyTheBasesOrigins) {
  UrlScope scope;
  scope.allow("https://svc.example.org");
  scope.allow("http://abcdefgh.onion");
  scope.allow("http://127.0.0.1:8787/api");
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://svc.example.org/api/relay/v1/config", true},
      {"https://SVC.Example.org/x?y=1", true},
      {"https://svc.example.org:443/x", true},
      {"HTTPS://svc.example.org", true},
      {"http://abcdefgh.onion/api/index/v1/tip", true},
      {"http://abcdefgh.onion:80/", true},
      {"http://127.0.0.1:8787/api", true},
      {"http://127.0.0.1:8787/api/v1/x", true},
      {"http://127.0.0.1:8787/api/../api/x", true},
      // Lookalikes of an allowed base.
      {"https://svc.example.org.evil.com/", false},
      {"https://svc.example.org@evil.com/", false},
      {"https://user:pw@svc.example.org/", false},
      {"https://evil.com/svc.example.org", false},
      {"https://svc.example.org:8443/", false},
      {"http://svc.example.org/", false},
      {"https://abcdefgh.onion/", false},
      {"http://abcdefgh.onion:81/", false},
      {"http://x.abcdefgh.onion/", false},
      {"http://127.0.0.1:87870/api", false},
      {"http://127.0.0.1:8787/apix", false},
      {"http://127.0.0.1:8787/", false},
      {"http://127.0.0.1:8787/api/../admin", false},
      {"http://localhost:8787/api", false},
      {"file:///etc/passwd", false},
      {"ftp://svc.example.org/", false},
      {"svc.example.org/api", false},
      {"", false},
  };
  // Streaming the URL names the failing case.
  for (const auto& c : cases) EXPECT_EQ(scope.check(c.url).has_value(), c.allowed) << c.url;
}

// Only a bare origin passes: a trailing slash, path, query or user name is a problem, and plain
// http is allowed only for loopback or for a matching onion origin.
TEST(EndpointsTest, ServiceUrlMustBeAnHttpsOriginOrLoopbackHttp) {
  auto problem = [](std::string service, std::string onion = "") {
    // The brace list fills the first four fields in order, with the service URL as the first and
    // the fourth.
    return endpointsProblem({service, onion, "", service}).has_value();
  };
  EXPECT_FALSE(problem("https://svc.example.org"));
  EXPECT_FALSE(problem("https://svc.example.org:8443"));
  EXPECT_FALSE(problem("http://127.0.0.1:8787"));
  EXPECT_FALSE(problem("http://localhost:8787"));
  EXPECT_FALSE(problem("http://[::1]:8787"));
  EXPECT_FALSE(problem("https://svc.example.org", "abcdefgh.onion"));
  EXPECT_TRUE(problem("http://svc.example.org"));
  EXPECT_TRUE(problem("http://127.0.0.1.evil.com"));
  EXPECT_TRUE(problem("https://svc.example.org/"));
  EXPECT_TRUE(problem("https://svc.example.org/api"));
  EXPECT_TRUE(problem("https://u@svc.example.org"));
  EXPECT_TRUE(problem("https://svc.example.org?x"));
  EXPECT_TRUE(problem("svc.example.org"));
  EXPECT_TRUE(problem(""));
  // The onion host must be a bare name ending in ".onion": a port, a scheme, another domain or an
  // empty label fails.
  EXPECT_TRUE(problem("https://svc.example.org", "abcdefgh.onion:80"));
  EXPECT_TRUE(problem("https://svc.example.org", "http://abcdefgh.onion"));
  EXPECT_TRUE(problem("https://svc.example.org", "example.com"));
  EXPECT_TRUE(problem("https://svc.example.org", ".onion"));
  // A service reached only through Tor: its own onion origin, plain http.
  EXPECT_FALSE(problem("http://abcdefgh.onion", "abcdefgh.onion"));
  EXPECT_TRUE(problem("http://abcdefgh.onion"));
  EXPECT_TRUE(problem("http://abcdefgh.onion", "other.onion"));
  // Even with the matching onion host, a non-default port makes the plain-http onion service a
  // problem.
  EXPECT_TRUE(problem("http://abcdefgh.onion:8080", "abcdefgh.onion"));
}

// An empty URL, or the build's own URL with a trailing slash, yields the build's endpoints
// unchanged.
TEST(EndpointsTest, ARunTimeServiceGetsAnOnionHostOnlyFromAnOnionUrlAndNeverTheBuiltInSecret) {
  Endpoints built = Endpoints::fromBuild();
  EXPECT_EQ(endpointsForService(""), built);
  EXPECT_EQ(endpointsForService(built.serviceUrl + "/"), built);
  struct Case {
    std::string url, service, onion;
  } cases[] = {
      {"https://svc.example.org/", "https://svc.example.org", ""},
      {"http://127.0.0.1:9", "http://127.0.0.1:9", ""},
      {"http://abcdefgh.onion", "http://abcdefgh.onion", "abcdefgh.onion"},
      {"http://abcdefgh.onion//", "http://abcdefgh.onion", "abcdefgh.onion"},
      {"https://abcdefgh.onion", "https://abcdefgh.onion", ""},  // https origin: an ordinary service URL
      {"http://abcdefgh.onion/api", "http://abcdefgh.onion/api", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Endpoints e = endpointsForService(c.url);
    EXPECT_EQ(e.serviceUrl, c.service);
    EXPECT_EQ(e.siteUrl, built.siteUrl);  // the site belongs to the build
    EXPECT_EQ(e.onionHost, c.onion);
    // A run-time service never carries an authorization value.
    EXPECT_EQ(e.authorization, "");
  }
  EXPECT_TRUE(endpointsForService("http://abcdefgh.onion").onionOnly());
  EXPECT_FALSE(endpointsProblem(endpointsForService("http://abcdefgh.onion")));
  // An onion URL with a path keeps no onion host, so it is not an onion-only service and is
  // reported as a problem.
  EXPECT_TRUE(endpointsProblem(endpointsForService("http://abcdefgh.onion/api")));
}

// Letters, digits and "-_.!~*'()" are kept; every other byte becomes %XX in upper-case hex, and
// each byte at or above 0x80 is encoded separately.
TEST(UrlTest, EncodeUriComponentKeepsOnlyTheUnreservedSet) {
  EXPECT_EQ(encodeUriComponent("mara-42"), "mara-42");
  EXPECT_EQ(encodeUriComponent("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  EXPECT_EQ(encodeUriComponent("!~*'()._"), "!~*'()._");
  EXPECT_EQ(encodeUriComponent("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(encodeUriComponent(".."), "..");
}

// A host that libcurl's IDN conversion refuses is read as written. (libcurl
// 7.88 returns a buffer with that refusal; a sanitizer build reports it as a
// leak unless it is freed.)
TEST(UrlTest, AHostTheIdnConversionRefusesIsReadAsWritten) {
  // The host is expected byte for byte as written, with the port still split off.
  auto u = parseUrl("https://two.e\xd6\xd6xample:8443/a#b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "two.e\xd6\xd6xample");
  EXPECT_EQ(u->port, "8443");
}

// The server answers by target: /big returns 5000 bytes, /missing returns 404, /slow waits 300 ms
// so a cancel can land mid-transfer, and anything else returns {"ok":true}.
class HttpClientTest : public ::testing::Test {
 protected:
  asio::io_context io;

  FixedServer server{[](const FixedServer::Request& r) -> FixedServer::Answer {
    if (r.target == "/big") return {200, std::string(5000, 'x'), "text/plain"};
    if (r.target == "/missing") return {404, "{\"error\":\"nope\"}"};
    if (r.target == "/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return {200, "{}"};
    }
    return {200, "{\"ok\":true}"};
  }};

  // Each client's scope allows only the fixture server's origin.
  HttpClient client(HttpOptions options = {}) {
    UrlScope scope;
    scope.allow(server.url());
    return HttpClient(io.get_executor(), std::move(scope), options);
  }
  Outcome<HttpResponse> fetch(HttpClient& http, HttpRequest r) {
    return runToEnd(io, http.fetch(std::move(r), asio::use_awaitable));
  }
  Outcome<HttpResponse> fetch(HttpClient& http, std::string url) { return fetch(http, makeRequest(url)); }
};

TEST_F(HttpClientTest, GetAsksCachesForAFreshAnswerAndPostSendsTheBodyAsGiven) {
  auto http = client();
  HttpRequest get = makeRequest(server.url() + "/get?x=1");
  get.noStore = true;
  auto a = fetch(http, get);
  ASSERT_TRUE(a.value) << a.message();
  EXPECT_EQ(a.value->status, 200);
  EXPECT_EQ(a.value->body, "{\"ok\":true}");
  ASSERT_NE(a.value->header("x-test"), nullptr);
  EXPECT_EQ(*a.value->header("x-test"), "fixed");

  HttpRequest post = makeRequest(server.url() + "/post", "POST", "{}");
  post.headers = {{"content-type", "application/json"}};
  auto b = fetch(http, post);
  ASSERT_TRUE(b.value) << b.message();

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/get?x=1");
  // These headers come from noStore alone; the request set none of its own.
  EXPECT_EQ(seen[0].headers["cache-control"], "no-cache");
  EXPECT_EQ(seen[0].headers["pragma"], "no-cache");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{}");
  EXPECT_EQ(seen[1].headers["content-type"], "application/json");
  // The Expect header is suppressed, and the POST did not set noStore, so no cache header is
  // added.
  EXPECT_EQ(seen[1].headers.count("expect"), 0u);
  EXPECT_EQ(seen[1].headers.count("cache-control"), 0u);
}

TEST_F(HttpClientTest, AnyStatusIsAnAnswerButFailuresBeforeOneAreErrors) {
  HttpOptions small;
  // 4096 is below /big's 5000 bytes, so that fetch must fail with the size message.
  small.maxBodyBytes = 4096;
  auto http = client(small);
  auto missing = fetch(http, server.url() + "/missing");
  ASSERT_TRUE(missing.value);
  EXPECT_EQ(missing.value->status, 404);
  EXPECT_EQ(missing.value->body, "{\"error\":\"nope\"}");

  auto big = fetch(http, server.url() + "/big");
  EXPECT_FALSE(big.value);
  EXPECT_EQ(big.message(), "answer too large");

  // A port nobody listens on (in scope, so the connection is tried).
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/";
  closed.close();
  UrlScope scope;
  scope.allow(url);
  HttpClient other(io.get_executor(), scope);
  auto refused = fetch(other, url);
  EXPECT_FALSE(refused.value);
  EXPECT_TRUE(refused.error);
  EXPECT_NE(refused.message(), "");
}

// The client sets CURLOPT_PROXY to "" for direct requests; if these variables were honoured, the
// fetch would go to port 1 and fail.
TEST_F(HttpClientTest, ProxiesOfTheEnvironmentAreNotUsed) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto http = client();
  auto a = fetch(http, server.url() + "/");
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(a.value) << a.message();
  EXPECT_EQ(a.value->status, 200);
}

TEST_F(HttpClientTest, CancellationAbortsTheTransfer) {
  auto http = client();
  asio::cancellation_signal signal;
  testing::Outcome<HttpResponse> out;
  http.fetch(makeRequest(server.url() + "/slow"),
             asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, HttpResponse r) {
               out.done = true;
               out.error = e;
               if (!e) out.value = std::move(r);
             }));
  // The emit is posted, so it runs after fetch has started and assigned the slot handler.
  asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(testing::runUntil(io, [&] { return out.done; }));
  ASSERT_TRUE(out.error);
  try {
    std::rethrow_exception(out.error);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }

  // cancelAll reaches transfers already running, and the client stays usable.
  testing::Outcome<HttpResponse> second;
  http.fetch(makeRequest(server.url() + "/slow"), [&](std::exception_ptr e, HttpResponse) {
    second.done = true;
    second.error = e;
  });
  // cancelAll is posted while the second /slow fetch is in flight.
  asio::post(io, [&] { http.cancelAll(); });
  ASSERT_TRUE(testing::runUntil(io, [&] { return second.done; }));
  EXPECT_TRUE(second.error);
  // run clears the cancel-all flag when it reads it, so a fetch submitted afterwards succeeds.
  auto after = fetch(http, server.url() + "/");
  EXPECT_TRUE(after.value) << after.message();
}

TEST_F(HttpClientTest, UrlOutsideTheScopeIsRefusedWithNothingSent) {
  // A listener that must never see a connection.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  std::string port = std::to_string(listener.local_endpoint().port());
  auto http = client();
  // The four URLs: the right host on the wrong port, a different host name, a user-name prefix
  // before another host, and the wrong scheme.
  for (std::string url : {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/api",
                          server.url() + "@127.0.0.1:" + port + "/", "https://127.0.0.1:" + port + "/"}) {
    auto out = fetch(http, url);
    EXPECT_FALSE(out.value) << url;
    EXPECT_EQ(out.message(), "request refused: the address is outside the service") << url;
  }
  // Leaves time for any stray connection to reach the non-blocking listener before accept checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  asio::error_code ec;
  asio::ip::tcp::socket peer(io);
  listener.accept(peer, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a connection reached the listener";
  // The fixture server saw nothing either.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quillet::platform
