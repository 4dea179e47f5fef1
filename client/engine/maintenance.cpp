// The maintenance pass and what belongs only to it: name announcements,
// cover traffic and push registration.
#include <algorithm>
#include <cmath>

#include "client/engine/engine.h"
#include "client/engine/tag_index.h"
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

Task<void> ClientEngine::maintenanceNow() {
  std::function<Task<void>()> pass = [this]() { return maintenance(); };
  auto queued = run<void>(std::move(pass));
  co_await std::move(queued);
}

Task<void> ClientEngine::maintenance() {
  std::uint64_t gen = generation_;
  State* s0 = st();
  if (!s0 || !s0->name) co_return;

  auto names = maintainNames();
  co_await std::move(names);
  if (!alive(gen)) co_return;

  State& s = state();
  std::int64_t t = now();
  // Disappearing messages.
  for (auto& [id, c] : s.convos) {
    std::int64_t timer = settingsOf(c).timerSeconds;
    c.msgs.eraseIf([&](const Message& m) { return !protocol::retained(m.arrived, timer, t); });
  }
  // Superseded sessions, and skipped keys nobody used for a week.
  std::vector<std::string> emptied;
  for (auto& [owner, list] : s.readonly) {
    std::erase_if(list, [&](const ReadonlySession& r) { return r.until <= t; });
    for (auto& r : list) protocol::expireSkippedKeys(r.s, t);
    if (list.empty()) emptied.push_back(owner);
  }
  for (const auto& owner : emptied) s.readonly.erase(owner);
  for (auto& [owner, e] : s.sessions) protocol::expireSkippedKeys(e.s, t);
  // Group texts that never found their state.
  std::erase_if(s.pendingGroup, [&](const PendingGroupText& p) { return p.at <= t - kWeekMs; });

  // Prekey rotation.
  if (t - s.spkAt > kWeekMs) {
    s.oldSpks.push_back(RetiredPrekey{s.spkId, t + kWeekMs});
    s.spkId += 1;
    s.spkAt = t;
    auto publish = publishBundle();
    co_await std::move(publish);
    if (!alive(gen)) co_return;
  }
  {
    State& s2 = state();
    std::int64_t t2 = now();
    for (const auto& old : s2.oldSpks) {
      if (old.until > t2) continue;
      std::vector<std::string> forget;
      for (const auto& [tag, n] : s2.seenFC)
        if (n == old.id) forget.push_back(tag);
      for (const auto& tag : forget) s2.seenFC.erase(tag);
    }
    std::erase_if(s2.oldSpks, [&](const RetiredPrekey& r) { return r.until <= t2; });
    if (!s2.bundleSec.value_or(false) || t2 - s2.bundleAt > kRepublishMs) {
      auto publish = publishBundle();
      co_await std::move(publish);
      if (!alive(gen)) co_return;
    }
  }

  auto cover = coverTick();
  co_await std::move(cover);
  if (!alive(gen)) co_return;
  auto orders = ordersTick();
  co_await std::move(orders);
  if (!alive(gen)) co_return;
  auto announce = announceName();
  co_await std::move(announce);
  if (!alive(gen)) co_return;
  auto pushing = pushTick();
  co_await std::move(pushing);
  if (!alive(gen)) co_return;
  auto tokens = ensureTokens(5);
  co_await std::move(tokens);
  if (!alive(gen)) co_return;
  try {
    auto tick = pool_->tick();
    co_await std::move(tick);
  } catch (const std::exception& err) {
    if (alive(gen) && state().pool) state().pool->lastError = err.what();
  }
  if (alive(gen)) emit();
}

Task<void> ClientEngine::announceName() {
  std::uint64_t gen = generation_;
  State& s = state();
  if (!s.name) co_return;
  if (!s.announced) s.announced.emplace();
  std::string name = *s.name;
  std::vector<std::string> due;
  for (auto& [owner, e] : s.sessions) {
    const std::string* told = s.announced->find(owner);
    if (told && *told == name) continue;
    if (!e.s.cks || isBlocked(owner)) continue;
    if (const Conversation* c = s.convos.find("d:" + owner); c && c->request.value_or(false)) continue;
    due.push_back(owner);
  }
  for (const auto& owner : due) {
    try {
      auto send = sendDm(owner, protocol::kKindNameAnnouncement, protocol::encodeNameAnnouncement(name));
      co_await std::move(send);
    } catch (const std::exception&) {
      co_return;  // the rest wait for a later pass
    }
    if (!alive(gen)) co_return;
    state().announced->set(owner, name);
  }
  auto flush = flushOutbox(false);
  co_await std::move(flush);
}

void ClientEngine::setCover(bool on, std::int64_t perDay) {
  State& s = state();
  s.cover.on = on;
  s.cover.perDay = std::clamp<std::int64_t>(perDay, 1, 24);
  emit();
}

Task<void> ClientEngine::coverTick() {
  std::uint64_t gen = generation_;
  State& s = state();
  std::int64_t t = now();
  std::string today = utcDay(t);
  if (s.cover.day != today) {
    s.cover.day = today;
    s.cover.sentToday = 0;
  }
  if (!s.cover.on || t < s.cover.next || s.cover.sentToday >= s.cover.perDay) co_return;
  // Exponential gaps with a mean of a day divided by the daily count; set
  // before the attempt so that a failure is not repeated at once.
  Bytes r = protocol::randomBytes(8, rng());
  double u = static_cast<double>(protocol::readU64be(r, 0) >> 11) / 9007199254740992.0;  // [0, 1)
  s.cover.next = t + static_cast<std::int64_t>(std::llround(-std::log(1.0 - u) * kDayMs / static_cast<double>(s.cover.perDay)));
  try {
    auto challenge = request(api::powCover());
    api::Puzzle puzzle = co_await std::move(challenge);
    auto solveOp = solver_->solvePuzzle(puzzle.challenge, puzzle.bits, {}, asio::use_awaitable);
    std::string nonce = co_await std::move(solveOp);
    if (!alive(gen)) co_return;
    Bytes coin = protocol::randomBytes(1, rng());
    Bytes slot;
    if (coin[0] & 1) {
      slot = protocol::randomCoverSlot(rng());
    } else {
      Bytes b = protocol::randomBytes(2, rng());
      slot = protocol::decoyFirstContactSlot(protocol::readU16be(b, 0) % protocol::kBucketCount, rng());
    }
    auto post = request(api::cover(slot, api::PowProof{puzzle.challenge, nonce}));
    co_await std::move(post);
    if (alive(gen)) state().cover.sentToday += 1;
  } catch (const std::exception&) {
  }
}

ClientEngine::WatchTargets ClientEngine::watchTargets() {
  State& s = state();
  std::vector<std::string> tags;
  std::vector<unsigned> tagBuckets;
  auto collect = [&](const Watch& w) {
    firstTagsPerChain(w, [&](const protocol::TagWindowEntry& e, const std::string& hex) {
      tags.push_back(hex);
      tagBuckets.push_back(protocol::bucketOf(e.tag));
    });
  };
  for (auto& [owner, e] : s.sessions)
    if (!isBlocked(owner)) collect(watching(e));
  for (auto& [owner, list] : s.readonly)
    if (!isBlocked(owner))
      for (auto& r : list) collect(watching(r));
  WatchTargets out;
  for (unsigned b : tagBuckets)
    if (out.buckets.size() < kPushBuckets && std::find(out.buckets.begin(), out.buckets.end(), b) == out.buckets.end())
      out.buckets.push_back(b);
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (std::find(out.buckets.begin(), out.buckets.end(), tagBuckets[i]) != out.buckets.end()) out.tags.push_back(tags[i]);
  return out;
}

Task<void> ClientEngine::pushTick() {
  State& s = state();
  if (!s.push || !s.push->on || !onWatch) co_return;
  WatchTargets targets = watchTargets();
  if (targets.buckets.empty()) co_return;
  std::string sig;
  for (const auto& t : targets.tags) sig += t;
  if (sig == pushSig_ && now() - pushAt_ < kPushRenewMs) co_return;
  bool ok = false;
  try {
    auto op = onWatch(targets);
    ok = co_await std::move(op);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) {
    pushSig_ = sig;
    pushAt_ = now();
  }
}

void ClientEngine::setPush(bool on, std::optional<std::string> token) {
  State& s = state();
  if (on) s.push = PushSettings{true, std::move(token)};
  else s.push = PushSettings{false, std::nullopt};
  pushSig_.clear();
  emit();
  std::uint64_t gen = generation_;
  submit<void>([this, gen]() -> Task<void> {
    if (!alive(gen)) co_return;
    auto tick = pushTick();
    co_await std::move(tick);
  });
}

}  // namespace quillet::engine
