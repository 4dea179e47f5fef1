#include "client/protocol/content.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace quillet::protocol {

bool firstContactKind(std::uint8_t kind) {
  return kind == kKindText || kind == kKindGroupState || kind == kKindGroupText;
}

std::vector<std::string> chunkText(std::string_view input, std::size_t maxBytes) {
  std::string text = decodeUtf8(view(input));
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;  // valid UTF-8 after decoding
    if (!piece.empty() && piece.size() + len > maxBytes) pieces.push_back(std::exchange(piece, {}));
    piece.append(text, i, len);
    i += len;
  }
  if (!piece.empty() || pieces.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

Bytes encodeSettings(const Settings& s) {
  std::uint8_t flags = (s.timerOff ? 1 : 0) | (s.screenshotProtection ? 2 : 0);
  if (s.groupId && s.groupId->size() != 16) throw std::invalid_argument("group id must be 16 bytes");
  if (s.version == 1) {
    if (s.groupId) throw std::invalid_argument("version 1 settings have no group context");
    Bytes out(6);
    out[0] = 1;
    putU32be(out.data() + 1, s.epoch);
    out[5] = flags;
    return out;
  }
  if (s.version != 2) throw std::invalid_argument("unknown settings version");
  Bytes out(s.groupId ? 23 : 7, 0);
  out[0] = 2;
  putU32be(out.data() + 1, s.epoch);
  out[5] = s.groupId ? 1 : 0;
  if (s.groupId) std::memcpy(out.data() + 6, s.groupId->data(), 16);
  out.back() = flags;
  return out;
}

std::optional<Settings> decodeSettings(ByteView b) {
  if (b.empty()) return std::nullopt;
  Settings s;
  if (b[0] == 1) {
    if (b.size() != 6) return std::nullopt;
    s.version = 1;
  } else if (b[0] == 2) {
    if (b.size() < 7 || b[5] > 1 || b.size() != 7u + 16u * b[5]) return std::nullopt;
    s.version = 2;
    if (b[5] == 1) s.groupId = Bytes(b.begin() + 6, b.begin() + 22);
  } else {
    return std::nullopt;
  }
  std::uint8_t flags = b.back();
  if (flags & ~3u) return std::nullopt;
  s.epoch = readU32be(b, 1);
  s.timerOff = flags & 1;
  s.screenshotProtection = flags & 2;
  return s;
}

EffectiveSettings effectiveSettings(const std::vector<std::optional<Settings>>& members) {
  EffectiveSettings e;
  bool allOff = !members.empty();
  for (const auto& m : members) {
    if (!m || !m->timerOff) allOff = false;
    if (m && m->screenshotProtection) e.screenshotProtection = true;
  }
  e.timerSeconds = allOff ? 0 : kDisappearingSeconds;
  return e;
}

Bytes encodeNotice(const Notice& n) {
  if (n.event < 1 || n.event > 3) throw std::invalid_argument("unknown notice event");
  if (n.groupId && n.groupId->size() != 16) throw std::invalid_argument("group id must be 16 bytes");
  Bytes out(n.groupId ? 23 : 7, 0);
  out[0] = 1;
  out[1] = n.groupId ? 1 : 0;
  std::size_t at = 2;
  if (n.groupId) {
    std::memcpy(out.data() + 2, n.groupId->data(), 16);
    at = 18;
  }
  out[at] = n.event;
  putU32be(out.data() + at + 1, n.time);
  return out;
}

Bytes encodeNotice(std::optional<ByteView> groupId, std::uint8_t event, std::int64_t timeSeconds) {
  Notice n;
  if (groupId) n.groupId = Bytes(groupId->begin(), groupId->end());
  n.event = event;
  n.time = static_cast<std::uint32_t>(static_cast<std::uint64_t>(timeSeconds));  // modulo 2^32
  return encodeNotice(n);
}

std::optional<Notice> decodeNotice(ByteView b) {
  if (b.size() < 7 || b[0] != 1 || b[1] > 1 || b.size() != 7u + 16u * b[1]) return std::nullopt;
  Notice n;
  std::size_t at = 2;
  if (b[1] == 1) {
    n.groupId = Bytes(b.begin() + 2, b.begin() + 18);
    at = 18;
  }
  n.event = b[at];
  if (n.event < 1 || n.event > 3) return std::nullopt;
  n.time = readU32be(b, at + 1);
  return n;
}

bool validAnnouncedName(std::string_view name) {
  if (name.empty() || name.size() > 20) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Bytes encodeNameAnnouncement(std::string_view name) {
  if (!validAnnouncedName(name)) throw std::invalid_argument("not a valid name");
  Bytes out(2 + name.size());
  out[0] = 1;
  out[1] = static_cast<std::uint8_t>(name.size());
  std::memcpy(out.data() + 2, name.data(), name.size());
  return out;
}

std::optional<std::string> decodeNameAnnouncement(ByteView b) {
  if (b.size() < 3 || b[0] != 1 || b.size() != 2u + b[1]) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(b.data() + 2), b[1]);
  if (!validAnnouncedName(name)) return std::nullopt;
  return name;
}

}  // namespace quillet::protocol
