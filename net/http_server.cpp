/*
 * Runs an HTTP/1.1 server as coroutines on a single asio I/O thread. acceptLoop admits connections
 * under a total and a per-peer limit. Each Connection runs `serve` (head, gate, body, handler,
 * answer, write) alongside `watch`, which closes the socket once its deadline passes. Handlers
 * answer through a Responder from any thread, and Poster carries the answer to the I/O thread, or
 * drops it once the server stops. A Responder may instead open an EventStream, which runStream
 * writes out with heartbeats and chunked framing. Refusals go through `refuse`, which drains the
 * peer briefly before closing.
 */
#include "net/http_server.h"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace quillet::net {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Awaits with this token return the error code in a tuple instead of throwing, so every failure is
// handled inline.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// "No deadline": far enough away never to matter, near enough not to overflow.
constexpr auto kNever = std::chrono::hours(24 * 365);
// After a refusal, what a peer may still send (its unread body) before the
// connection is closed; reading it lets the refusal arrive instead of a reset.
constexpr std::size_t kLingerBytes = 64 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
const std::string kLastChunk = "0\r\n\r\n";

namespace {

// Posts to the server's I/O thread while the server runs; afterwards drops
// the work. Shared with Responders and streams, which may outlive the server.
struct Poster {
  // `io` is read and cleared under this mutex. A post that takes the lock after `stop` has cleared
  // it does nothing.
  std::mutex mutex;
  asio::io_context* io = nullptr;
  template <class F>
  void post(F&& f) {
    std::lock_guard lock(mutex);
    if (io) asio::post(*io, std::forward<F>(f));
  }
};

// Example: "a\r\nb" becomes "a  b". No value can end a header line early or start a new one.
std::string clean(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// Example: 300 gives "12c". The do-while makes 0 give "0", which is the last chunk's size.
std::string toHex(std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n & 15]);
    n >>= 4;
  } while (n);
  return out;
}

}  // namespace

struct Connection;

struct HttpServer::Core {
  ServerLimits limits;
  Gate gate;
  Handler handler;
  Logger logger;
  RefusalFormat format;
  // Held by shared_ptr because Responders and streams hold the Poster past the server's life.
  std::shared_ptr<Poster> poster = std::make_shared<Poster>();
  // I/O thread only.
  std::set<Connection*> connections;
  // Open connections per peer address. Entries are removed when their count reaches zero, so the
  // map holds no zero counts.
  std::map<asio::ip::address, std::size_t> perPeer;
  bool stopped = false;
  // Declared last: the acceptor goes first, then the I/O context, whose
  // pending coroutines take the connections with them while the maps above
  // still exist.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor;
  // The acceptor is reset before the I/O context; destroying the context destroys pending
  // coroutines, whose Connections unregister from the maps above.
  ~Core() {
    acceptor.reset();
    io.reset();
  }
};

struct StreamState;

// Registers itself on construction and unregisters on destruction, so the counts track live
// Connection objects. Each one lives while any coroutine or weak_ptr lock holds it.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(HttpServer::Core& c, tcp::socket s, asio::ip::address p)
      : core(c), socket(std::move(s)), watchdog(*c.io), wake(*c.io), peer(std::move(p)) {
    core.connections.insert(this);
    ++core.perPeer[peer];
  }
  ~Connection() {
    core.connections.erase(this);
    auto it = core.perPeer.find(peer);
    if (it != core.perPeer.end() && --it->second == 0) core.perPeer.erase(it);
  }

  // Cancelling the watchdog wakes `watch`, which re-reads the new deadline.
  void arm(Clock::duration d) {
    deadline = Clock::now() + d;
    watchdog.cancel();
  }
  void disarm() { arm(kNever); }
  // Closing the socket fails pending reads and writes. Cancelling both timers wakes `watch` and
  // any coroutine waiting for an answer or stream data.
  void shut() {
    asio::error_code ignored;
    socket.close(ignored);
    watchdog.cancel();
    wake.cancel();
  }

  HttpServer::Core& core;
  tcp::socket socket;
  asio::steady_timer watchdog, wake;
  asio::ip::address peer;
  Clock::time_point deadline = Clock::now() + kNever;

  // The awaited answer, and for a stream its state.
  std::optional<Response> answer;
  std::shared_ptr<StreamState> stream;
  std::string heartbeat;
  std::chrono::milliseconds heartbeatEvery{0};
  std::function<void()> streamClosed;
  std::deque<std::string> queued;
  // Bytes accepted from `send` and not yet written, framing excluded; `send` compares it with
  // maxStreamBacklog.
  std::size_t backlog = 0;
  bool streamEnded = false;
};

struct StreamState : EventStream, std::enable_shared_from_this<StreamState> {
  std::shared_ptr<Poster> poster;
  std::weak_ptr<Connection> connection;
  std::atomic<bool> ended{false};

  // Returns false only after the stream has ended on this thread's view. Data posted afterwards
  // may still be dropped on the I/O thread, for instance when the backlog limit is crossed there.
  bool send(std::string data) override {
    if (ended) return false;
    poster->post([self = shared_from_this(), data = std::move(data)]() mutable {
      auto c = self->connection.lock();
      if (!c || c->streamEnded || c->stream != self) return;
      c->backlog += data.size();
      // Crossing the limit ends the stream instead of queueing. Data already queued is still
      // written before runStream stops.
      if (c->backlog > c->core.limits.maxStreamBacklog) {
        c->streamEnded = true;  // the peer does not keep up
      } else {
        c->queued.push_back(std::move(data));
      }
      c->wake.cancel();
    });
    return true;
  }
  void close() override {
    ended = true;
    poster->post([self = shared_from_this()] {
      auto c = self->connection.lock();
      if (!c || c->stream != self) return;
      c->streamEnded = true;
      c->wake.cancel();
    });
  }
};

struct Responder::Target {
  std::shared_ptr<Poster> poster;
  std::weak_ptr<Connection> connection;
  std::atomic<bool> used{false};
};

// The exchange lets only the first call through; any later answer, including the 500 sent after a
// throwing handler, is ignored.
void Responder::operator()(Response response) const {
  if (target_->used.exchange(true)) return;
  target_->poster->post([weak = target_->connection, r = std::move(response)]() mutable {
    if (auto c = weak.lock()) {
      c->answer = std::move(r);
      c->wake.cancel();
    }
  });
}

std::shared_ptr<EventStream> Responder::stream(Response head, std::string heartbeat,
                                               std::chrono::milliseconds heartbeatEvery,
                                               std::function<void()> closed) const {
  auto st = std::make_shared<StreamState>();
  st->poster = target_->poster;
  st->connection = target_->connection;
  // A Responder that has already answered gets a stream that is ended from the start, so its sends
  // return false.
  if (target_->used.exchange(true)) {
    st->ended = true;
    return st;
  }
  target_->poster->post([st, head = std::move(head), heartbeat = std::move(heartbeat), heartbeatEvery,
                         closed = std::move(closed)]() mutable {
    auto c = st->connection.lock();
    // When the connection is already gone, the stream ends at once and `closed` runs here, as
    // runStream never will.
    if (!c || !c->socket.is_open()) {
      st->ended = true;
      if (closed) closed();
      return;
    }
    c->stream = st;
    c->heartbeat = std::move(heartbeat);
    c->heartbeatEvery = heartbeatEvery;
    c->streamClosed = std::move(closed);
    // The answer is set last and the waiter is woken; `serve` sees `stream` set and hands over to
    // runStream.
    c->answer = std::move(head);
    c->wake.cancel();
  });
  return st;
}

namespace {

// `length` is given for fixed bodies and left empty for streams; `chunked` adds the transfer
// coding header.
std::string headText(const Response& r, bool keepAlive, std::optional<std::size_t> length, bool chunked) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reasonPhrase(r.status)) + "\r\n";
  out += "Content-Type: " + clean(r.contentType) + "\r\n";
  if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!keepAlive) out += "Connection: close\r\n";
  for (const auto& [name, value] : r.headers) out += clean(name) + ": " + clean(value) + "\r\n";
  out += "\r\n";
  return out;
}

// Closes the connection watched by `watch`'s deadline.
asio::awaitable<void> watch(std::shared_ptr<Connection> c) {
  while (c->socket.is_open()) {
    if (Clock::now() >= c->deadline) {
      c->shut();
      co_return;
    }
    c->watchdog.expires_at(c->deadline);
    co_await c->watchdog.async_wait(kTuple);
  }
}

asio::awaitable<bool> writeAll(std::shared_ptr<Connection> c, std::vector<asio::const_buffer> buffers) {
  // The write timeout bounds how long a slow reader can hold the write; disarm afterwards leaves
  // the connection with no deadline.
  c->arm(c->core.limits.writeTimeout);
  auto [ec, n] = co_await asio::async_write(c->socket, buffers, kTuple);
  (void)n;
  c->disarm();
  co_return !ec;
}

// Answers, then closes without reading the request's body: what the peer
// still sends is read and dropped for a moment, so that the answer is not
// lost to a reset.
asio::awaitable<void> refuse(std::shared_ptr<Connection> c, const RequestHead* head, Response r) {
  // Refusals always close the connection, so the head says Connection: close.
  std::string text = headText(r, false, r.body.size(), false);
  std::vector<asio::const_buffer> out1{asio::buffer(text), asio::buffer(r.body)};

  co_await writeAll(c, std::move(out1));
  if (head && c->core.logger) c->core.logger(*head, r.status);
  asio::error_code ignored;
  // Shutting the send side delivers the answer. The loop then drops at most kLingerBytes, or
  // whatever arrives within kLingerTime, until `watch` closes the socket.
  c->socket.shutdown(tcp::socket::shutdown_send, ignored);
  c->arm(kLingerTime);
  std::array<char, 4096> sink;
  std::size_t dropped = 0;
  while (c->socket.is_open() && dropped < kLingerBytes) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    dropped += n;
  }
  c->shut();
}

// Reads and drops what the peer of a stream sends, and ends the stream when
// the peer goes away (or sends more than a stream's peer ever should).
asio::awaitable<void> watchStreamPeer(std::shared_ptr<Connection> c) {
  std::array<char, 1024> sink;
  std::size_t seen = 0;
  // Ends on a read error, on the socket closing, on the stream ending, or after kLingerBytes from
  // a peer that should send nothing.
  while (!c->streamEnded && seen < kLingerBytes) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    seen += n;
  }
  c->streamEnded = true;
  c->wake.cancel();
}

asio::awaitable<void> runStream(std::shared_ptr<Connection> c, const RequestHead& head, Response first) {
  // Only HTTP/1.1 peers get chunked framing. HTTP/1.0 peers get raw data, and closing the
  // connection marks the end.
  const bool chunked = head.minorVersion == 1;
  std::string text = headText(first, false, std::nullopt, chunked);
  auto frame = [chunked](const std::string& data) {
    // Example: the 5-byte "hello" becomes "5\r\nhello\r\n" when chunked.
    return chunked ? toHex(data.size()) + "\r\n" + data + "\r\n" : data;
  };
  if (!first.body.empty()) text += frame(first.body);
  std::vector<asio::const_buffer> out2{asio::buffer(text)};

  bool ok = co_await writeAll(c, std::move(out2));
  if (c->core.logger) c->core.logger(head, first.status);
  if (ok) {
    auto peer = watchStreamPeer(c);
    asio::co_spawn(c->socket.get_executor(), std::move(peer), asio::detached);
  }
  while (ok && !c->streamEnded && c->socket.is_open()) {
    if (c->queued.empty()) {
      // Cancellation by `send` or `close` returns an error code. Only a real timeout returns none
      // and queues a heartbeat, and only when nothing else is waiting.
      c->wake.expires_after(c->heartbeatEvery.count() > 0 ? Clock::duration(c->heartbeatEvery) : kNever);
      auto [ec] = co_await c->wake.async_wait(kTuple);
      if (!ec && c->queued.empty() && !c->heartbeat.empty()) c->queued.push_back(c->heartbeat);
      continue;
    }
    std::string out;
    std::size_t size = 0;
    for (; !c->queued.empty(); c->queued.pop_front()) {
      size += c->queued.front().size();
      out += frame(c->queued.front());
    }
    // The backlog drops by the raw sizes just written, clamped so it never goes below zero.
    c->backlog -= std::min(c->backlog, size);
    std::vector<asio::const_buffer> out3{asio::buffer(out)};

    ok = co_await writeAll(c, std::move(out3));
  }
  std::vector<asio::const_buffer> out4{asio::buffer(kLastChunk)};

  // The last chunk is sent only when every earlier write succeeded and the framing is chunked.
  if (ok && chunked && c->socket.is_open()) co_await writeAll(c, std::move(out4));
  c->streamEnded = true;
  if (c->stream) c->stream->ended = true;
  c->shut();
  // Exchanging the callback out makes `closed` run at most once.
  if (auto closed = std::exchange(c->streamClosed, nullptr)) closed();
}

asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
  HttpServer::Core& core = c->core;
  // Refusals use the configured format when there is one; otherwise they are plain text with a
  // trailing newline.
  auto plain = [&core](int status, std::string text) {
    if (core.format) return core.format(status, text);
    Response r;
    r.status = status;
    r.body = std::move(text) + "\n";
    return r;
  };
  const ServerLimits& limits = core.limits;
  std::string buffer;
  std::array<char, 8192> chunk;
  for (;;) {
    // The head, within its time and size.
    c->arm(limits.headTimeout);
    std::size_t end;
    std::size_t from = 0;
    // The search restarts 3 bytes before the old end, so a "\r\n\r\n" split across two reads is
    // still found.
    while ((end = buffer.find("\r\n\r\n", from)) == std::string::npos) {
      if (buffer.size() >= limits.maxHeadBytes)
        co_return co_await refuse(c, nullptr, plain(431, "request head too large"));
      from = buffer.size() < 3 ? 0 : buffer.size() - 3;
      // Reads are capped so the buffer never grows past maxHeadBytes + 4.
      std::size_t room = std::min(chunk.size(), limits.maxHeadBytes + 4 - buffer.size());
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk.data(), room), kTuple);
      if (ec) co_return c->shut();  // gone, or timed out
      buffer.append(chunk.data(), n);
    }
    // The buffer may hold bytes past the terminator, so the head's own length is checked again.
    if (end + 4 > limits.maxHeadBytes + 4) co_return co_await refuse(c, nullptr, plain(431, "request head too large"));
    std::optional<RequestHead> head = parseRequestHead(std::string_view(buffer).substr(0, end + 4));
    // What is left after the head is the start of the body or of a pipelined next request.
    buffer.erase(0, end + 4);
    if (!head) co_return co_await refuse(c, nullptr, plain(400, "malformed request"));

    FramingResult framing = bodyFraming(*head);
    if (!framing.framing)
      co_return co_await refuse(
          c, &*head,
          plain(framing.status, framing.status == 501 ? "transfer coding not supported" : "malformed request"));
    // Who may ask is decided before a byte of the body is read.
    std::optional<Response> refusal;
    // A gate that throws is answered with 500 instead of ending the coroutine.
    try {
      if (core.gate) refusal = core.gate(*head, c->peer);
    } catch (const std::exception&) {
      refusal = plain(500, "internal error");
    }
    if (refusal) co_return co_await refuse(c, &*head, std::move(*refusal));
    if (framing.framing->kind == BodyFraming::Length && framing.framing->length > limits.maxBodyBytes)
      co_return co_await refuse(c, &*head, plain(413, "request body too large"));
    if (auto expect = head->header("expect")) {
      if (head->minorVersion != 1 || (*expect != "100-continue" && *expect != "100-Continue"))
        co_return co_await refuse(c, &*head, plain(417, "expectation not supported"));
      // 100 Continue is sent only when a body is expected and none of it has arrived yet.
      if (buffer.empty() && framing.framing->kind != BodyFraming::None) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::vector<asio::const_buffer> out5{asio::buffer(kContinue)};

        if (!co_await writeAll(c, std::move(out5))) co_return c->shut();
      }
    }

    // The body, within its time and size.
    Request request;
    // Copies the parsed head into the request's base part; the body and peer are filled in next.
    static_cast<RequestHead&>(request) = *head;
    request.peer = c->peer;
    c->arm(limits.bodyTimeout);
    if (framing.framing->kind == BodyFraming::Length) {
      const std::size_t length = static_cast<std::size_t>(framing.framing->length);
      while (buffer.size() < length) {
        std::size_t room = std::min(chunk.size(), length - buffer.size());
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk.data(), room), kTuple);
        if (ec) co_return c->shut();
        buffer.append(chunk.data(), n);
      }
      request.body = buffer.substr(0, length);
      // Only this request's body is removed; extra bytes stay for the next pipelined request.
      buffer.erase(0, length);
    } else if (framing.framing->kind == BodyFraming::Chunked) {
      ChunkedDecoder decoder(limits.maxBodyBytes);
      for (;;) {
        std::size_t used = 0;
        auto status = decoder.feed(buffer, request.body, used);
        buffer.erase(0, used);
        if (status == ChunkedDecoder::Status::Done) break;
        if (status == ChunkedDecoder::Status::TooLarge)
          co_return co_await refuse(c, &*head, plain(413, "request body too large"));
        if (status == ChunkedDecoder::Status::Malformed)
          co_return co_await refuse(c, &*head, plain(400, "malformed chunked body"));
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), kTuple);
        if (ec) co_return c->shut();
        buffer.append(chunk.data(), n);
      }
    }
    c->disarm();

    // The answer, whenever it comes; waiting holds no thread.
    const bool keepAlive = head->keepAlive();
    auto target = std::make_shared<Responder::Target>();
    target->poster = core.poster;
    target->connection = c;
    // The handler may answer now, later, or from another thread. If it throws, the 500 goes
    // through the same target and is ignored when an answer was already sent.
    try {
      core.handler(std::move(request), Responder(target));
    } catch (const std::exception&) {
      Responder{target}(plain(500, "internal error"));
    }
    // Each cancel of `wake` re-checks for an answer. A closed socket, from `watch` or `stop`, also
    // ends the wait.
    while (!c->answer && c->socket.is_open()) {
      c->wake.expires_after(kNever);
      co_await c->wake.async_wait(kTuple);
    }
    // The connection closed while waiting; any later answer finds nothing to write to.
    if (!c->socket.is_open()) co_return;
    Response answer = std::move(*c->answer);
    c->answer.reset();
    if (c->stream) co_return co_await runStream(c, *head, std::move(answer));

    // The response framing uses the request's keep-alive, so the loop can read the next request on
    // the same connection.
    std::string text = headText(answer, keepAlive, answer.body.size(), false);
    std::vector<asio::const_buffer> out6{asio::buffer(text), asio::buffer(answer.body)};

    const bool sent = co_await writeAll(c, std::move(out6));
    if (core.logger) core.logger(*head, answer.status);
    if (!sent) co_return c->shut();
    // Without keep-alive the send side is shut after the answer, and the connection ends.
    if (!keepAlive) {
      asio::error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return c->shut();
    }
  }
}

asio::awaitable<void> acceptLoop(HttpServer::Core& core) {
  for (;;) {
    auto [ec, socket] = co_await core.acceptor->async_accept(kTuple);
    // Accepts that complete after `stop` has run end the loop without creating a connection.
    if (core.stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: wait for connections to end, then go on.
      asio::steady_timer pause(*core.io, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    asio::error_code problem;
    asio::ip::address peer = socket.remote_endpoint(problem).address();
    if (problem) continue;
    auto counted = core.perPeer.find(peer);
    std::size_t fromPeer = counted == core.perPeer.end() ? 0 : counted->second;
    // Connections over either limit are closed without a response.
    if (core.connections.size() >= core.limits.maxConnections || fromPeer >= core.limits.maxConnectionsPerPeer) {
      socket.close(problem);
      continue;
    }
    socket.set_option(tcp::no_delay(true), problem);
    auto c = std::make_shared<Connection>(core, std::move(socket), peer);
    // `watch` and `serve` share the Connection; it is destroyed once both have finished.
    asio::co_spawn(*core.io, watch(c), asio::detached);
    asio::co_spawn(*core.io, serve(c), asio::detached);
  }
}

}  // namespace

HttpServer::HttpServer(ServerLimits limits, Gate gate, Handler handler, Logger logger, RefusalFormat format)
    : core_(std::make_shared<Core>()) {
  core_->format = std::move(format);
  core_->limits = limits;
  core_->gate = std::move(gate);
  core_->handler = std::move(handler);
  core_->logger = std::move(logger);
}

HttpServer::~HttpServer() { stop(); }

// Port 0 lets the system choose; the port actually bound is returned. Calling it a second time
// throws.
std::uint16_t HttpServer::listen(const std::string& host, std::uint16_t port) {
  if (core_->acceptor) throw std::logic_error("the server already listens");
  asio::error_code ec;
  tcp::resolver resolver(*core_->io);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || found.empty())
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                             (ec ? ec.message() : "no such address"));
  tcp::endpoint at = found.begin()->endpoint();
  tcp::acceptor acceptor(*core_->io);
  acceptor.open(at.protocol(), ec);
  // Address reuse lets a restart bind beside connections still closing; it
  // never lets two listeners share the port (port reuse is not set).
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string why = ec == asio::error::address_in_use ? "the port is already in use" : ec.message();
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
  }
  std::uint16_t bound = acceptor.local_endpoint().port();
  core_->acceptor.emplace(std::move(acceptor));
  {
    // The Poster gets the I/O context before the thread starts, so answers can be posted as soon
    // as requests arrive.
    std::lock_guard lock(core_->poster->mutex);
    core_->poster->io = core_->io.get();
  }
  asio::co_spawn(*core_->io, acceptLoop(*core_), asio::detached);
  thread_ = std::thread([core = core_.get()] { core->io->run(); });
  return bound;
}

void HttpServer::stop() {
  // Without a running thread there is nothing to stop, so repeated calls and the destructor's call
  // return here.
  if (!thread_.joinable()) return;
  {
    // Answers that come later are dropped.
    std::lock_guard lock(core_->poster->mutex);
    core_->poster->io = nullptr;
  }
  // The acceptor and the connection set belong to the I/O thread, so closing them is posted there.
  // `io->stop` then ends `run` and the join returns.
  asio::post(*core_->io, [core = core_.get()] {
    core->stopped = true;
    asio::error_code ignored;
    core->acceptor->close(ignored);
    for (Connection* c : core->connections) c->shut();
    core->io->stop();
  });
  thread_.join();
}

}  // namespace quillet::net
