/*
 * Exercises SocksListener end to end over loopback sockets. SetUp starts a target server that
 * answers "got:" plus everything it read once the client half-closes. It then builds a
 * LoopbackUpstream that maps host names to loopback ports and logs every stream it is asked for,
 * and finally starts the listener with its allowed host:port pairs. Each test drives a blocking
 * Client through the SOCKS5 handshake and then checks three things: the exact reply bytes, the
 * relayed data, and the upstream's request log. The bounds tests build their own listener with
 * tighter SocksLimits, one of them forking a second process to flood the handshake slots.
 */
#include "tor/socks_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tor/test_support.h"

namespace quillet::tor {
namespace {

using namespace testing;

// The fixture's allowed host; it also keys the upstream map, so a request that passes the
// listener's filter reaches the target server.
const std::string kOnion = "quilletservicexxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";

// Turns a 10-byte SOCKS reply array into a string comparable with what Client reads; the
// reference-to-array parameter binds only arrays of exactly 10 bytes.
std::string reply(const unsigned char (&r)[10]) { return std::string(reinterpret_cast<const char*>(r), 10); }

class SocksListenerTest : public ::testing::Test {
 protected:
  // Order matters: the target port must exist before the upstream maps names to it, and the
  // upstream before the listener that calls it. other.onion is routable upstream but not allowed,
  // so requests for it show that the listener's own filter refuses; unreachable.onion is allowed
  // at port 80 but routes to a closed port.
  void SetUp() override {
    target_ = startTargetServer(io_.executor());
    upstream_ = std::make_shared<LoopbackUpstream>(std::map<std::string, std::uint16_t>{
        {kOnion, target_}, {"other.onion", target_}, {"unreachable.onion", closedPort()}});
    listener_ = SocksListener::start(io_.executor(), {{kOnion, 443}, {"unreachable.onion", 80}}, upstream_);
  }

  // Declared first, so destroyed last: listener_ and upstream_ are released while the io thread
  // still runs.
  IoThread io_;
  std::uint16_t target_ = 0;
  std::shared_ptr<LoopbackUpstream> upstream_;
  std::shared_ptr<SocksListener> listener_;
};

TEST_F(SocksListenerTest, AllowedHostInAnyCaseRelaysBothWaysWithHalfClose) {
  std::string upper = kOnion;
  // Casting to unsigned char keeps toupper's argument in range for every byte value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Client client(listener_->port());
  client.send(kGreeting + connectRequest(upper, 443));
  EXPECT_EQ(client.read(2), kAccepted);
  EXPECT_EQ(client.read(10), kConnectedReply);
  // More than one relay buffer, so the copy loops; the target answers only
  // after our end of stream reached it, and its own end reaches us.
  std::string payload;
  // 50000 bytes cycling through a..z; since the target answers only at end of stream, its reply
  // shows that the whole payload crossed in order.
  for (int i = 0; i < 50000; ++i) payload += static_cast<char>('a' + i % 26);
  client.send(payload);
  // Without the half-close the target would keep reading, and readAll would give up only after the
  // client's 10 s receive timeout.
  client.halfClose();
  bool ended = false;
  EXPECT_EQ(client.readAll(&ended), "got:" + payload);
  // ended is true only when the read finished with eof, so the target's shutdown reached the
  // client as a clean end rather than a reset or timeout.
  EXPECT_TRUE(ended);
  // The stream is asked for by the name as received.
  EXPECT_EQ(upstream_->requests(), std::vector<std::string>{upper + ":443"});
}

// One connection's bytes and the exact bytes expected back before the listener closes it.
struct RefusalCase {
  const char* name;
  std::string sent;
  std::string expected;  // everything before the listener closes
};

TEST_F(SocksListenerTest, RefusalsGetTheirReplyAndConnectNothing) {
  const std::string notSupported = reply(socks::kNotSupported);
  const std::string notAllowed = reply(socks::kNotAllowed);
  // Greetings without version 5 or without the no-auth method get 5, 0xFF; after an accepted
  // greeting, other commands, versions and address types get kNotSupported, while names get
  // kNotAllowed unless they equal an allowed host at its own port, ignoring only ASCII case. Bad
  // UTF-8 and truncated input end with a close and no reply; "request cut short" declares 60 name
  // bytes but sends 3.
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
      {"allowed host at another port", kGreeting + connectRequest(kOnion, 80), kAccepted + notAllowed},
      {"other allowed host at the first one's port", kGreeting + connectRequest("unreachable.onion", 443),
       kAccepted + notAllowed},
      {"allowed host as a suffix", kGreeting + connectRequest("x" + kOnion, 443), kAccepted + notAllowed},
      {"allowed host with a trailing dot", kGreeting + connectRequest(kOnion + ".", 443), kAccepted + notAllowed},
      {"allowed host with a NUL after it", kGreeting + connectRequest(kOnion + std::string(1, '\0'), 443),
       kAccepted + notAllowed},
      {"empty host", kGreeting + connectRequest("", 443), kAccepted + notAllowed},
      {"invalid UTF-8: no reply", kGreeting + connectRequest(kOnion.substr(1) + "\xff", 80), kAccepted},
      {"overlong UTF-8: no reply", kGreeting + connectRequest("\xc0\xae" + kOnion, 80), kAccepted},
      {"request cut short: no reply", kGreeting + bytes({5, 1, 0, 3, 60}) + "abc", kAccepted},
      {"greeting cut short: no reply", bytes({5, 3, 0}), ""},
  };
  // Each case uses a fresh connection; the half-close lets a truncated handshake end by eof
  // instead of waiting for a time-out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(listener_->port());
    client.send(c.sent);
    client.halfClose();
    EXPECT_EQ(client.readAll(), c.expected);
  }
  // Checked once after every case: an empty log means no refusal reached the upstream, not even
  // other.onion, which the upstream could have routed.
  EXPECT_TRUE(upstream_->requests().empty());
}

// unreachable.onion passes the allow list, but the upstream's connect to closedPort fails and
// throws, and that failure becomes the kUnreachable reply.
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
      client.send(kGreeting + connectRequest(kOnion, 443));
      // Both replies are read as one 12-byte block; a stream that fails here returns without
      // counting, so the final count shows the failure.
      if (client.read(12) != kAccepted + kConnectedReply) return;
      // Sizes run from 1000 up to 1000 + 63 * 300 = 19900 bytes with a letter per stream, so
      // streams crossed inside the listener would not match.
      std::string payload(1000 + i * 300, static_cast<char>('A' + i % 26));
      client.send(payload);
      client.halfClose();
      if (client.readAll() == "got:" + payload) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kStreams);
}

// A handshake that stalls is closed; one that finishes in time relays.
TEST(SocksListenerBounds, StalledHandshakesAreClosed) {
  IoThread io;
  auto upstream = std::make_shared<LoopbackUpstream>(
      std::map<std::string, std::uint16_t>{{kOnion, startTargetServer(io.executor())}});
  SocksLimits limits;
  // 300 ms, short enough that the four stalled connections below end quickly.
  limits.handshakeTimeout = std::chrono::milliseconds(300);
  auto listener = SocksListener::start(io.executor(), {{kOnion, 80}}, upstream, limits);
  // Four stall points: nothing sent, one byte of greeting, a full greeting, and a greeting plus a
  // request cut short.
  for (std::string sent : {std::string(), bytes({5}), kGreeting, kGreeting + bytes({5, 1, 0, 3, 60}) + "abc"}) {
    Client stalled(listener->port());
    stalled.send(sent);
    bool ended = false;
    std::string got = stalled.readAll(&ended);  // the client itself would wait 10 s
    EXPECT_TRUE(ended) << sent.size();
    // The empty and one-byte cases never complete a greeting, so nothing comes back; the other two
    // got the greeting answer before being closed.
    EXPECT_EQ(got, sent.empty() || sent.size() == 1 ? "" : kAccepted) << sent.size();
  }
  Client good(listener->port());
  good.send(kGreeting + connectRequest(kOnion, 80));
  EXPECT_EQ(good.read(12), kAccepted + kConnectedReply);
  // Relays are not handshakes: a quiet one outlives the handshake time.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  good.send("late");
  good.halfClose();
  EXPECT_EQ(good.readAll(), "got:late");
}

// Stalled handshakes from another program fill the bound; its further
// connections are closed at once, while this process's own request is
// served from the reserve.
TEST(SocksListenerBounds, AFloodFromAnotherProgramLeavesTheReserve) {
  IoThread io;
  auto upstream = std::make_shared<LoopbackUpstream>(
      std::map<std::string, std::uint16_t>{{kOnion, startTargetServer(io.executor())}});
  SocksLimits limits;
  // The test expects the forked program to see exactly 4 of its 8 connections closed, while a
  // request from this process still gets through.
  limits.maxHandshakes = 4;
  limits.reserve = 2;
  auto listener = SocksListener::start(io.executor(), {{kOnion, 80}}, upstream, limits);
  const std::uint16_t port = listener->port();

  // ready tells the parent the child has finished counting; release keeps the child's connections,
  // and so the slots they hold, open until the parent's own request is done.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Only the forking thread exists in the child, so it uses raw system calls and leaves through
  // _exit, which runs no destructors such as IoThread's join.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other program: 8 connections that send one byte of greeting and
    // stall. Exits with the number the listener closed.
    int fds[8];
    for (int& fd : fds) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(port);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Exit code 100 stands apart from any count of 0 to 8.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(100);
      char five = 5;
      ::send(fd, &five, 1, MSG_NOSIGNAL);
      timeval tv{0, 0};
      tv.tv_sec = 5;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // Connections past the bound are closed at once; the others stay open.
    int closed = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char c;
      // A connection counts as closed only if poll reports it readable within 1 s and recv then
      // returns 0 or an error; an open, stalled connection has no data, so its poll times out
      // uncounted.
      if (::poll(&p, 1, 1000) == 1 && ::recv(fd, &c, 1, 0) <= 0) ++closed;
    }
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(closed);
  }
  char byte = 0;
  // Blocks until the child has counted, so its stalled handshakes are in place before this process
  // connects.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The engine's request, while the other program holds every handshake slot.
  Client own(port);
  own.send(kGreeting + connectRequest(kOnion, 80));
  EXPECT_EQ(own.read(12), kAccepted + kConnectedReply);
  own.send("mine");
  own.halfClose();
  EXPECT_EQ(own.readAll(), "got:mine");
  (void)!::write(release[1], &byte, 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  // The pipes are closed only here, after the child has been reaped.
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(SocksHostChecks, Case) {
  EXPECT_TRUE(equalsIgnoringAsciiCase("AbC.Onion", "abc.ONION"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("abc", "abcd"));
  // Only ASCII letters fold: no other byte pairs up.
  EXPECT_FALSE(equalsIgnoringAsciiCase("\xc3\xa9", "\xc3\x89"));
  // '@' (0x40) and '`' (0x60) also differ only by 0x20 without being letters.
  EXPECT_FALSE(equalsIgnoringAsciiCase("@", "`"));
}

}  // namespace
}  // namespace quillet::tor
