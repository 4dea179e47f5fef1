// The views the page draws from: the summary view (phase, status, own names,
// conversation summaries, orders, settings) and one page of a conversation's
// messages. Both are bounded: the summary never carries messages beyond one
// preview per conversation, and a page at most kMaxPage messages.
//
// Nothing here reads key material into a view: no seed, phrase, keys,
// tokens, account or claim secrets, session records. The layout is
// documented in doc/bridge.md.
//
// Private to the bridge; engine thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "client/bridge/session.h"
#include "client/platform/settings.h"

namespace quillet::bridge {

inline constexpr std::size_t kDefaultPage = 50;
inline constexpr std::size_t kMaxPage = 200;
// Longest preview text of a conversation summary, in characters.
inline constexpr std::size_t kPreviewChars = 200;
// Newest orders carried by the view.
inline constexpr std::size_t kViewOrders = 20;
// Longest time without use before the window locks itself: one day.
inline constexpr std::int64_t kMaxIdleLockMinutes = 1440;

// The stored minutes of the idle lock; 0 (never) when missing or unreadable.
std::int64_t idleLockMinutes(platform::SettingsStore& settings);

// "loading", "none", "locked" or "ready".
std::string phaseOf(Session& s);

nlohmann::json summaryView(Session& s);

// The Tor part of the view and of the "tor" event.
nlohmann::json torView(Session& s);

// The claim pool as the pool card shows it: the relay's pool information,
// the membership, slot counts and the join order, without the pool's
// secrets; null until the pool information is known.
nlohmann::json poolView(Session& s);

// Up to `limit` messages just before the message `before` (the newest when
// none), oldest first, leaving out messages of blocked senders. Throws
// engine::EngineError("no such conversation") or ("no such message").
nlohmann::json messagesPage(Session& s, const engine::ConvoId& convoId, const std::optional<std::string>& before,
                            std::size_t limit);

// The first `maxChars` code points of a UTF-8 text (whole code points only).
std::string cutText(const std::string& text, std::size_t maxChars);

}  // namespace quillet::bridge
