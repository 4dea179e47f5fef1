// The bridge between a front end (the window's page, or the browser page of
// `quillet-cli ui`) and the one client engine.
//
// A front end sends calls as JSON texts:
//   {"id": n, "method": "sendText", "params": {...}}
// and gets one reply per call:
//   {"id": n, "result": ...}   or   {"id": n, "error": {"message": "...", "status": 402}}
// Events arrive unasked: {"event": "view", ...} after engine changes (coalesced,
// at most one per ~50 ms), {"event": "tor", ...} for the Tor state,
// {"event": "incoming", ...} for a message to notify about.
//
// EngineHost owns the engine thread (one io_context) and the engine on it. The
// window host and the browser mode both create one EngineHost and pass texts
// through it; neither touches engine state. Every call is checked against one
// method table: an unknown method or malformed parameters give an error reply,
// never a crash. Views carry names, texts, states and counts, never keys.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillet::platform {
class TorTunnel;
}
namespace quillet::engine {
struct EngineOptions;
}

namespace quillet::bridge {

// What the front end's host can do beside the engine. Missing functions mean
// the facility is unavailable there. They are called on the engine thread.
struct HostFacilities {
  // "desktop" in the window and in the browser mode.
  std::string mode = "desktop";
  // Shows a desktop notification (the window); empty in the browser mode,
  // where the page shows notifications itself.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // Asks for the notification permission; returns whether it is granted.
  std::function<bool()> requestNotifications;
  // Excludes the window from screen capture; empty where the platform cannot
  // (Linux), which the page reports as "unavailable".
  std::function<void(bool on)> setContentProtection;
  // Opens a site link in the system browser.
  std::function<void(const std::string& url)> openExternal;
};

struct EngineHostOptions {
  // The per-user data directory: quillet.db and tor/ live here.
  std::filesystem::path profileDir;
  // The service chosen at start (--service URL; see
  // platform::endpointsForService); empty means the build's.
  std::string serviceUrl;
  // The Tor tunnel, or none (Tor not available). Must outlive the EngineHost.
  platform::TorTunnel* tunnel = nullptr;
  HostFacilities host;
  // Called with the engine's options just before the engine is made, on the
  // engine thread; tests use it for a cheaper passcode derivation or fewer
  // proof-of-work threads.
  std::function<void(engine::EngineOptions&)> adjustEngine;
};

class EngineHost {
 public:
  // Starts the engine thread and creates the engine on it. Throws with a text
  // for the user when the profile cannot be opened (held by another process).
  explicit EngineHost(EngineHostOptions options);
  // Stops the engine (its timers and pending work), writes its last change
  // (waiting up to ten seconds) and joins the thread. Calls still running then
  // get no reply.
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // Any thread. `request` is one call; `reply` gets the answer text, called on
  // the engine thread (post it on to the front end's own thread).
  void call(std::string request, std::function<void(std::string reply)> reply);

  // Any thread. `sink` gets every event text, on the engine thread. Returns a
  // function that removes the sink.
  std::function<void()> subscribe(std::function<void(std::string event)> sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::bridge
