/*
 * Builds, checks and applies signed group states and group texts, and fans a payload out over
 * pairwise sessions. A state is a body (version, group id, epoch, admin owner key, member count,
 * fixed-size member entries) followed by the admin's signature over a domain-separated digest of
 * that body. applyGroupState folds a parsed state into a GroupMap, keeping the newest state plus
 * the owner-hex list of every epoch it applied. openGroupText judges a text against the list of
 * the epoch the text names, not the current state. groupFanOut reads only a record and a session
 * lookup, and encrypts the content separately for each other member that has a sending session.
 */
#include "client/protocol/group.h"

#include <stdexcept>

#include "client/protocol/crypto.h"
#include "client/protocol/first_contact.h"
#include "client/protocol/schnorr.h"

namespace quillet::protocol {

namespace {

// A state is 54 + 85·n + 64 bytes. The head is version 1, group id 16, epoch 4, admin key 32 and
// count 1. A member entry is two 32-byte keys plus a 21-byte name field. One member gives 203
// bytes; four give 458.
constexpr std::size_t kHeadBytes = 54, kMemberBytes = 85, kSignatureBytes = 64;

// A list is valid with 1 to kMaxGroupMembers entries, no owner key twice, and the admin among
// them. An empty list fails the first test. The pairwise duplicate scan is quadratic, over at most
// four entries.
bool validMembers(const std::vector<GroupMember>& members, ByteView admin) {
  if (members.empty() || members.size() > kMaxGroupMembers) return false;
  bool adminListed = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (bytesEqual(members[i].ownerPub, admin)) adminListed = true;
    for (std::size_t j = 0; j < i; ++j)
      if (bytesEqual(members[i].ownerPub, members[j].ownerPub)) return false;
  }
  return adminListed;
}

Bytes stateDigest(ByteView body) { return domainDigest("group-state", body); }

std::vector<std::string> ownerHexes(const GroupState& s) {
  std::vector<std::string> out;
  for (const auto& m : s.members) out.push_back(toHex(m.ownerPub));
  return out;
}

bool listed(const std::vector<std::string>& owners, const std::string& hex) {
  for (const auto& o : owners)
    if (o == hex) return true;
  return false;
}

// A default GroupTextResult is Rejected with no text, so this pairs that status with the reason
// stored in why.
GroupTextResult rejectText(DecodeError* why, DecodeError e) {
  decodeFailure(why, e);
  return {};
}

}  // namespace

Bytes buildGroupState(const Identity& me, ByteView groupId, std::uint32_t epoch,
                      const std::vector<GroupMember>& members, const RandomSource& rng) {
  // Every check runs before anything is written or signed. The count cast below relies on the
  // at-most-four limit checked here.
  if (groupId.size() != kGroupIdBytes || epoch < 1 || !validMembers(members, me.ownerPub))
    throw std::invalid_argument("bad group state");
  for (const auto& m : members)
    if (m.ownerPub.size() != 32 || m.idXPub.size() != 32) throw std::invalid_argument("bad group state");
  ByteWriter w(kHeadBytes + kMemberBytes * members.size() + kSignatureBytes);
  w.writeU8(1).writeSpan(groupId).writeU32(epoch).writeSpan(me.ownerPub);
  w.writeU8(static_cast<std::uint8_t>(members.size()));
  for (const auto& m : members) w.writeSpan(m.ownerPub).writeSpan(m.idXPub).writeSpan(nameField(m.name));
  // The signature covers every byte written so far, which is the whole body, and is appended last;
  // parseGroupState takes it back off the end.
  Bytes sig = schnorr::sign(me.ownerSk, stateDigest(w.written()), rng);
  w.writeSpan(sig);
  return w.take();
}

std::optional<GroupState> parseGroupState(ByteView b, DecodeError* why) {
  clearDecodeError(why);
  ByteReader r(b);
  ByteView signature, groupId, admin, memberBytes;
  std::uint8_t version = 0, count = 0;
  GroupState s;
  // The signature is split off the end first, so the remaining bytes are exactly the signed body,
  // whatever the count byte claims.
  if (!r.readSuffix(kSignatureBytes, signature)) return decodeFailure(why, DecodeError::Truncated);
  // Captured before any field is read, so the digest below covers the body from the version byte
  // onward.
  ByteView body = r.peekRest();
  if (!r.readU8(version)) return decodeFailure(why, DecodeError::Truncated);
  if (version != 1) return decodeFailure(why, DecodeError::BadVersion);
  // The count byte can claim up to 255 members. A claim larger than the bytes present fails here
  // as Truncated; a smaller one leaves bytes over and fails below as TrailingBytes.
  if (!r.readSpan(kGroupIdBytes, groupId) || !r.readU32(s.epoch) || !r.readSpan(32, admin) || !r.readU8(count) ||
      !r.readSpan(kMemberBytes * count, memberBytes))
    return decodeFailure(why, DecodeError::Truncated);
  // Layout errors are reported before the signature check, so a corrupted length reads as
  // Truncated or TrailingBytes rather than BadSignature.
  if (!r.empty()) return decodeFailure(why, DecodeError::TrailingBytes);
  // The signature is checked against the admin key carried inside the state itself; whether that
  // admin is the right sender is decided by applyGroupState.
  if (!schnorr::verify(admin, stateDigest(body), signature)) return decodeFailure(why, DecodeError::BadSignature);
  s.groupId = Bytes(groupId.begin(), groupId.end());
  s.admin = Bytes(admin.begin(), admin.end());
  ByteReader members(memberBytes);
  for (std::size_t i = 0; i < count; ++i) {
    ByteView owner, idX;
    if (!members.readSpan(32, owner) || !members.readSpan(32, idX)) return decodeFailure(why, DecodeError::Truncated);
    // readNameField records its own reason in why, so only nullopt is returned here.
    auto name = readNameField(members, why);
    if (!name) return std::nullopt;
    s.members.push_back({Bytes(owner.begin(), owner.end()), Bytes(idX.begin(), idX.end()), std::move(*name)});
  }
  // The member-list rules run after the signature, so a list the admin really signed can still be
  // refused with BadValue.
  if (!validMembers(s.members, s.admin)) return decodeFailure(why, DecodeError::BadValue);
  return s;
}

std::optional<AppliedGroupState> applyGroupState(GroupMap& groups, ByteView me, ByteView from, ByteView bytes,
                                                 DecodeError* why) {
  auto state = parseGroupState(bytes, why);
  if (!state) return std::nullopt;
  if (!bytesEqual(from, state->admin)) return decodeFailure(why, DecodeError::WrongSender);
  std::string id = toHex(state->groupId);
  std::vector<std::string> owners = ownerHexes(*state);
  bool in = listed(owners, toHex(me));
  auto it = groups.find(id);
  bool known = it != groups.end();
  // For a known group the admin must not change and the epoch must strictly rise, but gaps are
  // allowed: epoch 1 then epoch 3 is accepted. An unknown group is adopted only if it lists us.
  if (known) {
    if (!bytesEqual(it->second.state.admin, state->admin)) return decodeFailure(why, DecodeError::WrongSender);
    if (state->epoch <= it->second.state.epoch) return decodeFailure(why, DecodeError::StateMismatch);
  } else if (!in) {
    return decodeFailure(why, DecodeError::StateMismatch);  // not ours to keep
  }
  // Every refusal returns above this line, so a failed apply never creates or changes an entry;
  // this line creates the entry for a new group.
  GroupRecord& record = groups[id];
  // A group that is known but no longer lists us is Removed. A later state listing us again is
  // Updated, not Joined, because the record stays. Built before state is moved from.
  AppliedGroupState applied{state->groupId, state->epoch,
                            !known ? GroupEvent::Joined
                            : in   ? GroupEvent::Updated
                                   : GroupEvent::Removed};
  // Each epoch's owner list is kept, so texts naming older epochs can still be checked after the
  // state moves on.
  record.epochs[state->epoch] = std::move(owners);
  record.state = std::move(*state);
  record.left = !in;
  return applied;
}

Bytes buildGroupText(ByteView groupId, std::uint32_t epoch, ByteView messageId, ByteView piece) {
  if (groupId.size() != kGroupIdBytes || messageId.size() != kGroupMessageIdBytes)
    throw std::invalid_argument("bad group text");
  ByteWriter w(kGroupTextHeadBytes + piece.size());
  w.writeU8(1).writeSpan(groupId).writeU32(epoch).writeSpan(messageId).writeSpan(piece);
  return w.take();
}

GroupTextResult openGroupText(const GroupMap& groups, ByteView me, ByteView from, ByteView b, DecodeError* why) {
  clearDecodeError(why);
  ByteReader r(b);
  std::uint8_t version = 0;
  ByteView groupId, msgId;
  std::uint32_t epoch = 0;
  if (!r.readU8(version)) return rejectText(why, DecodeError::Truncated);
  if (version != 1) return rejectText(why, DecodeError::BadVersion);
  if (!r.readSpan(kGroupIdBytes, groupId) || !r.readU32(epoch) || !r.readSpan(kGroupMessageIdBytes, msgId))
    return rejectText(why, DecodeError::Truncated);
  auto it = groups.find(toHex(groupId));
  // An unknown group is Pending, not Rejected, since its state may still arrive; why stays None as
  // cleared above.
  if (it == groups.end()) return {GroupTextStatus::Pending, std::nullopt};
  const GroupRecord& g = it->second;
  // A newer epoch than we hold waits for its state, unless we have left and so will receive no
  // later states.
  if (epoch > g.state.epoch) {
    if (g.left) return rejectText(why, DecodeError::StateMismatch);
    return {GroupTextStatus::Pending, std::nullopt};
  }
  // An epoch that was never applied (skipped by a jump) is refused as StateMismatch, as is an
  // epoch whose list does not include us.
  auto members = g.epochs.find(epoch);
  if (members == g.epochs.end() || !listed(members->second, toHex(me)))
    return rejectText(why, DecodeError::StateMismatch);
  if (!listed(members->second, toHex(from))) return rejectText(why, DecodeError::WrongSender);
  OpenedGroupText t;
  t.groupId = Bytes(groupId.begin(), groupId.end());
  t.epoch = epoch;
  t.msgId = Bytes(msgId.begin(), msgId.end());
  // Everything after the 37-byte head is the text, which may be empty.
  ByteView text = r.readRest();
  t.text = Bytes(text.begin(), text.end());
  // A sender removed later still gets texts from an earlier epoch that listed them opened, flagged
  // as older.
  t.olderEpoch = epoch < g.state.epoch;
  return {GroupTextStatus::Opened, std::move(t)};
}

FanOut groupFanOut(const GroupRecord& group, ByteView me, const SessionLookup& sessionFor, std::uint8_t kind,
                   ByteView content, const RandomSource& rng, const std::vector<GroupMember>* recipients) {
  if (group.left) throw std::logic_error("not a member");
  // The size check runs before the loop, so no session advances when content is too large.
  // frameContent is called only for the error it throws.
  if (content.size() > kRatchetContentMax) frameContent(kind, content, kBodyFrameBytes);  // throws the limit error
  FanOut out;
  // recipients replaces the state's member list entirely; our own key is skipped either way.
  for (const auto& member : recipients ? *recipients : group.state.members) {
    if (bytesEqual(member.ownerPub, me)) continue;
    Session* s = sessionFor(toHex(member.ownerPub));
    // A session without a sending chain counts as missing, just like no session at all.
    if (s && s->cks)
      out.sent.push_back({member, ratchetEncrypt(*s, kind, content, rng)});
    else
      out.missing.push_back(member);
  }
  return out;
}

}  // namespace quillet::protocol
