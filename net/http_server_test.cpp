// The server over loopback: refusing before the body, capping bodies however
// they are framed, dropping slow peers while calls still answer, bounded
// connections, late answers, event streams, and never sharing a port.
#include "net/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "net/test_support.h"

namespace quillet::net {
namespace {

using testing::RawClient;
using testing::statusOf;
using namespace std::chrono_literals;

// Echoes the body; "/later" answers from another thread after 200 ms;
// "/stream" opens an event stream. Requests need "X-Key: k".
class Server {
 public:
  explicit Server(ServerLimits limits = {}) {
    server_ = std::make_unique<HttpServer>(
        limits,
        [](const RequestHead& head, const asio::ip::address&) -> std::optional<Response> {
          if (head.header("x-key") == "k") return std::nullopt;
          Response r;
          r.status = 403;
          r.body = "no key";
          return r;
        },
        [this](Request req, Responder respond) {
          ++handled;
          if (req.path == "/later") {
            std::thread([respond] {
              std::this_thread::sleep_for(200ms);
              respond(Response{200, "text/plain", {}, "late"});
            }).detach();
          } else if (req.path == "/stream") {
            Response head{200, "text/event-stream", {}, ": open\n\n"};
            stream = respond.stream(head, ": beat\n\n", 50ms, [this] { streamClosed = true; });
          } else {
            respond(Response{200, "text/plain", {}, req.body});
          }
        });
    port = server_->listen("127.0.0.1", 0);
  }
  HttpServer& server() { return *server_; }

  std::uint16_t port = 0;
  std::atomic<int> handled = 0;
  std::shared_ptr<EventStream> stream;
  std::atomic<bool> streamClosed = false;

 private:
  std::unique_ptr<HttpServer> server_;
};

std::string head(const std::string& requestLine, const std::string& more = "X-Key: k\r\n") {
  return requestLine + "\r\nHost: 127.0.0.1\r\n" + more + "\r\n";
}

std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

TEST(HttpServer, RefusesFromTheHeadBeforeReadingTheBody) {
  ServerLimits limits;
  limits.maxBodyBytes = 1024;
  Server s(limits);
  struct Case {
    const char* what;
    std::string head;
    int status;
  } cases[] = {
      {"no key, chunked", head("POST /x HTTP/1.1", "Transfer-Encoding: chunked\r\n"), 403},
      {"no key, declared length", head("POST /x HTTP/1.1", "Content-Length: 100000000\r\n"), 403},
      {"declared length over the cap", head("POST /x HTTP/1.1", "X-Key: k\r\nContent-Length: 1025\r\n"), 413},
      {"both framings", head("POST /x HTTP/1.1", "X-Key: k\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"),
       400},
      {"unknown coding", head("POST /x HTTP/1.1", "X-Key: k\r\nTransfer-Encoding: gzip\r\n"), 501},
      {"unknown expectation", head("POST /x HTTP/1.1", "X-Key: k\r\nContent-Length: 3\r\nExpect: magic\r\n"), 417},
      {"malformed head", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    // Only the head is sent: the answer must come without any body.
    RawClient client(s.port);
    ASSERT_TRUE(client.send(c.head)) << c.what;
    std::string answer = client.readAll();
    EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
  }
  EXPECT_EQ(s.handled, 0);
}

TEST(HttpServer, CapsChunkedBodiesAndReadsThoseWithin) {
  ServerLimits limits;
  limits.maxBodyBytes = 1024;
  Server s(limits);
  {
    // Within the cap, in pieces, and a second request on the same connection.
    RawClient client(s.port);
    std::string request = head("POST /x HTTP/1.1", "X-Key: k\r\nTransfer-Encoding: chunked\r\n") +
                          chunk(std::string(1000, 'a')) + chunk(std::string(24, 'b')) + "0\r\n\r\n";
    ASSERT_TRUE(client.send(request +
                            head("POST /x HTTP/1.1", "X-Key: k\r\nContent-Length: 2\r\nConnection: close\r\n") + "ok"));
    std::string answers = client.readAll();
    EXPECT_EQ(statusOf(answers), 200) << answers.substr(0, 200);
    EXPECT_NE(answers.find(std::string(1000, 'a') + std::string(24, 'b')), std::string::npos);
    EXPECT_EQ(answers.substr(answers.size() - 4), "\r\nok");
  }
  {
    // One byte over: refused at the chunk that passes the cap, with chunks
    // still coming, and the handler never sees it.
    RawClient client(s.port);
    ASSERT_TRUE(client.send(head("POST /x HTTP/1.1", "X-Key: k\r\nTransfer-Encoding: chunked\r\n") +
                            chunk(std::string(1024, 'a'))));
    int before = s.handled;
    client.send(chunk("b"));
    for (int i = 0; i < 50; ++i) client.send(chunk(std::string(1000, 'c')));
    EXPECT_EQ(statusOf(client.readUntil("\r\n\r\n")), 413);
    EXPECT_EQ(s.handled, before);
  }
}

TEST(HttpServer, DropsSlowPeersWhileCallsStillAnswer) {
  ServerLimits limits;
  limits.headTimeout = 500ms;
  limits.bodyTimeout = 500ms;
  Server s(limits);
  // Forty peers: silent ones, ones dribbling a head, ones stalling in a body.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawClient>(s.port));
    if (i % 3 == 1) slow.back()->send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Ke");
    if (i % 3 == 2) slow.back()->send(head("POST /x HTTP/1.1", "X-Key: k\r\nContent-Length: 100\r\n") + "partial");
  }
  // Calls answer while they are held.
  for (int i = 0; i < 5; ++i) {
    RawClient call(s.port);
    ASSERT_TRUE(call.send(head("POST /x HTTP/1.1", "X-Key: k\r\nContent-Length: 4\r\nConnection: close\r\n") + "ping"));
    std::string answer = call.readAll();
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_EQ(answer.substr(answer.size() - 4), "ping");
  }
  // And the slow ones are closed by the server (well within the 20 s the
  // client waits), having cost no handler call.
  for (auto& c : slow) EXPECT_TRUE(c->closedByPeer());
}

TEST(HttpServer, BoundsConnectionsPerPeer) {
  ServerLimits limits;
  limits.maxConnectionsPerPeer = 4;
  Server s(limits);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawClient>(s.port));
  RawClient extra(s.port);  // the kernel accepts it; the server closes it
  EXPECT_TRUE(extra.closedByPeer());
  held.pop_back();
  // A slot freed is a slot usable again (the close reaches the server soon).
  for (int attempt = 0; attempt < 100; ++attempt) {
    RawClient again(s.port);
    again.send(head("GET /x HTTP/1.1", "X-Key: k\r\nConnection: close\r\n"));
    if (statusOf(again.readAll()) == 200) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no connection was served after one was freed";
}

TEST(HttpServer, LateAnswersHoldNoThread) {
  Server s;
  RawClient waiting(s.port);
  ASSERT_TRUE(waiting.send(head("GET /later HTTP/1.1")));
  // The server's one thread serves others meanwhile.
  RawClient other(s.port);
  ASSERT_TRUE(other.send(head("GET /now HTTP/1.1", "X-Key: k\r\nConnection: close\r\n")));
  EXPECT_EQ(statusOf(other.readAll()), 200);
  std::string late = waiting.readUntil("late");
  EXPECT_EQ(statusOf(late), 200);
  EXPECT_EQ(late.substr(late.size() - 4), "late");
}

TEST(HttpServer, EventStreamsCarryEventsAndHeartbeatsUntilThePeerLeaves) {
  Server s;
  {
    RawClient reader(s.port);
    ASSERT_TRUE(reader.send(head("GET /stream HTTP/1.1")));
    std::string got = reader.readUntil(": open");
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
    for (int i = 0; i < 100 && !s.stream; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(s.stream);
    EXPECT_TRUE(s.stream->send("data: 1\n\n"));
    got += reader.readUntil("data: 1\n\n");
    EXPECT_NE(got.find("9\r\ndata: 1\n\n\r\n"), std::string::npos);
    got += reader.readUntil(": beat");
    EXPECT_NE(got.find(": beat"), std::string::npos);
    EXPECT_FALSE(s.streamClosed);
  }
  // The reader left: the stream ends and says so.
  for (int i = 0; i < 500 && !s.streamClosed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s.streamClosed);
  EXPECT_FALSE(s.stream->send("data: 2\n\n"));
}

TEST(HttpServer, NeverSharesAPort) {
  // A listener that allows port sharing, as some HTTP libraries set it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  const std::uint16_t port = ntohs(at.sin_port);

  HttpServer server({}, nullptr, [](Request, Responder r) { r(Response{}); });
  try {
    server.listen("127.0.0.1", port);
    ADD_FAILURE() << "bound a port another socket listens on";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("already in use"), std::string::npos) << e.what();
  }
  ::close(fd);
}

}  // namespace
}  // namespace quillet::net
