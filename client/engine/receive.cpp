#include "client/engine/receive.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "client/engine/conversations.h"
#include "client/engine/names.h"
#include "client/engine/outbox.h"
#include "client/engine/sessions.h"
#include "client/protocol/content.h"
#include "client/protocol/first_contact.h"
#include "client/protocol/group.h"
#include "client/protocol/names.h"
#include "client/protocol/ratchet.h"
#include "client/protocol/slot.h"

namespace quillet::engine {

namespace api = service::api;

namespace {
constexpr std::int64_t kOverlapMs = 15'000;
constexpr std::size_t kSeenIds = 4000;
constexpr std::size_t kBucketsPerRequest = 64;
constexpr int kMaxRounds = 64;
constexpr std::size_t kPendingPerSender = 64;
constexpr std::size_t kPendingTotal = 256;
// How long a first contact whose lookup keeps failing is tried again.
constexpr std::int64_t kRetryLifeMs = 604'800'000;  // 7 days
constexpr std::size_t kRetryMax = 256;

std::string idText(const Value& id) {
  if (auto t = id.getText()) return std::string(*t);
  if (auto i = id.getInt()) return std::to_string(*i);
  return toJson(id);
}

}  // namespace

std::vector<unsigned> Receiving::watchedBuckets() {
  State& s = core_.state();
  std::vector<unsigned> out;
  std::vector<bool> have(protocol::kBucketCount, false);
  auto add = [&](unsigned b) {
    if (!have[b]) {
      have[b] = true;
      out.push_back(b);
    }
  };
  add(protocol::inboxBucket(core_.me().idXPub));
  auto addTags = [&](const Watch& w) {
    firstTagsPerChain(w,
                      [&](const protocol::TagWindowEntry& e, const std::string&) { add(protocol::bucketOf(e.tag)); });
  };
  for (auto& [owner, e] : s.sessions) addTags(sessions_.watching(e));
  for (auto& [owner, list] : s.readonly)
    for (auto& r : list) addTags(sessions_.watching(r));
  return out;
}

Task<void> Receiving::poll() {
  Lease lease = core_.lease();
  State* s = core_.st();
  if (polling_ || !s || !s->name) co_return;
  polling_ = true;
  struct Clear {
    bool& flag;
    std::optional<std::int64_t>& from;
    ~Clear() {
      flag = false;
      from.reset();
    }
  } clear{polling_, pollFrom_};

  std::int64_t start = s->since - kOverlapMs;
  std::optional<std::int64_t> indexerNow;
  std::vector<unsigned> toFetch = watchedBuckets();
  bool local = s->sinceLocal.value_or(false);
  // Shared with the queued steps: what this poll fetched, and the slots it
  // holds back (nothing matches them yet, or an earlier slot of the same
  // chain may still be in a bucket not fetched).
  auto fetched = std::make_shared<std::unordered_set<unsigned>>();
  auto held = std::make_shared<std::vector<api::BucketMessage>>();
  auto triedFirst = std::make_shared<std::unordered_set<std::string>>();
  try {
    if (local) {
      // The cursor of a new account is this device's clock, which may run
      // ahead of the indexer's: asked from there, everything filed since
      // the account was made would be skipped. The indexer's clock, read
      // once, puts it right.
      std::int64_t asked = core_.now();
      auto op = core_.request(api::buckets({protocol::inboxBucket(core_.me().idXPub)}, start));
      api::BucketMessages probe = co_await std::move(op);
      if (!lease) co_return;
      std::int64_t ahead = asked - probe.now;
      if (ahead > 0) start -= ahead;
    }
    pollFrom_ = start;
    for (int round = 0; round <= kMaxRounds; ++round) {
      bool last = toFetch.empty() || round == kMaxRounds;
      std::vector<api::BucketMessage> got;
      if (!last) {
        for (std::size_t i = 0; i < toFetch.size(); i += kBucketsPerRequest) {
          std::vector<unsigned> chunk(toFetch.begin() + i,
                                      toFetch.begin() + std::min(toFetch.size(), i + kBucketsPerRequest));
          auto op = core_.request(api::buckets(chunk, start));
          api::BucketMessages answer = co_await std::move(op);
          if (!lease) co_return;
          // The first round's earliest clock is where the next poll starts.
          if (round == 0) indexerNow = indexerNow ? std::min(*indexerNow, answer.now) : answer.now;
          for (auto& m : answer.messages) got.push_back(std::move(m));
        }
        for (unsigned b : toFetch) fetched->insert(b);
        core_.status().online = true;
        core_.status().synced = true;
      }
      std::function<Task<std::vector<unsigned>>(InQueue)> process =
          [this, lease, batch = std::move(got), held, triedFirst, fetched, last,
           first = round == 0](InQueue in) mutable -> Task<std::vector<unsigned>> {
        std::vector<unsigned> fresh;
        if (!lease) co_return fresh;
        if (first) takeRetries(*held);
        auto step = processBatch(in, std::move(batch), *held, *triedFirst, *fetched, last);
        std::vector<unsigned> wanted = co_await std::move(step);
        if (!lease) co_return fresh;
        std::unordered_set<unsigned> added;
        for (unsigned b : watchedBuckets())
          if (!fetched->contains(b) && added.insert(b).second) fresh.push_back(b);
        for (unsigned b : wanted)
          if (!fetched->contains(b) && added.insert(b).second) fresh.push_back(b);
        co_return fresh;
      };
      auto queued = core_.queue().run<std::vector<unsigned>>(std::move(process));
      toFetch = co_await std::move(queued);
      if (!lease) co_return;
      if (last) break;
    }
    std::int64_t next = indexerNow.value_or(core_.st()->since);
    std::function<Task<void>(InQueue)> finish = [this, lease, next](InQueue in) -> Task<void> {
      if (!lease) co_return;
      State& s = core_.state();
      if (s.seenIds.size() > kSeenIds) s.seenIds.erase(s.seenIds.begin(), s.seenIds.end() - kSeenIds);
      s.since = next;
      s.sinceLocal.reset();
      auto flush = outbox_.flushOutbox(in, false);
      co_await std::move(flush);
      if (lease.valid()) core_.emit();
    };
    auto done = core_.queue().run<void>(std::move(finish));
    co_await std::move(done);
  } catch (const std::exception& err) {
    sessions_.dropIndex();
    if (!lease) co_return;
    core_.status().online = false;
    core_.status().lastError = err.what();
    core_.notifyListeners();
  }
}

namespace {
// The order in which a session's chains were used: "prev" before "cur"
// before "next".
int chainAge(protocol::TagChain c) {
  switch (c) {
    case protocol::TagChain::Prev: return 2;
    case protocol::TagChain::Cur: return 1;
    case protocol::TagChain::Next: return 0;
  }
  return 0;
}

// The window entry of a tag in a session's watch, or null.
const protocol::TagWindowEntry* entryOf(const Watch& w, const std::string& tag) {
  for (std::size_t i = 0; i < w.hexes.size(); ++i)
    if (w.hexes[i] == tag) return &w.list[i];
  return nullptr;
}
}  // namespace

Task<std::vector<unsigned>> Receiving::processBatch(InQueue in, std::vector<api::BucketMessage> batch,
                                                    std::vector<api::BucketMessage>& held,
                                                    std::unordered_set<std::string>& triedFirst,
                                                    const std::unordered_set<unsigned>& fetched, bool last) {
  Lease lease = core_.lease();
  sessions_.buildIndex();
  struct Drop {
    Sessions& sessions;
    ~Drop() { sessions.dropIndex(); }
  } drop{sessions_};
  unsigned inbox = protocol::inboxBucket(core_.me().idXPub);
  std::unordered_set<std::string> seen(core_.state().seenIds.begin(), core_.state().seenIds.end());
  std::vector<api::BucketMessage> work = std::move(held);
  held.clear();
  std::unordered_set<std::string> queuedIds;
  for (const auto& m : work) queuedIds.insert(idText(m.id));
  for (auto& m : batch) {
    std::string id = idText(m.id);
    if (m.p.size() != protocol::kSlotBytes || seen.contains(id) || queuedIds.contains(id)) continue;
    queuedIds.insert(id);
    work.push_back(std::move(m));
  }
  std::unordered_set<unsigned> wanted;
  // A slot is opened only once every earlier tag of its chain has been opened
  // or is known to be missing from the fetched buckets, so that a chain's
  // messages are shown in the order they were sent.
  // In the last round every bucket that could be fetched was, so only slots
  // at hand are waited for: the earliest of them is always ready.
  auto unfetched = [&](const Bytes& t) {
    if (last) return false;
    unsigned b = protocol::bucketOf(t);
    if (fetched.contains(b)) return false;
    wanted.insert(b);
    return true;
  };
  auto ready = [&](const std::string& tag, const std::unordered_set<std::string>& present) {
    auto it = sessions_.index()->owner.find(tag);
    if (it == sessions_.index()->owner.end()) return true;
    State& s = core_.state();
    std::vector<const Watch*> watches;
    const Watch* current = nullptr;
    if (SessionEntry* e = s.sessions.find(it->second)) watches.push_back(current = &sessions_.watching(*e));
    if (auto* list = s.readonly.find(it->second))
      for (auto& r : *list) watches.push_back(&sessions_.watching(r));
    for (const Watch* w : watches) {
      const protocol::TagWindowEntry* mine = entryOf(*w, tag);
      if (!mine) continue;
      bool ok = true;
      // A person writes on a read-only session only before moving to the
      // current one (crossed first contacts, a restore): what is at hand on
      // the read-only ones, or may be in their polled buckets, goes first.
      if (w == current)
        for (const Watch* other : watches) {
          if (other == current) continue;
          for (const auto& h : other->hexes)
            if (present.contains(h)) ok = false;
          firstTagsPerChain(*other, [&](const protocol::TagWindowEntry& e, const std::string&) {
            if (unfetched(e.tag)) ok = false;
          });
        }
      for (std::size_t i = 0; i < w->list.size(); ++i) {
        const auto& e = w->list[i];
        // A slot on an older chain was sent before any on a newer one: the
        // rest of the old chain opens first, across a switch. The first
        // slots of a new chain also wait until every bucket of the current
        // chain's window was fetched, since the old chain's last slots may
        // lie beyond the buckets polled first.
        if (chainAge(e.chain) > chainAge(mine->chain)) {
          if (present.contains(w->hexes[i]))
            ok = false;
          else if (mine->chain == protocol::TagChain::Next && unfetched(e.tag))
            ok = false;
          continue;
        }
        if (e.chain != mine->chain || e.index >= mine->index) continue;
        if (present.contains(w->hexes[i]))
          ok = false;  // an earlier slot of the chain goes first
        else if (unfetched(e.tag))
          ok = false;
      }
      return ok;
    }
    return true;
  };
  auto firstContactCandidate = [&](const api::BucketMessage& m) {
    return m.b == inbox && !triedFirst.contains(idText(m.id)) &&
           !sessions_.index()->owner.contains(protocol::slotTagHex(m.p));
  };
  // Passes over the slots not yet opened, while the windows keep moving.
  for (bool moved = true; moved && !work.empty();) {
    moved = false;
    // First contacts go first: two people who wrote to each other at once
    // settle on one pair only if each side sees the other's first contact
    // before any reply on its own.
    std::stable_partition(work.begin(), work.end(), firstContactCandidate);
    std::unordered_set<std::string> present;
    for (const auto& m : work) present.insert(protocol::slotTagHex(m.p));
    std::vector<api::BucketMessage> rest;
    for (auto& m : work) {
      if (!lease) co_return std::vector<unsigned>{};
      std::string tag = protocol::slotTagHex(m.p);
      bool watched = sessions_.index()->owner.contains(tag);
      if (!watched) {
        // Only the inbox takes slots that no session watches, as first
        // contacts, tried once per poll. One that fails stays held unseen:
        // a later round may find it on a chain once the window gets there.
        std::string id = idText(m.id);
        if (m.b != inbox || triedFirst.contains(id)) {
          rest.push_back(std::move(m));
          continue;
        }
        triedFirst.insert(id);
        // Seen before the attempt, as below, so the overlap of later polls
        // does not bring it back; a passing failure keeps it for retries.
        core_.state().seenIds.push_back(id);
        std::optional<std::int64_t> firstSeen = retryAt(id);
        bool opened = false, failed = false;
        try {
          auto rcv = receive(in, m.p, m.b, firstSeen);
          opened = co_await std::move(rcv);
        } catch (const std::exception&) {
          failed = true;
        }
        if (!lease) co_return std::vector<unsigned>{};
        if (failed) {
          keepForRetry(m, firstSeen.value_or(core_.now()));
          present.erase(tag);
          moved = true;
          continue;
        }
        dropRetry(id);
        if (opened) {
          present.erase(tag);
          moved = true;
        } else {
          auto& ids = core_.state().seenIds;
          if (auto it = std::find(ids.rbegin(), ids.rend(), id); it != ids.rend()) ids.erase(std::next(it).base());
          rest.push_back(std::move(m));
        }
        continue;
      }
      if (!ready(tag, present)) {
        rest.push_back(std::move(m));
        continue;
      }
      // Recorded before processing: a slot whose processing fails is not tried again.
      core_.state().seenIds.push_back(idText(m.id));
      present.erase(tag);
      auto rcv = receive(in, std::move(m.p), m.b);
      co_await std::move(rcv);
      // Opened or not, it is out of the way of the slots that waited for it.
      moved = true;
    }
    work = std::move(rest);
  }
  held = std::move(work);
  co_return std::vector<unsigned>(wanted.begin(), wanted.end());
}

Task<void> Receiving::processAnswer(InQueue in, api::BucketMessages answer) {
  std::vector<api::BucketMessage> held;
  std::unordered_set<std::string> triedFirst;
  std::unordered_set<unsigned> fetched;
  auto step = processBatch(in, std::move(answer.messages), held, triedFirst, fetched, true);
  co_await std::move(step);
}

std::optional<std::int64_t> Receiving::retryAt(const std::string& id) {
  if (auto& list = core_.state().retry)
    for (const auto& r : *list)
      if (r.id == id) return r.at;
  return std::nullopt;
}

void Receiving::keepForRetry(const api::BucketMessage& m, std::int64_t firstSeen) {
  State& s = core_.state();
  std::string id = idText(m.id);
  if (retryAt(id)) return;
  if (!s.retry) s.retry.emplace();
  if (s.retry->size() >= kRetryMax) s.retry->erase(s.retry->begin());
  s.retry->push_back(RetrySlot{id, m.p, static_cast<std::int64_t>(m.b), firstSeen});
}

void Receiving::dropRetry(const std::string& id) {
  State& s = core_.state();
  if (!s.retry) return;
  std::erase_if(*s.retry, [&](const RetrySlot& r) { return r.id == id; });
  if (s.retry->empty()) s.retry.reset();
}

void Receiving::takeRetries(std::vector<api::BucketMessage>& held) {
  State& s = core_.state();
  if (!s.retry) return;
  std::int64_t t = core_.now();
  std::erase_if(*s.retry,
                [&](const RetrySlot& r) { return t - r.at > kRetryLifeMs || r.p.size() != protocol::kSlotBytes; });
  for (const auto& r : *s.retry) held.push_back(api::BucketMessage{Value(r.id), r.p, static_cast<unsigned>(r.b)});
  if (s.retry->empty()) s.retry.reset();
}

Task<bool> Receiving::receive(InQueue in, Bytes slot, unsigned bucket, std::optional<std::int64_t> firstSeen) {
  Lease lease = core_.lease();
  std::string tag = protocol::slotTagHex(slot);
  State& s = core_.state();
  OwnerKey owner;
  if (const TagIndex* index = sessions_.index()) {
    if (auto it = index->owner.find(tag); it != index->owner.end()) owner = it->second;
  } else {
    for (auto& [o, e] : s.sessions)
      if (sessions_.watching(e).contains(tag)) owner = o;
    if (owner.empty())
      for (auto& [o, list] : s.readonly)
        for (auto& r : list)
          if (sessions_.watching(r).contains(tag)) owner = o;
  }
  if (!owner.empty()) {
    if (SessionEntry* e = s.sessions.find(owner); e && sessions_.watching(*e).contains(tag)) {
      protocol::Session copy = e->s;
      if (auto d = protocol::ratchetDecrypt(copy, slot, core_.now(), core_.rng(), &sessions_.watching(*e).list)) {
        e->s = std::move(copy);
        e->watch.reset();
        if (!e->firstIn) e->firstIn = core_.now();
        sessions_.reindex(owner);
        auto h = handle(in, owner, d->kind, std::move(d->content), std::move(d->kemAnswer));
        co_await std::move(h);
        co_return true;
      }
    }
    if (auto* list = s.readonly.find(owner)) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        ReadonlySession& r = (*list)[i];
        if (!sessions_.watching(r).contains(tag)) continue;
        protocol::Session copy = r.s;
        auto d = protocol::ratchetDecrypt(copy, slot, core_.now(), core_.rng(), &sessions_.watching(r).list);
        if (!d) continue;
        r.s = std::move(copy);
        r.watch.reset();
        // A read-only session only receives: the current one stays the one
        // to send on, and post-quantum answers go only there.
        sessions_.reindex(owner);
        auto h = handle(in, owner, d->kind, std::move(d->content), std::nullopt);
        co_await std::move(h);
        co_return true;
      }
    }
  }
  if (!lease) co_return false;
  if (bucket == protocol::inboxBucket(core_.me().idXPub)) {
    auto fc = firstContact(in, std::move(slot), firstSeen);
    co_return co_await std::move(fc);
  }
  co_return false;
}

Task<bool> Receiving::firstContact(InQueue in, Bytes slot, std::optional<std::int64_t> firstSeen) {
  Lease lease = core_.lease();
  std::string tagHex = protocol::slotTagHex(slot);
  if (core_.state().seenFC.contains(tagHex)) co_return false;  // a replay
  const auto& candidates = sessions_.candidatePrekeys();
  // First pass: learn the name the sender claims. Nothing is accepted here.
  std::optional<std::string> claimed;
  protocol::ReplayMap scratch;
  protocol::acceptFirstContact(
      scratch, core_.me(), candidates, slot,
      [&claimed](const std::string& name) -> std::optional<protocol::ResolvedKeys> {
        claimed = name;
        return std::nullopt;
      },
      core_.now(), core_.rng());
  if (!claimed) co_return false;
  // The registry says who holds that name; the contact is stored only once
  // the first contact proved to come from them.
  auto look = names_.fetchContact(*claimed);
  std::optional<Contact> found = co_await std::move(look);
  if (!lease || !found) co_return false;
  Bytes ownerBytes = found->owner.toBytes();
  std::string name = found->name;
  Bytes idX = found->idXPub;
  protocol::ReplayMap replay;
  protocol::AcceptResult accepted = protocol::acceptFirstContact(
      replay, core_.me(), sessions_.candidatePrekeys(), slot,
      [&](const std::string& n) -> std::optional<protocol::ResolvedKeys> {
        if (n != name) return std::nullopt;
        return protocol::ResolvedKeys{ownerBytes, idX};
      },
      core_.now(), core_.rng());
  if (accepted.status != protocol::AcceptStatus::Accepted || !accepted.contact) co_return false;
  // The phrase restored on a new device finds, in its first poll, first
  // contacts the old device already answered (or this device answered one
  // and died before saving). The sender's session follows the reply it got;
  // a second answer, from another ratchet key on the same tags, could never
  // be opened there. Such a first contact is only read from, and the next
  // text to its sender starts a first contact of this device's own. Asked
  // before anything is recorded, so a failed request leaves it for a retry.
  auto probe = answeredElsewhere(accepted.contact->session, firstSeen);
  bool answered = co_await std::move(probe);
  if (!lease) co_return false;
  State& s = core_.state();
  s.seenFC.set(tagHex, accepted.contact->spkId);
  OwnerKey sender = found->owner;
  if (conversations_.isBlocked(sender)) co_return true;
  names_.remember(*found);
  Bytes incomingTag(slot.begin() + 1, slot.begin() + 17);
  protocol::Session fresh = std::move(accepted.contact->session);
  if (answered) {
    s.readonly[sender].push_back(
        ReadonlySession{std::move(fresh), incomingTag, core_.now() + kReadonlyLifeMs, nullptr});
  } else if (SessionEntry* cur = s.sessions.find(sender)) {
    // Crossed first contacts: both sides keep the pair begun by the smaller
    // tag while their own has received nothing. A first contact that could
    // only be tried late is judged as of when it first arrived, so replies
    // that came in meanwhile do not make it win. Any later first contact (a
    // person restored on a new device) replaces the current session.
    bool keep = protocol::chooseSession(cur->s, cur->fcTag, incomingTag) == protocol::SessionChoice::KeepCurrent;
    if (!keep && firstSeen && cur->s.initiator && cur->firstIn && *cur->firstIn >= *firstSeen) {
      protocol::Session unreceived = cur->s;
      unreceived.ckr.reset();
      keep = protocol::chooseSession(unreceived, cur->fcTag, incomingTag) == protocol::SessionChoice::KeepCurrent;
    }
    if (keep) {
      s.readonly[sender].push_back(
          ReadonlySession{std::move(fresh), incomingTag, core_.now() + kReadonlyLifeMs, nullptr});
    } else {
      s.readonly[sender].push_back(
          ReadonlySession{std::move(cur->s), std::move(cur->fcTag), core_.now() + kReadonlyLifeMs, nullptr});
      cur->s = std::move(fresh);
      cur->fcTag = incomingTag;
      cur->watch.reset();
      cur->firstIn = core_.now();
    }
  } else {
    s.sessions.set(sender, SessionEntry{std::move(fresh), incomingTag, nullptr, core_.now()});
  }
  sessions_.reindex(sender);
  std::uint8_t kind = accepted.contact->kind;
  Bytes text = std::move(accepted.contact->text);
  if (!s.convos.contains(ConvoId::direct(sender)) && kind == protocol::kKindText && !text.empty())
    conversations_.dmConvo(sender).request = true;
  auto h = handle(in, sender, kind, std::move(text), std::nullopt);
  co_await std::move(h);
  co_return true;
}

Task<bool> Receiving::answeredElsewhere(const protocol::Session& fresh, std::optional<std::int64_t> firstSeen) {
  std::string reply = protocol::toHex(protocol::slotTag(fresh.tks, fresh.tagOut));
  // Any reply was filed after the first contact, which was filed after the
  // start of the poll that first found it: the running poll's start, moved
  // back by how long ago that was (both clocks advance alike), less a margin.
  std::int64_t from = pollFrom_.value_or(core_.state().since - kOverlapMs);
  if (firstSeen) from -= std::max<std::int64_t>(0, core_.now() - *firstSeen);
  from -= kOverlapMs;
  auto op = core_.request(api::buckets({protocol::bucketOf(protocol::fromHex(reply))}, from));
  api::BucketMessages answer = co_await std::move(op);
  for (const auto& m : answer.messages)
    if (m.p.size() == protocol::kSlotBytes && protocol::slotTagHex(m.p) == reply) co_return true;
  co_return false;
}

void Receiving::holdGroupText(const OwnerKey& from, Bytes content) {
  State& s = core_.state();
  std::size_t mine = std::count_if(s.pendingGroup.begin(), s.pendingGroup.end(),
                                   [&](const PendingGroupText& p) { return p.from == from; });
  if (mine >= kPendingPerSender) {
    auto oldest = std::find_if(s.pendingGroup.begin(), s.pendingGroup.end(),
                               [&](const PendingGroupText& p) { return p.from == from; });
    s.pendingGroup.erase(oldest);
  }
  if (s.pendingGroup.size() >= kPendingTotal) s.pendingGroup.erase(s.pendingGroup.begin());
  s.pendingGroup.push_back(PendingGroupText{from, std::move(content), core_.now()});
}

Task<void> Receiving::handle(InQueue in, OwnerKey sender, std::uint8_t kind, Bytes content,
                             std::optional<Bytes> answer) {
  Lease lease = core_.lease();
  if (conversations_.isBlocked(sender) && kind != protocol::kKindGroupState && kind != protocol::kKindPqControl &&
      kind != protocol::kKindSettings)
    co_return;
  if (answer) {
    if (SessionEntry* e = core_.state().sessions.find(sender); e && e->s.cks) {
      Bytes slot = protocol::ratchetEncrypt(e->s, protocol::kKindPqControl, *answer, core_.rng());
      e->watch.reset();
      sessions_.reindex(sender);
      auto q = outbox_.enqueue(in, std::move(slot));
      co_await std::move(q);
      if (!lease) co_return;
    }
  }
  State& s = core_.state();
  OwnerKey me = core_.ownerKey();
  switch (kind) {
    case protocol::kKindText: {
      if (content.empty()) co_return;
      Conversation& c = conversations_.dmConvo(sender);
      Message m;
      m.id = protocol::toHex(protocol::randomBytes(8, core_.rng()));
      m.from = sender;
      m.text = protocol::decodeUtf8(content);
      m.t = m.arrived = core_.now();
      std::string text = m.text;
      conversations_.push(c, std::move(m), true);
      notifyIncoming(c.id, sender, text);
      co_return;
    }
    case protocol::kKindGroupState: {
      auto applied = conversations_.applyGroup(sender, content);
      if (!applied) co_return;
      GroupId gid = GroupId::of(applied->groupId);
      // The names in a state are the admin's words: a new member is stored
      // without a name and gets the one suggested only if the registry holds
      // it for that key.
      std::vector<std::pair<OwnerKey, std::string>> suggested;  // owner, name
      for (const auto& m : s.groups.find(gid)->state.members) {
        OwnerKey owner = OwnerKey::of(m.ownerPub);
        if (owner == me || s.contacts.contains(owner)) continue;
        Contact c;
        c.owner = owner;
        c.idXPub = m.idXPub;
        s.contacts.set(owner, std::move(c));
        suggested.emplace_back(owner, m.name);
      }
      for (auto& [owner, name] : suggested) {
        auto confirming = names_.confirmName(in, owner, name);
        co_await std::move(confirming);
        if (!lease) co_return;
      }
      const protocol::GroupRecord& g = *core_.state().groups.find(gid);
      Conversation& c = conversations_.groupConvo(g);
      std::string note;
      if (applied->event == protocol::GroupEvent::Joined)
        note = names_.shownName(sender) + " added you to the group.";
      else if (applied->event == protocol::GroupEvent::Removed)
        note = "You were removed from the group.";
      else {
        note = "Members: ";
        for (std::size_t i = 0; i < g.state.members.size(); ++i)
          note += (i ? ", " : "") + names_.shownName(OwnerKey::of(g.state.members[i].ownerPub));
      }
      conversations_.addNote(c, sender, note);
      std::vector<PendingGroupText> pending = std::move(core_.state().pendingGroup);
      core_.state().pendingGroup.clear();
      for (auto& p : pending) {
        auto h = handle(in, p.from, protocol::kKindGroupText, std::move(p.content), std::nullopt);
        co_await std::move(h);
        if (!lease) co_return;
      }
      co_return;
    }
    case protocol::kKindGroupText: {
      protocol::GroupMap groups;
      // The group id follows the version byte.
      if (content.size() > protocol::kGroupIdBytes) {
        GroupId gid = GroupId::of(protocol::ByteView(content.data() + 1, protocol::kGroupIdBytes));
        if (const protocol::GroupRecord* g = s.groups.find(gid)) groups.emplace(gid.hex(), *g);
      }
      protocol::GroupTextResult r = protocol::openGroupText(groups, core_.me().ownerPub, sender.bytes(), content);
      if (r.status == protocol::GroupTextStatus::Pending) {
        holdGroupText(sender, std::move(content));
        co_return;
      }
      if (r.status != protocol::GroupTextStatus::Opened || !r.text) co_return;
      Conversation& c = conversations_.groupConvo(*s.groups.find(GroupId::of(r.text->groupId)));
      std::string msgId = protocol::toHex(r.text->msgId);
      std::string piece = protocol::decodeUtf8(r.text->text);
      if (Message* m = c.msgs.findLast([&](const Message& x) { return x.id == msgId && x.from == sender; })) {
        m->text += piece;
        co_return;
      }
      Message m;
      m.id = msgId;
      m.from = sender;
      m.text = piece;
      m.t = m.arrived = core_.now();
      conversations_.push(c, std::move(m), true);
      notifyIncoming(c.id, sender, piece);
      co_return;
    }
    case protocol::kKindSettings: {
      auto settings = protocol::decodeSettings(content);
      if (!settings) co_return;
      Conversation* c = nullptr;
      if (settings->groupId) {
        if (auto gid = GroupId::fromBytes(*settings->groupId)) c = s.convos.find(ConvoId::group(*gid));
      } else {
        c = &conversations_.dmConvo(sender);
      }
      if (!c) co_return;
      const SettingsRecord* old = c->theirPrefs.find(sender);
      if (static_cast<std::int64_t>(settings->epoch) > (old ? old->epoch : 0))
        c->theirPrefs.set(sender, SettingsRecord::from(*settings));
      co_return;
    }
    case protocol::kKindScreenNotice: {
      auto notice = protocol::decodeNotice(content);
      if (!notice) co_return;
      Conversation* c = nullptr;
      if (notice->groupId) {
        auto gid = GroupId::fromBytes(*notice->groupId);
        const protocol::GroupRecord* g = gid ? s.groups.find(*gid) : nullptr;
        if (!g) co_return;
        bool member = std::any_of(g->state.members.begin(), g->state.members.end(),
                                  [&](const auto& m) { return sender.is(m.ownerPub); });
        if (!member) co_return;
        c = &conversations_.groupConvo(*g);
      } else {
        c = s.convos.find(ConvoId::direct(sender));
        if (!c) co_return;
      }
      std::string who = names_.shownName(sender);
      std::string note = notice->event == 1   ? "Screenshot detected: " + who + " took a screenshot."
                         : notice->event == 3 ? "Screen recording detected on " + who + "'s device."
                                              : "Possible screenshot detected on " + who + "'s device.";
      conversations_.addNote(*c, sender, note);
      co_return;
    }
    case protocol::kKindNameAnnouncement: {
      auto name = protocol::decodeNameAnnouncement(content);
      const Contact* contact = s.contacts.find(sender);
      if (!name || !contact || contact->name == *name) co_return;
      auto confirming = names_.confirmName(in, sender, *name);
      co_await std::move(confirming);
      co_return;
    }
    default: co_return;
  }
}

void Receiving::notifyIncoming(const ConvoId& convoId, const OwnerKey& sender, const std::string& text) {
  if (!onIncoming) return;
  const Contact* c = core_.state().contacts.find(sender);
  onIncoming(IncomingMessage{convoId, sender, c ? c->name : "", text, core_.now()});
}

}  // namespace quillet::engine
