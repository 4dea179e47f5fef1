// Reading tor's control-port replies: the lines of one reply, KEY=VALUE
// pairs, bootstrap progress and the SOCKS listener's port. Pure functions
// over the text tor sent (tor_process.cpp does the I/O); every input is
// treated as untrusted and malformed text yields nothing, never a crash.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::tor {

// Collects the lines of one reply ("250-…" lines, data blocks "250+…" up to
// their "." line, which are skipped, and the final "250 …" line).
class ControlReply {
 public:
  // Takes the next line (without its CRLF). True when the reply is
  // complete. Throws TorError for a line too short to be a reply line, and
  // when the complete reply's status is not a success (2xx).
  bool add(std::string line);
  // The reply's lines (data blocks left out).
  std::vector<std::string> take() { return std::move(lines_); }

 private:
  std::vector<std::string> lines_;
  bool inData_ = false;
};

// KEY=VALUE and KEY="quoted \"value\"" pairs of a reply line; words without
// "=" are skipped.
std::map<std::string, std::string> parseControlPairs(std::string_view line);

// The port after the last ":" of an address ("127.0.0.1:9050"), or 0 when
// there is none or it is not 1 to 65535.
std::uint16_t parseAddressPort(std::string_view text);

// Where tor is in its bootstrap, from status/bootstrap-phase.
struct BootstrapProgress {
  int percent = -1;
  std::string summary;
  std::string warning;
  std::string message() const { return warning.empty() ? summary : summary + ": " + warning; }
};
// Updates `progress` from a GETINFO status/bootstrap-phase reply.
void readBootstrapPhase(const std::vector<std::string>& reply, BootstrapProgress& progress);

// The SOCKS port from a GETINFO net/listeners/socks reply, or 0.
std::uint16_t socksListenerPort(const std::vector<std::string>& reply);

}  // namespace quillet::tor
