// Maintenance: the periodic pass (names, disappearing messages, expired
// sessions and skipped keys, prekey rotation and bundle publication, cover
// traffic, orders, name announcements, push registration, tokens and the
// claim pool), and what belongs only to it: cover traffic, telling peers the
// name in use, and the push registration.
//
// State: State::cover, push and announced, in the vault's "core" record
// (doc/vault.md), written by the save at the end of the pass. What was last
// registered for push wake-ups is kept in memory.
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
class Orders;
class Outbox;
class Sessions;

// What a push registration watches: buckets and the tags in them.
struct WatchTargets {
  std::vector<unsigned> buckets;
  std::vector<std::string> tags;
};

class Maintenance {
 public:
  Maintenance(EngineCore& core, Accounts& accounts, ClaimPool& pool, Conversations& conversations, Names& names,
              Orders& orders, Outbox& outbox, Sessions& sessions)
      : core_(core),
        accounts_(accounts),
        pool_(pool),
        conversations_(conversations),
        names_(names),
        orders_(orders),
        outbox_(outbox),
        sessions_(sessions) {}

  // Registers watch targets for push wake-ups; set by a front end that can.
  std::function<Task<bool>(WatchTargets)> onWatch;

  // One maintenance pass. Nothing before the state has a name.
  Task<void> pass(InQueue);
  // Tells the name in use to every peer not yet told.
  Task<void> announceName(InQueue);
  // Cover traffic on or off, with 1 to 24 slots a day.
  void setCover(bool on, std::int64_t perDay);
  // Sends one cover slot when one is due.
  Task<void> coverTick(InQueue);
  WatchTargets watchTargets();
  // Push wake-ups on or off; the registration is renewed through the queue.
  void setPush(bool on, std::optional<std::string> token = std::nullopt);
  // Renews the push registration when the targets changed or 12 hours passed.
  Task<void> pushTick(InQueue);
  // Forgets what is kept in memory for the open state (at lock).
  void forget() { pushSig_.clear(); }

 private:
  EngineCore& core_;
  Accounts& accounts_;
  ClaimPool& pool_;
  Conversations& conversations_;
  Names& names_;
  Orders& orders_;
  Outbox& outbox_;
  Sessions& sessions_;
  std::string pushSig_;
  std::int64_t pushAt_ = 0;
};

}  // namespace quillet::engine
