// quillet: the desktop program (src/host.h).
//
//   quillet [--profile DIR] [--service URL]
//   quillet --help | --version
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "src/host.h"
#include "src/shell.h"

namespace {

constexpr const char* kUsage =
    "Usage: quillet [--profile DIR] [--service URL]\n"
    "\n"
    "Quillet, a private messenger: opens its window on a profile.\n"
    "\n"
    "  --profile DIR   the profile to open (default:\n"
    "                  ${XDG_DATA_HOME:-~/.local/share}/com.orvand.quillet)\n"
    "  --service URL   another service for this run: https://host[:port], or\n"
    "                  http://<56 letters>.onion, reached through Tor\n"
    "  --version       print the version and exit\n"
    "  --help          print this help and exit\n"
    "\n"
    "Starting quillet on a profile that is already open brings its window to\n"
    "the front.\n";

// Status 2 marks a command line that cannot be parsed, apart from the 101 that runDesktop returns
// on failure.
int usageError(const std::string& problem) {
  std::fprintf(stderr, "quillet: %s\nTry 'quillet --help'.\n", problem.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer closing a socket must end that request, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  quillet::host::DesktopOptions options;
  // Arguments are taken left to right: "--profile /nowhere -h" prints help, but "--bogus --help"
  // fails at --bogus first.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      quillet::host::AppIdentity app;
      std::printf("quillet %s\n", app.version.c_str());
      return 0;
    }
    // --name VALUE or --name=VALUE.
    std::optional<std::string> value;
    std::string_view name = a;
    // Only arguments starting with "--" are split, at their first '='. "--profile=a=b" gives
    // "a=b", and "--help=x" becomes an unknown argument.
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = std::string(a.substr(eq + 1));
    }
    if (name != "--profile" && name != "--service") return usageError("unknown argument '" + std::string(a) + "'");
    if (!value) {
      if (i + 1 >= argc) return usageError(std::string(name) + " needs a value");
      // The next argument is taken as it is: "--profile --help" names a profile called "--help".
      value = argv[++i];
    }
    if (value->empty()) return usageError(std::string(name) + " needs a value");
    // A repeated option keeps its last value.
    if (name == "--profile")
      options.profile = *value;
    else
      options.service = *value;
  }
  // Nothing is opened before this call, so every error above leaves no profile behind.
  return quillet::host::runDesktop(options);
}
