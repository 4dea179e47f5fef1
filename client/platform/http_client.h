// The HTTP transport: libcurl's multi interface on one worker thread, many
// concurrent transfers, completions posted back to the caller's executor.
//
//   HttpClient http(engine.get_executor(), scope);
//   HttpResponse r = co_await http.fetch(request, asio::use_awaitable);
//
// fetch() never blocks. Its handler gets (std::exception_ptr, HttpResponse):
// any answer that arrived, whatever its status, is a success; a failure before
// an answer (refused URL, no connection, connect time-out, too large an
// answer, cancellation) is an error: TransportError with a message, or
// asio::system_error(operation_aborted) when cancelled through the handler's
// cancellation slot, cancelAll() or the destructor.
//
// Scope: a URL outside the client's UrlScope is refused before anything is
// sent (no name lookup, no connection). The URL that is sent is the parser's
// normalised form of the one that was checked. The scope is replaced with
// setScope() (the transport does so when the user's indexer list changes);
// a request is checked against the scope of the moment it is submitted.
//
// Time-outs: connecting (TCP, TLS and the SOCKS5 handshake) is limited by
// HttpOptions' connect time-outs; an established connection has TCP
// keep-alive, so a peer that vanishes is detected by the kernel. There is no
// overall time-out: a request lasts as long as the peer keeps answering.
// Redirects are not followed. Proxies from the environment are never used;
// only HttpRequest::proxy.
//
// Threads: fetch() and cancelAll() may be called from any thread. The client
// must be destroyed before the executors its handlers run on; destroying it
// aborts every transfer still running.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/platform/async.h"

namespace quillet::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Sent as is; none for a request without body.
  std::optional<std::string> body;
  // The "no-store" cache mode: ask every cache on the way for a fresh answer
  // ("cache-control: no-cache", "pragma: no-cache"); the client itself keeps
  // no cache.
  bool noStore = false;
  // "socks5h://127.0.0.1:" + port sends through that SOCKS5 proxy, which
  // resolves the host name itself; empty sends directly.
  std::string proxy;
};

struct HttpResponse {
  int status = 0;
  // Names in lower case, in the order received (of the final answer only).
  HttpHeaders headers;
  std::string body;

  // The first header of that name (lower case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// A request that failed before an answer arrived. The message is shown to the
// user as the error line.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request through a proxy that failed at the proxy: it could not be
// reached, or it could not open the stream (for the Tor tunnel: tor is gone,
// or the onion service cannot be reached).
class ProxyError : public TransportError {
 public:
  using TransportError::TransportError;
};

struct HttpOptions {
  // Direct connections: TCP plus TLS.
  std::chrono::milliseconds connectTimeout{30'000};
  // Through the SOCKS5 proxy: includes the proxy's CONNECT, which for an
  // onion service means building a rendezvous circuit.
  std::chrono::milliseconds proxiedConnectTimeout{120'000};
  // TCP keep-alive: first probe after this much silence, then one per interval;
  // the kernel gives up after its probe count (9 on Linux).
  std::chrono::seconds keepAliveIdle{30};
  std::chrono::seconds keepAliveInterval{10};
  // A connected request that moves no byte for this long fails (a server
  // that took the request and never answers would otherwise hold the poll
  // or the outbox for good). The failure is a TransportError, retried later.
  std::chrono::seconds stallTimeout{30};
  std::chrono::seconds proxiedStallTimeout{90};
  // A larger answer body fails the request ("answer too large").
  std::size_t maxBodyBytes = std::size_t{64} << 20;
};

// The addresses a client may send to: a list of bases, each a scheme, host and
// port, optionally with a path. A URL is inside when it parses, carries no
// user name or password, has the same scheme, host and port as a base, and
// its path is the base's path or lies below it.
class UrlScope {
 public:
  UrlScope() = default;
  // Ignores a base that does not parse.
  void allow(std::string_view base);
  // The URL as it will be sent, or nothing when it is outside.
  std::optional<std::string> check(std::string_view url) const;

 private:
  struct Base {
    std::string scheme, host, port, path;
  };
  std::vector<Base> bases_;
};

class HttpClient {
 public:
  // Handlers without an associated executor complete on `defaultExecutor`.
  HttpClient(asio::any_io_executor defaultExecutor, UrlScope scope, HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The URL as it will be sent, or nothing when it is outside the scope.
  // Any thread.
  std::optional<std::string> checkScope(std::string_view url) const;
  // Replaces the scope for requests submitted from now on. Any thread.
  void setScope(UrlScope scope);
  const HttpOptions& options() const { return options_; }

  // Completion signature void(std::exception_ptr, HttpResponse).
  template <class Token>
  auto fetch(HttpRequest request, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, HttpResponse)>(
        [this](auto handler, HttpRequest req) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto done = detail::makeCompletion<HttpResponse>(std::move(handler), defaultExecutor_);
          std::uint64_t id = submit(std::move(req), std::move(done));
          if (id != 0 && slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Worker>(worker_), id](asio::cancellation_type) {
              if (auto w = weak.lock()) cancel(*w, id);
            });
          }
        },
        token, std::move(request));
  }

  // Aborts every transfer started so far (operation_aborted).
  void cancelAll();

 private:
  struct Worker;
  // Checks the scope and queues the transfer; 0 when it was refused (the
  // completion is then already finished).
  std::uint64_t submit(HttpRequest req, std::unique_ptr<detail::Completion<HttpResponse>> done);
  static void cancel(Worker& w, std::uint64_t id);

  asio::any_io_executor defaultExecutor_;
  mutable std::mutex scopeMutex_;
  UrlScope scope_;  // under scopeMutex_
  HttpOptions options_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace quillet::platform
