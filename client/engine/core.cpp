/*
 * Builds the engine's shared parts from the options and hands out leases that compare their
 * generation with the core's, which only lock() raises. Listeners hear of changes after a vault
 * write is scheduled. Configuration fetches record whether the service answered and why not, and
 * emit only when no lock happened during the fetch.
 */
#include "client/engine/core.h"

#include <chrono>

namespace quillet::engine {

std::int64_t systemClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A lease taken at generation 3 fails once lock() makes it 4, even after the vault is unlocked
// again.
bool Lease::valid() const { return generation_ == core_->generation() && core_->st() != nullptr; }

void Lease::check() const {
  if (!valid()) throw EngineError("the vault is locked");
}

EngineCore::EngineCore(asio::io_context& io, EngineOptions options)
    : io_(io), options_(std::move(options)), queue_(io.get_executor()) {
  if (!options_.clock) options_.clock = systemClockMs;
  // The vault keeps its own randomness when one was given and falls back to the engine's
  // otherwise.
  if (!options_.vault.rng) options_.vault.rng = options_.rng;
  vault_ = std::make_unique<Vault>(io.get_executor(), options_.profileDir, options_.vault);
  platform::Endpoints endpoints = options_.endpoints ? *options_.endpoints : platform::Endpoints::fromBuild();
  // This check runs before the settings and transport are made, so bad endpoints leave neither
  // behind.
  if (auto problem = platform::endpointsProblem(endpoints)) throw EngineError(*problem);
  // Local settings ("ql.tor", "ql.indexers") live beside the vault in the same file.
  settings_ = std::make_unique<platform::SqliteSettings>(vault_->databasePath());
  transport_ =
      std::make_unique<platform::Transport>(io.get_executor(), std::move(endpoints), *settings_, options_.tunnel);
  solver_ = std::make_unique<service::PuzzleSolver>(io.get_executor(), options_.powThreads);
}

EngineCore::~EngineCore() {
  // After halt() these pointers are null, so the checks skip them.
  if (solver_) solver_->cancelAll();
  if (transport_) transport_->cancelAll();
}

void EngineCore::halt() {
  // Each of these joins its threads; what they finish or abandon is posted
  // to the io_context as completions that nothing will run.
  solver_.reset();
  // The transport goes before the settings it was built from.
  transport_.reset();
  settings_.reset();
  vault_.reset();
}

State& EngineCore::state() const {
  State* s = st();
  if (!s) throw EngineError("the vault is locked");
  return *s;
}

const protocol::Identity& EngineCore::me() const {
  if (!id_) throw EngineError("the vault is locked");
  return *id_;
}

OwnerKey EngineCore::ownerKey() const {
  // An empty key stands for both a locked vault and an ownerPub that does not parse.
  return id_ ? OwnerKey::fromBytes(id_->ownerPub).value_or(OwnerKey()) : OwnerKey();
}

protocol::Prekey EngineCore::spk(std::optional<std::int64_t> number) const {
  // With no number, the open state's spkId picks the prekey.
  std::int64_t n = number ? *number : vault_->data()->spkId;
  return protocol::derivePrekey(*id_, static_cast<std::uint32_t>(n));
}

void EngineCore::lock() {
  vault_->lock();
  id_.reset();
  ++generation_;
}

void EngineCore::emit() {
  vault_->save();
  notifyListeners();
}

void EngineCore::notifyListeners() {
  // Copy first: a listener may unsubscribe itself.
  auto listeners = listeners_;
  for (auto& [_, l] : listeners) l();
}

std::function<void()> EngineCore::subscribe(std::function<void()> listener) {
  std::uint64_t key = nextListener_++;
  listeners_.emplace(key, std::move(listener));
  // Keys only grow, so a remover never erases a later listener.
  return [this, key] { listeners_.erase(key); };
}

Task<void> EngineCore::loadConfig() {
  // The generation is taken before the wait so that a lock during the fetch suppresses the emit.
  std::uint64_t gen = generation_;
  try {
    auto op = request(service::api::config());
    service::api::Config c = co_await std::move(op);
    config_ = std::move(c);
    status_.online = true;
    status_.serviceProblem.clear();
  } catch (const std::exception& e) {
    status_.online = false;
    status_.serviceProblem = service::failureText(e);
  }
  if (gen == generation_) emit();
}

Task<bool> EngineCore::ensureConfig() {
  // A failed load leaves the configuration empty, so the result is false.
  if (!config_) {
    auto loading = loadConfig();
    co_await std::move(loading);
  }
  co_return config_.has_value();
}

}  // namespace quillet::engine
