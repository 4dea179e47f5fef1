// quillet-devnet: the local stand-in for the service. See doc/devnet-api.md.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "devnet/devnet.h"
#include "devnet/http.h"
#include "devnet/onion.h"
#include "tor/tor_process.h"

int main(int argc, char** argv) {
  using namespace quillet::devnet;
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine cl;
  try {
    // Environment lookup is passed as a function; an unset variable becomes nullopt.
    cl = parseCommandLine(args, [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    });
  } catch (const std::exception& e) {
    std::cerr << "quillet-devnet: " << e.what() << '\n';
    // Exit status is 2 for a bad command line, 1 for a failure while running, and 0 for --help and
    // a normal shutdown.
    return 2;
  }
  if (cl.help) {
    std::cout << usageText();
    return 0;
  }

  // Wait for SIGINT or SIGTERM on this thread; every other thread has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads created later inherit this mask, so it must be set before Devnet starts any thread;
  // sigwait below then takes the signals on this thread.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, writing to a socket the peer has closed returns an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  try {
    // These values are copied out before cl.options is moved into Devnet.
    const bool secured = cl.options.authorization.has_value();
    const std::string host = cl.options.host;
    const std::string data = cl.options.dataDir.string();
    Devnet devnet(std::move(cl.options));
    int port = devnet.start();
    // An IPv6 host contains ':', so it is bracketed: "::1" with port 8787 prints as "[::1]:8787".
    std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    std::cout << "listening on " << where << std::endl;
    logLine("quillet-devnet serving http://" + where + " with data in " + data +
            (secured ? " (authorization required)" : ""));
    std::unique_ptr<OnionService> onion;
    if (cl.onionDir) {
      OnionOptions oo;
      oo.dir = *cl.onionDir;
      oo.port = port;
      if (cl.torConfig) oo.torOptions = quillet::tor::readTorConfig(*cl.torConfig);
      logLine("starting tor for the onion service");
      onion = std::make_unique<OnionService>(std::move(oo));
      std::cout << "onion http://" << onion->host() << std::endl;
      logLine("reachable through Tor at http://" + onion->host());
    }
    int sig = 0;
    // Blocks until SIGINT or SIGTERM. devnet.stop() runs first, and the onion service is destroyed
    // when this block ends.
    sigwait(&stopSignals, &sig);
    logLine("stopping");
    devnet.stop();
  } catch (const std::exception& e) {
    std::cerr << "quillet-devnet: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
