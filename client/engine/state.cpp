/*
 * Converts settings between their stored record and the protocol form, formats UTC times, builds
 * the state for a new account, and turns the state into tagged bytes and back.
 */
#include "client/engine/state.h"

#include <algorithm>
#include <ctime>

#include "client/protocol/tagged.h"

namespace quillet::engine {

// A linear search over the watched hex tags.
bool Watch::contains(const std::string& hex) const { return std::find(hexes.begin(), hexes.end(), hex) != hexes.end(); }

protocol::Settings SettingsRecord::settings() const {
  protocol::Settings s;
  s.version = static_cast<int>(version);
  s.epoch = static_cast<std::uint32_t>(epoch);
  if (groupId) s.groupId = *groupId;
  s.timerOff = timerOff;
  s.screenshotProtection = screenshotProtection;
  return s;
}

SettingsRecord SettingsRecord::from(const protocol::Settings& s) {
  SettingsRecord r;
  r.version = s.version;
  r.epoch = s.epoch;
  if (s.groupId) r.groupId = *s.groupId;
  r.timerOff = s.timerOff;
  r.screenshotProtection = s.screenshotProtection;
  return r;
}

// Milliseconds are truncated to whole seconds. strftime returns 0 when the text would not fit in
// 64 bytes, which gives an empty string.
std::string utcText(std::int64_t ms, const char* format) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

State initialState(SecretText mnemonic, Bytes seed, std::int64_t nowMs) {
  State s;
  s.mnemonic = std::move(mnemonic);
  s.seed = std::move(seed);
  s.spkAt = nowMs;
  // With nowMs 1,000,000, since is 940,000 and cover.next is 1,600,000.
  s.since = nowMs - 60'000;
  s.sinceLocal = true;
  s.cover.next = nowMs + 600'000;
  s.cover.day = utcDay(nowMs);
  return s;
}

Bytes packState(const State& s) { return protocol::packTagged(toValue(s)); }

// Returns nullopt if either the tagged decoding or the state conversion fails.
std::optional<State> unpackState(protocol::ByteView bytes) {
  auto v = protocol::unpackTagged(bytes);
  if (!v) return std::nullopt;
  State s;
  if (!fromValue(*v, s)) return std::nullopt;
  return s;
}

}  // namespace quillet::engine
