/*
 * Maps each method name the page may call to a coroutine handler that reads its parameters through
 * Params, checks that the vault is open where it must be, awaits the engine's operation and
 * returns a JSON result. Most handlers read parameters before calling open(s), so a bad parameter
 * is reported even while locked. Session flags are kept in step by the lifecycle handlers: create
 * and unlock set hasVault, start and lock track started, and findMyNames fills found for
 * adoptNames. findMethod looks names up in kTable, which also gives methodNames its order.
 */
#include "client/bridge/methods.h"

#include <sodium.h>

#include <algorithm>

#include "client/bridge/qr.h"
#include "client/bridge/views.h"
#include "client/engine/account_setup.h"
#include "client/engine/report_reasons.h"
#include "client/platform/url.h"
#include "client/protocol/bip39.h"
#include "client/service/api.h"
#include "client/service/indexers.h"

namespace quillet::bridge {

using engine::ClientEngine;
using engine::EngineError;
using engine::Task;
using nlohmann::json;

namespace {

// Texts a user types: names, notes, passcodes.
constexpr std::size_t kShortText = 1024;
// Message texts and feedback.
constexpr std::size_t kLongText = 65536;
// Picture data of qrDecode (a 1000 × 1000 RGBA picture in Base64 is 5.4 MB).
constexpr std::size_t kPictureText = 16u << 20;

// The only guard for handlers that need the vault: a null state means locked, and the call fails
// with EngineError before any engine work starts. Returning the engine lets callers chain the
// call.
ClientEngine& open(Session& s) {
  if (!s.e().st()) throw EngineError("the vault is locked");
  return s.e();
}

// ---- general --------------------------------------------------------------

Task<json> ping(Session&, const Params&) { co_return "pong"; }

Task<json> view(Session& s, const Params&) { co_return summaryView(s); }

Task<json> messages(Session& s, const Params& p) {
  engine::ConvoId convo = p.convo();
  auto before = p.optText("before", 64);
  // A limit from 1 to kMaxPage is accepted; without one, kDefaultPage is used.
  auto limit = p.optInteger("limit", 1, static_cast<std::int64_t>(kMaxPage));
  // Called for its check only, after the parameters are read.
  open(s);
  co_return messagesPage(s, convo, before, limit ? static_cast<std::size_t>(*limit) : kDefaultPage);
}

// ---- lifecycle ------------------------------------------------------------

Task<json> newPhrase(Session& s, const Params&) {
  // Needs no open vault; the phrase comes from the engine's random source.
  co_return json{{"phrase", std::string(protocol::bip39::generateMnemonic(s.e().rng()).view())}};
}

Task<json> checkPhrase(Session&, const Params& p) {
  // The phrase is normalised before validation, so the returned text is the normalised form, and
  // it must have 24 words.
  protocol::SecretText phrase = protocol::bip39::normaliseMnemonic(p.secret("phrase", kShortText * 4).view());
  bool valid = protocol::bip39::validMnemonic(phrase.view(), 24);
  // An invalid phrase is not echoed back; the field is then empty.
  co_return json{{"valid", valid}, {"phrase", valid ? std::string(phrase.view()) : std::string()}};
}

Task<json> create(Session& s, const Params& p) {
  protocol::SecretText phrase = p.secret("phrase", kShortText * 4);
  protocol::SecretText passcode = p.secret("passcode", kShortText);
  ClientEngine& e = s.e();
  // Onboarding's "Try again" seals the same phrase again while the state it
  // made, still without a name, is open here; nothing else is sealed over.
  const bool wasOpen = e.st() != nullptr;
  // The profile check runs before anything is stopped or replaced, so a failure here leaves the
  // engine as it was.
  auto checking = engine::ensureProfileFree(e, phrase);
  try {
    co_await std::move(checking);
  } catch (const engine::ProfileHoldsAccount&) {
    // The error is rethrown after hasVault is set, so the caller still sees it; a state that was
    // already open keeps its flag as it was.
    if (!wasOpen) s.hasVault = true;
    throw;
  }
  // Cleared until create succeeds. If create throws, hasVault stays false for a session that had
  // nothing open.
  if (!wasOpen) s.hasVault = false;
  // A running engine is stopped before create replaces its state.
  if (s.started) {
    e.stop();
    s.started = false;
  }
  auto op = e.create(std::move(phrase), std::move(passcode));
  co_await std::move(op);
  s.hasVault = true;
  // Names found earlier belong to the previous state and must not be adopted into the new one.
  s.found.clear();
  co_return nullptr;
}

Task<json> unlock(Session& s, const Params& p) {
  protocol::SecretText passcode = p.secret("passcode", kShortText);
  ClientEngine& e = s.e();
  // Unlocking twice is refused rather than reopening over a live state.
  if (e.st()) throw EngineError("the vault is already open");
  auto op = e.unlock(std::move(passcode));
  bool ok = false, damaged = false;
  try {
    // A wrong passcode yields false without throwing; errors other than VaultDamaged propagate to
    // the caller.
    ok = co_await std::move(op);
  } catch (const engine::VaultDamaged&) {
    damaged = true;  // told apart from a wrong passcode: the screen must not offer to erase
  }
  if (ok) s.hasVault = true;
  engine::State* st = e.st();
  // hasName is false whenever the unlock failed, even if a state exists.
  json out{{"ok", ok}, {"hasName", ok && st && st->name.has_value()}};
  // The damaged key appears only when it is true.
  if (damaged) out["damaged"] = true;
  co_return out;
}

Task<json> rekey(Session& s, const Params& p) {
  protocol::SecretText passcode = p.secret("passcode", kShortText);
  open(s);
  // The new passcode is applied through the vault, which requires an open state.
  auto op = s.e().vault().rekey(std::move(passcode));
  co_await std::move(op);
  co_return nullptr;
}

Task<json> loadConfig(Session& s, const Params&) {
  // Runs without an open vault.
  auto op = s.e().loadConfig();
  co_await std::move(op);
  co_return nullptr;
}

Task<json> start(Session& s, const Params&) {
  ClientEngine& e = open(s);
  // Starting is refused while setup is unfinished; resumeSetup is the path that finishes it.
  if (e.setupUnfinished()) throw EngineError("This device's setup has not finished yet.");
  // Repeated start calls are harmless: the engine starts only once per session.
  if (!s.started) {
    e.start();
    s.started = true;
  }
  co_return nullptr;
}

Task<json> lock(Session& s, const Params&) {
  ClientEngine& e = s.e();
  // Stopped even when not started, so lock works in any state.
  e.stop();
  s.started = false;
  // The pending save is written before the key is forgotten: a lock right
  // after a change would lose it otherwise.
  if (e.st()) {
    // Only when a state is open; locking an already locked vault skips the flush.
    auto flushing = e.vault().flush();
    co_await std::move(flushing);
  }
  e.lock();
  s.found.clear();
  co_return nullptr;
}

Task<json> erase(Session& s, const Params&) {
  ClientEngine& e = s.e();
  // Locking first drops the state, so a scheduled save cannot write the
  // record back after the wipe.
  e.lock();
  // These flags are reset before the wipe, so they are already cleared even if the wipe throws;
  // hasVault changes only after it succeeds.
  s.started = false;
  s.found.clear();
  auto wiping = e.vault().wipe();
  co_await std::move(wiping);
  s.hasVault = false;
  co_return nullptr;
}

Task<json> showPhrase(Session& s, const Params&) {
  // Fails through open(s) while locked.
  co_return json{{"phrase", std::string(open(s).st()->mnemonic.view())}};
}

// ---- names ----------------------------------------------------------------

Task<json> findMyNames(Session& s, const Params&) {
  open(s);
  auto op = s.e().findMyNames();
  std::vector<engine::OwnName> names = co_await std::move(op);
  json list = json::array();
  // free is true for an expiry of 0 or 1.
  for (const auto& n : names) list.push_back(json{{"name", n.name}, {"expiry", n.expiry}, {"free", n.expiry <= 1}});
  // Kept for a later adoptNames, which uses this list rather than asking again.
  s.found = std::move(names);
  co_return list;
}

Task<json> adoptNames(Session& s, const Params&) {
  open(s);
  // adoptNames needs a prior findMyNames that returned names; found is left as it is afterwards.
  if (s.found.empty()) throw EngineError("no names found");
  auto op = s.e().adoptNames(s.found);
  co_await std::move(op);
  co_return nullptr;
}

Task<json> registerFree(Session& s, const Params& p) {
  // n is 0 to 2 and defaults to 0.
  int n = static_cast<int>(p.optInteger("n", 0, 2).value_or(0));
  open(s);
  // The lambdas capture a copy of the event sender by value, and each event carries the method
  // name so the page can tell which call it belongs to.
  auto send = s.sendEvent;
  engine::ProgressText text = [send](const std::string& t) {
    send(json{{"event", "progress"}, {"method", "registerFree"}, {"text", t}});
  };
  // Puzzle progress is sent as the count r and the bits, with no text.
  engine::PuzzleTries tries = [send](std::uint64_t r, unsigned bits) {
    send(json{{"event", "progress"}, {"method", "registerFree"}, {"tries", r}, {"bits", bits}});
  };
  auto op = s.e().registerFree(n, std::move(text), std::move(tries));
  std::string name = co_await std::move(op);
  co_return json{{"name", name}};
}

Task<json> resumeSetup(Session& s, const Params&) {
  open(s);
  auto send = s.sendEvent;
  engine::ProgressText text = [send](const std::string& t) {
    send(json{{"event", "progress"}, {"method", "resumeSetup"}, {"text", t}});
  };
  engine::PuzzleTries tries = [send](std::uint64_t r, unsigned bits) {
    send(json{{"event", "progress"}, {"method", "resumeSetup"}, {"tries", r}, {"bits", bits}});
  };
  auto op = s.e().resumeSetup(std::move(text), std::move(tries));
  std::string name = co_await std::move(op);
  // A finished setup makes any earlier search for names stale.
  s.found.clear();
  co_return json{{"name", name}};
}

Task<json> checkName(Session& s, const Params& p) {
  std::string name = p.text("name", 64);
  // Needs no open vault.
  auto op = s.e().checkName(std::move(name));
  engine::NameCheck r = co_await std::move(op);
  co_return json{{"available", r.available}, {"lapsed", r.lapsed}, {"reason", r.reason}};
}

Task<json> useName(Session& s, const Params& p) {
  std::string name = p.text("name", 64);
  open(s).useName(name);
  co_return nullptr;
}

// ---- credits and orders ---------------------------------------------------

Task<json> refreshCredits(Session& s, const Params&) {
  open(s);
  auto op = s.e().refreshCredits();
  co_await std::move(op);
  co_return nullptr;
}

Task<json> messageEstimate(Session& s, const Params& p) {
  // Needs no open vault; kas may be from 0 to 1e9.
  double kas = p.number("kas", 0, 1e9);
  // The count too: the page writes it in the reader's number format.
  co_return json{{"text", s.e().messageEstimate(kas)}, {"count", s.e().messageCount(kas)}};
}

Task<json> orderPlus(Session& s, const Params& p) {
  std::string name = p.text("name", 64);
  // Plus is ordered for 1 to 12 months; renewPlus uses the same range.
  std::int64_t months = p.integer("months", 1, 12);
  open(s);
  auto op = s.e().orderPlus(std::move(name), months);
  std::string id = co_await std::move(op);
  co_return json{{"order", id}};
}

Task<json> renewPlus(Session& s, const Params& p) {
  std::string name = p.text("name", 64);
  std::int64_t months = p.integer("months", 1, 12);
  open(s);
  auto op = s.e().renewPlus(std::move(name), months);
  std::string id = co_await std::move(op);
  co_return json{{"order", id}};
}

Task<json> orderTopup(Session& s, const Params& p) {
  double kas = p.number("kas", 0, 1e9);
  // The range allows 0, so a zero top-up is refused here.
  if (!(kas > 0)) throw BadParams("kas", "not above 0");
  open(s);
  auto op = s.e().orderTopup(kas);
  std::string id = co_await std::move(op);
  co_return json{{"order", id}};
}

Task<json> testPay(Session& s, const Params& p) {
  std::string order = p.text("order", 256);
  open(s);
  auto op = s.e().testPay(std::move(order));
  co_await std::move(op);
  co_return nullptr;
}

Task<json> pollOrdersNow(Session& s, const Params&) {
  open(s);
  auto op = s.e().pollOrdersNow();
  co_await std::move(op);
  co_return nullptr;
}

Task<json> freeTestCredits(Session& s, const Params&) {
  open(s);
  auto op = s.e().freeTestCredits();
  co_await std::move(op);
  co_return nullptr;
}

// ---- conversations and sending ---------------------------------------------

Task<json> startChat(Session& s, const Params& p) {
  std::string name = p.text("name", 256);
  std::optional<std::string> key = p.optText("key", 16);
  // A key, when given, must be in the lower-case 16-digit form that readInvite produces.
  if (key && !isLowerHex(*key, 16)) throw BadParams("key", "not 16 lowercase hex digits");
  open(s);
  auto op = s.e().startChat(std::move(name), std::move(key));
  engine::ConvoId convo = co_await std::move(op);
  co_return json{{"convo", convo.text()}};
}

Task<json> createGroup(Session& s, const Params& p) {
  std::vector<std::string> names = p.texts("names", 8, 256);
  open(s);
  auto op = s.e().createGroup(std::move(names));
  engine::ConvoId convo = co_await std::move(op);
  co_return json{{"convo", convo.text()}};
}

Task<json> changeMembers(Session& s, const Params& p) {
  engine::ConvoId convo = p.convo();
  // A missing add or remove list becomes an empty one.
  std::vector<std::string> add = p.optTexts("add", 8, 256).value_or(std::vector<std::string>{});
  std::vector<std::string> remove = p.optTexts("remove", 8, 256).value_or(std::vector<std::string>{});
  open(s);
  auto op = s.e().changeMembers(std::move(convo), std::move(add), std::move(remove));
  co_await std::move(op);
  co_return nullptr;
}

Task<json> markRead(Session& s, const Params& p) {
  engine::ConvoId convo = p.convo();
  open(s).markRead(convo);
  co_return nullptr;
}

Task<json> accept(Session& s, const Params& p) {
  engine::ConvoId convo = p.convo();
  open(s).accept(convo);
  co_return nullptr;
}

Task<json> deleteConvo(Session& s, const Params& p) {
  engine::ConvoId convo = p.convo();
  open(s).deleteConvo(convo);
  co_return nullptr;
}

Task<json> block(Session& s, const Params& p) {
  engine::OwnerKey owner = p.owner();
  open(s);
  auto op = s.e().block(std::move(owner));
  co_await std::move(op);
  co_return nullptr;
}

Task<json> unblock(Session& s, const Params& p) {
  engine::OwnerKey owner = p.owner();
  open(s);
  auto op = s.e().unblock(std::move(owner));
  co_await std::move(op);
  co_return nullptr;
}

Task<json> report(Session& s, const Params& p) {
  engine::ConvoId convo = p.convo();
  engine::OwnerKey owner = p.owner();
  std::string reason = p.text("reason", 32);
  // The error text lists the reasons the engine accepts.
  if (!engine::isReportReason(reason)) throw BadParams("reason", "not one of " + engine::reportReasonList());
  // The note is optional and defaults to empty.
  std::string note = p.optText("note", kLongText).value_or("");
  bool include = p.boolean("include");
  open(s);
  auto op = s.e().report(std::move(convo), std::move(owner), std::move(reason), std::move(note), include);
  co_await std::move(op);
  co_return nullptr;
}

Task<json> screenEvent(Session& s, const Params& p) {
  engine::ConvoId convo = p.convo();
  // Only event numbers 1 to 3 pass.
  int event = static_cast<int>(p.integer("event", 1, 3));
  open(s).screenEvent(convo, event);
  co_return nullptr;
}

Task<json> setTimerOff(Session& s, const Params& p) {
  engine::ConvoId convo = p.convo();
  bool off = p.boolean("off");
  open(s);
  auto op = s.e().setTimerOff(std::move(convo), off);
  co_await std::move(op);
  co_return nullptr;
}

Task<json> setScreenshotProtection(Session& s, const Params& p) {
  engine::ConvoId convo = p.convo();
  bool on = p.boolean("on");
  open(s);
  auto op = s.e().setScreenshotProtection(std::move(convo), on);
  co_await std::move(op);
  co_return nullptr;
}

Task<json> sendText(Session& s, const Params& p) {
  engine::ConvoId convo = p.convo();
  std::string text = p.text("text", kLongText);
  open(s);
  auto op = s.e().sendText(std::move(convo), std::move(text));
  co_await std::move(op);
  co_return nullptr;
}

Task<json> flushOutbox(Session& s, const Params&) {
  ClientEngine& e = open(s);
  // The flush runs inside the queue, like every sender of the outbox.
  std::function<Task<bool>()> flush = [&e] { return e.flushOutbox(true); };
  auto op = e.run<bool>(std::move(flush));
  // The boolean from flushOutbox is returned to the page as "empty".
  bool empty = co_await std::move(op);
  co_return json{{"empty", empty}};
}

Task<json> setCover(Session& s, const Params& p) {
  bool on = p.boolean("on");
  // perDay may range from -1000 to 1000.
  std::int64_t perDay = p.integer("perDay", -1000, 1000);
  open(s).setCover(on, perDay);
  co_return nullptr;
}

// ---- claim pool -------------------------------------------------------------

Task<json> poolInfo(Session& s, const Params& p) {
  // Runs without an open vault; force defaults to false. The result is poolView read after the
  // refresh.
  bool force = p.optBoolean("force").value_or(false);
  auto op = s.e().pool().refreshInfo(force);
  co_await std::move(op);
  co_return poolView(s);
}

Task<json> poolJoin(Session& s, const Params& p) {
  std::int64_t days = p.integer("days", -100000, 100000);
  open(s);
  auto op = s.e().pool().join(days);
  co_await std::move(op);
  co_return nullptr;
}

Task<json> poolTestPay(Session& s, const Params& p) {
  std::string join = p.text("join", 256);
  open(s);
  auto op = s.e().pool().testPay(std::move(join));
  co_await std::move(op);
  co_return nullptr;
}

Task<json> poolSetOn(Session& s, const Params& p) {
  bool on = p.boolean("on");
  open(s).pool().setOn(on);
  co_return nullptr;
}

// ---- settings ---------------------------------------------------------------

Task<json> setNotify(Session& s, const Params& p) {
  bool on = p.boolean("on");
  bool names = p.boolean("names");
  open(s).setNotify(on, names);
  co_return nullptr;
}

Task<json> setTor(Session& s, const Params& p) {
  bool on = p.boolean("on");
  // Applied to the transport without an open vault.
  s.e().transport().setTor(on);
  co_return nullptr;
}

Task<json> addIndexer(Session& s, const Params& p) {
  std::string url = p.text("url", 2048);
  auto list = service::addUserIndexer(s.e().transport().settings(), url);
  // A rejected URL gives nullopt, reported with the service's own text; otherwise the new list is
  // returned.
  if (!list) throw EngineError(service::kBadIndexerText);
  co_return json{{"indexers", *list}};
}

Task<json> removeIndexer(Session& s, const Params& p) {
  std::string url = p.text("url", 2048);
  co_return json{{"indexers", service::removeUserIndexer(s.e().transport().settings(), url)}};
}

// Locking after a time without use is the page's (it sees the input); the
// engine only keeps the choice, beside the other local settings.
Task<json> setIdleLock(Session& s, const Params& p) {
  std::int64_t minutes = p.integer("minutes", 0, kMaxIdleLockMinutes);
  // Stored as a decimal string among the local settings, and a failed save is reported rather than
  // ignored.
  if (!s.e().transport().settings().set(platform::kIdleLockSettingKey, std::to_string(minutes)))
    throw EngineError("The setting could not be saved.");
  co_return nullptr;
}

Task<json> feedback(Session& s, const Params& p) {
  service::api::Feedback f;
  f.kind = p.text("kind", 16);
  // Only the three listed kinds are sent; no open vault is needed because the report goes straight
  // through the transport.
  if (f.kind != "bug" && f.kind != "idea" && f.kind != "other") throw BadParams("kind", "not bug, idea or other");
  f.text = p.text("text", kLongText);
  f.contact = p.optText("contact", kShortText).value_or("");
  f.heard = p.optText("heard", 256).value_or("");
  auto op = service::call(s.e().transport(), service::api::feedback(f));
  co_await std::move(op);
  co_return nullptr;
}

// ---- host facilities --------------------------------------------------------

Task<json> requestNotifications(Session& s, const Params&) {
  bool granted = false;
  // A host without the facility gives granted false instead of an error.
  if (s.host.requestNotifications) granted = s.host.requestNotifications();
  co_return json{{"granted", granted}};
}

Task<json> notify(Session& s, const Params& p) {
  std::string title = p.text("title", 256);
  std::string body = p.text("body", kShortText);
  // Unlike requestNotifications, a missing facility is an error here.
  if (!s.host.notify) throw EngineError("notifications are not available here");
  s.host.notify(title, body);
  co_return nullptr;
}

Task<json> setContentProtection(Session& s, const Params& p) {
  bool on = p.boolean("on");
  // A missing facility is reported as unsupported rather than thrown.
  if (!s.host.setContentProtection) co_return json{{"supported", false}};
  s.host.setContentProtection(on);
  co_return json{{"supported", true}};
}

Task<json> openExternal(Session& s, const Params& p) {
  std::string text = p.text("url", 2048);
  // Only web pages: https anywhere, plain http to this machine (development
  // sites). No other scheme may reach the system's URL handler.
  auto url = platform::parseUrl(text);
  // URLs with user info are refused, and plain http is allowed only for loopback hosts.
  bool ok = url && !url->hasUser &&
            (url->scheme == "https" || (url->scheme == "http" && platform::isLoopbackHost(url->host)));
  if (!ok) throw BadParams("url", "not an https link");
  if (!s.host.openExternal) throw EngineError("links cannot be opened here");
  // The URL text from parseUrl is passed on, not the raw parameter.
  s.host.openExternal(url->url);
  co_return nullptr;
}

// ---- QR codes ---------------------------------------------------------------

Task<json> qrEncode(Session&, const Params& p) {
  std::string text = p.text("text", qr::kMaxText);
  std::string format = p.optText("format", 8).value_or("svg");
  // size is 64 to 1024 and defaults to 240; margin is 0 to 8 and defaults to 1.
  int size = static_cast<int>(p.optInteger("size", 64, 1024).value_or(240));
  int margin = static_cast<int>(p.optInteger("margin", 0, 8).value_or(1));
  if (format == "svg") co_return json{{"svg", qr::svg(text, size, margin)}};
  if (format == "png") co_return json{{"dataUrl", qr::pngDataUrl(text, size, margin)}};
  // Reached only for a format other than svg or png.
  throw BadParams("format", "not svg or png");
}

Task<json> qrDecode(Session&, const Params& p) {
  qr::Grey picture;
  // When both are given, the data URL is used and rgba is not read.
  if (auto image = p.optText("image", kPictureText)) {
    picture = qr::fromDataUrl(*image);
  } else {
    std::string rgba64 = p.text("rgba", kPictureText);
    int width = static_cast<int>(p.integer("width", 1, qr::kMaxSide));
    int height = static_cast<int>(p.integer("height", 1, qr::kMaxSide));
    // Base64 yields 3 bytes per 4 characters, plus 3 spare: 8 characters give a 9-byte buffer, of
    // which at most 6 are filled.
    std::vector<std::uint8_t> rgba(rgba64.size() / 4 * 3 + 3);
    std::size_t n = 0;
    // The null ignore list means no characters are skipped, so whitespace inside the text is an
    // error; n receives the decoded length.
    if (sodium_base642bin(rgba.data(), rgba.size(), rgba64.data(), rgba64.size(), nullptr, &n, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
      throw BadParams("rgba", "not Base64");
    // Only the n decoded bytes are passed on, with the width and height given.
    picture = qr::fromRgba(std::string_view(reinterpret_cast<const char*>(rgba.data()), n), width, height);
  }
  auto text = qr::decode(picture);
  // text is null when no code was read.
  co_return json{{"text", text ? json(*text) : json(nullptr)}};
}

// One dispatch entry: the name the page sends and the handler it runs.
struct Entry {
  std::string_view name;
  Handler handler;
};

// findMethod returns the first entry whose name matches, so each name should appear only once.
const Entry kTable[] = {
    {"ping", ping},
    {"view", view},
    {"messages", messages},
    {"newPhrase", newPhrase},
    {"checkPhrase", checkPhrase},
    {"create", create},
    {"unlock", unlock},
    {"rekey", rekey},
    {"loadConfig", loadConfig},
    {"start", start},
    {"lock", lock},
    {"erase", erase},
    {"showPhrase", showPhrase},
    {"findMyNames", findMyNames},
    {"adoptNames", adoptNames},
    {"registerFree", registerFree},
    {"resumeSetup", resumeSetup},
    {"checkName", checkName},
    {"useName", useName},
    {"refreshCredits", refreshCredits},
    {"messageEstimate", messageEstimate},
    {"orderPlus", orderPlus},
    {"renewPlus", renewPlus},
    {"orderTopup", orderTopup},
    {"testPay", testPay},
    {"pollOrdersNow", pollOrdersNow},
    {"freeTestCredits", freeTestCredits},
    {"startChat", startChat},
    {"createGroup", createGroup},
    {"changeMembers", changeMembers},
    {"markRead", markRead},
    {"accept", accept},
    {"deleteConvo", deleteConvo},
    {"block", block},
    {"unblock", unblock},
    {"report", report},
    {"screenEvent", screenEvent},
    {"setTimerOff", setTimerOff},
    {"setScreenshotProtection", setScreenshotProtection},
    {"sendText", sendText},
    {"flushOutbox", flushOutbox},
    {"setCover", setCover},
    {"poolInfo", poolInfo},
    {"poolJoin", poolJoin},
    {"poolTestPay", poolTestPay},
    {"poolSetOn", poolSetOn},
    {"setNotify", setNotify},
    {"setTor", setTor},
    {"addIndexer", addIndexer},
    {"removeIndexer", removeIndexer},
    {"setIdleLock", setIdleLock},
    {"feedback", feedback},
    {"requestNotifications", requestNotifications},
    {"notify", notify},
    {"setContentProtection", setContentProtection},
    {"openExternal", openExternal},
    {"qrEncode", qrEncode},
    {"qrDecode", qrDecode},
};

}  // namespace

// A linear search; an unknown name gives nullptr, so the caller must check before calling.
Handler findMethod(std::string_view name) {
  for (const auto& e : kTable)
    if (e.name == name) return e.handler;
  return nullptr;
}

// Names come back in table order.
std::vector<std::string_view> methodNames() {
  std::vector<std::string_view> out;
  for (const auto& e : kTable) out.push_back(e.name);
  return out;
}

}  // namespace quillet::bridge
