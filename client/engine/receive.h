// Receiving: the poll of the watched buckets, matching slots to sessions by
// tag, first contacts from new people, and the dispatch of opened messages
// (texts, group states and texts, settings, screen notices, name
// announcements) to the conversations.
//
// A poll may take several rounds. Opening slots moves the sessions' tag
// windows, and the slots further along a chain sit in buckets that the first
// request did not ask for; so after each round the buckets that became
// watched are fetched again from the same start time, before `since`
// advances. Slots that nothing matches yet are kept for the rest of the poll
// and tried again whenever the windows move. That includes a slot in the
// inbox's bucket that fails as a first contact: it may be a message further
// along a chain whose window has not reached it yet.
//
// State: State::since and sinceLocal (the poll cursor), pendingGroup (group
// texts waiting for their state) and retry (first contacts tried again) in
// the vault's "core" record; State::seenIds in the "seen" record
// (doc/vault.md). Written by the save at the end of a poll, only when
// something changed (the cursor alone is written when it moved 2 minutes).
//
// Threads: the engine thread. Functions that take an InQueue run inside the
// serial queue; poll() runs outside it and queues its steps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/engine/core.h"

namespace quillet::engine {

class Conversations;
class Names;
class Outbox;
class Sessions;

struct IncomingMessage {
  ConvoId convo;
  OwnerKey from;
  std::string name;  // the sender's contact name, or ""
  std::string text;  // the text, or the piece that began a group text
  std::int64_t t = 0;
};

class Receiving {
 public:
  Receiving(EngineCore& core, Sessions& sessions, Names& names, Conversations& conversations, Outbox& outbox)
      : core_(core), sessions_(sessions), names_(names), conversations_(conversations), outbox_(outbox) {}

  // Told of every text that arrives; set by a front end.
  std::function<void(const IncomingMessage&)> onIncoming;

  // One poll: fetch, process in the queue, flush. Skips itself while another
  // poll runs, and before the state has a name. Outside the queue.
  Task<void> poll();
  // Every bucket to poll: the inbox bucket, then the sessions' watched tags.
  std::vector<unsigned> watchedBuckets();
  // Processes one indexer answer as the last round of a poll does, with no
  // further fetches (benchmarks and tools).
  Task<void> processAnswer(InQueue, service::api::BucketMessages answer);
  // Matches one slot to a session, a read-only session or, in the inbox
  // bucket, a first contact; true when it opened. `firstSeen`: when an inbox
  // slot tried again was first seen. Fails (throws) only for a passing
  // reason, e.g. a name lookup that could not run.
  Task<bool> receive(InQueue, Bytes slot, unsigned bucket, std::optional<std::int64_t> firstSeen = std::nullopt);
  // Accepts a first contact from a new or known person; false when refused.
  Task<bool> firstContact(InQueue, Bytes slot, std::optional<std::int64_t> firstSeen = std::nullopt);
  // Dispatches one opened message by kind.
  Task<void> handle(InQueue, OwnerKey sender, std::uint8_t kind, Bytes content, std::optional<Bytes> answer);

 private:
  // Opens what it can of a poll's slots in order; keeps the rest in `held`
  // and returns buckets to fetch before they can go. `triedFirst` holds the
  // ids of inbox slots this poll already tried as first contacts.
  Task<std::vector<unsigned>> processBatch(InQueue, std::vector<service::api::BucketMessage> batch,
                                           std::vector<service::api::BucketMessage>& held,
                                           std::unordered_set<std::string>& triedFirst,
                                           const std::unordered_set<unsigned>& fetched, bool last);
  // First contacts kept for another try (State::retry).
  std::optional<std::int64_t> retryAt(const std::string& id);
  void keepForRetry(const service::api::BucketMessage& m, std::int64_t firstSeen);
  void dropRetry(const std::string& id);
  void takeRetries(std::vector<service::api::BucketMessage>& held);
  // Whether a reply on the session that an opened first contact gives us is
  // already on the relay: another device of this account answered it.
  Task<bool> answeredElsewhere(const protocol::Session& fresh, std::optional<std::int64_t> firstSeen);
  void holdGroupText(const OwnerKey& from, Bytes content);
  void notifyIncoming(const ConvoId& convoId, const OwnerKey& sender, const std::string& text);

  EngineCore& core_;
  Sessions& sessions_;
  Names& names_;
  Conversations& conversations_;
  Outbox& outbox_;
  bool polling_ = false;
  // Where the running poll asked from (the cursor less the overlap, on the
  // indexer's clock); empty outside a poll.
  std::optional<std::int64_t> pollFrom_;
};

}  // namespace quillet::engine
