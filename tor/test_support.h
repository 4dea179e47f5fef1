// Helpers for the tunnel tests: a loopback upstream, a target server that
// answers "got:" + everything it read once the client half-closes, and a
// blocking SOCKS5 client with a receive time-out.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tor/socks_listener.h"

namespace quillet::tor::testing {

// Maps host names (any letter case) to loopback ports; counts the streams asked for.
class LoopbackUpstream final : public StreamUpstream {
 public:
  explicit LoopbackUpstream(std::map<std::string, std::uint16_t> ports) : ports_(std::move(ports)) {}
  asio::awaitable<asio::ip::tcp::socket> open(std::string host, std::uint16_t port) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(host + ":" + std::to_string(port));
    }
    std::string key = host;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = ports_.find(key);
    if (it == ports_.end()) throw std::runtime_error("no route to " + host);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), it->second);
    auto connect = s.async_connect(at, asio::use_awaitable);
    co_await std::move(connect);
    co_return s;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::map<std::string, std::uint16_t> ports_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// An io_context on its own thread.
class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Reads everything until the client half-closes, then answers "got:" + it and closes.
inline std::uint16_t startTargetServer(asio::any_io_executor ex) {
  auto acceptor =
      std::make_shared<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto loop = [](std::shared_ptr<asio::ip::tcp::acceptor> a) -> asio::awaitable<void> {
    for (;;) {
      auto accept = a->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      auto [ec, socket] = co_await std::move(accept);
      if (ec) co_return;
      auto serve = [](asio::ip::tcp::socket s) -> asio::awaitable<void> {
        std::string data;
        auto buffer = asio::dynamic_buffer(data);
        auto read = asio::async_read(s, buffer, asio::experimental::as_tuple(asio::use_awaitable));
        auto [rec, n] = co_await std::move(read);
        (void)n;
        if (rec != asio::error::eof) co_return;
        std::string answer = "got:" + data;
        auto write = asio::async_write(s, asio::buffer(answer), asio::experimental::as_tuple(asio::use_awaitable));
        co_await std::move(write);
        asio::error_code ignored;
        s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      };
      auto task = serve(std::move(socket));
      asio::co_spawn(a->get_executor(), std::move(task), asio::detached);
    }
  };
  auto task = loop(acceptor);
  asio::co_spawn(ex, std::move(task), asio::detached);
  return acceptor->local_endpoint().port();
}

// A port where nothing listens.
inline std::uint16_t closedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// A blocking client of the listener; reads give up after 10 s.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval tv{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void halfClose() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }
  // Exactly n bytes (fewer if the stream ends first).
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    asio::error_code ec;
    std::size_t got = asio::read(socket_, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // Everything until the end of the stream; `ended` tells whether it ended cleanly.
  std::string readAll(bool* ended = nullptr) {
    std::string out;
    asio::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    if (ended) *ended = ec == asio::error::eof;
    return out;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

inline std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// A CONNECT request by domain name.
inline std::string connectRequest(const std::string& host, std::uint16_t port) {
  return bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + bytes({port >> 8, port & 0xFF});
}

inline const std::string kGreeting = bytes({5, 1, 0});
inline const std::string kAccepted = bytes({5, 0});
inline const std::string kConnectedReply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

}  // namespace quillet::tor::testing
