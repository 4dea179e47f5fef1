// quillet-cli against the real devnet: a new account, its restore on another
// profile from the phrase, the account commands, and the errors.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/platform/test_support.h"

namespace quillet::cli {
namespace {

using platform::testing::TempDir;

struct Result {
  int rc;
  std::string out, err;
};

#ifdef QUILLET_DEVNET_BIN
using platform::testing::DevnetProcess;

class CliTest : public ::testing::Test {
 protected:
  DevnetProcess devnet{{"--pow-bits", "4", "--settle-ms", "0"}};
  TempDir home;
  std::optional<std::string> passcode = "correct horse";
  std::vector<std::string> asked;  // prompts shown on the "terminal"

  Result cli(std::vector<std::string> args, const std::string& input = "", const std::string& profile = "a") {
    std::istringstream in(input);
    std::ostringstream out, err;
    Console console{in, out, err,
                    [&](const char* name) -> std::optional<std::string> {
                      if (std::string(name) == "QUILLET_PASSCODE") return passcode;
                      if (std::string(name) == "HOME") return home.path().string();
                      return std::nullopt;
                    },
                    [&](const std::string& prompt) -> std::optional<std::string> {
                      asked.push_back(prompt);
                      return std::nullopt;
                    }};
    std::vector<std::string> full = {"--profile", (home.path() / profile).string(), "--service", devnet.url()};
    full.insert(full.end(), args.begin(), args.end());
    int rc = runCli(full, console);
    return {rc, out.str(), err.str()};
  }
  static std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(CliTest, NewAccountThenRestoreElsewhereFromThePhrase) {
  Result made = cli({"new"});
  ASSERT_EQ(made.rc, 0) << made.err;
  auto out = lines(made.out);
  ASSERT_EQ(out.size(), 2u);
  const std::string& phrase = out[0];
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);
  EXPECT_NE(made.err.find("Write it down"), std::string::npos);
  for (const char* step : {"Getting a puzzle from the doorman…", "Solving the anti-spam puzzle on this device…",
                           "Registering your name on the Kaspa testnet…", "Publishing your public keys…"})
    EXPECT_NE(made.err.find(step), std::string::npos) << step;
  const std::string& name = out[1];
  ASSERT_EQ(name.rfind("@lv", 0), 0u) << name;

  Result me = cli({"--json", "whoami"});
  ASSERT_EQ(me.rc, 0) << me.err;
  EXPECT_NE(me.out.find("\"name\":\"" + name.substr(1) + "\""), std::string::npos) << me.out;
  EXPECT_NE(me.out.find("\"credits\":100"), std::string::npos) << me.out;
  EXPECT_NE(me.out.find("\"online\":true"), std::string::npos) << me.out;
  EXPECT_EQ(cli({"new"}).rc, 1);  // the profile holds an account already

  // Words on several lines, in capitals: read all the same.
  std::string typed = phrase;
  std::replace(typed.begin(), typed.end(), ' ', '\n');
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Result restored = cli({"restore"}, typed, "b");
  ASSERT_EQ(restored.rc, 0) << restored.err;
  EXPECT_EQ(restored.out, name + "\n");
  Result names = cli({"names"}, "", "b");
  EXPECT_EQ(names.out, name + "  free  (in use)\n");
  Result credits = cli({"credits"}, "", "b");
  EXPECT_EQ(credits.rc, 0) << credits.err;
  // The welcome account was found again; the 20 tokens the first profile
  // drew from it stay with that profile.
  EXPECT_EQ(credits.out, "80\n");
}

TEST_F(CliTest, OrdersAndFreeCreditsPaidByTheFaucet) {
  ASSERT_EQ(cli({"new"}).rc, 0);
  Result free = cli({"free-credits"});
  ASSERT_EQ(free.rc, 0) << free.err;
  EXPECT_EQ(free.out, "credits: 15100\n");

  Result check = cli({"check", "Ada-77"});
  EXPECT_EQ(check.rc, 0);
  EXPECT_EQ(check.out, "@ada-77: available\n");
  Result plan = cli({"plus", "ada-77", "1", "--test-pay"});
  ASSERT_EQ(plan.rc, 0) << plan.err;
  EXPECT_NE(plan.out.find("status: done"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("@ada-77  Pro"), std::string::npos) << plan.out;
  EXPECT_EQ(cli({"check", "ada-77"}).rc, 1);

  Result names = cli({"names"});
  EXPECT_NE(names.out.find("@ada-77  Pro  (in use)"), std::string::npos) << names.out;
  std::string code = lines(names.out)[0].substr(1, 10);
  EXPECT_EQ(cli({"use", code}).out, "@" + code + "\n");
  EXPECT_EQ(cli({"use", "nobody-12"}).rc, 1);

  Result topup = cli({"--json", "topup", "30"});
  ASSERT_EQ(topup.rc, 0) << topup.err;
  EXPECT_NE(topup.out.find("\"status\":\"pending\""), std::string::npos) << topup.out;
  EXPECT_NE(topup.out.find("?amount=30\""), std::string::npos) << topup.out;
}

TEST_F(CliTest, ErrorsPrintTheMessageAndExitNonZero) {
  Result none = cli({"whoami"});
  EXPECT_EQ(none.rc, 1);
  EXPECT_EQ(none.err, "no account in this profile: run quillet-cli new or restore\n");
  ASSERT_EQ(cli({"new"}).rc, 0);

  passcode = "wrong passcode";
  EXPECT_EQ(cli({"whoami"}).err, "wrong passcode\n");
  passcode.reset();  // no variable and no terminal
  Result ask = cli({"whoami"});
  EXPECT_EQ(ask.rc, 1);
  EXPECT_EQ(ask.err, "no passcode: set QUILLET_PASSCODE or run on a terminal\n");
  EXPECT_EQ(asked, std::vector<std::string>{"Passcode: "});
  passcode = "correct horse";

  EXPECT_EQ(cli({"restore"}, "abandon abandon", "c").err, "not a valid 24-word phrase\n");
  EXPECT_EQ(cli({"--passcode", "x", "whoami"}).rc, 2);
  EXPECT_EQ(cli({"frobnicate"}).rc, 2);
  EXPECT_EQ(cli({"topup", "-3"}).rc, 2);
  EXPECT_EQ(cli({"plus", "ada-77"}).rc, 2);
}
#endif

}  // namespace
}  // namespace quillet::cli
