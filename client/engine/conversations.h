// Conversations: the direct and group conversations with their histories,
// the groups this identity belongs to, the blocked people, and the
// per-conversation settings; starting chats, requests, deleting, blocking,
// reporting, screen notices, and group membership changes.
//
// State: State::convos, one "convo:" record per conversation plus its
// history in "msgs:" chunks of 256 messages (only the chunks a change
// touched are written again); State::groups, one "group:" record each; and
// State::blocked and State::notify in the vault's "core" record
// (doc/vault.md). Written by the next save after a change; the sends these
// operations make go through Outbox, which writes at once.
//
// Threads: the engine thread. Functions that take an InQueue run inside the
// serial queue; the others say where they run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/engine/core.h"

namespace quillet::engine {

class Names;
class Outbox;

class Conversations {
 public:
  Conversations(EngineCore& core, Names& names, Outbox& outbox) : core_(core), names_(names), outbox_(outbox) {}

  // The conversation with that id, made by maker() when there is none.
  Conversation& convo(const ConvoId& id, const std::function<Conversation()>& maker);
  Conversation& dmConvo(const OwnerKey& owner);
  // The group's conversation, made when there is none, with its title set.
  Conversation& groupConvo(const protocol::GroupRecord& group);
  // Adds the message unless one with its id is there; updates the time and,
  // when counting, the unread count for others' texts.
  void push(Conversation& c, Message m, bool count = true);
  // A note of the system in a conversation (not counted as unread).
  void addNote(Conversation& c, const Sender& from, std::string text);
  bool isBlocked(const OwnerKey& owner);
  void setNotify(bool on, bool names);
  // Sets the unread count to 0 (and emits) when there are unread messages.
  void markRead(const ConvoId& convoId);
  // Ends the request mark of a conversation.
  void accept(const ConvoId& convoId);
  // Removes the conversation (queued; contacts, sessions and groups stay).
  void deleteConvo(const ConvoId& convoId);
  // Blocks or unblocks a person, through the queue. Outside the queue.
  Task<void> block(OwnerKey owner);
  Task<void> unblock(OwnerKey owner);
  // Posts a report to the relay; with `include`, the last 20 texts of the
  // reported person and of this user. Failures reach the caller.
  Task<void> report(ConvoId convoId, OwnerKey owner, std::string reason, std::string note, bool include);
  // Combined settings of the members, and the members (this identity first).
  protocol::EffectiveSettings settingsOf(const Conversation& c);
  std::vector<OwnerKey> membersOf(const Conversation& c);
  // Applies a group state from `fromOwner` to the stored groups; what it
  // changed, or nothing when it does not apply.
  std::optional<protocol::AppliedGroupState> applyGroup(const OwnerKey& fromOwner, protocol::ByteView stateBytes);

  // Resolves a name (forced lookup) and opens the direct conversation with
  // its owner; with an invite key (16 hex digits) the owner must begin with
  // it. Returns the conversation id. Fails with the texts of a name not
  // found, "That's you." and a name that changed hands. Outside the queue.
  Task<ConvoId> startChat(std::string name, std::optional<std::string> inviteKey = std::nullopt);
  // A screen capture seen while a protected conversation is open (1
  // screenshot, 2 possible screenshot, 3 recording): tells the others at most
  // once per conversation and event in 30 s, and notes the outcome (queued).
  void screenEvent(const ConvoId& convoId, int event);
  struct PrefsChange {
    std::optional<bool> timerOff;
    std::optional<bool> screenshotProtection;
  };
  // Stores new own settings with the next epoch and sends them to the
  // others, through the queue. Outside the queue.
  Task<void> setPrefs(ConvoId convoId, PrefsChange changes);
  Task<void> setTimerOff(ConvoId convoId, bool off);
  Task<void> setScreenshotProtection(ConvoId convoId, bool on);
  // A new group of this identity and the named people (2 to 4 members in all);
  // returns the conversation id. Through the queue; outside it.
  Task<ConvoId> createGroup(std::vector<std::string> names);
  // Admin only: a new member list, sent to new and removed members alike.
  // Through the queue; outside it.
  Task<void> changeMembers(ConvoId convoId, std::vector<std::string> add, std::vector<std::string> remove);
  // Forgets what is kept in memory for the open state (at lock).
  void forget() { noticeAt_.clear(); }

 private:
  EngineCore& core_;
  Names& names_;
  Outbox& outbox_;
  // Screen notices sent, by conversation and event, for the 30-second limit.
  std::map<std::pair<ConvoId, int>, std::int64_t> noticeAt_;
};

}  // namespace quillet::engine
