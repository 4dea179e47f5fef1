// Sessions: the ratchet sessions with each person (the current one to send
// on, and superseded ones that stay readable for 7 days), the tags each one
// watches, the index from a watched tag to its person while a poll runs, the
// first contacts already taken (against replays), and the prekeys a first
// contact may use.
//
// State: State::sessions, one "session:" record per person; State::readonly,
// one "readonly:" record per person; State::seenFC in the "seen" record
// (doc/vault.md). Written by the next save after a change, or at once by the
// outbox step that advanced a session to send (Outbox::enqueueAll). The
// watched tags (Watch) and the tag index are kept in memory only.
//
// Threads: the engine thread; everything here runs inside the serial queue
// or in a step that cannot wait.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/engine/core.h"

namespace quillet::engine {

// How long a superseded session stays readable.
inline constexpr std::int64_t kReadonlyLifeMs = 604'800'000;  // 7 days

// Tag hex -> owner whose current or read-only sessions watch it; rebuilt for
// each round of a poll and kept up to date as sessions change.
struct TagIndex {
  std::unordered_map<std::string, OwnerKey> owner;
  std::unordered_map<OwnerKey, std::vector<std::string>> tagsOf;

  void drop(const OwnerKey& who);
  void add(const OwnerKey& who, const Watch& w);
};

// The watched tags of a session that choose the polled buckets and the push
// registration: the first 8 of each chain, in window order.
inline constexpr std::size_t kTagsPerChain = 8;
template <class F>
void firstTagsPerChain(const Watch& w, F&& f) {
  std::size_t counts[3] = {0, 0, 0};
  for (std::size_t i = 0; i < w.list.size(); ++i) {
    auto chain = static_cast<std::size_t>(w.list[i].chain);
    if (counts[chain]++ < kTagsPerChain) f(w.list[i], w.hexes[i]);
  }
}

class Sessions {
 public:
  explicit Sessions(EngineCore& core) : core_(core) {}

  // The watched tags of a session, cached beside it until it advances.
  const Watch& watching(SessionEntry& entry);
  const Watch& watching(ReadonlySession& entry);
  // Makes a new session the person's current one; the old one stays readable
  // for 7 days.
  void storeNewSession(const OwnerKey& owner, protocol::Session session, Bytes fcTag);
  // Forgets the session a first contact began that never went out (current
  // or read-only), and returns the tags of every slot made on it, the first
  // contact's first.
  std::vector<Bytes> dropUnsent(const OwnerKey& owner, const Bytes& fcTag);
  // Makes every current session read-only for 7 days, so that the next
  // message to each person starts a new first contact (a state that may
  // already have sent from its sessions' next positions).
  void retireAll();
  // The prekeys a first contact may use (current, then retired), derived once.
  const std::vector<protocol::Prekey>& candidatePrekeys();

  // The tag index of a poll's round: built, kept up to date by reindex() as
  // sessions change, and dropped; null while none is built.
  void buildIndex();
  void dropIndex() { index_.reset(); }
  const TagIndex* index() const { return index_.get(); }
  // Brings the index up to date for a person whose sessions changed.
  void reindex(const OwnerKey& owner);
  // Forgets what is kept in memory for the open state (at lock).
  void forget();

 private:
  EngineCore& core_;
  std::unique_ptr<TagIndex> index_;
  std::vector<protocol::Prekey> candidates_;
  std::vector<std::int64_t> candidateIds_;
};

}  // namespace quillet::engine
