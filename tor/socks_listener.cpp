#include "tor/socks_listener.h"

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "client/protocol/bytes.h"

namespace quillet::tor {

using asio::use_awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct SocksListener::State {
  State(asio::any_io_executor ex, tcp::acceptor a) : executor(std::move(ex)), acceptor(std::move(a)) {}
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::vector<AllowedTarget> allowed;  // under allowedMutex
  std::shared_ptr<StreamUpstream> upstream;
  SocksLimits limits;
  std::uint16_t port = 0;
  bool stopped = false;
  // Executor thread only.
  std::size_t handshaking = 0;  // of the connections below
  std::size_t open = 0;         // admitted within the bounds
  std::size_t reserved = 0;     // admitted from the reserve
  std::mutex allowedMutex;
};

bool isSocketOfThisProcess(const tcp::endpoint& peer) {
#ifdef __linux__
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    tcp::endpoint local;
    if (address.ss_family == AF_INET && length <= local.capacity()) {
      std::memcpy(local.data(), &address, length);
      local.resize(length);
    } else if (address.ss_family == AF_INET6 && length <= local.capacity()) {
      std::memcpy(local.data(), &address, length);
      local.resize(length);
    } else {
      continue;
    }
    if (local == peer) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
#else
  (void)peer;
  return false;
#endif
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

namespace {

// Sends a refusal and closes. The unread rest of the client's request (sent
// in the same write, so already here) is discarded first: closing a socket
// with unread bytes resets the connection, which could cost the client the
// reply.
asio::awaitable<void> refuse(tcp::socket& client, asio::const_buffer reply) {
  auto [ec, n] = co_await asio::async_write(client, reply, kTuple);
  (void)n;
  asio::error_code ignored;
  if (!ec) client.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 512> sink;
  for (int rounds = 0; rounds < 16; ++rounds) {
    std::size_t ready = client.available(ignored);
    if (ignored || ready == 0) break;
    client.read_some(asio::buffer(sink.data(), std::min(ready, sink.size())), ignored);
    if (ignored) break;
  }
  client.close(ignored);
}

// Copies one direction until its end, which is passed on as a write
// shutdown. An error on either side ends both directions.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, kRelayBufferSize> buffer;
  asio::error_code ignored;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
      (void)written;
      if (wec) {
        from.close(ignored);
        to.close(ignored);
        co_return;
      }
    }
    if (ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) {
      from.close(ignored);
      to.close(ignored);
      co_return;
    }
  }
}

// The counts of one admitted connection, kept from its admission (so the
// accept loop sees them at once) to its end.
struct Admission {
  Admission(SocksListener::State& s, bool r) : st(s), fromReserve(r) {
    if (fromReserve) {
      ++st.reserved;
    } else {
      ++st.open;
      ++st.handshaking;
    }
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  void handshakeDone() {
    if (!fromReserve && std::exchange(handshaking, false)) --st.handshaking;
  }
  ~Admission() {
    handshakeDone();
    --(fromReserve ? st.reserved : st.open);
  }
  SocksListener::State& st;
  bool fromReserve;
  bool handshaking = true;
};

asio::awaitable<void> serveAdmitted(std::shared_ptr<SocksListener::State> st, tcp::socket socket,
                                    std::shared_ptr<Admission> admission) {
  std::vector<AllowedTarget> allowed;
  {
    std::lock_guard lock(st->allowedMutex);
    allowed = st->allowed;
  }
  auto task = serveSocksClient(std::move(socket), std::move(allowed), st->upstream, st->limits.handshakeTimeout,
                               [admission] { admission->handshakeDone(); });
  co_await std::move(task);
}

// Within the bounds every connection is served; past them only this
// process's own clients, from the reserve. The rest are closed at once, so
// a flood costs no descriptors beyond the bounds.
void admit(const std::shared_ptr<SocksListener::State>& st, tcp::socket socket) {
  const SocksLimits& l = st->limits;
  bool fromReserve = false;
  if (st->handshaking >= l.maxHandshakes || st->open >= l.maxConnections) {
    asio::error_code ec;
    tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec || st->reserved >= l.reserve || !isSocketOfThisProcess(peer)) {
      socket.close(ec);
      return;
    }
    fromReserve = true;
  }
  auto admission = std::make_shared<Admission>(*st, fromReserve);
  auto task = serveAdmitted(st, std::move(socket), std::move(admission));
  asio::co_spawn(st->executor, std::move(task), asio::detached);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<SocksListener::State> st) {
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(kTuple);
    if (st->stopped) co_return;
    if (!ec) {
      admit(st, std::move(socket));
      continue;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    // Anything else: wait, then try a fresh listener on the same port. If the
    // port cannot be had again (it usually cannot while the old listener
    // still holds it), the old listener stays in use.
    asio::steady_timer pause(st->executor, std::chrono::milliseconds(250));
    co_await pause.async_wait(kTuple);
    if (st->stopped) co_return;
    try {
      tcp::acceptor fresh(st->executor);
      tcp::endpoint at(asio::ip::address_v4::loopback(), st->port);
      fresh.open(at.protocol());
      fresh.set_option(tcp::acceptor::reuse_address(true));
      fresh.bind(at);
      fresh.listen();
      st->acceptor = std::move(fresh);
    } catch (const asio::system_error&) {
    }
  }
}

}  // namespace

asio::awaitable<void> serveSocksClient(tcp::socket client, std::vector<AllowedTarget> allowed,
                                       std::shared_ptr<StreamUpstream> upstream,
                                       std::chrono::milliseconds handshakeTimeout,
                                       std::function<void()> handshakeDone) {
  // The handshake's deadline closes the socket, which ends the read in
  // progress. The guard's end (the handshake over, however) disarms it; the
  // flag tells a timer that already fired not to touch the socket.
  struct Deadline {
    std::shared_ptr<bool> over = std::make_shared<bool>(false);
    asio::steady_timer timer;
    std::function<void()> done;
    Deadline(const asio::any_io_executor& ex, std::function<void()> d) : timer(ex), done(std::move(d)) {}
    void end() {
      if (*over) return;
      *over = true;
      timer.cancel();
      if (done) done();
    }
    ~Deadline() { end(); }
  };
  Deadline deadline(client.get_executor(), std::move(handshakeDone));
  deadline.timer.expires_after(handshakeTimeout);
  deadline.timer.async_wait([over = deadline.over, socket = &client](const asio::error_code& ec) {
    if (ec || *over) return;
    asio::error_code ignored;
    socket->close(ignored);
  });
  try {
    // Greeting: version, method count, methods.
    unsigned char head[4];
    co_await asio::async_read(client, asio::buffer(head, 2), use_awaitable);
    std::array<unsigned char, 255> methods;
    const std::size_t methodCount = head[1];
    co_await asio::async_read(client, asio::buffer(methods.data(), methodCount), use_awaitable);
    const bool noAuth = head[0] == 0x05 && std::find(methods.begin(), methods.begin() + methodCount, 0x00) !=
                                               methods.begin() + methodCount;
    if (!noAuth) {
      deadline.end();
      co_await refuse(client, asio::buffer(socks::kNoMethod));
      co_return;
    }
    co_await asio::async_write(client, asio::buffer(socks::kMethodAccepted), use_awaitable);

    // Request: version, command, reserved (ignored), address type.
    co_await asio::async_read(client, asio::buffer(head, 4), use_awaitable);
    if (head[0] != 0x05 || head[1] != 0x01 || head[3] != 0x03) {
      deadline.end();
      co_await refuse(client, asio::buffer(socks::kNotSupported));
      co_return;
    }
    unsigned char length = 0;
    co_await asio::async_read(client, asio::buffer(&length, 1), use_awaitable);
    std::string host(length, '\0');
    co_await asio::async_read(client, asio::buffer(host), use_awaitable);
    unsigned char portBytes[2];
    co_await asio::async_read(client, asio::buffer(portBytes, 2), use_awaitable);
    const std::uint16_t port = static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]);
    deadline.end();

    if (!protocol::validUtf8(host)) co_return;  // closed without a reply
    const bool admitted = std::any_of(allowed.begin(), allowed.end(), [&](const AllowedTarget& t) {
      return t.port == port && equalsIgnoringAsciiCase(t.host, host);
    });
    if (!admitted) {
      co_await refuse(client, asio::buffer(socks::kNotAllowed));
      co_return;
    }

    tcp::socket stream(client.get_executor());
    bool opened = false;
    try {
      auto open = upstream->open(host, port);
      stream = co_await std::move(open);
      opened = true;
    } catch (const std::exception&) {
    }
    if (!opened) {
      co_await refuse(client, asio::buffer(socks::kUnreachable));
      co_return;
    }
    co_await asio::async_write(client, asio::buffer(socks::kConnected), use_awaitable);

    auto up = pump(client, stream);
    auto down = pump(stream, client);
    auto both = std::move(up) && std::move(down);
    co_await std::move(both);
    asio::error_code ignored;
    stream.close(ignored);
    client.close(ignored);
  } catch (const std::exception&) {
    // An early end or a socket error ends this connection only.
  }
}

std::shared_ptr<SocksListener> SocksListener::start(asio::any_io_executor executor, std::vector<AllowedTarget> allowed,
                                                    std::shared_ptr<StreamUpstream> upstream, SocksLimits limits) {
  auto st = std::make_shared<State>(executor, tcp::acceptor(executor));
  st->allowed = std::move(allowed);
  st->upstream = std::move(upstream);
  st->limits = limits;
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  st->acceptor.open(at.protocol());
  st->acceptor.bind(at);
  st->acceptor.listen();
  st->port = st->acceptor.local_endpoint().port();
  auto loop = acceptLoop(st);
  asio::co_spawn(executor, std::move(loop), asio::detached);
  return std::shared_ptr<SocksListener>(new SocksListener(st, st->port));
}

SocksListener::~SocksListener() { stop(); }

void SocksListener::setAllowed(std::vector<AllowedTarget> allowed) {
  std::lock_guard lock(state_->allowedMutex);
  state_->allowed = std::move(allowed);
}

void SocksListener::stop() {
  asio::post(state_->executor, [st = state_] {
    st->stopped = true;
    asio::error_code ignored;
    st->acceptor.close(ignored);
  });
}

}  // namespace quillet::tor
