#include "client/engine/engine.h"

#include "client/engine/tag_index.h"

#include <chrono>

#include "client/protocol/bip39.h"

namespace quillet::engine {

std::int64_t systemClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ClientEngine::ClientEngine(asio::io_context& io, EngineOptions options)
    : io_(io), options_(std::move(options)), queue_(io.get_executor()) {
  if (!options_.clock) options_.clock = systemClockMs;
  if (!options_.vault.rng) options_.vault.rng = options_.rng;
  vault_ = std::make_unique<Vault>(io.get_executor(), options_.profileDir, options_.vault);
  platform::Endpoints endpoints = options_.endpoints ? *options_.endpoints : platform::Endpoints::fromBuild();
  if (auto problem = platform::endpointsProblem(endpoints)) throw EngineError(*problem);
  // Local settings ("ql.tor", "ql.indexers") live beside the vault in the same file.
  settings_ = std::make_unique<platform::SqliteSettings>(vault_->databasePath());
  transport_ = std::make_unique<platform::Transport>(io.get_executor(), std::move(endpoints), *settings_,
                                                     options_.tunnel);
  solver_ = std::make_unique<service::PuzzleSolver>(io.get_executor(), options_.powThreads);
  pool_ = std::make_unique<ClaimPool>(*this);
}

ClientEngine::~ClientEngine() {
  stop();
  if (solver_) solver_->cancelAll();
  if (transport_) transport_->cancelAll();
}

void ClientEngine::halt() {
  stop();
  // Each of these joins its threads; what they finish or abandon is posted
  // to the io_context as completions that nothing will run.
  pool_.reset();
  solver_.reset();
  transport_.reset();
  settings_.reset();
  vault_.reset();
}

State& ClientEngine::state() {
  State* s = st();
  if (!s) throw EngineError("the vault is locked");
  return *s;
}

Task<void> ClientEngine::create(std::string phrase, std::string passcode) {
  if (!protocol::bip39::validMnemonic(phrase, 24)) throw EngineError("not a valid 24-word phrase");
  Bytes seed = protocol::bip39::mnemonicToSeed(phrase);
  State state = initialState(std::move(phrase), seed, now());
  co_await vault_->create(std::move(passcode), std::move(state));
  id_ = protocol::deriveIdentity(seed);
}

Task<bool> ClientEngine::unlock(std::string passcode) {
  bool ok = co_await vault_->unlock(std::move(passcode));
  if (!ok) co_return false;
  id_ = protocol::deriveIdentity(st()->seed);
  if (vault_->reused()) {
    // This state may be one that already sent: its sessions' next positions
    // may have been used for other texts. They keep receiving for a while;
    // the next message to each person starts a new first contact, as after a
    // restore from the phrase. Written at once, which makes this copy's mark.
    State& s = state();
    std::int64_t until = now() + kReadonlyLifeMs;
    for (auto& [owner, e] : s.sessions)
      s.readonly[owner].push_back(ReadonlySession{std::move(e.s), std::move(e.fcTag), until, nullptr});
    s.sessions.clear();
    auto write = vault_->flush();
    co_await std::move(write);
  }
  // Until the accounts answer, the credit count is the last one known.
  lastKnownCredits();
  co_return true;
}

void ClientEngine::start() {
  auto pollTimer = std::make_shared<asio::steady_timer>(io_);
  auto maintenanceTimer = std::make_shared<asio::steady_timer>(io_);
  timers_.push_back(pollTimer);
  timers_.push_back(maintenanceTimer);
  asio::co_spawn(io_, timerLoop(pollTimer, options_.pollInterval, false), asio::detached);
  asio::co_spawn(io_, timerLoop(maintenanceTimer, options_.maintenanceInterval, true), asio::detached);
  asio::co_spawn(io_, loadConfig(), asio::detached);
  asio::co_spawn(io_, poll(), asio::detached);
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
      asio::co_spawn(io_, poll(), asio::detached);
  }
}

void ClientEngine::stop() {
  for (auto& t : timers_) t->cancel();
  timers_.clear();
}

void ClientEngine::lock() {
  stop();
  tagIndex_.reset();
  candidates_.clear();
  candidateIds_.clear();
  noticeAt_.clear();
  pushSig_.clear();
  vault_->lock();
  id_.reset();
  ++generation_;
}

void ClientEngine::emit() {
  vault_->save();
  notifyListeners();
}

void ClientEngine::notifyListeners() {
  // Copy first: a listener may unsubscribe itself.
  auto listeners = listeners_;
  for (auto& [_, l] : listeners) l();
}

std::function<void()> ClientEngine::subscribe(std::function<void()> listener) {
  std::uint64_t key = nextListener_++;
  listeners_.emplace(key, std::move(listener));
  return [this, key] { listeners_.erase(key); };
}

std::string ClientEngine::ownerHex() const { return id_ ? protocol::toHex(id_->ownerPub) : std::string(); }

bool ClientEngine::plusActive(std::int64_t expiry, std::int64_t tip) {
  return expiry > 1 && tip > 0 && tip <= expiry + 25'920'000;
}

bool ClientEngine::myPlus() {
  State* s = st();
  if (!s || !s->name) return false;
  for (const auto& n : s->names)
    if (n.name == *s->name) return plusActive(n.expiry, s->tipDaa);
  return false;
}

bool ClientEngine::testnet() const { return config_ && config_->testnet(); }

protocol::Prekey ClientEngine::spk(std::optional<std::int64_t> number) const {
  std::int64_t n = number ? *number : vault_->data()->spkId;
  return protocol::derivePrekey(*id_, static_cast<std::uint32_t>(n));
}

namespace {
std::shared_ptr<const Watch> computeWatch(protocol::Session& s) {
  auto w = std::make_shared<Watch>();
  protocol::memoTagWindow(s);  // kept with the session: its next window derives only the new tags
  w->list = protocol::tagWindow(s);
  w->hexes.reserve(w->list.size());
  for (const auto& e : w->list) w->hexes.push_back(protocol::toHex(e.tag));
  return w;
}
}  // namespace

const Watch& ClientEngine::watching(SessionEntry& entry) {
  if (!entry.watch) entry.watch = computeWatch(entry.s);
  return *entry.watch;
}

const Watch& ClientEngine::watching(ReadonlySession& entry) {
  if (!entry.watch) entry.watch = computeWatch(entry.s);
  return *entry.watch;
}

Conversation& ClientEngine::convo(const std::string& id, const std::function<Conversation()>& maker) {
  State& s = *st();
  if (Conversation* c = s.convos.find(id)) return *c;
  return s.convos.set(id, maker());
}

Conversation& ClientEngine::dmConvo(const std::string& owner) {
  return convo("d:" + owner, [&] {
    Conversation c;
    c.id = "d:" + owner;
    c.kind = "dm";
    c.peer = owner;
    c.title = st()->contacts.contains(owner) ? shownName(owner) : "unknown";
    c.updated = now();
    return c;
  });
}

Conversation& ClientEngine::groupConvo(const protocol::GroupRecord& group) {
  std::string gid = protocol::toHex(group.state.groupId);
  Conversation& c = convo("g:" + gid, [&] {
    Conversation c;
    c.id = "g:" + gid;
    c.kind = "group";
    c.groupId = gid;
    c.updated = now();
    return c;
  });
  std::string me = ownerHex(), title;
  for (const auto& m : group.state.members) {
    std::string owner = protocol::toHex(m.ownerPub);
    if (owner == me) continue;
    if (!title.empty()) title += ", ";
    title += shownName(owner);
  }
  c.title = title.empty() ? "Group" : title;
  return c;
}

void ClientEngine::push(Conversation& c, Message m, bool count) {
  for (const auto& existing : c.msgs)
    if (existing.id == m.id) return;
  bool raise = count && m.from != "me" && !m.note.value_or(false);
  c.msgs.push_back(std::move(m));
  c.updated = now();
  if (raise) ++c.unread;
}

bool ClientEngine::isBlocked(const std::string& owner) {
  State* s = st();
  return s && s->blocked && s->blocked->contains(owner);
}

void ClientEngine::setNotify(bool on, bool names) {
  st()->notify = NotifySettings{on, names};
  emit();
}

Task<void> ClientEngine::loadConfig() {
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

Task<bool> ClientEngine::ensureConfig() {
  if (!config_) {
    auto loading = loadConfig();
    co_await std::move(loading);
  }
  co_return config_.has_value();
}

}  // namespace quillet::engine
