// `quillet-cli ui`: the interface in a browser, served on 127.0.0.1.
//
//   quillet-cli [--profile DIR] [--service URL] ui [--port N]
//
// UiServer serves the asset store (the same page as the window) and the
// engine's bridge over HTTP (doc/bridge-transport.md):
//   GET  /...                        the asset store (no token: the files are public)
//   POST /bridge/call  (or /bridge)   body: one call text; answer: the reply text
//   GET  /bridge/events (or /events)  the event texts as a server-sent event stream
// Every request must name this server in Host ("127.0.0.1:PORT" or
// "localhost:PORT"), and a request with an Origin must come from that same
// origin; /bridge and /events also need the server's random token (header
// "X-Quillet-Token" or query "token"). Anything else is answered 403, so a
// web site in the same browser (or one rebinding its DNS name to 127.0.0.1)
// can neither call the engine nor read its events. These checks are made on
// the request head, before any of the body is read; call bodies are capped
// at 1 MiB however they are framed. The server is net::HttpServer: slow
// connections are dropped at its time limits and neither they, calls
// waiting for the engine nor open event streams hold a thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace quillet::cli {

// What the server passes texts to: in the program, a bridge::EngineHost.
struct UiBackend {
  // One call; `reply` gets the answer text once, from any thread.
  std::function<void(std::string call, std::function<void(std::string reply)> reply)> call;
  // Registers an event sink (called from any thread); returns its remover.
  std::function<std::function<void()>(std::function<void(std::string event)> sink)> subscribe;
};

class UiServer {
 public:
  // Binds 127.0.0.1:`port` (0: a free port the system picks) and starts
  // serving on its own thread. Throws std::runtime_error saying why when the
  // port cannot be bound, in particular when another program already
  // listens on it (the port is never shared). The backend must outlive the
  // server.
  explicit UiServer(UiBackend backend, std::uint16_t port = 0);
  // Stops serving: open event streams end and the connections of calls
  // still waiting for the engine are closed. Joins the server's thread.
  ~UiServer();
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  std::uint16_t port() const;
  // 64 lowercase hex digits, new for every server.
  const std::string& token() const;
  // "http://127.0.0.1:PORT/?token=TOKEN": the page to open.
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The "ui" command: `args` are the whole command line. Opens the profile's
// engine, serves it, prints the URL on console.out and runs until SIGINT or
// SIGTERM. Returns the exit status (2 for a usage error).
// `torTestOptions`: see runCli().
int runUi(const std::vector<std::string>& args, Console& console, const TorTestOptions& torTestOptions = {});

// Whether the command line's command (its first word that is not an option
// or an option's value) is "ui".
bool isUiCommand(const std::vector<std::string>& args);

}  // namespace quillet::cli
