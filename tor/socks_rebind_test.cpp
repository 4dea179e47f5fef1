// The SOCKS listener keeps serving its port after accept() fails: here it
// fails for want of file descriptors (EMFILE), the commonest real cause.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tor/socks_listener.h"
#include "tor/test_support.h"

namespace quillet::tor {
namespace {

using namespace testing;

const std::string kOnion = "quilletservicexxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";

// A plain blocking loopback connection: one descriptor, nothing else.
int connectRaw(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string exchange(int fd, const std::string& out, std::size_t want) {
  if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "";
  std::string in(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, in.data() + got, want - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  in.resize(got);
  return in;
}

TEST(SocksListenerAcceptErrors, ListenerServesItsPortAgainOnceAcceptWorks) {
  IoThread io;
  std::uint16_t target = startTargetServer(io.executor());
  auto upstream = std::make_shared<LoopbackUpstream>(std::map<std::string, std::uint16_t>{{kOnion, target}});
  auto listener = SocksListener::start(io.executor(), {{kOnion, 443}}, upstream);

  // One full relay first, so that both accept loops are running and waiting
  // before descriptors run out.
  {
    Client warm(listener->port());
    warm.send(kGreeting + connectRequest(kOnion, 443));
    ASSERT_EQ(warm.read(12), kAccepted + kConnectedReply);
    warm.send("x");
    warm.halfClose();
    ASSERT_EQ(warm.readAll(), "got:x");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Use up every descriptor but one; the client takes that one, so the
  // listener's accept fails with EMFILE (and so does opening a fresh listener).
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  int starved = connectRaw(listener->port());
  EXPECT_GE(starved, 0);
  // Several failed accepts and retries.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_GE(starved, 0);

  // The waiting client is served, and so is a new one on the same port.
  EXPECT_EQ(exchange(starved, kGreeting, 2), kAccepted);
  ::close(starved);
  Client fresh(listener->port());
  fresh.send(kGreeting + connectRequest(kOnion, 443));
  EXPECT_EQ(fresh.read(2), kAccepted);
  EXPECT_EQ(fresh.read(10), kConnectedReply);
  listener->stop();
}

}  // namespace
}  // namespace quillet::tor
