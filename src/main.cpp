// quillet: the desktop program (src/host.h). It reads no arguments.
#include <csignal>

#include "src/host.h"

int main() {
  // A peer closing a socket must end that request, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  return quillet::host::runDesktop();
}
