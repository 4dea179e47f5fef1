// The devnet's HTTP layer under hostile framing and slow peers: who may ask
// is decided before the body is read, bodies are capped however they are
// framed, and slow connections are dropped while requests still answer.
#include "devnet/http.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devnet/test_support.h"
#include "net/test_support.h"

namespace quillet::devnet {
namespace {

using namespace std::chrono_literals;
using net::testing::RawClient;
using net::testing::statusOf;

constexpr const char* kAuth = "Basic ZGV2OnNlY3JldA==";

struct Fixture {
  explicit Fixture(std::chrono::milliseconds headTimeout = 10s) {
    HttpSettings settings;
    settings.threads = 2;
    settings.authorization = kAuth;
    settings.headTimeout = headTimeout;
    settings.bodyTimeout = headTimeout;
    http = std::make_unique<HttpServer>(settings);
    http->post("/echo", [this](const Request& r) {
      ++calls;
      return r.body;
    });
    port = http->start("127.0.0.1", 0);
  }
  std::unique_ptr<HttpServer> http;
  int port = 0;
  std::atomic<int> calls = 0;
};

std::string chunkedHead(bool withAuth) {
  return std::string("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n") +
         (withAuth ? std::string("Authorization: ") + kAuth + "\r\n" : "") + "\r\n";
}

TEST(DevnetHttp, ChunkedBodiesAreRefusedBeforeReadingOrAtTheCap) {
  Fixture f;
  {
    // No authorization: answered from the head, the body never read.
    RawClient c(static_cast<std::uint16_t>(f.port));
    ASSERT_TRUE(c.send(chunkedHead(false)));
    std::string answer = c.readAll();
    EXPECT_EQ(statusOf(answer), 401);
    EXPECT_NE(answer.find(R"({"error":"authorization required"})"), std::string::npos) << answer;
  }
  {
    // Authorized, but one chunk past 64 KiB: 413 as JSON, the handler not called.
    RawClient c(static_cast<std::uint16_t>(f.port));
    ASSERT_TRUE(c.send(chunkedHead(true) + "10000\r\n" + std::string(65536, ' ') + "\r\n"));
    c.send("1\r\n \r\n");
    std::string answer = c.readUntil("}");
    EXPECT_EQ(statusOf(answer), 413) << answer;
    EXPECT_NE(answer.find(R"({"error":)"), std::string::npos) << answer;
  }
  {
    RawClient c(static_cast<std::uint16_t>(f.port));
    ASSERT_TRUE(c.send(chunkedHead(true) + "6\r\n{\"a\":1\r\n1\r\n}\r\n0\r\n\r\n"));
    std::string answer = c.readUntil("}");
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_NE(answer.find(R"({"a":1})"), std::string::npos) << answer;
  }
  EXPECT_EQ(f.calls, 1);
}

TEST(DevnetHttp, SlowConnectionsAreDroppedWhileRequestsAnswer) {
  Fixture f(500ms);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawClient>(static_cast<std::uint16_t>(f.port)));
    slow.back()->send(i % 2 ? chunkedHead(true) + "5\r\nab" : "POST /echo HTTP/1.1\r\nHo");
  }
  testing::Client client(f.port, kAuth);
  for (int i = 0; i < 5; ++i) {
    testing::Reply r = client.post("/echo", {{"n", i}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json["n"], i);
  }
  for (auto& c : slow) EXPECT_TRUE(c->closedByPeer());
}

}  // namespace
}  // namespace quillet::devnet
