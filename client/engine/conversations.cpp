// Conversation operations: starting chats, requests, deleting, blocking and
// reporting, per-conversation settings and screen notices, and groups.
#include <algorithm>
#include <cctype>

#include "client/engine/engine.h"
#include "client/protocol/content.h"
#include "client/protocol/group.h"

namespace quillet::engine {

namespace api = service::api;

namespace {
constexpr std::int64_t kNoticeGapMs = 30'000;
constexpr std::size_t kReportMessages = 20;
constexpr std::size_t kReportNoteChars = 1000;
constexpr std::size_t kReportTextChars = 2000;

// The first n code points of a UTF-8 text.
std::string firstChars(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string typedName(std::string_view name) {
  std::size_t b = 0, e = name.size();
  while (b < e && std::isspace(static_cast<unsigned char>(name[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(name[e - 1]))) --e;
  if (b < e && name[b] == '@') ++b;
  return std::string(name.substr(b, e - b));
}

std::string mentionList(const std::vector<protocol::GroupMember>& members) {
  std::string out;
  for (const auto& m : members) {
    if (!out.empty()) out += ", ";
    out += "@" + m.name;
  }
  return out;
}
}  // namespace

Task<std::string> ClientEngine::startChat(std::string name, std::optional<std::string> inviteKey) {
  std::uint64_t gen = generation_;
  auto look = lookup(name, true);
  std::optional<Contact> found = co_await std::move(look);
  if (!found) throw EngineError("@" + typedName(name) + " not found (or has not published keys yet)");
  if (found->owner == ownerHex()) throw EngineError("That's you.");
  if (inviteKey && found->owner.rfind(lower(*inviteKey), 0) != 0)
    throw EngineError("@" + found->name + " now belongs to someone else, not the person who made this invite.");
  std::string owner = found->owner, title = "@" + found->name;
  std::function<Task<std::string>()> open = [this, gen, owner, title]() -> Task<std::string> {
    if (!alive(gen)) throw EngineError("the vault is locked");
    Conversation& c = dmConvo(owner);
    c.title = title;
    emit();
    co_return c.id;
  };
  auto queued = run<std::string>(std::move(open));
  co_return co_await std::move(queued);
}

void ClientEngine::markRead(const std::string& convoId) {
  State* s = st();
  Conversation* c = s ? s->convos.find(convoId) : nullptr;
  if (!c || c->unread == 0) return;
  c->unread = 0;
  emit();
}

void ClientEngine::accept(const std::string& convoId) {
  State* s = st();
  Conversation* c = s ? s->convos.find(convoId) : nullptr;
  if (!c) return;
  c->request = false;
  emit();
}

void ClientEngine::deleteConvo(const std::string& convoId) {
  std::uint64_t gen = generation_;
  submit<void>([this, gen, convoId]() -> Task<void> {
    if (!alive(gen)) co_return;
    if (state().convos.erase(convoId)) emit();
  });
}

Task<void> ClientEngine::block(std::string owner) {
  std::uint64_t gen = generation_;
  std::function<Task<void>()> task = [this, gen, owner]() -> Task<void> {
    if (!alive(gen)) co_return;
    State& s = state();
    const Contact* contact = s.contacts.find(owner);
    if (!s.blocked) s.blocked.emplace();
    s.blocked->set(owner, Blocked{contact && !contact->name.empty() ? contact->name : "?", now()});
    std::string id = "d:" + owner;
    if (Conversation* c = s.convos.find(id); c && c->request.value_or(false)) s.convos.erase(id);
    emit();
    co_return;
  };
  auto queued = run<void>(std::move(task));
  co_await std::move(queued);
}

Task<void> ClientEngine::unblock(std::string owner) {
  std::uint64_t gen = generation_;
  std::function<Task<void>()> task = [this, gen, owner]() -> Task<void> {
    if (!alive(gen)) co_return;
    if (state().blocked) state().blocked->erase(owner);
    emit();
    co_return;
  };
  auto queued = run<void>(std::move(task));
  co_await std::move(queued);
}

Task<void> ClientEngine::report(std::string convoId, std::string owner, std::string reason, std::string note,
                                bool include) {
  State& s = state();
  api::Report r;
  const Contact* contact = s.contacts.find(owner);
  r.name = contact ? contact->name : "";
  r.reason = reason;
  r.note = firstChars(note, kReportNoteChars);
  const Conversation* c = s.convos.find(convoId);
  r.group = c ? c->kind == "group" : convoId.rfind("g:", 0) == 0;
  if (include && c) {
    std::vector<const Message*> kept;
    for (const auto& m : c->msgs)
      if (!m.note.value_or(false) && (m.from == owner || m.from == "me")) kept.push_back(&m);
    std::size_t from = kept.size() > kReportMessages ? kept.size() - kReportMessages : 0;
    for (std::size_t i = from; i < kept.size(); ++i)
      r.messages.push_back({kept[i]->from == "me" ? "reporter" : "reported", firstChars(kept[i]->text, kReportTextChars),
                            kept[i]->t});
  }
  auto op = request(api::report(r));
  co_await std::move(op);
}

void ClientEngine::screenEvent(const std::string& convoId, int event) {
  State* s = st();
  Conversation* c = s ? s->convos.find(convoId) : nullptr;
  if (!c || !settingsOf(*c).screenshotProtection) return;
  std::string key = convoId + ":" + std::to_string(event);
  std::int64_t t = now();
  if (auto it = noticeAt_.find(key); it != noticeAt_.end() && t - it->second < kNoticeGapMs) return;
  noticeAt_[key] = t;
  std::uint64_t gen = generation_;
  std::uint8_t ev = event == 1 || event == 3 ? static_cast<std::uint8_t>(event)
                                              : static_cast<std::uint8_t>(protocol::kPossibleScreenshot);
  submit<void>([this, gen, convoId, ev]() -> Task<void> {
    if (!alive(gen)) co_return;
    Conversation* c = state().convos.find(convoId);
    if (!c) co_return;
    bool told = true;
    try {
      std::optional<Bytes> gid;
      if (c->kind == "group" && c->groupId) gid = protocol::fromHex(*c->groupId);
      Bytes notice = protocol::encodeNotice(gid ? std::optional<protocol::ByteView>(*gid) : std::nullopt, ev, now() / 1000);
      if (c->kind == "group" && c->groupId) {
        const protocol::GroupRecord* g = state().groups.find(*c->groupId);
        if (!g) throw EngineError("not a member");
        protocol::FanOut fan = protocol::groupFanOut(
            *g, id_->ownerPub,
            [this](const std::string& owner) -> protocol::Session* {
              SessionEntry* e = state().sessions.find(owner);
              if (!e || !e->s.cks) return nullptr;
              e->watch.reset();
              return &e->s;
            },
            protocol::kKindScreenNotice, notice, rng());
        told = fan.missing.empty();
        std::vector<Bytes> slots;
        for (auto& sent : fan.sent) slots.push_back(std::move(sent.payload));
        auto q = enqueueAll(std::move(slots));
        co_await std::move(q);
        if (!alive(gen)) co_return;
      } else {
        std::string peer = c->peer.value_or("");
        SessionEntry* e = state().sessions.find(peer);
        if (e && e->s.cks) {
          auto send = sendDm(peer, protocol::kKindScreenNotice, std::move(notice));
          co_await std::move(send);
        } else {
          told = false;
        }
      }
      if (!alive(gen)) co_return;
      auto flush = flushOutbox(true);
      bool empty = co_await std::move(flush);
      told = told && empty;
    } catch (const std::exception&) {
      told = false;
    }
    if (!alive(gen)) co_return;
    Conversation* cc = state().convos.find(convoId);
    if (!cc) co_return;
    std::string text = ev == 1   ? "Screenshot detected on this device."
                       : ev == 3 ? "Screen recording detected on this device."
                                 : "Possible screenshot detected on this device.";
    text += told ? " The others in this chat were told." : " Not everyone could be told (no credits or no connection yet).";
    addNote(*cc, "me", text);
    emit();
  });
}

void ClientEngine::addNote(Conversation& c, const std::string& from, std::string text) {
  Message m;
  m.id = protocol::toHex(protocol::randomBytes(8, rng()));
  m.from = from;
  m.text = std::move(text);
  m.t = m.arrived = now();
  m.note = true;
  push(c, std::move(m), false);
}

std::vector<std::string> ClientEngine::membersOf(const Conversation& c) {
  std::string me = ownerHex();
  if (c.kind != "group") return {me, c.peer.value_or("")};
  const protocol::GroupRecord* g = c.groupId ? state().groups.find(*c.groupId) : nullptr;
  if (!g) return {me};
  std::vector<std::string> out;
  for (const auto& m : g->state.members) out.push_back(protocol::toHex(m.ownerPub));
  return out;
}

protocol::EffectiveSettings ClientEngine::settingsOf(const Conversation& c) {
  std::string me = ownerHex();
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

Task<void> ClientEngine::setPrefs(std::string convoId, PrefsChange changes) {
  std::uint64_t gen = generation_;
  std::function<Task<void>()> task = [this, gen, convoId, changes]() -> Task<void> {
    if (!alive(gen)) co_return;
    Conversation* c = state().convos.find(convoId);
    if (!c) co_return;
    SettingsRecord next;
    next.version = 2;
    next.epoch = c->myPrefs ? c->myPrefs->epoch + 1 : 1;
    if (c->kind == "group" && c->groupId) next.groupId = protocol::fromHex(*c->groupId);
    next.timerOff = changes.timerOff.value_or(c->myPrefs ? c->myPrefs->timerOff : false);
    next.screenshotProtection =
        changes.screenshotProtection.value_or(c->myPrefs ? c->myPrefs->screenshotProtection : false);
    c->myPrefs = next;
    emit();
    auto send = sendToConvo(convoId, protocol::kKindSettings, protocol::encodeSettings(next.settings()));
    co_await std::move(send);
    if (alive(gen)) emit();
  };
  auto queued = run<void>(std::move(task));
  co_await std::move(queued);
}

Task<void> ClientEngine::setTimerOff(std::string convoId, bool off) {
  PrefsChange ch;
  ch.timerOff = off;
  auto op = setPrefs(std::move(convoId), ch);
  co_await std::move(op);
}

Task<void> ClientEngine::setScreenshotProtection(std::string convoId, bool on) {
  PrefsChange ch;
  ch.screenshotProtection = on;
  auto op = setPrefs(std::move(convoId), ch);
  co_await std::move(op);
}

std::optional<protocol::AppliedGroupState> ClientEngine::applyGroup(const std::string& fromOwner,
                                                                    protocol::ByteView stateBytes) {
  auto parsed = protocol::parseGroupState(stateBytes);
  if (!parsed) return std::nullopt;
  std::string gid = protocol::toHex(parsed->groupId);
  protocol::GroupMap groups;
  if (const protocol::GroupRecord* g = state().groups.find(gid)) groups.emplace(gid, *g);
  auto applied = protocol::applyGroupState(groups, id_->ownerPub, protocol::fromHex(fromOwner), stateBytes);
  if (applied) state().groups.set(gid, groups.at(gid));
  return applied;
}

Task<std::string> ClientEngine::createGroup(std::vector<std::string> names) {
  std::uint64_t gen = generation_;
  std::function<Task<std::string>()> task = [this, gen, names]() -> Task<std::string> {
    if (!alive(gen)) throw EngineError("the vault is locked");
    std::string me = ownerHex();
    std::vector<protocol::GroupMember> members{{id_->ownerPub, id_->idXPub, state().name ? *state().name : ""}};
    for (const auto& n : names) {
      auto look = lookupInner(n);
      std::optional<Contact> c = co_await std::move(look);
      if (!alive(gen)) throw EngineError("the vault is locked");
      if (!c) throw EngineError("@" + typedName(n) + " not found");
      bool present = std::any_of(members.begin(), members.end(),
                                 [&](const auto& m) { return protocol::toHex(m.ownerPub) == c->owner; });
      if (!present) members.push_back({protocol::fromHex(c->owner), c->idXPub, c->name});
    }
    if (members.size() < 2 || members.size() > protocol::kMaxGroupMembers)
      throw EngineError("A group has 2 to " + std::to_string(protocol::kMaxGroupMembers) + " members, you included.");
    Bytes gid = protocol::randomBytes(protocol::kGroupIdBytes, rng());
    Bytes stateBytes = protocol::buildGroupState(*id_, gid, 1, members, rng());
    if (!applyGroup(me, stateBytes)) throw EngineError("bad group state");
    std::string gidHex = protocol::toHex(gid);
    Conversation& c = groupConvo(*state().groups.find(gidHex));
    std::vector<protocol::GroupMember> others(members.begin() + 1, members.end());
    addNote(c, "me", "You created the group with " + mentionList(others) + ".");
    std::string convoId = c.id;
    emit();
    auto send = sendGroup(gidHex, protocol::kKindGroupState, stateBytes);
    co_await std::move(send);
    if (!alive(gen)) co_return convoId;
    auto flush = flushOutbox(true);
    co_await std::move(flush);
    if (alive(gen)) emit();
    co_return convoId;
  };
  auto queued = run<std::string>(std::move(task));
  co_return co_await std::move(queued);
}

Task<void> ClientEngine::changeMembers(std::string convoId, std::vector<std::string> add,
                                       std::vector<std::string> remove) {
  std::uint64_t gen = generation_;
  std::function<Task<void>()> task = [this, gen, convoId, add, remove]() -> Task<void> {
    if (!alive(gen)) throw EngineError("the vault is locked");
    Conversation* c = state().convos.find(convoId);
    const protocol::GroupRecord* g = c && c->groupId ? state().groups.find(*c->groupId) : nullptr;
    if (!g) throw EngineError("not a member");
    if (!protocol::bytesEqual(g->state.admin, id_->ownerPub)) throw EngineError("Only the admin can change members.");
    std::string gidHex = *c->groupId;
    std::vector<protocol::GroupMember> old = g->state.members;
    std::uint32_t epoch = g->state.epoch;
    std::vector<std::string> removeNames;
    for (const auto& n : remove) removeNames.push_back(normalizeName(n));
    std::vector<protocol::GroupMember> next;
    for (const auto& m : old)
      if (std::find(removeNames.begin(), removeNames.end(), m.name) == removeNames.end()) next.push_back(m);
    for (const auto& n : add) {
      auto look = lookupInner(n);
      std::optional<Contact> found = co_await std::move(look);
      if (!alive(gen)) throw EngineError("the vault is locked");
      if (!found) throw EngineError("@" + typedName(n) + " not found");
      bool present = std::any_of(next.begin(), next.end(),
                                 [&](const auto& m) { return protocol::toHex(m.ownerPub) == found->owner; });
      if (!present) next.push_back({protocol::fromHex(found->owner), found->idXPub, found->name});
    }
    if (next.size() > protocol::kMaxGroupMembers)
      throw EngineError("At most " + std::to_string(protocol::kMaxGroupMembers) + " members.");
    Bytes stateBytes;
    try {
      stateBytes = protocol::buildGroupState(*id_, protocol::fromHex(gidHex), epoch + 1, next, rng());
    } catch (const std::invalid_argument& err) {
      throw EngineError(err.what());
    }
    if (!applyGroup(ownerHex(), stateBytes)) throw EngineError("bad group state");
    // The removed learn of their removal from the same state.
    std::vector<protocol::GroupMember> recipients = next;
    for (const auto& m : old)
      if (std::none_of(next.begin(), next.end(), [&](const auto& n) { return n.ownerPub == m.ownerPub; }))
        recipients.push_back(m);
    if (Conversation* cc = state().convos.find(convoId)) {
      groupConvo(*state().groups.find(gidHex));
      addNote(*cc, "me", "Members: " + mentionList(next));
    }
    emit();
    auto send = sendGroup(gidHex, protocol::kKindGroupState, stateBytes, std::nullopt, std::move(recipients));
    co_await std::move(send);
    if (!alive(gen)) co_return;
    auto flush = flushOutbox(true);
    co_await std::move(flush);
    if (alive(gen)) emit();
  };
  auto queued = run<void>(std::move(task));
  co_await std::move(queued);
}

}  // namespace quillet::engine
