// Transport routing: the one way a service request leaves the client, the Tor
// connection state, and the Tor setting.
//
//   Transport transport(engine.get_executor(), endpoints, settings, &tunnel);
//   HttpResponse r = co_await transport.route(request, asio::use_awaitable);
//
// route() sends to the service and to the user's own indexers, nowhere else.
// The service (its base URL and its onion origin) gets the authorization
// value; a user's indexer never does (it is a third party). A URL outside the
// service is admitted only when it lies under a base of the user's indexer
// list as stored in "ql.indexers" (platform/indexers.h), read again for every
// request; when the stored list has changed, the HTTP client's scope and the
// tunnel's admitted targets follow it. Anything else is refused
// before anything is sent (and before Tor is started).
//
// While Tor is wanted, route() waits for the tunnel's SOCKS5 port (one shared
// start for all callers), rewrites service URLs to "http://" + onion host,
// and sends every request (a user's indexer unchanged, https or onion)
// through "socks5h://127.0.0.1:" + port, so host names are resolved by Tor,
// never locally. While Tor is not wanted, an https indexer is reached
// directly; a URL on an onion host is never sent: the service's fails with
// "Tor isn't connected", a user's indexer with "Tor is needed for .onion
// addresses". A service whose base URL is its onion origin always goes
// through Tor, whatever the setting. A request that fails at the tunnel (tor
// gone, stream refused) fails with "Tor isn't connected" too. Failures:
// TransportError (refused, the two texts above, no connection), or
// operation_aborted when cancelled.
//
// Threads: every member function runs on the engine thread (the executor
// given to the constructor); handlers complete there too. The Transport must
// outlive the operations it started; cancelAll() aborts the HTTP transfers in
// flight. The tunnel may call back from any thread.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/platform/async.h"
#include "client/platform/endpoints.h"
#include "client/platform/http_client.h"
#include "client/platform/settings.h"

namespace quillet::platform {

// The error text of every request made while Tor is wanted and cannot be used.
inline constexpr std::string_view kTorNotConnected = "Tor isn't connected";
// The error text of a request to a user's onion indexer while Tor is not used.
inline constexpr std::string_view kTorNeededForOnion = "Tor is needed for .onion addresses";
// How long after a failed start Ensure Tor fails at once without a new start.
inline constexpr std::int64_t kTorRetryHoldOffMs = 30'000;

// A host name and port that streams through the tunnel may go to.
struct TorTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const TorTarget&) const = default;
};

// Starts the Tor tunnel: the desktop host's tunnel (tor child process and the
// filtering SOCKS5 listener), or a test double.
class TorTunnel {
 public:
  // The local SOCKS5 port, or the failure's text (for example tor's last
  // bootstrap message).
  using Result = std::variant<std::uint16_t, std::string>;
  virtual ~TorTunnel() = default;
  // Starts (or reuses) the tunnel for streams to `host`; calls `done` exactly
  // once, from any thread, possibly before start() returns. Called on the
  // engine thread, at most once at a time.
  virtual void start(std::string host, std::function<void(Result)> done) = 0;
  // Admits streams to `targets` too, beside the host of the start (the
  // service): the user's indexers. Replaces the targets given before, and
  // holds for streams asked for from now on, whether or not the tunnel has
  // started yet. Any thread.
  virtual void allowTargets(std::vector<TorTarget> targets) = 0;
};

enum class TorPhase { Off, Connecting, Ready, Failed };

// "off", "connecting", "ready", "failed".
std::string_view torPhaseName(TorPhase p);

struct TorState {
  TorPhase state = TorPhase::Off;
  std::string error;  // the last start's failure text; only with Failed
  bool operator==(const TorState&) const = default;
};

class Transport {
 public:
  // Milliseconds of a monotonic clock (the hold-off after a failed start).
  using Clock = std::function<std::int64_t()>;
  static std::int64_t steadyMillis();

  // Throws std::invalid_argument when endpointsProblem() finds a problem.
  // Without a tunnel (nullptr) Tor is not available. `settings` and `tunnel`
  // must outlive the Transport.
  Transport(asio::any_io_executor engine, Endpoints endpoints, SettingsStore& settings, TorTunnel* tunnel,
            HttpOptions options = {}, Clock clock = &Transport::steadyMillis);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const asio::any_io_executor& executor() const { return engine_; }
  const Endpoints& endpoints() const { return endpoints_; }
  SettingsStore& settings() { return settings_; }

  // An onion host is configured and a tunnel was given.
  bool torAvailable() const;
  // Available and "ql.tor" does not read "off" (unreadable storage: wanted);
  // always when available and the service is onion-only.
  bool torWanted() const;
  // Stores "ql.tor", clears the failure hold-off; on: starts the tunnel
  // unless started; off: the state becomes "off" unless it is "ready".
  void setTor(bool on);

  const TorState& torState() const { return state_; }
  // Calls `listener` synchronously after every change of the state. Returns
  // the function that removes it again (harmless after the Transport is gone).
  std::function<void()> subscribe(std::function<void()> listener);

  // Completion signature void(std::exception_ptr, std::uint16_t port). All
  // callers share one pending start; after success every call gets the same
  // port at once. Fails with "Tor isn't connected" when the start fails, in
  // the hold-off after a failure, or when Tor is not available.
  template <class Token>
  auto ensureTor(Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, std::uint16_t)>(
        [this](auto handler) { ensureTor(detail::makeCompletion<std::uint16_t>(std::move(handler), engine_)); }, token);
  }

  // Completion signature void(std::exception_ptr, HttpResponse).
  template <class Token>
  auto route(HttpRequest request, Token&& token) {
    return asio::co_spawn(engine_, routeRequest(std::move(request)), std::forward<Token>(token));
  }
  asio::awaitable<HttpResponse> routeRequest(HttpRequest request);

  // Aborts every HTTP transfer in flight.
  void cancelAll() { http_.cancelAll(); }

 private:
  void ensureTor(std::unique_ptr<detail::Completion<std::uint16_t>> waiter);
  void startTunnel();
  void tunnelDone(TorTunnel::Result result);
  void setState(TorPhase phase, std::string error = {});
  // Rereads "ql.indexers"; when it has changed, rebuilds userScope_, the HTTP
  // client's scope and the tunnel's targets from it.
  void followUserIndexers();

  asio::any_io_executor engine_;
  Endpoints endpoints_;
  SettingsStore& settings_;
  TorTunnel* tunnel_;
  Clock clock_;
  HttpClient http_;
  UrlScope serviceBase_;   // the service base URL alone: the URLs rewritten to the onion host
  UrlScope serviceScope_;  // the service base URL and the onion origin
  UrlScope userScope_;     // the user's indexer bases as last read
  // The stored text of "ql.indexers" userScope_ was built from; unset before
  // the first read.
  std::optional<std::optional<std::string>> indexersStored_;

  TorState state_;
  bool starting_ = false;
  std::optional<std::uint16_t> port_;
  std::optional<std::int64_t> lastFailure_;
  std::vector<std::unique_ptr<detail::Completion<std::uint16_t>>> waiters_;

  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t nextListener_ = 1;
  // Lets callbacks from the tunnel and unsubscribe functions see whether the
  // Transport still exists (checked on the engine thread only).
  std::shared_ptr<Transport*> alive_;
};

}  // namespace quillet::platform
