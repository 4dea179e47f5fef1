/*
 * Turns the argument list into a CommandLine in one pass. Each flag sets a field; a flag that
 * takes a value consumes the next argument through value(), and numbers go through number() with a
 * range. After the loop, the cross-flag rules are checked and the authorization value is taken
 * from a file or the environment. --help skips these checks.
 */
#include "devnet/options.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillet::devnet {

namespace {

std::int64_t number(const std::string& flag, const std::string& text, std::int64_t min, std::int64_t max) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // All of the text must convert: "12x" fails the end check, "-5" fails a minimum of 0, and a
  // 20-digit number fails with result_out_of_range.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max)
    throw std::invalid_argument(flag + " expects a whole number from " + std::to_string(min) + " to " +
                                std::to_string(max) + ", not '" + text + "'");
  return v;
}

// The first line of a file, without its line end.
std::string readSecretFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("cannot read " + path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (line.empty()) throw std::invalid_argument(path + " is empty");
  return line;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args,
                             const std::function<std::optional<std::string>(const char*)>& env) {
  CommandLine cl;
  Options& o = cl.options;
  // Only the path is kept during the loop; the file is read after every flag has been accepted and
  // never for --help.
  std::optional<std::string> authFile;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      // The pre-increment makes the loop skip the value it just consumed.
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      cl.help = true;
    } else if (a == "--listen") {
      std::string v = value();
      // rfind uses the last colon, so "[::1]:8787" splits into "[::1]" and "8787"; a colon at
      // position 0 means the host is empty.
      auto colon = v.rfind(':');
      if (colon == std::string::npos || colon == 0) throw std::invalid_argument("--listen expects HOST:PORT");
      o.host = v.substr(0, colon);
      // Brackets are removed only when something lies between them, so "[]" stays as written.
      if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
        o.host = o.host.substr(1, o.host.size() - 2);
      // Port 0 is allowed, and the listener then picks a free port.
      o.port = static_cast<int>(number(a, v.substr(colon + 1), 0, 65535));
    } else if (a == "--data") {
      o.dataDir = value();
    } else if (a == "--pow-bits") {
      o.powBits = static_cast<unsigned>(number(a, value(), 0, 64));
    } else if (a == "--cover-pow-bits") {
      o.coverPowBits = static_cast<unsigned>(number(a, value(), 0, 64));
    } else if (a == "--welcome-credits") {
      o.welcomeCredits = number(a, value(), 0, 1'000'000'000);
    } else if (a == "--authorization-file") {
      authFile = value();
    } else if (a == "--pool") {
      o.pool = true;
    } else if (a == "--network") {
      o.network = value();
    } else if (a == "--msg-fee") {
      o.msgFee = number(a, value(), 1, 100'000'000'000);
    } else if (a == "--plus-price") {
      o.plusPrice = number(a, value(), 1, 100'000'000'000'000);
    } else if (a == "--credits-per-month") {
      o.creditsPerMonth = number(a, value(), 0, 1'000'000'000);
    } else if (a == "--no-feedback") {
      o.feedback = false;
    } else if (a == "--settle-ms") {
      o.settleMs = number(a, value(), 0, 86'400'000);
    } else if (a == "--order-ttl-ms") {
      o.orderTtlMs = number(a, value(), 1, 30LL * 86'400'000);
    } else if (a == "--pow-ttl-ms") {
      o.powTtlMs = number(a, value(), 1, 30LL * 86'400'000);
    } else if (a == "--threads") {
      o.threads = static_cast<unsigned>(number(a, value(), 1, 256));
    } else if (a == "--onion") {
      cl.onionDir = value();
    } else if (a == "--tor-config") {
      cl.torConfig = value();
    } else if (a == "--log-requests") {
      o.logRequests = true;
    } else {
      throw std::invalid_argument("unknown argument '" + a + "' (see --help)");
    }
  }
  // Returning before the checks lets --help work without --data.
  if (cl.help) return cl;
  if (o.dataDir.empty()) throw std::invalid_argument("--data DIR is required");
  if (cl.torConfig && !cl.onionDir) throw std::invalid_argument("--tor-config goes with --onion DIR");
  // The onion service forwards to 127.0.0.1, so the devnet must listen there.
  if (cl.onionDir && o.host != "127.0.0.1") throw std::invalid_argument("--onion needs --listen 127.0.0.1:PORT");
  if (authFile) {
    o.authorization = readSecretFile(*authFile);
  } else if (auto v = env("QUILLET_DEVNET_AUTHORIZATION"); v && !v->empty()) {
    o.authorization = *v;
  }
  return cl;
}

std::string usageText() {
  // The defaults named here are literal text, so a changed default in Options needs a matching
  // edit here.
  return R"(usage: quillet-devnet --data DIR [options]

A local relay, indexer and simulated chain for development and tests.

  --listen HOST:PORT        address to serve on (default 127.0.0.1:8787; port 0
                            picks a free port; the chosen one is printed)
  --data DIR                where the database and the token key live (created)
  --pow-bits N              puzzle difficulty for free names (default 18)
  --cover-pow-bits N        puzzle difficulty for cover slots (default 12)
  --pow-ttl-ms MS           how long a puzzle stays valid (default 3600000)
  --welcome-credits N       credits of the account a free name opens (default 100)
  --authorization-file FILE require this Authorization header value (first line
                            of FILE; or set QUILLET_DEVNET_AUTHORIZATION)
  --network NAME            network name in /v1/config (default testnet-devnet)
  --msg-fee SOMPI           sompi per message (default 100000)
  --plus-price SOMPI        sompi per month of the plan (default 1000000000)
  --credits-per-month N     plan credits per month (default 3000)
  --no-feedback             /v1/config says the feedback screen is off
  --settle-ms MS            time from "paid" to "done" (default 3000)
  --order-ttl-ms MS         unpaid orders expire after this (default 7200000)
  --pool                    open the claim pool (joins paid by the test faucet) instead of answering 404
  --threads N               request threads (default 16)
  --log-requests            log one line per request on stderr
  --onion DIR               also publish the devnet as a Tor onion service (port
                            80) through a tor it starts, with tor's state and the
                            service key in DIR (same key, same address next
                            time); prints "onion http://….onion" once reachable
  --tor-config FILE         further options for that tor, one "Option value" a
                            line (e.g. a private test network's authorities)
)";
}

}  // namespace quillet::devnet
