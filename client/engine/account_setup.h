// Steps of opening a profile and making an account that every front end
// takes alike.
#pragma once

#include <filesystem>
#include <string>

#include "client/engine/engine.h"

namespace quillet::engine {

// The options of an engine on the profile in `profileDir`, made for its
// owner only when missing (platform::makePrivateDir), and the service chosen
// at start: `serviceUrl` as platform::endpointsForService takes it (empty:
// the build's own). The caller adds the clock, the tunnel and the rest.
// Throws std::filesystem::filesystem_error when the directory cannot be made.
EngineOptions optionsForProfile(const std::filesystem::path& profileDir, const std::string& serviceUrl);

// The profile holds an account that a new one would replace.
class ProfileHoldsAccount : public EngineError {
 public:
  ProfileHoldsAccount() : EngineError("this profile already holds an account") {}
};

// Completes when a new account sealed from `phrase` would replace nothing:
// the profile has no vault, or the open state is one whose setup did not
// finish (no name yet) made from this same phrase, which may be sealed again
// (a retry after a failed registration). Otherwise throws ProfileHoldsAccount,
// since sealing a new state over a stored vault destroys that account; the
// store's errors pass through. Runs on the engine's thread; call it just
// before ClientEngine::create.
Task<void> ensureProfileFree(ClientEngine& engine, const SecretText& phrase);

}  // namespace quillet::engine
