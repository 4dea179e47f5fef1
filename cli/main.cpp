// quillet-cli: see cli/cli.h.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "cli/cli.h"

// Builds the console from the process's standard streams and runs the command line, returning its
// exit code to the shell.
int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a closed pipe, such as output piped into head, return an
  // error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // argv[0], the program name, is dropped, so runCli sees only the user's arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  quillet::cli::Console console{std::cin,
                                std::cout,
                                std::cerr,
                                quillet::cli::environment,
                                quillet::cli::askOnTerminal,
                                isatty(STDOUT_FILENO) == 1};
  return quillet::cli::runCli(args, console);
}
