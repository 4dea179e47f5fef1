#include "client/protocol/group.h"

#include <cstring>
#include <stdexcept>

#include "client/protocol/crypto.h"
#include "client/protocol/first_contact.h"
#include "client/protocol/schnorr.h"

namespace quillet::protocol {

namespace {

constexpr std::size_t kHeadBytes = 54, kMemberBytes = 85, kSignatureBytes = 64;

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

}  // namespace

const char* groupEventName(GroupEvent e) {
  switch (e) {
    case GroupEvent::Joined: return "joined";
    case GroupEvent::Updated: return "updated";
    case GroupEvent::Removed: return "removed";
  }
  return "updated";
}

Bytes buildGroupState(const Identity& me, ByteView groupId, std::uint32_t epoch,
                      const std::vector<GroupMember>& members, const RandomSource& rng) {
  if (groupId.size() != kGroupIdBytes || epoch < 1 || !validMembers(members, me.ownerPub))
    throw std::invalid_argument("bad group state");
  for (const auto& m : members)
    if (m.ownerPub.size() != 32 || m.idXPub.size() != 32) throw std::invalid_argument("bad group state");
  std::size_t bodySize = kHeadBytes + kMemberBytes * members.size();
  Bytes out(bodySize + kSignatureBytes, 0);
  std::uint8_t* p = out.data();
  p[0] = 1;
  std::memcpy(p + 1, groupId.data(), kGroupIdBytes);
  putU32be(p + 17, epoch);
  std::memcpy(p + 21, me.ownerPub.data(), 32);
  p[53] = static_cast<std::uint8_t>(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::uint8_t* r = p + kHeadBytes + kMemberBytes * i;
    Bytes name = nameField(members[i].name);
    std::memcpy(r, members[i].ownerPub.data(), 32);
    std::memcpy(r + 32, members[i].idXPub.data(), 32);
    std::memcpy(r + 64, name.data(), kNameFieldBytes);
  }
  Bytes sig = schnorr::sign(me.ownerSk, stateDigest(ByteView(p, bodySize)), rng);
  std::memcpy(p + bodySize, sig.data(), kSignatureBytes);
  return out;
}

std::optional<GroupState> parseGroupState(ByteView b) {
  if (b.size() < kHeadBytes + kSignatureBytes || b[0] != 1)
    return std::nullopt;
  std::size_t m = b[53];
  std::size_t bodySize = kHeadBytes + kMemberBytes * m;
  if (b.size() != bodySize + kSignatureBytes) return std::nullopt;
  ByteView admin = b.subspan(21, 32);
  if (!schnorr::verify(admin, stateDigest(b.first(bodySize)), b.subspan(bodySize, kSignatureBytes)))
    return std::nullopt;
  GroupState s;
  s.groupId = Bytes(b.begin() + 1, b.begin() + 17);
  s.epoch = readU32be(b, 17);
  s.admin = Bytes(admin.begin(), admin.end());
  for (std::size_t i = 0; i < m; ++i) {
    ByteView r = b.subspan(kHeadBytes + kMemberBytes * i, kMemberBytes);
    std::size_t len = r[64];
    if (len < 1 || len > 20) return std::nullopt;
    s.members.push_back({Bytes(r.begin(), r.begin() + 32), Bytes(r.begin() + 32, r.begin() + 64),
                         decodeUtf8(r.subspan(65, len))});
  }
  if (!validMembers(s.members, s.admin)) return std::nullopt;
  return s;
}

std::optional<AppliedGroupState> applyGroupState(GroupMap& groups, ByteView me, ByteView from, ByteView bytes) {
  auto state = parseGroupState(bytes);
  if (!state || !bytesEqual(from, state->admin)) return std::nullopt;
  std::string id = toHex(state->groupId);
  std::vector<std::string> owners = ownerHexes(*state);
  bool in = listed(owners, toHex(me));
  auto it = groups.find(id);
  bool known = it != groups.end();
  if (known) {
    if (!bytesEqual(it->second.state.admin, state->admin) || state->epoch <= it->second.state.epoch)
      return std::nullopt;
  } else if (!in) {
    return std::nullopt;  // not ours to keep
  }
  GroupRecord& record = groups[id];
  AppliedGroupState applied{state->groupId, state->epoch,
                            !known ? GroupEvent::Joined : in ? GroupEvent::Updated : GroupEvent::Removed};
  record.epochs[state->epoch] = std::move(owners);
  record.state = std::move(*state);
  record.left = !in;
  return applied;
}

Bytes buildGroupText(ByteView groupId, std::uint32_t epoch, ByteView messageId, ByteView piece) {
  if (groupId.size() != kGroupIdBytes || messageId.size() != kGroupMessageIdBytes)
    throw std::invalid_argument("bad group text");
  Bytes out(kGroupTextHeadBytes + piece.size());
  out[0] = 1;
  std::memcpy(out.data() + 1, groupId.data(), kGroupIdBytes);
  putU32be(out.data() + 17, epoch);
  std::memcpy(out.data() + 21, messageId.data(), kGroupMessageIdBytes);
  if (!piece.empty()) std::memcpy(out.data() + kGroupTextHeadBytes, piece.data(), piece.size());
  return out;
}

GroupTextResult openGroupText(const GroupMap& groups, ByteView me, ByteView from, ByteView b) {
  if (b.size() < kGroupTextHeadBytes || b[0] != 1) return {};
  std::string id = toHex(b.subspan(1, kGroupIdBytes));
  std::uint32_t epoch = readU32be(b, 17);
  auto it = groups.find(id);
  if (it == groups.end()) return {GroupTextStatus::Pending, std::nullopt};
  const GroupRecord& g = it->second;
  if (epoch > g.state.epoch) {
    if (g.left) return {};
    return {GroupTextStatus::Pending, std::nullopt};
  }
  auto members = g.epochs.find(epoch);
  if (members == g.epochs.end() || !listed(members->second, toHex(from)) || !listed(members->second, toHex(me)))
    return {};
  OpenedGroupText t;
  t.groupId = Bytes(b.begin() + 1, b.begin() + 17);
  t.epoch = epoch;
  t.msgId = Bytes(b.begin() + 21, b.begin() + 37);
  t.text = Bytes(b.begin() + kGroupTextHeadBytes, b.end());
  t.olderEpoch = epoch < g.state.epoch;
  return {GroupTextStatus::Opened, std::move(t)};
}

FanOut groupFanOut(const GroupRecord& group, ByteView me, const SessionLookup& sessionFor, std::uint8_t kind,
                   ByteView content, const RandomSource& rng, const std::vector<GroupMember>* recipients) {
  if (group.left) throw std::logic_error("not a member");
  if (content.size() > kRatchetContentMax) frameContent(kind, content, kBodyFrameBytes);  // throws the limit error
  FanOut out;
  for (const auto& member : recipients ? *recipients : group.state.members) {
    if (bytesEqual(member.ownerPub, me)) continue;
    Session* s = sessionFor(toHex(member.ownerPub));
    if (s && s->cks)
      out.sent.push_back({member, ratchetEncrypt(*s, kind, content, rng)});
    else
      out.missing.push_back(member);
  }
  return out;
}

}  // namespace quillet::protocol
