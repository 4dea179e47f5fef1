// The request layer: answer rules, the relay and indexer requests against the
// real devnet, and indexer failover across live and dead bases.
#include "client/service/request.h"

#include <gtest/gtest.h>

#include "client/platform/test_support.h"
#include "client/service/indexers.h"

namespace quillet::service {
namespace {

using platform::testing::DevnetProcess;
using platform::testing::FixedServer;
using platform::testing::Outcome;
using platform::testing::runToEnd;
using protocol::Value;

// The ServiceError an outcome ended with, or nothing.
template <class T>
std::optional<ServiceError> serviceError(const Outcome<T>& o) {
  // An outcome with no error gives nothing. Otherwise the stored exception is rethrown only to
  // test its type. Any failure that is not a ServiceError, such as a transport failure, also gives
  // nothing, so the callers' ASSERT_TRUE fails and prints the outcome's message.
  if (!o.error) return std::nullopt;
  try {
    std::rethrow_exception(o.error);
  } catch (const ServiceError& e) {
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

// Members are built in declaration order, so the temporary directory exists before the settings
// database is opened inside it.
struct Fixture {
  platform::testing::TempDir dir;
  platform::SqliteSettings settings{dir.path() / "quillet.db"};
  asio::io_context io;

  // Each call builds a transport on the fixture's io_context and shared settings store. User
  // indexers saved after the transport exists therefore still show up through it, as the last test
  // relies on.
  std::unique_ptr<platform::Transport> transport(const std::string& serviceUrl) {
    return std::make_unique<platform::Transport>(io.get_executor(), platform::Endpoints{serviceUrl, "", "", serviceUrl},
                                                 settings, nullptr);
  }
};

// A service whose answers the test chooses by path.
FixedServer::Answer cannedAnswer(const FixedServer::Request& r) {
  // Targets are matched whole and already carry the /api/relay prefix that relayRequest adds.
  // Every path under /api/index/ answers 503 with a JSON error, and any other path answers 200
  // with {"echo":true}.
  const std::string& t = r.target;
  if (t == "/api/relay/v1/html") return {200, "<html><body>hi</body></html>", "text/html"};
  if (t == "/api/relay/v1/empty200") return {200, ""};
  if (t == "/api/relay/v1/cut") return {200, "{\"a\":"};
  if (t == "/api/relay/v1/credits") return {402, "{\"error\":\"out of credits\"}"};
  if (t == "/api/relay/v1/empty402") return {402, "{}"};
  if (t == "/api/relay/v1/blank-error") return {409, "{\"error\":\"\",\"root\":\"ab\"}"};
  if (t == "/api/relay/v1/html404") return {404, "<h1>Not Found</h1>", "text/html"};
  if (t == "/api/relay/v1/teapot") return {302, "", "text/plain"};
  if (t == "/api/relay/v1/html401") return {401, "<h1>401 Authorization Required</h1>", "text/html"};
  if (t == "/api/relay/v1/html403") return {403, "", "text/plain"};
  if (t == "/api/relay/v1/json401") return {401, "{\"error\":\"authorization required\"}"};
  if (t.rfind("/api/index/", 0) == 0) return {503, "{\"error\":\"indexer down\"}"};
  return {200, "{\"echo\":true}"};
}

// These cases pin how an answer becomes a ServiceError. Non-JSON, cut JSON or an empty body gives
// "service unavailable (status)" and no body, even with 200. JSON with a non-empty error text
// gives that text, and JSON without one gives "error status". A non-JSON 401 or 403 gives
// "unauthorized" or "forbidden".
TEST(RequestTest, AnswerRules) {
  Fixture f;
  FixedServer server(cannedAnswer);
  auto t = f.transport(server.url());
  struct Case {
    const char* path;
    int status;
    const char* message;
    bool hasBody;
  } cases[] = {
      {"/v1/html", 200, "service unavailable (200)", false},
      {"/v1/empty200", 200, "service unavailable (200)", false},
      {"/v1/cut", 200, "service unavailable (200)", false},
      {"/v1/credits", 402, "out of credits", true},
      {"/v1/empty402", 402, "error 402", true},
      {"/v1/blank-error", 409, "error 409", true},
      {"/v1/html404", 404, "service unavailable (404)", false},
      {"/v1/teapot", 302, "service unavailable (302)", false},
      // A refusal of this client is never called an outage.
      {"/v1/html401", 401, "unauthorized", false},
      {"/v1/html403", 403, "forbidden", false},
      {"/v1/json401", 401, "authorization required", true},
  };
  for (const auto& c : cases) {
    auto out = runToEnd(f.io, relayRequest(*t, c.path, std::nullopt));
    auto e = serviceError(out);
    ASSERT_TRUE(e) << c.path << ": " << out.message();
    EXPECT_EQ(e->status, c.status) << c.path;
    EXPECT_EQ(e->message, c.message) << c.path;
    EXPECT_STREQ(e->what(), c.message) << c.path;
    EXPECT_EQ(e->body.has_value(), c.hasBody) << c.path;
  }
  // A blank error text still keeps the parsed body, so a caller can read structured fields such as
  // root from a 409.
  auto conflict = serviceError(runToEnd(f.io, relayRequest(*t, "/v1/blank-error", std::nullopt)));
  ASSERT_TRUE(conflict && conflict->body);
  EXPECT_EQ(conflict->body->getText("root"), "ab");

  // GET asks for no cached answer; POST sends compact JSON ("{}" for an empty
  // object) with the JSON content type.
  auto ok = runToEnd(f.io, relayRequest(*t, "/v1/x", std::nullopt));
  ASSERT_TRUE(ok.value) << ok.message();
  EXPECT_EQ(*ok.value, Value::record({{"echo", true}}));
  // A present body, even an empty record, makes relayRequest send a POST; std::nullopt makes it a
  // GET.
  runToEnd(f.io, relayRequest(*t, "/v1/order/testpay/abc", Value(protocol::Record{})));
  runToEnd(f.io, relayRequest(*t, "/v1/y", Value::record({{"b", Value::array({1, "two"})}, {"a", nullptr}})));
  auto seen = server.requests();
  // Requests are recorded in arrival order, so the last three are the GET and the two POSTs made
  // just above.
  ASSERT_GE(seen.size(), 3u);
  auto& get = seen[seen.size() - 3];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/relay/v1/x");
  EXPECT_EQ(get.headers["cache-control"], "no-cache");
  auto& empty = seen[seen.size() - 2];
  EXPECT_EQ(empty.method, "POST");
  EXPECT_EQ(empty.target, "/api/relay/v1/order/testpay/abc");
  EXPECT_EQ(empty.body, "{}");
  EXPECT_EQ(empty.headers["content-type"], "application/json");
  // Keys come out in the order they were given, b before a, with no spaces and null written as
  // null.
  EXPECT_EQ(seen.back().body, "{\"b\":[1,\"two\"],\"a\":null}");
}

TEST(RequestTest, RelayAndIndexerAgainstTheDevnet) {
  Fixture f;
  DevnetProcess devnet;
  auto t = f.transport(devnet.url());

  auto config = runToEnd(f.io, relayRequest(*t, "/v1/config", std::nullopt));
  ASSERT_TRUE(config.value) << config.message();
  EXPECT_EQ(config.value->getText("tokenPublicKey")->size(), 64u);

  // indexerRequest goes through the indexer bases, which start with the built-in index on the same
  // service. The tip answer must carry an integer daa.
  auto tip = runToEnd(f.io, indexerRequest(*t, "/v1/tip"));
  ASSERT_TRUE(tip.value) << tip.message();
  EXPECT_TRUE(tip.value->getInt("daa").has_value());

  // The devnet's own errors: JSON with an `error` text.
  auto order = serviceError(runToEnd(f.io, relayRequest(*t, "/v1/order/nosuchorder", std::nullopt)));
  ASSERT_TRUE(order);
  EXPECT_EQ(order->status, 404);
  EXPECT_FALSE(order->message.empty());
  // The devnet wrote its own error text, so the generic "error 404" fallback must not appear.
  EXPECT_NE(order->message, "error 404");
  // The account field "zz" is not the 32 bytes of hex the devnet's account handler reads, and the
  // test expects a 400 for it.
  auto bad = serviceError(runToEnd(f.io, relayRequest(*t, "/v1/account", Value::record({{"account", "zz"}}))));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  // The token form with a plain callback.
  std::optional<Value> viaCallback;
  // This overload returns at once and reports through the callback. runUntil drives the io_context
  // until a value arrives; an error leaves viaCallback empty, so the assertion fails.
  relayRequest(*t, "/v1/config", std::nullopt, [&](std::exception_ptr e, Value v) {
    if (!e) viaCallback = std::move(v);
  });
  ASSERT_TRUE(platform::testing::runUntil(f.io, [&] { return viaCallback.has_value(); }));
  EXPECT_EQ(*viaCallback, *config.value);
}

// One attempt without the routing's scope: the bases of this test live on
// several loopback ports.
asio::awaitable<Value> fetchJson(platform::HttpClient& http, std::string url) {
  // readAnswer applies the same answer rules as relayRequest. A 503 carrying error busy therefore
  // comes back as ServiceError(503, "busy") for the failover to judge.
  platform::HttpRequest r;
  r.url = std::move(url);
  r.noStore = true;
  auto op = http.fetch(std::move(r), asio::use_awaitable);
  platform::HttpResponse response = co_await std::move(op);
  co_return readAnswer(response);
}

TEST(FailoverTest, MovesOnPastUnreachableAnd5xxAndStopsAtOtherErrors) {
  Fixture f;
  DevnetProcess devnet;
  FixedServer down([](const FixedServer::Request&) { return FixedServer::Answer{503, "{\"error\":\"busy\"}"}; });
  FixedServer last([](const FixedServer::Request&) { return FixedServer::Answer{200, "{\"daa\":1}"}; });
  // Binding port 0 takes a free loopback port. Closing the acceptor leaves nothing listening
  // there, so a connection to it fails at the network level.
  asio::ip::tcp::acceptor closed(f.io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string unreachable = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  // Under this base the attempt asks the devnet for /api/nothing/v1/tip, which it answers with
  // 404.
  std::string notFound = devnet.url() + "/api/nothing";
  std::string index = devnet.url() + "/api/index";

  platform::UrlScope scope;
  for (const auto& b : {unreachable, down.url(), devnet.url(), last.url()}) scope.allow(b);
  platform::HttpClient http(f.io.get_executor(), scope);
  std::vector<std::string> asked;
  auto attempt = [&](const std::string& base) {
    asked.push_back(base);
    return fetchJson(http, base + "/v1/tip");
  };

  // The unreachable base and the 503 move on, and the devnet index answers, so exactly those three
  // bases are asked.
  auto served = runToEnd(f.io, withFailover<Value>({unreachable, down.url(), index}, attempt));
  ASSERT_TRUE(served.value) << served.message();
  EXPECT_TRUE(served.value->getInt("daa").has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{unreachable, down.url(), index}));

  asked.clear();
  // The 404 from the third base ends the failover: three bases are asked and last gets no request.
  auto stopped = runToEnd(f.io, withFailover<Value>({unreachable, down.url(), notFound, last.url()}, attempt));
  auto e = serviceError(stopped);
  ASSERT_TRUE(e) << stopped.message();
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_TRUE(last.requests().empty());

  // All bases failing: the last failure is the answer.
  auto exhausted = serviceError(runToEnd(f.io, withFailover<Value>({unreachable, down.url()}, attempt)));
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(exhausted->status, 503);
  EXPECT_EQ(exhausted->message, "busy");
  auto none = runToEnd(f.io, withFailover<Value>({}, attempt));
  EXPECT_EQ(none.message(), "no indexer");
}

TEST(FailoverTest, TheTestMovesOnForNetworkFailuresAnd5xxOnly) {
  // Network failures move on, including a plain runtime_error. For a ServiceError the status
  // decides, not the message: 500 and 503 move on, while 499, 404 and 200 do not even when the
  // text reads as an outage. A cancelled operation does not move on.
  auto moves = [](auto e) { return movesToNextIndexer(std::make_exception_ptr(e)); };
  EXPECT_TRUE(moves(platform::TransportError("Tor isn't connected")));
  EXPECT_TRUE(moves(std::runtime_error("connection refused")));
  EXPECT_TRUE(moves(ServiceError(500, "x", std::nullopt)));
  EXPECT_TRUE(moves(ServiceError(503, "service unavailable (503)", std::nullopt)));
  EXPECT_FALSE(moves(ServiceError(499, "x", std::nullopt)));
  EXPECT_FALSE(moves(ServiceError(404, "service unavailable (404)", std::nullopt)));
  EXPECT_FALSE(moves(ServiceError(200, "service unavailable (200)", std::nullopt)));
  EXPECT_FALSE(moves(asio::system_error(asio::error::operation_aborted)));
}

TEST(FailureTextTest, RefusalsSayWhatTheServiceSaidOtherFailuresAreUnreachable) {
  // Only 401 and 403 get the refusal prefix and the status. 402 and 503 pass their message
  // through, AnswerError gives kUnexpectedAnswer, and a transport failure gets kUnreachable with
  // its own text in parentheses.
  EXPECT_EQ(failureText(ServiceError(401, "authorization required", std::nullopt)),
            "the service refused this client: authorization required (401)");
  EXPECT_EQ(failureText(ServiceError(403, "forbidden", std::nullopt)),
            "the service refused this client: forbidden (403)");
  EXPECT_EQ(failureText(ServiceError(402, "out of credits", std::nullopt)), "out of credits");
  EXPECT_EQ(failureText(ServiceError(503, "service unavailable (503)", std::nullopt)), "service unavailable (503)");
  EXPECT_EQ(failureText(AnswerError()), kUnexpectedAnswer);
  EXPECT_EQ(failureText(platform::TransportError("Couldn't connect to server")),
            "the service cannot be reached (Couldn't connect to server)");
}

// Bases come in a fixed order: the service's /api/index first, then the saved user indexers in
// their saved order.
TEST(IndexerRequestTest, BuiltInIndexFirstThenUserIndexersFromTheSetting) {
  Fixture f;
  FixedServer server(cannedAnswer);  // the built-in index answers 503
  auto t = f.transport(server.url());
  asio::ip::tcp::acceptor closed(f.io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string https = "https://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  saveUserIndexers(f.settings, {https, "http://indexertwo.onion"});
  EXPECT_EQ(indexerBases(*t),
            (std::vector<std::string>{server.url() + "/api/index", https, "http://indexertwo.onion"}));
  // The 503 moves on; the https indexer is tried directly and cannot be
  // reached; the onion one needs Tor, which this transport has not: that
  // last failure is the answer.
  auto out = runToEnd(f.io, indexerRequest(*t, "/v1/tip"));
  EXPECT_FALSE(out.value);
  // The message is kTorNeededForOnion, the failure of the last base, and the built-in index was
  // asked exactly once.
  EXPECT_EQ(out.message(), platform::kTorNeededForOnion);
  EXPECT_EQ(server.requests().size(), 1u);

  // Without user indexers the built-in index's own failure is the answer.
  saveUserIndexers(f.settings, {});
  auto alone = serviceError(runToEnd(f.io, indexerRequest(*t, "/v1/tip")));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->status, 503);
  EXPECT_EQ(alone->message, "indexer down");
}

}  // namespace
}  // namespace quillet::service
