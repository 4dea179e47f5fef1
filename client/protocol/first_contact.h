// First contact: one slot that starts a ratchet session with someone we have
// no session with, from nothing but their published bundle. Three X25519
// agreements and one ML-KEM-768 encapsulation make the master secret; the
// slot names the sender, whom the recipient checks against the name registry
// (through the caller's resolver) before accepting anything.
//
// Also here: the replay guard, the rule that settles two crossing first
// contacts, and sending a payload of any size to someone without a session.
// Looking names up, storing sessions and the replay map are the engine's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/protocol/bytes.h"
#include "client/protocol/content.h"
#include "client/protocol/cursor.h"
#include "client/protocol/identity.h"
#include "client/protocol/ratchet.h"

namespace quillet::protocol {

inline constexpr std::size_t kNameFieldBytes = 21;
inline constexpr std::size_t kFirstContactFrameBytes = 245;
inline constexpr std::size_t kOuterPlaintextBytes = 383;

// The 21-byte name field: length, UTF-8 name, zero fill. Throws
// std::invalid_argument("bad name") for an empty name or one over 20 bytes.
Bytes nameField(std::string_view name);
// Reads a 21-byte name field from the reader and gives the name as UTF-8,
// invalid sequences replaced. Nothing when fewer than 21 bytes are left
// (Truncated) or the length is not 1..20 (BadValue). The fill after the name
// is not checked.
std::optional<std::string> readNameField(ByteReader& r, DecodeError* why = nullptr);

struct StartedFirstContact {
  Bytes payload;    // the 1536-byte slot
  Session session;  // the initiator's session; it can send at once
};

// Builds a first contact of the given kind (1, 3 or 4) to the owner of the
// bundle. Throws std::invalid_argument with "kind not allowed in a first
// contact", "bad name", "content too long: N > 242", and DhRefused when the
// bundle holds a refused X25519 key.
StartedFirstContact startFirstContact(const Identity& me, std::string_view myName, const VerifiedBundle& bundle,
                                      ByteView content, std::int64_t nowMs, std::uint8_t kind = kKindText,
                                      const RandomSource& rng = systemRandom());

struct ResolvedKeys {
  Bytes ownerPub;
  Bytes idXPub;
};
// Given the exact claimed sender name, the owner and identity keys that the
// registry and the name's bundle give, or nothing.
using NameResolver = std::function<std::optional<ResolvedKeys>(const std::string& name)>;

struct OpenedFirstContact {
  std::string from;  // the sender's name
  std::uint8_t kind = 0;
  Bytes text;       // the content bytes
  Session session;  // the responder's session, already one ratchet step on
  std::uint32_t spkId = 0;
};

// Opens a first contact with our candidate prekeys (current first, then the
// retired ones). Nothing for anything that does not check out, with the reason
// in `why` (see cursor.h); never throws.
std::optional<OpenedFirstContact> openFirstContact(const Identity& me, const std::vector<Prekey>& candidates,
                                                   ByteView slot, const NameResolver& resolve, std::int64_t nowMs,
                                                   const RandomSource& rng = systemRandom(),
                                                   DecodeError* why = nullptr);

// First-contact tag hex -> number of the prekey that opened it.
using ReplayMap = std::map<std::string, std::uint32_t>;

enum class AcceptStatus { Rejected, Replay, Accepted };
struct AcceptResult {
  AcceptStatus status = AcceptStatus::Rejected;
  std::optional<OpenedFirstContact> contact;  // set when Accepted
};
// openFirstContact behind the replay guard: a tag already in the map is a
// replay and is not opened; an accepted one is recorded. `why` holds the
// reason of a Rejected result, None otherwise.
AcceptResult acceptFirstContact(ReplayMap& seen, const Identity& me, const std::vector<Prekey>& candidates,
                                ByteView slot, const NameResolver& resolve, std::int64_t nowMs,
                                const RandomSource& rng = systemRandom(), DecodeError* why = nullptr);

enum class TagOrder { Sent, Received };
// Sent when our tag is smaller at the first differing byte. Throws
// std::logic_error("identical first-contact tags") for equal tags.
TagOrder compareFirstContactTags(ByteView ownTag, ByteView theirTag);

enum class SessionChoice { KeepCurrent, UseNew };
// When a first contact arrives from someone we already have a session with:
// keep ours only if we started it, it never received, and our tag is smaller.
SessionChoice chooseSession(const Session& current, ByteView currentTag, ByteView newTag);

struct FirstContactPayloads {
  std::vector<Bytes> payloads;  // one or two slots, in sending order
  Session session;
};
// Carries content of any kind and size to someone without a session: inside
// the first contact when it fits and the kind may ride there, otherwise an
// empty-text first contact followed by a ratchet slot.
FirstContactPayloads firstContactWithPayload(const Identity& me, std::string_view myName, const VerifiedBundle& bundle,
                                             std::uint8_t kind, ByteView content, std::int64_t nowMs,
                                             const RandomSource& rng = systemRandom());

}  // namespace quillet::protocol
