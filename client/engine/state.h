// The state record: the client's whole persistent state, as the vault stores
// it. Member names and stored shapes are part of the stored format; each
// record lists its members in stored order in fields().
//
// Owner keys, group ids and conversation ids are the types of ids.h, stored
// as their text; tags are lowercase hex; times are milliseconds since the
// Unix epoch unless a member says seconds or a DAA score.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/engine/serial.h"
#include "client/protocol/content.h"
#include "client/protocol/group.h"
#include "client/protocol/identity.h"
#include "client/protocol/ratchet.h"

namespace quillet::engine {

struct OwnName {
  std::string name;
  std::int64_t expiry = 0;              // DAA score; 0 or 1 for a free name
  std::optional<std::int64_t> n;        // re-roll number of a free code name
  std::optional<std::int64_t> checked;  // last registry check
  template <class F>
  void fields(F&& f) {
    f("name", name), f("expiry", expiry), f("n", n), f("checked", checked);
  }
  bool operator==(const OwnName&) const = default;
};

struct RetiredPrekey {
  std::int64_t id = 0;
  std::int64_t until = 0;
  template <class F>
  void fields(F&& f) {
    f("id", id), f("until", until);
  }
  bool operator==(const RetiredPrekey&) const = default;
};

// An account's kind: what the client recorded on adding it, or on recovery
// whatever the relay reports.
struct AccountKinds {
  enum class Value : std::uint8_t { Other, Plus, Welcome, Topup };
  using enum Value;
  static constexpr EnumText<Value> kTexts[] = {{Plus, "plus"}, {Welcome, "welcome"}, {Topup, "topup"}};
};
using AccountKind = OpenEnum<AccountKinds>;

struct Account {
  SecretText secret;  // hex
  AccountKind kind;
  std::optional<bool> empty;
  // The last credit figure the relay gave for the account (its `credits`, or
  // the `remaining` of a token answer) and when: shown, marked as last
  // known, while the account cannot be asked.
  std::optional<std::int64_t> credits;
  std::optional<std::int64_t> creditsAt;
  template <class F>
  void fields(F&& f) {
    f("secret", secret), f("kind", kind), f("empty", empty), f("credits", credits), f("creditsAt", creditsAt);
  }
  bool operator==(const Account&) const = default;
};

struct Token {
  std::string info;
  SecretText input;   // hex, 32 bytes
  SecretText output;  // hex, 64 bytes
  template <class F>
  void fields(F&& f) {
    f("info", info), f("input", input), f("output", output);
  }
  bool operator==(const Token&) const = default;
};

struct Contact {
  OwnerKey owner;
  std::string name;
  Bytes idXPub;
  Nullable<protocol::VerifiedBundle> bundle;
  std::int64_t expiry = 0;
  std::int64_t checked = 0;
  template <class F>
  void fields(F&& f) {
    f("owner", owner), f("name", name), f("idXPub", idXPub), f("bundle", bundle), f("expiry", expiry),
        f("checked", checked);
  }
};

// Watched tags of a session, kept beside it in memory only and dropped
// whenever the session advances.
struct Watch {
  std::vector<protocol::TagWindowEntry> list;
  std::vector<std::string> hexes;
  bool contains(const std::string& hex) const;
};

struct SessionEntry {
  protocol::Session s;
  Bytes fcTag;                         // the tag of the first contact that began the session
  std::shared_ptr<const Watch> watch;  // not stored
  // When the session first opened a slot from the peer (absent: not yet, or
  // stored before this was kept). Crossed first contacts are judged by it.
  std::optional<std::int64_t> firstIn;
  template <class F>
  void fields(F&& f) {
    f("s", s), f("fcTag", fcTag), f("firstIn", firstIn);
  }
};

struct ReadonlySession {
  protocol::Session s;
  Bytes fcTag;
  std::int64_t until = 0;
  std::shared_ptr<const Watch> watch;  // not stored
  template <class F>
  void fields(F&& f) {
    f("s", s), f("fcTag", fcTag), f("until", until);
  }
};

// A slot from the inbox that could not be tried to its end for a passing
// reason (the sender's name could not be looked up): kept and tried again by
// later polls until it opens, is refused, or is a week old.
struct RetrySlot {
  std::string id;  // the indexer's message id, as text
  Bytes p;
  std::int64_t b = 0;
  std::int64_t at = 0;  // when it was first seen
  template <class F>
  void fields(F&& f) {
    f("id", id), f("p", p), f("b", b), f("at", at);
  }
};

struct PendingGroupText {
  OwnerKey from;
  Bytes content;
  std::int64_t at = 0;
  template <class F>
  void fields(F&& f) {
    f("from", from), f("content", content), f("at", at);
  }
};

// The conversation settings payload as stored.
struct SettingsRecord {
  std::int64_t version = 2;
  std::int64_t epoch = 0;
  Nullable<Bytes> groupId;
  bool timerOff = false;
  bool screenshotProtection = false;
  template <class F>
  void fields(F&& f) {
    f("version", version), f("epoch", epoch), f("groupId", groupId), f("timerOff", timerOff),
        f("screenshotProtection", screenshotProtection);
  }
  bool operator==(const SettingsRecord&) const = default;
  protocol::Settings settings() const;
  static SettingsRecord from(const protocol::Settings& s);
};

// The delivery state of an own text.
struct MessageStates {
  enum class Value : std::uint8_t { Sending, Sent, Failed };
  using enum Value;
  static constexpr EnumText<Value> kTexts[] = {{Sending, "sending"}, {Sent, "sent"}, {Failed, "failed"}};
};
using MessageState = Enum<MessageStates>;

struct Message {
  std::string id;
  Sender from;
  std::string text;
  std::int64_t t = 0;
  std::int64_t arrived = 0;
  std::optional<MessageState> state;  // own texts only
  std::optional<bool> note;
  template <class F>
  void fields(F&& f) {
    f("id", id), f("from", from), f("text", text), f("t", t), f("arrived", arrived), f("state", state), f("note", note);
  }
  bool operator==(const Message&) const = default;
};

// A conversation's messages, oldest first, with the marks the vault needs to
// store it a piece at a time. The vault keeps a history in chunks of kChunk
// messages by absolute position (base() + index: messages taken away from
// the front move base() on, so the chunks after them stay as they are), and
// every change marks the chunks it touches. Reading is as from a vector;
// changing goes through the members below, never through iterators.
class History {
 public:
  static constexpr std::uint64_t kChunk = 256;
  using const_iterator = std::vector<Message>::const_iterator;
  using const_reverse_iterator = std::vector<Message>::const_reverse_iterator;

  History() = default;
  History(std::vector<Message> items) : items_(std::move(items)) { allFrom_ = 0; }
  History(const History& o) : items_(o.items_), base_(o.base_), allFrom_(0) {}
  History& operator=(const History& o) {
    if (this != &o) {
      items_ = o.items_;
      base_ = o.base_;
      touchAll();
    }
    return *this;
  }
  History(History&&) noexcept = default;
  History& operator=(History&&) noexcept = default;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Message& operator[](std::size_t i) const { return items_[i]; }
  const Message& front() const { return items_.front(); }
  const Message& back() const { return items_.back(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_reverse_iterator rbegin() const { return items_.rbegin(); }
  const_reverse_iterator rend() const { return items_.rend(); }
  const std::vector<Message>& items() const { return items_; }

  void push_back(Message m) {
    items_.push_back(std::move(m));
    touch(items_.size() - 1);
  }
  void pop_back() {
    touch(items_.size() - 1);
    items_.pop_back();
  }
  // The message at i, to change it.
  Message& at(std::size_t i) {
    touch(i);
    return items_[i];
  }
  // The newest message that satisfies pred, to change it; null when none does.
  template <class Pred>
  Message* findLast(Pred pred) {
    for (std::size_t i = items_.size(); i-- > 0;)
      if (pred(std::as_const(items_[i]))) return &at(i);
    return nullptr;
  }
  // Removes the messages that satisfy pred; returns how many went.
  template <class Pred>
  std::size_t eraseIf(Pred pred) {
    std::size_t first = 0;
    while (first < items_.size() && !pred(std::as_const(items_[first]))) ++first;
    if (first == items_.size()) return 0;
    std::size_t end = first;
    while (end < items_.size() && pred(std::as_const(items_[end]))) ++end;
    bool prefixOnly = first == 0 && std::none_of(items_.begin() + static_cast<std::ptrdiff_t>(end), items_.end(),
                                                 [&](const Message& m) { return pred(m); });
    if (prefixOnly) {
      // The oldest went (a timer): later chunks keep their positions.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(end));
      base_ += end;
      if (items_.empty())
        touchAll();
      else
        touch(0);
      return end;
    }
    touchFrom(first);
    std::size_t before = items_.size();
    std::erase_if(items_, [&](const Message& m) { return pred(m); });
    return before - items_.size();
  }
  void reserve(std::size_t n) { items_.reserve(n); }
  void clear() {
    base_ += items_.size();
    items_.clear();
    touchAll();
  }

  // For the vault: the absolute position of items()[0], whether a chunk may
  // have changed since untouch(), and forgetting the marks.
  std::uint64_t base() const { return base_; }
  void setBase(std::uint64_t base) { base_ = base; }
  bool touched(std::uint64_t chunk) const {
    return chunk >= allFrom_ || std::find(chunks_.begin(), chunks_.end(), chunk) != chunks_.end();
  }
  void touchAll() {
    allFrom_ = 0;
    chunks_.clear();
  }
  void untouch() {
    allFrom_ = kNone;
    chunks_.clear();
  }

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  void touch(std::size_t i) {
    std::uint64_t chunk = (base_ + i) / kChunk;
    if (!touched(chunk)) chunks_.push_back(chunk);
  }
  void touchFrom(std::size_t i) { allFrom_ = std::min(allFrom_, (base_ + i) / kChunk); }

  std::vector<Message> items_;
  std::uint64_t base_ = 0;
  std::uint64_t allFrom_ = 0;          // every chunk from this one on is touched
  std::vector<std::uint64_t> chunks_;  // and these
};

inline Value toValue(const History& h) { return toValue(h.items()); }
inline bool fromValue(const Value& v, History& out) {
  std::vector<Message> items;
  if (!fromValue(v, items)) return false;
  out = History(std::move(items));
  return true;
}

struct ConvoKinds {
  enum class Value : std::uint8_t { Dm, Group };
  using enum Value;
  static constexpr EnumText<Value> kTexts[] = {{Dm, "dm"}, {Group, "group"}};
};
using ConvoKind = Enum<ConvoKinds>;

struct Conversation {
  ConvoId id;
  ConvoKind kind;
  std::optional<OwnerKey> peer;
  std::optional<GroupId> groupId;
  std::string title;
  History msgs;
  std::int64_t unread = 0;
  Object<SettingsRecord, OwnerKey> theirPrefs;
  std::optional<SettingsRecord> myPrefs;
  std::int64_t updated = 0;
  std::optional<bool> request;
  template <class F>
  void fields(F&& f) {
    f("id", id), f("kind", kind), f("peer", peer), f("groupId", groupId), f("title", title), f("msgs", msgs),
        f("unread", unread), f("theirPrefs", theirPrefs), f("myPrefs", myPrefs), f("updated", updated),
        f("request", request);
  }
};

struct MessageLink {
  ConvoId convo;
  std::string id;
  template <class F>
  void fields(F&& f) {
    f("convo", convo), f("id", id);
  }
  bool operator==(const MessageLink&) const = default;
};

struct OutboxEntry {
  std::string payload;  // hex of the slot
  std::optional<MessageLink> msg;
  // Set, and written, before the slot is first posted: the indexer time from
  // which the relay may hold it. A slot posted before a crash or a lost
  // answer is looked for there before it is paid for again.
  std::optional<std::int64_t> posted;
  // A first contact: the owner hex of the person it is for. Before one first
  // leaves, the device checks that the account has not moved to another
  // device since it was made.
  std::optional<OwnerKey> fc;
  template <class F>
  void fields(F&& f) {
    f("payload", payload), f("msg", msg), f("posted", posted), f("fc", fc);
  }
  bool operator==(const OutboxEntry&) const = default;
};

struct Cover {
  bool on = true;
  std::int64_t perDay = 4;
  std::int64_t next = 0;
  std::int64_t sentToday = 0;
  std::string day;  // UTC date, YYYY-MM-DD
  template <class F>
  void fields(F&& f) {
    f("on", on), f("perDay", perDay), f("next", next), f("sentToday", sentToday), f("day", day);
  }
};

// What an order buys: the plan for a name ("claim" when the name's lapsed
// plan is taken over), its renewal, or message credits.
struct OrderKinds {
  enum class Value : std::uint8_t { Plus, Claim, Renew, Topup };
  using enum Value;
  static constexpr EnumText<Value> kTexts[] = {{Plus, "plus"}, {Claim, "claim"}, {Renew, "renew"}, {Topup, "topup"}};
};
using OrderKind = Enum<OrderKinds>;

// An order's status as the relay reports it; any but Pending and Paid is final.
struct OrderStatuses {
  enum class Value : std::uint8_t { Other, Pending, Paid, Done };
  using enum Value;
  static constexpr EnumText<Value> kTexts[] = {{Pending, "pending"}, {Paid, "paid"}, {Done, "done"}};
};
using OrderStatus = OpenEnum<OrderStatuses>;

struct Order {
  std::string id;
  SecretText claim;  // hex, the claim secret
  OrderKind kind;
  std::optional<std::string> name;
  std::optional<std::int64_t> months;
  std::int64_t amount = 0;  // sompi
  std::string address;
  OrderStatus status;
  std::optional<std::string> error;
  std::int64_t created = 0;
  std::optional<std::int64_t> extraSompi;
  std::optional<std::int64_t> extraChecked;
  template <class F>
  void fields(F&& f) {
    f("id", id), f("claim", claim), f("kind", kind), f("name", name), f("months", months), f("amount", amount),
        f("address", address), f("status", status), f("error", error), f("created", created),
        f("extraSompi", extraSompi), f("extraChecked", extraChecked);
  }
};

struct Blocked {
  std::string name;  // "?" when unknown
  std::int64_t at = 0;
  template <class F>
  void fields(F&& f) {
    f("name", name), f("at", at);
  }
};

struct NotifySettings {
  bool on = false;
  bool names = false;
  template <class F>
  void fields(F&& f) {
    f("on", on), f("names", names);
  }
};

struct PushSettings {
  bool on = false;
  std::optional<std::string> token;
  template <class F>
  void fields(F&& f) {
    f("on", on), f("token", token);
  }
};

// The claim-pool membership and its one-time slots.

// A join order's status as the relay reports it; any but Pending, Joining and
// Joined ends without membership.
struct JoinStatuses {
  enum class Value : std::uint8_t { Other, Pending, Joining, Joined };
  using enum Value;
  static constexpr EnumText<Value> kTexts[] = {{Pending, "pending"}, {Joining, "joining"}, {Joined, "joined"}};
};
using JoinStatus = OpenEnum<JoinStatuses>;

struct PoolOrder {
  std::string id;
  std::string address;
  std::int64_t amount = 0;  // sompi
  double need = 0;          // as the relay sent it
  std::int64_t epochs = 0;
  JoinStatus status;
  std::int64_t created = 0;
  std::optional<std::string> error;
  std::optional<bool> testpaid;
  template <class F>
  void fields(F&& f) {
    f("id", id), f("address", address), f("amount", amount), f("need", need), f("epochs", epochs), f("status", status),
        f("created", created), f("error", error), f("testpaid", testpaid);
  }
};

struct PoolMembership {
  std::int64_t leafIdx = 0;
  std::int64_t start = 0;  // first epoch
  std::int64_t end = 0;    // last epoch
  template <class F>
  void fields(F&& f) {
    f("leafIdx", leafIdx), f("start", start), f("end", end);
  }
};

// A one-time slot's state: its proof being made, made, then with the relay
// (queued, settled into a batch), and at the end spent, expired or failed.
struct SlotStates {
  enum class Value : std::uint8_t { Proving, Proved, Queued, Settled, Spent, Expired, Failed };
  using enum Value;
  static constexpr EnumText<Value> kTexts[] = {{Proving, "proving"}, {Proved, "proved"}, {Queued, "queued"},
                                               {Settled, "settled"}, {Spent, "spent"},   {Expired, "expired"},
                                               {Failed, "failed"}};
};
using SlotState = Enum<SlotStates>;

struct PoolSlotRecord {
  std::string id;   // 16 hex digits: the prover's job id
  SecretText sk;    // hex, the one-time BIP-340 secret key
  std::string key;  // hex, its x-only public key
  std::int64_t epoch = 0;
  std::int64_t index = 0;
  SlotState state;
  std::int64_t at = 0;
  std::optional<std::int64_t> checked;
  std::optional<std::string> error;
  template <class F>
  void fields(F&& f) {
    f("id", id), f("sk", sk), f("key", key), f("epoch", epoch), f("index", index), f("state", state), f("at", at),
        f("checked", checked), f("error", error);
  }
};

struct PoolRecord {
  std::int64_t k = 0;
  SecretText secret;     // hex
  std::string idCommit;  // hex
  std::string cov;       // hex
  bool on = true;
  std::optional<PoolOrder> order;
  std::optional<PoolMembership> member;
  std::vector<PoolSlotRecord> slots;
  Object<std::vector<std::int64_t>> used;  // epoch (decimal) -> slot indexes taken
  std::optional<std::string> lastError;
  // A join order the relay is still working on (pending or joining).
  bool orderOpen() const {
    return order && (order->status == JoinStatus::Pending || order->status == JoinStatus::Joining);
  }
  template <class F>
  void fields(F&& f) {
    f("k", k), f("secret", secret), f("idCommit", idCommit), f("cov", cov), f("on", on), f("order", order),
        f("member", member), f("slots", slots), f("used", used), f("lastError", lastError);
  }
};

struct State {
  std::int64_t v = 1;
  SecretText mnemonic;
  Bytes seed;
  Nullable<std::string> name;
  std::vector<OwnName> names;
  std::int64_t spkId = 1;
  std::int64_t spkAt = 0;
  std::vector<RetiredPrekey> oldSpks;
  std::int64_t bundleAt = 0;
  std::optional<bool> bundleSec;
  std::vector<Account> accounts;
  std::vector<Token> tokens;
  Object<Contact, OwnerKey> contacts;
  Object<SessionEntry, OwnerKey> sessions;
  Object<std::vector<ReadonlySession>, OwnerKey> readonly;
  TaggedMap<std::string, std::int64_t> seenFC;
  TaggedMap<GroupId, protocol::GroupRecord> groups;
  std::vector<PendingGroupText> pendingGroup;
  Object<Conversation, ConvoId> convos;
  std::int64_t since = 0;
  std::vector<std::string> seenIds;
  std::vector<OutboxEntry> outbox;
  Cover cover;
  std::vector<Order> orders;
  std::int64_t tipDaa = 0;
  std::int64_t acctIndex = 0;
  std::optional<Object<Blocked, OwnerKey>> blocked;
  std::optional<Object<std::string, OwnerKey>> announced;
  std::optional<NotifySettings> notify;
  std::optional<PushSettings> push;
  std::optional<PoolRecord> pool;
  std::optional<std::vector<RetrySlot>> retry;
  // Counts the vault's writes; the sending mark beside the vault (vault.h)
  // holds the highest one this profile has written. Absent in profiles
  // written before it was kept.
  std::optional<std::int64_t> seq;
  // `since` is still this device's clock (a new or restored account that
  // has not polled yet): the first poll moves it to the indexer's clock.
  std::optional<bool> sinceLocal;

  template <class F>
  void fields(F&& f) {
    f("v", v), f("mnemonic", mnemonic), f("seed", seed), f("name", name), f("names", names), f("spkId", spkId),
        f("spkAt", spkAt), f("oldSpks", oldSpks), f("bundleAt", bundleAt), f("bundleSec", bundleSec),
        f("accounts", accounts), f("tokens", tokens), f("contacts", contacts), f("sessions", sessions),
        f("readonly", readonly), f("seenFC", seenFC), f("groups", groups), f("pendingGroup", pendingGroup),
        f("convos", convos), f("since", since), f("seenIds", seenIds), f("outbox", outbox), f("cover", cover),
        f("orders", orders), f("tipDaa", tipDaa), f("acctIndex", acctIndex), f("blocked", blocked),
        f("announced", announced), f("notify", notify), f("push", push), f("pool", pool), f("retry", retry),
        f("seq", seq), f("sinceLocal", sinceLocal);
  }
};

// The state of a new account, with the clock read once (nowMs).
State initialState(SecretText mnemonic, Bytes seed, std::int64_t nowMs);

// A time (ms since the Unix epoch) in UTC, written with strftime's `format`
// (at most 63 characters out).
std::string utcText(std::int64_t ms, const char* format);
// The UTC calendar date of a time, as YYYY-MM-DD.
inline std::string utcDay(std::int64_t ms) { return utcText(ms, "%Y-%m-%d"); }

// Tagged-encoding bytes of a state, and back. unpackState yields nothing for
// bytes that are not a well-formed state.
Bytes packState(const State& s);
std::optional<State> unpackState(protocol::ByteView bytes);

}  // namespace quillet::engine
