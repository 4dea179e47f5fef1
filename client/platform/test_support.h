// Helpers for the platform and service tests: the real devnet as a child
// process, a loopback HTTP server with fixed answers, a SOCKS5 server that maps
// one host name to a loopback port, a Tor tunnel double, and a way to run the
// engine's io_context until something has happened.
//
// The servers run their own io_context on their own thread; their accessors
// are safe from the test thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/transport.h"

extern char** environ;

namespace quillet::platform::testing {

// A fresh empty directory under the system's temporary directory, removed
// with everything in it when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillet-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

#ifdef QUILLET_DEVNET_BIN
// quillet-devnet on 127.0.0.1 at a port of the system's choice, with its data
// in a temporary directory. Stopped with SIGTERM when the object goes away.
class DevnetProcess {
 public:
  explicit DevnetProcess(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {QUILLET_DEVNET_BIN, "--listen", "127.0.0.1:0", "--data",
                                     (data_.path() / "devnet").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string log = (data_.path() / "devnet.log").string();
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, QUILLET_DEVNET_BIN, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("cannot start " QUILLET_DEVNET_BIN);
    }
    // The devnet prints "listening on 127.0.0.1:PORT" once it serves.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    std::size_t colon = line.rfind(':');
    if (line.find("listening on ") != 0 || colon == std::string::npos) {
      stop();
      throw std::runtime_error("the devnet did not start: " + line);
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }
  ~DevnetProcess() { stop(); }
  DevnetProcess(const DevnetProcess&) = delete;
  DevnetProcess& operator=(const DevnetProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  TempDir data_;
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};
#endif

// Runs its own io_context on one thread; servers below build on it.
class ServerThread {
 public:
  ServerThread() : work_(asio::make_work_guard(io_)) {}
  ~ServerThread() { stopThread(); }
  asio::io_context& io() { return io_; }
  void startThread() {
    thread_ = std::thread([this] { io_.run(); });
  }
  void stopThread() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A loopback HTTP/1.1 server answering every request through a handler; one
// request per connection ("connection: close").
class FixedServer {
 public:
  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
  };
  using Handler = std::function<Answer(const Request&)>;

  explicit FixedServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(thread_.io(), {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(thread_.io(), acceptLoop(), asio::detached);
    thread_.startThread();
  }
  ~FixedServer() { thread_.stopThread(); }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(thread_.io(), serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    try {
      std::string data;
      std::size_t headEnd;
      while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        char buf[4096];
        std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
        data.append(buf, n);
      }
      Request r;
      std::string head = data.substr(0, headEnd);
      std::size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      std::size_t s1 = first.find(' '), s2 = first.rfind(' ');
      r.method = first.substr(0, s1);
      r.target = first.substr(s1 + 1, s2 - s1 - 1);
      std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::size_t v = line.find_first_not_of(' ', colon + 1);
          r.headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
        pos = e + 2;
      }
      std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      r.body = data.substr(headEnd + 4);
      while (r.body.size() < length) {
        char buf[4096];
        std::size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
        r.body.append(buf, n);
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      Answer a = handler_(r);
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\ncontent-type: " + a.contentType +
                        "\r\ncontent-length: " + std::to_string(a.body.size()) +
                        "\r\nx-test: fixed\r\nconnection: close\r\n\r\n" + a.body;
      co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      socket.shutdown(asio::ip::tcp::socket::shutdown_both);
    } catch (const std::exception&) {
    }
  }

  Handler handler_;
  ServerThread thread_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

// A SOCKS5 server (no authentication, CONNECT only) that connects a request
// for a host of its routes (by domain name, any port) to 127.0.0.1 at that
// host's port and refuses every other destination. Records each CONNECT as
// "host:port".
class Socks5Server {
 public:
  Socks5Server(std::string host, std::uint16_t targetPort) : Socks5Server({{std::move(host), targetPort}}) {}
  explicit Socks5Server(std::map<std::string, std::uint16_t> routes)
      : routes_(std::move(routes)), acceptor_(thread_.io(), {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(thread_.io(), acceptLoop(), asio::detached);
    thread_.startThread();
  }
  ~Socks5Server() { thread_.stopThread(); }

  std::uint16_t port() const { return port_; }
  std::vector<std::string> connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }

 private:
  using tcp = asio::ip::tcp;

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(thread_.io(), serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char buf[8192];
    for (;;) {
      auto [ec, n] =
          co_await from.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      auto [wec, w] =
          co_await asio::async_write(to, asio::buffer(buf, n), asio::experimental::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    asio::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> serve(tcp::socket client) {
    try {
      std::uint8_t greet[2];
      co_await asio::async_read(client, asio::buffer(greet), asio::use_awaitable);
      std::vector<std::uint8_t> methods(greet[1]);
      co_await asio::async_read(client, asio::buffer(methods), asio::use_awaitable);
      std::uint8_t choice[2] = {5, 0};
      co_await asio::async_write(client, asio::buffer(choice), asio::use_awaitable);

      std::uint8_t req[4];
      co_await asio::async_read(client, asio::buffer(req), asio::use_awaitable);
      std::string name;
      if (req[3] == 3) {
        std::uint8_t len;
        co_await asio::async_read(client, asio::buffer(&len, 1), asio::use_awaitable);
        name.resize(len);
        co_await asio::async_read(client, asio::buffer(name), asio::use_awaitable);
      } else {
        std::vector<std::uint8_t> addr(req[3] == 4 ? 16 : 4);
        co_await asio::async_read(client, asio::buffer(addr), asio::use_awaitable);
        name = "<address>";
      }
      std::uint8_t portBytes[2];
      co_await asio::async_read(client, asio::buffer(portBytes), asio::use_awaitable);
      int port = portBytes[0] << 8 | portBytes[1];
      {
        std::lock_guard lock(mutex_);
        connects_.push_back(name + ":" + std::to_string(port));
      }
      std::uint8_t reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
      auto route = routes_.find(name);
      if (req[1] != 1 || route == routes_.end()) {
        reply[1] = 4;  // host unreachable
        co_await asio::async_write(client, asio::buffer(reply), asio::use_awaitable);
        co_return;
      }
      tcp::socket upstream(thread_.io());
      co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), route->second}, asio::use_awaitable);
      co_await asio::async_write(client, asio::buffer(reply), asio::use_awaitable);
      auto ex = co_await asio::this_coro::executor;
      auto up = std::make_shared<tcp::socket>(std::move(upstream));
      auto down = std::make_shared<tcp::socket>(std::move(client));
      asio::co_spawn(
          ex, [up, down]() -> asio::awaitable<void> { co_await pump(*down, *up); }, asio::detached);
      asio::co_spawn(
          ex, [up, down]() -> asio::awaitable<void> { co_await pump(*up, *down); }, asio::detached);
    } catch (const std::exception&) {
    }
  }

  std::map<std::string, std::uint16_t> routes_;
  ServerThread thread_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> connects_;
};

// A tunnel whose starts the test finishes by hand (complete()), or at once
// with a fixed result. Used on the engine (test) thread.
class TestTunnel : public TorTunnel {
 public:
  std::vector<std::string> starts;      // the host of every start
  std::optional<Result> immediate;      // answer at once with this
  std::function<void(Result)> pending;  // the unfinished start
  std::vector<TorTarget> targets;       // as last given to allowTargets
  int targetChanges = 0;                // calls of allowTargets

  void start(std::string host, std::function<void(Result)> done) override {
    starts.push_back(std::move(host));
    if (immediate)
      done(*immediate);
    else
      pending = std::move(done);
  }
  void allowTargets(std::vector<TorTarget> t) override {
    targets = std::move(t);
    ++targetChanges;
  }
  void complete(Result r) {
    auto done = std::move(pending);
    pending = nullptr;
    done(std::move(r));
  }
};

// A request with the given method, URL and optional body.
inline HttpRequest makeRequest(std::string url, std::string method = "GET",
                               std::optional<std::string> body = std::nullopt) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

// Runs the io_context on this thread until `done` holds; false after
// `limit` without it.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto work = asio::make_work_guard(io);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs an operation to its end on `io` and returns its outcome: the value,
// or the exception it ended with.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  // The error's message ("" when it succeeded).
  std::string message() const {
    if (!error) return "";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

template <class T>
Outcome<T> runToEnd(asio::io_context& io, asio::awaitable<T> op) {
  auto out = std::make_shared<Outcome<T>>();
  asio::co_spawn(io, std::move(op), [out](std::exception_ptr e, T v) {
    out->done = true;
    if (e)
      out->error = e;
    else
      out->value = std::move(v);
  });
  if (!runUntil(io, [&] { return out->done; })) throw std::runtime_error("operation did not finish in time");
  return std::move(*out);
}

}  // namespace quillet::platform::testing
