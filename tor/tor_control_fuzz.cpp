// Feeds arbitrary text to the readers of tor's control-port replies, as a
// hostile or broken control port could send it: reply framing, pairs,
// bootstrap progress and the SOCKS port.
#include <cstdlib>
#include <string_view>

#include "tests/fuzz/fuzz_target.h"
#include "tor/tor_control.h"
#include "tor/tor_process.h"

using namespace quillet::tor;

std::vector<std::string> quilletFuzzSeeds() {
  return {
      "250-status/bootstrap-phase=NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"\r\n250 OK\r\n",
      "250-status/bootstrap-phase=WARN BOOTSTRAP PROGRESS=10 TAG=conn SUMMARY=\"Connecting\" WARNING=\"No route "
      "\\\"to\\\" host\" REASON=NOROUTE\r\n250 OK\r\n",
      "250-net/listeners/socks=\"127.0.0.1:39123\"\r\n250 OK\r\n",
      "250+info=\r\nline\r\n.\r\n250 OK\r\n",
      "515 Authentication failed\r\n",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ControlReply reply;
  std::vector<std::string> lines;
  try {
    while (!input.empty()) {
      std::size_t end = input.find("\r\n");
      std::string line(input.substr(0, end));
      input = end == std::string_view::npos ? std::string_view() : input.substr(end + 2);
      if (reply.add(line)) {
        lines = reply.take();
        break;
      }
    }
  } catch (const TorError&) {
    return 0;  // a refusal of the reply, as tor_start reports it
  }
  for (const std::string& line : lines) {
    if (line.size() < 4) std::abort();
    parseControlPairs(line);
    parseAddressPort(line);
  }
  BootstrapProgress progress;
  readBootstrapPhase(lines, progress);
  progress.message();
  std::uint16_t port = socksListenerPort(lines);
  (void)port;
  return 0;
}
