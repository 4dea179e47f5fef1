// EngineCore: what every component of the engine shares and none owns: the
// vault that holds the open state, the transport to the service, the puzzle
// solver, the clock and randomness, the serial queue, the identity derived
// from the open state's seed, the status shown to the user, the relay's
// configuration, and the change listeners. The components (accounts.h,
// names.h, ...) are given the core; none of them reaches into another's
// state except through that component.
//
// The core does not know the rules of any part of the state; it knows only
// whether a state is open, and the lease that tells a task, after a wait,
// whether the state it began with is still the open one.
//
// Threads: construct, call and destroy on the engine thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "client/engine/async.h"
#include "client/engine/queue.h"
#include "client/engine/state.h"
#include "client/engine/vault.h"
#include "client/platform/endpoints.h"
#include "client/platform/settings.h"
#include "client/platform/transport.h"
#include "client/protocol/identity.h"
#include "client/service/api.h"
#include "client/service/pow.h"
#include "client/service/service_error.h"

namespace quillet::engine {

// An error with a text for the user, shown unchanged.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Status {
  bool online = false;
  bool synced = false;
  std::string lastError;
  std::int64_t credits = 0;
  // The credit count holds last known figures: some account could not be
  // asked (offline, or right after unlock), so its figure is the one stored
  // at the last answer (Account::credits). False once every account answered.
  bool creditsLastKnown = false;
  // When the count was read, ms: for a last-known count the time of its
  // oldest stored figure (0 when some account was never read).
  std::int64_t creditsAt = 0;
  // Why the last configuration fetch failed, in words for the user
  // (service::failureText: a refusal carries what the service said); empty
  // after a success.
  std::string serviceProblem;
};

struct EngineOptions {
  std::filesystem::path profileDir;
  // Milliseconds since the Unix epoch.
  std::function<std::int64_t()> clock;
  protocol::RandomSource rng = protocol::systemRandom();
  VaultOptions vault;
  std::chrono::milliseconds pollInterval{2'000};
  std::chrono::milliseconds maintenanceInterval{15'000};
  // The service; Endpoints::fromBuild() when not given (quillet-cli --service
  // and tests give their own). Checked with endpointsProblem().
  std::optional<platform::Endpoints> endpoints;
  // The Tor tunnel, or none (Tor not available). Must outlive the engine.
  platform::TorTunnel* tunnel = nullptr;
  // Threads of the proof-of-work search; 0: one per core.
  unsigned powThreads = 0;
  // Between the order checks of freeTestCredits.
  std::chrono::milliseconds testCreditsInterval{3'000};
};

// The system clock in milliseconds since the Unix epoch.
std::int64_t systemClockMs();

class EngineCore;

// Lease: taken at the start of a task, it says after each of the task's
// waits whether the state the task began with is still the open one: false
// once the vault was locked (or locked and opened again, which makes another
// state) meanwhile. A task that finds its lease gone ends without effect, or
// fails with check(). Copy it into the lambdas a task queues.
class Lease {
 public:
  bool valid() const;
  explicit operator bool() const { return valid(); }
  // Throws EngineError("the vault is locked") when the lease is gone.
  void check() const;

 private:
  friend class EngineCore;
  Lease(const EngineCore& core, std::uint64_t generation) : core_(&core), generation_(generation) {}
  const EngineCore* core_;
  std::uint64_t generation_;
};

class EngineCore {
 public:
  // Opens the profile's vault and settings and makes the transport and the
  // solver. Throws ProfileBusy when another process holds the profile, and
  // EngineError for endpoints that cannot be used.
  EngineCore(asio::io_context& io, EngineOptions options);
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // Joins the threads of the solver, the transport and the vault, in that
  // order (see ClientEngine::halt); nothing may be used afterwards.
  void halt();

  asio::io_context& io() { return io_; }
  const EngineOptions& options() const { return options_; }
  Vault& vault() { return *vault_; }
  platform::Transport& transport() { return *transport_; }
  service::PuzzleSolver& solver() { return *solver_; }
  SerialQueue& queue() { return queue_; }
  Status& status() { return status_; }
  std::int64_t now() const { return options_.clock(); }
  const protocol::RandomSource& rng() const { return options_.rng; }

  // The open state, or null while the vault is locked.
  State* st() const { return vault_->data(); }
  // The open state, or EngineError("the vault is locked").
  State& state() const;
  // The identity of the open state, or null while locked.
  const protocol::Identity* id() const { return id_ ? &*id_ : nullptr; }
  // The identity, or EngineError("the vault is locked").
  const protocol::Identity& me() const;
  void setIdentity(protocol::Identity id) { id_ = std::move(id); }
  // The own owner key (unset while locked), and its text.
  OwnerKey ownerKey() const;
  std::string ownerHex() const { return ownerKey().hex(); }
  // The prekey of a number (default: the current one), derived from the seed.
  protocol::Prekey spk(std::optional<std::int64_t> number = std::nullopt) const;

  // A lease on the open state (see Lease).
  Lease lease() const { return Lease(*this, generation_); }
  // Forgets the key, the state and the identity; every lease taken so far ends.
  void lock();
  std::uint64_t generation() const { return generation_; }

  // Schedules a vault write and calls every listener now, in subscription order.
  void emit();
  // Calls every listener now, without a vault write.
  void notifyListeners();
  // Returns a function that removes the listener.
  std::function<void()> subscribe(std::function<void()> listener);

  // The relay configuration ("/v1/config"), none until loaded.
  const std::optional<service::api::Config>& config() const { return config_; }
  bool testnet() const { return config_ && config_->testnet(); }
  // Fetches the configuration; status().online tells whether it worked and
  // status().serviceProblem why not. The old configuration stays on failure.
  // Then emit().
  Task<void> loadConfig();
  // Fetches the configuration when none is loaded; true when one is loaded
  // at the end.
  Task<bool> ensureConfig();

  // One typed request to the relay or the indexers.
  template <class T>
  Task<T> request(service::api::Call<T> c) {
    auto op = service::call(*transport_, std::move(c));
    co_return co_await std::move(op);
  }

 private:
  asio::io_context& io_;
  EngineOptions options_;
  std::unique_ptr<Vault> vault_;
  SerialQueue queue_;
  std::optional<protocol::Identity> id_;
  Status status_;
  std::uint64_t generation_ = 1;
  std::unique_ptr<platform::SqliteSettings> settings_;
  std::unique_ptr<platform::Transport> transport_;
  std::unique_ptr<service::PuzzleSolver> solver_;
  std::optional<service::api::Config> config_;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t nextListener_ = 0;
};

}  // namespace quillet::engine
