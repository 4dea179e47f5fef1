// The bridge's own state beside the engine: what the views report that the
// engine does not hold (whether a vault exists, whether the engine was
// started, the host's facilities), the names a restore found, and the way out
// for events.
//
// Private to the bridge. Lives on the engine thread and is only touched there.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "client/bridge/bridge.h"
#include "client/engine/engine.h"

namespace quillet::bridge {

struct Session {
  std::unique_ptr<engine::ClientEngine> engine;
  HostFacilities host;
  // Whether the profile holds a sealed vault; nothing until checked.
  std::optional<bool> hasVault;
  bool started = false;
  // What the last findMyNames found, for adoptNames.
  std::vector<engine::OwnName> found;
  // Sends an event to every subscriber (engine thread).
  std::function<void(const nlohmann::json&)> sendEvent;
  // Asks for a view event (coalesced).
  std::function<void()> changed;

  engine::ClientEngine& e() { return *engine; }
};

}  // namespace quillet::bridge
