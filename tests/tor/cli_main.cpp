// quillet-cli-tornet: quillet-cli for the private Tor network test only.
//
// The same program as quillet-cli, except that its tor child also takes the
// options of the file named by QUILLET_TEST_TOR_CONFIG (the network's
// authorities and test-network mode, written by tornet.sh). It is built
// beside the tests and installed nowhere; quillet-cli has no such setting.
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "cli/cli.h"
#include "tor/tor_process.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  quillet::cli::Console console{std::cin, std::cout, std::cerr, quillet::cli::environment, quillet::cli::askOnTerminal};
  const char* config = std::getenv("QUILLET_TEST_TOR_CONFIG");
  if (!config || !*config) {
    std::cerr << "quillet-cli-tornet: set QUILLET_TEST_TOR_CONFIG to the private network's client.torrc\n";
    return 2;
  }
  try {
    return quillet::cli::runCli(args, console, quillet::tor::readTorConfig(config));
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
}
