// Keys and ids of the engine's domain: an owner key, a group id, a
// conversation id, and who sent a message. Each holds its bytes and keeps
// its text form (lowercase hex, as stored and as the bridge shows it) at
// hand, so the engine compares and looks up by value and converts only where
// text comes in or goes out.
//
// Text is read with parse(), which yields nothing unless the text is the
// key's hex (capitals read as the same key): the stored form and a bridge
// argument may be damaged or hostile, and a malformed key must be refused
// rather than read as some other key. A default-constructed key is unset (empty text, no bytes).
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/protocol/bytes.h"
#include "client/protocol/group.h"

namespace quillet::engine {

// True when `text` is exactly n lowercase hex digits.
inline bool isLowerHex(std::string_view text, std::size_t n) {
  if (text.size() != n) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A key of N bytes, known by its lowercase hex. Tag keeps the kinds apart.
template <std::size_t N, class Tag>
class FixedKey {
 public:
  static constexpr std::size_t kBytes = N;

  FixedKey() = default;
  // Nothing unless `b` is N bytes.
  static std::optional<FixedKey> fromBytes(protocol::ByteView b) {
    if (b.size() != N) return std::nullopt;
    return FixedKey(protocol::toHex(b));
  }
  // The key of bytes already known to be N long (a member of a parsed group
  // state, the own identity); unset when they are not.
  static FixedKey of(protocol::ByteView b) { return fromBytes(b).value_or(FixedKey()); }
  // Nothing unless `hex` is N bytes in hex. Capitals name the same key: an
  // older command line stored a blocked key as it was typed, and that
  // profile must still open.
  static std::optional<FixedKey> parse(std::string_view hex) {
    std::string lower = protocol::asciiLower(hex);
    if (!isLowerHex(lower, 2 * N)) return std::nullopt;
    return FixedKey(std::move(lower));
  }

  bool empty() const { return hex_.empty(); }
  const std::string& hex() const { return hex_; }
  // The bytes (none when unset).
  protocol::ByteView bytes() const { return empty() ? protocol::ByteView() : protocol::ByteView(bytes_.data(), N); }
  protocol::Bytes toBytes() const { return protocol::Bytes(bytes().begin(), bytes().end()); }
  bool is(protocol::ByteView b) const { return !empty() && protocol::bytesEqual(b, bytes()); }

  bool operator==(const FixedKey& o) const { return hex_ == o.hex_; }
  auto operator<=>(const FixedKey& o) const { return hex_ <=> o.hex_; }

 private:
  explicit FixedKey(std::string hex) : hex_(std::move(hex)) {
    protocol::Bytes b = protocol::fromHex(hex_);
    std::copy(b.begin(), b.end(), bytes_.begin());
  }
  std::string hex_;
  std::array<std::uint8_t, N> bytes_{};
};

struct OwnerKeyTag;
struct GroupIdTag;
// An owner's BIP-340 x-only public key: the person a contact, session or
// direct conversation is about.
using OwnerKey = FixedKey<32, OwnerKeyTag>;
// A group's id.
using GroupId = FixedKey<protocol::kGroupIdBytes, GroupIdTag>;

// Whose message: this user ("me" as text) or an owner.
class Sender {
 public:
  Sender() = default;
  Sender(const OwnerKey& owner) : owner_(owner) {}  // NOLINT: an owner is a sender
  static Sender me() {
    Sender s;
    s.me_ = true;
    return s;
  }
  static std::optional<Sender> parse(std::string_view text) {
    if (text == "me") return me();
    auto k = OwnerKey::parse(text);
    if (!k) return std::nullopt;
    return Sender(*k);
  }

  bool isMe() const { return me_; }
  // The owner when not this user.
  const OwnerKey* owner() const { return me_ ? nullptr : &owner_; }
  std::string text() const { return me_ ? std::string("me") : owner_.hex(); }

  bool operator==(const Sender&) const = default;
  bool operator==(const OwnerKey& k) const { return !me_ && owner_ == k; }

 private:
  bool me_ = false;
  OwnerKey owner_;
};

// A conversation's id: "d:" and the peer's owner key, or "g:" and the group id.
class ConvoId {
 public:
  ConvoId() = default;
  static ConvoId direct(const OwnerKey& peer) { return ConvoId("d:" + peer.hex()); }
  static ConvoId group(const GroupId& group) { return ConvoId("g:" + group.hex()); }
  static std::optional<ConvoId> parse(std::string_view text) {
    // Built from the parsed key, so that a capital names the same
    // conversation rather than a second one.
    std::string_view rest = text.size() >= 2 ? text.substr(2) : std::string_view();
    if (text.starts_with("d:"))
      if (auto peer = OwnerKey::parse(rest)) return direct(*peer);
    if (text.starts_with("g:"))
      if (auto group = GroupId::parse(rest)) return ConvoId::group(*group);
    return std::nullopt;
  }

  bool empty() const { return text_.empty(); }
  bool isDirect() const { return text_.starts_with("d:"); }
  bool isGroup() const { return text_.starts_with("g:"); }
  // The peer of a direct conversation, the group of a group one.
  std::optional<OwnerKey> peer() const { return isDirect() ? OwnerKey::parse(text_.substr(2)) : std::nullopt; }
  std::optional<GroupId> groupId() const { return isGroup() ? GroupId::parse(text_.substr(2)) : std::nullopt; }
  const std::string& text() const { return text_; }

  bool operator==(const ConvoId&) const = default;
  auto operator<=>(const ConvoId&) const = default;

 private:
  explicit ConvoId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The text form of each, for the stored encoding and for messages. Plain
// text keys are their own form.
inline const std::string& keyText(const std::string& k) { return k; }
template <std::size_t N, class Tag>
const std::string& keyText(const FixedKey<N, Tag>& k) {
  return k.hex();
}
inline const std::string& keyText(const ConvoId& c) { return c.text(); }
inline std::string keyText(const Sender& s) { return s.text(); }

// Reads the text form; false for text that is not the canonical form.
inline bool parseKey(std::string_view text, std::string& out) {
  out.assign(text);
  return true;
}
template <std::size_t N, class Tag>
bool parseKey(std::string_view text, FixedKey<N, Tag>& out) {
  auto k = FixedKey<N, Tag>::parse(text);
  if (k) out = std::move(*k);
  return k.has_value();
}
inline bool parseKey(std::string_view text, ConvoId& out) {
  auto k = ConvoId::parse(text);
  if (k) out = std::move(*k);
  return k.has_value();
}
inline bool parseKey(std::string_view text, Sender& out) {
  auto k = Sender::parse(text);
  if (k) out = std::move(*k);
  return k.has_value();
}

}  // namespace quillet::engine

template <std::size_t N, class Tag>
struct std::hash<quillet::engine::FixedKey<N, Tag>> {
  std::size_t operator()(const quillet::engine::FixedKey<N, Tag>& k) const noexcept {
    return std::hash<std::string>{}(k.hex());
  }
};
template <>
struct std::hash<quillet::engine::ConvoId> {
  std::size_t operator()(const quillet::engine::ConvoId& c) const noexcept {
    return std::hash<std::string>{}(c.text());
  }
};
