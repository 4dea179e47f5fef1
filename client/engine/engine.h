// ClientEngine: the one object through which a front end does everything. It
// holds the open state of the vault and the identity derived from its seed,
// runs every change of the state that spans a wait through one serial queue,
// tells listeners after each change, and drives the poll and maintenance
// timers.
//
// Threads: construct, call and destroy on the engine thread, the one that runs
// the io_context given to the constructor. Every operation that waits is a
// coroutine (Task) to be awaited or spawned on that io_context.
//
// Work that resumes after lock() finds no state (st() is null) and must end
// without effect; use alive(generation) after each wait in long operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/engine/async.h"
#include "client/engine/queue.h"
#include "client/engine/state.h"
#include "client/engine/vault.h"
#include "client/protocol/identity.h"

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
};

struct IncomingMessage {
  std::string convo;
  std::string from;
  std::string name;
};

struct EngineOptions {
  std::filesystem::path profileDir;
  // Milliseconds since the Unix epoch.
  std::function<std::int64_t()> clock;
  protocol::RandomSource rng = protocol::systemRandom();
  VaultOptions vault;
  std::chrono::milliseconds pollInterval{2'000};
  std::chrono::milliseconds maintenanceInterval{15'000};
};

// The system clock in milliseconds since the Unix epoch.
std::int64_t systemClockMs();

class ClientEngine {
 public:
  // Throws ProfileBusy when another process holds the profile.
  ClientEngine(asio::io_context& io, EngineOptions options);
  virtual ~ClientEngine();
  ClientEngine(const ClientEngine&) = delete;
  ClientEngine& operator=(const ClientEngine&) = delete;

  // --- lifecycle --------------------------------------------------------
  // Builds the state of a new account from a 24-word phrase and seals it.
  // Throws EngineError("not a valid 24-word phrase"), or the store's error.
  Task<void> create(std::string phrase, std::string passcode);
  // Opens the vault; on success derives the identity. False for a wrong
  // passcode or an unreadable record.
  Task<bool> unlock(std::string passcode);
  // Starts the poll and maintenance timers and loads the configuration.
  // Each call adds two timers; stop() removes them all.
  void start();
  void stop();
  // stop(), then forgets the key, the state and the identity.
  void lock();
  Vault& vault() { return *vault_; }

  // --- the serial queue and change notification -------------------------
  template <class T>
  Task<T> run(std::function<Task<T>()> task) {
    return queue_.run<T>(std::move(task));
  }
  template <class T>
  void submit(std::function<Task<T>()> task) {
    queue_.submit<T>(std::move(task));
  }
  // Schedules a vault write and calls every listener now, in subscription order.
  void emit();
  // Returns a function that removes the listener.
  std::function<void()> subscribe(std::function<void()> listener);

  // --- getters ----------------------------------------------------------
  State* st() { return vault_->data(); }
  const protocol::Identity* id() const { return id_ ? &*id_ : nullptr; }
  std::string ownerHex() const;
  bool myPlus();
  bool testnet() const;
  Status& status() { return status_; }
  std::int64_t now() const { return options_.clock(); }
  const protocol::RandomSource& rng() const { return options_.rng; }
  // Changes with every lock; a task compares the value it started with.
  std::uint64_t generation() const { return generation_; }
  bool alive(std::uint64_t generation) { return generation == generation_ && st() != nullptr; }

  // The prekey of a number (default: the current one), derived from the seed.
  protocol::Prekey spk(std::optional<std::int64_t> number = std::nullopt) const;
  // The watched tags of a session, cached beside it until it advances.
  const Watch& watching(SessionEntry& entry);
  const Watch& watching(ReadonlySession& entry);

  // --- conversations ----------------------------------------------------
  Conversation& convo(const std::string& id, const std::function<Conversation()>& maker);
  Conversation& dmConvo(const std::string& owner);
  Conversation& groupConvo(const protocol::GroupRecord& group);
  // Adds the message unless one with its id is there; updates the time and,
  // when counting, the unread count for others' texts.
  void push(Conversation& c, Message m, bool count = true);
  bool isBlocked(const std::string& owner);
  void setNotify(bool on, bool names);

  // --- hooks set by the front end ---------------------------------------
  std::function<void(const IncomingMessage&)> onIncoming;

  // The paid-name rule: a name with expiry E is paid at tip T when E > 1,
  // T > 0 and T <= E + 25,920,000.
  static bool plusActive(std::int64_t expiry, std::int64_t tip);

 protected:
  // Receiving and maintenance; empty steps until those parts exist.
  virtual Task<void> poll();
  virtual Task<void> maintenance();
  virtual Task<void> loadConfig();

  asio::io_context& io_;
  EngineOptions options_;
  std::unique_ptr<Vault> vault_;
  SerialQueue queue_;
  std::optional<protocol::Identity> id_;
  Status status_;
  std::uint64_t generation_ = 1;

 private:
  Task<void> timerLoop(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds every, bool queued);

  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t nextListener_ = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

}  // namespace quillet::engine
