/*
 * Keeps an outbox of hex-encoded slots in State, each with an optional link to the message it
 * carries, the time it was first posted, and, for first contacts, the owner reached. sendDm,
 * sendGroup and sendText encrypt inside durably: the vault is held while sessions advance and
 * slots are queued, then written in one go. flushOutbox sends entries front first. It checks the
 * relay before paying again for a slot posted earlier, and keeps back first contacts when this
 * account no longer holds its name. It marks a message Sent when its last slot leaves, and backs
 * off after a failure.
 */
#include "client/engine/outbox.h"

#include <algorithm>

#include "client/engine/accounts.h"
#include "client/engine/claim_pool.h"
#include "client/engine/conversations.h"
#include "client/engine/names.h"
#include "client/engine/sessions.h"
#include "client/protocol/content.h"
#include "client/protocol/first_contact.h"
#include "client/protocol/group.h"
#include "client/protocol/ratchet.h"
#include "client/protocol/slot.h"

namespace quillet::engine {

namespace api = service::api;
using service::ServiceError;

namespace {
// A contact's stored bundle is used only when it was checked within this time.
constexpr std::int64_t kHourMs = 3'600'000;
// Back-off after the relay answers 402, before an unforced flush tries again.
constexpr std::int64_t kWaitOutOfCreditsMs = 60'000;
// Back-off after any other failure.
constexpr std::int64_t kWaitFailureMs = 5'000;
// How far before the last poll's indexer time a posted slot is looked for.
constexpr std::int64_t kPostedMarginMs = 60'000;

// Strips ASCII whitespace from both ends. Text made only of whitespace becomes empty, and sendText
// drops it.
std::string trimmed(const std::string& text) {
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Bytes 1 through 16 of the slot. Sessions use them to match the slots they produced; the slot
// needs at least 17 bytes.
Bytes tagOf(const Bytes& slot) { return Bytes(slot.begin() + 1, slot.begin() + 17); }
}  // namespace

// Single-slot form of enqueueAll.
Task<void> Outbox::enqueue(InQueue in, Bytes slot, std::optional<MessageLink> link) {
  std::vector<Bytes> one;
  one.push_back(std::move(slot));
  auto q = enqueueAll(in, std::move(one), std::move(link));
  co_await std::move(q);
}

// Only the first slot is marked as a first contact to firstContactTo, so keepBack sees the contact
// on the slot that opens it. Entries start with no posted time.
Task<void> Outbox::enqueueAll(InQueue, std::vector<Bytes> slots, std::optional<MessageLink> link,
                              std::optional<OwnerKey> firstContactTo) {
  State& s = core_.state();
  for (auto& slot : slots) {
    s.outbox.push_back(OutboxEntry{protocol::toHex(slot), link, std::nullopt, firstContactTo});
    firstContactTo.reset();
  }
  auto write = core_.vault().flush();
  co_await std::move(write);
}

// The exception is held rather than let through, so the release that writes the held changes still
// runs when the step fails partway. The failure is rethrown afterwards.
Task<void> Outbox::durably(InQueue, std::function<Task<void>()> step) {
  Lease lease = core_.lease();
  core_.vault().hold();
  std::exception_ptr failure;
  try {
    auto body = step();
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  // A lock meanwhile dropped the hold with the state; nothing is left to write.
  if (lease.valid()) {
    auto write = core_.vault().release();
    co_await std::move(write);
  }
  if (failure) std::rethrow_exception(failure);
}

// Only sessions with a sending chain and a due rekey send an offer. The offer goes as a
// post-quantum control slot, and the session's watch is reset.
Task<void> Outbox::sendOffersIfDue(InQueue in, const OwnerKey& owner) {
  SessionEntry* e = core_.state().sessions.find(owner);
  if (!e || !e->s.cks || !protocol::rekeyDue(e->s, core_.now())) co_return;
  Bytes offer = protocol::makeKemOffer(e->s, core_.now(), core_.rng());
  Bytes slot = protocol::ratchetEncrypt(e->s, protocol::kKindPqControl, offer, core_.rng());
  e->watch.reset();
  auto q = enqueue(in, std::move(slot));
  co_await std::move(q);
}

// Everything sendDmSteps changes is written together when durably releases the vault.
Task<void> Outbox::sendDm(InQueue in, OwnerKey owner, std::uint8_t kind, Bytes content,
                          std::optional<MessageLink> link) {
  std::function<Task<void>()> step = [this, in, owner = std::move(owner), kind, content = std::move(content),
                                      link = std::move(link)]() mutable -> Task<void> {
    return sendDmSteps(in, std::move(owner), kind, std::move(content), std::move(link));
  };
  auto send = durably(in, std::move(step));
  co_await std::move(send);
}

Task<void> Outbox::sendDmSteps(InQueue in, OwnerKey owner, std::uint8_t kind, Bytes content,
                               std::optional<MessageLink> link) {
  Lease lease = core_.lease();
  // With a session: due offers go first, then the content on the same chain.
  if (SessionEntry* e = core_.state().sessions.find(owner); e && e->s.cks) {
    auto offers = sendOffersIfDue(in, owner);
    co_await std::move(offers);
    // The offers awaited, so the entry is found again.
    SessionEntry* cur = core_.state().sessions.find(owner);
    Bytes slot = protocol::ratchetEncrypt(cur->s, kind, content, core_.rng());
    cur->watch.reset();
    auto q = enqueue(in, std::move(slot), std::move(link));
    co_await std::move(q);
    co_return;
  }
  // No session: a first contact from a fresh bundle.
  std::optional<protocol::VerifiedBundle> bundle;
  std::string contactName;
  if (const Contact* c = core_.state().contacts.find(owner)) {
    contactName = c->name;
    // A stored bundle checked within the hour is used. Otherwise the contact's name is looked up,
    // and the result counts only when it resolves to the same owner and carries a bundle.
    if (c->bundle && core_.now() - c->checked < kHourMs) bundle = *c->bundle;
  }
  if (!bundle && !contactName.empty()) {
    auto look = names_.lookupInner(in, contactName);
    std::optional<Contact> found = co_await std::move(look);
    lease.check();
    if (found && found->owner == owner && found->bundle) bundle = *found->bundle;
  }
  if (!bundle) throw EngineError("No keys published for this contact.");
  State& s = core_.state();
  std::string myName = s.name ? *s.name : std::string();
  // Text that fits kFirstContactContentMax rides inside the first contact. Anything else follows
  // in a ratchet slot on the new session, and the first contact then carries empty content.
  bool inline_ = kind == protocol::kKindText && content.size() <= protocol::kFirstContactContentMax;
  protocol::StartedFirstContact fc = protocol::startFirstContact(
      core_.me(), myName, *bundle, inline_ ? protocol::ByteView(content) : protocol::ByteView(), core_.now(),
      protocol::kKindText, core_.rng());
  std::vector<Bytes> slots;
  slots.push_back(std::move(fc.payload));
  if (!inline_) slots.push_back(protocol::ratchetEncrypt(fc.session, kind, content, core_.rng()));
  // The session is filed under the tag of the first slot, which is the one keepBack matches later.
  sessions_.storeNewSession(owner, std::move(fc.session), tagOf(slots.front()));
  if (!s.announced) s.announced.emplace();
  // Records the name this device announced to the owner.
  s.announced->set(owner, myName);
  // The first contact and the content that follows it go out together or not
  // at all: linked to the same message, the first alone would mark it sent.
  auto q = enqueueAll(in, std::move(slots), std::move(link), owner);
  co_await std::move(q);
}

// Durable wrapper of sendGroupSteps, like sendDm.
Task<void> Outbox::sendGroup(InQueue in, GroupId groupId, std::uint8_t kind, Bytes content,
                             std::optional<MessageLink> link,
                             std::optional<std::vector<protocol::GroupMember>> recipients) {
  std::function<Task<void>()> step = [this, in, groupId = std::move(groupId), kind, content = std::move(content),
                                      link = std::move(link),
                                      recipients = std::move(recipients)]() mutable -> Task<void> {
    return sendGroupSteps(in, std::move(groupId), kind, std::move(content), std::move(link), std::move(recipients));
  };
  auto send = durably(in, std::move(step));
  co_await std::move(send);
}

Task<void> Outbox::sendGroupSteps(InQueue in, GroupId groupId, std::uint8_t kind, Bytes content,
                                  std::optional<MessageLink> link,
                                  std::optional<std::vector<protocol::GroupMember>> recipients) {
  Lease lease = core_.lease();
  const protocol::GroupRecord* found = core_.state().groups.find(groupId);
  if (!found) throw EngineError("not a member");
  // A copy is taken because the awaits below can change the stored record.
  protocol::GroupRecord group = *found;
  if (group.left) throw EngineError("not a member");
  OwnerKey me = core_.ownerKey();

  // The people to reach: the given owners (new state's members first, then
  // the removed ones), or the members of the state.
  std::vector<protocol::GroupMember> to = recipients ? std::move(*recipients) : group.state.members;

  // Members who talk only in groups still get a fresh post-quantum secret.
  for (const auto& m : to) {
    OwnerKey owner = OwnerKey::of(m.ownerPub);
    if (owner == me) continue;
    auto offers = sendOffersIfDue(in, owner);
    co_await std::move(offers);
    lease.check();
  }

  // The fan-out encrypts to every recipient with a session. Each session it touches has its watch
  // reset. A logic_error from it becomes an EngineError.
  protocol::FanOut fan;
  try {
    fan = protocol::groupFanOut(
        group, core_.me().ownerPub,
        [this](const std::string& owner) -> protocol::Session* {
          auto key = OwnerKey::parse(owner);
          SessionEntry* e = key ? core_.state().sessions.find(*key) : nullptr;
          if (!e) return nullptr;
          e->watch.reset();
          return &e->s;
        },
        kind, content, core_.rng(), &to);
  } catch (const std::logic_error& err) {
    throw EngineError(err.what());
  }
  // The fan-out advanced every member's session: their slots join the
  // outbox in the same step, before anything can wait.
  std::vector<Bytes> slots;
  for (auto& sent : fan.sent) slots.push_back(std::move(sent.payload));
  if (!slots.empty()) {
    auto q = enqueueAll(in, std::move(slots), link);
    co_await std::move(q);
    lease.check();
  }
  // Members without a session are looked up by name and reached by a first contact with the
  // content attached. A member is skipped when no bundle is found or the name now resolves to
  // another owner.
  for (const auto& m : fan.missing) {
    OwnerKey owner = OwnerKey::of(m.ownerPub);
    auto look = names_.lookupInner(in, m.name);
    std::optional<Contact> c = co_await std::move(look);
    lease.check();
    if (!c || !c->bundle || c->owner != owner) continue;
    std::string myName = core_.state().name ? *core_.state().name : std::string();
    protocol::FirstContactPayloads fc =
        protocol::firstContactWithPayload(core_.me(), myName, *c->bundle, kind, content, core_.now(), core_.rng());
    sessions_.storeNewSession(owner, std::move(fc.session), tagOf(fc.payloads.front()));
    auto q = enqueueAll(in, std::move(fc.payloads), link, owner);
    co_await std::move(q);
    lease.check();
  }
}

// A missing conversation does nothing. A forced flush follows the send, even when the conversation
// had neither a group id nor a peer.
Task<void> Outbox::sendToConvo(InQueue in, ConvoId convoId, std::uint8_t kind, Bytes content) {
  Conversation* c = core_.state().convos.find(convoId);
  if (!c) co_return;
  if (c->kind == ConvoKind::Group && c->groupId) {
    auto send = sendGroup(in, *c->groupId, kind, std::move(content));
    co_await std::move(send);
  } else if (c->peer) {
    auto send = sendDm(in, *c->peer, kind, std::move(content));
    co_await std::move(send);
  }
  auto flush = flushOutbox(in, true);
  co_await std::move(flush);
}

// Runs itself through the serial queue. Each piece is linked to one random 16-byte message id, so
// the message turns Sent only when its last slot has left.
Task<void> Outbox::sendText(ConvoId convoId, std::string text) {
  Lease lease = core_.lease();
  std::function<Task<void>(InQueue)> task = [this, lease, convoId, text](InQueue in) -> Task<void> {
    if (!lease) co_return;
    std::string body = trimmed(text);
    Conversation* c = core_.state().convos.find(convoId);
    if (!c || body.empty()) co_return;
    std::string msgId = protocol::toHex(protocol::randomBytes(16, core_.rng()));
    MessageLink link{convoId, msgId};
    // The message, every session advance and every slot of every piece reach
    // the file in one write: a crash leaves either nothing or all of it.
    std::function<Task<void>()> queueAll = [this, in, lease, convoId, body, msgId, link]() -> Task<void> {
      Conversation* c = core_.state().convos.find(convoId);
      if (!c) co_return;
      // Sending in a conversation clears its request flag.
      c->request = false;
      Message m;
      m.id = msgId;
      m.from = Sender::me();
      m.text = body;
      m.t = m.arrived = core_.now();
      m.state = MessageState::Sending;
      bool group = c->kind == ConvoKind::Group && c->groupId;
      GroupId gid = c->groupId.value_or(GroupId());
      OwnerKey peer = c->peer.value_or(OwnerKey());
      conversations_.push(*c, std::move(m), false);
      core_.emit();
      if (group) {
        const protocol::GroupRecord* g = core_.state().groups.find(gid);
        if (!g) throw EngineError("not a member");
        std::uint32_t epoch = g->state.epoch;
        Bytes idBytes = protocol::fromHex(msgId);
        // Group pieces are cut at kGroupTextPieceMax and wrapped with the group id, the current
        // epoch and the message id. Direct pieces are cut at kRatchetContentMax.
        for (const auto& piece : protocol::chunkText(body, protocol::kGroupTextPieceMax)) {
          Bytes content = protocol::buildGroupText(gid.bytes(), epoch, idBytes, protocol::utf8(piece));
          auto send = sendGroup(in, gid, protocol::kKindGroupText, std::move(content), link);
          co_await std::move(send);
          if (!lease) co_return;
        }
      } else {
        for (const auto& piece : protocol::chunkText(body, protocol::kRatchetContentMax)) {
          auto send = sendDm(in, peer, protocol::kKindText, protocol::utf8(piece), link);
          co_await std::move(send);
          if (!lease) co_return;
        }
      }
    };
    std::optional<std::string> failure;
    try {
      auto queued = durably(in, std::move(queueAll));
      co_await std::move(queued);
      if (!lease) co_return;
      auto flush = flushOutbox(in, true);
      co_await std::move(flush);
    } catch (const std::exception& err) {
      failure = err.what();
    }
    if (!lease) co_return;
    // On failure, the last message with this id is marked Failed and the error is shown.
    if (failure) {
      if (Conversation* cc = core_.state().convos.find(convoId))
        if (Message* msg = cc->msgs.findLast([&](const Message& m) { return m.id == msgId; }))
          msg->state = MessageState::Failed;
      core_.status().lastError = *failure;
    }
    core_.emit();
  };
  auto queued = core_.queue().run<void>(std::move(task));
  co_await std::move(queued);
}

// Returns whether the outbox ended empty. An unforced flush during back-off and any flush while
// the vault is held send nothing.
Task<bool> Outbox::flushOutbox(InQueue in, bool force) {
  Lease lease = core_.lease();
  if (!force && core_.now() < wait_) co_return core_.state().outbox.empty();
  // Nothing leaves while a durable step is open: its slots are not on disk yet.
  if (core_.vault().held()) co_return core_.state().outbox.empty();
  // Asked once a flush, before the first first contact leaves.
  std::optional<bool> holdsAccount;
  while (lease.valid() && !core_.state().outbox.empty()) {
    OutboxEntry entry = core_.state().outbox.front();
    Bytes slot;
    // An entry that is not hex or not kSlotBytes long is dropped, because it can never be sent.
    if (!protocol::parseHex(entry.payload, slot) || slot.size() != protocol::kSlotBytes) {
      core_.state().outbox.erase(core_.state().outbox.begin());  // damaged: can never be sent
      continue;
    }
    std::optional<std::string> failure;
    bool outOfCredits = false;
    bool moved = false;
    try {
      bool held = false;
      if (entry.posted) {
        // Posted before, and no answer was recorded: the relay may hold it
        // already, and must not be paid for it twice.
        auto look = relayHolds(slot, *entry.posted);
        held = co_await std::move(look);
        if (!lease) co_return false;
      } else {
        // The posted time is stamped on the stored entry before the first attempt, so a crash
        // after sending still leads to the relay check. It is the last poll's indexer time minus
        // 60,000 ms, not below 0. It is 0 while since is still local time.
        State& s = core_.state();
        // Before the first poll `since` is this device's clock, not the indexer's.
        s.outbox.front().posted =
            s.sinceLocal.value_or(false) ? 0 : std::max<std::int64_t>(0, s.since - kPostedMarginMs);
      }
      // Asked once per flush. When the account no longer holds its name, first contacts are kept
      // back rather than sent.
      if (!held && entry.fc) {
        if (!holdsAccount) {
          auto check = names_.holdsAccount(in);
          holdsAccount = co_await std::move(check);
          if (!lease) co_return false;
        }
        moved = !*holdsAccount;
      }
      if (!held && !moved) {
        auto send = sendPayload(in, slot);
        co_await std::move(send);
      }
    } catch (const ServiceError& err) {
      failure = err.message;
      outOfCredits = err.status == 402;
    } catch (const std::exception& err) {
      failure = err.what();
    }
    if (!lease) co_return false;
    State& s = core_.state();
    if (moved) {
      keepBack(entry, slot);
      continue;
    }
    // The failing entry stays at the front. Example: three entries left give "3 messages waiting
    // to go out: …"; one gives "1 message".
    if (failure) {
      wait_ = core_.now() + (outOfCredits ? kWaitOutOfCreditsMs : kWaitFailureMs);
      std::size_t n = s.outbox.size();
      core_.status().lastError =
          std::to_string(n) + " message" + (n > 1 ? "s" : "") + " waiting to go out: " +
          (outOfCredits ? "out of message credits. Top up or get Pro and they will be sent." : *failure);
      co_return false;
    }
    s.outbox.erase(s.outbox.begin());
    // The message is marked Sent only when no other entry carries the same link.
    if (entry.msg) {
      bool more =
          std::any_of(s.outbox.begin(), s.outbox.end(), [&](const OutboxEntry& o) { return o.msg == entry.msg; });
      if (!more)
        if (Conversation* c = s.convos.find(entry.msg->convo))
          if (Message* m = c->msgs.findLast([&](const Message& x) { return x.id == entry.msg->id; }))
            m->state = MessageState::Sent;
    }
  }
  if (!lease) co_return false;
  // A finished flush clears the error, or shows the moved-account notice when first contacts were
  // kept back.
  core_.status().lastError = holdsAccount.value_or(true) ? "" : Names::kMovedAccount;
  co_return true;
}

// sessions_.dropUnsent gives the tags of the unsent slots for the contact. Every outbox entry
// whose slot carries one of those tags is removed, and the messages they carried are collected.
void Outbox::keepBack(const OutboxEntry& entry, const Bytes& slot) {
  State& s = core_.state();
  std::vector<Bytes> tags = sessions_.dropUnsent(*entry.fc, tagOf(slot));
  std::vector<MessageLink> texts;
  std::erase_if(s.outbox, [&](const OutboxEntry& o) {
    Bytes p;
    if (!protocol::parseHex(o.payload, p) || p.size() != protocol::kSlotBytes) return false;
    Bytes tag = tagOf(p);
    if (std::none_of(tags.begin(), tags.end(), [&](const Bytes& t) { return protocol::bytesEqual(t, tag); }))
      return false;
    if (o.msg) texts.push_back(*o.msg);
    return true;
  });
  // A text kept back from one person failed, even when its slots to other
  // group members still leave: those slots go out unlinked, so that their
  // leaving cannot mark it sent.
  for (const MessageLink& link : texts) {
    for (OutboxEntry& o : s.outbox)
      if (o.msg == link) o.msg.reset();
    if (Conversation* c = s.convos.find(link.convo))
      if (Message* m = c->msgs.findLast([&](const Message& x) { return x.id == link.id; }))
        m->state = MessageState::Failed;
  }
}

// Looks in the slot's tag bucket from the given time, and compares whole payloads byte for byte.
Task<bool> Outbox::relayHolds(Bytes slot, std::int64_t since) {
  unsigned bucket = protocol::bucketOf(protocol::ByteView(slot.data() + protocol::kTagOffset, protocol::kTagBytes));
  auto op = core_.request(api::buckets({bucket}, since));
  api::BucketMessages answer = co_await std::move(op);
  co_return std::any_of(answer.messages.begin(), answer.messages.end(),
                        [&](const api::BucketMessage& m) { return m.p == slot; });
}

// When the pool gives a transaction id, that id is returned and state is emitted. Otherwise, or
// without a prover, the slot is paid with a token from Accounts.
Task<std::string> Outbox::sendPayload(InQueue in, Bytes slot) {
  // Pool slots exist only where a prover makes them.
  if (pool_.hasProver()) {
    auto viaPool = pool_.trySend(slot);
    std::optional<std::string> txid = co_await std::move(viaPool);
    if (txid) {
      if (core_.st()) core_.emit();
      co_return *txid;
    }
  }
  auto pay = accounts_.payWithToken(in, protocol::toHex(slot));
  co_return co_await std::move(pay);
}

}  // namespace quillet::engine
