/*
 * Runs the quillet-cli command line. runCli sends ui commands to runUi, parses everything else
 * into Options, and answers help from the kCommands table; otherwise it builds a Session whose
 * run() dispatches on the first word. A Session owns an io context, a Tor tunnel and a
 * ClientEngine for the profile. Most commands unlock the vault with open(), drive engine tasks to
 * completion with runSync, call finish() so queued work runs and the vault is flushed, then print
 * text or one JSON value per line through writeJson. A Usage exception exits with status 2 and the
 * command's usage line; any other exception becomes one plain line with status 1.
 */
#include "cli/cli.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/ui_server.h"
#include "client/bridge/links.h"
#include "client/bridge/qr.h"
#include "client/engine/account_setup.h"
#include "client/engine/engine.h"
#include "client/engine/report_reasons.h"
#include "client/platform/http_client.h"
#include "client/protocol/bip39.h"
#include "client/service/indexers.h"
#include "tor/tunnel.h"

namespace quillet::cli {

namespace {

using engine::ClientEngine;
using engine::Task;

using Json = nlohmann::ordered_json;
using protocol::SecretText;

// Wipes a plain string that held a secret on its way in, over its whole buffer.
void wipeText(std::string& s) {
  // Growing the string to its capacity lets the wipe also reach bytes past the current size that
  // held earlier, longer content. Afterwards the string is full length and wiped, and its old text
  // is gone.
  s.resize(s.capacity());
  protocol::secureWipe(s.data(), s.size());
}

// A failure of the command line itself (exit status 2): what is wrong, and
// the command whose usage line follows it ("" when none is known).
class Usage : public std::runtime_error {
 public:
  // An empty command means no usage line is known. runCli's findCommand finds nothing for it and
  // prints the general hint instead.
  explicit Usage(const std::string& what, std::string command = "")
      : std::runtime_error(what), command(std::move(command)) {}
  std::string command;
};

// Every command: its name, its usage (after "quillet-cli"), one line for the
// list, and what `quillet-cli COMMAND --help` adds.
struct Command {
  // Views into string literals of the constexpr table; an empty `more` means --help prints only
  // the usage and the summary.
  std::string_view name, usage, summary, more;
};

// The order here is the order of the help list. Help reads this table, but dispatch happens
// separately in Session::run and Session::messaging, so a command listed here that neither matches
// ends in "unknown command".
constexpr Command kCommands[] = {
    {"new", "new", "a new account: phrase, passcode, free name",
     "Shows the 24-word recovery phrase once (write it down), asks a passcode of at least 8 characters\n"
     "and registers a free code name. On a profile whose setup did not finish, finishes it."},
    {"restore", "restore", "the account of a recovery phrase (24 words from standard input)",
     "Reads the 24 words from standard input (any case, on one line or several), asks a new passcode\n"
     "and finds the account's names and credits again."},
    {"whoami", "whoami", "name, owner key, credits, online", ""},
    {"credits", "credits", "message credits", "Offline, the last known count is shown and marked as such."},
    {"names", "names", "own names", ""},
    {"use", "use NAME", "the name to use", "NAME is one of your names (see quillet-cli names)."},
    {"check", "check NAME", "whether a chosen name can be ordered", "Exits with 1 when it cannot."},
    {"topup", "topup KAS [--test-pay]", "order message credits",
     "Prints the payment address and request; --test-pay pays from the test faucet and waits."},
    {"plus", "plus NAME MONTHS [--test-pay]", "order Pro (a chosen name) for some months",
     "Prints the payment address and request; --test-pay pays from the test faucet and waits."},
    {"renew", "renew NAME MONTHS [--test-pay]", "extend Pro on one of your paid names",
     "Prints the payment address and request; --test-pay pays from the test faucet and waits."},
    {"orders", "orders [ORDER]", "the orders and their status; one order with its payment request",
     "Asks the service about orders still open first (offline: the status last seen)."},
    {"free-credits", "free-credits", "20 KAS of credits from the test faucet", "Test networks only."},
    {"passcode", "passcode", "change the passcode",
     "Asks the passcode, then the new one twice (at least 8 characters); for scripts the new one can\n"
     "come from QUILLET_NEW_PASSCODE."},
    {"phrase", "phrase", "show the recovery phrase (after the passcode)",
     "Anyone who sees these words can take the account: show them to no one."},
    {"erase", "erase [--yes]", "erase the account from this device",
     "Asks you to type \"erase\" to confirm (--yes does not ask). Needs no passcode, so a forgotten one\n"
     "can be replaced by restoring from the recovery phrase. Local settings (Tor, indexers) stay."},
    {"invite", "invite | invite open LINK|PICTURE", "your invite link and its QR code; open someone's invite",
     "invite prints your invite link and draws its QR code in the terminal.\n"
     "invite open reads an invite link, or a PNG or JPEG picture of its QR code, and opens the chat\n"
     "with that person (they get a message request with your first message)."},
    {"contacts", "contacts", "the people you know", ""},
    {"blocked", "blocked", "the people you blocked", ""},
    {"tor", "tor [on|off|status]", "the Tor connection: turn it on or off, or see its state",
     "status (the default) connects when Tor is on and says whether it worked. Tor is available when\n"
     "the service has an onion address."},
    {"indexers", "indexers [add URL | remove URL]", "your own indexers (https:// or .onion addresses)", ""},
    {"ui", "ui [--port N]", "the interface in a browser, on 127.0.0.1", "Runs until Ctrl+C."},
    {"listen", "listen [--seconds N]", "receive; one JSON line per incoming message",
     "Runs until Ctrl+C, or for N seconds; exits with 1 when the service never answered."},
    {"send", "send TARGET TEXT", "send a text; TARGET is @name or a conversation id",
     "The words after TARGET are the text. A blank text is refused."},
    {"chats", "chats", "the conversations", ""},
    {"history", "history CONVO", "the messages of a conversation, one JSON line each", ""},
    {"settings", "settings CONVO", "a conversation's disappearing timer and screenshot protection",
     "Shows what applies (combined over the members) and your own choice."},
    {"accept", "accept CONVO", "accept a message request", ""},
    {"block", "block TARGET", "block a person; TARGET is @name, an owner key or a conversation id", ""},
    {"unblock", "unblock TARGET", "unblock a person; TARGET as for block", ""},
    {"delete", "delete CONVO", "delete a conversation", ""},
    {"report", "report TARGET REASON [NOTE] [--include] [--member WHO]", "report a person",
     "REASON is spam, harassment, illegal, impersonation or other; --include adds the last messages.\n"
     "TARGET is @name, an owner key or a conversation id; for a group conversation --member names\n"
     "the member (@name or owner key), needed when the group has more than one other member."},
    {"group", "group create @a @b ... | group add|remove CONVO @name", "a group of you and up to three others",
     "add and remove are for the group's admin."},
    {"timer", "timer CONVO on|off", "disappearing messages (30 hours; on by default)", ""},
    {"protect", "protect CONVO on|off", "screenshot protection", ""},
    {"cover", "cover on|off [PER_DAY]", "cover traffic, 1 to 24 slots a day", ""},
    {"pool", "pool | pool join DAYS [--test-pay]", "the private sending pool and your membership", ""},
    {"help", "help [COMMAND]", "this list, or what one command does", ""},
};

// A linear search by exact name; returns null for an unknown or empty name.
const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

constexpr const char* kOptionsHelp =
    "options:\n"
    "  --profile DIR   the profile (default: $XDG_DATA_HOME/com.orvand.quillet)\n"
    "  --service URL   another service than the built-in one\n"
    "  --json          results as JSON, one value per line\n"
    "  --detail        errors with their technical detail\n"
    "  --help          what a command does (quillet-cli COMMAND --help)\n"
    "The passcode comes from QUILLET_PASSCODE or is asked on the terminal, where it is not shown.\n"
    "For tests only: QUILLET_CLOCK_OFFSET_MS=N moves this client's clock N milliseconds\n"
    "(negative: back), to try clients whose clocks disagree.\n";

// With a command, prints only its usage, summary and extra text; with null, prints the whole list
// followed by the options.
void printHelp(std::ostream& out, const Command* c) {
  if (c) {
    out << "usage: quillet-cli [OPTIONS] " << c->usage << "\n" << c->summary << "\n";
    if (!c->more.empty()) out << c->more << "\n";
    return;
  }
  out << "usage: quillet-cli [OPTIONS] COMMAND [ARGS]\ncommands:\n";
  for (const Command& k : kCommands) {
    std::string line = "  " + std::string(k.usage);
    // Summaries line up at column 36. "  new" is 5 characters, so 31 spaces follow it. A usage of
    // 34 characters or more (36 with the indent) gets its summary on the next line, indented 36
    // spaces.
    if (line.size() < 36)
      out << line << std::string(36 - line.size(), ' ') << k.summary << "\n";
    else
      out << line << "\n" << std::string(36, ' ') << k.summary << "\n";
  }
  out << kOptionsHelp;
}

// The one JSON writer of quillet-cli: one value per line. Texts that are not
// valid UTF-8 (a peer's) are written with replacement characters.
// Bidirectional controls (U+061C, U+200E/F, U+202A-E, U+2066-9) in names and
// texts from others, written as "\uXXXX": on a terminal they would reorder
// what follows them on the line. In JSON the escape reads back as the same text.
std::string escapeBidi(const std::string& s) {
  // Works on raw UTF-8 bytes. D8 9C is U+061C. E2 80 xx gives 0x2000 + (xx - 0x80), so E2 80 8E
  // gives U+200E and E2 80 AA gives U+202A. E2 81 xx gives 0x2040 + (xx - 0x80), so E2 81 A6 gives
  // U+2066. b() returns 0 past the end, so a sequence cut short never matches.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned cp = 0;
    if (b(0) == 0xD8 && b(1) == 0x9C)
      cp = 0x061C;
    else if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE)))
      cp = 0x2000 + (b(2) - 0x80);
    else if (b(0) == 0xE2 && b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9)
      cp = 0x2040 + (b(2) - 0x80);
    if (!cp) {
      out += s[i];
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", cp);
    out += hex;
    // Skips the sequence's remaining continuation bytes: one for the two-byte U+061C, two for the
    // three-byte ones. The loop's own increment then moves past the lead byte.
    i += cp == 0x061C ? 1 : 2;
  }
  return out;
}

void writeJson(std::ostream& out, const Json& value) {
  // dump(-1) writes the value on a single line. The replace handler puts U+FFFD in place of
  // invalid UTF-8 where the default would throw. The bidi escaping runs on the dumped text, so it
  // appears as a JSON escape, and std::endl flushes each line so a reader on a pipe gets it at
  // once.
  out << escapeBidi(value.dump(-1, ' ', false, Json::error_handler_t::replace)) << std::endl;
}

// An error in the plain words the user sees. "the service cannot be
// reached" drops what the transport said about it (its own words, addresses
// and timings) unless `detail`; `cut` tells that something was dropped.
std::string plainError(std::string text, bool detail, bool* cut = nullptr) {
  // For each "<unreachable text> (" the matching ')' is found by counting depth, so nested
  // parentheses inside the detail belong to it. With the marker at 0 in "X (a (b) c)", open is 2
  // and close is 10, and erase(1, 10) leaves "X".
  if (detail) return text;
  const std::string marker = std::string(service::kUnreachable) + " (";
  std::size_t at = text.find(marker);
  while (at != std::string::npos) {
    std::size_t open = at + marker.size() - 1, close = std::string::npos;
    int depth = 0;
    for (std::size_t i = open; i < text.size() && close == std::string::npos; ++i) {
      if (text[i] == '(') ++depth;
      if (text[i] == ')' && --depth == 0) close = i;
    }
    // With no matching ')', the rest of the text is left as it is.
    if (close == std::string::npos) break;
    // "Tor isn't connected" is a plain text of its own.
    if (text.compare(open + 1, close - open - 1, platform::kTorNotConnected) != 0) {
      // Starts one character before the '(' to remove the space the marker ends with, and runs
      // through the ')'.
      text.erase(open - 1, close - open + 2);
      if (cut) *cut = true;
    }
    // Searching from `open` moves past this occurrence whether or not it was erased, so every
    // marker is visited once and the loop ends.
    at = text.find(marker, open);
  }
  return text;
}

// The text of a failure: the engine's own words, or for a failure of a
// service request the plain text service::failureText gives it.
std::string failureOf(const std::exception& e) {
  // These four failure types go through service::failureText; any other exception keeps its own
  // what() text.
  if (dynamic_cast<const service::ServiceError*>(&e) || dynamic_cast<const service::AnswerError*>(&e) ||
      dynamic_cast<const platform::TransportError*>(&e) || dynamic_cast<const asio::system_error*>(&e))
    return service::failureText(e);
  return e.what();
}

// Runs a task on io until it ends; returns its result or rethrows.
using engine::runSync;

// "2026-12-16 10:32 UTC" for a time in ms since the Unix epoch.
std::string utcTime(std::int64_t ms) { return engine::utcText(ms, "%Y-%m-%d %H:%M UTC"); }

struct Options {
  std::optional<std::string> profile, service, member;
  bool json = false;
  bool detail = false;
  bool help = false;
  bool testPay = false;
  bool include = false;
  bool yes = false;
  std::optional<long> seconds;
  std::vector<std::string> words;  // command and its arguments
};

// Options may come anywhere among the words. value() takes the next argument and advances i past
// it, so "--profile" given last throws "--profile needs a value" instead of reading past the end.
Options parse(const std::vector<std::string>& args) {
  Options o;
  bool port = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw Usage(a + " needs a value");
      return args[++i];
    };
    if (a == "--profile")
      o.profile = value();
    else if (a == "--service")
      o.service = value();
    else if (a == "--member")
      o.member = value();
    else if (a == "--json")
      o.json = true;
    else if (a == "--detail")
      o.detail = true;
    else if (a == "--test-pay")
      o.testPay = true;
    else if (a == "--include")
      o.include = true;
    else if (a == "--yes")
      o.yes = true;
    else if (a == "--seconds") {
      std::string v = value();
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // The whole text must be a number of zero or more: "10s" leaves end on 's', and "-1" is
      // negative, so both are refused.
      if (v.empty() || *end || n < 0) throw Usage("--seconds needs a number of seconds");
      o.seconds = n;
    } else if (a == "--port")
      value(), port = true;  // the ui command's; only its help reaches here
    else if (a == "--passcode" || a.rfind("--passcode=", 0) == 0)
      throw Usage("the passcode is never an argument: set QUILLET_PASSCODE or type it when asked");
    else if (a == "-h" || a == "--help")
      o.help = true;
    else if (a.size() > 1 && a[0] == '-' && a.rfind("--", 0) == 0)
      throw Usage("unknown option " + a);
    else
      o.words.push_back(a);
  }
  // Without --help a command word is required. The Usage names no command, so only the general
  // hint follows.
  if (!o.help && o.words.empty()) throw Usage("no command");
  if (!o.help && port) throw Usage("--port is an option of ui", "ui");
  return o;
}

class Session {
 public:
  // The profile is --profile or else defaultProfile's directory. QUILLET_CLOCK_OFFSET_MS must be a
  // whole signed integer that from_chars consumes entirely: "-500" moves the clock back half a
  // second, and "12ms" is refused. The lambda captures the offset by value.
  Session(Console& console, const Options& options, const TorTestOptions& torTest) : c_(console), o_(options) {
    engine::EngineOptions eo =
        engine::optionsForProfile(o_.profile ? *o_.profile : defaultProfile(console), o_.service.value_or(""));
    if (auto offset = console.env("QUILLET_CLOCK_OFFSET_MS"); offset && !offset->empty()) {
      std::int64_t ms = 0;
      auto [end, ec] = std::from_chars(offset->data(), offset->data() + offset->size(), ms);
      if (ec != std::errc() || end != offset->data() + offset->size())
        throw Usage("QUILLET_CLOCK_OFFSET_MS needs a whole number of milliseconds");
      eo.clock = [ms] { return engine::systemClockMs() + ms; };
    }
    // The same tunnel as the window's: tor starts on the first request that needs it.
    tunnel_ = tor::tunnelFor(*eo.endpoints, eo.profileDir, torTest);
    eo.tunnel = tunnel_.get();
    engine_ = std::make_unique<ClientEngine>(io_, std::move(eo));
  }
  // Order matters: lock first drops the unlocked state, halt stops the engine's work, and pending
  // handlers on io_ are abandoned before the engine they refer to is destroyed.
  ~Session() {
    if (!engine_) return;
    engine_->lock();
    // Work the command left unfinished is dropped before the engine it
    // points into.
    engine_->halt();
    io_.abandonPending();
    engine_.reset();
  }

  // Each line uses the comma operator: need() throws a Usage for this command when the word count
  // is wrong, before the command runs, and the command's return value is the exit status.
  // messaging() returns -1 for words it does not handle, which then count as an unknown command.
  int run() {
    const std::string& cmd = o_.words[0];
    std::size_t args = o_.words.size() - 1;
    const auto& w = o_.words;
    auto need = [&](bool ok) {
      if (!ok) usage();
    };
    if (cmd == "new") return need(args == 0), create(std::nullopt);
    if (cmd == "restore") return need(args == 0), restore();
    if (cmd == "whoami") return need(args == 0), whoami();
    if (cmd == "credits") return need(args == 0), credits();
    if (cmd == "names") return need(args == 0), names();
    if (cmd == "use") return need(args == 1), use(w[1]);
    if (cmd == "check") return need(args == 1), check(w[1]);
    if (cmd == "topup") return need(args == 1), topup(w[1]);
    if (cmd == "plus" || cmd == "renew") return need(args == 2), plus(w[1], w[2], cmd == "renew");
    if (cmd == "orders") return need(args <= 1), orders(args == 1 ? w[1] : "");
    if (cmd == "free-credits") return need(args == 0), freeCredits();
    if (cmd == "passcode") return need(args == 0), changePasscode();
    if (cmd == "phrase") return need(args == 0), phrase();
    if (cmd == "erase") return need(args == 0), erase();
    // Either "invite" alone, or exactly "invite open SOURCE", whose source is w[2].
    if (cmd == "invite") return need(args == 0 || (args == 2 && w[1] == "open")), args ? openInvite(w[2]) : invite();
    if (cmd == "contacts") return need(args == 0), contacts();
    if (cmd == "blocked") return need(args == 0), blocked();
    if (cmd == "tor")
      return need(args == 0 || (args == 1 && (w[1] == "on" || w[1] == "off" || w[1] == "status"))),
             tor(args ? w[1] : "status");
    // indexers reads its add/remove word and URL from o_.words itself.
    if (cmd == "indexers") return need(args == 0 || (args == 2 && (w[1] == "add" || w[1] == "remove"))), indexers();
    if (int rc = messaging(cmd, args); rc >= 0) return rc;
    throw Usage("unknown command " + cmd);
  }

 private:
  ClientEngine& e() { return *engine_; }
  // Progress and warnings go to standard error, passed through plainError so transport detail
  // stays hidden without --detail.
  void progress(const std::string& text) { c_.err << plainError(text, o_.detail) << std::endl; }
  // A usage error of this command.
  [[noreturn]] void usage(const std::string& why = "") { throw Usage(why, o_.words[0]); }

  // The passcode, from the environment variable `variable` or the terminal.
  // A fresh one (a new vault, a new passcode) is checked before anything else
  // happens: at least 8 characters and, on the terminal, typed twice alike.
  SecretText passcode(bool fresh, const char* variable = "QUILLET_PASSCODE",
                      const char* prompt = "Choose a passcode (at least 8 characters): ") {
    // A non-empty environment variable wins and is never asked twice; the copy read from it is
    // wiped once it has been moved into the secret. On the terminal, a fresh passcode is asked a
    // second time only when it is long enough. A short one skips the second prompt and fails the
    // length check below, which applies to the environment's value as well.
    std::optional<SecretText> first;
    if (auto p = c_.env(variable); p && !p->empty()) {
      first = *p;
      wipeText(*p);
    } else {
      first = c_.askSecret(fresh ? prompt : "Passcode: ");
      if (!first) throw engine::EngineError(std::string("no passcode: set ") + variable + " or run on a terminal");
      if (fresh && first->size() >= kMinPasscode) {
        auto again = c_.askSecret("The same passcode again: ");
        if (!again || *again != *first) throw engine::EngineError("the two passcodes differ");
      }
    }
    if (fresh && first->size() < kMinPasscode)
      throw engine::EngineError("the passcode must have at least 8 characters");
    return std::move(*first);
  }
  // The minimum that every fresh passcode must reach, whether it came from the environment or the
  // terminal.
  static constexpr std::size_t kMinPasscode = 8;

  // Unlocks the profile; a profile whose setup did not finish has it
  // finished first (every command but new and restore, which offer it).
  void open(bool resume = true) {
    // The vault's existence is checked before any passcode is asked, so a profile without an
    // account fails without a prompt.
    if (!runSync<bool>(io_, e().vault().exists()))
      throw engine::EngineError("no account in this profile: run quillet-cli new or restore");
    bool opened = false;
    try {
      // unlock returns false for a wrong passcode; a damaged vault throws instead, and the error
      // is reworded with the way to restore the account.
      opened = runSync<bool>(io_, e().unlock(passcode(false)));
    } catch (const engine::VaultDamaged& err) {
      throw engine::EngineError(std::string(err.what()) +
                                " It is left as it is. To get the account back, restore it from its recovery phrase "
                                "into a new profile: quillet-cli --profile NEW_DIR restore");
    }
    if (!opened) throw engine::EngineError("wrong passcode");
    // resume is false for resumeInstead and phrase: the first finishes the setup itself, and the
    // second only needs the unlocked state.
    if (resume && e().setupUnfinished()) {
      progress("This account's setup did not finish; finishing it now.");
      finishSetup();
    }
  }

  // resumeSetup with progress on standard error; its failure says that the
  // account is kept and the next command tries again.
  void finishSetup() {
    // The puzzle callback reports progress through puzzleProgress. Any failure is reworded to say
    // the account is kept and the next command finishes it. finish() then writes what the setup
    // changed.
    engine::PuzzleTries tick = [this](std::uint64_t n, unsigned bits) { puzzleProgress(n, bits); };
    try {
      runSync(io_, e().resumeSetup([this](const std::string& t) { progress(t); }, tick));
    } catch (const std::exception& err) {
      throw engine::EngineError(std::string("could not finish the setup: ") + err.what() +
                                " (the account is saved in this profile: the next quillet-cli command, for example "
                                "whoami, finishes it)");
    }
    finish();
  }

  // Why the service cannot be used, for the user.
  std::string serviceProblem() {
    // An empty serviceProblem falls back to the generic unreachable text.
    const std::string& p = e().status().serviceProblem;
    return p.empty() ? std::string(service::kUnreachable) : p;
  }

  // The credit count with its mark: "100", or "100 (last known, 2026-12-16
  // 10:32 UTC)" when some account could not be asked.
  std::string creditsText() {
    // "100" when the count is current. When it is the last known one, the date is added only if
    // creditsAt is positive: creditsAt 0 gives "100 (last known)".
    const engine::Status& st = e().status();
    std::string out = std::to_string(st.credits);
    if (!st.creditsLastKnown) return out;
    return out + " (last known" + (st.creditsAt > 0 ? ", " + utcTime(st.creditsAt) : std::string()) + ")";
  }
  void addCredits(Json& j) {
    const engine::Status& st = e().status();
    j["credits"] = st.credits;
    j["creditsLastKnown"] = st.creditsLastKnown;
    j["creditsAt"] = st.creditsAt;
  }

  // Writes what changed, after the work the command queued has run.
  void finish() {
    // The empty task is queued through e().run after whatever work the command already queued, so
    // waiting for it waits for that work. Only then is the vault flushed; flushing first could
    // miss changes that queued work makes.
    std::function<Task<void>()> barrier = []() -> Task<void> { co_return; };
    runSync(io_, e().run<void>(std::move(barrier)));
    runSync(io_, e().vault().flush());
  }

  // The credit count from the accounts, or, when the service cannot be
  // used, the last known one (engine status) with the reason on stderr.
  void refreshCredits() {
    // loadConfig sets status().online. When the service is unreachable, the reason goes to stderr
    // and the stored count stays as it is; progress returns void, so returning its call just ends
    // here.
    runSync(io_, e().loadConfig());
    if (!e().status().online) return progress(serviceProblem() + "; the credits shown are the last known");
    runSync(io_, e().refreshCredits());
  }

  // Commands that cannot work offline call this; it throws with the reason the service cannot be
  // used.
  void online() {
    runSync(io_, e().loadConfig());
    if (!e().status().online) throw engine::EngineError(serviceProblem());
  }

  void puzzleProgress(std::uint64_t tried, unsigned bits) {
    // A line every 16 * 65,536 = 1,048,576 tries, for example at 2,097,152, showing the 2^bits
    // tries expected on average.
    if (tried > 0 && tried % (16 * 65'536) == 0)
      c_.err << "  " << tried << " tries (about 2^" << bits << " expected)" << std::endl;
  }

  // No phrase means a new account; a given phrase (restore) is checked as 24 valid words before
  // anything else. A profile that already holds an account goes to resumeInstead, whatever the
  // phrase.
  int create(std::optional<SecretText> phrase) {
    bool isNew = !phrase;
    if (phrase && !protocol::bip39::validMnemonic(phrase->view(), 24))
      throw engine::EngineError("not a valid 24-word phrase");
    if (runSync<bool>(io_, e().vault().exists())) return resumeInstead(phrase);
    // The passcode is settled before the phrase is shown: a refused one ends
    // the command before a phrase that would belong to nothing is written down.
    SecretText code = passcode(true);
    if (isNew) {
      // The phrase goes to standard output only in text mode; with --json it appears once, inside
      // the object printMade writes.
      phrase = protocol::bip39::generateMnemonic(e().rng());
      c_.err << "Your recovery phrase follows. Write it down and keep it safe: it is the only way back into "
                "this account, and it is shown only this once."
             << std::endl;
      if (!o_.json) c_.out << phrase->view() << std::endl;
    }
    // ensureProfileFree runs before create, and finishSetup then registers the name and writes the
    // state.
    runSync(io_, engine::ensureProfileFree(e(), *phrase));
    runSync(io_, e().create(*phrase, code));
    try {
      finishSetup();
    } catch (const std::exception&) {
      // The account exists without a name: a script must still get its phrase.
      if (o_.json && isNew) printMade(phrase);
      throw;
    }
    // Only a new account's phrase is printed; restore prints no phrase.
    printMade(isNew ? phrase : std::nullopt);
    return 0;
  }

  // new or restore on a profile that holds an account: the account's setup
  // is finished when it did not finish (with the same phrase, for restore);
  // a finished account is refused.
  int resumeInstead(const std::optional<SecretText>& phrase) {
    // open(false), so the unfinished setup is finished once, below, with its own message rather
    // than inside open.
    open(false);
    if (!e().setupUnfinished()) throw engine::ProfileHoldsAccount();
    // With a restore phrase, it must equal the unfinished account's stored mnemonic. Otherwise
    // finishing would complete a different account than the one asked for.
    if (phrase && *phrase != e().st()->mnemonic)
      throw engine::EngineError(
          "this profile holds another account whose setup did not finish: quillet-cli whoami finishes it, or give "
          "another --profile");
    progress("This profile holds an account whose setup did not finish; finishing it now.");
    finishSetup();
    printMade(std::nullopt);
    return 0;
  }

  void printMade(const std::optional<SecretText>& phrase) {
    // With no name in use, the text output is a bare "@" and the JSON name is "".
    std::string name = e().st()->name ? *e().st()->name : "";
    if (o_.json) {
      Json j{{"name", name}};
      if (phrase) j["phrase"] = std::string(phrase->view());
      j["owner"] = e().ownerHex();
      writeJson(c_.out, j);
    } else {
      c_.out << "@" << name << std::endl;
    }
  }

  // Reads up to 24 whitespace-separated words from the input and joins them with single spaces.
  // Words after the 24th stay unread; fewer words make create's validation fail. Each word passes
  // through the plain string w, which is wiped at the end.
  int restore() {
    SecretText words;
    std::string w;
    std::size_t count = 0;
    while (count < 24 && c_.in >> w) {
      if (count++) words.push_back(' ');
      words.append(w);
    }
    wipeText(w);
    return create(protocol::bip39::normaliseMnemonic(words.view()));
  }

  // Credits are refreshed when the service answers, else shown as last known; finish() writes what
  // the refresh changed before printing.
  int whoami() {
    open();
    refreshCredits();
    finish();
    const engine::State& s = *e().st();
    std::string name = s.name ? *s.name : "";
    if (o_.json) {
      Json j{{"name", name}, {"owner", e().ownerHex()}};
      addCredits(j);
      j["online"] = e().status().online;
      writeJson(c_.out, j);
    } else {
      c_.out << "name: " << (name.empty() ? "(none)" : "@" + name) << "\nowner: " << e().ownerHex()
             << "\ncredits: " << creditsText() << "\nonline: " << (e().status().online ? "yes" : "no") << std::endl;
    }
    return 0;
  }

  int credits() {
    open();
    refreshCredits();
    finish();
    if (o_.json) {
      Json j = Json::object();
      addCredits(j);
      writeJson(c_.out, j);
    } else {
      c_.out << creditsText() << std::endl;
    }
    return 0;
  }

  int names() {
    open();
    // maintainNames runs through the engine's queue, and finish() writes its result before the
    // names are read from the state.
    std::function<Task<void>()> refresh = [this] { return e().maintainNames(); };
    runSync(io_, e().run<void>(std::move(refresh)));
    finish();
    const engine::State& s = *e().st();
    Json list = Json::array();
    for (const auto& n : s.names) {
      // "pro" while plusActive(expiry, tipDaa) holds, "expired" for a larger expiry that is no
      // longer active, and "free" for expiry 0 or 1.
      std::string kind = ClientEngine::plusActive(n.expiry, s.tipDaa) ? "pro" : n.expiry > 1 ? "expired" : "free";
      bool inUse = s.name && *s.name == n.name;
      if (o_.json)
        list.push_back(Json{{"name", n.name}, {"kind", kind}, {"expiry", n.expiry}, {"inUse", inUse}});
      else
        c_.out << "@" << n.name << "  " << (kind == "pro" ? "Pro" : kind) << (inUse ? "  (in use)" : "") << "\n";
    }
    // In JSON mode all names go out as one array on one line, not one line per name.
    if (o_.json) writeJson(c_.out, list);
    c_.out.flush();
    return 0;
  }

  int use(const std::string& raw) {
    open();
    std::string name = ClientEngine::normalizeName(raw);
    bool held = false;
    // The normalized name must be one of the account's names, compared by exact string.
    for (const auto& n : e().st()->names) held = held || n.name == name;
    if (!held) throw engine::EngineError("@" + name + " is not one of your names");
    e().useName(name);
    finish();
    c_.out << "@" << name << std::endl;
    return 0;
  }

  // Needs no passcode: the vault is never opened here. Exits with 1 when the name cannot be
  // ordered, which lets scripts test availability.
  int check(const std::string& raw) {
    std::string name = ClientEngine::normalizeName(raw);
    engine::NameCheck r = runSync(io_, e().checkName(name));
    if (o_.json) {
      writeJson(c_.out, Json{{"name", name}, {"available", r.available}, {"lapsed", r.lapsed}, {"reason", r.reason}});
    } else {
      c_.out << "@" << name << ": "
             << (r.available ? (r.lapsed ? "available (lapsed)" : "available") : "not available");
      if (!r.reason.empty()) c_.out << " — " << r.reason;
      c_.out << std::endl;
    }
    return r.available ? 0 : 1;
  }

  // Prints the order; with --test-pay pays it from the faucet and waits for "done".
  static Json orderJson(const engine::Order& o) {
    Json j{{"order", o.id}, {"kind", o.kind.text()}};
    if (o.name) j["name"] = *o.name;
    if (o.months) j["months"] = *o.months;
    j["status"] = o.status.text();
    if (o.error) j["error"] = *o.error;
    j["amount"] = o.amount;
    j["address"] = o.address;
    j["request"] = ClientEngine::paymentRequest(o);
    j["created"] = o.created;
    return j;
  }
  // "topup", "plus @ada-77, 1 month", "renew @ada-77, 3 months".
  static std::string orderTitle(const engine::Order& o) {
    std::string out(o.kind.text());
    if (o.name) out += " @" + *o.name;
    if (o.months) out += ", " + std::to_string(*o.months) + (*o.months == 1 ? " month" : " months");
    return out;
  }
  void printPayment(const engine::Order& o) {
    c_.out << "order " << o.id << ": pay " << ClientEngine::kasText(o.amount) << " KAS to " << o.address << "\n"
           << ClientEngine::paymentRequest(o) << std::endl;
  }

  // The order must be in the state. With --test-pay the faucet pays, then the orders are polled up
  // to 120 times, first after 200 ms and then every second (about two minutes in all). Polling
  // stops once the status is past Pending and Paid. Without --test-pay the exit status is 0
  // whatever the order's status.
  int followOrder(const std::string& id) {
    const engine::Order* o = e().findOrder(id);
    if (!o) throw engine::EngineError("the order is gone");
    if (!o_.json) printPayment(*o);
    if (o_.testPay) {
      runSync(io_, e().testPay(id));
      progress("Paid from the test faucet; waiting for the order to complete…");
      for (int i = 0; i < 120; ++i) {
        asio::steady_timer t(io_);
        t.expires_after(std::chrono::milliseconds(i == 0 ? 200 : 1000));
        runSync(io_, t.async_wait(asio::use_awaitable));
        runSync(io_, e().pollOrdersNow());
        o = e().findOrder(id);
        if (o && o->status != engine::OrderStatus::Pending && o->status != engine::OrderStatus::Paid) break;
      }
      runSync(io_, e().refreshCredits());
    }
    finish();
    o = e().findOrder(id);
    if (o_.json) {
      Json j = orderJson(*o);
      j["credits"] = e().status().credits;
      writeJson(c_.out, j);
    } else {
      c_.out << "status: " << o->status.text() << (o->error ? " (" + *o->error + ")" : "") << std::endl;
      if (o_.testPay) c_.out << "credits: " << e().status().credits << std::endl;
    }
    // With --test-pay, anything but Done is a failure: the order's error when it has one, else its
    // status. The status has already been printed by then.
    if (o_.testPay && o->status != engine::OrderStatus::Done)
      throw engine::EngineError(o->error ? *o->error
                                         : "the order did not complete (" + std::string(o->status.text()) + ")");
    return 0;
  }

  // stod must use the whole text and give a value above 0 and at most 1e9. "2.5" passes; "2x" uses
  // 1 of 2 characters and is refused; "0", negatives, NaN and "inf" are refused too.
  static double number(const std::string& text, const char* what) {
    std::size_t used = 0;
    double v = 0;
    try {
      v = std::stod(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != text.size() || !(v > 0) || v > 1e9) throw Usage(std::string("not a valid ") + what + ": " + text);
    return v;
  }

  // The amount is checked before open(), so a bad amount fails without a passcode prompt. The
  // message estimate goes to stderr in text mode only.
  int topup(const std::string& kasText) {
    double kas = number(kasText, "amount of KAS");
    open();
    online();
    if (!o_.json) c_.err << e().messageEstimate(kas) << std::endl;
    std::string id = runSync(io_, e().orderTopup(kas));
    return followOrder(id);
  }

  // plus: Pro for a chosen name that is available; renew: more months of
  // Pro for one of the own paid names (expiry above 1), as the window's Renew.
  int plus(const std::string& raw, const std::string& monthsText, bool renew) {
    double months = number(monthsText, "number of months");
    // Months must be whole: "1.5" truncates to 1, which differs from 1.5, and is refused.
    if (months != static_cast<double>(static_cast<std::int64_t>(months))) usage("months must be a whole number");
    std::string name = ClientEngine::normalizeName(raw);
    open();
    std::string id;
    if (renew) {
      bool paid = false;
      // renew needs one of the account's own names with expiry above 1; that is checked offline,
      // before the service is asked.
      for (const auto& n : e().st()->names) paid = paid || (n.name == name && n.expiry > 1);
      if (!paid) throw engine::EngineError("@" + name + " is not one of your Pro names");
      online();
      id = runSync(io_, e().renewPlus(name, static_cast<std::int64_t>(months)));
    } else {
      online();
      engine::NameCheck r = runSync(io_, e().checkName(name));
      if (!r.available) throw engine::EngineError(r.reason.empty() ? "@" + name + " is not available" : r.reason);
      id = runSync(io_, e().orderPlus(name, static_cast<std::int64_t>(months)));
    }
    int rc = followOrder(id);
    // After a test payment the names are refreshed and written, so the Pro state shown reflects
    // the paid order.
    if (o_.testPay) {
      std::function<Task<void>()> refresh = [this] { return e().maintainNames(); };
      runSync(io_, e().run<void>(std::move(refresh)));
      finish();
      if (!o_.json)
        c_.out << "@" << (e().st()->name ? *e().st()->name : "") << (e().myPlus() ? "  Pro" : "") << std::endl;
    }
    return rc;
  }

  int freeCredits() {
    open();
    online();
    progress("Asking the test faucet for 20 KAS of credits…");
    runSync(io_, e().freeTestCredits());
    finish();
    if (o_.json)
      writeJson(c_.out, Json{{"credits", e().status().credits}});
    else
      c_.out << "credits: " << e().status().credits << std::endl;
    return 0;
  }

  // The orders, newest first, after one pass of status checks (offline: as
  // last seen); with an id, that order and how to pay it.
  int orders(const std::string& id) {
    // Online, the open orders' status is checked once and the result written; offline the stored
    // status is listed with a note. Orders print in the state's order, and an unknown id is an
    // error only after that pass.
    open();
    runSync(io_, e().loadConfig());
    if (e().status().online)
      runSync(io_, e().pollOrdersNow());
    else
      progress(serviceProblem() + "; the status shown is the last seen");
    finish();
    std::vector<const engine::Order*> list;
    for (const auto& o : e().st()->orders)
      if (id.empty() || o.id == id) list.push_back(&o);
    if (!id.empty() && list.empty()) throw engine::EngineError("no order " + id);
    for (const engine::Order* o : list) {
      if (o_.json) {
        writeJson(c_.out, orderJson(*o));
      } else if (!id.empty()) {
        c_.out << orderTitle(*o) << ", " << utcTime(o->created) << "\n";
        printPayment(*o);
        c_.out << "status: " << o->status.text() << (o->error ? " (" + *o->error + ")" : "") << std::endl;
      } else {
        c_.out << o->id << "  " << orderTitle(*o) << "  " << ClientEngine::kasText(o->amount) << " KAS  "
               << o->status.text() << (o->error ? " (" + *o->error + ")" : "") << "  " << utcTime(o->created) << "\n";
      }
    }
    c_.out.flush();
    return 0;
  }

  // A new passcode for the vault: the current one opens it, the new one is
  // chosen as for a new account (QUILLET_NEW_PASSCODE or the terminal).
  int changePasscode() {
    // The current passcode opens the vault first. The new one is then read as fresh, from
    // QUILLET_NEW_PASSCODE or asked twice on the terminal, and the vault is rekeyed with it.
    open();
    SecretText fresh = passcode(true, "QUILLET_NEW_PASSCODE", "Choose a new passcode (at least 8 characters): ");
    runSync(io_, e().vault().rekey(std::move(fresh)));
    c_.out << "passcode changed" << std::endl;
    return 0;
  }

  // The recovery phrase, shown only once the passcode opened the vault.
  int phrase() {
    // open(false): showing the phrase does not finish an unfinished setup. The warning goes to
    // stderr, so standard output carries only the words.
    open(false);
    c_.err << "Anyone who sees these words can take this account: show them to no one." << std::endl;
    if (o_.json)
      writeJson(c_.out, Json{{"phrase", std::string(e().st()->mnemonic.view())}});
    else
      c_.out << e().st()->mnemonic.view() << std::endl;
    return 0;
  }

  // Erases the account record of this profile, as the window's "forgot the
  // passcode" and account deletion do: no passcode, but a typed confirmation.
  int erase() {
    // No open() and no passcode, only an existing vault. Without --yes, one line is read from
    // standard input, and anything but exactly "erase" refuses.
    if (!runSync<bool>(io_, e().vault().exists())) throw engine::EngineError("no account in this profile");
    if (!o_.yes) {
      c_.err << "This erases the account from this device. Only its recovery phrase can bring it back.\n"
             << "Type erase to go on: " << std::flush;
      std::string answer;
      std::getline(c_.in, answer);
      if (answer != "erase") throw engine::EngineError("not erased");
    }
    // Locking first drops the state, so no scheduled save writes it back.
    e().lock();
    runSync(io_, e().vault().wipe());
    c_.out << "erased" << std::endl;
    return 0;
  }

  // The own invite link and its QR code drawn in the terminal.
  int invite() {
    open();
    const engine::State& s = *e().st();
    if (!s.name) throw engine::EngineError("no name in use yet");
    // Without a name in use there is no link. The link is built from the service's site address,
    // the name and the owner key.
    std::string link = bridge::inviteLink(e().transport().endpoints().siteUrl, *s.name, e().ownerHex());
    if (o_.json) {
      writeJson(c_.out, Json{{"name", *s.name}, {"link", link}});
      return 0;
    }
    // terminalQr draws with colours only when the console is a terminal.
    c_.out << link << "\n" << terminalQr(link, c_.terminal) << std::flush;
    return 0;
  }

  // Someone's invite, from a link or a picture of its code: the chat with
  // that person opens (a forced lookup whose owner must match the invite).
  int openInvite(const std::string& source) {
    // A path to a regular file is read as a PNG or JPEG picture of at most 16 MiB and its QR code
    // decoded; any other argument is taken as the link text. The invite is checked before open(),
    // so a bad link never asks for the passcode, and the error quotes at most 200 bytes of it.
    std::string site = e().transport().endpoints().siteUrl;
    std::string text = source;
    std::error_code ec;
    if (std::filesystem::is_regular_file(source, ec)) {
      if (std::filesystem::file_size(source, ec) > kMaxPictureBytes)
        throw engine::EngineError("the picture is too large");
      std::ifstream in(source, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto found = bridge::qr::decode(bridge::qr::fromImage(bytes));
      if (!found) throw engine::EngineError("no QR code found in the picture");
      text = *found;
    }
    auto inv = bridge::readInvite(text, site);
    if (!inv) throw engine::EngineError("not an invite link: " + text.substr(0, 200));
    open();
    online();
    engine::ConvoId convo = runSync(io_, e().startChat(inv->name, inv->key));
    finish();
    if (o_.json)
      writeJson(c_.out, Json{{"convo", convo.text()}, {"name", inv->name}});
    else
      c_.out << convo.text() << "  @" << inv->name << std::endl;
    return 0;
  }
  // 16 << 20 = 16,777,216 bytes, checked against the file size before the picture is read.
  static constexpr std::uintmax_t kMaxPictureBytes = 16u << 20;

  int contacts() {
    open();
    engine::State& s = *e().st();
    for (const auto& [owner, k] : s.contacts) {
      // Pro comes from the contact's expiry against the known tip; the block state comes from the
      // engine.
      bool plus = ClientEngine::plusActive(k.expiry, s.tipDaa), blocked = e().isBlocked(owner);
      if (o_.json)
        writeJson(c_.out, Json{{"owner", owner.hex()}, {"name", k.name}, {"plus", plus}, {"blocked", blocked}});
      else
        c_.out << (k.name.empty() ? "(no name)" : "@" + k.name) << "  " << owner.hex() << (plus ? "  Pro" : "")
               << (blocked ? "  [blocked]" : "") << "\n";
    }
    c_.out.flush();
    return 0;
  }

  int blocked() {
    open();
    engine::State& s = *e().st();
    // blocked is optional in the state; when it is absent nothing is printed. A stored name of "?"
    // is shown as no name.
    if (s.blocked)
      for (const auto& [owner, b] : *s.blocked) {
        if (o_.json)
          writeJson(c_.out, Json{{"owner", owner.hex()}, {"name", b.name}, {"at", b.at}});
        else
          c_.out << (b.name.empty() || b.name == "?" ? "(no name)" : "@" + b.name) << "  " << owner.hex() << "  since "
                 << utcTime(b.at) << "\n";
      }
    c_.out.flush();
    return 0;
  }

  // The Tor setting of this profile, and with "status" the connection: while
  // Tor is on and available, tor is started and its outcome reported.
  int tor(const std::string& what) {
    // on and off need an onion address; off is refused on a service reached only through Tor. The
    // change is made with setTor without unlocking any vault.
    platform::Transport& t = e().transport();
    if (what != "status") {
      if (!t.torAvailable()) throw engine::EngineError("Tor is not available: the service has no onion address");
      if (what == "off" && t.endpoints().onionOnly())
        throw engine::EngineError("Tor stays on: this service is reached only through Tor");
      t.setTor(what == "on");
    }
    if (what == "status" && t.torAvailable() && t.torWanted()) {
      progress("Connecting to Tor…");
      auto connect = [](platform::Transport& t) -> Task<void> {
        try {
          // A failed connection is not thrown: the Tor state read below carries the phase and its
          // error.
          co_await t.ensureTor(asio::use_awaitable);
        } catch (const std::exception&) {
          // The state tells what went wrong.
        }
      };
      runSync(io_, connect(t));
    }
    const platform::TorState& st = t.torState();
    std::string state(platform::torPhaseName(st.state));
    if (o_.json) {
      writeJson(
          c_.out,
          Json{{"available", t.torAvailable()}, {"wanted", t.torWanted()}, {"state", state}, {"error", st.error}});
      return 0;
    }
    if (!t.torAvailable()) {
      c_.out << "Tor: not available (the service has no onion address)" << std::endl;
      return 0;
    }
    c_.out << "Tor: " << (t.torWanted() ? "on" : "off");
    if (what == "status" && t.torWanted())
      c_.out << ", "
             << (st.state == platform::TorPhase::Ready ? "connected" : state) +
                    (st.error.empty() ? "" : ": " + st.error);
    c_.out << std::endl;
    return 0;
  }

  int indexers() {
    // No open(): the user's indexers live in the transport's settings, not in the account vault.
    // addUserIndexer gives no list for an address it refuses.
    platform::SettingsStore& settings = e().transport().settings();
    const auto& w = o_.words;
    std::vector<std::string> list;
    if (w.size() == 1) {
      list = service::readUserIndexers(settings);
    } else if (w[1] == "add") {
      auto added = service::addUserIndexer(settings, w[2]);
      if (!added) throw engine::EngineError(service::kBadIndexerText);
      list = *added;
    } else {
      list = service::removeUserIndexer(settings, w[2]);
    }
    if (o_.json) {
      writeJson(c_.out, Json(list));
    } else {
      if (list.empty()) c_.out << "no indexers of your own: the service's are used\n";
      for (const std::string& url : list) c_.out << url << "\n";
      c_.out.flush();
    }
    return 0;
  }

  // The messaging commands; -1 for a command that is none of them.
  int messaging(const std::string& cmd, std::size_t args);
  int listen();
  int send(const std::string& target, const std::string& text);
  int chats();
  int history(const std::string& target);
  int blockCommand(const std::string& target, bool on);
  int report(const std::string& target, const std::string& reason, const std::string& note);
  int settings(const std::string& target);
  int group(const std::vector<std::string>& words);
  int prefs(const std::string& what, const std::string& target, const std::string& value);
  int cover(const std::vector<std::string>& words);
  int pool(const std::vector<std::string>& words);
  // The conversation that a typed id names, when it exists; else an error.
  engine::ConvoId existing(const std::string& target);
  // The direct conversation with @name, for send: a forced lookup opens it;
  // without the service, a known contact's existing conversation.
  engine::ConvoId chatByName(const std::string& target);
  // The owner hex that TARGET names: @name (a known contact, else the
  // registry), an owner key, or a direct conversation id.
  engine::OwnerKey ownerOf(const std::string& target);
  Json messageJson(const engine::Conversation& c, const engine::Message& m);

  Console& c_;
  const Options& o_;
  engine::EngineIo io_;
  std::unique_ptr<tor::Tunnel> tunnel_;  // outlives the engine
  std::unique_ptr<ClientEngine> engine_;
};

// ---- messaging commands ---------------------------------------------------

int Session::messaging(const std::string& cmd, std::size_t args) {
  const auto& w = o_.words;
  auto need = [&](bool ok) {
    if (!ok) usage();
  };
  if (cmd == "listen") return need(args == 0), listen();
  if (cmd == "send") {
    need(args >= 2);
    std::string text;
    // The words after the target are joined with single spaces, so `send @a hi there` sends "hi
    // there"; spacing inside one quoted argument is kept.
    for (std::size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
    return send(w[1], text);
  }
  if (cmd == "chats") return need(args == 0), chats();
  if (cmd == "history") return need(args == 1), history(w[1]);
  if (cmd == "settings") return need(args == 1), settings(w[1]);
  // Both need an existing conversation id; finish() writes the change.
  if (cmd == "accept" || cmd == "delete") {
    need(args == 1);
    open();
    engine::ConvoId id = existing(w[1]);
    if (cmd == "accept")
      e().accept(id);
    else
      e().deleteConvo(id);
    finish();
    return 0;
  }
  if (cmd == "block" || cmd == "unblock") return need(args == 1), blockCommand(w[1], cmd == "block");
  if (cmd == "report") return need(args == 2 || args == 3), report(w[1], w[2], args == 3 ? w[3] : "");
  // group, cover and pool check their own word counts.
  if (cmd == "group") return group(w);
  if (cmd == "timer" || cmd == "protect")
    return need(args == 2 && (w[2] == "on" || w[2] == "off")), prefs(cmd, w[1], w[2]);
  if (cmd == "cover") return cover(w);
  if (cmd == "pool") return pool(w);
  return -1;
}

// An EngineError while the service is online is the registry's own answer and is rethrown. An
// offline error or any other failure falls back to a known contact of that name with a bundle and
// an existing direct conversation. With no such contact the send is refused, and the error says
// nothing was queued.
engine::ConvoId Session::chatByName(const std::string& target) {
  std::string problem;
  try {
    online();
    return runSync(io_, e().startChat(target));
  } catch (const engine::EngineError& err) {
    // The registry's own answers ("not found", "That's you.") are final.
    if (e().status().online) throw;
    problem = err.what();
  } catch (const std::exception& err) {
    problem = service::failureText(err);
  }
  // The lookup cannot run. A person already talked to keeps their
  // conversation, where the outbox holds the message until it can go; a new
  // contact's message is refused, never reported sent.
  // Only a contact the registry resolved (it has their bundle) counts here.
  std::string name = ClientEngine::normalizeName(target);
  for (const auto& [owner, c] : e().st()->contacts)
    if (c.name == name && c.bundle && e().st()->convos.contains(engine::ConvoId::direct(owner)))
      return engine::ConvoId::direct(owner);
  throw engine::EngineError("not sent (nothing was queued): @" + name + " cannot be looked up: " + problem);
}

engine::ConvoId Session::existing(const std::string& target) {
  // Fails both for text that does not parse as a conversation id and for an id not in the state.
  auto id = engine::ConvoId::parse(target);
  if (!id || !e().st()->convos.contains(*id)) throw engine::EngineError("no conversation " + target);
  return *id;
}

engine::OwnerKey Session::ownerOf(const std::string& target) {
  // "d:" names a direct conversation, which must exist, and its peer is the owner.
  if (target.rfind("d:", 0) == 0) return *existing(target).peer();
  protocol::Bytes raw;
  // Exactly 64 hex characters are taken as an owner key. Anything else is looked up as a name, and
  // the raw target goes to the lookup.
  if (target.size() == 64 && protocol::parseHex(target, raw)) return *engine::OwnerKey::fromBytes(raw);
  // A name is the registry's to resolve (a person it resolved within the
  // hour needs no service): names others wrote, in group states for
  // example, never decide whose key this is.
  std::string name = ClientEngine::normalizeName(target);
  auto found = runSync(io_, e().lookup(target));
  if (!found) throw engine::EngineError("@" + name + " not found");
  return found->owner;
}

// The name comes from the own state for own messages and from contacts for others; an unknown
// sender gets "". For own messages `from` is the own owner key in hex.
Json Session::messageJson(const engine::Conversation& c, const engine::Message& m) {
  std::string name;
  if (m.from.isMe()) {
    name = e().st()->name ? *e().st()->name : "";
  } else if (const engine::Contact* k = e().st()->contacts.find(*m.from.owner())) {
    name = k->name;
  }
  Json j{{"convo", c.id.text()}, {"id", m.id},     {"from", m.from.isMe() ? e().ownerHex() : m.from.text()},
         {"name", name},         {"text", m.text}, {"t", m.t}};
  if (m.state) j["state"] = m.state->text();
  if (m.note.value_or(false)) j["note"] = true;
  return j;
}

// Incoming messages print as JSON lines as they arrive. The subscription warns once, and only
// while nothing has synced or come online and a problem is known.
int Session::listen() {
  open();
  e().onIncoming = [this](const engine::IncomingMessage& m) {
    writeJson(c_.out,
              Json{{"convo", m.convo.text()}, {"from", m.from.hex()}, {"name", m.name}, {"text", m.text}, {"t", m.t}});
  };
  // Whether a poll ever reached the service, and why not while it has not:
  // the configuration's failure, else the poll's.
  auto problem = [this] {
    const engine::Status& st = e().status();
    if (!st.serviceProblem.empty()) return st.serviceProblem;
    return std::string(service::kUnreachable) + (st.lastError.empty() ? "" : " (" + st.lastError + ")");
  };
  bool warned = false;
  auto unsubscribe = e().subscribe([&] {
    const engine::Status& st = e().status();
    if (warned || st.synced || st.online) return;
    if (st.serviceProblem.empty() && st.lastError.empty()) return;
    progress(problem() + "; still trying");
    warned = true;
  });
  asio::signal_set stop(io_, SIGINT, SIGTERM);
  bool stopping = false;
  stop.async_wait([&](const std::error_code& ec, int) {
    if (!ec) stopping = true;
  });
  e().start();
  // io_ may already have run out of work after earlier runSync calls, and asio needs restart()
  // before it runs again.
  io_.restart();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o_.seconds.value_or(0));
  // Runs in 100 ms slices so the stop flag and the deadline are checked between them. Without
  // --seconds only a signal ends it; with --seconds 0 the deadline has passed at once and the loop
  // does not run.
  while (!stopping && (!o_.seconds || std::chrono::steady_clock::now() < until))
    io_.run_for(std::chrono::milliseconds(100));
  e().stop();
  stop.cancel();
  unsubscribe();
  finish();
  // Listening to a service that never answered heard nothing: not a success.
  if (!e().status().synced) throw engine::EngineError(problem());
  return 0;
}

// A text of whitespace only is a usage error (status 2). An @name goes through chatByName; any
// other target must be an existing conversation, which needs no service.
int Session::send(const std::string& target, const std::string& text) {
  // The engine sends nothing for a text of white space only; say so rather
  // than report something sent.
  if (text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) usage("nothing to send: the text is blank");
  open();
  engine::ConvoId convo;
  if (target.rfind("@", 0) == 0) {
    convo = chatByName(target);
  } else {
    // An existing conversation needs no service to queue the message: the
    // outbox keeps it until it can go.
    convo = existing(target);
  }
  // The message sent is the one of mine that was not there before.
  std::set<std::string> before;
  // The ids present before sending let the new message be found afterwards: the newest own message
  // whose id was not there before.
  if (const engine::Conversation* c = e().st()->convos.find(convo))
    for (const auto& m : c->msgs) before.insert(m.id);
  runSync(io_, e().sendText(convo, text));
  finish();
  const engine::Conversation* c = e().st()->convos.find(convo);
  const engine::Message* m = nullptr;
  if (c)
    for (auto it = c->msgs.rbegin(); it != c->msgs.rend() && !m; ++it)
      if (it->from.isMe() && !before.contains(it->id)) m = &*it;
  if (!m) throw engine::EngineError("not sent: the conversation is gone");
  if (m && m->state == engine::MessageState::Failed) throw engine::EngineError(e().status().lastError);
  // A message still in the outbox after finish() was only queued, not sent, and is reported as a
  // failure with the engine's last error.
  if (!e().st()->outbox.empty()) throw engine::EngineError(e().status().lastError);
  if (o_.json)
    writeJson(c_.out, messageJson(*c, *m));
  else
    c_.out << "sent to " << escapeBidi(c ? c->title : convo.text()) << " (" << convo.text() << ")" << std::endl;
  return 0;
}

int Session::chats() {
  open();
  const engine::State& s = *e().st();
  std::vector<const engine::Conversation*> list;
  for (const auto& [id, c] : s.convos) list.push_back(&c);
  // Newest update first; stable_sort keeps the map's order among equal times.
  std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->updated > b->updated; });
  for (const auto* c : list) {
    std::string last;
    // The last line is the newest message that is not a note, cut to 80 bytes.
    for (auto it = c->msgs.rbegin(); it != c->msgs.rend(); ++it)
      if (!it->note.value_or(false)) {
        last = it->text.substr(0, 80);
        break;
      }
    if (o_.json)
      writeJson(c_.out, Json{{"convo", c->id.text()},
                             {"title", c->title},
                             {"kind", c->kind.text()},
                             {"unread", c->unread},
                             {"request", c->request.value_or(false)},
                             {"last", last},
                             {"updated", c->updated}});
    else
      c_.out << c->id.text() << "  " << escapeBidi(c->title)
             << (c->unread ? "  (" + std::to_string(c->unread) + " unread)" : "")
             << (c->request.value_or(false) ? "  [request]" : "") << "\n    " << escapeBidi(last) << std::endl;
  }
  return 0;
}

int Session::history(const std::string& target) {
  open();
  const engine::Conversation& c = *e().st()->convos.find(existing(target));
  for (const auto& m : c.msgs) writeJson(c_.out, messageJson(c, m));
  // Read marks are set only after every message is printed; finish() writes them.
  e().markRead(c.id);
  finish();
  return 0;
}

int Session::blockCommand(const std::string& target, bool on) {
  open();
  engine::OwnerKey owner = ownerOf(target);
  runSync(io_, on ? e().block(owner) : e().unblock(owner));
  finish();
  return 0;
}

int Session::report(const std::string& target, const std::string& reason, const std::string& note) {
  // The reason and the use of --member are checked before open(), so mistakes fail without a
  // passcode.
  if (!engine::isReportReason(reason)) usage("the reason is one of " + engine::reportReasonList());
  if (o_.member && target.rfind("g:", 0) != 0) usage("--member is for a group conversation");
  open();
  engine::ConvoId convo;
  engine::OwnerKey owner;
  if (target.rfind("g:", 0) == 0) {
    // A group: the member reported, as the window's report card picks one.
    convo = existing(target);
    // For a group, the reported person is among the members other than oneself: --member must name
    // one of them. Without it the group must have exactly one other member; none, or more than
    // one, is a usage error.
    std::vector<engine::OwnerKey> others = e().membersOf(*e().st()->convos.find(convo));
    std::erase(others, e().ownerKey());
    if (o_.member) {
      owner = ownerOf(*o_.member);
      if (std::find(others.begin(), others.end(), owner) == others.end())
        throw engine::EngineError(*o_.member + " is not a member of this group");
    } else if (others.size() == 1) {
      owner = others[0];
    } else {
      usage(others.empty() ? "nobody else is in this group" : "say which member: --member @name");
    }
  } else {
    owner = ownerOf(target);
    // For a person, the direct conversation id is derived from the owner key.
    convo = engine::ConvoId::direct(owner);
  }
  online();
  try {
    runSync(io_, e().report(convo, owner, reason, note, o_.include));
  } catch (const std::exception& err) {
    // The failure text keeps the service's plain wording through failureOf.
    throw engine::EngineError("Could not send the report: " + failureOf(err));
  }
  c_.out << "reported" << std::endl;
  return 0;
}

// What applies in a conversation (combined over its members: the timer is
// off only when everyone turned it off, protection on when anyone turned it
// on) and the user's own choice.
int Session::settings(const std::string& target) {
  open();
  const engine::Conversation& c = *e().st()->convos.find(existing(target));
  protocol::EffectiveSettings now = e().settingsOf(c);
  // Without stored preferences, both of one's own choices show as their default of false.
  bool myTimerOff = c.myPrefs ? c.myPrefs->timerOff : false;
  bool myProtection = c.myPrefs ? c.myPrefs->screenshotProtection : false;
  if (o_.json) {
    writeJson(c_.out, Json{{"convo", c.id.text()},
                           {"timerSeconds", now.timerSeconds},
                           {"timerOff", now.timerSeconds == 0},
                           {"screenshotProtection", now.screenshotProtection},
                           {"mine", Json{{"timerOff", myTimerOff}, {"screenshotProtection", myProtection}}}});
    return 0;
  }
  // Whole hours print as hours: 108,000 seconds gives "30 hours" and 3,600 gives "1 hour".
  // Anything else prints as seconds, so 5,400 gives "5400 seconds".
  auto hours = [](std::int64_t seconds) {
    std::int64_t h = seconds / 3600;
    return seconds % 3600 == 0 ? std::to_string(h) + (h == 1 ? " hour" : " hours")
                               : std::to_string(seconds) + " seconds";
  };
  c_.out << "disappearing messages: "
         << (now.timerSeconds > 0 ? "on: messages disappear " + hours(now.timerSeconds) +
                                        " after they arrive, on every device in this chat"
                                  : std::string("off: everyone in this chat turned the timer off"))
         << "\n  yours: " << (myTimerOff ? "off" : "on") << " (on by default; quillet-cli timer " << c.id.text()
         << " on|off)\n"
         << "screenshot protection: " << (now.screenshotProtection ? "on" : "off")
         << "\n  yours: " << (myProtection ? "on" : "off") << " (off by default; quillet-cli protect " << c.id.text()
         << " on|off)" << std::endl;
  return 0;
}

int Session::group(const std::vector<std::string>& w) {
  // create takes at least one name; add and remove take exactly one conversation id and one name.
  // Any other form is a usage error, which never returns.
  if (w.size() >= 3 && w[1] == "create") {
    open();
    online();
    std::vector<std::string> names(w.begin() + 2, w.end());
    engine::ConvoId convo = runSync(io_, e().createGroup(names));
    finish();
    if (o_.json)
      writeJson(c_.out, Json{{"convo", convo.text()}});
    else
      c_.out << convo.text() << std::endl;
    return 0;
  }
  if (w.size() == 4 && (w[1] == "add" || w[1] == "remove")) {
    open();
    online();
    engine::ConvoId convo = existing(w[2]);
    std::vector<std::string> one{w[3]};
    if (w[1] == "add")
      runSync(io_, e().changeMembers(convo, one, {}));
    else
      runSync(io_, e().changeMembers(convo, {}, one));
    finish();
    return 0;
  }
  usage();
}

int Session::prefs(const std::string& what, const std::string& target, const std::string& value) {
  open();
  online();
  engine::ConvoId id = existing(target);
  // "on" for timer means the timer is not off, so setTimerOff gets the negation.
  bool on = value == "on";
  if (what == "timer")
    runSync(io_, e().setTimerOff(id, !on));
  else
    runSync(io_, e().setScreenshotProtection(id, on));
  finish();
  return 0;
}

int Session::cover(const std::vector<std::string>& w) {
  if (w.size() < 2 || w.size() > 3 || (w[1] != "on" && w[1] != "off")) usage();
  open();
  // Without PER_DAY the current count is kept. Only the number's syntax is checked here, and the
  // line printed shows the state as it is after setCover.
  std::int64_t perDay = e().st()->cover.perDay;
  if (w.size() == 3) {
    char* end = nullptr;
    perDay = std::strtoll(w[2].c_str(), &end, 10);
    if (w[2].empty() || *end) usage("PER_DAY is a number from 1 to 24");
  }
  e().setCover(w[1] == "on", perDay);
  finish();
  const engine::Cover& c = e().st()->cover;
  c_.out << "cover traffic " << (c.on ? "on" : "off") << ", " << c.perDay << " a day" << std::endl;
  return 0;
}

int Session::pool(const std::vector<std::string>& w) {
  // Both the status view and join need the unlocked state and the service.
  open();
  online();
  engine::ClaimPool& p = e().pool();
  if (w.size() == 3 && w[1] == "join") {
    char* end = nullptr;
    // DAYS must be all digits with an optional sign, nothing else.
    long long days = std::strtoll(w[2].c_str(), &end, 10);
    if (w[2].empty() || *end) usage("DAYS is a number of days");
    engine::PoolOrder order = runSync(io_, p.join(days));
    c_.out << "pay " << ClientEngine::kasText(order.amount) << " KAS to " << order.address << std::endl;
    if (o_.testPay) {
      runSync(io_, p.testPay(order.id));
      // Follow the join until it settles (the test faucet pays at once).
      for (int i = 0; i < 40; ++i) {
        std::function<Task<void>()> tick = [&p] { return p.tick(); };
        runSync(io_, e().run<void>(std::move(tick)));
        const auto& rec = e().st()->pool;
        if (!rec || !rec->orderOpen()) break;
        asio::steady_timer t(io_, std::chrono::milliseconds(500));
        runSync(io_, [](asio::steady_timer& t) -> Task<void> { co_await t.async_wait(asio::use_awaitable); }(t));
      }
    }
    finish();
  } else if (w.size() != 1) {
    usage();
  } else {
    // Without a subcommand, the pool's information is refreshed before it is shown.
    runSync(io_, p.refreshInfo(true));
  }
  const auto& info = p.info();
  const auto& rec = e().st()->pool;
  auto counts = p.counts();
  if (!info || !info->enabled) {
    c_.out << "The private sending pool is not open on this network." << std::endl;
  } else {
    c_.out << "pool: epoch " << info->epoch << ", " << info->members << " members, " << info->queued << " claims queued"
           << ", " << ClientEngine::kasText(info->pricePerEpoch) << " KAS a day" << std::endl;
  }
  if (rec) {
    if (rec->member)
      c_.out << "member: epochs " << rec->member->start << " to " << rec->member->end << (p.active() ? " (active)" : "")
             << std::endl;
    if (rec->order) c_.out << "join order: " << rec->order->status.text() << std::endl;
    c_.out << "slots: " << counts.proving << " proving, " << counts.queued << " queued, " << counts.settled
           << " settled, " << counts.spent << " spent" << std::endl;
    if (rec->lastError) c_.out << "last problem: " << *rec->lastError << std::endl;
  } else {
    c_.out << "not a member" << std::endl;
  }
  return 0;
}

}  // namespace

// Unset gives nullopt; a variable set to the empty string gives "", which the callers here treat
// like unset.
std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Opens /dev/tty directly, so a prompt works while standard input and output are redirected; with
// no terminal the result is nullopt. Echo is turned off only when the terminal settings can be
// read, and TCSAFLUSH also discards input typed before the prompt.
std::optional<SecretText> askOnTerminal(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios old{};
  bool hide = tcgetattr(fd, &old) == 0;
  if (hide) {
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  [[maybe_unused]] ssize_t w = ::write(fd, prompt.data(), prompt.size());
  SecretText line;
  char ch = 0;
  bool any = false;
  // Reads one byte at a time until a newline or end of input, so nothing past the line is read.
  while (::read(fd, &ch, 1) == 1) {
    any = true;
    if (ch == '\n') break;
    line.push_back(ch);
  }
  protocol::secureWipe(&ch, 1);
  if (hide) tcsetattr(fd, TCSAFLUSH, &old);
  // Echo was off, so the user's Enter showed nothing; this newline moves the terminal on.
  w = ::write(fd, "\n", 1);
  ::close(fd);
  // End of input before any byte gives nullopt; an empty line gives an empty text. A trailing '\r'
  // is dropped.
  if (!any) return std::nullopt;
  if (!line.empty() && line.view().back() == '\r') line.assign(line.view().substr(0, line.size() - 1));
  return line;
}

std::string defaultProfile(const Console& console) {
  // XDG_DATA_HOME, when set and non-empty, takes precedence over HOME/.local/share; with neither,
  // the user must give --profile.
  if (auto xdg = console.env("XDG_DATA_HOME"); xdg && !xdg->empty()) return *xdg + "/com.orvand.quillet";
  auto home = console.env("HOME");
  if (!home || home->empty()) throw engine::EngineError("no HOME: give --profile DIR");
  return *home + "/.local/share/com.orvand.quillet";
}

// Each text line draws two module rows with half blocks, a light module being the drawn part. A
// light top and a dark bottom give the upper half block; both dark give a space. With colours the
// line is bright white on black. A size of 29 makes 15 lines, and row 29 counts as light.
std::string terminalQr(const std::string& text, bool colours) {
  constexpr int kQuietZone = 4;
  bridge::qr::Modules m = bridge::qr::encode(text, kQuietZone);
  // Below the last row (an odd count) the quiet zone goes on.
  auto light = [&m](int x, int y) { return y >= m.size || !m.at(x, y); };
  std::string out;
  for (int y = 0; y < m.size; y += 2) {
    if (colours) out += "\x1b[97;40m";
    for (int x = 0; x < m.size; ++x) {
      bool top = light(x, y), bottom = light(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    if (colours) out += "\x1b[0m";
    out += "\n";
  }
  return out;
}

int runCli(const std::vector<std::string>& args, Console& console, const TorTestOptions& torTestOptions) {
  // --detail is looked for in the raw arguments, so it applies to errors raised before or during
  // parsing as well.
  bool detail = std::find(args.begin(), args.end(), "--detail") != args.end();
  try {
    bool help = std::find(args.begin(), args.end(), "--help") != args.end() ||
                std::find(args.begin(), args.end(), "-h") != args.end();
    // ui commands bypass parse and Session, except when help was asked for; help for ui then comes
    // from this file's table.
    if (!help && isUiCommand(args)) return runUi(args, console, torTestOptions);
    Options options = parse(args);
    bool helpCommand = !options.words.empty() && options.words[0] == "help";
    // "help COMMAND" and "COMMAND --help" show one command; "help" or "--help" alone shows the
    // list. An unknown name is a usage error, and help with two or more names is refused.
    if (options.help || helpCommand) {
      // "help COMMAND" and "COMMAND --help" alike; "--help" alone lists every command.
      if (helpCommand && options.words.size() > 2) throw Usage("help takes one command", "help");
      std::string name = helpCommand && options.words.size() > 1  ? options.words[1]
                         : options.help && !options.words.empty() ? options.words[0]
                                                                  : "";
      const Command* c = name.empty() ? nullptr : findCommand(name);
      if (!name.empty() && !c) throw Usage("unknown command " + name);
      printHelp(console.out, c);
      return 0;
    }
    Session session(console, options, torTestOptions);
    return session.run();
  } catch (const Usage& u) {
    // The message is printed when it is not empty. The usage line follows when the command is
    // known, otherwise the general hint.
    if (*u.what()) console.err << u.what() << "\n";
    if (const Command* c = findCommand(u.command))
      console.err << "usage: quillet-cli [OPTIONS] " << c->usage << "\n";
    else
      console.err << "quillet-cli --help lists the commands.\n";
    return 2;
  } catch (const std::exception& e) {
    // One line, so that a script reading the last line gets the error.
    bool cut = false;
    // Any other failure becomes one plain line with exit status 1. A note is added when transport
    // detail was cut from it.
    std::string text = plainError(failureOf(e), detail, &cut);
    console.err << text << (cut ? " (--detail tells why)" : "") << std::endl;
    return 1;
  }
}

}  // namespace quillet::cli
