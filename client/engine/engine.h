// ClientEngine: the one object through which a front end does everything. It
// is a thin front over the engine's components, each of which owns one part
// of the state, its rules and how it is stored (the header of each says
// which part and which vault records):
//
//   core.h           what all share: vault, transport, solver, clock, queue,
//                    identity, status, configuration, listeners, the lease
//   accounts.h       credit accounts, postage tokens, the credit count
//   names.h          own names, contacts, prekeys and the bundle
//   conversations.h  conversations and their histories, groups, blocking
//   sessions.h       ratchet sessions, watched tags, first contacts taken
//   outbox.h         sending: encrypting into the outbox, then the flush
//   receive.h        the poll, first contacts, opened messages
//   maintenance.h    the periodic pass, cover traffic, push registration
//   orders.h         plan and top-up orders
//   claim_pool.h     paying for slots from the claim pool
//
// The front wires them, keeps the operations front ends call, drives the
// poll and maintenance timers, and does what spans them all: create,
// unlock, lock and the account setup (setup.cpp).
//
// Threads: construct, call and destroy on the engine thread, the one that runs
// the io_context given to the constructor. Every operation that waits is a
// coroutine (Task) to be awaited or spawned on that io_context.
//
// Work that resumes after lock() finds no state (st() is null) and must end
// without effect: a task takes a Lease (core.h) at its start and asks it
// after each wait. Functions that must run inside the serial queue take an
// InQueue (queue.h). The operations below marked "Inside the queue" keep the
// form callers used before that check existed: they trust their caller to
// hold the queue (tests and tools call them inside run(), or on an idle
// engine).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/accounts.h"
#include "client/engine/async.h"
#include "client/engine/claim_pool.h"
#include "client/engine/conversations.h"
#include "client/engine/core.h"
#include "client/engine/maintenance.h"
#include "client/engine/names.h"
#include "client/engine/orders.h"
#include "client/engine/outbox.h"
#include "client/engine/queue.h"
#include "client/engine/receive.h"
#include "client/engine/sessions.h"
#include "client/engine/state.h"
#include "client/engine/vault.h"

namespace quillet::engine {

// Progress texts of a long step, for the user.
using ProgressText = std::function<void(const std::string&)>;
// The puzzle search's counter (tries so far) and the puzzle's difficulty
// (about 2^bits tries expected), so a progress bar can have an end.
using PuzzleTries = std::function<void(std::uint64_t tries, unsigned bits)>;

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
  Task<void> create(SecretText phrase, SecretText passcode);
  // Opens the vault; on success derives the identity. False for a wrong
  // passcode or an unreadable record.
  Task<bool> unlock(SecretText passcode);
  // Starts the poll and maintenance timers and loads the configuration.
  // Each call adds two timers; stop() removes them all.
  void start();
  void stop();
  // stop(), then forgets the key, the state and the identity.
  void lock();
  // The first step of taking the engine down with its io_context, taken when
  // no thread runs the context any more: stops every thread of the engine's
  // own (puzzle searches, the HTTP worker, the vault's threads) so that
  // nothing posts to the context again. Then the owner calls
  // EngineIo::abandonPending() and destroys the engine; nothing else may be
  // called in between.
  void halt();
  Vault& vault() { return core_.vault(); }

  // --- the serial queue and change notification -------------------------
  template <class T>
  Task<T> run(std::function<Task<T>()> task) {
    return core_.queue().run<T>(std::move(task));
  }
  template <class T>
  Task<T> run(std::function<Task<T>(InQueue)> task) {
    return core_.queue().run<T>(std::move(task));
  }
  template <class T>
  void submit(std::function<Task<T>()> task) {
    core_.queue().submit<T>(std::move(task));
  }
  template <class T>
  void submit(std::function<Task<T>(InQueue)> task) {
    core_.queue().submit<T>(std::move(task));
  }
  // Schedules a vault write and calls every listener now, in subscription order.
  void emit() { core_.emit(); }
  // Calls every listener now, without a vault write.
  void notifyListeners() { core_.notifyListeners(); }
  // Returns a function that removes the listener.
  std::function<void()> subscribe(std::function<void()> listener) { return core_.subscribe(std::move(listener)); }

  // --- getters ----------------------------------------------------------
  EngineCore& core() { return core_; }
  State* st() { return core_.st(); }
  const protocol::Identity* id() const { return core_.id(); }
  std::string ownerHex() const { return core_.ownerHex(); }
  OwnerKey ownerKey() const { return core_.ownerKey(); }
  bool myPlus() { return names_.myPlus(); }
  bool testnet() const { return core_.testnet(); }
  Status& status() { return core_.status(); }
  std::int64_t now() const { return core_.now(); }
  const protocol::RandomSource& rng() const { return core_.rng(); }
  // A lease on the open state (core.h).
  Lease lease() const { return core_.lease(); }

  // The prekey of a number (default: the current one), derived from the seed.
  protocol::Prekey spk(std::optional<std::int64_t> number = std::nullopt) const { return core_.spk(number); }
  // The watched tags of a session, cached beside it until it advances.
  const Watch& watching(SessionEntry& entry) { return sessions_.watching(entry); }
  const Watch& watching(ReadonlySession& entry) { return sessions_.watching(entry); }

  // --- conversations (conversations.h) ---------------------------------
  Conversation& convo(const ConvoId& id, const std::function<Conversation()>& maker) {
    return conversations_.convo(id, maker);
  }
  Conversation& dmConvo(const OwnerKey& owner) { return conversations_.dmConvo(owner); }
  Conversation& groupConvo(const protocol::GroupRecord& group) { return conversations_.groupConvo(group); }
  void push(Conversation& c, Message m, bool count = true) { conversations_.push(c, std::move(m), count); }
  bool isBlocked(const OwnerKey& owner) { return conversations_.isBlocked(owner); }
  void setNotify(bool on, bool names) { conversations_.setNotify(on, names); }

  // --- service ----------------------------------------------------------
  platform::Transport& transport() { return core_.transport(); }
  // The relay configuration ("/v1/config"), none until loaded.
  const std::optional<service::api::Config>& config() const { return core_.config(); }
  // Fetches the configuration; status().online tells whether it worked and
  // status().serviceProblem why not. The old configuration stays on failure.
  // Then emit().
  virtual Task<void> loadConfig();
  // Fetches the configuration when none is loaded (started offline, or
  // before Tor was ready); true when one is loaded at the end.
  Task<bool> ensureConfig();

  // --- setup (setup.cpp) -------------------------------------------------
  // True while the open state has no name in use: a sign-up or restore whose
  // setup did not finish (the vault is sealed before the name is registered).
  bool setupUnfinished();
  // Finishes (or resumes) the setup of the open state: looks for own names in
  // the registry (a restored phrase, or a registration the relay took before
  // the program closed) and adopts them; otherwise loads the configuration
  // and registers the free code name of re-roll 0 (proof of work, name,
  // bundle, tokens). Progress texts and the puzzle's counter go to the
  // callbacks. Returns the name in use; returns it at once when there is one
  // already. Fails with the failure of the step (service::failureText for the
  // configuration); what committed stays, so the next call resumes from it.
  // Used by every front end after create and after any unlock of a state
  // without a name.
  Task<std::string> resumeSetup(ProgressText progress = {}, PuzzleTries puzzleProgress = {});
  // The own names in the registry: free code names 0..2, then the owner's entries.
  Task<std::vector<OwnName>> findMyNames();
  // Makes found names the user's (restored account): continues the prekey
  // numbering after a published bundle, picks the name in use, recovers the
  // accounts; then submits the bundle publication. Queued.
  Task<void> adoptNames(std::vector<OwnName> names);
  // Registers the free code name of re-roll n (proof of work, then the
  // relay), publishes the bundle and gets tokens. Returns the name.
  Task<std::string> registerFree(int n, ProgressText progress = {}, PuzzleTries puzzleProgress = {});

  // --- accounts and postage tokens (accounts.h) --------------------------
  SecretText claim(std::int64_t k) { return accounts_.claim(k); }
  // Inside the queue.
  SecretText nextClaim() { return accounts_.nextClaim(SerialQueue::vouch()); }
  template <class T>
  Task<T> withClaim(std::function<Task<T>(SecretText claimHex)> op) {
    return accounts_.withClaim<T>(std::move(op));
  }
  static SecretText extraSecret(const SecretText& claimHex) { return Accounts::extraSecret(claimHex); }
  // Inside the queue.
  Task<void> adoptExtras(std::string orderId) { return orders_.adoptExtras(SerialQueue::vouch(), std::move(orderId)); }
  // Inside the queue.
  Task<void> recoverAccounts() { return accounts_.recoverAccounts(SerialQueue::vouch()); }
  // Outside the queue.
  Task<void> refreshCredits() { return accounts_.refreshCredits(); }
  void lastKnownCredits() { accounts_.lastKnownCredits(); }
  // Inside the queue.
  Task<void> ensureTokens(std::size_t target = 5) { return accounts_.ensureTokens(SerialQueue::vouch(), target); }
  // Inside the queue.
  Task<std::string> payWithToken(std::string slotHex) {
    return accounts_.payWithToken(SerialQueue::vouch(), std::move(slotHex));
  }
  static bool tokenExpired(const std::string& info, std::int64_t nowMs) { return Accounts::tokenExpired(info, nowMs); }
  static std::optional<std::int64_t> tokenDate(std::string_view text) { return Accounts::tokenDate(text); }

  // --- names (names.h) ---------------------------------------------------
  Task<NameCheck> checkName(std::string name) { return names_.checkName(std::move(name)); }
  void useName(const std::string& name) { names_.useName(name); }
  Task<std::optional<Contact>> lookup(std::string name, bool force = false) {
    return names_.lookup(std::move(name), force);
  }
  // Inside the queue.
  Task<std::optional<Contact>> lookupInner(std::string name) {
    return names_.lookupInner(SerialQueue::vouch(), std::move(name));
  }
  Task<std::optional<Contact>> fetchContact(std::string name) { return names_.fetchContact(std::move(name)); }
  Task<std::optional<protocol::VerifiedBundle>> fetchBundle(Bytes ownerPub) {
    return names_.fetchBundle(std::move(ownerPub));
  }
  void remember(Contact c) { names_.remember(std::move(c)); }
  // Inside the queue.
  Task<void> publishBundle() { return names_.publishBundle(SerialQueue::vouch()); }
  // Inside the queue.
  Task<void> maintainNames() { return names_.maintainNames(SerialQueue::vouch()); }
  // Inside the queue.
  Task<std::optional<bool>> confirmName(OwnerKey owner, std::string name) {
    return names_.confirmName(SerialQueue::vouch(), std::move(owner), std::move(name));
  }
  std::string shownName(const OwnerKey& owner) { return names_.shownName(owner); }
  static std::string normalizeName(std::string_view name) { return Names::normalizeName(name); }
  static bool validName(std::string_view name) { return Names::validName(name); }
  static bool plusActive(std::int64_t expiry, std::int64_t tip) { return Names::plusActive(expiry, tip); }

  // --- orders (orders.h) -------------------------------------------------
  Task<std::string> orderPlus(std::string name, std::int64_t months) {
    return orders_.orderPlus(std::move(name), months);
  }
  Task<std::string> renewPlus(std::string name, std::int64_t months) {
    return orders_.renewPlus(std::move(name), months);
  }
  Task<std::string> orderTopup(double kas) { return orders_.orderTopup(kas); }
  Task<void> testPay(std::string orderId) { return orders_.testPay(std::move(orderId)); }
  Task<void> freeTestCredits() { return orders_.freeTestCredits(); }
  // Inside the queue.
  Task<void> ordersTick() { return orders_.ordersTick(SerialQueue::vouch()); }
  Task<void> pollOrdersNow() { return orders_.pollOrdersNow(); }
  std::int64_t messageCount(double kas) const { return orders_.messageCount(kas); }
  std::string messageEstimate(double kas) const { return orders_.messageEstimate(kas); }
  static std::string paymentRequest(const Order& order) { return Orders::paymentRequest(order); }
  static std::string kasText(std::int64_t sompi) { return Orders::kasText(sompi); }
  const Order* findOrder(const std::string& id) { return orders_.findOrder(id); }

  // --- conversation operations (conversations.h) -------------------------
  Task<ConvoId> startChat(std::string name, std::optional<std::string> inviteKey = std::nullopt) {
    return conversations_.startChat(std::move(name), std::move(inviteKey));
  }
  void markRead(const ConvoId& convoId) { conversations_.markRead(convoId); }
  void accept(const ConvoId& convoId) { conversations_.accept(convoId); }
  void deleteConvo(const ConvoId& convoId) { conversations_.deleteConvo(convoId); }
  Task<void> block(OwnerKey owner) { return conversations_.block(std::move(owner)); }
  Task<void> unblock(OwnerKey owner) { return conversations_.unblock(std::move(owner)); }
  Task<void> report(ConvoId convoId, OwnerKey owner, std::string reason, std::string note, bool include) {
    return conversations_.report(std::move(convoId), std::move(owner), std::move(reason), std::move(note), include);
  }
  void screenEvent(const ConvoId& convoId, int event) { conversations_.screenEvent(convoId, event); }
  protocol::EffectiveSettings settingsOf(const Conversation& c) { return conversations_.settingsOf(c); }
  std::vector<OwnerKey> membersOf(const Conversation& c) { return conversations_.membersOf(c); }
  using PrefsChange = Conversations::PrefsChange;
  Task<void> setPrefs(ConvoId convoId, PrefsChange changes) {
    return conversations_.setPrefs(std::move(convoId), changes);
  }
  Task<void> setTimerOff(ConvoId convoId, bool off) { return conversations_.setTimerOff(std::move(convoId), off); }
  Task<void> setScreenshotProtection(ConvoId convoId, bool on) {
    return conversations_.setScreenshotProtection(std::move(convoId), on);
  }
  Task<ConvoId> createGroup(std::vector<std::string> names) { return conversations_.createGroup(std::move(names)); }
  Task<void> changeMembers(ConvoId convoId, std::vector<std::string> add, std::vector<std::string> remove) {
    return conversations_.changeMembers(std::move(convoId), std::move(add), std::move(remove));
  }

  // --- sending (outbox.h) ------------------------------------------------
  Task<void> sendText(ConvoId convoId, std::string text) {
    return outbox_.sendText(std::move(convoId), std::move(text));
  }
  // Inside the queue.
  Task<void> sendToConvo(ConvoId convoId, std::uint8_t kind, Bytes content) {
    return outbox_.sendToConvo(SerialQueue::vouch(), std::move(convoId), kind, std::move(content));
  }
  // Inside the queue.
  Task<void> sendDm(OwnerKey owner, std::uint8_t kind, Bytes content, std::optional<MessageLink> link = {}) {
    return outbox_.sendDm(SerialQueue::vouch(), std::move(owner), kind, std::move(content), std::move(link));
  }
  // Inside the queue.
  Task<void> sendGroup(GroupId groupId, std::uint8_t kind, Bytes content, std::optional<MessageLink> link = {},
                       std::optional<std::vector<protocol::GroupMember>> recipients = std::nullopt) {
    return outbox_.sendGroup(SerialQueue::vouch(), std::move(groupId), kind, std::move(content), std::move(link),
                             std::move(recipients));
  }
  // Inside the queue.
  Task<void> enqueue(Bytes slot, std::optional<MessageLink> link = {}) {
    return outbox_.enqueue(SerialQueue::vouch(), std::move(slot), std::move(link));
  }
  // Inside the queue.
  Task<void> enqueueAll(std::vector<Bytes> slots, std::optional<MessageLink> link = {}) {
    return outbox_.enqueueAll(SerialQueue::vouch(), std::move(slots), std::move(link));
  }
  // Inside the queue.
  Task<void> durably(std::function<Task<void>()> step) {
    return outbox_.durably(SerialQueue::vouch(), std::move(step));
  }
  // Inside the queue.
  Task<bool> flushOutbox(bool force = false) { return outbox_.flushOutbox(SerialQueue::vouch(), force); }
  // Inside the queue.
  Task<std::string> sendPayload(Bytes slot) { return outbox_.sendPayload(SerialQueue::vouch(), std::move(slot)); }
  Task<bool> relayHolds(Bytes slot, std::int64_t since) { return outbox_.relayHolds(std::move(slot), since); }

  // --- receiving (receive.h) ---------------------------------------------
  std::vector<unsigned> watchedBuckets() { return receiving_.watchedBuckets(); }
  // One poll: fetch, process in the queue, flush. Also run by the poll timer.
  Task<void> pollNow() { return poll(); }
  // Inside the queue.
  Task<void> processAnswer(service::api::BucketMessages answer) {
    return receiving_.processAnswer(SerialQueue::vouch(), std::move(answer));
  }
  // Inside the queue.
  Task<bool> receive(Bytes slot, unsigned bucket, std::optional<std::int64_t> firstSeen = std::nullopt) {
    return receiving_.receive(SerialQueue::vouch(), std::move(slot), bucket, firstSeen);
  }
  // Inside the queue.
  Task<bool> firstContact(Bytes slot, std::optional<std::int64_t> firstSeen = std::nullopt) {
    return receiving_.firstContact(SerialQueue::vouch(), std::move(slot), firstSeen);
  }
  // Inside the queue.
  Task<void> handle(OwnerKey sender, std::uint8_t kind, Bytes content, std::optional<Bytes> answer) {
    return receiving_.handle(SerialQueue::vouch(), std::move(sender), kind, std::move(content), std::move(answer));
  }

  // --- maintenance (maintenance.h) ---------------------------------------
  void setCover(bool on, std::int64_t perDay) { maintenance_.setCover(on, perDay); }
  using WatchTargets = engine::WatchTargets;
  WatchTargets watchTargets() { return maintenance_.watchTargets(); }
  void setPush(bool on, std::optional<std::string> token = std::nullopt) { maintenance_.setPush(on, std::move(token)); }
  // One maintenance pass through the queue.
  Task<void> maintenanceNow();
  // Inside the queue.
  Task<void> announceName() { return maintenance_.announceName(SerialQueue::vouch()); }
  // Inside the queue.
  Task<void> coverTick() { return maintenance_.coverTick(SerialQueue::vouch()); }
  // Inside the queue.
  Task<void> pushTick() { return maintenance_.pushTick(SerialQueue::vouch()); }

  // --- the claim pool (claim_pool.h) -------------------------------------
  ClaimPool& pool() { return *pool_; }

 protected:
  // Receiving and maintenance, run by the timers (tests count them instead).
  virtual Task<void> poll();
  virtual Task<void> maintenance();

  // The open state, or EngineError("the vault is locked").
  State& state() { return core_.state(); }

 private:
  Task<void> timerLoop(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds every, bool queued);

  // First: every component holds a reference into it, and it outlives them.
  EngineCore core_;
  std::unique_ptr<ClaimPool> pool_;
  Accounts accounts_;
  Names names_;
  Conversations conversations_;
  Sessions sessions_;
  Outbox outbox_;
  Orders orders_;
  Receiving receiving_;
  Maintenance maintenance_;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;

 public:
  // --- hooks set by the front end ---------------------------------------
  // Told of every text that arrives.
  std::function<void(const IncomingMessage&)>& onIncoming = receiving_.onIncoming;
  // Registers watch targets for push wake-ups; set by a front end that can.
  std::function<Task<bool>(WatchTargets)>& onWatch = maintenance_.onWatch;
};

}  // namespace quillet::engine
