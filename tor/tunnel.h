// The Tor tunnel behind the host's tor_start command.
//
//   quillet::tor::Tunnel tunnel({.dataDir = dataDir});
//   auto result = tunnel.torStart("example.onion");  // port, or the error text
//
// The first start launches tor (tor_process.h) with its state and cache
// under <data dir>/tor, waits for bootstrap, and opens the filtering SOCKS5
// listener (socks_listener.h) for exactly the host of that start, at the
// port of the service's onion URL ("http://" + host: port 80), and for the
// targets of allowTargets (the user's indexers, each its host at its port),
// which may change at any time before or after the start. The port is
// kept in a once-only cell: later starts get the same port at once (their
// host is not used). Starts that arrive while one is running wait for it;
// when it fails the cell stays unset and the next waiting start tries on its
// own. The tunnel runs on its own thread; tor and every relay end when the
// Tunnel is destroyed (and tor also exits with this process).
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "client/platform/transport.h"
#include "tor/socks_listener.h"
#include "tor/tor_process.h"

namespace quillet::tor {

// The port of the service's onion URL.
inline constexpr std::uint16_t kOnionServicePort = 80;

struct TunnelOptions {
  std::filesystem::path dataDir;  // the per-user data directory; tor's go under dataDir/tor
  std::string program = "tor";
  std::chrono::milliseconds bootstrapTimeout{std::chrono::seconds(120)};
  std::vector<std::pair<std::string, std::string>> extraOptions;  // further tor options
};

class Tunnel final : public platform::TorTunnel {
 public:
  // Brings up the Tor side and returns the upstream for the listener's
  // streams; throws (the text is the start's error). Runs on the tunnel thread.
  using Launcher = std::function<asio::awaitable<std::shared_ptr<StreamUpstream>>()>;

  // The real tunnel: tor as a child process.
  explicit Tunnel(TunnelOptions options);
  // Any other way of getting streams (tests).
  explicit Tunnel(Launcher launcher);
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // platform::TorTunnel: `done` runs on the tunnel thread, or at once on the
  // calling thread when the port is already known. Any thread.
  void start(std::string host, std::function<void(Result)> done) override;
  // platform::TorTunnel. Any thread.
  void allowTargets(std::vector<platform::TorTarget> targets) override;
  // start(), waiting for the outcome. Not from the tunnel thread.
  Result torStart(std::string host);

  // The port once a start has succeeded.
  std::optional<std::uint16_t> port() const;

 private:
  // A start waiting for its answer. One that is dropped unanswered (the
  // Tunnel going away) still answers, with an error.
  struct Pending {
    Pending(std::string h, std::function<void(Result)> d) : host(std::move(h)), done(std::move(d)) {}
    Pending(Pending&& o) noexcept : host(std::move(o.host)), done(std::exchange(o.done, nullptr)) {}
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      if (done) done(std::string("the Tor tunnel was stopped"));
    }
    void answer(Result r) { std::exchange(done, nullptr)(std::move(r)); }
    std::string host;
    std::function<void(Result)> done;
  };
  asio::awaitable<void> drain();

  Launcher launcher_;
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;

  // What the listener admits now: the service's target, then the others.
  // With mutex_ held.
  std::vector<AllowedTarget> allowedLocked() const;

  mutable std::mutex mutex_;
  std::optional<std::uint16_t> port_;  // the once-only cell
  // Under mutex_: the service's target once started and the targets of
  // allowTargets (the listener's list follows both).
  std::optional<AllowedTarget> service_;
  std::vector<platform::TorTarget> targets_;

  // Tunnel thread only.
  std::deque<Pending> queue_;
  std::optional<Pending> current_;
  bool draining_ = false;
  std::shared_ptr<StreamUpstream> upstream_;
  // Set on the tunnel thread under mutex_; read there, or elsewhere under mutex_.
  std::shared_ptr<SocksListener> listener_;
};

// The tunnel for a client of `endpoints` whose data directory is `dataDir`,
// or nullptr when those endpoints have no onion host (Tor is not available).
// `extraOptions` go to tor as they are; only tests give any.
std::unique_ptr<Tunnel> tunnelFor(const platform::Endpoints& endpoints, const std::filesystem::path& dataDir,
                                  std::vector<std::pair<std::string, std::string>> extraOptions = {});

}  // namespace quillet::tor
