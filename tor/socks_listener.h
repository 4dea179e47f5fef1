// The filtering SOCKS5 listener of the Tor tunnel.
//
// It listens on 127.0.0.1 at a port the system chooses and speaks a small
// SOCKS5 subset: no authentication, CONNECT by domain name only, and only to
// the allowed host names (compared without regard to ASCII letter case). An
// admitted request is handed to a StreamUpstream (tor's own SOCKS port, or a
// loopback mapping in tests) and the bytes are relayed both ways with one
// 8192-byte buffer per direction. Everything runs on the executor given to
// start(); any local program may connect, but can reach only the allowed host.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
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

class SocksListener {
 public:
  // Binds 127.0.0.1:0 (throws asio::system_error) and starts accepting on
  // `executor`. The listener keeps running until stop() or until the
  // executor's io_context is stopped or destroyed.
  static std::shared_ptr<SocksListener> start(asio::any_io_executor executor, std::vector<std::string> allowedHosts,
                                              std::shared_ptr<StreamUpstream> upstream);
  ~SocksListener();

  std::uint16_t port() const { return port_; }
  // Stops accepting (relays already running go on). Any thread.
  void stop();

  struct State;

 private:
  SocksListener(std::shared_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {}
  std::shared_ptr<State> state_;
  std::uint16_t port_;
};

// One SOCKS5 conversation and, when admitted, its relay. Exposed for tests.
asio::awaitable<void> serveSocksClient(asio::ip::tcp::socket client, std::vector<std::string> allowedHosts,
                                       std::shared_ptr<StreamUpstream> upstream);

// Host name checks of the listener.
bool isValidUtf8(std::string_view s);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace quillet::tor
