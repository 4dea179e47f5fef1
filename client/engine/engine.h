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
#include <unordered_set>
#include <vector>

#include "client/engine/async.h"
#include "client/engine/claim_pool.h"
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

struct IncomingMessage {
  std::string convo;
  std::string from;  // the sender's owner hex
  std::string name;  // the sender's contact name, or ""
  std::string text;  // the text, or the piece that began a group text
  std::int64_t t = 0;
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

// Progress texts of a long step, for the user.
using ProgressText = std::function<void(const std::string&)>;
// The puzzle search's counter (tries so far) and the puzzle's difficulty
// (about 2^bits tries expected), so a progress bar can have an end.
using PuzzleTries = std::function<void(std::uint64_t tries, unsigned bits)>;

// What checkName reports, unchanged from the relay.
using NameCheck = service::api::NameCheck;

// The two "out of credits" texts of paying for a slot (status 402).
inline constexpr const char* kOutOfCredits = "Out of message credits. Top up or get Pro.";
inline constexpr const char* kTokensRefused = "Out of message credits.";

// How long a superseded session stays readable.
inline constexpr std::int64_t kReadonlyLifeMs = 604'800'000;  // 7 days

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
  // The first step of taking the engine down with its io_context, taken when
  // no thread runs the context any more: stops every thread of the engine's
  // own (puzzle searches, the HTTP worker, the vault's threads) so that
  // nothing posts to the context again. Then the owner calls
  // EngineIo::abandonPending() and destroys the engine; nothing else may be
  // called in between.
  void halt();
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
  // Calls every listener now, without a vault write.
  void notifyListeners();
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

  // --- service ----------------------------------------------------------
  platform::Transport& transport() { return *transport_; }
  // The relay configuration ("/v1/config"), none until loaded.
  const std::optional<service::api::Config>& config() const { return config_; }
  // Fetches the configuration; status().online tells whether it worked and
  // status().serviceProblem why not. The old configuration stays on failure.
  // Then emit().
  virtual Task<void> loadConfig();
  // Fetches the configuration when none is loaded (started offline, or
  // before Tor was ready); true when one is loaded at the end. Every step
  // that needs it calls this, so it is never read only at start.
  Task<bool> ensureConfig();

  // --- setup ------------------------------------------------------------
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

  // --- accounts and postage tokens (accounts.cpp) -----------------------
  // Claim secret number k: HMAC-SHA-256(SHA-256(seed || "quillet/v1/accounts"), decimal k), hex.
  std::string claim(std::int64_t k);
  // Hands out the next claim secret and advances acctIndex. Inside the queue only.
  std::string nextClaim();
  // Runs op with a fresh claim secret (taken through the queue; op itself
  // runs outside it), and with the next one after a 409 whose message
  // contains "account secret": at most 21 secrets per call.
  template <class T>
  Task<T> withClaim(std::function<Task<T>(std::string claimHex)> op);
  // HMAC-SHA-256(claim, "quillet/v1/extra"), hex; empty for a claim that is not hex.
  static std::string extraSecret(const std::string& claimHex);
  // Adds the extra account of an order once it is found on the relay; sets
  // the order's extraChecked. Inside the queue.
  Task<void> adoptExtras(std::string orderId);
  // Walks the claim secrets of a restored seed (and their extra secrets)
  // until 20 indexes in a row are unknown to the relay. Inside the queue.
  Task<void> recoverAccounts();
  // Tokens held plus the credits of every account; sets status().credits
  // and the accounts' empty marks and last known figures, then emit(). An
  // account that cannot be asked counts with its last known figure, and the
  // count is then marked last known (status().creditsLastKnown, creditsAt).
  // Outside the queue.
  Task<void> refreshCredits();
  // The credit count from what the state holds, without the network: tokens
  // plus every account's last known figure, marked last known when there is
  // an account. Done at unlock, so an offline start shows the last figures.
  void lastKnownCredits();
  // Drops expired tokens, then asks the accounts for tokens until `target`
  // are held (a call may overshoot by up to 19). Never fails. Inside the queue.
  Task<void> ensureTokens(std::size_t target = 5);
  // Pays for one slot with a token: POST "/v1/send"; returns the txid. The
  // token leaves the stored list before it is offered. A token refused with
  // 402 or found spent (409) is dropped and the next one tried (four refusals
  // in all; spent ones do not count); any other failure puts it back at the
  // front and is rethrown. Fails with ServiceError 402 kOutOfCredits when no
  // token can be had and kTokensRefused after four refusals. Inside the queue.
  Task<std::string> payWithToken(std::string slotHex);
  // A token whose info is "topup" never expires; another one 30 days after
  // the date from its third character on (tokenDate). A token whose date
  // cannot be read is not expired: it is kept until the relay refuses it.
  static bool tokenExpired(const std::string& info, std::int64_t nowMs);
  // The time (ms) of a date a relay may write in a token's info: a calendar
  // day "YYYY-MM-DD" or "YYYYMMDD" (midnight UTC), an RFC 3339 / ISO 8601
  // date and time ("YYYY-MM-DDTHH:MM[:SS[.frac]]" with "T", "t" or a blank,
  // and "Z", "z", "+HH:MM", "+HHMM", "+HH" or no offset, read as UTC), or a
  // Unix time in seconds (9 to 11 digits) or milliseconds (12 to 14 digits).
  // Nothing for any other text.
  static std::optional<std::int64_t> tokenDate(std::string_view text);

  // --- names (names.cpp) ------------------------------------------------
  // The own names in the registry: free code names 0..2, then the owner's entries.
  Task<std::vector<OwnName>> findMyNames();
  // Makes found names the user's (restored account): continues the prekey
  // numbering after a published bundle, picks the name in use, recovers the
  // accounts; then submits the bundle publication. Queued.
  Task<void> adoptNames(std::vector<OwnName> names);
  // Registers the free code name of re-roll n (proof of work, then the
  // relay), publishes the bundle and gets tokens. Returns the name.
  Task<std::string> registerFree(int n, ProgressText progress = {}, PuzzleTries puzzleProgress = {});
  Task<NameCheck> checkName(std::string name);
  // Makes an own name the name in use; nothing for a name not held.
  void useName(const std::string& name);
  // Resolves a name ("@", blanks and capitals allowed) to a contact, with a
  // one-hour cache; stores what it finds (queued). Null when not found.
  Task<std::optional<Contact>> lookup(std::string name, bool force = false);
  // The same without cache or queue, for callers inside the queue.
  Task<std::optional<Contact>> lookupInner(std::string name);
  Task<std::optional<Contact>> fetchContact(std::string name);
  // The newest bundle of that owner that opens and verifies, or null.
  Task<std::optional<protocol::VerifiedBundle>> fetchBundle(Bytes ownerPub);
  // Stores a resolved contact; an active chosen name already known for that
  // owner is kept.
  void remember(Contact c);
  // Builds and publishes the own bundle. Inside the queue.
  Task<void> publishBundle();
  // Maintenance steps for names: chain tip, own names, contacts. Inside the queue.
  Task<void> maintainNames();
  // Gives the contact of `owner` the name `name` when the registry holds that
  // name for that owner (a name announcement, or a name a group state
  // suggests): expiry and check time with it, conversation titles refreshed.
  // Inside the queue. Null when the registry could not be asked (nothing
  // changes), else whether the name was confirmed.
  Task<std::optional<bool>> confirmName(std::string owner, std::string name);
  // How a person is shown in titles and notes: "@" + the own name in use,
  // or the name the registry confirmed for a contact, else the short form of
  // the key. A name only a group state gave is never shown.
  std::string shownName(const std::string& owner);
  // Trimmed, lower-case, without one leading "@".
  static std::string normalizeName(std::string_view name);
  // Lower-case letters, digits and "-", 1 to 20 characters.
  static bool validName(std::string_view name);

  // --- orders (orders.cpp) ----------------------------------------------
  Task<std::string> orderPlus(std::string name, std::int64_t months);
  Task<std::string> renewPlus(std::string name, std::int64_t months);
  Task<std::string> orderTopup(double kas);
  Task<void> testPay(std::string orderId);
  // A 20 KAS top-up paid from the test faucet, awaited to completion.
  Task<void> freeTestCredits();
  // One pass of status checks over the orders. Inside the queue.
  Task<void> ordersTick();
  // ordersTick through the queue, then emit().
  Task<void> pollOrdersNow();
  // How many messages a top-up of `kas` pays for (0 without a configuration).
  std::int64_t messageCount(double kas) const;
  // "≈ N messages" for a top-up of `kas`, N = messageCount(kas).
  std::string messageEstimate(double kas) const;
  // address + "?amount=" + the amount in KAS in shortest decimal form.
  static std::string paymentRequest(const Order& order);
  // Sompi as KAS with at most two decimals ("20", "0.5", "12.35").
  static std::string kasText(std::int64_t sompi);
  const Order* findOrder(const std::string& id);

  // --- conversations (conversations.cpp) --------------------------------
  // Resolves a name (forced lookup) and opens the direct conversation with
  // its owner; with an invite key (16 hex digits) the owner must begin with
  // it. Returns the conversation id. Fails with the texts of a name not
  // found, "That's you." and a name that changed hands.
  Task<std::string> startChat(std::string name, std::optional<std::string> inviteKey = std::nullopt);
  // Sets the unread count to 0 (and emits) when there are unread messages.
  void markRead(const std::string& convoId);
  // Ends the request mark of a conversation.
  void accept(const std::string& convoId);
  // Removes the conversation (queued; contacts, sessions and groups stay).
  void deleteConvo(const std::string& convoId);
  Task<void> block(std::string owner);
  Task<void> unblock(std::string owner);
  // Posts a report to the relay; with `include`, the last 20 texts of the
  // reported person and of this user. Failures reach the caller.
  Task<void> report(std::string convoId, std::string owner, std::string reason, std::string note, bool include);
  // A screen capture seen while a protected conversation is open (1
  // screenshot, 2 possible screenshot, 3 recording): tells the others at most
  // once per conversation and event in 30 s, and notes the outcome.
  void screenEvent(const std::string& convoId, int event);
  // Combined settings of the members, and the members (this identity first).
  protocol::EffectiveSettings settingsOf(const Conversation& c);
  std::vector<std::string> membersOf(const Conversation& c);
  struct PrefsChange {
    std::optional<bool> timerOff;
    std::optional<bool> screenshotProtection;
  };
  // Stores new own settings with the next epoch and sends them to the others.
  Task<void> setPrefs(std::string convoId, PrefsChange changes);
  Task<void> setTimerOff(std::string convoId, bool off);
  Task<void> setScreenshotProtection(std::string convoId, bool on);
  // A new group of this identity and the named people (2 to 4 members in all);
  // returns the conversation id.
  Task<std::string> createGroup(std::vector<std::string> names);
  // Admin only: a new member list, sent to new and removed members alike.
  Task<void> changeMembers(std::string convoId, std::vector<std::string> add, std::vector<std::string> remove);

  // --- sending (outbox.cpp) ---------------------------------------------
  // Adds an own text to the conversation and sends it (queued). Never fails:
  // a failure marks the message "failed" and sets status().lastError.
  Task<void> sendText(std::string convoId, std::string text);
  // The settings or a notice to the peer or every group member, then a
  // forced flush. Inside the queue.
  Task<void> sendToConvo(std::string convoId, std::uint8_t kind, Bytes content);
  // Encrypts for one person: a post-quantum offer first when due; a first
  // contact from their bundle when there is no session. Inside the queue.
  Task<void> sendDm(std::string owner, std::uint8_t kind, Bytes content, std::optional<MessageLink> link = {});
  // Encrypts for the members of a group (or the given people, in order),
  // with first contacts for members without a session. Inside the queue.
  Task<void> sendGroup(std::string groupId, std::uint8_t kind, Bytes content, std::optional<MessageLink> link = {},
                       std::optional<std::vector<protocol::GroupMember>> recipients = std::nullopt);
  // Appends a slot to the outbox and writes the vault at once (at the end of
  // the durable step, inside one).
  Task<void> enqueue(Bytes slot, std::optional<MessageLink> link = {});
  // Appends several slots that one change made, in order, with one write.
  Task<void> enqueueAll(std::vector<Bytes> slots, std::optional<MessageLink> link = {});
  // Runs a change that spans waits as one durable step: none of it reaches
  // the vault file until it ends, and then all of it does in one write (also
  // when the step fails part-way; the failure is then passed on). Steps nest.
  Task<void> durably(std::function<Task<void>()> step);
  // Sends the outbox in order; true when it is empty at the end. Inside the queue.
  Task<bool> flushOutbox(bool force = false);
  // Pays for and posts one slot (pool first, then tokens); the transaction id.
  Task<std::string> sendPayload(Bytes slot);
  // Whether the indexers hold exactly this slot, filed since the indexer
  // time given. Fails when they cannot be asked.
  Task<bool> relayHolds(Bytes slot, std::int64_t since);

  // --- receiving (receive.cpp) ------------------------------------------
  // Every bucket to poll: the inbox bucket, then the sessions' watched tags.
  std::vector<unsigned> watchedBuckets();
  // One poll: fetch, process in the queue, flush. Also run by the poll timer.
  Task<void> pollNow() { return poll(); }
  // Processes one indexer answer as the last round of a poll does, with no
  // further fetches (benchmarks and tools). Inside the queue.
  Task<void> processAnswer(service::api::BucketMessages answer);
  // Matches one slot to a session, a read-only session or, in the inbox
  // bucket, a first contact; true when it opened. Inside the queue.
  // `firstSeen`: when an inbox slot tried again was first seen. Fails
  // (throws) only for a passing reason, e.g. a name lookup that could not run.
  Task<bool> receive(Bytes slot, unsigned bucket, std::optional<std::int64_t> firstSeen = std::nullopt);
  // Accepts a first contact from a new or known person; false when refused.
  // Inside the queue.
  Task<bool> firstContact(Bytes slot, std::optional<std::int64_t> firstSeen = std::nullopt);
  // Whether a reply on the session that an opened first contact gives us is
  // already on the relay: another device of this account answered it.
  Task<bool> answeredElsewhere(const protocol::Session& fresh, std::optional<std::int64_t> firstSeen);
  // Where the running poll asked from (the cursor less the overlap, on the
  // indexer's clock); empty outside a poll.
  std::optional<std::int64_t> pollFrom_;
  // Dispatches one opened message by kind. Inside the queue.
  Task<void> handle(std::string sender, std::uint8_t kind, Bytes content, std::optional<Bytes> answer);

  // --- maintenance (maintenance.cpp) ------------------------------------
  // Cover traffic on or off, with 1 to 24 slots a day.
  void setCover(bool on, std::int64_t perDay);
  struct WatchTargets {
    std::vector<unsigned> buckets;
    std::vector<std::string> tags;
  };
  WatchTargets watchTargets();
  void setPush(bool on, std::optional<std::string> token = std::nullopt);
  // Registers watch targets for push wake-ups; set by a front end that can.
  std::function<Task<bool>(WatchTargets)> onWatch;
  // One maintenance pass through the queue.
  Task<void> maintenanceNow();
  // Tells the name in use to every peer not yet told. Inside the queue.
  Task<void> announceName();
  // Sends one cover slot when one is due. Inside the queue.
  Task<void> coverTick();
  // Renews the push registration when the targets changed or 12 hours passed.
  Task<void> pushTick();

  // --- the claim pool (claim_pool.h) -------------------------------------
  ClaimPool& pool() { return *pool_; }

  // Unforced outbox flushes wait until this time (the outbox sets it; a
  // completed order clears it).
  std::int64_t outboxWait = 0;

  // --- hooks set by the front end ---------------------------------------
  std::function<void(const IncomingMessage&)> onIncoming;

  // The paid-name rule: a name with expiry E is paid at tip T when E > 1,
  // T > 0 and T <= E + 25,920,000.
  static bool plusActive(std::int64_t expiry, std::int64_t tip);

 protected:
  // Receiving and maintenance; empty steps until those parts exist.
  virtual Task<void> poll();
  virtual Task<void> maintenance();

  // The open state, or EngineError("the vault is locked").
  State& state();
  // One typed request to the relay or the indexers.
  template <class T>
  Task<T> request(service::api::Call<T> c) {
    auto op = service::call(*transport_, std::move(c));
    co_return co_await std::move(op);
  }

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
  std::unique_ptr<ClaimPool> pool_;

  // Tag hex -> the owner whose sessions watch it, while a poll processes.
  struct TagIndex;
  std::unique_ptr<TagIndex> tagIndex_;
  void buildTagIndex();
  void reindex(const std::string& owner);
  // Opens what it can of a poll's slots in order; keeps the rest in `held`
  // and returns buckets to fetch before they can go. `triedFirst` holds the
  // ids of inbox slots this poll already tried as first contacts.
  Task<std::vector<unsigned>> processBatch(std::vector<service::api::BucketMessage> batch,
                                           std::vector<service::api::BucketMessage>& held,
                                           std::unordered_set<std::string>& triedFirst,
                                           const std::unordered_set<unsigned>& fetched, bool last);
  bool polling_ = false;
  // First contacts kept for another try (State::retry).
  std::optional<std::int64_t> retryAt(const std::string& id);
  void keepForRetry(const service::api::BucketMessage& m, std::int64_t firstSeen);
  void dropRetry(const std::string& id);
  void takeRetries(std::vector<service::api::BucketMessage>& held);
  // The prekeys a first contact may use (current, then retired), derived once.
  const std::vector<protocol::Prekey>& candidatePrekeys();
  std::vector<protocol::Prekey> candidates_;
  std::vector<std::int64_t> candidateIds_;
  void holdGroupText(const std::string& from, Bytes content);
  // The titles of the conversations that show this person.
  void retitle(const std::string& owner);
  void notifyIncoming(const std::string& convoId, const std::string& sender, const std::string& text);
  void addNote(Conversation& c, const std::string& from, std::string text);
  std::optional<protocol::AppliedGroupState> applyGroup(const std::string& fromOwner, protocol::ByteView stateBytes);
  // Screen notices sent, by conversation and event, for the 30-second limit.
  std::map<std::string, std::int64_t> noticeAt_;
  std::string pushSig_;
  std::int64_t pushAt_ = 0;

  Task<void> sendDmSteps(std::string owner, std::uint8_t kind, Bytes content, std::optional<MessageLink> link);
  Task<void> sendGroupSteps(std::string groupId, std::uint8_t kind, Bytes content, std::optional<MessageLink> link,
                            std::optional<std::vector<protocol::GroupMember>> recipients);

  // Makes a new session the person's current one; the old one stays readable
  // for 7 days.
  void storeNewSession(const std::string& owner, protocol::Session session, Bytes fcTag);
  // Queues a post-quantum offer on the person's session when one is due.
  Task<void> sendOffersIfDue(const std::string& owner);

 private:
  Task<void> timerLoop(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds every, bool queued);

  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t nextListener_ = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

template <class T>
Task<T> ClientEngine::withClaim(std::function<Task<T>(std::string claimHex)> op) {
  for (int attempt = 0;; ++attempt) {
    std::function<Task<std::string>()> take = [this]() -> Task<std::string> { co_return nextClaim(); };
    auto taking = run<std::string>(std::move(take));
    std::string secret = co_await std::move(taking);
    try {
      auto attemptOp = op(std::move(secret));
      co_return co_await std::move(attemptOp);
    } catch (const service::ServiceError& e) {
      bool conflict = e.status == 409 && e.message.find("account secret") != std::string::npos;
      if (!conflict || attempt >= 20) throw;
    }
  }
}

}  // namespace quillet::engine
