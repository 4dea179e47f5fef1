// quillet: the desktop program (src/host.h).
//
//   quillet [--service URL]
#include <csignal>
#include <cstdio>
#include <string>

#include "src/host.h"

int main(int argc, char** argv) {
  // A peer closing a socket must end that request, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  quillet::host::DesktopOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--service" && i + 1 < argc) {
      options.service = argv[++i];
    } else {
      std::fprintf(stderr, "usage: quillet [--service URL]\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  return quillet::host::runDesktop(options);
}
