// Outbox: sending. Encrypting advances the sessions and appends the finished
// slots to the outbox, which is written to the vault before anything goes
// out; the flush then pays for each slot (the claim pool first, then a
// token) and posts it, strictly in order, and marks a text "sent" once its
// last slot is out.
//
// State: State::outbox, in the vault's "core" record (doc/vault.md), written
// at once (one write with the session advances and the message that made
// the slots; see durably()). State::announced gets the name told with a
// first contact. The wait before the next unforced flush is kept in memory.
//
// Threads: the engine thread. Functions that take an InQueue run inside the
// serial queue; the others say where they run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/core.h"

namespace quillet::engine {

class Accounts;
class ClaimPool;
class Conversations;
class Names;
class Sessions;

class Outbox {
 public:
  Outbox(EngineCore& core, Accounts& accounts, ClaimPool& pool, Names& names, Conversations& conversations,
         Sessions& sessions)
      : core_(core),
        accounts_(accounts),
        pool_(pool),
        names_(names),
        conversations_(conversations),
        sessions_(sessions) {}

  // Adds an own text to the conversation and sends it (queued). Never fails:
  // a failure marks the message "failed" and sets status().lastError.
  // Outside the queue.
  Task<void> sendText(ConvoId convoId, std::string text);
  // The settings or a notice to the peer or every group member, then a
  // forced flush.
  Task<void> sendToConvo(InQueue, ConvoId convoId, std::uint8_t kind, Bytes content);
  // Encrypts for one person: a post-quantum offer first when due; a first
  // contact from their bundle when there is no session.
  Task<void> sendDm(InQueue, OwnerKey owner, std::uint8_t kind, Bytes content, std::optional<MessageLink> link = {});
  // Encrypts for the members of a group (or the given people, in order),
  // with first contacts for members without a session.
  Task<void> sendGroup(InQueue, GroupId groupId, std::uint8_t kind, Bytes content, std::optional<MessageLink> link = {},
                       std::optional<std::vector<protocol::GroupMember>> recipients = std::nullopt);
  // Appends a slot to the outbox and writes the vault at once (at the end of
  // the durable step, inside one).
  Task<void> enqueue(InQueue, Bytes slot, std::optional<MessageLink> link = {});
  // Appends several slots that one change made, in order, with one write.
  // `firstContactTo`: the first slot is a first contact to that owner.
  Task<void> enqueueAll(InQueue, std::vector<Bytes> slots, std::optional<MessageLink> link = {},
                        std::optional<OwnerKey> firstContactTo = std::nullopt);
  // Runs a change that spans waits as one durable step: none of it reaches
  // the vault file until it ends, and then all of it does in one write (also
  // when the step fails part-way; the failure is then passed on). Steps nest.
  Task<void> durably(InQueue, std::function<Task<void>()> step);
  // Sends the outbox in order; true when it is empty at the end.
  Task<bool> flushOutbox(InQueue, bool force = false);
  // Pays for and posts one slot (pool first, then tokens); the transaction id.
  Task<std::string> sendPayload(InQueue, Bytes slot);
  // Whether the indexers hold exactly this slot, filed since the indexer
  // time given. Fails when they cannot be asked.
  Task<bool> relayHolds(Bytes slot, std::int64_t since);
  // Queues a post-quantum offer on the person's session when one is due.
  Task<void> sendOffersIfDue(InQueue, const OwnerKey& owner);
  // Unforced flushes go again at once (a completed order paid for more).
  void resumeSending() { wait_ = 0; }

 private:
  // Takes a first contact that must not go out (the account moved to another
  // device) out of the outbox, with the slots that followed it on its
  // session and the session itself; texts left with no slot are failed.
  void keepBack(const OutboxEntry& entry, const Bytes& slot);
  Task<void> sendDmSteps(InQueue, OwnerKey owner, std::uint8_t kind, Bytes content, std::optional<MessageLink> link);
  Task<void> sendGroupSteps(InQueue, GroupId groupId, std::uint8_t kind, Bytes content, std::optional<MessageLink> link,
                            std::optional<std::vector<protocol::GroupMember>> recipients);

  EngineCore& core_;
  Accounts& accounts_;
  ClaimPool& pool_;
  Names& names_;
  Conversations& conversations_;
  Sessions& sessions_;
  // Unforced outbox flushes wait until this time (set after a failure).
  std::int64_t wait_ = 0;
};

}  // namespace quillet::engine
