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
// One program per profile: when another quillet holds the profile, this one
// asks it to bring its window to the front and returns 0 without opening
// anything (src/instance.h); when the profile is held by a program that does
// not answer (quillet-cli), it fails as below.
//
// Failures print "error while running Quillet: " and the reason to standard
// error and return 101 (a --service URL that is not a usable service origin
// is one); a context thread that cannot be created prints "unable to create
// thread with 8MiB stack" and returns 101.
#pragma once

#include <filesystem>
#include <string>

namespace quillet::host {

// The per-user data directory ($XDG_DATA_HOME/com.orvand.quillet), the
// default profile, created for its owner only when missing.
std::filesystem::path dataDirectory();

// What the command line chose.
struct DesktopOptions {
  // --profile DIR: the profile directory (created for its owner only when
  // missing); empty: dataDirectory().
  std::filesystem::path profile;
  // --service URL: another service than the build's (an https origin, or an
  // http://….onion origin reached through Tor); empty: the build's.
  std::string service;
};

// Main thread only, once per process.
int runDesktop(const DesktopOptions& options = {});

}  // namespace quillet::host
