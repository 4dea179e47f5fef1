// The bridge as the front ends use it: JSON texts in and out of an
// EngineHost on its own engine thread. Malformed calls, the account
// lifecycle with the view checked for key material, coalesced views, QR
// codes, and two people messaging each other through the real devnet.
#include "client/bridge/bridge.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sqlite3.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/bridge/methods.h"
#include "client/engine/engine.h"
#include "client/engine/test_support.h"
#include "client/platform/test_support.h"
#include "client/protocol/bip39.h"

namespace quillet::bridge {
namespace {

using nlohmann::json;
using platform::testing::DevnetProcess;
using platform::testing::TempDir;

// A front end: sends calls and waits for their replies, and records events.
class Page {
 public:
  // A front end over a real EngineHost on `profile`. The default service address is one the tests
  // treat as unreachable, so calls that need the service fail, as the interrupted sign-up test
  // below relies on.
  explicit Page(const std::filesystem::path& profile, const std::string& serviceUrl = "http://127.0.0.1:9") {
    EngineHostOptions o;
    o.profileDir = profile;
    o.serviceUrl = serviceUrl;
    // Runs on the engine thread just before the engine is made. A low scrypt cost, two
    // proof-of-work threads and a 300 ms poll keep the tests fast.
    o.adjustEngine = [](engine::EngineOptions& eo) {
      eo.vault.scryptN = 1024;
      eo.powThreads = 2;
      eo.pollInterval = std::chrono::milliseconds(300);
    };
    host = std::make_unique<EngineHost>(std::move(o));
    // The sink runs on the engine thread, so `events` is only touched under `mu`; notify_all wakes
    // any waitEvent to rescan. Subscribing also makes the host send the current view soon, which
    // the first waitEvent in the lifecycle test depends on.
    unsubscribe = host->subscribe([this](std::string text) {
      std::lock_guard lock(mu);
      events.push_back({std::chrono::steady_clock::now(), json::parse(text)});
      cv.notify_all();
    });
  }
  // The sink captures `this`. Members are destroyed in reverse order, with `host` last, so the
  // sink is removed first; otherwise events sent while the host closes could reach `events` and
  // `mu` after they are gone.
  ~Page() { unsubscribe(); }

  // The reply to a raw request text.
  json raw(std::string text) {
    // The promise is shared with the reply callback. If the wait below times out, the callback can
    // still fire later and set a promise that still exists.
    auto done = std::make_shared<std::promise<std::string>>();
    auto reply = done->get_future();
    host->call(std::move(text), [done](std::string r) { done->set_value(std::move(r)); });
    // A missing reply throws instead of blocking the test forever.
    if (reply.wait_for(std::chrono::seconds(120)) != std::future_status::ready) throw std::runtime_error("no reply");
    return json::parse(reply.get());
  }
  // Ids rise from 1 per Page. Replies are matched through each call's own future, not by id.
  json reply(const std::string& method, json params = json::object()) {
    return raw(json{{"id", ++lastId}, {"method", method}, {"params", std::move(params)}}.dump());
  }
  // The result of a call that must succeed.
  json call(const std::string& method, json params = json::object()) {
    // A result is required; an error reply throws with the method and the whole reply, so the test
    // failure shows what came back.
    json r = reply(method, std::move(params));
    if (!r.contains("result")) throw std::runtime_error(method + ": " + r.dump());
    return r["result"];
  }
  // The error message of a call that must fail.
  std::string failure(const std::string& method, json params = json::object()) {
    json r = reply(method, std::move(params));
    // A success is returned as marked text instead of throwing, so an EXPECT_EQ on the message
    // prints the unexpected reply.
    if (!r.contains("error")) return "(succeeded) " + r.dump();
    return r["error"]["message"];
  }

  // `at` is stamped in the sink when the event arrives; the coalescing test measures the gaps
  // between views with it.
  struct Event {
    std::chrono::steady_clock::time_point at;
    json body;
  };
  // Waits until an event satisfies `match`; returns it.
  std::optional<json> waitEvent(const std::function<bool(const json&)>& match,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu);
    std::optional<json> found;
    // The predicate scans every event recorded so far, including ones from before the call, so an
    // earlier match returns at once. It returns the first match in arrival order, or nullopt after
    // `limit`.
    cv.wait_for(lock, limit, [&] {
      for (const auto& e : events)
        if (match(e.body)) {
          found = e.body;
          return true;
        }
      return false;
    });
    return found;
  }
  // A copy of the matching events in arrival order, taken under the lock so the engine thread can
  // keep appending.
  std::vector<Event> eventsNamed(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.body["event"] == name) out.push_back(e);
    return out;
  }
  // Every event text joined together, so the test can search for secrets anywhere in the event
  // stream.
  std::string allEventText() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& e : events) out += e.body.dump();
    return out;
  }

  std::unique_ptr<EngineHost> host;
  std::function<void()> unsubscribe;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  int lastId = 0;
};

// A fixed 24-word phrase made from 32 equal bytes (256 bits of entropy give 24 words), so replies
// can be compared with a known text.
const std::string kPhrase(protocol::bip39::entropyToMnemonic(protocol::Bytes(32, 0x5a)).view());

TEST(Bridge, MalformedCallsGetErrorRepliesAndTheHostCarriesOn) {
  TempDir dir;
  Page page(dir.path());
  // Longer than any name `checkName` accepts, so the check fails on length rather than content.
  std::string big(70'000, 'a');
  // Each error only has to match the start of the message. The `1e400` case overflows the parser,
  // so the whole text is discarded and answered as not a bridge call. The 10,000 nested brackets
  // fail the depth check before any parsing.
  struct Case {
    std::string request;
    std::string error;  // the start of the error message
  } cases[] = {
      {"", "not a bridge call"},
      {"not json", "not a bridge call"},
      {"[1,2]", "not a bridge call"},
      {R"({"id":1})", "not a bridge call"},
      {R"({"id":1,"method":7})", "not a bridge call"},
      {R"({"id":1,"method":"launchMissiles"})", "unknown method: launchMissiles"},
      {R"({"id":1,"method":"ping","params":[1]})", "bad params: params: not an object"},
      {R"({"id":1,"method":"ping","params":"x"})", "bad params: params: not an object"},
      {R"({"id":1,"method":"create","params":{"phrase":"a b"}})", "bad params: passcode: missing"},
      {R"({"id":1,"method":"create","params":{"phrase":5,"passcode":"x"}})", "bad params: phrase: not a text"},
      {R"({"id":1,"method":"checkName","params":{"name":")" + big + R"("}})", "bad params: name: longer than"},
      {R"({"id":1,"method":"messages","params":{"convo":"d:XYZ"}})", "bad params: convo: not a conversation id"},
      {R"({"id":1,"method":"messages","params":{"convo":"d:)" + std::string(64, 'a') + R"(","limit":5000}})",
       "bad params: limit: out of range"},
      {R"({"id":1,"method":"setCover","params":{"on":true,"perDay":1.5}})", "bad params: perDay: not an integer"},
      {R"({"id":1,"method":"setCover","params":{"on":"yes","perDay":2}})", "bad params: on: not true or false"},
      {R"({"id":1,"method":"orderTopup","params":{"kas":1e400}})", "not a bridge call"},
      {R"({"id":1,"method":"orderTopup","params":{"kas":-3}})", "bad params: kas: out of range"},
      {R"({"id":1,"method":"block","params":{"owner":"ABC"}})", "bad params: owner: not an owner key"},
      {R"({"id":1,"method":"createGroup","params":{"names":["a",3]}})", "bad params: names: not a text"},
      {R"({"id":1,"method":"qrDecode","params":{"rgba":"AAAA","width":2,"height":2}})",
       "the picture's size does not match"},
      {R"({"id":1,"method":"qrDecode","params":{"image":"data:text/html;base64,AAAA"}})",
       "the picture must be a PNG or JPEG data URL"},
      {R"({"id":1,"method":"qrEncode","params":{"text":"x","format":"gif"}})", "bad params: format"},
      {R"({"id":1,"method":"openExternal","params":{"url":"file:///etc/passwd"}})", "bad params: url"},
      {R"({"id":1,"method":"showPhrase"})", "the vault is locked"},
      {R"({"id":1,"method":"sendText","params":{"convo":"d:)" + std::string(64, 'a') + R"(","text":"hi"}})",
       "the vault is locked"},
      {std::string(10'000, '[') + std::string(10'000, ']'), "not a bridge call"},
  };
  // Every case goes to one host, one after another, so each later case also checks that the host
  // is still answering.
  for (const auto& c : cases) {
    json r = page.raw(c.request);
    // ASSERT rather than EXPECT, so a success reply stops the case before `r["error"]` is read.
    ASSERT_TRUE(r.contains("error")) << c.request.substr(0, 200) << " -> " << r.dump();
    std::string message = r["error"]["message"];
    // rfind(prefix, 0) is 0 exactly when the message starts with the expected text.
    EXPECT_EQ(message.rfind(c.error, 0), 0u) << c.request.substr(0, 200) << " -> " << message;
  }
  // Ids come back as sent, numbers and texts alike; a reply without a
  // readable id carries null.
  EXPECT_EQ(page.raw(R"({"id":"abc","method":"ping"})"), (json{{"id", "abc"}, {"result", "pong"}}));
  // An object id is neither a number nor a short text, so the reply carries null even though the
  // method is unknown.
  EXPECT_EQ(page.raw(R"({"id":{"x":1},"method":"nope"})")["id"], nullptr);
  // After every malformed input, an ordinary call still succeeds.
  EXPECT_EQ(page.call("ping"), "pong");
}

TEST(Bridge, LifecycleAndTheViewCarriesNoKeyMaterial) {
  TempDir dir;
  std::vector<std::string> viewTexts;
  {
    Page page(dir.path());
    // A fresh profile has no vault, so the view sent to the new subscriber, once the vault check
    // finishes, has phase "none".
    ASSERT_TRUE(page.waitEvent([](const json& e) { return e["event"] == "view" && e["view"]["phase"] == "none"; }));

    json fresh = page.call("newPhrase");
    EXPECT_TRUE(protocol::bip39::validMnemonic(fresh["phrase"].get<std::string>(), 24));
    // Surrounding spaces and the newline are removed, and the reply gives the phrase in its
    // cleaned form, equal to kPhrase.
    json checked = page.call("checkPhrase", {{"phrase", "  " + std::string("\n") + kPhrase + " "}});
    EXPECT_EQ(checked, (json{{"valid", true}, {"phrase", kPhrase}}));
    std::string upper = kPhrase;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Upper case is accepted.
    EXPECT_EQ(page.call("checkPhrase", {{"phrase", upper}})["valid"], true);
    // Dropping the last word leaves 23 words, which is not valid.
    EXPECT_EQ(page.call("checkPhrase", {{"phrase", kPhrase.substr(0, kPhrase.rfind(' '))}})["valid"], false);

    EXPECT_EQ(page.failure("create", {{"phrase", "not a phrase"}, {"passcode", "passcode1"}}),
              "not a valid 24-word phrase");
    page.call("create", {{"phrase", kPhrase}, {"passcode", "passcode1"}});
    EXPECT_EQ(page.call("view")["phase"], "ready");
    // Onboarding's "Try again" seals the same phrase again; another phrase
    // never replaces the account.
    page.call("create", {{"phrase", kPhrase}, {"passcode", "passcode1"}});
    // A different phrase is refused even though the same phrase was just accepted again.
    EXPECT_EQ(page.failure("create", {{"phrase", fresh["phrase"]}, {"passcode", "passcode1"}}),
              "this profile already holds an account");
    // `start` needs a registered name; this account has none yet.
    EXPECT_EQ(page.failure("start"), "This device's setup has not finished yet.");
    // Made right before the lock, and read back after the unlock to show the change was stored.
    page.call("setNotify", {{"on", true}, {"names", false}});

    page.call("lock");
    json locked = page.call("view");
    EXPECT_EQ(locked["phase"], "locked");
    // A locked view leaves out the account's own details.
    EXPECT_FALSE(locked.contains("me"));
    EXPECT_EQ(page.failure("create", {{"phrase", fresh["phrase"]}, {"passcode", "passcode1"}}),
              "this profile already holds an account");
    // A wrong passcode is an ordinary result with ok false, not an error reply.
    EXPECT_EQ(page.call("unlock", {{"passcode", "wrong-passcode"}}), (json{{"ok", false}, {"hasName", false}}));
    EXPECT_EQ(page.call("unlock", {{"passcode", "passcode1"}}), (json{{"ok", true}, {"hasName", false}}));
    json ready = page.call("view");
    EXPECT_EQ(ready["phase"], "ready");
    // The change made just before the lock was written.
    EXPECT_EQ(ready["notify"], (json{{"on", true}, {"names", false}}));
    EXPECT_EQ(page.call("showPhrase")["phrase"], kPhrase);
    // The direct view reply and every event seen so far are kept for the secret scan after this
    // Page closes.
    viewTexts.push_back(ready.dump());
    // Makes sure at least one "ready" view event is in the stream before it is collected.
    page.waitEvent([](const json& e) { return e["event"] == "view" && e["view"]["phase"] == "ready"; });
    viewTexts.push_back(page.allEventText());
  }

  // Every secret the stored state holds, read back with a plain engine.
  {
    // A second engine on the same profile, opened only after the Page's host has been destroyed,
    // because a profile held by another host cannot be opened.
    asio::io_context io;
    engine::EngineOptions eo;
    eo.profileDir = dir.path();
    eo.vault.scryptN = 1024;
    eo.endpoints = platform::Endpoints{"http://127.0.0.1:9", "", "", "http://127.0.0.1:9"};
    engine::ClientEngine e(io, eo);
    ASSERT_TRUE(engine::testing::runSync(io, e.unlock("passcode1")));
    std::string words(e.st()->mnemonic.view());
    // The stored secrets, as texts that could appear in a view: the phrase, the seed and the two
    // secret keys in hex, and `claim(0)`.
    std::vector<std::string> secrets = {words, protocol::toHex(e.st()->seed), std::string(e.claim(0).view()),
                                        protocol::toHex(e.id()->ownerSk), protocol::toHex(e.id()->idXSk)};
    // Any three words of the phrase in a row.
    secrets.push_back(words.substr(0, words.find(' ', words.find(' ', words.find(' ') + 1) + 1)));
    for (const auto& text : viewTexts)
      for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // A damaged record is told from a wrong passcode: the screen must not
  // lead to erasing the profile.
  {
    std::filesystem::path db = dir.path() / "quillet.db";
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    // Saves the first vault row whose key starts with 'r' into `saved`, then overwrites that row's
    // value with 60 zero bytes.
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE saved AS SELECT * FROM vault WHERE key LIKE 'r%' LIMIT 1; "
                           "UPDATE vault SET value = zeroblob(60) WHERE key IN (SELECT key FROM saved)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
      // Opened while the test's own SQLite handle is still open; both use the same database file.
      Page page(dir.path());
      EXPECT_EQ(page.call("unlock", {{"passcode", "wrong-passcode"}}), (json{{"ok", false}, {"hasName", false}}));
      // The right passcode on the damaged row gives `damaged`, while the wrong one gives only ok
      // false, so the page can tell the two apart.
      EXPECT_EQ(page.call("unlock", {{"passcode", "passcode1"}}),
                (json{{"ok", false}, {"hasName", false}, {"damaged", true}}));
      EXPECT_EQ(page.call("view")["phase"], "locked");
    }
    // Puts the saved value back and drops the copy, leaving the vault as it was before the damage.
    ASSERT_EQ(sqlite3_exec(h,
                           "UPDATE vault SET value = (SELECT value FROM saved WHERE saved.key = vault.key) "
                           "WHERE key IN (SELECT key FROM saved); DROP TABLE saved",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }

  // Erase from the unlock screen (forgotten passcode): no vault, settings kept.
  {
    Page page(dir.path());
    page.call("addIndexer", {{"url", "HTTPS://Index.Example.ORG/api/"}});
    page.call("erase");
    json v = page.call("view");
    EXPECT_EQ(v["phase"], "none");
    // Erasing removed the vault (phase "none") but kept the indexer list.
    EXPECT_EQ(v["indexers"], (json{"https://index.example.org/api"}));
  }
}

TEST(Bridge, ViewsAreCoalescedAndTheLastChangeIsShown) {
  TempDir dir;
  Page page(dir.path());
  page.call("create", {{"phrase", kPhrase}, {"passcode", "passcode1"}});
  ASSERT_TRUE(page.waitEvent([](const json& e) { return e["event"] == "view" && e["view"]["phase"] == "ready"; }));
  // Views already received are counted, so only those caused by the burst are checked later.
  std::size_t before = page.eventsNamed("view").size();

  // Many changes in a burst, sent without waiting for the replies.
  const int changes = 300;
  // Atomic because the reply callbacks run on the engine thread while the test thread reads the
  // count.
  std::atomic<int> replies = 0;
  for (int i = 0; i < changes; ++i) {
    // `on` alternates and perDay cycles through 1 to 24, so consecutive states differ.
    json call{{"id", i}, {"method", "setCover"}, {"params", {{"on", i % 2 == 0}, {"perDay", 1 + i % 24}}}};
    page.host->call(call.dump(), [&](std::string) { ++replies; });
  }
  // For the last call, i = 299: 299 % 24 = 11, so perDay is 12, and 299 is odd, so `on` is false.
  const int lastPerDay = 1 + (changes - 1) % 24;
  ASSERT_TRUE(page.waitEvent([&](const json& e) {
    return e["event"] == "view" && e["view"]["cover"] == json{{"on", false}, {"perDay", lastPerDay}};
  }));
  EXPECT_EQ(replies.load(), changes);

  auto views = page.eventsNamed("view");
  views.erase(views.begin(), views.begin() + static_cast<std::ptrdiff_t>(before));
  // 300 changes must give fewer than 75 views.
  EXPECT_LT(views.size(), static_cast<std::size_t>(changes / 4));
  for (std::size_t i = 1; i < views.size(); ++i)
    EXPECT_GE(views[i].at - views[i - 1].at, std::chrono::milliseconds(45)) << i;
}

TEST(Bridge, QrCodesRoundTripThroughTheBridge) {
  TempDir dir;
  Page page(dir.path());
  const std::string link = "http://127.0.0.1:8787/add/#bob-123.0123456789abcdef";
  // The PNG comes back as a data URL, and qrDecode reads that URL back to the same link.
  json png = page.call("qrEncode", {{"text", link}, {"format", "png"}, {"size", 240}, {"margin", 1}});
  EXPECT_EQ(page.call("qrDecode", {{"image", png["dataUrl"]}}), (json{{"text", link}}));
  // Without a format, the reply is SVG.
  json svg = page.call("qrEncode", {{"text", link}});
  EXPECT_EQ(svg["svg"].get<std::string>().rfind("<svg", 0), 0u);
  // A grey picture holds no code.
  std::string grey(8 * 8 * 4, static_cast<char>(128));
  // libsodium's encoded length counts the closing NUL, which the resize below removes.
  std::string b64(sodium_base64_encoded_len(grey.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(grey.data()), grey.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);
  // A picture with no code is a result with a null text, not an error.
  EXPECT_EQ(page.call("qrDecode", {{"rgba", b64}, {"width", 8}, {"height", 8}}), (json{{"text", nullptr}}));
}

// The interface is written against doc/bridge.md: every method of the table
// has its row there.
TEST(Bridge, EveryMethodIsDocumented) {
  // The path is relative, so the test passes only when run from the source tree's root.
  std::ifstream in("doc/bridge.md");
  ASSERT_TRUE(in) << "run from the source tree";
  std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each method name from the dispatch table must appear as a table cell of the form "| `name` |".
  for (std::string_view name : methodNames())
    EXPECT_NE(doc.find("| `" + std::string(name) + "` |"), std::string::npos) << name;
}

// Two people on the devnet: names, a chat by name, a message request with
// its incoming event, an answer, and the pages of the conversation.
TEST(Bridge, TwoPeopleChatThroughTheDevnet) {
  // The devnet's proof-of-work difficulty is set to 4 bits, so registration is quick.
  DevnetProcess devnet({"--pow-bits", "4"});
  TempDir dirA, dirB;
  Page a(dirA.path(), devnet.url()), b(dirB.path(), devnet.url());

  std::string nameOf[2];
  Page* pages[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    Page& p = *pages[i];
    // Each person gets a fresh random phrase, so neither profile shares an account.
    p.call("create", {{"phrase", p.call("newPhrase")["phrase"]}, {"passcode", "passcode1"}});
    // A new phrase owns no names yet.
    EXPECT_EQ(p.call("findMyNames"), json::array());
    p.call("loadConfig");
    // The registered name is kept to start a chat by name.
    nameOf[i] = p.call("registerFree", {{"n", 0}})["name"];
    p.call("start");
  }
  auto texts = a.eventsNamed("progress");
  ASSERT_FALSE(texts.empty());
  // Registration reports progress as events; the first one is taken from a.
  EXPECT_EQ(texts.front().body["text"], "Getting a puzzle from the doorman…");
  auto tries = a.waitEvent([](const json& e) { return e["event"] == "progress" && e.contains("tries"); });
  ASSERT_TRUE(tries);
  // The event carries the service's bit count, which matches the `--pow-bits` value above.
  EXPECT_EQ((*tries)["bits"], 4);  // the devnet's difficulty, so the page's bar has an end

  // Starting a chat with one's own name is refused.
  EXPECT_EQ(a.failure("startChat", {{"name", "@" + nameOf[0]}}), "That's you.");
  std::string convoA = a.call("startChat", {{"name", "@" + nameOf[1]}})["convo"];
  a.call("sendText", {{"convo", convoA}, {"text", "hello from a"}});

  // The first message from a stranger reaches b as a request.
  auto incoming = b.waitEvent([](const json& e) { return e["event"] == "incoming"; });
  ASSERT_TRUE(incoming);
  EXPECT_EQ((*incoming)["request"], true);
  std::string convoB = (*incoming)["convo"];
  json summary;
  json bView = b.call("view");
  // b's view holds a summary of each conversation; the one with the event's id is picked out.
  for (const auto& c : bView["convos"])
    if (c["id"] == convoB) summary = c;
  ASSERT_TRUE(summary.is_object()) << incoming->dump() << "\n" << bView.dump();
  EXPECT_EQ(summary["request"], true);
  EXPECT_EQ(summary["last"]["text"], "hello from a");
  EXPECT_EQ(summary["unread"], 1);

  // Accepting the request and marking it read come before the answers.
  b.call("accept", {{"convo", convoB}});
  b.call("markRead", {{"convo", convoB}});
  for (int i = 0; i < 3; ++i) b.call("sendText", {{"convo", convoB}, {"text", "answer " + std::to_string(i)}});
  // Waits until a's view shows the last answer. `last` is checked to be an object first, because a
  // conversation may have no messages yet.
  ASSERT_TRUE(a.waitEvent([&](const json& e) {
    if (e["event"] != "view" || !e["view"].contains("convos")) return false;
    for (const auto& c : e["view"]["convos"])
      if (c["id"] == convoA && c["last"].is_object() && c["last"]["text"] == "answer 2") return true;
    return false;
  }));

  // Pages walk back to the first message.
  json page = a.call("messages", {{"convo", convoA}, {"limit", 2}});
  ASSERT_EQ(page["messages"].size(), 2u);
  EXPECT_EQ(page["messages"][1]["text"], "answer 2");
  EXPECT_EQ(page["more"], true);
  // `before` answer 1's id gives [hello, answer 0].
  json older = a.call("messages", {{"convo", convoA}, {"limit", 2}, {"before", page["messages"][0]["id"]}});
  ASSERT_EQ(older["messages"].size(), 2u);
  EXPECT_EQ(older["messages"][0]["text"], "hello from a");
  EXPECT_EQ(older["messages"][0]["mine"], true);
  EXPECT_EQ(older["messages"][0]["state"], "sent");
  // Nothing is older than "hello from a".
  EXPECT_EQ(older["more"], false);
}

// A sign-up interrupted while the service was down (the vault sealed, no name
// yet) is finished by resumeSetup after the next unlock, with progress, and
// the status says why the service could not be used.
TEST(Bridge, AnInterruptedSignUpIsResumedAfterUnlock) {
  DevnetProcess devnet({"--pow-bits", "4"});
  TempDir dir;
  {
    // The default address, which cannot be reached, so the vault is sealed but no name is
    // registered.
    Page page(dir.path());  // a service that cannot be reached
    page.call("create", {{"phrase", page.call("newPhrase")["phrase"]}, {"passcode", "passcode1"}});
    // The failure text names the reason the service could not be reached.
    std::string failed = page.failure("resumeSetup");
    EXPECT_EQ(failed.rfind("the service cannot be reached (", 0), 0u) << failed;
    page.call("loadConfig");
    // After loadConfig fails, the view's status reports offline with the same reason.
    json status = page.call("view")["status"];
    EXPECT_EQ(status["online"], false);
    EXPECT_EQ(status["serviceProblem"].get<std::string>().rfind("the service cannot be reached (", 0), 0u);
    page.call("lock");
  }
  // The same profile, now pointed at the devnet.
  Page page(dir.path(), devnet.url());
  // The unlock reports that the account still has no name.
  EXPECT_EQ(page.call("unlock", {{"passcode", "passcode1"}}), (json{{"ok", true}, {"hasName", false}}));
  EXPECT_EQ(page.failure("start"), "This device's setup has not finished yet.");
  // Finishes the registration that failed above and returns the new name.
  std::string name = page.call("resumeSetup")["name"];
  EXPECT_EQ(name.rfind("lv", 0), 0u) << name;
  page.call("start");
  // Progress events from resumeSetup are tagged with the method; the first looks up existing
  // names, then registration follows.
  auto texts = page.eventsNamed("progress");
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0].body["method"], "resumeSetup");
  EXPECT_EQ(texts[0].body["text"], "Looking for your names in the registry…");
  EXPECT_EQ(texts[1].body["text"], "Getting a puzzle from the doorman…");
  json v = page.call("view");
  EXPECT_EQ(v["me"]["name"], name);
  // The problem recorded while offline is cleared once the service answers.
  EXPECT_EQ(v["status"]["serviceProblem"], "");
  // Once finished, the call only names the name.
  EXPECT_EQ(page.call("resumeSetup")["name"], name);
}

}  // namespace
}  // namespace quillet::bridge
