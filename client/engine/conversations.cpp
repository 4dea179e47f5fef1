/*
 * Keeps the engine's conversation list in shared state: it finds or creates direct and group
 * conversations, counts unread messages, blocks and reports people, adds local notes and manages
 * each conversation's settings. Most changes run as tasks on the core's queue, each holding a
 * lease taken at call time and checked again after awaits, so work stops quietly or with an error
 * once the lease is gone. Group creation and member changes build a new group state, apply it
 * locally through applyGroup, add a note, then send it through the outbox and flush.
 * Screen-capture events are rate limited and then told to peers, with a local note saying whether
 * everyone was reached.
 */
#include "client/engine/conversations.h"

#include <algorithm>
#include <cctype>

#include "client/engine/names.h"
#include "client/engine/outbox.h"
#include "client/protocol/content.h"
#include "client/protocol/group.h"

namespace quillet::engine {

namespace api = service::api;

namespace {
// Gap in screenEvent between two notices for the same conversation and event; a repeat within 30 s
// is dropped.
constexpr std::int64_t kNoticeGapMs = 30'000;
// Report limits: at most the last 20 messages, the note cut to 1000 code points and each message
// text to 2000.
constexpr std::size_t kReportMessages = 20;
constexpr std::size_t kReportNoteChars = 1000;
constexpr std::size_t kReportTextChars = 2000;

// The first n code points of a UTF-8 text.
std::string firstChars(const std::string& text, std::size_t n) {
  // i counts bytes and count counts code points, stepping by the length the lead byte announces;
  // for "héllo" with n = 2, 'h' takes 1 byte and 'é' (lead 0xC3) takes 2, so the result is "hé".
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // The min keeps substr inside the text when the last lead byte announces more bytes than remain.
  return text.substr(0, std::min(i, text.size()));
}

// Byte-wise ASCII lowering, used to compare an invite key with the hex of an owner key.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trims surrounding whitespace and drops one leading '@' for error messages, so " @ann " gives
// "ann" and the message adds "@" back.
std::string typedName(std::string_view name) {
  std::size_t b = 0, e = name.size();
  while (b < e && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
  if (b < e && name[b] == '@') ++b;
  return std::string(name.substr(b, e - b));
}

// Joins member names as "@a, @b"; an empty list gives an empty string.
std::string mentionList(const std::vector<protocol::GroupMember>& members) {
  std::string out;
  for (const auto& m : members) {
    if (!out.empty()) out += ", ";
    out += "@" + m.name;
  }
  return out;
}
}  // namespace

// maker runs only when the id is absent, so an existing conversation is returned as it stands.
Conversation& Conversations::convo(const ConvoId& id, const std::function<Conversation()>& maker) {
  State& s = *core_.st();
  if (Conversation* c = s.convos.find(id)) return *c;
  return s.convos.set(id, maker());
}

Conversation& Conversations::dmConvo(const OwnerKey& owner) {
  ConvoId id = ConvoId::direct(owner);
  return convo(id, [&] {
    Conversation c;
    c.id = id;
    c.kind = ConvoKind::Dm;
    c.peer = owner;
    // A peer that isn't a contact gets the title "unknown".
    c.title = core_.st()->contacts.contains(owner) ? names_.shownName(owner) : "unknown";
    c.updated = core_.now();
    return c;
  });
}

// The title is rebuilt on every call, not just on creation, so a member change refreshes it.
Conversation& Conversations::groupConvo(const protocol::GroupRecord& group) {
  GroupId gid = GroupId::of(group.state.groupId);
  ConvoId id = ConvoId::group(gid);
  Conversation& c = convo(id, [&] {
    Conversation c;
    c.id = id;
    c.kind = ConvoKind::Group;
    c.groupId = gid;
    c.updated = core_.now();
    return c;
  });
  OwnerKey me = core_.ownerKey();
  std::string title;
  // Lists every member but me in group order; when no one else is left the title falls back to
  // "Group".
  for (const auto& m : group.state.members) {
    OwnerKey owner = OwnerKey::of(m.ownerPub);
    if (owner == me) continue;
    if (!title.empty()) title += ", ";
    title += names_.shownName(owner);
  }
  c.title = title.empty() ? "Group" : title;
  return c;
}

// A message whose id is already present is ignored, so a repeated delivery neither duplicates nor
// recounts it; unread rises only when count is set and the message is neither mine nor a note.
void Conversations::push(Conversation& c, Message m, bool count) {
  for (const auto& existing : c.msgs)
    if (existing.id == m.id) return;
  bool raise = count && !m.from.isMe() && !m.note.value_or(false);
  c.msgs.push_back(std::move(m));
  c.updated = core_.now();
  if (raise) ++c.unread;
}

// Returns false when there is no state or no blocked map yet.
bool Conversations::isBlocked(const OwnerKey& owner) {
  State* s = core_.st();
  return s && s->blocked && s->blocked->contains(owner);
}

void Conversations::setNotify(bool on, bool names) {
  core_.st()->notify = NotifySettings{on, names};
  core_.emit();
}

// Emits only when the unread count actually changes.
void Conversations::markRead(const ConvoId& convoId) {
  State* s = core_.st();
  Conversation* c = s ? s->convos.find(convoId) : nullptr;
  if (!c || c->unread == 0) return;
  c->unread = 0;
  core_.emit();
}

void Conversations::accept(const ConvoId& convoId) {
  State* s = core_.st();
  Conversation* c = s ? s->convos.find(convoId) : nullptr;
  if (!c) return;
  c->request = false;
  core_.emit();
}

// Submitted without waiting; the lease is tested when the task runs, and emit happens only if
// something was erased.
void Conversations::deleteConvo(const ConvoId& convoId) {
  Lease lease = core_.lease();
  core_.queue().submit<void>([this, lease, convoId]() -> Task<void> {
    if (!lease) co_return;
    if (core_.state().convos.erase(convoId)) core_.emit();
  });
}

// Blocks under the contact's name, or "?" when there is no contact or its name is empty.
Task<void> Conversations::block(OwnerKey owner) {
  Lease lease = core_.lease();
  std::function<Task<void>()> task = [this, lease, owner]() -> Task<void> {
    if (!lease) co_return;
    State& s = core_.state();
    const Contact* contact = s.contacts.find(owner);
    if (!s.blocked) s.blocked.emplace();
    s.blocked->set(owner, Blocked{contact && !contact->name.empty() ? contact->name : "?", core_.now()});
    ConvoId id = ConvoId::direct(owner);
    // Only a pending request conversation is removed; an accepted direct conversation stays.
    if (Conversation* c = s.convos.find(id); c && c->request.value_or(false)) s.convos.erase(id);
    core_.emit();
    co_return;
  };
  // Unlike deleteConvo, the caller awaits the queued task's completion.
  auto queued = core_.queue().run<void>(std::move(task));
  co_await std::move(queued);
}

Task<void> Conversations::unblock(OwnerKey owner) {
  Lease lease = core_.lease();
  std::function<Task<void>()> task = [this, lease, owner]() -> Task<void> {
    if (!lease) co_return;
    if (core_.state().blocked) core_.state().blocked->erase(owner);
    core_.emit();
    co_return;
  };
  auto queued = core_.queue().run<void>(std::move(task));
  co_await std::move(queued);
}

// Reads state directly rather than through the queue; the group flag comes from the conversation's
// kind when it exists, otherwise from the id.
Task<void> Conversations::report(ConvoId convoId, OwnerKey owner, std::string reason, std::string note, bool include) {
  State& s = core_.state();
  api::Report r;
  const Contact* contact = s.contacts.find(owner);
  r.name = contact ? contact->name : "";
  r.reason = reason;
  r.note = firstChars(note, kReportNoteChars);
  const Conversation* c = s.convos.find(convoId);
  r.group = c ? c->kind == ConvoKind::Group : convoId.isGroup();
  if (include && c) {
    std::vector<const Message*> kept;
    // Keeps only non-note messages from the reported owner or from me, then the last 20: with 25
    // kept, from is 5 and indexes 5 to 24 are sent.
    for (const auto& m : c->msgs)
      if (!m.note.value_or(false) && (m.from == owner || m.from.isMe())) kept.push_back(&m);
    std::size_t from = kept.size() > kReportMessages ? kept.size() - kReportMessages : 0;
    for (std::size_t i = from; i < kept.size(); ++i)
      r.messages.push_back(
          {kept[i]->from.isMe() ? "reporter" : "reported", firstChars(kept[i]->text, kReportTextChars), kept[i]->t});
  }
  auto op = core_.request(api::report(r));
  co_await std::move(op);
}

// A note gets a random 8-byte hex id and is pushed with count false, so it never raises unread.
void Conversations::addNote(Conversation& c, const Sender& from, std::string text) {
  Message m;
  m.id = protocol::toHex(protocol::randomBytes(8, core_.rng()));
  m.from = from;
  m.text = std::move(text);
  m.t = m.arrived = core_.now();
  m.note = true;
  push(c, std::move(m), false);
}

// A direct conversation gives me and the peer (a default key if there is none); a group whose
// record is gone gives only me.
std::vector<OwnerKey> Conversations::membersOf(const Conversation& c) {
  OwnerKey me = core_.ownerKey();
  if (c.kind != ConvoKind::Group) return {me, c.peer.value_or(OwnerKey())};
  const protocol::GroupRecord* g = c.groupId ? core_.state().groups.find(*c.groupId) : nullptr;
  if (!g) return {me};
  std::vector<OwnerKey> out;
  for (const auto& m : g->state.members) out.push_back(OwnerKey::of(m.ownerPub));
  return out;
}

// One entry per member in membersOf order, nullopt where that member's preferences are unknown;
// effectiveSettings combines them.
protocol::EffectiveSettings Conversations::settingsOf(const Conversation& c) {
  OwnerKey me = core_.ownerKey();
  std::vector<std::optional<protocol::Settings>> members;
  for (const auto& owner : membersOf(c)) {
    if (owner == me) {
      members.push_back(c.myPrefs ? std::optional(c.myPrefs->settings()) : std::nullopt);
    } else {
      const SettingsRecord* theirs = c.theirPrefs.find(owner);
      members.push_back(theirs ? std::optional(theirs->settings()) : std::nullopt);
    }
  }
  return protocol::effectiveSettings(members);
}

// Applies into a map holding at most this group's current record and stores the result back only
// on success; unparsable bytes return nullopt with state untouched.
std::optional<protocol::AppliedGroupState> Conversations::applyGroup(const OwnerKey& fromOwner,
                                                                     protocol::ByteView stateBytes) {
  auto parsed = protocol::parseGroupState(stateBytes);
  if (!parsed) return std::nullopt;
  GroupId gid = GroupId::of(parsed->groupId);
  protocol::GroupMap groups;
  if (const protocol::GroupRecord* g = core_.state().groups.find(gid)) groups.emplace(gid.hex(), *g);
  auto applied = protocol::applyGroupState(groups, core_.me().ownerPub, fromOwner.bytes(), stateBytes);
  if (applied) core_.state().groups.set(gid, groups.at(gid.hex()));
  return applied;
}

// The name lookup runs outside the queue; only opening the conversation is queued.
Task<ConvoId> Conversations::startChat(std::string name, std::optional<std::string> inviteKey) {
  Lease lease = core_.lease();
  auto look = names_.lookup(name, true);
  std::optional<Contact> found = co_await std::move(look);
  if (!found) throw EngineError("@" + typedName(name) + " not found (or has not published keys yet)");
  if (found->owner == core_.ownerKey()) throw EngineError("That's you.");
  // The owner hex must start with the lowercased invite key, so key "AB12" matches an owner
  // "ab12…".
  if (inviteKey && found->owner.hex().rfind(lower(*inviteKey), 0) != 0)
    throw EngineError("@" + found->name + " now belongs to someone else, not the person who made this invite.");
  OwnerKey owner = found->owner;
  std::string title = "@" + found->name;
  std::function<Task<ConvoId>()> open = [this, lease, owner, title]() -> Task<ConvoId> {
    lease.check();
    Conversation& c = dmConvo(owner);
    c.title = title;
    core_.emit();
    co_return c.id;
  };
  auto queued = core_.queue().run<ConvoId>(std::move(open));
  co_return co_await std::move(queued);
}

// Acts only where the effective settings turn on screenshot protection.
void Conversations::screenEvent(const ConvoId& convoId, int event) {
  State* s = core_.st();
  Conversation* c = s ? s->convos.find(convoId) : nullptr;
  if (!c || !settingsOf(*c).screenshotProtection) return;
  std::pair<ConvoId, int> key{convoId, event};
  std::int64_t t = core_.now();
  // noticeAt_ is keyed by conversation and event, so a different event in the same conversation is
  // not held back.
  if (auto it = noticeAt_.find(key); it != noticeAt_.end() && t - it->second < kNoticeGapMs) return;
  noticeAt_[key] = t;
  Lease lease = core_.lease();
  // Events 1 and 3 are sent as they are; any other value becomes kPossibleScreenshot, matching the
  // three note texts below.
  std::uint8_t ev = event == 1 || event == 3 ? static_cast<std::uint8_t>(event)
                                             : static_cast<std::uint8_t>(protocol::kPossibleScreenshot);
  std::function<Task<void>(InQueue)> notify = [this, lease, convoId, ev](InQueue in) -> Task<void> {
    if (!lease) co_return;
    Conversation* c = core_.state().convos.find(convoId);
    if (!c) co_return;
    bool told = true;
    try {
      std::optional<protocol::ByteView> gid;
      if (c->kind == ConvoKind::Group && c->groupId) gid = c->groupId->bytes();
      Bytes notice = protocol::encodeNotice(gid, ev, core_.now() / 1000);
      if (c->kind == ConvoKind::Group && c->groupId) {
        const protocol::GroupRecord* g = core_.state().groups.find(*c->groupId);
        if (!g) throw EngineError("not a member");
        protocol::FanOut fan = protocol::groupFanOut(
            *g, core_.me().ownerPub,
            [this](const std::string& owner) -> protocol::Session* {
              auto key = OwnerKey::parse(owner);
              SessionEntry* e = key ? core_.state().sessions.find(*key) : nullptr;
              if (!e || !e->s.cks) return nullptr;
              e->watch.reset();
              return &e->s;
            },
            protocol::kKindScreenNotice, notice, core_.rng());
        // told is false as soon as any member could not be reached.
        told = fan.missing.empty();
        std::vector<Bytes> slots;
        for (auto& sent : fan.sent) slots.push_back(std::move(sent.payload));
        auto q = outbox_.enqueueAll(in, std::move(slots));
        co_await std::move(q);
        if (!lease) co_return;
      } else {
        OwnerKey peer = c->peer.value_or(OwnerKey());
        SessionEntry* e = core_.state().sessions.find(peer);
        if (e && e->s.cks) {
          auto send = outbox_.sendDm(in, peer, protocol::kKindScreenNotice, std::move(notice));
          co_await std::move(send);
        } else {
          told = false;
        }
      }
      if (!lease) co_return;
      auto flush = outbox_.flushOutbox(in, true);
      // told also needs the outbox to be empty after the flush, since queued notices have not yet
      // gone out.
      bool empty = co_await std::move(flush);
      told = told && empty;
    } catch (const std::exception&) {
      told = false;
    }
    if (!lease) co_return;
    // Looked up again because the conversation may have been deleted during the awaits.
    Conversation* cc = core_.state().convos.find(convoId);
    if (!cc) co_return;
    std::string text = ev == 1   ? "Screenshot detected on this device."
                       : ev == 3 ? "Screen recording detected on this device."
                                 : "Possible screenshot detected on this device.";
    text +=
        told ? " The others in this chat were told." : " Not everyone could be told (no credits or no connection yet).";
    addNote(*cc, Sender::me(), text);
    core_.emit();
  };
  core_.queue().submit<void>(std::move(notify));
}

// Builds the next preferences, stores and emits them before sending, so the change shows locally
// even while the send is slow.
Task<void> Conversations::setPrefs(ConvoId convoId, PrefsChange changes) {
  Lease lease = core_.lease();
  std::function<Task<void>(InQueue)> task = [this, lease, convoId, changes](InQueue in) -> Task<void> {
    if (!lease) co_return;
    Conversation* c = core_.state().convos.find(convoId);
    if (!c) co_return;
    SettingsRecord next;
    next.version = 2;
    // Each change advances the epoch from the previous preferences, e.g. 3 to 4; the first change
    // gets 1.
    next.epoch = c->myPrefs ? c->myPrefs->epoch + 1 : 1;
    if (c->kind == ConvoKind::Group && c->groupId) next.groupId = c->groupId->toBytes();
    // A field not being changed keeps its previous value, or false when there were no preferences
    // yet.
    next.timerOff = changes.timerOff.value_or(c->myPrefs ? c->myPrefs->timerOff : false);
    next.screenshotProtection =
        changes.screenshotProtection.value_or(c->myPrefs ? c->myPrefs->screenshotProtection : false);
    c->myPrefs = next;
    core_.emit();
    auto send = outbox_.sendToConvo(in, convoId, protocol::kKindSettings, protocol::encodeSettings(next.settings()));
    co_await std::move(send);
    if (lease.valid()) core_.emit();
  };
  auto queued = core_.queue().run<void>(std::move(task));
  co_await std::move(queued);
}

Task<void> Conversations::setTimerOff(ConvoId convoId, bool off) {
  PrefsChange ch;
  ch.timerOff = off;
  auto op = setPrefs(std::move(convoId), ch);
  co_await std::move(op);
}

Task<void> Conversations::setScreenshotProtection(ConvoId convoId, bool on) {
  PrefsChange ch;
  ch.screenshotProtection = on;
  auto op = setPrefs(std::move(convoId), ch);
  co_await std::move(op);
}

// The creator is member 0 under its own name (empty if none); names resolving to an owner already
// present, including me, add nobody.
Task<ConvoId> Conversations::createGroup(std::vector<std::string> names) {
  Lease lease = core_.lease();
  std::function<Task<ConvoId>(InQueue)> task = [this, lease, names](InQueue in) -> Task<ConvoId> {
    lease.check();
    OwnerKey me = core_.ownerKey();
    std::vector<protocol::GroupMember> members{
        {core_.me().ownerPub, core_.me().idXPub, core_.state().name ? *core_.state().name : ""}};
    for (const auto& n : names) {
      auto look = names_.lookupInner(in, n);
      std::optional<Contact> c = co_await std::move(look);
      lease.check();
      if (!c) throw EngineError("@" + typedName(n) + " not found");
      bool present =
          std::any_of(members.begin(), members.end(), [&](const auto& m) { return c->owner.is(m.ownerPub); });
      if (!present) members.push_back({c->owner.toBytes(), c->idXPub, c->name});
    }
    // Counting me, 2 to kMaxGroupMembers members are needed, so a group of only myself fails.
    if (members.size() < 2 || members.size() > protocol::kMaxGroupMembers)
      throw EngineError("A group has 2 to " + std::to_string(protocol::kMaxGroupMembers) + " members, you included.");
    GroupId gid = GroupId::of(protocol::randomBytes(protocol::kGroupIdBytes, core_.rng()));
    // A new group starts at epoch 1 with a random id.
    Bytes stateBytes = protocol::buildGroupState(core_.me(), gid.bytes(), 1, members, core_.rng());
    if (!applyGroup(me, stateBytes)) throw EngineError("bad group state");
    Conversation& c = groupConvo(*core_.state().groups.find(gid));
    // Skips index 0, the creator, so the note names only the others.
    std::vector<protocol::GroupMember> others(members.begin() + 1, members.end());
    addNote(c, Sender::me(), "You created the group with " + mentionList(others) + ".");
    ConvoId convoId = c.id;
    core_.emit();
    auto send = outbox_.sendGroup(in, gid, protocol::kKindGroupState, stateBytes);
    co_await std::move(send);
    // If the lease is gone after sending, the id is returned without flushing.
    if (!lease) co_return convoId;
    auto flush = outbox_.flushOutbox(in, true);
    co_await std::move(flush);
    if (lease.valid()) core_.emit();
    co_return convoId;
  };
  auto queued = core_.queue().run<ConvoId>(std::move(task));
  co_return co_await std::move(queued);
}

// Only the admin may change members; removals match normalized names against stored member names.
Task<void> Conversations::changeMembers(ConvoId convoId, std::vector<std::string> add,
                                        std::vector<std::string> remove) {
  Lease lease = core_.lease();
  std::function<Task<void>(InQueue)> task = [this, lease, convoId, add, remove](InQueue in) -> Task<void> {
    lease.check();
    Conversation* c = core_.state().convos.find(convoId);
    const protocol::GroupRecord* g = c && c->groupId ? core_.state().groups.find(*c->groupId) : nullptr;
    if (!g) throw EngineError("not a member");
    if (!protocol::bytesEqual(g->state.admin, core_.me().ownerPub))
      throw EngineError("Only the admin can change members.");
    GroupId gid = *c->groupId;
    std::vector<protocol::GroupMember> old = g->state.members;
    std::uint32_t epoch = g->state.epoch;
    std::vector<std::string> removeNames;
    for (const auto& n : remove) removeNames.push_back(Names::normalizeName(n));
    std::vector<protocol::GroupMember> next;
    for (const auto& m : old)
      if (std::find(removeNames.begin(), removeNames.end(), m.name) == removeNames.end()) next.push_back(m);
    for (const auto& n : add) {
      auto look = names_.lookupInner(in, n);
      std::optional<Contact> found = co_await std::move(look);
      lease.check();
      if (!found) throw EngineError("@" + typedName(n) + " not found");
      // Additions are deduplicated by owner key, so adding an existing member changes nothing.
      bool present = std::any_of(next.begin(), next.end(), [&](const auto& m) { return found->owner.is(m.ownerPub); });
      if (!present) next.push_back({found->owner.toBytes(), found->idXPub, found->name});
    }
    if (next.size() > protocol::kMaxGroupMembers)
      throw EngineError("At most " + std::to_string(protocol::kMaxGroupMembers) + " members.");
    Bytes stateBytes;
    try {
      // An invalid_argument from building the state is turned into an EngineError with the same
      // message.
      stateBytes = protocol::buildGroupState(core_.me(), gid.bytes(), epoch + 1, next, core_.rng());
    } catch (const std::invalid_argument& err) {
      throw EngineError(err.what());
    }
    if (!applyGroup(core_.ownerKey(), stateBytes)) throw EngineError("bad group state");
    // The removed learn of their removal from the same state.
    std::vector<protocol::GroupMember> recipients = next;
    // Members in old whose key is missing from next are added as recipients too.
    for (const auto& m : old)
      if (std::none_of(next.begin(), next.end(), [&](const auto& n) { return n.ownerPub == m.ownerPub; }))
        recipients.push_back(m);
    if (Conversation* cc = core_.state().convos.find(convoId)) {
      // Called again to refresh the title from the new member list.
      groupConvo(*core_.state().groups.find(gid));
      addNote(*cc, Sender::me(), "Members: " + mentionList(next));
    }
    core_.emit();
    auto send = outbox_.sendGroup(in, gid, protocol::kKindGroupState, stateBytes, std::nullopt, std::move(recipients));
    co_await std::move(send);
    if (!lease) co_return;
    auto flush = outbox_.flushOutbox(in, true);
    co_await std::move(flush);
    if (lease.valid()) core_.emit();
  };
  auto queued = core_.queue().run<void>(std::move(task));
  co_await std::move(queued);
}

}  // namespace quillet::engine
