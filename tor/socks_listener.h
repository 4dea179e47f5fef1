// The filtering SOCKS5 listener of the Tor tunnel.
//
// It listens on 127.0.0.1 at a port the system chooses and speaks a small
// SOCKS5 subset: no authentication, CONNECT by domain name only, and only to
// the allowed targets: a host name (compared without regard to ASCII letter
// case) at one port. An admitted request is handed to a StreamUpstream
// (tor's own SOCKS port, or a loopback mapping in tests) and the bytes are
// relayed both ways with one 8192-byte buffer per direction. Everything runs
// on the executor given to start(); any local program may connect, but can
// reach only the allowed targets.
//
// Any local program can also try to exhaust the listener, so it is bounded
// (SocksLimits): a handshake (greeting and request) that does not finish in
// time is closed, only so many handshakes and connections are served at
// once, and past those bounds a reserve of further connections is kept for
// clients in this very process (the engine's own requests), recognised by
// their socket; other connections past the bounds are closed at once.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillet::tor {

// Asks the Tor client for a stream to host:port (the host name as received,
// resolved by Tor, never locally).
class StreamUpstream {
 public:
  virtual ~StreamUpstream() = default;
  // The connected stream; throws (std::exception) when no stream can be had.
  virtual asio::awaitable<asio::ip::tcp::socket> open(std::string host, std::uint16_t port) = 0;
};

// The fixed replies (hex in the comments).
namespace socks {
inline constexpr unsigned char kMethodAccepted[] = {0x05, 0x00};  // 05 00
inline constexpr unsigned char kNoMethod[] = {0x05, 0xFF};        // 05 FF
inline constexpr unsigned char kNotSupported[] = {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr unsigned char kNotAllowed[] = {0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr unsigned char kUnreachable[] = {0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
inline constexpr unsigned char kConnected[] = {0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}  // namespace socks

inline constexpr std::size_t kRelayBufferSize = 8192;

// A host name and the one port a CONNECT to it may ask for.
struct AllowedTarget {
  std::string host;
  std::uint16_t port = 0;
};

struct SocksLimits {
  std::chrono::milliseconds handshakeTimeout{10'000};
  std::size_t maxHandshakes = 64;    // connections still in their handshake
  std::size_t maxConnections = 256;  // all connections, handshaking or relaying
  std::size_t reserve = 32;          // further connections for this process's own clients
};

// Whether `peer` (the far end of an accepted loopback connection) is a
// socket of this process. Linux: reads /proc/self/fd; elsewhere false.
bool isSocketOfThisProcess(const asio::ip::tcp::endpoint& peer);

class SocksListener {
 public:
  // Binds 127.0.0.1:0 (throws asio::system_error) and starts accepting on
  // `executor`. The listener keeps running until stop() or until the
  // executor's io_context is stopped or destroyed.
  static std::shared_ptr<SocksListener> start(asio::any_io_executor executor, std::vector<AllowedTarget> allowed,
                                              std::shared_ptr<StreamUpstream> upstream, SocksLimits limits = {});
  ~SocksListener();

  std::uint16_t port() const { return port_; }
  // Replaces the allowed targets for connections accepted from now on
  // (connections already accepted keep the list they got). Any thread.
  void setAllowed(std::vector<AllowedTarget> allowed);
  // Stops accepting (relays already running go on). Any thread.
  void stop();

  struct State;

 private:
  SocksListener(std::shared_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {}
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

// One SOCKS5 conversation and, when admitted, its relay. The handshake must
// finish within `handshakeTimeout`, else the connection is closed without a
// reply; `handshakeDone` (if any) runs once when the handshake has ended,
// however it ended. Exposed for tests and the fuzz target.
asio::awaitable<void> serveSocksClient(asio::ip::tcp::socket client, std::vector<AllowedTarget> allowed,
                                       std::shared_ptr<StreamUpstream> upstream,
                                       std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10),
                                       std::function<void()> handshakeDone = nullptr);

// Host name checks of the listener.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace quillet::tor
