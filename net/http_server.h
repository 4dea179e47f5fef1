// A small HTTP/1.1 server on Asio for the devnet and `quillet-cli ui`.
//
//   HttpServer server(limits, gate, handler);
//   std::uint16_t port = server.listen("127.0.0.1", 0);
//
// One I/O thread serves every connection, so a slow or idle peer costs a
// socket and its buffer, never a thread. Each request is checked before its
// body is read: the head must arrive within `headTimeout` and fit
// `maxHeadBytes`; then the `gate` sees the head and may refuse at once (the
// body is never read; the connection is closed after the answer); a body
// larger than `maxBodyBytes` is refused with 413 however it is framed
// (Content-Length or chunked), and must arrive within `bodyTimeout`. Each
// peer address may hold `maxConnectionsPerPeer` connections and all peers
// together `maxConnections`; connections past either bound are closed at
// once. A connection that waits longer than the head timeout for its next
// request is closed.
//
// The handler runs on the I/O thread and must not block: it answers through
// its Responder, from any thread, now or later (a slow answer holds no
// thread), or opens an event stream that stays open without holding one.
//
// Binding never shares a port: a port another socket listens on is refused.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_wire.h"

namespace quillet::net {

struct ServerLimits {
  std::size_t maxHeadBytes = 16 * 1024;
  std::size_t maxBodyBytes = 64 * 1024;
  std::chrono::milliseconds headTimeout{10'000};  // also the wait for the next request
  std::chrono::milliseconds bodyTimeout{30'000};
  std::chrono::milliseconds writeTimeout{30'000};
  std::size_t maxConnections = 512;
  std::size_t maxConnectionsPerPeer = 128;
  // Bytes an event stream may have waiting to be sent before it is closed.
  std::size_t maxStreamBacklog = 1 << 20;
};

struct Request : RequestHead {
  std::string body;
  asio::ip::address peer;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // added as given
  std::string body;
};

// An answer sent piece by piece until either side ends it (server-sent events).
class EventStream {
 public:
  virtual ~EventStream() = default;
  // Queues `data` for the peer. False once the stream has ended; a peer that
  // falls more than maxStreamBacklog bytes behind ends it. Any thread.
  virtual bool send(std::string data) = 0;
  // Ends the stream. Any thread.
  virtual void close() = 0;
};

class Responder {
 public:
  struct Target;  // the connection waiting for the answer
  explicit Responder(std::shared_ptr<Target> target) : target_(std::move(target)) {}

  // Sends the answer. The first answer counts; later ones, and answers for a
  // connection that has gone, are dropped. Any thread.
  void operator()(Response response) const;

  // Answers with `head` (its body is sent first) and keeps the connection
  // open for `EventStream::send`. `heartbeat` is sent whenever nothing was
  // sent for `heartbeatEvery`; `closed` runs once when the stream ends, on
  // the I/O thread.
  std::shared_ptr<EventStream> stream(Response head, std::string heartbeat, std::chrono::milliseconds heartbeatEvery,
                                      std::function<void()> closed) const;

 private:
  std::shared_ptr<Target> target_;
};

class HttpServer {
 public:
  // Sees every request head before its body is read; an answer refuses the
  // request (the connection is closed after it). Runs on the I/O thread.
  using Gate = std::function<std::optional<Response>(const RequestHead& head, const asio::ip::address& peer)>;
  using Handler = std::function<void(Request request, Responder respond)>;
  // Called with every answer's status after it was sent (logging).
  using Logger = std::function<void(const RequestHead& head, int status)>;
  // Makes the answers of the server's own refusals (malformed request, body
  // too large, ...) from a status and a short English text; by default a
  // plain-text answer.
  using RefusalFormat = std::function<Response(int status, const std::string& message)>;

  HttpServer(ServerLimits limits, Gate gate, Handler handler, Logger logger = nullptr, RefusalFormat format = nullptr);
  // Stops (see stop()).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free one) and starts serving; returns the
  // bound port. Throws std::runtime_error saying why when it cannot bind, in
  // particular when another socket already listens on the port. Once only.
  std::uint16_t listen(const std::string& host, std::uint16_t port);

  // Closes the listener and every connection (open streams end, answers
  // still awaited are dropped) and joins the I/O thread. Idempotent.
  void stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace quillet::net
