// The outbox and the send operations. Sending is split in two: encrypting
// advances the sessions and appends finished slots to the outbox, which is
// written to the vault before anything goes out; the flush then pays for
// and posts the slots one by one, strictly in order.
#include <algorithm>

#include "client/engine/engine.h"
#include "client/protocol/content.h"
#include "client/protocol/first_contact.h"
#include "client/protocol/group.h"
#include "client/protocol/ratchet.h"
#include "client/protocol/slot.h"

namespace quillet::engine {

namespace api = service::api;
using service::ServiceError;

namespace {
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kWaitOutOfCreditsMs = 60'000;
constexpr std::int64_t kWaitFailureMs = 5'000;
// How far before the last poll's indexer time a posted slot is looked for.
constexpr std::int64_t kPostedMarginMs = 60'000;

std::string trimmed(const std::string& text) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

Bytes tagOf(const Bytes& slot) { return Bytes(slot.begin() + 1, slot.begin() + 17); }
}  // namespace

Task<void> ClientEngine::enqueue(Bytes slot, std::optional<MessageLink> link) {
  std::vector<Bytes> one;
  one.push_back(std::move(slot));
  auto q = enqueueAll(std::move(one), std::move(link));
  co_await std::move(q);
}

Task<void> ClientEngine::enqueueAll(std::vector<Bytes> slots, std::optional<MessageLink> link) {
  State& s = state();
  for (auto& slot : slots) s.outbox.push_back(OutboxEntry{protocol::toHex(slot), link, std::nullopt});
  auto write = vault_->flush();
  co_await std::move(write);
}

Task<void> ClientEngine::durably(std::function<Task<void>()> step) {
  std::uint64_t gen = generation_;
  vault_->hold();
  std::exception_ptr failure;
  try {
    auto body = step();
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  // A lock meanwhile dropped the hold with the state; nothing is left to write.
  if (alive(gen)) {
    auto write = vault_->release();
    co_await std::move(write);
  }
  if (failure) std::rethrow_exception(failure);
}

void ClientEngine::storeNewSession(const std::string& owner, protocol::Session session, Bytes fcTag) {
  State& s = state();
  if (SessionEntry* old = s.sessions.find(owner)) {
    // The old session may still receive slots already on their way.
    ReadonlySession ro{std::move(old->s), std::move(old->fcTag), now() + kReadonlyLifeMs, nullptr};
    s.readonly[owner].push_back(std::move(ro));
  }
  s.sessions.set(owner, SessionEntry{std::move(session), std::move(fcTag), nullptr, std::nullopt});
  reindex(owner);
}

Task<void> ClientEngine::sendOffersIfDue(const std::string& owner) {
  SessionEntry* e = state().sessions.find(owner);
  if (!e || !e->s.cks || !protocol::rekeyDue(e->s, now())) co_return;
  Bytes offer = protocol::makeKemOffer(e->s, now(), rng());
  Bytes slot = protocol::ratchetEncrypt(e->s, protocol::kKindPqControl, offer, rng());
  e->watch.reset();
  auto q = enqueue(std::move(slot));
  co_await std::move(q);
}

Task<void> ClientEngine::sendDm(std::string owner, std::uint8_t kind, Bytes content, std::optional<MessageLink> link) {
  std::function<Task<void>()> step = [this, owner = std::move(owner), kind, content = std::move(content),
                                      link = std::move(link)]() mutable -> Task<void> {
    return sendDmSteps(std::move(owner), kind, std::move(content), std::move(link));
  };
  auto send = durably(std::move(step));
  co_await std::move(send);
}

Task<void> ClientEngine::sendDmSteps(std::string owner, std::uint8_t kind, Bytes content,
                                     std::optional<MessageLink> link) {
  std::uint64_t gen = generation_;
  if (SessionEntry* e = state().sessions.find(owner); e && e->s.cks) {
    auto offers = sendOffersIfDue(owner);
    co_await std::move(offers);
    SessionEntry* cur = state().sessions.find(owner);
    Bytes slot = protocol::ratchetEncrypt(cur->s, kind, content, rng());
    cur->watch.reset();
    auto q = enqueue(std::move(slot), std::move(link));
    co_await std::move(q);
    co_return;
  }
  // No session: a first contact from a fresh bundle.
  std::optional<protocol::VerifiedBundle> bundle;
  std::string contactName;
  if (const Contact* c = state().contacts.find(owner)) {
    contactName = c->name;
    if (c->bundle && now() - c->checked < kHourMs) bundle = *c->bundle;
  }
  if (!bundle && !contactName.empty()) {
    auto look = lookupInner(contactName);
    std::optional<Contact> found = co_await std::move(look);
    if (!alive(gen)) throw EngineError("the vault is locked");
    if (found && found->owner == owner && found->bundle) bundle = *found->bundle;
  }
  if (!bundle) throw EngineError("No keys published for this contact.");
  State& s = state();
  std::string myName = s.name ? *s.name : std::string();
  bool inline_ = kind == protocol::kKindText && content.size() <= protocol::kFirstContactContentMax;
  protocol::StartedFirstContact fc = protocol::startFirstContact(
      *id_, myName, *bundle, inline_ ? protocol::ByteView(content) : protocol::ByteView(), now(), protocol::kKindText,
      rng());
  std::vector<Bytes> slots;
  slots.push_back(std::move(fc.payload));
  if (!inline_) slots.push_back(protocol::ratchetEncrypt(fc.session, kind, content, rng()));
  storeNewSession(owner, std::move(fc.session), tagOf(slots.front()));
  if (!s.announced) s.announced.emplace();
  s.announced->set(owner, myName);
  // The first contact and the content that follows it go out together or not
  // at all: linked to the same message, the first alone would mark it sent.
  auto q = enqueueAll(std::move(slots), std::move(link));
  co_await std::move(q);
}

Task<void> ClientEngine::sendGroup(std::string groupId, std::uint8_t kind, Bytes content,
                                   std::optional<MessageLink> link,
                                   std::optional<std::vector<protocol::GroupMember>> recipients) {
  std::function<Task<void>()> step = [this, groupId = std::move(groupId), kind, content = std::move(content),
                                      link = std::move(link), recipients = std::move(recipients)]() mutable
      -> Task<void> {
    return sendGroupSteps(std::move(groupId), kind, std::move(content), std::move(link), std::move(recipients));
  };
  auto send = durably(std::move(step));
  co_await std::move(send);
}

Task<void> ClientEngine::sendGroupSteps(std::string groupId, std::uint8_t kind, Bytes content,
                                        std::optional<MessageLink> link,
                                        std::optional<std::vector<protocol::GroupMember>> recipients) {
  std::uint64_t gen = generation_;
  const protocol::GroupRecord* found = state().groups.find(groupId);
  if (!found) throw EngineError("not a member");
  protocol::GroupRecord group = *found;
  if (group.left) throw EngineError("not a member");
  std::string me = ownerHex();

  // The people to reach: the given owners (new state's members first, then
  // the removed ones), or the members of the state.
  std::vector<protocol::GroupMember> to = recipients ? std::move(*recipients) : group.state.members;

  // Members who talk only in groups still get a fresh post-quantum secret.
  for (const auto& m : to) {
    std::string owner = protocol::toHex(m.ownerPub);
    if (owner == me) continue;
    auto offers = sendOffersIfDue(owner);
    co_await std::move(offers);
    if (!alive(gen)) throw EngineError("the vault is locked");
  }

  protocol::FanOut fan;
  try {
    fan = protocol::groupFanOut(
        group, id_->ownerPub,
        [this](const std::string& owner) -> protocol::Session* {
          SessionEntry* e = state().sessions.find(owner);
          if (!e) return nullptr;
          e->watch.reset();
          return &e->s;
        },
        kind, content, rng(), &to);
  } catch (const std::logic_error& err) {
    throw EngineError(err.what());
  }
  // The fan-out advanced every member's session: their slots join the
  // outbox in the same step, before anything can wait.
  std::vector<Bytes> slots;
  for (auto& sent : fan.sent) slots.push_back(std::move(sent.payload));
  if (!slots.empty()) {
    auto q = enqueueAll(std::move(slots), link);
    co_await std::move(q);
    if (!alive(gen)) throw EngineError("the vault is locked");
  }
  for (const auto& m : fan.missing) {
    std::string owner = protocol::toHex(m.ownerPub);
    auto look = lookupInner(m.name);
    std::optional<Contact> c = co_await std::move(look);
    if (!alive(gen)) throw EngineError("the vault is locked");
    if (!c || !c->bundle || c->owner != owner) continue;
    std::string myName = state().name ? *state().name : std::string();
    protocol::FirstContactPayloads fc =
        protocol::firstContactWithPayload(*id_, myName, *c->bundle, kind, content, now(), rng());
    storeNewSession(owner, std::move(fc.session), tagOf(fc.payloads.front()));
    auto q = enqueueAll(std::move(fc.payloads), link);
    co_await std::move(q);
    if (!alive(gen)) throw EngineError("the vault is locked");
  }
}

Task<void> ClientEngine::sendToConvo(std::string convoId, std::uint8_t kind, Bytes content) {
  Conversation* c = state().convos.find(convoId);
  if (!c) co_return;
  if (c->kind == "group" && c->groupId) {
    auto send = sendGroup(*c->groupId, kind, std::move(content));
    co_await std::move(send);
  } else if (c->peer) {
    auto send = sendDm(*c->peer, kind, std::move(content));
    co_await std::move(send);
  }
  auto flush = flushOutbox(true);
  co_await std::move(flush);
}

Task<void> ClientEngine::sendText(std::string convoId, std::string text) {
  std::uint64_t gen = generation_;
  std::function<Task<void>()> task = [this, gen, convoId, text]() -> Task<void> {
    if (!alive(gen)) co_return;
    std::string body = trimmed(text);
    Conversation* c = state().convos.find(convoId);
    if (!c || body.empty()) co_return;
    std::string msgId = protocol::toHex(protocol::randomBytes(16, rng()));
    MessageLink link{convoId, msgId};
    // The message, every session advance and every slot of every piece reach
    // the file in one write: a crash leaves either nothing or all of it.
    std::function<Task<void>()> queueAll = [this, gen, convoId, body, msgId, link]() -> Task<void> {
      Conversation* c = state().convos.find(convoId);
      if (!c) co_return;
      c->request = false;
      Message m;
      m.id = msgId;
      m.from = "me";
      m.text = body;
      m.t = m.arrived = now();
      m.state = "sending";
      bool group = c->kind == "group" && c->groupId;
      std::string gid = c->groupId.value_or(""), peer = c->peer.value_or("");
      push(*c, std::move(m), false);
      emit();
      if (group) {
        const protocol::GroupRecord* g = state().groups.find(gid);
        if (!g) throw EngineError("not a member");
        std::uint32_t epoch = g->state.epoch;
        Bytes gidBytes = protocol::fromHex(gid), idBytes = protocol::fromHex(msgId);
        for (const auto& piece : protocol::chunkText(body, protocol::kGroupTextPieceMax)) {
          Bytes content = protocol::buildGroupText(gidBytes, epoch, idBytes, protocol::utf8(piece));
          auto send = sendGroup(gid, protocol::kKindGroupText, std::move(content), link);
          co_await std::move(send);
          if (!alive(gen)) co_return;
        }
      } else {
        for (const auto& piece : protocol::chunkText(body, protocol::kRatchetContentMax)) {
          auto send = sendDm(peer, protocol::kKindText, protocol::utf8(piece), link);
          co_await std::move(send);
          if (!alive(gen)) co_return;
        }
      }
    };
    std::optional<std::string> failure;
    try {
      auto queued = durably(std::move(queueAll));
      co_await std::move(queued);
      if (!alive(gen)) co_return;
      auto flush = flushOutbox(true);
      co_await std::move(flush);
    } catch (const std::exception& err) {
      failure = err.what();
    }
    if (!alive(gen)) co_return;
    if (failure) {
      if (Conversation* cc = state().convos.find(convoId))
        if (Message* msg = cc->msgs.findLast([&](const Message& m) { return m.id == msgId; })) msg->state = "failed";
      status_.lastError = *failure;
    }
    emit();
  };
  auto queued = run<void>(std::move(task));
  co_await std::move(queued);
}

Task<bool> ClientEngine::flushOutbox(bool force) {
  std::uint64_t gen = generation_;
  if (!force && now() < outboxWait) co_return state().outbox.empty();
  // Nothing leaves while a durable step is open: its slots are not on disk yet.
  if (vault_->held()) co_return state().outbox.empty();
  while (alive(gen) && !state().outbox.empty()) {
    OutboxEntry entry = state().outbox.front();
    Bytes slot;
    if (!protocol::parseHex(entry.payload, slot) || slot.size() != protocol::kSlotBytes) {
      state().outbox.erase(state().outbox.begin());  // damaged: can never be sent
      continue;
    }
    std::optional<std::string> failure;
    bool outOfCredits = false;
    try {
      bool held = false;
      if (entry.posted) {
        // Posted before, and no answer was recorded: the relay may hold it
        // already, and must not be paid for it twice.
        auto look = relayHolds(slot, *entry.posted);
        held = co_await std::move(look);
        if (!alive(gen)) co_return false;
      } else {
        State& s = state();
        // Before the first poll `since` is this device's clock, not the indexer's.
        s.outbox.front().posted =
            s.sinceLocal.value_or(false) ? 0 : std::max<std::int64_t>(0, s.since - kPostedMarginMs);
      }
      if (!held) {
        auto send = sendPayload(std::move(slot));
        co_await std::move(send);
      }
    } catch (const ServiceError& err) {
      failure = err.message;
      outOfCredits = err.status == 402;
    } catch (const std::exception& err) {
      failure = err.what();
    }
    if (!alive(gen)) co_return false;
    State& s = state();
    if (failure) {
      outboxWait = now() + (outOfCredits ? kWaitOutOfCreditsMs : kWaitFailureMs);
      std::size_t n = s.outbox.size();
      status_.lastError = std::to_string(n) + " message" + (n > 1 ? "s" : "") + " waiting to go out: " +
                          (outOfCredits ? "out of message credits. Top up or get Pro and they will be sent." : *failure);
      co_return false;
    }
    s.outbox.erase(s.outbox.begin());
    if (entry.msg) {
      bool more = std::any_of(s.outbox.begin(), s.outbox.end(), [&](const OutboxEntry& o) { return o.msg == entry.msg; });
      if (!more)
        if (Conversation* c = s.convos.find(entry.msg->convo))
          if (Message* m = c->msgs.findLast([&](const Message& x) { return x.id == entry.msg->id; })) m->state = "sent";
    }
  }
  if (!alive(gen)) co_return false;
  status_.lastError = "";
  co_return true;
}

Task<bool> ClientEngine::relayHolds(Bytes slot, std::int64_t since) {
  unsigned bucket = protocol::bucketOf(protocol::ByteView(slot.data() + protocol::kTagOffset, protocol::kTagBytes));
  auto op = request(api::buckets({bucket}, since));
  api::BucketMessages answer = co_await std::move(op);
  co_return std::any_of(answer.messages.begin(), answer.messages.end(),
                        [&](const api::BucketMessage& m) { return m.p == slot; });
}

Task<std::string> ClientEngine::sendPayload(Bytes slot) {
  auto viaPool = pool_->trySend(slot);
  std::optional<std::string> txid = co_await std::move(viaPool);
  if (txid) {
    if (st()) emit();
    co_return *txid;
  }
  auto pay = payWithToken(protocol::toHex(slot));
  co_return co_await std::move(pay);
}

}  // namespace quillet::engine
