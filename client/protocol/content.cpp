/*
 * Builds and parses the content payloads a slot can carry: text pieces, conversation settings,
 * screen notices and name announcements. Each encoder writes a one-byte version and then fixed
 * fields through ByteWriter, and throws on caller mistakes. Each decoder reads the same fields in
 * the same order through ByteReader, refuses leftover bytes, and only then checks field values, so
 * a wrong length is reported before a bad value. effectiveSettings folds the decoded settings of
 * every member into the timer and protection that apply to the conversation.
 */
#include "client/protocol/content.h"

#include <stdexcept>
#include <utility>

namespace quillet::protocol {

bool firstContactKind(std::uint8_t kind) {
  return kind == kKindText || kind == kKindGroupState || kind == kKindGroupText;
}

std::vector<std::string> chunkText(std::string_view input, std::size_t maxBytes) {
  // Decoding first means every byte in text starts or continues a well-formed sequence, which the
  // lead-byte length test below relies on.
  std::string text = decodeUtf8(view(input));
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: below 0x80 is ASCII, below 0xE0 two bytes, below
    // 0xF0 three, otherwise four; continuation bytes are never met here because i always lands on
    // a lead byte.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;  // valid UTF-8 after decoding
    // A piece is flushed only when it already holds something, so a code point longer than
    // maxBytes still goes into a piece of its own instead of looping forever.
    if (!piece.empty() && piece.size() + len > maxBytes) pieces.push_back(std::exchange(piece, {}));
    piece.append(text, i, len);
    i += len;
  }
  // An empty text leaves pieces empty, so one empty piece is pushed; otherwise only a non-empty
  // tail is added.
  if (!piece.empty() || pieces.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

Bytes encodeSettings(const Settings& s) {
  // Bit 0 is timerOff and bit 1 is screenshotProtection; decodeSettings refuses any other bit.
  std::uint8_t flags = (s.timerOff ? 1 : 0) | (s.screenshotProtection ? 2 : 0);
  if (s.groupId && s.groupId->size() != 16) throw std::invalid_argument("group id must be 16 bytes");
  if (s.version == 1) {
    if (s.groupId) throw std::invalid_argument("version 1 settings have no group context");
    // Version 1 layout is version, 4-byte epoch, flags: 6 bytes, with no room for a group id.
    ByteWriter w(6);
    w.writeU8(1).writeU32(s.epoch).writeU8(flags);
    return w.take();
  }
  if (s.version != 2) throw std::invalid_argument("unknown settings version");
  // Version 2 layout is version, epoch, a 0/1 group byte, the 16-byte id when present, flags: 7
  // bytes without a group, 23 with one.
  ByteWriter w(23);
  w.writeU8(2).writeU32(s.epoch).writeU8(s.groupId ? 1 : 0);
  if (s.groupId) w.writeSpan(*s.groupId);
  w.writeU8(flags);
  return w.take();
}

std::optional<Settings> decodeSettings(ByteView b, DecodeError* why) {
  clearDecodeError(why);
  ByteReader r(b);
  Settings s;
  std::uint8_t version = 0, flags = 0;
  if (!r.readU8(version)) return decodeFailure(why, DecodeError::Truncated);
  if (version != 1 && version != 2) return decodeFailure(why, DecodeError::BadVersion);
  s.version = version;
  if (!r.readU32(s.epoch)) return decodeFailure(why, DecodeError::Truncated);
  if (version == 2) {
    std::uint8_t hasGroup = 0;
    if (!r.readU8(hasGroup)) return decodeFailure(why, DecodeError::Truncated);
    if (hasGroup > 1) return decodeFailure(why, DecodeError::BadValue);
    ByteView groupId;
    if (hasGroup == 1) {
      if (!r.readSpan(16, groupId)) return decodeFailure(why, DecodeError::Truncated);
      s.groupId = Bytes(groupId.begin(), groupId.end());
    }
  }
  // Trailing bytes are checked before the flag bits, so a group byte of 0 followed by 16 id bytes
  // reads an id byte as flags but fails as TrailingBytes, not BadValue.
  if (!r.readU8(flags)) return decodeFailure(why, DecodeError::Truncated);
  if (!r.empty()) return decodeFailure(why, DecodeError::TrailingBytes);
  if (flags & ~3u) return decodeFailure(why, DecodeError::BadValue);
  s.timerOff = flags & 1;
  s.screenshotProtection = flags & 2;
  return s;
}

EffectiveSettings effectiveSettings(const std::vector<std::optional<Settings>>& members) {
  EffectiveSettings e;
  // An empty member list starts false, so it keeps the default timer rather than switching it off.
  bool allOff = !members.empty();
  for (const auto& m : members) {
    // A member with no settings counts as timer on, so one unknown member keeps messages
    // disappearing.
    if (!m || !m->timerOff) allOff = false;
    if (m && m->screenshotProtection) e.screenshotProtection = true;
  }
  e.timerSeconds = allOff ? 0 : kDisappearingSeconds;
  return e;
}

Bytes encodeNotice(const Notice& n) {
  if (n.event < 1 || n.event > 3) throw std::invalid_argument("unknown notice event");
  if (n.groupId && n.groupId->size() != 16) throw std::invalid_argument("group id must be 16 bytes");
  // Layout is version 1, a 0/1 group byte, the 16-byte id when present, event, 4-byte time: 7 or
  // 23 bytes.
  ByteWriter w(23);
  w.writeU8(1).writeU8(n.groupId ? 1 : 0);
  if (n.groupId) w.writeSpan(*n.groupId);
  w.writeU8(n.event).writeU32(n.time);
  return w.take();
}

Bytes encodeNotice(std::optional<ByteView> groupId, std::uint8_t event, std::int64_t timeSeconds) {
  Notice n;
  if (groupId) n.groupId = Bytes(groupId->begin(), groupId->end());
  n.event = event;
  // Going through uint64 keeps the low 32 bits: 0x1'0000'0005 becomes 5, and -1 becomes
  // 0xFFFFFFFF.
  n.time = static_cast<std::uint32_t>(static_cast<std::uint64_t>(timeSeconds));  // modulo 2^32
  return encodeNotice(n);
}

std::optional<Notice> decodeNotice(ByteView b, DecodeError* why) {
  clearDecodeError(why);
  ByteReader r(b);
  Notice n;
  std::uint8_t version = 0, hasGroup = 0;
  if (!r.readU8(version)) return decodeFailure(why, DecodeError::Truncated);
  if (version != 1) return decodeFailure(why, DecodeError::BadVersion);
  if (!r.readU8(hasGroup)) return decodeFailure(why, DecodeError::Truncated);
  if (hasGroup > 1) return decodeFailure(why, DecodeError::BadValue);
  if (hasGroup == 1) {
    ByteView groupId;
    if (!r.readSpan(16, groupId)) return decodeFailure(why, DecodeError::Truncated);
    n.groupId = Bytes(groupId.begin(), groupId.end());
  }
  if (!r.readU8(n.event) || !r.readU32(n.time)) return decodeFailure(why, DecodeError::Truncated);
  if (!r.empty()) return decodeFailure(why, DecodeError::TrailingBytes);
  // The event range is checked only after the length is known to be exact, matching encodeNotice's
  // 1..3.
  if (n.event < 1 || n.event > 3) return decodeFailure(why, DecodeError::BadValue);
  return n;
}

bool validAnnouncedName(std::string_view name) {
  // Only 1 to 20 bytes of lowercase ASCII letters, digits and '-' pass; any byte of a multi-byte
  // character fails the loop.
  if (name.empty() || name.size() > 20) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Bytes encodeNameAnnouncement(std::string_view name) {
  if (!validAnnouncedName(name)) throw std::invalid_argument("not a valid name");
  // One version byte, one length byte, then the name; "lvabc" gives 7 bytes.
  ByteWriter w(2 + name.size());
  w.writeU8(1).writeU8Prefixed(view(name));
  return w.take();
}

std::optional<std::string> decodeNameAnnouncement(ByteView b, DecodeError* why) {
  clearDecodeError(why);
  ByteReader r(b);
  std::uint8_t version = 0;
  ByteView field;
  if (!r.readU8(version)) return decodeFailure(why, DecodeError::Truncated);
  if (version != 1) return decodeFailure(why, DecodeError::BadVersion);
  if (!r.readU8Prefixed(field)) return decodeFailure(why, DecodeError::Truncated);
  if (!r.empty()) return decodeFailure(why, DecodeError::TrailingBytes);
  std::string name(reinterpret_cast<const char*>(field.data()), field.size());
  // The name is checked after the framing, so an empty or upper-case name inside a well-formed
  // frame is BadValue.
  if (!validAnnouncedName(name)) return decodeFailure(why, DecodeError::BadValue);
  return name;
}

}  // namespace quillet::protocol
