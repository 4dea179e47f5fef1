#include "cli/cli.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <asio.hpp>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>

#include "cli/ui_server.h"
#include "client/engine/engine.h"
#include "client/protocol/bip39.h"
#include "client/protocol/value.h"
#include "tor/tunnel.h"

namespace quillet::cli {

namespace {

using engine::ClientEngine;
using engine::Task;

// A failure of the command line itself (exit status 2).
class Usage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr const char* kUsage =
    "usage: quillet-cli [--profile DIR] [--service URL] [--json] COMMAND\n"
    "commands:\n"
    "  new                          a new account: phrase, passcode, free name\n"
    "  restore                      the 24 words from standard input\n"
    "  whoami                       name, owner key, credits, online\n"
    "  credits                      message credits\n"
    "  names                        own names\n"
    "  use NAME                     the name to use\n"
    "  check NAME                   whether a chosen name can be ordered\n"
    "  topup KAS [--test-pay]       order message credits\n"
    "  plus NAME MONTHS [--test-pay] order the plan for a name\n"
    "  free-credits                 20 KAS of credits from the test faucet\n"
    "  ui [--port N]                the interface in a browser, on 127.0.0.1\n"
    "  listen [--seconds N]         receive; one JSON line per incoming message\n"
    "  send TARGET TEXT             TARGET is @name or a conversation id\n"
    "  chats                        the conversations\n"
    "  history CONVO                the messages of a conversation\n"
    "  accept CONVO                 accept a message request\n"
    "  block TARGET | unblock TARGET  TARGET is @name, an owner key or a conversation id\n"
    "  delete CONVO                 delete a conversation\n"
    "  report TARGET REASON [NOTE] [--include]  report a person (spam, harassment, illegal,\n"
    "                               impersonation, other); --include adds the last messages\n"
    "  group create @a @b ...       a group of you and up to three others\n"
    "  group add|remove CONVO @name change the members (admin only)\n"
    "  timer CONVO on|off           disappearing messages (30 hours)\n"
    "  protect CONVO on|off         screenshot protection\n"
    "  cover on|off [PER_DAY]       cover traffic, 1 to 24 slots a day\n"
    "  pool                         the private sending pool and your membership\n"
    "  pool join DAYS [--test-pay]  join the pool for 1 or more days\n"
    "The passcode comes from QUILLET_PASSCODE or is asked on the terminal.\n"
    "For tests only: QUILLET_CLOCK_OFFSET_MS=N moves this client's clock N milliseconds\n"
    "(negative: back), to try clients whose clocks disagree.\n";

// Runs a task on io until it ends; returns its result or rethrows.
template <class T>
T await(asio::io_context& io, Task<T> task) {
  std::exception_ptr error;
  std::optional<T> result;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  auto guard = asio::make_work_guard(io);
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

void await(asio::io_context& io, Task<void> task) {
  auto wrapped = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  await<bool>(io, wrapped(std::move(task)));
}

std::string quote(const std::string& s) { return protocol::toJson(protocol::Value(s)); }

// "2026-12-16 10:32 UTC" for a time in ms since the Unix epoch.
std::string utcTime(std::int64_t ms) { return engine::utcText(ms, "%Y-%m-%d %H:%M UTC"); }

struct Options {
  std::optional<std::string> profile, service;
  bool json = false;
  bool testPay = false;
  bool include = false;
  std::optional<long> seconds;
  std::vector<std::string> words;  // command and its arguments
};

Options parse(const std::vector<std::string>& args) {
  Options o;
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
    else if (a == "--json")
      o.json = true;
    else if (a == "--test-pay")
      o.testPay = true;
    else if (a == "--include")
      o.include = true;
    else if (a == "--seconds") {
      std::string v = value();
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < 0) throw Usage("--seconds needs a number of seconds");
      o.seconds = n;
    }
    else if (a == "--passcode" || a.rfind("--passcode=", 0) == 0)
      throw Usage("the passcode is never an argument: set QUILLET_PASSCODE or type it when asked");
    else if (a == "-h" || a == "--help")
      throw Usage("");
    else if (a.size() > 1 && a[0] == '-' && a.rfind("--", 0) == 0)
      throw Usage("unknown option " + a);
    else
      o.words.push_back(a);
  }
  if (o.words.empty()) throw Usage("");
  return o;
}

class Session {
 public:
  Session(Console& console, const Options& options, const TorTestOptions& torTest) : c_(console), o_(options) {
    engine::EngineOptions eo;
    eo.profileDir = o_.profile ? *o_.profile : defaultProfile(console);
    // A profile made here is for its owner only; an existing directory is left as it is.
    if (std::filesystem::create_directories(eo.profileDir))
      std::filesystem::permissions(eo.profileDir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace);
    if (auto offset = console.env("QUILLET_CLOCK_OFFSET_MS"); offset && !offset->empty()) {
      std::int64_t ms = 0;
      auto [end, ec] = std::from_chars(offset->data(), offset->data() + offset->size(), ms);
      if (ec != std::errc() || end != offset->data() + offset->size())
        throw Usage("QUILLET_CLOCK_OFFSET_MS needs a whole number of milliseconds");
      eo.clock = [ms] { return engine::systemClockMs() + ms; };
    }
    eo.endpoints = platform::endpointsForService(o_.service.value_or(""));
    // The same tunnel as the window's: tor starts on the first request that needs it.
    tunnel_ = tor::tunnelFor(*eo.endpoints, eo.profileDir, torTest);
    eo.tunnel = tunnel_.get();
    engine_ = std::make_unique<ClientEngine>(io_, std::move(eo));
  }
  ~Session() {
    if (engine_) engine_->lock();
  }

  int run() {
    const std::string& cmd = o_.words[0];
    std::size_t args = o_.words.size() - 1;
    auto need = [&](std::size_t n, const char* shape) {
      if (args != n) throw Usage(std::string("usage: quillet-cli ") + shape);
    };
    if (cmd == "new") return need(0, "new"), create(std::nullopt);
    if (cmd == "restore") return need(0, "restore"), restore();
    if (cmd == "whoami") return need(0, "whoami"), whoami();
    if (cmd == "credits") return need(0, "credits"), credits();
    if (cmd == "names") return need(0, "names"), names();
    if (cmd == "use") return need(1, "use NAME"), use(o_.words[1]);
    if (cmd == "check") return need(1, "check NAME"), check(o_.words[1]);
    if (cmd == "topup") return need(1, "topup KAS [--test-pay]"), topup(o_.words[1]);
    if (cmd == "plus") return need(2, "plus NAME MONTHS [--test-pay]"), plus(o_.words[1], o_.words[2]);
    if (cmd == "free-credits") return need(0, "free-credits"), freeCredits();
    if (int rc = messaging(cmd, args); rc >= 0) return rc;
    throw Usage("unknown command " + cmd);
  }

 private:
  ClientEngine& e() { return *engine_; }
  void progress(const std::string& text) { c_.err << text << std::endl; }

  // The passcode, from QUILLET_PASSCODE or the terminal. A fresh one (a new
  // vault) is checked before anything else happens: at least 8 characters
  // and, on the terminal, typed twice alike.
  std::string passcode(bool fresh) {
    std::optional<std::string> first;
    if (auto p = c_.env("QUILLET_PASSCODE"); p && !p->empty()) {
      first = *p;
    } else {
      first = c_.askSecret(fresh ? "Choose a passcode (at least 8 characters): " : "Passcode: ");
      if (!first) throw engine::EngineError("no passcode: set QUILLET_PASSCODE or run on a terminal");
      if (fresh && first->size() >= kMinPasscode) {
        auto again = c_.askSecret("The same passcode again: ");
        if (!again || *again != *first) throw engine::EngineError("the two passcodes differ");
      }
    }
    if (fresh && first->size() < kMinPasscode)
      throw engine::EngineError("the passcode must have at least 8 characters");
    return *first;
  }
  static constexpr std::size_t kMinPasscode = 8;

  // Unlocks the profile; a profile whose setup did not finish has it
  // finished first (every command but new and restore, which offer it).
  void open(bool resume = true) {
    if (!await<bool>(io_, e().vault().exists()))
      throw engine::EngineError("no account in this profile: run quillet-cli new or restore");
    bool opened = false;
    try {
      opened = await<bool>(io_, e().unlock(passcode(false)));
    } catch (const engine::VaultDamaged& err) {
      throw engine::EngineError(std::string(err.what()) +
                                " It is left as it is. To get the account back, restore it from its recovery phrase "
                                "into a new profile: quillet-cli --profile NEW_DIR restore");
    }
    if (!opened) throw engine::EngineError("wrong passcode");
    if (resume && e().setupUnfinished()) {
      progress("This account's setup did not finish; finishing it now.");
      finishSetup();
    }
  }

  // resumeSetup with progress on standard error; its failure says that the
  // account is kept and the next command tries again.
  void finishSetup() {
    engine::PuzzleTries tick = [this](std::uint64_t n, unsigned bits) { puzzleProgress(n, bits); };
    try {
      await(io_, e().resumeSetup([this](const std::string& t) { progress(t); }, tick));
    } catch (const std::exception& err) {
      throw engine::EngineError(std::string("could not finish the setup: ") + err.what() +
                                " (the account is saved in this profile: the next quillet-cli command, for example "
                                "whoami, finishes it)");
    }
    finish();
  }

  // Why the service cannot be used, for the user.
  std::string serviceProblem() {
    const std::string& p = e().status().serviceProblem;
    return p.empty() ? std::string(service::kUnreachable) : p;
  }

  // The credit count with its mark: "100", or "100 (last known, 2026-12-16
  // 10:32 UTC)" when some account could not be asked.
  std::string creditsText() {
    const engine::Status& st = e().status();
    std::string out = std::to_string(st.credits);
    if (!st.creditsLastKnown) return out;
    return out + " (last known" + (st.creditsAt > 0 ? ", " + utcTime(st.creditsAt) : std::string()) + ")";
  }
  std::string creditsJson() {
    const engine::Status& st = e().status();
    return "\"credits\":" + std::to_string(st.credits) +
           ",\"creditsLastKnown\":" + (st.creditsLastKnown ? "true" : "false") +
           ",\"creditsAt\":" + std::to_string(st.creditsAt);
  }

  // Writes what changed, after the work the command queued has run.
  void finish() {
    std::function<Task<void>()> barrier = []() -> Task<void> { co_return; };
    await(io_, e().run<void>(std::move(barrier)));
    await(io_, e().vault().flush());
  }

  // The credit count from the accounts, or, when the service cannot be
  // used, the last known one (engine status) with the reason on stderr.
  void refreshCredits() {
    await(io_, e().loadConfig());
    if (!e().status().online) return progress(serviceProblem() + "; the credits shown are the last known");
    await(io_, e().refreshCredits());
  }

  void online() {
    await(io_, e().loadConfig());
    if (!e().status().online) throw engine::EngineError(serviceProblem());
  }

  void puzzleProgress(std::uint64_t tried, unsigned bits) {
    if (tried > 0 && tried % (16 * 65'536) == 0)
      c_.err << "  " << tried << " tries (about 2^" << bits << " expected)" << std::endl;
  }

  int create(std::optional<std::string> phrase) {
    bool isNew = !phrase;
    if (phrase && !protocol::bip39::validMnemonic(*phrase, 24)) throw engine::EngineError("not a valid 24-word phrase");
    if (await<bool>(io_, e().vault().exists())) return resumeInstead(phrase);
    // The passcode is settled before the phrase is shown: a refused one ends
    // the command before a phrase that would belong to nothing is written down.
    std::string code = passcode(true);
    if (isNew) {
      phrase = protocol::bip39::entropyToMnemonic(protocol::randomBytes(32));
      c_.err << "Your recovery phrase follows. Write it down and keep it safe: it is the only way back into "
                "this account, and it is shown only this once."
             << std::endl;
      if (!o_.json) c_.out << *phrase << std::endl;
    }
    await(io_, e().create(*phrase, code));
    try {
      finishSetup();
    } catch (const std::exception&) {
      // The account exists without a name: a script must still get its phrase.
      if (o_.json && isNew) printMade(phrase);
      throw;
    }
    printMade(isNew ? phrase : std::nullopt);
    return 0;
  }

  // new or restore on a profile that holds an account: the account's setup
  // is finished when it did not finish (with the same phrase, for restore);
  // a finished account is refused.
  int resumeInstead(const std::optional<std::string>& phrase) {
    open(false);
    if (!e().setupUnfinished()) throw engine::EngineError("this profile already holds an account");
    if (phrase && *phrase != e().st()->mnemonic)
      throw engine::EngineError(
          "this profile holds another account whose setup did not finish: quillet-cli whoami finishes it, or give "
          "another --profile");
    progress("This profile holds an account whose setup did not finish; finishing it now.");
    finishSetup();
    printMade(std::nullopt);
    return 0;
  }

  void printMade(const std::optional<std::string>& phrase) {
    std::string name = e().st()->name ? *e().st()->name : "";
    if (o_.json) {
      c_.out << "{\"name\":" << quote(name);
      if (phrase) c_.out << ",\"phrase\":" << quote(*phrase);
      c_.out << ",\"owner\":" << quote(e().ownerHex()) << "}" << std::endl;
    } else {
      c_.out << "@" << name << std::endl;
    }
  }

  int restore() {
    std::string words, w;
    std::size_t count = 0;
    while (count < 24 && c_.in >> w) {
      for (char& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      words += (count++ ? " " : "") + w;
    }
    return create(words);
  }

  int whoami() {
    open();
    refreshCredits();
    finish();
    const engine::State& s = *e().st();
    std::string name = s.name ? *s.name : "";
    if (o_.json) {
      c_.out << "{\"name\":" << quote(name) << ",\"owner\":" << quote(e().ownerHex()) << "," << creditsJson()
             << ",\"online\":" << (e().status().online ? "true" : "false") << "}" << std::endl;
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
    if (o_.json)
      c_.out << "{" << creditsJson() << "}" << std::endl;
    else
      c_.out << creditsText() << std::endl;
    return 0;
  }

  int names() {
    open();
    std::function<Task<void>()> refresh = [this] { return e().maintainNames(); };
    await(io_, e().run<void>(std::move(refresh)));
    finish();
    const engine::State& s = *e().st();
    if (o_.json) c_.out << "[";
    bool first = true;
    for (const auto& n : s.names) {
      std::string kind = ClientEngine::plusActive(n.expiry, s.tipDaa) ? "pro" : n.expiry > 1 ? "expired" : "free";
      bool inUse = s.name && *s.name == n.name;
      if (o_.json) {
        c_.out << (first ? "" : ",") << "{\"name\":" << quote(n.name) << ",\"kind\":" << quote(kind)
               << ",\"expiry\":" << n.expiry << ",\"inUse\":" << (inUse ? "true" : "false") << "}";
      } else {
        c_.out << "@" << n.name << "  " << (kind == "pro" ? "Pro" : kind) << (inUse ? "  (in use)" : "") << "\n";
      }
      first = false;
    }
    if (o_.json) c_.out << "]\n";
    c_.out.flush();
    return 0;
  }

  int use(const std::string& raw) {
    open();
    std::string name = ClientEngine::normalizeName(raw);
    bool held = false;
    for (const auto& n : e().st()->names) held = held || n.name == name;
    if (!held) throw engine::EngineError("@" + name + " is not one of your names");
    e().useName(name);
    finish();
    c_.out << "@" << name << std::endl;
    return 0;
  }

  int check(const std::string& raw) {
    std::string name = ClientEngine::normalizeName(raw);
    engine::NameCheck r = await(io_, e().checkName(name));
    if (o_.json) {
      c_.out << "{\"name\":" << quote(name) << ",\"available\":" << (r.available ? "true" : "false")
             << ",\"lapsed\":" << (r.lapsed ? "true" : "false") << ",\"reason\":" << quote(r.reason) << "}"
             << std::endl;
    } else {
      c_.out << "@" << name << ": " << (r.available ? (r.lapsed ? "available (lapsed)" : "available") : "not available");
      if (!r.reason.empty()) c_.out << " — " << r.reason;
      c_.out << std::endl;
    }
    return r.available ? 0 : 1;
  }

  // Prints the order; with --test-pay pays it from the faucet and waits for "done".
  int followOrder(const std::string& id) {
    const engine::Order* o = e().findOrder(id);
    if (!o) throw engine::EngineError("the order is gone");
    if (!o_.json) {
      c_.out << "order " << o->id << ": pay " << ClientEngine::kasText(o->amount) << " KAS to " << o->address
             << "\n" << ClientEngine::paymentRequest(*o) << std::endl;
    }
    if (o_.testPay) {
      await(io_, e().testPay(id));
      progress("Paid from the test faucet; waiting for the order to complete…");
      for (int i = 0; i < 120; ++i) {
        asio::steady_timer t(io_);
        t.expires_after(std::chrono::milliseconds(i == 0 ? 200 : 1000));
        await(io_, t.async_wait(asio::use_awaitable));
        await(io_, e().pollOrdersNow());
        o = e().findOrder(id);
        if (o && o->status != "pending" && o->status != "paid") break;
      }
      await(io_, e().refreshCredits());
    }
    finish();
    o = e().findOrder(id);
    if (o_.json) {
      c_.out << "{\"order\":" << quote(o->id) << ",\"status\":" << quote(o->status) << ",\"amount\":" << o->amount
             << ",\"address\":" << quote(o->address) << ",\"request\":" << quote(ClientEngine::paymentRequest(*o))
             << ",\"credits\":" << e().status().credits << "}" << std::endl;
    } else {
      c_.out << "status: " << o->status << (o->error ? " (" + *o->error + ")" : "") << std::endl;
      if (o_.testPay) c_.out << "credits: " << e().status().credits << std::endl;
    }
    if (o_.testPay && o->status != "done")
      throw engine::EngineError(o->error ? *o->error : "the order did not complete (" + o->status + ")");
    return 0;
  }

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

  int topup(const std::string& kasText) {
    double kas = number(kasText, "amount of KAS");
    open();
    online();
    if (!o_.json) c_.err << e().messageEstimate(kas) << std::endl;
    std::string id = await(io_, e().orderTopup(kas));
    return followOrder(id);
  }

  int plus(const std::string& raw, const std::string& monthsText) {
    double months = number(monthsText, "number of months");
    if (months != static_cast<double>(static_cast<std::int64_t>(months))) throw Usage("months must be a whole number");
    std::string name = ClientEngine::normalizeName(raw);
    open();
    online();
    engine::NameCheck r = await(io_, e().checkName(name));
    if (!r.available) throw engine::EngineError(r.reason.empty() ? "@" + name + " is not available" : r.reason);
    std::string id = await(io_, e().orderPlus(name, static_cast<std::int64_t>(months)));
    int rc = followOrder(id);
    if (o_.testPay) {
      std::function<Task<void>()> refresh = [this] { return e().maintainNames(); };
      await(io_, e().run<void>(std::move(refresh)));
      finish();
      if (!o_.json) c_.out << "@" << (e().st()->name ? *e().st()->name : "") << (e().myPlus() ? "  Pro" : "") << std::endl;
    }
    return rc;
  }

  int freeCredits() {
    open();
    online();
    progress("Asking the test faucet for 20 KAS of credits…");
    await(io_, e().freeTestCredits());
    finish();
    if (o_.json)
      c_.out << "{\"credits\":" << e().status().credits << "}" << std::endl;
    else
      c_.out << "credits: " << e().status().credits << std::endl;
    return 0;
  }

  // The messaging commands; -1 for a command that is none of them.
  int messaging(const std::string& cmd, std::size_t args);
  int listen();
  int send(const std::string& target, const std::string& text);
  int chats();
  int history(const std::string& convo);
  int blockCommand(const std::string& target, bool on);
  int report(const std::string& target, const std::string& reason, const std::string& note);
  int group(const std::vector<std::string>& words);
  int prefs(const std::string& what, const std::string& convo, const std::string& value);
  int cover(const std::vector<std::string>& words);
  int pool(const std::vector<std::string>& words);
  // The conversation id of a conversation that exists, or an error.
  std::string existing(const std::string& convo);
  // The direct conversation with @name, for send: a forced lookup opens it;
  // without the service, a known contact's existing conversation.
  std::string chatByName(const std::string& target);
  // The owner hex that TARGET names: @name (a known contact, else the
  // registry), an owner key, or a direct conversation id.
  std::string ownerOf(const std::string& target);
  std::string messageJson(const engine::Conversation& c, const engine::Message& m);

  Console& c_;
  const Options& o_;
  asio::io_context io_;
  std::unique_ptr<tor::Tunnel> tunnel_;  // outlives the engine
  std::unique_ptr<ClientEngine> engine_;
};

// ---- messaging commands ---------------------------------------------------

int Session::messaging(const std::string& cmd, std::size_t args) {
  const auto& w = o_.words;
  auto need = [&](bool ok, const char* shape) {
    if (!ok) throw Usage(std::string("usage: quillet-cli ") + shape);
  };
  if (cmd == "listen") return need(args == 0, "listen [--seconds N]"), listen();
  if (cmd == "send") {
    need(args >= 2, "send TARGET TEXT");
    std::string text;
    for (std::size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
    return send(w[1], text);
  }
  if (cmd == "chats") return need(args == 0, "chats"), chats();
  if (cmd == "history") return need(args == 1, "history CONVO"), history(w[1]);
  if (cmd == "accept" || cmd == "delete") {
    need(args == 1, cmd == "accept" ? "accept CONVO" : "delete CONVO");
    open();
    std::string id = existing(w[1]);
    if (cmd == "accept") e().accept(id);
    else e().deleteConvo(id);
    finish();
    return 0;
  }
  if (cmd == "block" || cmd == "unblock")
    return need(args == 1, "block|unblock TARGET"), blockCommand(w[1], cmd == "block");
  if (cmd == "report") return need(args == 2 || args == 3, "report TARGET REASON [NOTE] [--include]"),
                              report(w[1], w[2], args == 3 ? w[3] : "");
  if (cmd == "group") return group(w);
  if (cmd == "timer" || cmd == "protect")
    return need(args == 2 && (w[2] == "on" || w[2] == "off"), "timer|protect CONVO on|off"), prefs(cmd, w[1], w[2]);
  if (cmd == "cover") return cover(w);
  if (cmd == "pool") return pool(w);
  return -1;
}

std::string Session::chatByName(const std::string& target) {
  std::string problem;
  try {
    online();
    return await(io_, e().startChat(target));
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
  std::string name = ClientEngine::normalizeName(target);
  for (const auto& [owner, c] : e().st()->contacts)
    if (c.name == name && e().st()->convos.contains("d:" + owner)) return "d:" + owner;
  throw engine::EngineError("not sent (nothing was queued): @" + name + " cannot be looked up: " + problem);
}

std::string Session::existing(const std::string& convo) {
  if (!e().st()->convos.contains(convo)) throw engine::EngineError("no conversation " + convo);
  return convo;
}

std::string Session::ownerOf(const std::string& target) {
  engine::State& s = *e().st();
  if (target.rfind("d:", 0) == 0) return existing(target).substr(2);
  protocol::Bytes raw;
  if (target.size() == 64 && protocol::parseHex(target, raw)) return target;
  std::string name = ClientEngine::normalizeName(target);
  for (const auto& [owner, c] : s.contacts)
    if (c.name == name) return owner;
  online();
  auto found = await(io_, e().lookup(target));
  if (!found) throw engine::EngineError("@" + name + " not found");
  return found->owner;
}

std::string Session::messageJson(const engine::Conversation& c, const engine::Message& m) {
  std::string name;
  if (m.from == "me") {
    name = e().st()->name ? *e().st()->name : "";
  } else if (const engine::Contact* k = e().st()->contacts.find(m.from)) {
    name = k->name;
  }
  std::string out = "{\"convo\":" + quote(c.id) + ",\"id\":" + quote(m.id) + ",\"from\":" +
                    quote(m.from == "me" ? e().ownerHex() : m.from) + ",\"name\":" + quote(name) +
                    ",\"text\":" + quote(m.text) + ",\"t\":" + std::to_string(m.t);
  if (m.state) out += ",\"state\":" + quote(*m.state);
  if (m.note.value_or(false)) out += ",\"note\":true";
  return out + "}";
}

int Session::listen() {
  open();
  e().onIncoming = [this](const engine::IncomingMessage& m) {
    c_.out << "{\"convo\":" << quote(m.convo) << ",\"from\":" << quote(m.from) << ",\"name\":" << quote(m.name)
           << ",\"text\":" << quote(m.text) << ",\"t\":" << m.t << "}" << std::endl;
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
    c_.err << problem() << "; still trying" << std::endl;
    warned = true;
  });
  asio::signal_set stop(io_, SIGINT, SIGTERM);
  bool stopping = false;
  stop.async_wait([&](const std::error_code& ec, int) {
    if (!ec) stopping = true;
  });
  e().start();
  io_.restart();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o_.seconds.value_or(0));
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

int Session::send(const std::string& target, const std::string& text) {
  open();
  std::string convo;
  if (target.rfind("@", 0) == 0) {
    convo = chatByName(target);
  } else {
    // An existing conversation needs no service to queue the message: the
    // outbox keeps it until it can go.
    convo = existing(target);
  }
  await(io_, e().sendText(convo, text));
  finish();
  const engine::Conversation* c = e().st()->convos.find(convo);
  const engine::Message* m = c && !c->msgs.empty() ? &c->msgs.back() : nullptr;
  if (m && m->state == "failed") throw engine::EngineError(e().status().lastError);
  if (!e().st()->outbox.empty()) throw engine::EngineError(e().status().lastError);
  if (o_.json && m)
    c_.out << messageJson(*c, *m) << std::endl;
  else
    c_.out << "sent to " << (c ? c->title : convo) << " (" << convo << ")" << std::endl;
  return 0;
}

int Session::chats() {
  open();
  const engine::State& s = *e().st();
  std::vector<const engine::Conversation*> list;
  for (const auto& [id, c] : s.convos) list.push_back(&c);
  std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->updated > b->updated; });
  for (const auto* c : list) {
    std::string last;
    for (auto it = c->msgs.rbegin(); it != c->msgs.rend(); ++it)
      if (!it->note.value_or(false)) {
        last = it->text.substr(0, 80);
        break;
      }
    if (o_.json)
      c_.out << "{\"convo\":" << quote(c->id) << ",\"title\":" << quote(c->title) << ",\"kind\":" << quote(c->kind)
             << ",\"unread\":" << c->unread << ",\"request\":" << (c->request.value_or(false) ? "true" : "false")
             << ",\"last\":" << quote(last) << ",\"updated\":" << c->updated << "}" << std::endl;
    else
      c_.out << c->id << "  " << c->title << (c->unread ? "  (" + std::to_string(c->unread) + " unread)" : "")
             << (c->request.value_or(false) ? "  [request]" : "") << "\n    " << last << std::endl;
  }
  return 0;
}

int Session::history(const std::string& convo) {
  open();
  const engine::Conversation& c = *e().st()->convos.find(existing(convo));
  for (const auto& m : c.msgs) c_.out << messageJson(c, m) << std::endl;
  e().markRead(c.id);
  finish();
  return 0;
}

int Session::blockCommand(const std::string& target, bool on) {
  open();
  std::string owner = ownerOf(target);
  await(io_, on ? e().block(owner) : e().unblock(owner));
  finish();
  return 0;
}

int Session::report(const std::string& target, const std::string& reason, const std::string& note) {
  static const std::vector<std::string> reasons{"spam", "harassment", "illegal", "impersonation", "other"};
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end())
    throw Usage("the reason is one of spam, harassment, illegal, impersonation, other");
  open();
  std::string owner = ownerOf(target);
  std::string convo = target.rfind("g:", 0) == 0 ? existing(target) : "d:" + owner;
  online();
  try {
    await(io_, e().report(convo, owner, reason, note, o_.include));
  } catch (const std::exception& err) {
    throw engine::EngineError(std::string("Could not send the report: ") + err.what());
  }
  c_.out << "reported" << std::endl;
  return 0;
}

int Session::group(const std::vector<std::string>& w) {
  if (w.size() >= 3 && w[1] == "create") {
    open();
    online();
    std::vector<std::string> names(w.begin() + 2, w.end());
    std::string convo = await(io_, e().createGroup(names));
    finish();
    c_.out << (o_.json ? "{\"convo\":" + quote(convo) + "}" : convo) << std::endl;
    return 0;
  }
  if (w.size() == 4 && (w[1] == "add" || w[1] == "remove")) {
    open();
    online();
    std::string convo = existing(w[2]);
    std::vector<std::string> one{w[3]};
    if (w[1] == "add")
      await(io_, e().changeMembers(convo, one, {}));
    else
      await(io_, e().changeMembers(convo, {}, one));
    finish();
    return 0;
  }
  throw Usage("usage: quillet-cli group create @a @b ... | group add|remove CONVO @name");
}

int Session::prefs(const std::string& what, const std::string& convo, const std::string& value) {
  open();
  online();
  std::string id = existing(convo);
  bool on = value == "on";
  if (what == "timer")
    await(io_, e().setTimerOff(id, !on));
  else
    await(io_, e().setScreenshotProtection(id, on));
  finish();
  return 0;
}

int Session::cover(const std::vector<std::string>& w) {
  if (w.size() < 2 || w.size() > 3 || (w[1] != "on" && w[1] != "off"))
    throw Usage("usage: quillet-cli cover on|off [PER_DAY]");
  open();
  std::int64_t perDay = e().st()->cover.perDay;
  if (w.size() == 3) {
    char* end = nullptr;
    perDay = std::strtoll(w[2].c_str(), &end, 10);
    if (w[2].empty() || *end) throw Usage("PER_DAY is a number from 1 to 24");
  }
  e().setCover(w[1] == "on", perDay);
  finish();
  const engine::Cover& c = e().st()->cover;
  c_.out << "cover traffic " << (c.on ? "on" : "off") << ", " << c.perDay << " a day" << std::endl;
  return 0;
}

int Session::pool(const std::vector<std::string>& w) {
  open();
  online();
  engine::ClaimPool& p = e().pool();
  if (w.size() == 3 && w[1] == "join") {
    char* end = nullptr;
    long long days = std::strtoll(w[2].c_str(), &end, 10);
    if (w[2].empty() || *end) throw Usage("usage: quillet-cli pool join DAYS [--test-pay]");
    engine::PoolOrder order = await(io_, p.join(days));
    c_.out << "pay " << ClientEngine::kasText(order.amount) << " KAS to " << order.address << std::endl;
    if (o_.testPay) {
      await(io_, p.testPay(order.id));
      // Follow the join until it settles (the test faucet pays at once).
      for (int i = 0; i < 40; ++i) {
        std::function<Task<void>()> tick = [&p] { return p.tick(); };
        await(io_, e().run<void>(std::move(tick)));
        const auto& rec = e().st()->pool;
        if (!rec || !rec->order || (rec->order->status != "pending" && rec->order->status != "joining")) break;
        asio::steady_timer t(io_, std::chrono::milliseconds(500));
        await(io_, [](asio::steady_timer& t) -> Task<void> { co_await t.async_wait(asio::use_awaitable); }(t));
      }
    }
    finish();
  } else if (w.size() != 1) {
    throw Usage("usage: quillet-cli pool | pool join DAYS [--test-pay]");
  } else {
    await(io_, p.refreshInfo(true));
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
      c_.out << "member: epochs " << rec->member->start << " to " << rec->member->end
             << (p.active() ? " (active)" : "") << std::endl;
    if (rec->order) c_.out << "join order: " << rec->order->status << std::endl;
    c_.out << "slots: " << counts.proving << " proving, " << counts.queued << " queued, " << counts.settled
           << " settled, " << counts.spent << " spent" << std::endl;
    if (rec->lastError) c_.out << "last problem: " << *rec->lastError << std::endl;
  } else {
    c_.out << "not a member" << std::endl;
  }
  return 0;
}

}  // namespace

std::optional<std::string> environment(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> askOnTerminal(const std::string& prompt) {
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
  std::string line;
  char ch;
  bool any = false;
  while (::read(fd, &ch, 1) == 1) {
    any = true;
    if (ch == '\n') break;
    line.push_back(ch);
  }
  if (hide) tcsetattr(fd, TCSAFLUSH, &old);
  w = ::write(fd, "\n", 1);
  ::close(fd);
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string defaultProfile(const Console& console) {
  if (auto xdg = console.env("XDG_DATA_HOME"); xdg && !xdg->empty()) return *xdg + "/com.orvand.quillet";
  auto home = console.env("HOME");
  if (!home || home->empty()) throw engine::EngineError("no HOME: give --profile DIR");
  return *home + "/.local/share/com.orvand.quillet";
}

int runCli(const std::vector<std::string>& args, Console& console, const TorTestOptions& torTestOptions) {
  if (isUiCommand(args)) return runUi(args, console, torTestOptions);
  try {
    Options options = parse(args);
    Session session(console, options, torTestOptions);
    return session.run();
  } catch (const Usage& u) {
    if (*u.what()) console.err << u.what() << "\n";
    console.err << kUsage;
    return 2;
  } catch (const std::exception& e) {
    console.err << e.what() << std::endl;
    return 1;
  }
}

}  // namespace quillet::cli
