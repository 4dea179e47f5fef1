// Route request and the Tor connection state, against the real devnet on
// loopback: directly, and through a SOCKS5 server that stands in for the Tor
// tunnel's listener and maps the onion host to the devnet.
#include "client/platform/transport.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client/platform/test_support.h"

namespace quillet::platform {
namespace {

using testing::DevnetProcess;
using testing::makeRequest;
using testing::Outcome;
using testing::runToEnd;
using testing::runUntil;
using testing::Socks5Server;
using testing::TestTunnel;

constexpr const char* kOnion = "quilletdevnetabcdefghijklmnopqrstuvwxyz234567abcdefghi.onion";

class TransportTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  SqliteSettings settings{dir.path() / "quillet.db"};
  DevnetProcess devnet;
  Socks5Server socks{kOnion, devnet.port()};
  TestTunnel tunnel;
  asio::io_context io;
  std::int64_t now = 1'000'000;

  Endpoints endpoints(std::string onion = kOnion) const { return {devnet.url(), onion, "", devnet.url()}; }
  std::unique_ptr<Transport> make(Endpoints e) {
    return std::make_unique<Transport>(io.get_executor(), e, settings, &tunnel, HttpOptions{}, [this] { return now; });
  }
  std::unique_ptr<Transport> make() { return make(endpoints()); }

  HttpRequest config() const { return makeRequest(devnet.url() + "/api/relay/v1/config"); }
  Outcome<HttpResponse> route(Transport& t, HttpRequest r) {
    return runToEnd(io, t.route(std::move(r), asio::use_awaitable));
  }
  // Starts a request and returns its outcome slot, to be run later.
  std::shared_ptr<Outcome<HttpResponse>> start(Transport& t, HttpRequest r) {
    auto out = std::make_shared<Outcome<HttpResponse>>();
    t.route(std::move(r), [out](std::exception_ptr e, HttpResponse v) {
      out->done = true;
      out->error = e;
      if (!e) out->value = std::move(v);
    });
    return out;
  }
  void settle() {
    runUntil(
        io, [] { return false; }, std::chrono::milliseconds(50));
  }
};

TEST_F(TransportTest, TenConcurrentRequestsShareOneStartAndGoThroughTheProxyToTheOnionHost) {
  auto t = make();
  std::vector<std::string> seen;
  auto unsubscribe = t->subscribe([&] { seen.emplace_back(torPhaseName(t->torState().state)); });
  std::vector<std::shared_ptr<Outcome<HttpResponse>>> outs;
  for (int i = 0; i < 10; ++i) {
    HttpRequest r = makeRequest(devnet.url() + "/api/index/v1/buckets?b=1,2&since=" + std::to_string(i));
    outs.push_back(start(*t, r));
  }
  ASSERT_TRUE(runUntil(io, [&] { return tunnel.pending != nullptr; }));
  settle();
  EXPECT_EQ(tunnel.starts, std::vector<std::string>{kOnion});
  EXPECT_EQ(t->torState().state, TorPhase::Connecting);
  EXPECT_TRUE(socks.connects().empty());

  tunnel.complete(socks.port());
  ASSERT_TRUE(
      runUntil(io, [&] { return std::all_of(outs.begin(), outs.end(), [](const auto& o) { return o->done; }); }));
  for (const auto& o : outs) {
    ASSERT_TRUE(o->value) << o->message();
    EXPECT_EQ(o->value->status, 200) << o->value->body;
    EXPECT_NE(o->value->body.find("\"messages\""), std::string::npos) << o->value->body;
  }
  EXPECT_EQ(tunnel.starts.size(), 1u);
  EXPECT_EQ(t->torState(), (TorState{TorPhase::Ready, ""}));
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "ready"}));
  auto connects = socks.connects();
  ASSERT_FALSE(connects.empty());
  for (const auto& c : connects) EXPECT_EQ(c, std::string(kOnion) + ":80");

  // After success every request gets the same port without a new start.
  auto again = route(*t, config());
  ASSERT_TRUE(again.value) << again.message();
  EXPECT_EQ(tunnel.starts.size(), 1u);
  unsubscribe();
}

TEST_F(TransportTest, AFailedStartHoldsOffNewStartsFor30Seconds) {
  auto t = make();
  tunnel.immediate = TorTunnel::Result(std::string("bootstrap stuck at 10%"));
  auto first = route(*t, config());
  EXPECT_EQ(first.message(), "Tor isn't connected");
  EXPECT_EQ(t->torState(), (TorState{TorPhase::Failed, "bootstrap stuck at 10%"}));
  EXPECT_EQ(tunnel.starts.size(), 1u);

  now += kTorRetryHoldOffMs - 1;
  auto held = route(*t, config());
  EXPECT_EQ(held.message(), "Tor isn't connected");
  EXPECT_EQ(tunnel.starts.size(), 1u);  // failed at once, the tunnel was not asked
  EXPECT_EQ(t->torState().state, TorPhase::Failed);
  EXPECT_TRUE(socks.connects().empty());

  now += 1;
  tunnel.immediate = TorTunnel::Result(socks.port());
  auto retried = route(*t, config());
  ASSERT_TRUE(retried.value) << retried.message();
  EXPECT_EQ(retried.value->status, 200);
  EXPECT_EQ(tunnel.starts.size(), 2u);
  EXPECT_EQ(t->torState().state, TorPhase::Ready);
}

TEST_F(TransportTest, SetTorOnClearsTheHoldOffAndStartsAtOnce) {
  auto t = make();
  tunnel.immediate = TorTunnel::Result(std::string("no network"));
  EXPECT_EQ(route(*t, config()).message(), "Tor isn't connected");
  tunnel.immediate.reset();
  t->setTor(true);
  EXPECT_EQ(tunnel.starts.size(), 2u);
  EXPECT_EQ(t->torState().state, TorPhase::Connecting);
  EXPECT_EQ(settings.get(kTorSettingKey), "on");
  tunnel.complete(socks.port());
  ASSERT_TRUE(runUntil(io, [&] { return t->torState().state == TorPhase::Ready; }));
}

TEST_F(TransportTest, TurningTorOffShowsOffUnlessReadyAndThenRequestsGoDirectly) {
  auto t = make();
  auto pending = start(*t, config());
  ASSERT_TRUE(runUntil(io, [&] { return tunnel.pending != nullptr; }));
  t->setTor(false);
  EXPECT_EQ(t->torState().state, TorPhase::Off);
  EXPECT_FALSE(t->torWanted());
  EXPECT_EQ(settings.get(kTorSettingKey), "off");

  // The start still pending runs on; when it succeeds the state is "ready".
  tunnel.complete(socks.port());
  ASSERT_TRUE(runUntil(io, [&] { return pending->done; }));
  ASSERT_TRUE(pending->value) << pending->message();
  EXPECT_EQ(t->torState().state, TorPhase::Ready);
  std::size_t viaProxy = socks.connects().size();
  EXPECT_GE(viaProxy, 1u);

  // "ready" stays "ready" when turned off; requests now go directly.
  t->setTor(false);
  EXPECT_EQ(t->torState().state, TorPhase::Ready);
  auto direct = route(*t, config());
  ASSERT_TRUE(direct.value) << direct.message();
  EXPECT_EQ(socks.connects().size(), viaProxy);

  // On again: the same port, no new start.
  t->setTor(true);
  auto routed = route(*t, config());
  ASSERT_TRUE(routed.value) << routed.message();
  EXPECT_EQ(tunnel.starts.size(), 1u);
}

TEST_F(TransportTest, TurningTorOffWhileFailedShowsOff) {
  auto t = make();
  tunnel.immediate = TorTunnel::Result(std::string("boom"));
  route(*t, config());
  ASSERT_EQ(t->torState().state, TorPhase::Failed);
  t->setTor(false);
  EXPECT_EQ(t->torState(), (TorState{TorPhase::Off, ""}));
  auto direct = route(*t, config());
  ASSERT_TRUE(direct.value) << direct.message();
  EXPECT_EQ(tunnel.starts.size(), 1u);
}

TEST_F(TransportTest, TorWantedFollowsTheSettingAndAvailability) {
  auto t = make();
  EXPECT_TRUE(t->torWanted());  // nothing stored: on
  settings.set(kTorSettingKey, "yes");
  EXPECT_TRUE(t->torWanted());
  settings.set(kTorSettingKey, "OFF");
  EXPECT_TRUE(t->torWanted());
  settings.set(kTorSettingKey, "off");
  EXPECT_FALSE(t->torWanted());

  // Unreadable storage counts as on.
  SqliteSettings broken(dir.path());
  Transport unreadable(io.get_executor(), endpoints(), broken, &tunnel);
  EXPECT_TRUE(unreadable.torWanted());

  // Without an onion host or a tunnel Tor is never wanted and nothing starts.
  settings.set(kTorSettingKey, "on");
  Transport noOnion(io.get_executor(), endpoints(""), settings, &tunnel);
  Transport noTunnel(io.get_executor(), endpoints(), settings, nullptr);
  for (Transport* x : {&noOnion, &noTunnel}) {
    EXPECT_FALSE(x->torAvailable());
    EXPECT_FALSE(x->torWanted());
    auto r = route(*x, config());
    ASSERT_TRUE(r.value) << r.message();
    EXPECT_EQ(x->torState().state, TorPhase::Off);
  }
  EXPECT_TRUE(tunnel.starts.empty());
}

TEST_F(TransportTest, OutOfScopeUrlIsRefusedBeforeTorStartsOrAnythingIsSent) {
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  std::string other = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  auto t = make();
  for (std::string url : {other + "/api/relay/v1/config", std::string("https://indexer.example.org/v1/tip"),
                          std::string("http://other.onion/v1/tip")}) {
    auto r = route(*t, makeRequest(url));
    EXPECT_EQ(r.message(), "request refused: the address is outside the service") << url;
  }
  EXPECT_TRUE(tunnel.starts.empty());
  EXPECT_TRUE(socks.connects().empty());
  asio::error_code ec;
  asio::ip::tcp::socket peer(io);
  listener.accept(peer, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

constexpr const char* kUserOnion = "userindexerabcdefghijklmnopqrstuvwxyz234567abcdefghijk.onion";
constexpr const char* kRefused = "request refused: the address is outside the service";

// The user's indexers with Tor on: admitted exactly as stored and sent
// through the tunnel (an https one unchanged, at its own port), without the
// service's credential; the scope and the tunnel's targets follow the list.
TEST_F(TransportTest, UserIndexersAreReachedExactlyAsStoredThroughTor) {
  testing::FixedServer indexer([](const testing::FixedServer::Request&) {
    return testing::FixedServer::Answer{200, "{\"daa\":7}"};
  });
  Socks5Server proxy({{kOnion, devnet.port()}, {kUserOnion, indexer.port()}});
  tunnel.immediate = TorTunnel::Result(proxy.port());
  Endpoints e = endpoints();
  e.authorization = "Basic c2VydmljZTpzZWNyZXQ=";
  auto t = make(e);
  const std::string onionBase = std::string("http://") + kUserOnion + "/api/index";
  settings.set(kIndexersSettingKey, "[\"https://indexer.example.org\",\"" + onionBase + "\"]");

  auto served = route(*t, makeRequest(onionBase + "/v1/tip"));
  ASSERT_TRUE(served.value) << served.message();
  EXPECT_EQ(served.value->body, "{\"daa\":7}");
  ASSERT_EQ(indexer.requests().size(), 1u);
  EXPECT_EQ(indexer.requests()[0].target, "/api/index/v1/tip");
  EXPECT_EQ(indexer.requests()[0].headers.count("authorization"), 0u);
  EXPECT_EQ(tunnel.targets, (std::vector<TorTarget>{{"indexer.example.org", 443}, {kUserOnion, 80}}));

  // Unchanged, through the tunnel, at 443 (this proxy cannot reach it).
  EXPECT_EQ(route(*t, makeRequest("https://indexer.example.org/v1/tip")).message(), kTorNotConnected);
  // The service itself still works beside them.
  auto config = route(*t, makeRequest(devnet.url() + "/api/relay/v1/config"));
  ASSERT_TRUE(config.value) << config.message();
  EXPECT_EQ(config.value->status, 200);

  // Nothing else: another onion, another path or port of a listed host, the
  // same host over plain http, an unlisted https host.
  for (std::string url :
       {std::string("http://other.onion/api/index/v1/tip"), std::string("http://") + kUserOnion + "/api/other/v1/tip",
        std::string("http://") + kUserOnion + ":8080/api/index/v1/tip",
        std::string("https://indexer.example.org:8443/v1/tip"), std::string("http://indexer.example.org/v1/tip"),
        std::string("https://evil.example.org/")})
    EXPECT_EQ(route(*t, makeRequest(url)).message(), kRefused) << url;
  EXPECT_EQ(proxy.connects(), (std::vector<std::string>{std::string(kUserOnion) + ":80", "indexer.example.org:443",
                                                        std::string(kOnion) + ":80"}));
  EXPECT_EQ(tunnel.targetChanges, 1);  // the list was read again, but had not changed

  // The onion indexer removed: refused from now on, and the tunnel follows.
  settings.set(kIndexersSettingKey, "[\"https://indexer.example.org\"]");
  EXPECT_EQ(route(*t, makeRequest(onionBase + "/v1/tip")).message(), kRefused);
  EXPECT_EQ(tunnel.targets, (std::vector<TorTarget>{{"indexer.example.org", 443}}));
  EXPECT_EQ(indexer.requests().size(), 1u);
}

// With Tor off an https indexer is reached directly; an onion one is never
// sent, and says why.
TEST_F(TransportTest, WithTorOffAnHttpsIndexerGoesDirectlyAndAnOnionOneNeedsTor) {
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  const std::string https = "https://127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  settings.set(kIndexersSettingKey, "[\"" + https + "\",\"http://" + kUserOnion + "\"]");
  settings.set(kTorSettingKey, "off");
  auto t = make();

  EXPECT_EQ(route(*t, makeRequest(std::string("http://") + kUserOnion + "/v1/tip")).message(), kTorNeededForOnion);
  auto pending = start(*t, makeRequest(https + "/v1/tip"));
  asio::ip::tcp::socket peer(io);
  ASSERT_TRUE(runUntil(io, [&] {
    asio::error_code ec;
    listener.accept(peer, ec);
    return !ec;
  }));
  peer.close();  // no TLS here: the request fails, after it was sent directly
  ASSERT_TRUE(runUntil(io, [&] { return pending->done; }));
  EXPECT_TRUE(pending->error);
  EXPECT_NE(pending->message(), kRefused);
  EXPECT_TRUE(tunnel.starts.empty());
  EXPECT_TRUE(socks.connects().empty());
}

TEST_F(TransportTest, AnOnionOnlyServiceGoesThroughTorWhateverTheSettingAndNeverDirectly) {
  const std::string origin = std::string("http://") + kOnion;
  settings.set(kTorSettingKey, "off");
  auto t = make({origin, kOnion, "", origin});
  EXPECT_TRUE(t->torWanted());
  tunnel.immediate = TorTunnel::Result(socks.port());
  auto r = route(*t, makeRequest(origin + "/api/relay/v1/config"));
  ASSERT_TRUE(r.value) << r.message();
  EXPECT_EQ(r.value->status, 200);
  EXPECT_EQ(socks.connects(), std::vector<std::string>{std::string(kOnion) + ":80"});

  // No tunnel: nothing is sent, and the name is never resolved.
  Transport without(io.get_executor(), {origin, kOnion, "", origin}, settings, nullptr);
  auto refused = route(without, makeRequest(origin + "/api/relay/v1/config"));
  EXPECT_EQ(refused.message(), kTorNotConnected);
  EXPECT_EQ(socks.connects().size(), 1u);
}

TEST_F(TransportTest, AFailureInsideTheTunnelIsTorIsntConnected) {
  // A proxy that refuses the stream (as the listener does when tor is gone or
  // cannot reach the service), and a proxy port nobody listens on.
  Socks5Server refusing("some-other.onion", devnet.port());
  std::uint16_t closed = 0;
  {
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  for (std::uint16_t port : {refusing.port(), closed}) {
    SCOPED_TRACE(port);
    TestTunnel fixed;
    fixed.immediate = TorTunnel::Result(port);
    Transport t(io.get_executor(), endpoints(), settings, &fixed);
    auto r = route(t, config());
    EXPECT_EQ(r.message(), kTorNotConnected);
    EXPECT_EQ(t.torState().state, TorPhase::Ready);
  }
}

TEST(TransportAuthorizationTest, TheConfiguredValueReplacesAnyGivenAndReachesTheService) {
  testing::TempDir dir;
  std::string value = "Basic cXVpbGxldDpkZXZuZXQ=";
  std::ofstream(dir.path() / "auth") << value << "\n";
  DevnetProcess devnet({"--authorization-file", (dir.path() / "auth").string()});
  SqliteSettings settings(dir.path() / "quillet.db");
  asio::io_context io;

  Transport with(io.get_executor(), {devnet.url(), "", value, devnet.url()}, settings, nullptr);
  HttpRequest r = makeRequest(devnet.url() + "/api/relay/v1/config");
  r.headers = {{"Authorization", "Basic d3Jvbmc6d3Jvbmc="}};
  auto ok = runToEnd(io, with.route(r, asio::use_awaitable));
  ASSERT_TRUE(ok.value) << ok.message();
  EXPECT_EQ(ok.value->status, 200) << ok.value->body;

  Transport without(io.get_executor(), {devnet.url(), "", "", devnet.url()}, settings, nullptr);
  auto refused = runToEnd(io, without.route(makeRequest(devnet.url() + "/api/relay/v1/config"), asio::use_awaitable));
  ASSERT_TRUE(refused.value) << refused.message();
  EXPECT_EQ(refused.value->status, 401);
}

// A server that takes the request and never answers fails it after the
// stall time-out, as a transport failure (retried later), instead of holding
// the caller for good.
TEST(TransportStallTest, AServerThatNeverAnswersFailsTheRequest) {
  testing::ServerThread server;
  asio::ip::tcp::acceptor acceptor(server.io(), {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;  // used on the server's thread only
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](std::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  accept();
  server.startThread();
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  testing::TempDir dir;
  SqliteSettings settings{dir.path() / "quillet.db"};
  asio::io_context io;
  HttpOptions options;
  options.stallTimeout = std::chrono::seconds(1);
  Transport t(io.get_executor(), Endpoints{url, "", "", url}, settings, nullptr, options, [] { return 0; });
  // runToEnd gives up (and throws) after a minute: without the time-out the
  // request would never end.
  auto out = runToEnd(io, t.route(makeRequest(url + "/api/relay/v1/config"), asio::use_awaitable));
  EXPECT_TRUE(out.error);
  EXPECT_NE(out.message(), "");
  asio::post(server.io(), [&] {
    acceptor.close();
    held.clear();
  });
  server.stopThread();
}

TEST(TransportEndpointsTest, InvalidEndpointsAreRefused) {
  testing::TempDir dir;
  SqliteSettings settings(dir.path() / "quillet.db");
  asio::io_context io;
  EXPECT_THROW(Transport(io.get_executor(), {"http://service.example.org", "", "", ""}, settings, nullptr),
               std::invalid_argument);
}

}  // namespace
}  // namespace quillet::platform
