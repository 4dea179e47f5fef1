// Ratchet sessions: a Diffie-Hellman ratchet over X25519 with symmetric
// sending and receiving chains and skipped message keys; tag chains that give
// every slot a one-time tag and header key, watched through a window of 64
// indices; and post-quantum epochs, in which one side offers a fresh ML-KEM-768
// key inside the session and the shared secret is mixed into the root key and
// both tag keys.
//
// These are pure transformations of a Session. Storage, choosing which session
// to try, and sending the answers produced here are the engine's. Nothing here
// reads the clock or the system's randomness: both come in as arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/protocol/bytes.h"
#include "client/protocol/crypto.h"
#include "client/protocol/cursor.h"

namespace quillet::protocol {

inline constexpr std::size_t kTagWindow = 64;
inline constexpr std::int64_t kMaxSkip = 1000;
inline constexpr std::int64_t kSkippedKeyLifetimeMs = 604'800'000;  // 7 days
inline constexpr std::int64_t kRekeyMessages = 50;
inline constexpr std::int64_t kRekeyIntervalMs = 86'400'000;  // 24 hours
inline constexpr std::size_t kHeaderBytes = 48;
inline constexpr std::size_t kEncryptedHeaderOffset = 49;
inline constexpr std::size_t kEncryptedHeaderBytes = 64;
inline constexpr std::size_t kBodyOffset = 113;
inline constexpr std::size_t kBodyFrameBytes = 1407;
inline constexpr std::size_t kKemOfferBytes = 1189;
inline constexpr std::size_t kKemAnswerBytes = 1109;

struct PqOffer {
  std::uint32_t epoch = 0;
  Bytes seed;  // 64 bytes: the whole offered key pair is regenerated from it
  bool operator==(const PqOffer&) const = default;
};

struct PqSecret {
  std::uint32_t epoch = 0;
  Bytes ss;  // 32 bytes
  bool mixOnSend = false;
  bool operator==(const PqSecret&) const = default;
};

// The receiving tag chain in use before the last switch.
struct PrevIn {
  Bytes tkr;
  std::uint32_t tagIn = 0;
  std::vector<std::uint32_t> seenIn;
  bool operator==(const PrevIn&) const = default;
};

// A message key skipped over: `id` is toHex(peer ratchet key) + ":" + number.
struct SkippedKey {
  std::string id;
  Bytes key;
  std::int64_t at = 0;  // ms when stored
  bool operator==(const SkippedKey&) const = default;
};

// Slot tags already derived from a session's receiving tag keys: one run of
// consecutive indices per key. Held with the session in memory only (never
// stored, never compared) so that receiving a message derives the one tag that
// enters the window instead of the whole window. A run is used only under the
// key it was derived from, so a memo that no longer fits its session costs
// digests, never a wrong tag.
struct TagMemo {
  struct Run {
    Bytes key;
    std::uint32_t from = 0;
    Bytes tags;  // 16 bytes per index, from `from` on
  };
  std::vector<Run> runs;
};

struct Session {
  Bytes ad;  // 64: initiator's identity X25519 key || responder's
  Bytes rk;
  KeyPair dhs;
  std::optional<Bytes> dhr;
  std::optional<Bytes> cks;
  std::optional<Bytes> ckr;
  std::uint32_t ns = 0, nr = 0, pn = 0;
  Bytes tks, tkr;
  std::uint32_t tagOut = 0, tagIn = 0;
  std::vector<std::uint32_t> seenIn;
  // Stored as the two maps `skipped` and `skippedAt`, in this order.
  std::vector<SkippedKey> skipped;
  // Whether `skippedAt` was ever written: a new session has none until its
  // first skipped key. Kept so a stored session round-trips exactly.
  bool hasSkippedAt = false;
  bool initiator = false;
  std::uint32_t pqEpoch = 0;
  std::optional<PqOffer> pqOffer;
  std::optional<PqSecret> pqSecret;
  std::optional<Bytes> tkrNext;
  std::optional<PrevIn> prevIn;
  std::int64_t pqMsgs = 0;
  std::int64_t pqAt = 0;
  TagMemo tagMemo;  // not stored
};

bool operator==(const Session& a, const Session& b);

enum class TagChain { Cur, Next, Prev };

struct TagWindowEntry {
  std::uint32_t index = 0;
  Bytes tag;
  TagChain chain = TagChain::Cur;
};

// The tags a session expects next: up to 64 on "cur" (skipping indices already
// received), then 64 on "next" when a post-quantum secret is pending, then up
// to 64 on "prev" after a switch. At most 192 entries. Tags in the session's
// memo are reused.
std::vector<TagWindowEntry> tagWindow(const Session& s);

// Derives the tags of the session's window into its memo (reusing what the
// memo holds), so that tagWindow and ratchetDecrypt derive none. ratchetDecrypt
// does this for the sessions it advances.
void memoTagWindow(Session& s);

// Builds a ratchet slot carrying the content and advances the session. Throws
// std::invalid_argument "no sending chain" when the session cannot send, and
// the framing error "content too long: N > 1404"; the session is unchanged then.
Bytes ratchetEncrypt(Session& s, std::uint8_t kind, ByteView content, const RandomSource& rng = systemRandom());

struct Decrypted {
  std::uint8_t kind = 0;
  Bytes content;
  std::optional<Bytes> kemAnswer;  // a kind-5 content to send back
};

// Reads a ratchet slot. On success the session advances and the content comes
// back; on any failure nothing comes back, the reason goes to `why` (see
// cursor.h), and the session is unchanged except that skipped keys older than
// 7 days are dropped. `window`, when given, must be tagWindow(s) as it is now
// (the engine caches it). The advanced session's tag memo covers its new
// window. Never throws for bad input.
std::optional<Decrypted> ratchetDecrypt(Session& s, ByteView slot, std::int64_t nowMs,
                                        const RandomSource& rng = systemRandom(),
                                        const std::vector<TagWindowEntry>* window = nullptr,
                                        DecodeError* why = nullptr);

// True when no exchange is under way and 50 slots have passed or 24 hours.
bool rekeyDue(const Session& s, std::int64_t nowMs);

// Starts a post-quantum exchange: returns the offer content (kind 5). Throws
// std::logic_error "previous KEM step not finished" while a secret is pending.
Bytes makeKemOffer(Session& s, std::int64_t nowMs, const RandomSource& rng = systemRandom());

// Applies a received kind-5 content to a session (ratchetDecrypt calls it).
// Returns the answer to send for an accepted offer, and nothing for an
// accepted answer. Content that is malformed or does not match the session's
// state changes nothing; `why` then holds the reason, and None when the
// content was applied.
std::optional<Bytes> handleKemControl(Session& s, ByteView content, std::int64_t nowMs,
                                      const RandomSource& rng = systemRandom(), DecodeError* why = nullptr);

// Drops skipped keys stored 7 days or more before now.
void expireSkippedKeys(Session& s, std::int64_t nowMs);

Bytes headerKey(ByteView tagKey, std::uint32_t index);
Bytes pqTagKey(ByteView tagKey, ByteView ss);
Bytes offerHash(ByteView kemPublicKey);

}  // namespace quillet::protocol
