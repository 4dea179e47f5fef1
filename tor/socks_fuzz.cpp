// Feeds arbitrary bytes, as one local program's connection, to the SOCKS
// listener's conversation. A stream may be asked for only for the allowed
// target, and what the listener answers is one of its fixed replies.
#include <cstdlib>
#include <string_view>

#include "tests/fuzz/fuzz_target.h"
#include "tor/socks_listener.h"

using namespace quillet::tor;
using asio::ip::tcp;

namespace {

const std::string kOnion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvw.onion";

// Records what was asked for and refuses it (no network in a fuzz run).
struct RecordingUpstream final : StreamUpstream {
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  asio::awaitable<tcp::socket> open(std::string host, std::uint16_t port) override {
    asked.emplace_back(host, port);
    throw std::runtime_error("no stream in a fuzz run");
    co_return tcp::socket(co_await asio::this_coro::executor);
  }
};

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

}  // namespace

std::vector<std::string> quilletFuzzSeeds() {
  std::string request = std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(kOnion.size()) + kOnion +
                        std::string("\x00\x50", 2);
  return {request, std::string("\x05\x02\x02\x00\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 14),
          std::string("\x05\x01\x00\x05\x01\x00\x03\x05other\x01\xbb", 14)};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Loopback net;
  net.io.restart();
  tcp::socket client(net.io);
  client.connect(net.acceptor.local_endpoint());
  tcp::socket served = net.acceptor.accept();
  asio::write(client, asio::buffer(data, size));
  client.shutdown(tcp::socket::shutdown_send);

  auto upstream = std::make_shared<RecordingUpstream>();
  std::vector<AllowedTarget> allowed{{kOnion, 80}};
  asio::co_spawn(net.io, serveSocksClient(std::move(served), allowed, upstream, std::chrono::seconds(5)),
                 asio::detached);
  net.io.run();

  // Only the allowed host (in any letter case) at its port is ever asked for.
  for (const auto& [host, port] : upstream->asked)
    if (port != 80 || !equalsIgnoringAsciiCase(host, kOnion)) std::abort();
  // Everything answered is the method reply followed by at most one fixed reply.
  std::string answer;
  asio::error_code ec;
  asio::read(client, asio::dynamic_buffer(answer), ec);
  auto is = [](std::string_view s, const unsigned char* bytes, std::size_t n) {
    return s == std::string_view(reinterpret_cast<const char*>(bytes), n);
  };
  std::string_view first = std::string_view(answer).substr(0, 2),
                   rest = std::string_view(answer).substr(std::min<std::size_t>(2, answer.size()));
  if (!answer.empty() && !is(first, socks::kMethodAccepted, 2) && !is(first, socks::kNoMethod, 2)) std::abort();
  if (!rest.empty() && !is(rest, socks::kNotSupported, 10) && !is(rest, socks::kNotAllowed, 10) &&
      !is(rest, socks::kUnreachable, 10))
    std::abort();
  return 0;
}
