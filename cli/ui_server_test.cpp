// quillet-cli ui's server against the real engine bridge over loopback: who
// may call (token, Host, Origin), calls and replies, the event stream, the
// assets, and stopping with a stream still open.
#include "cli/ui_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/bridge/bridge.h"
#include "net/test_support.h"
#include "src/assets/store.h"

namespace quillet::cli {
namespace {

using nlohmann::json;

// Each test gets a fresh temporary profile, a real EngineHost on it and a UiServer on a
// system-picked port. The backend also keeps a copy of every event sink it hands to the engine, so
// tests can push events of their own through the same path.
class UiServerTest : public ::testing::Test {
 protected:
  // The engine is built before the server because the backend's lambdas reach `engine_` as soon as
  // the server subscribes in its constructor.
  void SetUp() override {
    // As in quillet-cli itself: a peer that closes while we write is an
    // error to handle, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    // mkdtemp fills in the six X's in place and returns null on failure, so the assertion ends
    // SetUp before `dir_` is set.
    char tmpl[] = "/tmp/quillet-ui-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    bridge::EngineHostOptions eo;
    eo.profileDir = dir_;
    engine_ = std::make_unique<bridge::EngineHost>(std::move(eo));
    // Calls go to the engine; events are the engine's plus those the test sends.
    UiBackend backend{[this](std::string call, std::function<void(std::string)> reply) {
                        // Captures `this` rather than the engine, so `engine_` is read at call
                        // time; TearDown destroys the server before the engine.
                        engine_->call(std::move(call), std::move(reply));
                      },
                      [this](std::function<void(std::string)> sink) {
                        std::lock_guard lock(mutex_);
                        // Copied into `sinks_` before the move below, because a moved-from
                        // std::function is empty.
                        sinks_.push_back(sink);
                        // The engine's remover is returned, so the server's unsubscribe acts on
                        // the engine only; the copy in `sinks_` is not removed.
                        return engine_->subscribe(std::move(sink));
                      }};
    // No port given, so 0: the system picks a free one, read back through `port()`.
    server_ = std::make_unique<UiServer>(std::move(backend));
  }
  // Order matters: the server unsubscribes and ends its streams while the engine still exists,
  // then the engine goes, then its profile directory.
  void TearDown() override {
    server_.reset();
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Calls each recorded sink on the test thread, reaching the server's publish exactly as an
  // engine event would.
  void sendEvent(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (auto& s : sinks_) s(text);
  }
  // The one Host value besides "localhost:PORT" that the server's host check accepts.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  // A new client per request with a 10-second read timeout, so a reply that never comes fails the
  // test instead of hanging it.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(10, 0);
    return c;
  }

  std::filesystem::path dir_;
  std::unique_ptr<bridge::EngineHost> engine_;
  std::unique_ptr<UiServer> server_;
  std::mutex mutex_;
  std::vector<std::function<void(std::string)>> sinks_;
};

TEST_F(UiServerTest, UrlCarriesAFreshToken) {
  EXPECT_EQ(server_->url(), "http://" + host() + "/?token=" + server_->token());
  // 32 random bytes give 64 hex digits, all lowercase.
  EXPECT_EQ(server_->token().size(), 64u);
  EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second server with a backend that does nothing; its subscribe returns an empty remover. It
  // binds its own free port.
  UiServer other({[](std::string, std::function<void(std::string)>) {}, [](auto) { return [] {}; }});
  EXPECT_NE(other.token(), server_->token());
  EXPECT_NE(other.port(), server_->port());
}

TEST_F(UiServerTest, OnlyThisPageWithItsTokenReachesTheBridge) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string token = server_->token();
  const std::string port = std::to_string(server_->port());
  std::string wrong = token;
  // Changes only the first digit, so `wrong` has the token's length and differs in content alone.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"token header", "/bridge/call", {{"X-Quillet-Token", token}}, 200},
      {"token in the query", "/bridge/call?token=" + token, {}, 200},
      {"short path", "/bridge?token=" + token, {}, 200},
      {"localhost", "/bridge/call", {{"X-Quillet-Token", token}, {"Host", "localhost:" + port}}, 200},
      {"same origin", "/bridge/call", {{"X-Quillet-Token", token}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {"no token", "/bridge/call", {}, 403},
      {"wrong token", "/bridge/call", {{"X-Quillet-Token", wrong}}, 403},
      {"token prefix", "/bridge/call?token=" + token.substr(0, 32), {}, 403},
      {"empty token", "/bridge/call?token=", {}, 403},
      {"foreign origin", "/bridge/call", {{"X-Quillet-Token", token}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", "/bridge/call", {{"X-Quillet-Token", token}, {"Origin", "null"}}, 403},
      {"origin of another port", "/bridge/call", {{"X-Quillet-Token", token}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"https origin", "/bridge/call", {{"X-Quillet-Token", token}, {"Origin", "https://127.0.0.1:" + port}}, 403},
      {"rebound host name", "/bridge/call", {{"X-Quillet-Token", token}, {"Host", "evil.example:" + port}}, 403},
      {"host without port", "/bridge/call", {{"X-Quillet-Token", token}, {"Host", "127.0.0.1"}}, 403},
      {"host of another port", "/bridge/call", {{"X-Quillet-Token", token}, {"Host", "127.0.0.1:1"}}, 403},
  };
  for (const Case& c : cases) {
    auto r = client().Post(c.path.c_str(), c.headers, ping, "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    // A 200 must carry the engine's own ping reply; a refusal must not carry it.
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r->body), (json{{"id", 1}, {"result", "pong"}})) << c.what;
    } else {
      EXPECT_EQ(r->body.find("pong"), std::string::npos) << c.what;
    }
  }
  // The event stream asks the same.
  auto events = client().Get("/bridge/events", {{"Origin", "http://evil.example"}, {"X-Quillet-Token", token}});
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
  events = client().Get("/bridge/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 403);
  // A foreign host is not even served the page.
  auto page = client().Get("/", {{"Host", "evil.example:" + port}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
}

TEST_F(UiServerTest, BridgeAnswersBadCallsAndRefusesHugeOnes) {
  httplib::Headers h = {{"X-Quillet-Token", server_->token()}};
  // A malformed body still gets 200, because the server passes the text through unchanged and the
  // engine answers with an error object.
  auto r = client().Post("/bridge/call", h, "not json", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(json::parse(r->body).contains("error")) << r->body;
  // Refused from the head: the server answers 413 and drops the rest of the
  // body after a short linger, so a client still writing may instead see the
  // connection close under it. Either way nothing past the cap is read.
  r = client().Post("/bridge/call", h, std::string(2 << 20, ' '), "application/json");
  if (r)
    EXPECT_EQ(r->status, 413);
  else
    EXPECT_TRUE(r.error() == httplib::Error::Write || r.error() == httplib::Error::Read)
        << httplib::to_string(r.error());
}

TEST_F(UiServerTest, ServesTheAssetStore) {
  // The token in the query is ignored here; only bridge paths require it.
  auto page = client().Get("/?token=" + server_->token());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  // The Content-Security-Policy header comes from the asset store's headers, which the server
  // copies into the response.
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("connect-src 'self'"), std::string::npos);
  EXPECT_NE(page->body.find("id=\"root\""), std::string::npos);
  auto robots = client().Get("/robots.txt");
  ASSERT_TRUE(robots);
  EXPECT_EQ(robots->get_header_value("Content-Type"), "text/plain");
  // A route with no file of its own is expected to get the same page as "/".
  auto route = client().Get("/settings");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->body, page->body);
}

TEST_F(UiServerTest, BrotliReadersGetTheStoredBytes) {
  // The client asks without decoding, to see exactly what was sent.
  httplib::Client c("127.0.0.1", server_->port());
  c.set_decompress(false);
  auto plain = c.Get("/assets/main.js");
  ASSERT_TRUE(plain);
  // Accepted forms: "br" as one item of a list, "br" with a nonzero q, and uppercase, which
  // asciiLower folds.
  for (const char* accept : {"gzip, deflate, br", "br;q=1.0", "BR"}) {
    auto br = c.Get("/assets/main.js", {{"Accept-Encoding", accept}});
    ASSERT_TRUE(br);
    EXPECT_EQ(br->get_header_value("Content-Encoding"), "br") << accept;
    EXPECT_EQ(br->body, std::string(assets::lookup("/assets/main.js")->compressed)) << accept;
    EXPECT_EQ(br->get_header_value("Content-Type"), "text/javascript");
  }
  // For "br;q=0" the parameters start with "q=0" and nothing after index 2 is other than '0' or
  // '.', so it counts as refused; "brotli" is not the coding "br".
  for (const char* accept : {"gzip", "br;q=0", "brotli"}) {
    auto other = c.Get("/assets/main.js", {{"Accept-Encoding", accept}});
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_header("Content-Encoding")) << accept;
    EXPECT_EQ(other->body, plain->body) << accept;
  }
  // Both paths serve the same content: the plain body is the stored bytes decompressed.
  EXPECT_EQ(plain->body, *assets::decompress(*assets::lookup("/assets/main.js")));
}

TEST_F(UiServerTest, EventStreamCarriesEventsAndEndsWithTheServer) {
  std::mutex m;
  std::string received;
  std::atomic<bool> ended = false;
  // The stream request blocks until the server closes it, so it runs on its own thread, with a
  // 30-second read timeout as an upper bound.
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(30, 0);
    c.Get(("/events?token=" + server_->token()).c_str(), [&](const char* data, std::size_t n) {
      std::lock_guard lock(m);
      received.append(data, n);
      // Returning true keeps the client reading.
      return true;
    });
    // Set only once Get returns, that is, once the stream has ended.
    ended = true;
  });
  // Polls up to 500 times, 10 ms apart: about 5 seconds in all.
  auto seen = [&](const std::string& s) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(m);
        if (received.find(s) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // The head body is sent as the stream opens, so once it is seen the stream is in the server's
  // list and will get the events published next.
  ASSERT_TRUE(seen(": connected\n\n"));
  sendEvent(R"({"event":"view","n":1})");
  // A line break inside a text cannot end its event early.
  sendEvent("{\"event\":\"x\",\n\"y\":2}");
  EXPECT_TRUE(seen("data: {\"event\":\"view\",\"n\":1}\n\n"));
  // The text is split at its "\n" into two data lines, and only the blank line after them ends the
  // event.
  EXPECT_TRUE(seen("data: {\"event\":\"x\",\ndata: \"y\":2}\n\n"));
  EXPECT_FALSE(ended);
  // Stopping the server ends the stream rather than waiting for the reader.
  server_.reset();
  reader.join();
  EXPECT_TRUE(ended);
}

TEST_F(UiServerTest, RefusesFromTheHeadsBeforeReadingABody) {
  using net::testing::RawClient;
  using net::testing::statusOf;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  // With chunked framing the head declares no length, so a refusal in these cases can only come
  // from the Host, Origin and token checks.
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string token = "X-Quillet-Token: " + server_->token() + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      {"no token", "POST /bridge/call HTTP/1.1\r\n" + host + chunked + "\r\n", 403},
      {"foreign origin",
       "POST /bridge/call HTTP/1.1\r\n" + host + token + chunked + "Origin: http://evil.example\r\n\r\n", 403},
      {"rebound host", "POST /bridge/call HTTP/1.1\r\nHost: evil.example\r\n" + token + chunked + "\r\n", 403},
      {"declared over 1 MiB", "POST /bridge/call HTTP/1.1\r\n" + host + token + "Content-Length: 1048577\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    // Only the head goes out; the refusal comes without any body sent.
    RawClient client(server_->port());
    ASSERT_TRUE(client.send(c.head)) << c.what;
    EXPECT_EQ(statusOf(client.readAll()), c.status) << c.what;
  }
  // With the token, a chunked call is read up to 1 MiB and no further.
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("POST /bridge/call HTTP/1.1\r\n" + host + token + chunked + "\r\n"));
  // A chunk size of hex 10000 is 65536 bytes; 16 such chunks make exactly 1 MiB, the cap, so the
  // single byte sent next goes over it.
  const std::string piece = "10000\r\n" + std::string(65536, ' ') + "\r\n";
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(client.send(piece));
  // The result is not checked: the server may already have stopped reading.
  client.send("1\r\n \r\n");
  // Reads only up to the end of the response head.
  EXPECT_EQ(statusOf(client.readUntil("\r\n\r\n")), 413);
}

TEST_F(UiServerTest, APortInUseIsRefusedNotShared) {
  try {
    // Binds the port the first server already holds; the constructor is expected to throw the
    // exact message below.
    UiServer second({[](std::string, std::function<void(std::string)>) {}, [](auto) { return [] {}; }},
                    server_->port());
    // Reached only if the constructor did not throw.
    ADD_FAILURE() << "a second server shares port " << server_->port();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot listen on 127.0.0.1:" + std::to_string(server_->port()) + ": the port is already in use");
  }
  // The first server still answers every call.
  for (int i = 0; i < 8; ++i) {
    auto r = client().Post("/bridge/call", {{"X-Quillet-Token", server_->token()}}, R"({"id":1,"method":"ping"})",
                           "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(UiServerTest, EventStreamsAndSlowPeersLeaveCallsAnswering) {
  using net::testing::RawClient;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  // Every stream the server takes, and slow peers that send half a head.
  std::vector<std::unique_ptr<RawClient>> held;
  // 16 matches the server's limit on open event streams, so every stream slot is taken.
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<RawClient>(server_->port()));
    held.back()->send("GET /events?token=" + server_->token() + " HTTP/1.1\r\n" + host + "\r\n");
  }
  // 24 connections stop halfway through a head; with 256 connections allowed, these and the
  // streams still leave room for the calls below.
  for (int i = 0; i < 24; ++i) {
    held.push_back(std::make_unique<RawClient>(server_->port()));
    held.back()->send("POST /bridge/call HTTP/1.1\r\n" + host + "Content-Le");
  }
  // Calls are still answered because neither open streams nor stalled heads hold a thread.
  for (int i = 0; i < 8; ++i) {
    auto r = client().Post("/bridge/call", {{"X-Quillet-Token", server_->token()}}, R"({"id":1,"method":"ping"})",
                           "application/json");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(json::parse(r->body), (json{{"id", 1}, {"result", "pong"}}));
  }
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST(UiCommand, FindsTheCommandWordPastTheOptions) {
  EXPECT_TRUE(isUiCommand({"ui"}));
  // Option values are skipped, so "ui-dir" is not mistaken for the command word.
  EXPECT_TRUE(isUiCommand({"--profile", "ui-dir", "ui", "--port", "0"}));
  // An unknown option is skipped on its own, without taking a value.
  EXPECT_TRUE(isUiCommand({"--json", "ui"}));
  // Here "ui" is the value of --profile, so there is no command word at all.
  EXPECT_FALSE(isUiCommand({"--profile", "ui"}));
  EXPECT_FALSE(isUiCommand({"whoami"}));
  EXPECT_FALSE(isUiCommand({}));
}

TEST(UiCommand, RefusesBadOptions) {
  // Each fails in parseUi: 70000 is over 65535, "12x" leaves stoul short of the end, --port lacks
  // its value, "extra" is a second word, and --passcode is not an option.
  for (std::vector<std::string> args : {std::vector<std::string>{"ui", "--port", "70000"},
                                        {"ui", "--port", "12x"},
                                        {"ui", "--port"},
                                        {"ui", "extra"},
                                        {"ui", "--passcode", "x"}}) {
    std::istringstream in;
    std::ostringstream out, err;
    Console console{in, out, err, [](const char*) { return std::nullopt; },
                    [](const std::string&) { return std::nullopt; }};
    // Usage errors return 2 before any profile or engine is opened, and nothing is written to the
    // console's out.
    EXPECT_EQ(runUi(args, console), 2) << args.back();
    EXPECT_TRUE(out.str().empty());
  }
}

}  // namespace
}  // namespace quillet::cli
