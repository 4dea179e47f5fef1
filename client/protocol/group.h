// Groups of up to four people. There is no group key: each payload goes to
// every other member over the pairwise session. A group is defined by a state
// signed by its admin (group id, epoch, member list); members accept a group
// text only from someone who was a member in the epoch the text names.
//
// Sending the fanned-out slots, first contacts for members without a session,
// and holding "pending" texts are the engine's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/protocol/bytes.h"
#include "client/protocol/cursor.h"
#include "client/protocol/identity.h"
#include "client/protocol/ratchet.h"

namespace quillet::protocol {

inline constexpr std::size_t kMaxGroupMembers = 4;
inline constexpr std::size_t kGroupIdBytes = 16;
inline constexpr std::size_t kGroupMessageIdBytes = 16;
inline constexpr std::size_t kGroupTextHeadBytes = 37;
inline constexpr std::size_t kGroupTextPieceMax = 1367;  // 1404 minus the head

struct GroupMember {
  Bytes ownerPub;
  Bytes idXPub;
  std::string name;
  bool operator==(const GroupMember&) const = default;
};

struct GroupState {
  Bytes groupId;
  std::uint32_t epoch = 0;
  Bytes admin;  // the admin's owner key
  std::vector<GroupMember> members;
  bool operator==(const GroupState&) const = default;
};

struct GroupRecord {
  GroupState state;                                          // the newest state applied
  std::map<std::uint32_t, std::vector<std::string>> epochs;  // epoch -> member owner hex, in member order
  bool left = false;
  bool operator==(const GroupRecord&) const = default;
};

// Group id hex -> record.
using GroupMap = std::map<std::string, GroupRecord>;

// Signed state with `me` as admin. Throws std::invalid_argument "bad group
// state" (group id not 16 bytes, epoch 0, not 1..4 members, an owner key twice,
// the admin not listed) or "bad name".
Bytes buildGroupState(const Identity& me, ByteView groupId, std::uint32_t epoch,
                      const std::vector<GroupMember>& members, const RandomSource& rng = systemRandom());
// Nothing for a state that is malformed, not signed by the admin it names, or
// whose member list is invalid; the reason goes to `why` (see cursor.h).
std::optional<GroupState> parseGroupState(ByteView bytes, DecodeError* why = nullptr);

enum class GroupEvent { Joined, Updated, Removed };
struct AppliedGroupState {
  Bytes groupId;
  std::uint32_t epoch = 0;
  GroupEvent event = GroupEvent::Joined;
};
// Applies a state received from `from`. Nothing (and no change) unless it
// parses, comes from its admin, keeps the admin of a known group and raises its
// epoch, or names us for a group we do not know.
std::optional<AppliedGroupState> applyGroupState(GroupMap& groups, ByteView me, ByteView from, ByteView bytes,
                                                 DecodeError* why = nullptr);

Bytes buildGroupText(ByteView groupId, std::uint32_t epoch, ByteView messageId, ByteView piece);

struct OpenedGroupText {
  Bytes groupId;
  std::uint32_t epoch = 0;
  Bytes msgId;
  Bytes text;
  bool olderEpoch = false;
};
enum class GroupTextStatus { Rejected, Pending, Opened };
struct GroupTextResult {
  GroupTextStatus status = GroupTextStatus::Rejected;
  std::optional<OpenedGroupText> text;
};
// Pending when the state that explains the text has not arrived yet. A
// rejected text leaves its reason in `why`; Pending and Opened leave None.
GroupTextResult openGroupText(const GroupMap& groups, ByteView me, ByteView from, ByteView bytes,
                              DecodeError* why = nullptr);

struct FanOutSlot {
  GroupMember to;
  Bytes payload;
};
struct FanOut {
  std::vector<FanOutSlot> sent;
  std::vector<GroupMember> missing;
};
// The session to a member by owner hex, or nullptr.
using SessionLookup = std::function<Session*(const std::string& ownerHex)>;
// Encrypts the content for every other member that has a session able to send
// (those sessions advance) and lists the rest as missing. Throws
// std::logic_error("not a member") when we left the group, and the framing
// error for content over 1404 bytes (before any session advances).
// With `recipients`, those people are reached instead of the state's members
// (a membership change also reaches the members it removed).
FanOut groupFanOut(const GroupRecord& group, ByteView me, const SessionLookup& sessionFor, std::uint8_t kind,
                   ByteView content, const RandomSource& rng = systemRandom(),
                   const std::vector<GroupMember>* recipients = nullptr);

}  // namespace quillet::protocol
