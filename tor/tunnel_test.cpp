// The once-only start cell, with a launcher that stands in for tor.
#include "tor/tunnel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tor/test_support.h"

namespace quillet::tor {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each of the three names maps to the same target in FakeTor's upstream. Any difference in their
// answers therefore comes from the tunnel's admission rules, not from reachability.
const std::string kOnion = "firstonionxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";
const std::string kOther = "secondonionxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";
const std::string kThird = "thirdonionxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.onion";

// Takes 100 ms like a short bootstrap; fails the first `failures` launches.
struct FakeTor {
  explicit FakeTor(std::uint16_t target, int failures = 0) : target(target), failures(failures) {}
  Tunnel::Launcher launcher() {
    return [this]() -> asio::awaitable<std::shared_ptr<StreamUpstream>> {
      // The launch number is taken before the wait, so overlapping launches get distinct numbers.
      // Launch n throws when n <= failures: with failures = 2, launches 1 and 2 fail and 3
      // succeeds.
      int n = ++launches;
      auto ex = co_await asio::this_coro::executor;
      // The 100 ms delay keeps a launch in flight long enough for later starts to arrive while it
      // is pending.
      asio::steady_timer t(ex, 100ms);
      co_await t.async_wait(asio::use_awaitable);
      if (n <= failures) throw TorError("bootstrap failed #" + std::to_string(n));
      co_return std::make_shared<LoopbackUpstream>(
          std::map<std::string, std::uint16_t>{{kOnion, target}, {kOther, target}, {kThird, target}});
    };
  }
  std::uint16_t target;
  int failures;
  std::atomic<int> launches{0};
};

// Returns the 12-byte reply head unchanged when the connect is not accepted. Otherwise it sends
// "ping", half-closes and returns everything the target sends back, which is "got:ping" on
// success.
std::string socksExchange(std::uint16_t port, const std::string& host, std::uint16_t targetPort = 80) {
  Client client(port);
  client.send(kGreeting + connectRequest(host, targetPort));
  // 12 bytes is the method reply plus the 10-byte connect reply, so a refusal compares equal to
  // kAccepted followed by the 10 bytes of socks::kNotAllowed.
  std::string head = client.read(12);
  if (head != kAccepted + kConnectedReply) return head;
  client.send("ping");
  client.halfClose();
  return client.readAll();
}

class TunnelTest : public ::testing::Test {
 protected:
  IoThread targetIo_;
  // This member is declared after targetIo_, so the executor exists before the target server is
  // started on it.
  std::uint16_t target_ = startTargetServer(targetIo_.executor());
};

TEST_F(TunnelTest, ConcurrentStartsLaunchOnceAndShareThePort) {
  FakeTor tor(target_);
  Tunnel tunnel(tor.launcher());
  std::vector<Tunnel::Result> results(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and captures i by value, so the four torStart calls
  // overlap inside FakeTor's 100 ms launch and must join one shared start.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = tunnel.torStart(kOnion); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(tor.launches.load(), 1);
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(results[0]));
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(tunnel.port(), std::get<std::uint16_t>(results[0]));
}

TEST_F(TunnelTest, LaterStartWithAnotherHostGetsThePortAndAdmitsOnlyTheFirstHost) {
  FakeTor tor(target_);
  Tunnel tunnel(tor.launcher());
  auto first = tunnel.torStart(kOnion);
  auto second = tunnel.torStart(kOther);
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(first));
  EXPECT_EQ(second, first);
  EXPECT_EQ(tor.launches.load(), 1);
  std::uint16_t port = std::get<std::uint16_t>(first);
  EXPECT_EQ(socksExchange(port, kOnion), "got:ping");
  std::string notAllowed(reinterpret_cast<const char*>(socks::kNotAllowed), 10);
  EXPECT_EQ(socksExchange(port, kOther), kAccepted + notAllowed);

  // The platform interface answers at once once the port is known.
  std::optional<Tunnel::Result> direct;
  // With the port already known, the callback runs before start returns, so direct is set on the
  // next line.
  tunnel.start(kOther, [&](Tunnel::Result r) { direct = r; });
  EXPECT_EQ(direct, first);
}

// The user's indexers: each listed host at its own port, beside the service,
// given before or after the start, and nothing else.
TEST_F(TunnelTest, ListedTargetsAreAdmittedAtTheirPortAndFollowTheList) {
  FakeTor tor(target_);
  Tunnel tunnel(tor.launcher());
  const std::string refused = kAccepted + std::string(reinterpret_cast<const char*>(socks::kNotAllowed), 10);
  // The list is given before the start and still takes effect once the listener exists.
  tunnel.allowTargets({{kOther, 8080}});
  auto started = tunnel.torStart(kOnion);
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(started));
  std::uint16_t port = std::get<std::uint16_t>(started);
  EXPECT_EQ(socksExchange(port, kOther, 8080), "got:ping");
  // "SECONDONION" replaces the 11-character "secondonion" prefix of kOther, so admission ignores
  // the case of the host name.
  EXPECT_EQ(socksExchange(port, "SECONDONION" + kOther.substr(11), 8080), "got:ping");
  // A listed host is admitted only at its listed port, and the service host only at 80.
  EXPECT_EQ(socksExchange(port, kOther, 80), refused);
  EXPECT_EQ(socksExchange(port, kThird, 8080), refused);
  EXPECT_EQ(socksExchange(port, kOnion, 8080), refused);
  EXPECT_EQ(socksExchange(port, kOnion), "got:ping");

  // The new list replaces the old one rather than adding to it, so kOther at 8080 is refused
  // afterwards.
  tunnel.allowTargets({{kThird, 443}});
  EXPECT_EQ(socksExchange(port, kOther, 8080), refused);
  EXPECT_EQ(socksExchange(port, kThird, 443), "got:ping");
  // An empty list leaves only the service host admitted.
  tunnel.allowTargets({});
  EXPECT_EQ(socksExchange(port, kThird, 443), refused);
  EXPECT_EQ(socksExchange(port, kOnion), "got:ping");
}

TEST_F(TunnelTest, FailedStartLeavesTheCellUnsetAndEachWaiterTriesOnItsOwn) {
  FakeTor tor(target_, /*failures=*/2);
  Tunnel tunnel(tor.launcher());
  auto failed = tunnel.torStart(kOnion);
  ASSERT_TRUE(std::holds_alternative<std::string>(failed));
  EXPECT_EQ(std::get<std::string>(failed), "bootstrap failed #1");
  EXPECT_FALSE(tunnel.port());

  // Two starts waiting together: the first fails again, the second launches anew and succeeds.
  Tunnel::Result a, b;
  std::thread ta([&] { a = tunnel.torStart(kOnion); });
  // The 20 ms pause makes tb arrive while ta's launch #2 is in flight. When that launch fails, tb
  // does not take ta's error but launches #3 itself.
  std::this_thread::sleep_for(20ms);
  std::thread tb([&] { b = tunnel.torStart(kOnion); });
  ta.join();
  tb.join();
  EXPECT_EQ(tor.launches.load(), 3);
  EXPECT_EQ(a, Tunnel::Result(std::string("bootstrap failed #2")));
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(b));
  EXPECT_EQ(socksExchange(std::get<std::uint16_t>(b), kOnion), "got:ping");
}

TEST_F(TunnelTest, DestroyedTunnelAnswersStartsStillWaiting) {
  std::promise<Tunnel::Result> answered;
  {
    // The launcher waits an hour, so the start is still pending when the tunnel goes out of scope.
    Tunnel tunnel([]() -> asio::awaitable<std::shared_ptr<StreamUpstream>> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return nullptr;
    });
    tunnel.start(kOnion, [&](Tunnel::Result r) { answered.set_value(std::move(r)); });
    std::this_thread::sleep_for(20ms);
  }
  // The future is already ready right after the scope ends, so the destructor answered the waiting
  // callback.
  auto f = answered.get_future();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get(), Tunnel::Result(std::string("the Tor tunnel was stopped")));
}

}  // namespace
}  // namespace quillet::tor
