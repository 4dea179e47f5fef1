#include "tor/tunnel.h"

#include <future>

namespace quillet::tor {

namespace {

Tunnel::Launcher torLauncher(TunnelOptions o) {
  return [o = std::move(o)]() -> asio::awaitable<std::shared_ptr<StreamUpstream>> {
    if (o.dataDir.empty()) throw TorError("the user's data directory is unknown");
    TorOptions options;
    options.baseDir = o.dataDir / "tor";
    options.program = o.program;
    options.bootstrapTimeout = o.bootstrapTimeout;
    options.extraOptions = o.extraOptions;
    auto launch = launchTor(std::move(options));
    std::shared_ptr<TorProcess> process = co_await std::move(launch);
    co_return std::make_shared<TorSocksUpstream>(std::move(process));
  };
}

}  // namespace

Tunnel::Tunnel(TunnelOptions options) : Tunnel(torLauncher(std::move(options))) {}

Tunnel::Tunnel(Launcher launcher) : launcher_(std::move(launcher)), io_(std::make_unique<asio::io_context>(1)) {
  work_.emplace(io_->get_executor());
  thread_ = std::thread([this] { io_->run(); });
}

Tunnel::~Tunnel() {
  work_.reset();
  io_->stop();
  thread_.join();
  // Relays, the listener and tor end here; coroutine frames go with the io_context.
  {
    std::lock_guard lock(mutex_);
    listener_.reset();
  }
  upstream_.reset();
  auto io = std::move(io_);
  io.reset();
  // Starts that never finished get their one answer as current_ and queue_ go.
}

std::optional<std::uint16_t> Tunnel::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

void Tunnel::start(std::string host, std::function<void(Result)> done) {
  if (auto p = port()) {
    done(*p);
    return;
  }
  // Held in a shared_ptr so the handler stays copyable; a handler dropped by
  // a stopping io_context answers through ~Pending.
  auto pending = std::make_shared<Pending>(std::move(host), std::move(done));
  asio::post(io_->get_executor(), [this, pending] {
    queue_.push_back(std::move(*pending));
    if (draining_) return;
    draining_ = true;
    auto task = drain();
    asio::co_spawn(io_->get_executor(), std::move(task), asio::detached);
  });
}

// Serves the waiting starts one at a time.
asio::awaitable<void> Tunnel::drain() {
  while (!queue_.empty()) {
    current_.emplace(std::move(queue_.front()));
    queue_.pop_front();
    if (auto p = port()) {
      Pending now = std::move(*current_);
      current_.reset();
      now.answer(*p);
      continue;
    }
    Result result = std::string();
    try {
      auto launch = launcher_();
      std::shared_ptr<StreamUpstream> upstream = co_await std::move(launch);
      // The service itself (its onion host at the port of its onion URL) and
      // the targets given so far; allowTargets keeps the list current.
      AllowedTarget service{current_->host, kOnionServicePort};
      std::vector<AllowedTarget> allowed;
      {
        std::lock_guard lock(mutex_);
        service_ = service;
        allowed = allowedLocked();
      }
      auto listener = SocksListener::start(io_->get_executor(), std::move(allowed), upstream);
      upstream_ = std::move(upstream);
      {
        std::lock_guard lock(mutex_);
        // Targets that changed while the listener was being opened.
        listener->setAllowed(allowedLocked());
        listener_ = std::move(listener);
        port_ = listener_->port();
      }
      result = listener_->port();
    } catch (const std::exception& e) {
      // Whatever was built is dropped; the cell stays unset.
      result = std::string(e.what());
    }
    Pending now = std::move(*current_);
    current_.reset();
    now.answer(std::move(result));
  }
  draining_ = false;
}

std::unique_ptr<Tunnel> tunnelFor(const platform::Endpoints& endpoints, const std::filesystem::path& dataDir,
                                  std::vector<std::pair<std::string, std::string>> extraOptions) {
  if (!endpoints.torAvailable()) return nullptr;
  TunnelOptions to;
  to.dataDir = dataDir;
  to.extraOptions = std::move(extraOptions);
  return std::make_unique<Tunnel>(std::move(to));
}

std::vector<AllowedTarget> Tunnel::allowedLocked() const {
  std::vector<AllowedTarget> allowed;
  if (service_) allowed.push_back(*service_);
  for (const platform::TorTarget& t : targets_) allowed.push_back({t.host, t.port});
  return allowed;
}

void Tunnel::allowTargets(std::vector<platform::TorTarget> targets) {
  std::lock_guard lock(mutex_);
  targets_ = std::move(targets);
  if (listener_) listener_->setAllowed(allowedLocked());
}

Tunnel::Result Tunnel::torStart(std::string host) {
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  start(std::move(host), [promise](Result r) { promise->set_value(std::move(r)); });
  return future.get();
}

}  // namespace quillet::tor
