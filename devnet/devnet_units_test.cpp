// The devnet's pure pieces: info dates, payment addresses, command line.
#include <gtest/gtest.h>

#include <fstream>

#include "devnet/accounts.h"
#include "devnet/address.h"
#include "devnet/options.h"
#include "devnet/test_support.h"

namespace quillet::devnet {
namespace {

TEST(InfoText, DatesRoundTripAndBadOnesAreRefused) {
  // Milliseconds in one day: 86,400,000.
  constexpr std::int64_t day = 86'400'000;
  // 2024-02-29 is day 19782 since the epoch.
  std::int64_t leap = 19782 * day;
  // leap + day - 1 is the last millisecond of that date and still formats as the same day. A
  // "topup" entry carries no date and comes back unchanged.
  EXPECT_EQ(infoFor("welcome", leap + day - 1), "w:2024-02-29");
  EXPECT_EQ(infoFor("plus", leap), "p:2024-02-29");
  EXPECT_EQ(infoFor("topup", leap), "topup");
  // A parsed date gives the first millisecond of its day, so the round trip drops the time of day.
  EXPECT_EQ(infoDate("w:2024-02-29"), leap);
  EXPECT_EQ(infoDate("p:1970-01-01"), 0);
  // The refused cases are 2023, which has no February 29, month 13, a one-digit month, trailing
  // text, missing dashes, a non-digit in the month, an empty text, and text with no date prefix.
  for (const char* bad :
       {"topup", "w:2023-02-29", "w:2024-13-01", "w:2024-1-01", "w:2024-01-01x", "w:20240101", "w:2024-0a-01", ""})
    EXPECT_FALSE(infoDate(bad)) << bad;
}

TEST(PaymentAddress, ChecksumCatchesAnyChangedCharacter) {
  std::string a = testnetAddress(protocol::Bytes(32, 7));
  EXPECT_EQ(a.rfind("kaspatest:p", 0), 0u) << a;
  // A prefix of 10 characters followed by 61 more.
  EXPECT_EQ(a.size(), 10u + 61u);
  EXPECT_TRUE(testnetAddressValid(a));
  // Each character after the prefix is swapped between 'q' and 'p', so every change is a different
  // but plausible character that the checksum alone must catch.
  for (std::size_t i = 10; i < a.size(); ++i) {
    std::string b = a;
    b[i] = b[i] == 'q' ? 'p' : 'q';
    EXPECT_FALSE(testnetAddressValid(b)) << i;
  }
  EXPECT_NE(testnetAddress(protocol::Bytes(32, 8)), a);
}

TEST(CommandLine, ReadsListenAddressAndTakesTheAuthorizationFromAFileOrTheEnvironment) {
  // Stands for an environment with no variables set.
  auto noEnv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  CommandLine cl = parseCommandLine({"--listen", "0.0.0.0:0", "--data", "d", "--welcome-credits", "5"}, noEnv);
  EXPECT_EQ(cl.options.host, "0.0.0.0");
  EXPECT_EQ(cl.options.port, 0);
  EXPECT_EQ(cl.options.welcomeCredits, 5);
  EXPECT_FALSE(cl.options.authorization);

  testing::TempDir dir;
  auto file = dir.path() / "auth";
  // The file ends with a newline that is not in the expected value, so trailing newlines are
  // trimmed.
  std::ofstream(file) << "Basic abc=\n";
  cl = parseCommandLine({"--data", "d", "--authorization-file", file.string()}, noEnv);
  EXPECT_EQ(cl.options.authorization, "Basic abc=");
  auto env = [](const char* n) -> std::optional<std::string> {
    return std::string(n) == "QUILLET_DEVNET_AUTHORIZATION" ? std::optional<std::string>("Basic env") : std::nullopt;
  };
  // With no file given, the value comes from the QUILLET_DEVNET_AUTHORIZATION variable.
  EXPECT_EQ(parseCommandLine({"--data", "d"}, env).options.authorization, "Basic env");

  // Refused here: a listen value without a host, a port above 65535, --data with no value, no
  // arguments at all, an authorization file that does not exist, --onion with a non-loopback
  // listen address, and --tor-config without --onion.
  for (std::vector<std::string> bad :
       {std::vector<std::string>{"--listen", "8787", "--data", "d"},
        std::vector<std::string>{"--listen", "h:70000", "--data", "d"}, std::vector<std::string>{"--data"},
        std::vector<std::string>{}, std::vector<std::string>{"--data", "d", "--authorization-file", "/nonexistent"},
        // The onion service forwards to 127.0.0.1 only.
        std::vector<std::string>{"--listen", "0.0.0.0:0", "--data", "d", "--onion", "o"},
        std::vector<std::string>{"--data", "d", "--tor-config", "t"}})
    EXPECT_THROW(parseCommandLine(bad, noEnv), std::invalid_argument);

  // --onion and --tor-config together are accepted when the listen address is left at its default.
  cl = parseCommandLine({"--data", "d", "--onion", "o", "--tor-config", "t"}, noEnv);
  EXPECT_EQ(cl.onionDir, std::filesystem::path("o"));
  EXPECT_EQ(cl.torConfig, std::filesystem::path("t"));
}

}  // namespace
}  // namespace quillet::devnet
