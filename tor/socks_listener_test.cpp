#include "tor/socks_listener.h"

#include <gtest/gtest.h>

#include <thread>

#include "tor/test_support.h"

namespace quillet::tor {
namespace {

using namespace testing;

const std::string kOnion = "quilletservicexxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";

std::string reply(const unsigned char (&r)[10]) { return std::string(reinterpret_cast<const char*>(r), 10); }

class SocksListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = startTargetServer(io_.executor());
    upstream_ = std::make_shared<LoopbackUpstream>(std::map<std::string, std::uint16_t>{
        {kOnion, target_}, {"other.onion", target_}, {"unreachable.onion", closedPort()}});
    listener_ = SocksListener::start(io_.executor(), {kOnion, "unreachable.onion"}, upstream_);
  }

  IoThread io_;
  std::uint16_t target_ = 0;
  std::shared_ptr<LoopbackUpstream> upstream_;
  std::shared_ptr<SocksListener> listener_;
};

TEST_F(SocksListenerTest, AllowedHostInAnyCaseRelaysBothWaysWithHalfClose) {
  std::string upper = kOnion;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Client client(listener_->port());
  client.send(kGreeting + connectRequest(upper, 443));
  EXPECT_EQ(client.read(2), kAccepted);
  EXPECT_EQ(client.read(10), kConnectedReply);
  // More than one relay buffer, so the copy loops; the target answers only
  // after our end of stream reached it, and its own end reaches us.
  std::string payload;
  for (int i = 0; i < 50000; ++i) payload += static_cast<char>('a' + i % 26);
  client.send(payload);
  client.halfClose();
  bool ended = false;
  EXPECT_EQ(client.readAll(&ended), "got:" + payload);
  EXPECT_TRUE(ended);
  // The stream is asked for by the name as received.
  EXPECT_EQ(upstream_->requests(), std::vector<std::string>{upper + ":443"});
}

struct RefusalCase {
  const char* name;
  std::string sent;
  std::string expected;  // everything before the listener closes
};

TEST_F(SocksListenerTest, RefusalsGetTheirReplyAndConnectNothing) {
  const std::string notSupported = reply(socks::kNotSupported);
  const std::string notAllowed = reply(socks::kNotAllowed);
  const RefusalCase cases[] = {
      {"only username/password offered", bytes({5, 1, 2}), bytes({5, 0xFF})},
      {"no methods offered", bytes({5, 0}), bytes({5, 0xFF})},
      {"greeting version 4", bytes({4, 1, 0}), bytes({5, 0xFF})},
      {"IPv4 address", kGreeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), kAccepted + notSupported},
      {"IPv6 address", kGreeting + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
       kAccepted + notSupported},
      {"BIND", kGreeting + bytes({5, 2, 0, 3, 1, 'x', 0, 80}), kAccepted + notSupported},
      {"UDP ASSOCIATE", kGreeting + bytes({5, 3, 0, 3, 1, 'x', 0, 80}), kAccepted + notSupported},
      {"request version 4", kGreeting + bytes({4, 1, 0, 3}) + kOnion, kAccepted + notSupported},
      {"unknown address type", kGreeting + bytes({5, 1, 0, 9, 0, 0}), kAccepted + notSupported},
      {"other host", kGreeting + connectRequest("other.onion", 80), kAccepted + notAllowed},
      {"allowed host as a suffix", kGreeting + connectRequest("x" + kOnion, 80), kAccepted + notAllowed},
      {"allowed host with a trailing dot", kGreeting + connectRequest(kOnion + ".", 80), kAccepted + notAllowed},
      {"allowed host with a NUL after it", kGreeting + connectRequest(kOnion + std::string(1, '\0'), 80),
       kAccepted + notAllowed},
      {"empty host", kGreeting + connectRequest("", 80), kAccepted + notAllowed},
      {"invalid UTF-8: no reply", kGreeting + connectRequest(kOnion.substr(1) + "\xff", 80), kAccepted},
      {"overlong UTF-8: no reply", kGreeting + connectRequest("\xc0\xae" + kOnion, 80), kAccepted},
      {"request cut short: no reply", kGreeting + bytes({5, 1, 0, 3, 60}) + "abc", kAccepted},
      {"greeting cut short: no reply", bytes({5, 3, 0}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(listener_->port());
    client.send(c.sent);
    client.halfClose();
    EXPECT_EQ(client.readAll(), c.expected);
  }
  EXPECT_TRUE(upstream_->requests().empty());
}

TEST_F(SocksListenerTest, UpstreamFailureIsHostUnreachable) {
  Client client(listener_->port());
  client.send(kGreeting + connectRequest("unreachable.onion", 80));
  EXPECT_EQ(client.readAll(), kAccepted + reply(socks::kUnreachable));
}

TEST_F(SocksListenerTest, ManyConcurrentStreams) {
  constexpr int kStreams = 64;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      Client client(listener_->port());
      client.send(kGreeting + connectRequest(kOnion, 80));
      if (client.read(12) != kAccepted + kConnectedReply) return;
      std::string payload(1000 + i * 300, static_cast<char>('A' + i % 26));
      client.send(payload);
      client.halfClose();
      if (client.readAll() == "got:" + payload) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kStreams);
}

TEST(SocksHostChecks, Utf8AndCase) {
  EXPECT_TRUE(isValidUtf8("abc.onion"));
  EXPECT_TRUE(isValidUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));  // é € 😀
  const char* invalid[] = {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80",
                           "\xe2\x82"};
  for (const char* s : invalid) EXPECT_FALSE(isValidUtf8(s)) << s;
  EXPECT_TRUE(equalsIgnoringAsciiCase("AbC.Onion", "abc.ONION"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("abc", "abcd"));
  // Only ASCII letters fold: no other byte pairs up.
  EXPECT_FALSE(equalsIgnoringAsciiCase("\xc3\xa9", "\xc3\x89"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("@", "`"));
}

}  // namespace
}  // namespace quillet::tor
