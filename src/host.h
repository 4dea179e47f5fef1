// The desktop program from start to exit.
//
// runDesktop() starts up in this order: the window shell (not yet shown),
// the host facilities for the engine (notifications, content protection,
// links), the bridge's call handler, then the application context on a
// second thread with an 8 MiB stack (data directory, asset store check, Tor
// tunnel, the engine on its own thread through bridge::EngineHost), which the
// main thread joins; then it runs the window's event loop on the main thread.
// Closing the window stops the engine and the Tor tunnel (tor included) and
// returns 0.
//
// Failures print "error while running Quillet: " and the reason to standard
// error and return 101; a context thread that cannot be created prints
// "unable to create thread with 8MiB stack" and returns 101.
#pragma once

#include <filesystem>

namespace quillet::host {

// The per-user data directory ($XDG_DATA_HOME/com.orvand.quillet), created
// for its owner only when missing.
std::filesystem::path dataDirectory();

// Main thread only, once per process. Reads no arguments.
int runDesktop();

}  // namespace quillet::host
