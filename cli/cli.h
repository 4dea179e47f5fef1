// quillet-cli: a headless front end over the client engine.
//
//   quillet-cli [--profile DIR] [--service URL] [--json] [--detail] COMMAND [ARGS]
//
// `quillet-cli --help` lists the commands, `quillet-cli COMMAND --help` tells
// what one does (both on standard output, exit status 0). Every command does
// its work through the engine's own operations, the ones the window's bridge
// calls; this file only reads arguments and prints results.
//
// In a build with an onion host (or with --service http://….onion) every
// command that reaches the service goes through a Tor tunnel of its own
// (tor's state in the profile's tor/), as the window does, unless the
// profile's Tor setting is off; "Tor isn't connected" when it cannot.
//
// The passcode comes from the environment variable QUILLET_PASSCODE or is
// asked on the terminal without echo; it is never a command-line argument
// (other users can read those). Results go to standard output (with --json:
// one JSON value per line, all written by one writer), progress and errors to
// standard error. An error prints its plain text (a service that cannot be
// reached without the transport's words, which --detail adds) and exits with
// 1; a usage error exits with 2.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/protocol/bytes.h"

namespace quillet::cli {

struct Console {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  // An environment variable, or nothing.
  std::function<std::optional<std::string>(const char* name)> env;
  // Asks for a secret on the terminal without echo; nothing without a terminal.
  std::function<std::optional<protocol::SecretText>(const std::string& prompt)> askSecret;
  // Whether `out` is a terminal: a QR code is drawn with its own colours there.
  bool terminal = false;
};

// A QR code of `text` in text: two rows of modules a line, drawn with block
// characters for the light modules (light glyphs on a dark terminal), with a
// quiet zone of 4 modules. With `colours`, every line sets white on black
// itself, so the code reads the same on a light terminal.
std::string terminalQr(const std::string& text, bool colours);

std::optional<std::string> environment(const char* name);
std::optional<protocol::SecretText> askOnTerminal(const std::string& prompt);

// The default profile directory: $XDG_DATA_HOME/com.orvand.quillet, or
// ~/.local/share/com.orvand.quillet.
std::string defaultProfile(const Console& console);

// Further options for the tor child of a command that reaches the service
// through Tor. Only a test build of the program passes any (they point tor at
// the tests' private Tor network); quillet-cli itself never does.
using TorTestOptions = std::vector<std::pair<std::string, std::string>>;

int runCli(const std::vector<std::string>& args, Console& console, const TorTestOptions& torTestOptions = {});

}  // namespace quillet::cli
