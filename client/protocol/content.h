// Content payloads: the kinds a slot can carry, cutting texts into pieces,
// conversation settings and how members' settings combine, screen notices and
// name announcements. Group payloads live in group.h and post-quantum control
// payloads in ratchet.h.
//
// Decoders take bytes from peers: they return nothing for malformed input,
// with the reason in `why` when given (see cursor.h), and never throw.
// Encoders throw std::invalid_argument for caller mistakes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/protocol/bytes.h"
#include "client/protocol/cursor.h"

namespace quillet::protocol {

enum ContentKind : std::uint8_t {
  kKindText = 1,
  kKindGroupState = 3,
  kKindGroupText = 4,
  kKindPqControl = 5,
  kKindSettings = 6,
  kKindScreenNotice = 7,
  kKindNameAnnouncement = 8,
};

inline constexpr std::size_t kRatchetContentMax = 1404;        // in a ratchet slot
inline constexpr std::size_t kFirstContactContentMax = 242;    // in a first contact
inline constexpr std::int64_t kDisappearingSeconds = 108'000;  // 30 hours

// True for the kinds that may ride inside a first contact (1, 3, 4).
bool firstContactKind(std::uint8_t kind);

// Cuts a UTF-8 text into pieces of at most maxBytes bytes each, never inside a
// code point. An empty text gives one empty piece. Invalid UTF-8 is first
// decoded with replacement characters, so every piece is valid UTF-8.
std::vector<std::string> chunkText(std::string_view text, std::size_t maxBytes);

struct Settings {
  int version = 2;
  std::uint32_t epoch = 0;
  std::optional<Bytes> groupId;  // 16 bytes
  bool timerOff = false;
  bool screenshotProtection = false;
  bool operator==(const Settings&) const = default;
};
// Throws "version 1 settings have no group context" for version 1 with a group
// id, and std::invalid_argument for another version or a group id not of 16 bytes.
Bytes encodeSettings(const Settings& s);
std::optional<Settings> decodeSettings(ByteView bytes, DecodeError* why = nullptr);

struct EffectiveSettings {
  std::int64_t timerSeconds = kDisappearingSeconds;
  bool screenshotProtection = false;
  bool operator==(const EffectiveSettings&) const = default;
};
// Over every member of a conversation (this identity included), each with its
// latest settings or none: the timer is off only when every member switched it
// off; protection is on when any member switched it on.
EffectiveSettings effectiveSettings(const std::vector<std::optional<Settings>>& members);

// True while a message that arrived at `arrivedMs` is kept under the timer.
inline bool retained(std::int64_t arrivedMs, std::int64_t timerSeconds, std::int64_t nowMs) {
  return timerSeconds == 0 || nowMs - arrivedMs < timerSeconds * 1000;
}

enum NoticeEvent : std::uint8_t { kScreenshot = 1, kPossibleScreenshot = 2, kScreenRecording = 3 };
struct Notice {
  std::optional<Bytes> groupId;  // 16 bytes
  std::uint8_t event = kScreenshot;
  std::uint32_t time = 0;  // whole seconds, modulo 2^32
  bool operator==(const Notice&) const = default;
};
// Throws "unknown notice event" for an event outside 1..3.
Bytes encodeNotice(const Notice& n);
// The same with the time taken from seconds since the epoch, modulo 2^32.
Bytes encodeNotice(std::optional<ByteView> groupId, std::uint8_t event, std::int64_t timeSeconds);
std::optional<Notice> decodeNotice(ByteView bytes, DecodeError* why = nullptr);

// Names of the registry: ^[a-z0-9-]{1,20}$.
bool validAnnouncedName(std::string_view name);
// Throws "not a valid name" when the name does not match.
Bytes encodeNameAnnouncement(std::string_view name);
std::optional<std::string> decodeNameAnnouncement(ByteView bytes, DecodeError* why = nullptr);

}  // namespace quillet::protocol
