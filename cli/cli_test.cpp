// quillet-cli against the real devnet: a new account, its restore on another
// profile from the phrase, the account commands, and the errors.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/platform/test_support.h"
#include "client/service/indexers.h"

namespace quillet::cli {
namespace {

using platform::testing::TempDir;

struct Result {
  int rc;
  std::string out, err;
};

// Help and usage reach no service and open no account.
TEST(CliHelp, EveryCommandHasHelpOnStandardOutputAndUsageErrorsExitWith2) {
  // Each run's --profile points into this fresh temporary directory, so help and usage are checked
  // against an empty profile and can never open or change an account elsewhere.
  TempDir home;
  // The Console built here answers no environment variable and no secret prompt, so a help or
  // usage path that reached for a passcode would get nothing to work with.
  auto run = [&](std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out, err;
    Console console{in, out, err, [](const char*) -> std::optional<std::string> { return std::nullopt; },
                    [](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
    // The global option is put before whatever the case gives, in the order the usage line shows:
    // options first, then the command.
    args.insert(args.begin(), {"--profile", home.path().string()});
    int rc = runCli(args, console);
    return Result{rc, out.str(), err.str()};
  };
  // Every command the --help listing must name. Each one is also asked for its own help in three
  // spellings below.
  const char* const commands[] = {"new",     "restore", "whoami",   "credits", "names",        "use",      "check",
                                  "topup",   "plus",    "renew",    "orders",  "free-credits", "passcode", "phrase",
                                  "erase",   "invite",  "contacts", "blocked", "tor",          "indexers", "ui",
                                  "listen",  "send",    "chats",    "history", "settings",     "accept",   "block",
                                  "unblock", "delete",  "report",   "group",   "timer",        "protect",  "cover",
                                  "pool",    "help"};
  Result all = run({"--help"});
  EXPECT_EQ(all.rc, 0);
  EXPECT_EQ(all.err, "");
  for (std::string name : commands) {
    // The name is searched at the start of an indented line of the listing, not anywhere in the
    // text, so a word that only appears inside another command's description does not count.
    EXPECT_NE(all.out.find("\n  " + name), std::string::npos) << name;
    // COMMAND --help, help COMMAND, and -h after a global option: each must exit 0, write nothing
    // to standard error, and begin its output with that command's usage line.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{name, "--help"}, {"help", name}, {"--json", name, "-h"}}) {
      Result one = run(args);
      EXPECT_EQ(one.rc, 0) << name;
      EXPECT_EQ(one.err, "") << name;
      // rfind anchored at position 0 can only match at the very start, so this checks that the
      // output starts with the usage line.
      EXPECT_EQ(one.out.rfind("usage: quillet-cli [OPTIONS] " + name, 0), 0u) << one.out;
    }
  }

  // A usage error and the exact standard error text it must produce.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A missing NAME, a bad tor subcommand, an unknown command (directly or through help), no
  // command at all, and a report reason outside the list. The command-specific cases end with
  // their usage line; the unknown and missing ones point at --help instead.
  const Case errors[] = {
      {{"use"}, "usage: quillet-cli [OPTIONS] use NAME\n"},
      {{"tor", "sideways"}, "usage: quillet-cli [OPTIONS] tor [on|off|status]\n"},
      {{"frobnicate"}, "unknown command frobnicate\nquillet-cli --help lists the commands.\n"},
      {{"help", "frobnicate"}, "unknown command frobnicate\nquillet-cli --help lists the commands.\n"},
      {{}, "no command\nquillet-cli --help lists the commands.\n"},
      {{"report", "@bob", "rudeness"},
       "the reason is one of spam, harassment, illegal, impersonation, other\n"
       "usage: quillet-cli [OPTIONS] report TARGET REASON [NOTE] [--include] [--member WHO]\n"},
  };
  // Every usage error must exit with 2 and write nothing to standard output.
  for (const Case& c : errors) {
    Result r = run(c.args);
    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

using platform::testing::DevnetProcess;

// A fixture for the service tests. Fields such as passcode, answers and service are shared by
// every cli() call within a test, so a test changes them between calls to steer the next run.
class CliTest : public ::testing::Test {
 protected:
  // A new devnet is started for every test, since gtest builds a fresh fixture for each one, so
  // accounts, names and credits never carry from one test into another.
  DevnetProcess devnet{{"--pow-bits", "4", "--settle-ms", "0"}};
  TempDir home;
  // This is what QUILLET_PASSCODE returns. reset() makes the variable absent, which sends the
  // passcode prompt to askSecret instead.
  std::optional<std::string> passcode = "correct horse";
  std::vector<std::string> asked;    // prompts shown on the "terminal"
  // Answers are taken from the front. Once the list is empty, askSecret returns nothing, as it
  // does when there is no terminal.
  std::vector<std::string> answers;  // what is typed on the "terminal", in order
  std::string service;               // the service URL; "" for the devnet

  // profile names a subdirectory of home, so "a", "b", "c" and "d" are separate profiles under one
  // home. input feeds Console.in, for example a typed phrase or the erase confirmation.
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
                      if (answers.empty()) return std::nullopt;
                      std::string a = answers.front();
                      answers.erase(answers.begin());
                      return a;
                    }};
    // --profile and --service always come first. A --service inside args follows this one, and the
    // onion Tor case expects that later one to count.
    std::vector<std::string> full = {"--profile", (home.path() / profile).string(), "--service",
                                     service.empty() ? devnet.url() : service};
    full.insert(full.end(), args.begin(), args.end());
    int rc = runCli(full, console);
    return {rc, out.str(), err.str()};
  }
  // getline drops each newline, and a trailing newline adds no empty entry: "a\nb\n" gives two
  // lines.
  static std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// new writes the phrase and then the name to standard output; its progress steps and the warning
// go to standard error.
TEST_F(CliTest, NewAccountThenRestoreElsewhereFromThePhrase) {
  Result made = cli({"new"});
  ASSERT_EQ(made.rc, 0) << made.err;
  auto out = lines(made.out);
  ASSERT_EQ(out.size(), 2u);
  const std::string& phrase = out[0];
  // 23 spaces between words means 24 words.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);
  EXPECT_NE(made.err.find("Write it down"), std::string::npos);
  for (const char* step : {"Getting a puzzle from the doorman…", "Solving the anti-spam puzzle on this device…",
                           "Registering your name on the Kaspa testnet…", "Publishing your public keys…"})
    EXPECT_NE(made.err.find(step), std::string::npos) << step;
  const std::string& name = out[1];
  ASSERT_EQ(name.rfind("@lv", 0), 0u) << name;

  Result me = cli({"--json", "whoami"});
  ASSERT_EQ(me.rc, 0) << me.err;
  // The JSON name carries no leading '@', so substr(1) drops it from the printed name.
  EXPECT_NE(me.out.find("\"name\":\"" + name.substr(1) + "\""), std::string::npos) << me.out;
  EXPECT_NE(me.out.find("\"credits\":100"), std::string::npos) << me.out;
  EXPECT_NE(me.out.find("\"online\":true"), std::string::npos) << me.out;
  EXPECT_EQ(cli({"new"}).rc, 1);  // the profile holds an account already

  // Words on several lines, in capitals: read all the same.
  std::string typed = phrase;
  // The phrase is typed one word per line in capitals, and restore must read it the same as the
  // original.
  std::replace(typed.begin(), typed.end(), ' ', '\n');
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Result restored = cli({"restore"}, typed, "b");
  ASSERT_EQ(restored.rc, 0) << restored.err;
  EXPECT_EQ(restored.out, name + "\n");
  Result names = cli({"names"}, "", "b");
  // Output format: name, plan, then "(in use)" for the active name.
  EXPECT_EQ(names.out, name + "  free  (in use)\n");
  Result credits = cli({"credits"}, "", "b");
  EXPECT_EQ(credits.rc, 0) << credits.err;
  // The welcome account was found again; the 20 tokens the first profile
  // drew from it stay with that profile.
  EXPECT_EQ(credits.out, "80\n");
}

// Orders are paid here by the faucet and by --test-pay, so each plan and renewal completes within
// the test.
TEST_F(CliTest, OrdersAndFreeCreditsPaidByTheFaucet) {
  ASSERT_EQ(cli({"new"}).rc, 0);
  Result free = cli({"free-credits"});
  ASSERT_EQ(free.rc, 0) << free.err;
  EXPECT_EQ(free.out, "credits: 15100\n");

  // The name is lower-cased before it is checked: "Ada-77" is reported as "@ada-77".
  Result check = cli({"check", "Ada-77"});
  EXPECT_EQ(check.rc, 0);
  EXPECT_EQ(check.out, "@ada-77: available\n");
  Result plan = cli({"plus", "ada-77", "1", "--test-pay"});
  ASSERT_EQ(plan.rc, 0) << plan.err;
  EXPECT_NE(plan.out.find("status: done"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("@ada-77  Pro"), std::string::npos) << plan.out;
  // Once the Pro name is bought, check reports it taken and exits 1.
  EXPECT_EQ(cli({"check", "ada-77"}).rc, 1);

  Result names = cli({"names"});
  EXPECT_NE(names.out.find("@ada-77  Pro  (in use)"), std::string::npos) << names.out;
  // The first names line is taken as the account's free name: the 10 characters after its '@'. use
  // switches back to it and prints it.
  std::string code = lines(names.out)[0].substr(1, 10);
  EXPECT_EQ(cli({"use", code}).out, "@" + code + "\n");
  EXPECT_EQ(cli({"use", "nobody-12"}).rc, 1);

  Result renew = cli({"renew", "ada-77", "1", "--test-pay"});
  ASSERT_EQ(renew.rc, 0) << renew.err;
  EXPECT_NE(renew.out.find("status: done"), std::string::npos) << renew.out;
  // Without --test-pay, renewing the free name still fails with this text, so the Pro-name check
  // comes before any payment.
  EXPECT_EQ(cli({"renew", code, "1"}).err, "@" + code + " is not one of your Pro names\n");

  // Without --test-pay the top-up stays pending. Its request ends with the amount, here
  // ?amount=30.
  Result topup = cli({"--json", "topup", "30"});
  ASSERT_EQ(topup.rc, 0) << topup.err;
  auto order = nlohmann::json::parse(topup.out);
  EXPECT_EQ(order["status"], "pending");
  EXPECT_TRUE(order["request"].get<std::string>().ends_with("?amount=30")) << topup.out;

  // Every order with its status, and one with how to pay it.
  std::string list = cli({"orders"}).out;
  // Four lines, one per order; the listing has no header line.
  EXPECT_EQ(lines(list).size(), 4u) << list;  // the faucet's, plus, renew, top-up
  for (const char* shown : {"  plus @ada-77, 1 month  ", "  renew @ada-77, 1 month  ", "  topup  30 KAS  pending  "})
    EXPECT_NE(list.find(shown), std::string::npos) << shown << "\n" << list;
  std::string id = order["order"];
  // One order in detail: four lines, the second saying what to pay and where, the fourth its
  // status.
  auto one = lines(cli({"orders", id}).out);
  ASSERT_EQ(one.size(), 4u);
  EXPECT_EQ(one[1], "order " + id + ": pay 30 KAS to " + order["address"].get<std::string>());
  EXPECT_EQ(one[3], "status: pending");
  EXPECT_EQ(cli({"orders", "no-such-order"}).err, "no order no-such-order\n");
}

// The phrase is shown only for the right passcode; a new passcode replaces
// the old one; erase needs no passcode (a forgotten one) but a typed "erase".
TEST_F(CliTest, PhrasePasscodeAndErase) {
  Result made = cli({"new"});
  ASSERT_EQ(made.rc, 0) << made.err;
  std::string phrase = lines(made.out)[0];
  EXPECT_EQ(cli({"phrase"}).out, phrase + "\n");
  // A wrong passcode writes nothing to standard output, so the phrase cannot leak.
  passcode = "not the passcode";
  Result refused = cli({"phrase"});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "wrong passcode\n");

  passcode = "correct horse";
  // A single answer is enough: "short" has 5 characters and is refused before any confirmation is
  // needed.
  answers = {"short"};
  EXPECT_EQ(cli({"passcode"}).err, "the passcode must have at least 8 characters\n");
  // The current passcode still comes from QUILLET_PASSCODE; only the new one and its repetition
  // are taken from the prompts.
  answers = {"battery staple", "battery staple"};
  Result changed = cli({"passcode"});
  ASSERT_EQ(changed.rc, 0) << changed.err;
  EXPECT_EQ(changed.out, "passcode changed\n");
  EXPECT_EQ(asked.back(), "The same passcode again: ");
  // After the change, the old passcode no longer opens the account.
  EXPECT_EQ(cli({"whoami"}).err, "wrong passcode\n");
  passcode = "battery staple";
  EXPECT_EQ(cli({"phrase"}).out, phrase + "\n");

  // erase reads its confirmation from Console.in, not from askSecret, and needs no passcode; asked
  // staying empty shows neither prompt appeared.
  passcode.reset();
  asked.clear();
  Result kept = cli({"erase"}, "no\n");
  EXPECT_EQ(kept.rc, 1);
  // Any answer other than "erase" keeps the account and exits 1.
  EXPECT_TRUE(kept.err.ends_with("Type erase to go on: not erased\n")) << kept.err;
  Result erased = cli({"erase"}, "erase\n");
  EXPECT_EQ(erased.rc, 0) << erased.err;
  EXPECT_EQ(erased.out, "erased\n");
  EXPECT_TRUE(asked.empty());
  passcode = "battery staple";
  EXPECT_EQ(cli({"whoami"}).err, "no account in this profile: run quillet-cli new or restore\n");
  // With --yes no confirmation is read, yet an empty profile is still an error.
  EXPECT_EQ(cli({"erase", "--yes"}).err, "no account in this profile\n");
}

// Local settings need no account: the Tor setting (available only for a
// service with an onion address, and always on for an onion-only one) and
// the user's own indexers.
TEST_F(CliTest, TorAndIndexerSettings) {
  // 56 characters before .onion give the shape of an onion address. Only the Tor setting is asked
  // about, and the expected outputs show no connection is made.
  const std::string onionService = "http://" + std::string(56, 'a') + ".onion";
  const std::string onionIndexer = "http://" + std::string(56, 'b') + ".onion";
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out, err;
  };
  // The cases run in order on one profile, so the indexer cases build on each other. add trims,
  // lower-cases and drops a trailing slash; adding a duplicate leaves one entry; plain http is
  // refused except for an onion host; remove matches after the same normalising. Each change
  // prints the remaining list.
  const Case cases[] = {
      {{"tor"}, 0, "Tor: not available (the service has no onion address)\n", ""},
      {{"tor", "on"}, 1, "", "Tor is not available: the service has no onion address\n"},
      {{"--json", "tor"}, 0, "{\"available\":false,\"wanted\":false,\"state\":\"off\",\"error\":\"\"}\n", ""},
      {{"--service", onionService, "tor", "off"}, 1, "", "Tor stays on: this service is reached only through Tor\n"},
      {{"indexers"}, 0, "no indexers of your own: the service's are used\n", ""},
      {{"indexers", "add", " https://Idx.Example/api/ "}, 0, "https://idx.example/api\n", ""},
      {{"indexers", "add", "https://idx.example/api"}, 0, "https://idx.example/api\n", ""},
      {{"indexers", "add", "http://idx.example"}, 1, "", std::string(service::kBadIndexerText) + "\n"},
      {{"--json", "indexers", "add", onionIndexer}, 0, "[\"https://idx.example/api\",\"" + onionIndexer + "\"]\n", ""},
      {{"indexers", "remove", "https://IDX.example/api/"}, 0, onionIndexer + "\n", ""},
  };
  for (const Case& c : cases) {
    Result r = cli(c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

// The passcode is asked and checked before the phrase is shown: a refused
// one ends the command with no phrase written down and no account made.
TEST_F(CliTest, NewChecksThePasscodeBeforeShowingThePhrase) {
  // With no variable, the passcode is chosen through the prompts.
  passcode.reset();
  answers = {"short"};
  Result tooShort = cli({"new"});
  EXPECT_EQ(tooShort.rc, 1);
  EXPECT_EQ(tooShort.out, "");
  EXPECT_EQ(tooShort.err, "the passcode must have at least 8 characters\n");
  // Exactly one prompt: the short passcode is refused before a confirmation is asked.
  EXPECT_EQ(asked, std::vector<std::string>{"Choose a passcode (at least 8 characters): "});

  asked.clear();
  // The two answers differ only in the case of their last letter, so the comparison is
  // case-sensitive.
  answers = {"long enough", "long enougH"};
  Result differ = cli({"new"});
  EXPECT_EQ(differ.rc, 1);
  EXPECT_EQ(differ.out, "");
  EXPECT_EQ(differ.err, "the two passcodes differ\n");
  EXPECT_EQ(asked.size(), 2u);

  // A passcode from the environment gets the same length rule. The whoami that follows shows that
  // no account was made by any of the refused runs.
  passcode = "short";  // from the environment, checked the same
  Result env = cli({"new"});
  EXPECT_EQ(env.rc, 1);
  EXPECT_EQ(env.out, "");
  passcode = "correct horse";
  EXPECT_EQ(cli({"whoami"}).err, "no account in this profile: run quillet-cli new or restore\n");

  passcode.reset();
  answers = {"long enough", "long enough"};
  Result made = cli({"new"});
  ASSERT_EQ(made.rc, 0) << made.err;
  EXPECT_EQ(lines(made.out).size(), 2u);  // the phrase, then the name
}

// Offline, the last known credits are shown as such, listening reports the
// unreachable service with a failure, and a first message to a new contact
// is refused, never reported sent.
TEST_F(CliTest, OfflineShowsTheLastKnownCreditsAndNeverPretends) {
  ASSERT_EQ(cli({"new"}).rc, 0);
  // Port 9 on the local host is used as an address where nothing answers, so every service call
  // fails.
  service = "http://127.0.0.1:9";  // nothing listens there

  Result me = cli({"whoami"});
  ASSERT_EQ(me.rc, 0) << me.err;
  // whoami still exits 0: the stored credits are shown with a UTC time and marked as last known.
  EXPECT_NE(me.out.find("\ncredits: 100 (last known, "), std::string::npos) << me.out;
  EXPECT_NE(me.out.find(" UTC)\nonline: no\n"), std::string::npos) << me.out;
  EXPECT_EQ(me.err, "the service cannot be reached; the credits shown are the last known\n");
  Result credits = cli({"credits"});
  ASSERT_EQ(credits.rc, 0) << credits.err;
  EXPECT_EQ(credits.out.rfind("100 (last known, ", 0), 0u) << credits.out;
  Result json = cli({"--json", "credits"});
  EXPECT_NE(json.out.find("{\"credits\":100,\"creditsLastKnown\":true,\"creditsAt\":"), std::string::npos) << json.out;

  // listen gives up after its one second, exits 1, and ends standard error with the plain
  // unreachable text.
  Result heard = cli({"listen", "--seconds", "1"});
  EXPECT_EQ(heard.rc, 1);
  EXPECT_EQ(heard.out, "");
  EXPECT_EQ(lines(heard.err).back(), "the service cannot be reached (--detail tells why)") << heard.err;

  // A first message to an unknown contact needs a lookup first; when the lookup fails, the send is
  // refused and nothing is queued.
  Result sent = cli({"send", "@lvnobody12", "hello"});
  EXPECT_EQ(sent.rc, 1);
  EXPECT_EQ(sent.out, "");
  EXPECT_EQ(sent.err,
            "not sent (nothing was queued): @lvnobody12 cannot be looked up: the service cannot be reached "
            "(--detail tells why)\n");
  // The refused send left no chat behind.
  EXPECT_EQ(cli({"chats"}).out, "");

  // The plain text, and with --detail what the transport said.
  Result plain = cli({"check", "ada-77"});
  EXPECT_EQ(plain.rc, 1);
  EXPECT_EQ(plain.err, "the service cannot be reached (--detail tells why)\n");
  // With --detail, the transport's words replace "--detail tells why" inside the parentheses,
  // still on one line.
  Result detail = cli({"--detail", "check", "ada-77"});
  EXPECT_EQ(detail.err.rfind("the service cannot be reached (", 0), 0u) << detail.err;
  EXPECT_EQ(lines(detail.err).size(), 1u) << detail.err;

  // Pointing back at the devnet, the credits are fresh again, so creditsLastKnown is false.
  service.clear();
  Result back = cli({"--json", "credits"});
  EXPECT_NE(back.out.find("{\"credits\":100,\"creditsLastKnown\":false,"), std::string::npos) << back.out;
}

// A sign-up interrupted while the service is down: the vault is sealed, the
// name not registered. The next command finishes the setup; new and restore
// on such a profile finish it instead of refusing.
TEST_F(CliTest, AnInterruptedSignUpIsFinishedByTheNextCommand) {
  service = "http://127.0.0.1:9";
  Result cut = cli({"new"});
  EXPECT_EQ(cut.rc, 1);
  // The phrase is written before the steps that need the service, so it is shown even though the
  // setup fails.
  ASSERT_EQ(lines(cut.out).size(), 1u);  // the phrase was shown
  EXPECT_NE(cut.err.find("could not finish the setup: the service cannot be reached ("), std::string::npos) << cut.err;
  EXPECT_NE(cut.err.find("the next quillet-cli command, for example whoami, finishes it"), std::string::npos);

  service.clear();
  // whoami first finishes the setup, with progress on standard error, then prints the account as
  // usual.
  Result me = cli({"--json", "whoami"});
  ASSERT_EQ(me.rc, 0) << me.err;
  EXPECT_NE(me.err.find("This account's setup did not finish; finishing it now."), std::string::npos) << me.err;
  EXPECT_NE(me.err.find("Getting a puzzle from the doorman…"), std::string::npos) << me.err;
  EXPECT_NE(me.out.find("\"name\":\"lv"), std::string::npos) << me.out;
  EXPECT_NE(me.out.find("\"credits\":100,"), std::string::npos) << me.out;

  // new on an interrupted profile finishes that account.
  service = "http://127.0.0.1:9";
  ASSERT_EQ(cli({"new"}, "", "b").rc, 1);
  service.clear();
  Result again = cli({"new"}, "", "b");
  ASSERT_EQ(again.rc, 0) << again.err;
  EXPECT_NE(again.err.find("This profile holds an account whose setup did not finish; finishing it now."),
            std::string::npos)
      << again.err;
  // Only the name is printed: the phrase is not shown a second time.
  ASSERT_EQ(lines(again.out).size(), 1u);  // the name only: the phrase was shown before
  EXPECT_EQ(again.out.rfind("@lv", 0), 0u) << again.out;
  // Once the setup has finished, new refuses the profile like any profile that holds an account.
  EXPECT_EQ(cli({"new"}, "", "b").err, "this profile already holds an account\n");

  // restore with the same phrase finishes it; another phrase is refused.
  service = "http://127.0.0.1:9";
  Result cutC = cli({"new"}, "", "c");
  ASSERT_EQ(cutC.rc, 1);
  std::string phraseC = lines(cutC.out)[0];
  // Profile d is interrupted with a phrase of its own, which differs from c's.
  ASSERT_EQ(cli({"new"}, "", "d").rc, 1);
  service.clear();
  // c's phrase on d is refused because d holds a different unfinished account.
  EXPECT_EQ(cli({"restore"}, phraseC, "d").err,
            "this profile holds another account whose setup did not finish: quillet-cli whoami finishes it, or give "
            "another --profile\n");
  Result restored = cli({"restore"}, phraseC, "c");
  ASSERT_EQ(restored.rc, 0) << restored.err;
  EXPECT_EQ(restored.out.rfind("@lv", 0), 0u) << restored.out;
}

// A service that refuses this client (401, 403) is reported with what it
// said, not as a service that cannot be reached.
TEST_F(CliTest, ARefusalOfTheServiceIsReportedInItsWords) {
  TempDir secret;
  std::filesystem::path file = secret.path() / "auth";
  { std::ofstream(file) << "Basic dXNlcjpwYXNz\n"; }
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // This devnet requires the authorization held in that file, which the client never sends to a
  // service other than the built-in one.
  DevnetProcess guarded{{"--pow-bits", "4", "--authorization-file", file.string()}};
  service = guarded.url();  // another service than the built-in one gets no authorization
  Result cut = cli({"new"});
  EXPECT_EQ(cut.rc, 1);
  EXPECT_NE(cut.err.find("could not finish the setup: the service refused this client: authorization required (401)"),
            std::string::npos)
      << cut.err;
  // A refusal must not be reported as an unreachable service.
  EXPECT_EQ(cut.err.find("cannot be reached"), std::string::npos) << cut.err;
  Result topup = cli({"free-credits"});
  EXPECT_NE(topup.err.find("the service refused this client: authorization required (401)"), std::string::npos)
      << topup.err;
}

// Without any account, commands point at new or restore.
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
  // Exactly one passcode prompt was shown before the command gave up.
  EXPECT_EQ(asked, std::vector<std::string>{"Passcode: "});
  passcode = "correct horse";

  // Two words are not a 24-word phrase; profile c is used so the account on a is left alone.
  EXPECT_EQ(cli({"restore"}, "abandon abandon", "c").err, "not a valid 24-word phrase\n");
  // A passcode given as a command-line option is a usage error, exit 2.
  EXPECT_EQ(cli({"--passcode", "x", "whoami"}).rc, 2);
  EXPECT_EQ(cli({"frobnicate"}).rc, 2);
  // A negative top-up and a plus with no number of months are also usage errors, exit 2.
  EXPECT_EQ(cli({"topup", "-3"}).rc, 2);
  EXPECT_EQ(cli({"plus", "ada-77"}).rc, 2);
}

}  // namespace
}  // namespace quillet::cli
