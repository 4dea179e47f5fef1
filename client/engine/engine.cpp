#include "client/engine/engine.h"

#include "client/protocol/bip39.h"

namespace quillet::engine {

// Components that call each other are given references to members that are
// built later in this list; none of them is used before the body runs.
ClientEngine::ClientEngine(asio::io_context& io, EngineOptions options)
    : core_(io, std::move(options)),
      pool_(std::make_unique<ClaimPool>(core_)),
      accounts_(core_),
      names_(core_, conversations_),
      conversations_(core_, names_, outbox_),
      sessions_(core_),
      outbox_(core_, accounts_, *pool_, names_, conversations_, sessions_),
      orders_(core_, accounts_, names_, outbox_),
      receiving_(core_, sessions_, names_, conversations_, outbox_),
      maintenance_(core_, accounts_, *pool_, conversations_, names_, orders_, outbox_, sessions_) {}

ClientEngine::~ClientEngine() { stop(); }

void ClientEngine::halt() {
  stop();
  // Each of these joins its threads; what they finish or abandon is posted
  // to the io_context as completions that nothing will run.
  pool_.reset();
  core_.halt();
}

Task<void> ClientEngine::create(SecretText phrase, SecretText passcode) {
  if (!protocol::bip39::validMnemonic(phrase.view(), 24)) throw EngineError("not a valid 24-word phrase");
  Bytes seed = protocol::bip39::mnemonicToSeed(phrase.view());
  State state = initialState(std::move(phrase), seed, now());
  co_await core_.vault().create(std::move(passcode), std::move(state));
  core_.setIdentity(protocol::deriveIdentity(seed));
}

Task<bool> ClientEngine::unlock(SecretText passcode) {
  bool ok = co_await core_.vault().unlock(std::move(passcode));
  if (!ok) co_return false;
  core_.setIdentity(protocol::deriveIdentity(st()->seed));
  if (core_.vault().reused()) {
    // This state may be one that already sent: its sessions' next positions
    // may have been used for other texts. They keep receiving for a while;
    // the next message to each person starts a new first contact, as after a
    // restore from the phrase. Written at once, which makes this copy's mark.
    sessions_.retireAll();
    auto write = core_.vault().flush();
    co_await std::move(write);
  }
  // Until the accounts answer, the credit count is the last one known.
  accounts_.lastKnownCredits();
  co_return true;
}

void ClientEngine::start() {
  asio::io_context& io = core_.io();
  auto pollTimer = std::make_shared<asio::steady_timer>(io);
  auto maintenanceTimer = std::make_shared<asio::steady_timer>(io);
  timers_.push_back(pollTimer);
  timers_.push_back(maintenanceTimer);
  asio::co_spawn(io, timerLoop(pollTimer, core_.options().pollInterval, false), asio::detached);
  asio::co_spawn(io, timerLoop(maintenanceTimer, core_.options().maintenanceInterval, true), asio::detached);
  asio::co_spawn(io, loadConfig(), asio::detached);
  asio::co_spawn(io, poll(), asio::detached);
  submit<void>([this] { return maintenance(); });
}

Task<void> ClientEngine::timerLoop(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds every,
                                   bool queued) {
  for (;;) {
    timer->expires_after(every);
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // stopped
    // The timers fire whether or not earlier work has finished: an
    // overlapping poll skips itself; maintenance passes wait their turn.
    if (queued)
      submit<void>([this] { return maintenance(); });
    else
      asio::co_spawn(core_.io(), poll(), asio::detached);
  }
}

void ClientEngine::stop() {
  for (auto& t : timers_) t->cancel();
  timers_.clear();
}

void ClientEngine::lock() {
  stop();
  sessions_.forget();
  conversations_.forget();
  maintenance_.forget();
  core_.lock();
}

Task<void> ClientEngine::loadConfig() { return core_.loadConfig(); }

Task<bool> ClientEngine::ensureConfig() {
  if (!config()) {
    auto loading = loadConfig();
    co_await std::move(loading);
  }
  co_return config().has_value();
}

Task<void> ClientEngine::poll() { return receiving_.poll(); }

// Submitted to the queue by the timer and by maintenanceNow().
Task<void> ClientEngine::maintenance() { return maintenance_.pass(SerialQueue::vouch()); }

Task<void> ClientEngine::maintenanceNow() {
  std::function<Task<void>()> pass = [this]() { return maintenance(); };
  auto queued = run<void>(std::move(pass));
  co_await std::move(queued);
}

}  // namespace quillet::engine
