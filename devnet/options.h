// Settings of a devnet instance and their command-line form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/protocol/bytes.h"

namespace quillet::devnet {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8787;
  std::filesystem::path dataDir;

  unsigned powBits = 18;       // name registration puzzle
  unsigned coverPowBits = 12;  // cover slot puzzle
  std::int64_t powTtlMs = 3'600'000;
  std::int64_t welcomeCredits = 100;
  // The exact Authorization header value every request must carry; none = open.
  // Read from a file or the environment, never from the command line.
  std::optional<std::string> authorization;
  bool pool = false;

  std::string network = "testnet-devnet";
  std::int64_t msgFee = 100'000;           // sompi per message
  std::int64_t plusPrice = 1'000'000'000;  // sompi per month of the plan
  std::int64_t creditsPerMonth = 3000;
  bool feedback = true;

  std::int64_t settleMs = 3000;         // "paid" -> "done"
  std::int64_t orderTtlMs = 7'200'000;  // unpaid orders expire
  unsigned threads = 16;
  bool logRequests = false;

  // Milliseconds since the Unix epoch; the system clock when empty.
  std::function<std::int64_t()> clock;
  // Randomness for keys, ids and challenges; the system generator when empty.
  protocol::RandomSource rng;
};

// The result of reading the command line.
struct CommandLine {
  Options options;
  bool help = false;
  // --onion DIR: publish the devnet as an onion service through a tor child
  // whose state (and the service key) live in DIR.
  std::optional<std::filesystem::path> onionDir;
  // --tor-config FILE: further options for that tor, torrc style.
  std::optional<std::filesystem::path> torConfig;
};

// Throws std::invalid_argument with a message naming the bad argument.
// `env` looks up environment variables (getenv in the program).
CommandLine parseCommandLine(const std::vector<std::string>& args,
                             const std::function<std::optional<std::string>(const char*)>& env);

std::string usageText();

}  // namespace quillet::devnet
