// Our side of tor's SOCKS port (socksConnect), against a stand-in proxy that
// checks the request bytes and answers as tor does.
#include <gtest/gtest.h>

#include "tor/test_support.h"
#include "tor/tor_process.h"

namespace quillet::tor {
namespace {

using namespace testing;
using asio::ip::tcp;

// Filled in by the proxy coroutine and read by the test after connectAndExchange returns, so it is
// shared rather than owned by the coroutine.
struct ProxySeen {
  std::string greeting;
  std::string request;
};

// Answers one connection: method 00, then `reply` (05 rep 00 + bound
// address); on success it answers "got:" + what it read, like the target.
std::uint16_t startProxy(asio::any_io_executor ex, std::string reply, std::shared_ptr<ProxySeen> seen) {
  // Port 0 lets the system pick a free loopback port; the shared acceptor keeps it open after
  // startProxy returns.
  auto acceptor = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto serve = [](std::shared_ptr<tcp::acceptor> a, std::string reply,
                  std::shared_ptr<ProxySeen> seen) -> asio::awaitable<void> {
    auto accept = a->async_accept(asio::use_awaitable);
    tcp::socket s = co_await std::move(accept);
    // A SOCKS5 greeting offering one method is three bytes: version 5, method count 1, method 0
    // (no authentication).
    seen->greeting.resize(3);
    auto g = asio::async_read(s, asio::buffer(seen->greeting), asio::use_awaitable);
    co_await std::move(g);
    const std::string method("\x05\x00", 2);
    auto m = asio::async_write(s, asio::buffer(method), asio::use_awaitable);
    co_await std::move(m);
    // The CONNECT head is version, command, reserved, address type 3 and the name length; the name
    // and two port bytes follow.
    std::string head(5, '\0');
    auto h = asio::async_read(s, asio::buffer(head), asio::use_awaitable);
    co_await std::move(h);
    // The length byte is read as unsigned so names over 127 bytes don't turn negative; a 55-byte
    // onion name gives 57 bytes still to read.
    std::string rest(static_cast<unsigned char>(head[4]) + 2u, '\0');
    auto r = asio::async_read(s, asio::buffer(rest), asio::use_awaitable);
    co_await std::move(r);
    seen->request = head + rest;
    auto w = asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
    co_await std::move(w);
    // A nonzero reply code means the stream was refused, so the proxy closes without relaying.
    if (reply[1] != 0) co_return;
    std::string data;
    auto buffer = asio::dynamic_buffer(data);
    // as_tuple makes the end of stream after the client's half-close finish the read instead of
    // throwing, with everything read left in data.
    auto all = asio::async_read(s, buffer, asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(all);
    std::string answer = "got:" + data;
    auto w2 = asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
    co_await std::move(w2);
  };
  auto task = serve(acceptor, std::move(reply), std::move(seen));
  asio::co_spawn(ex, std::move(task), asio::detached);
  return acceptor->local_endpoint().port();
}

// Runs socksConnect and, on success, one exchange over the stream.
std::string connectAndExchange(std::uint16_t proxyPort, const std::string& host) {
  asio::io_context io;
  std::string outcome;
  // outcome is taken by reference; io.run() below returns only after this coroutine ends, so the
  // reference stays valid.
  auto run = [](std::uint16_t proxyPort, std::string host, std::string& outcome) -> asio::awaitable<void> {
    try {
      auto op = socksConnect(proxyPort, host, 80);
      tcp::socket s = co_await std::move(op);
      const std::string ping = "ping";
      auto w = asio::async_write(s, asio::buffer(ping), asio::use_awaitable);
      co_await std::move(w);
      // Half-closing lets the proxy's read-until-end return and send its answer.
      s.shutdown(tcp::socket::shutdown_send);
      std::string data;
      auto buffer = asio::dynamic_buffer(data);
      auto r = asio::async_read(s, buffer, asio::experimental::as_tuple(asio::use_awaitable));
      co_await std::move(r);
      outcome = data;
    } catch (const std::exception& e) {
      outcome = std::string("error: ") + e.what();
    }
  };
  auto task = run(proxyPort, host, outcome);
  asio::co_spawn(io, std::move(task), asio::detached);
  io.run();
  return outcome;
}

TEST(TorSocks, ConnectByNameThroughTheProxy) {
  IoThread io;
  const std::string host = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvw.onion";
  struct Case {
    const char* name;
    std::string reply;
    std::string outcome;
  };
  // Each bound-address form has a different length; since the outcome must be exactly "got:ping",
  // any reply byte socksConnect left unread would show up in front of it.
  const Case cases[] = {
      {"IPv4 bound address", bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}), "got:ping"},
      {"IPv6 bound address", bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), "got:ping"},
      {"name as bound address", bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}), "got:ping"},
      {"host unreachable", bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}),
       "error: tor could not open a stream to " + host + " (SOCKS reply 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<ProxySeen>();
    std::uint16_t port = startProxy(io.executor(), c.reply, seen);
    EXPECT_EQ(connectAndExchange(port, host), c.outcome);
    EXPECT_EQ(seen->greeting, bytes({5, 1, 0}));
    // The port is two bytes big-endian, so 80 is 0 then 80.
    EXPECT_EQ(seen->request, bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + bytes({0, 80}));
  }
  EXPECT_EQ(connectAndExchange(closedPort(), host).substr(0, 7), "error: ");
  // A name of 256 bytes cannot fit the one-byte length field, and the expected text shows it is
  // rejected before any connection error.
  EXPECT_EQ(connectAndExchange(closedPort(), std::string(256, 'a')), "error: host name too long for SOCKS5");
}

}  // namespace
}  // namespace quillet::tor
