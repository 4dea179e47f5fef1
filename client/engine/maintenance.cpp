/*
 * Runs the periodic upkeep of an unlocked, named profile. `pass` trims expired data, rotates and
 * republishes the prekey, then runs the cover, order, name-announcement, push, token and pool
 * steps in turn. Each step is awaited, and after each await the pass checks the lease it took at
 * the start and stops as soon as that lease no longer holds. Cover sends are spaced at random,
 * name announcements go one peer at a time, and push registration is sent again only when the
 * watched tags change or half a day has passed. setCover and setPush change the settings and
 * notify listeners; setPush also queues an immediate push tick.
 */
#include "client/engine/maintenance.h"

#include <algorithm>
#include <cmath>

#include "client/engine/accounts.h"
#include "client/engine/claim_pool.h"
#include "client/engine/conversations.h"
#include "client/engine/names.h"
#include "client/engine/orders.h"
#include "client/engine/outbox.h"
#include "client/engine/sessions.h"
#include "client/protocol/content.h"
#include "client/protocol/first_contact.h"
#include "client/protocol/ratchet.h"
#include "client/protocol/slot.h"

namespace quillet::engine {

namespace api = service::api;

namespace {
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kWeekMs = 7 * kDayMs;
constexpr std::int64_t kRepublishMs = 6 * kDayMs;
constexpr std::int64_t kPushRenewMs = 43'200'000;
constexpr std::size_t kPushBuckets = 64;
}  // namespace

Task<void> Maintenance::pass(InQueue in) {
  Lease lease = core_.lease();
  State* s0 = core_.st();
  // A locked profile, or one with no name yet, skips the whole pass.
  if (!s0 || !s0->name) co_return;

  auto names = names_.maintainNames(in);
  co_await std::move(names);
  if (!lease) co_return;

  // The state is read again here rather than through s0, because an await has happened since.
  State& s = core_.state();
  std::int64_t t = core_.now();
  // Disappearing messages.
  for (auto& [id, c] : s.convos) {
    std::int64_t timer = conversations_.settingsOf(c).timerSeconds;
    // A message stays only while `retained` accepts its arrival time under the conversation's
    // timer.
    c.msgs.eraseIf([&](const Message& m) { return !protocol::retained(m.arrived, timer, t); });
  }
  // Superseded sessions, and skipped keys nobody used for a week.
  std::vector<OwnerKey> emptied;
  for (auto& [owner, list] : s.readonly) {
    // A readonly session is removed once its `until` time has passed; the ones that remain have
    // their old skipped keys expired.
    std::erase_if(list, [&](const ReadonlySession& r) { return r.until <= t; });
    for (auto& r : list) protocol::expireSkippedKeys(r.s, t);
    if (list.empty()) emptied.push_back(owner);
  }
  // Emptied owners are erased after the loop, so the map is not changed while it is being
  // iterated.
  for (const auto& owner : emptied) s.readonly.erase(owner);
  for (auto& [owner, e] : s.sessions) protocol::expireSkippedKeys(e.s, t);
  // Group texts that never found their state.
  std::erase_if(s.pendingGroup, [&](const PendingGroupText& p) { return p.at <= t - kWeekMs; });

  // Prekey rotation.
  if (t - s.spkAt > kWeekMs) {
    s.oldSpks.push_back(RetiredPrekey{s.spkId, t + kWeekMs});
    s.spkId += 1;
    s.spkAt = t;
    auto publish = names_.publishBundle(in);
    co_await std::move(publish);
    if (!lease) co_return;
  }
  {
    // Read again after the awaits above.
    State& s2 = core_.state();
    std::int64_t t2 = core_.now();
    for (const auto& old : s2.oldSpks) {
      // For each retired prekey whose grace week has ended, the first-contact tags recorded
      // against its id are forgotten before the prekey itself is dropped.
      if (old.until > t2) continue;
      std::vector<std::string> forget;
      for (const auto& [tag, n] : s2.seenFC)
        if (n == old.id) forget.push_back(tag);
      for (const auto& tag : forget) s2.seenFC.erase(tag);
    }
    std::erase_if(s2.oldSpks, [&](const RetiredPrekey& r) { return r.until <= t2; });
    // The bundle is republished when the last publish was not confirmed (bundleSec not true) or is
    // more than 6 days old.
    if (!s2.bundleSec.value_or(false) || t2 - s2.bundleAt > kRepublishMs) {
      auto publish = names_.publishBundle(in);
      co_await std::move(publish);
      if (!lease) co_return;
    }
  }

  auto cover = coverTick(in);
  co_await std::move(cover);
  if (!lease) co_return;
  auto orders = orders_.ordersTick(in);
  co_await std::move(orders);
  if (!lease) co_return;
  auto announce = announceName(in);
  co_await std::move(announce);
  if (!lease) co_return;
  auto pushing = pushTick(in);
  co_await std::move(pushing);
  if (!lease) co_return;
  auto tokens = accounts_.ensureTokens(in, 5);
  co_await std::move(tokens);
  if (!lease) co_return;
  // A pool failure is recorded in pool->lastError instead of ending the pass; the rest of the pass
  // has already run.
  try {
    auto tick = pool_.tick();
    co_await std::move(tick);
  } catch (const std::exception& err) {
    if (lease.valid() && core_.state().pool) core_.state().pool->lastError = err.what();
  }
  // Listeners are notified only if the lease still holds.
  if (lease.valid()) core_.emit();
}

Task<void> Maintenance::announceName(InQueue in) {
  Lease lease = core_.lease();
  State& s = core_.state();
  if (!s.name) co_return;
  if (!s.announced) s.announced.emplace();
  std::string name = *s.name;
  std::vector<OwnerKey> due;
  for (auto& [owner, e] : s.sessions) {
    const std::string* told = s.announced->find(owner);
    if (told && *told == name) continue;
    // A peer is skipped while there is no sending chain yet (cks), while it is blocked, or while
    // its conversation is still a request.
    if (!e.s.cks || conversations_.isBlocked(owner)) continue;
    if (const Conversation* c = s.convos.find(ConvoId::direct(owner)); c && c->request.value_or(false)) continue;
    due.push_back(owner);
  }
  for (const auto& owner : due) {
    try {
      auto send = outbox_.sendDm(in, owner, protocol::kKindNameAnnouncement, protocol::encodeNameAnnouncement(name));
      co_await std::move(send);
    } catch (const std::exception&) {
      // The first failed send ends the loop; peers not yet recorded stay due and are tried again
      // on a later pass.
      co_return;  // the rest wait for a later pass
    }
    if (!lease) co_return;
    // The name is recorded after each send, so a pass that stops early does not announce it twice.
    core_.state().announced->set(owner, name);
  }
  auto flush = outbox_.flushOutbox(in, false);
  co_await std::move(flush);
}

void Maintenance::setCover(bool on, std::int64_t perDay) {
  State& s = core_.state();
  s.cover.on = on;
  // Kept within 1 to 24 per day: 0 becomes 1 and 30 becomes 24.
  s.cover.perDay = std::clamp<std::int64_t>(perDay, 1, 24);
  core_.emit();
}

Task<void> Maintenance::coverTick(InQueue) {
  Lease lease = core_.lease();
  State& s = core_.state();
  std::int64_t t = core_.now();
  std::string today = utcDay(t);
  // The daily count is reset when the UTC day changes.
  if (s.cover.day != today) {
    s.cover.day = today;
    s.cover.sentToday = 0;
  }
  if (!s.cover.on || t < s.cover.next || s.cover.sentToday >= s.cover.perDay) co_return;
  // Exponential gaps with a mean of a day divided by the daily count; set
  // before the attempt so that a failure is not repeated at once.
  Bytes r = protocol::randomBytes(8, core_.rng());
  // The top 53 bits of a random 64-bit value, divided by 2^53, give a uniform u in [0, 1).
  double u = static_cast<double>(protocol::readU64be(r, 0) >> 11) / 9007199254740992.0;  // [0, 1)
  // An exponential gap: -ln(1−u) times a day divided by perDay. With perDay 4 and u = 0.5 this is
  // 0.693 × 21,600,000 ≈ 14,971,981 ms.
  s.cover.next =
      t + static_cast<std::int64_t>(std::llround(-std::log(1.0 - u) * kDayMs / static_cast<double>(s.cover.perDay)));
  try {
    auto challenge = core_.request(api::powCover());
    api::Puzzle puzzle = co_await std::move(challenge);
    auto solveOp = core_.solver().solvePuzzle(puzzle.challenge, puzzle.bits, {}, asio::use_awaitable);
    std::string nonce = co_await std::move(solveOp);
    if (!lease) co_return;
    // The low bit of one random byte chooses between a plain cover slot and a decoy first-contact
    // slot in a random bucket.
    Bytes coin = protocol::randomBytes(1, core_.rng());
    Bytes slot;
    if (coin[0] & 1) {
      slot = protocol::randomCoverSlot(core_.rng());
    } else {
      Bytes b = protocol::randomBytes(2, core_.rng());
      slot = protocol::decoyFirstContactSlot(protocol::readU16be(b, 0) % protocol::kBucketCount, core_.rng());
    }
    auto post = core_.request(api::cover(slot, api::PowProof{puzzle.challenge, nonce}));
    co_await std::move(post);
    // sentToday counts only sends that succeeded; a failure is swallowed and waits for the next
    // time `next` comes due.
    if (lease.valid()) core_.state().cover.sentToday += 1;
  } catch (const std::exception&) {
  }
}

WatchTargets Maintenance::watchTargets() {
  State& s = core_.state();
  std::vector<std::string> tags;
  std::vector<unsigned> tagBuckets;
  auto collect = [&](const Watch& w) {
    firstTagsPerChain(w, [&](const protocol::TagWindowEntry& e, const std::string& hex) {
      tags.push_back(hex);
      tagBuckets.push_back(protocol::bucketOf(e.tag));
    });
  };
  // Blocked owners' sessions, live or readonly, add no tags.
  for (auto& [owner, e] : s.sessions)
    if (!conversations_.isBlocked(owner)) collect(sessions_.watching(e));
  for (auto& [owner, list] : s.readonly)
    if (!conversations_.isBlocked(owner))
      for (auto& r : list) collect(sessions_.watching(r));
  WatchTargets out;
  // Keeps the first 64 distinct buckets, in the order the tags were found.
  for (unsigned b : tagBuckets)
    if (out.buckets.size() < kPushBuckets && std::find(out.buckets.begin(), out.buckets.end(), b) == out.buckets.end())
      out.buckets.push_back(b);
  // Tags are kept only if their bucket was kept; with 70 distinct buckets, tags in the last 6 are
  // not watched.
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (std::find(out.buckets.begin(), out.buckets.end(), tagBuckets[i]) != out.buckets.end())
      out.tags.push_back(tags[i]);
  return out;
}

Task<void> Maintenance::pushTick(InQueue) {
  State& s = core_.state();
  // Nothing is done when push is off or when no watch handler is set.
  if (!s.push || !s.push->on || !onWatch) co_return;
  WatchTargets targets = watchTargets();
  if (targets.buckets.empty()) co_return;
  std::string sig;
  for (const auto& t : targets.tags) sig += t;
  // The concatenated tags identify the registration; the same tags are sent again only once 12
  // hours have passed since the last success.
  if (sig == pushSig_ && core_.now() - pushAt_ < kPushRenewMs) co_return;
  bool ok = false;
  try {
    auto op = onWatch(targets);
    ok = co_await std::move(op);
  } catch (const std::exception&) {
    ok = false;
  }
  // The signature and time are saved only on success, so a failed registration is tried again on
  // the next pass.
  if (ok) {
    pushSig_ = sig;
    pushAt_ = core_.now();
  }
}

void Maintenance::setPush(bool on, std::optional<std::string> token) {
  State& s = core_.state();
  if (on)
    s.push = PushSettings{true, std::move(token)};
  else
    s.push = PushSettings{false, std::nullopt};
  // Clearing the signature makes the next tick register again even if the tags are unchanged.
  pushSig_.clear();
  core_.emit();
  Lease lease = core_.lease();
  // The queued tick does nothing if the lease taken here no longer holds when the tick runs.
  std::function<Task<void>(InQueue)> tick = [this, lease](InQueue in) -> Task<void> {
    if (!lease) co_return;
    auto ticking = pushTick(in);
    co_await std::move(ticking);
  };
  core_.queue().submit<void>(std::move(tick));
}

}  // namespace quillet::engine
