/*
 * Keeps each owner's current ratchet session and their superseded read-only ones in the engine
 * state, and caches beside each the tags it watches. When buildIndex has made a tag index,
 * storeNewSession and dropUnsent call reindex so the index keeps mapping each watched tag hex to
 * its owner. candidatePrekeys rebuilds its list only when the prekey ids change, and forget clears
 * everything kept in memory.
 */
#include "client/engine/sessions.h"

#include "client/protocol/slot.h"

namespace quillet::engine {

// Removes only the tag entries that still name this owner, so a tag that another owner added first
// keeps that owner.
void TagIndex::drop(const OwnerKey& who) {
  auto it = tagsOf.find(who);
  if (it == tagsOf.end()) return;
  for (const auto& t : it->second)
    if (auto o = owner.find(t); o != owner.end() && o->second == who) owner.erase(o);
  tagsOf.erase(it);
}

void TagIndex::add(const OwnerKey& who, const Watch& w) {
  auto& mine = tagsOf[who];
  for (const auto& h : w.hexes) {
    // emplace leaves an existing entry alone, so a tag shared by two owners stays with the one
    // added first, though it is still listed under both.
    owner.emplace(h, who);
    mine.push_back(h);
  }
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

const Watch& Sessions::watching(SessionEntry& entry) {
  // The watch is worked out on first use; a new entry starts with a null watch, so it is
  // recomputed.
  if (!entry.watch) entry.watch = computeWatch(entry.s);
  return *entry.watch;
}

const Watch& Sessions::watching(ReadonlySession& entry) {
  if (!entry.watch) entry.watch = computeWatch(entry.s);
  return *entry.watch;
}

void Sessions::storeNewSession(const OwnerKey& owner, protocol::Session session, Bytes fcTag) {
  State& s = core_.state();
  if (SessionEntry* old = s.sessions.find(owner)) {
    // The old session may still receive slots already on their way.
    ReadonlySession ro{std::move(old->s), std::move(old->fcTag), core_.now() + kReadonlyLifeMs, nullptr};
    s.readonly[owner].push_back(std::move(ro));
  }
  s.sessions.set(owner, SessionEntry{std::move(session), std::move(fcTag), nullptr, std::nullopt});
  reindex(owner);
}

std::vector<Bytes> Sessions::dropUnsent(const OwnerKey& owner, const Bytes& fcTag) {
  State& s = core_.state();
  // The first contact's tag comes first, then one tag for each slot index below tagOut; for
  // example, tagOut 3 gives 4 tags.
  std::vector<Bytes> tags{fcTag};
  auto madeOn = [&](const protocol::Session& session) {
    for (std::uint32_t i = 0; i < session.tagOut; ++i) tags.push_back(protocol::slotTag(session.tks, i));
  };
  // The current session is dropped only if its first contact tag matches; otherwise the matching
  // read-only sessions are removed. If nothing matches, only fcTag is returned.
  if (SessionEntry* e = s.sessions.find(owner); e && protocol::bytesEqual(e->fcTag, fcTag)) {
    madeOn(e->s);
    s.sessions.erase(owner);
  } else if (auto* list = s.readonly.find(owner)) {
    std::erase_if(*list, [&](const ReadonlySession& r) {
      if (!protocol::bytesEqual(r.fcTag, fcTag)) return false;
      madeOn(r.s);
      return true;
    });
    // An emptied list removes the person's read-only record.
    if (list->empty()) s.readonly.erase(owner);
  }
  reindex(owner);
  return tags;
}

void Sessions::retireAll() {
  State& s = core_.state();
  std::int64_t until = core_.now() + kReadonlyLifeMs;
  for (auto& [owner, e] : s.sessions)
    s.readonly[owner].push_back(ReadonlySession{std::move(e.s), std::move(e.fcTag), until, nullptr});
  s.sessions.clear();
}

const std::vector<protocol::Prekey>& Sessions::candidatePrekeys() {
  State& s = core_.state();
  std::vector<std::int64_t> ids{s.spkId};
  for (const auto& old : s.oldSpks) ids.push_back(old.id);
  // The prekeys are derived again only when the id list differs, order included, from the one last
  // cached.
  if (ids != candidateIds_) {
    candidates_.clear();
    for (auto n : ids) candidates_.push_back(core_.spk(n));
    candidateIds_ = ids;
  }
  return candidates_;
}

void Sessions::buildIndex() {
  // Rebuilt from scratch out of every current and read-only session.
  index_ = std::make_unique<TagIndex>();
  State& s = core_.state();
  for (auto& [owner, e] : s.sessions) index_->add(owner, watching(e));
  for (auto& [owner, list] : s.readonly)
    for (auto& r : list) index_->add(owner, watching(r));
}

void Sessions::reindex(const OwnerKey& owner) {
  // Does nothing while no index is built.
  if (!index_) return;
  index_->drop(owner);
  State& s = core_.state();
  if (SessionEntry* e = s.sessions.find(owner)) index_->add(owner, watching(*e));
  if (auto* list = s.readonly.find(owner))
    for (auto& r : *list) index_->add(owner, watching(r));
}

void Sessions::forget() {
  index_.reset();
  candidates_.clear();
  candidateIds_.clear();
}

}  // namespace quillet::engine
