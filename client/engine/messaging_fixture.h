// The fixture of the messaging tests: people with their own engines and
// profiles talking through the real devnet over loopback. Every engine runs on
// one io_context and is driven step by step (polls and maintenance passes
// called directly); the engines' clock is the system clock plus an offset the
// tests move.
#pragma once

#include <gtest/gtest.h>

#include <deque>

#include "client/engine/engine.h"
#include "client/engine/service_fixture.h"

namespace quillet::engine::testing {

#ifdef QUILLET_DEVNET_BIN

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;

struct Person {
  TempDir dir;
  std::unique_ptr<ClientEngine> e;
  std::string name;
  OwnerKey owner;
  std::uint8_t fill = 0;
  std::string url;  // the service as this person reaches it; "" for the devnet
  std::vector<IncomingMessage> got;
  ClientEngine* operator->() { return e.get(); }
  State& st() { return *e->st(); }
  Conversation* convo(const ConvoId& id) { return st().convos.find(id); }
  Conversation* dmWith(const Person& p) { return convo(ConvoId::direct(p.owner)); }
  std::vector<std::string> texts(const ConvoId& convoId) {
    std::vector<std::string> out;
    if (Conversation* c = convo(convoId))
      for (const auto& m : c->msgs)
        if (!m.note.value_or(false)) out.push_back(m.text);
    return out;
  }
  std::vector<std::string> notes(const ConvoId& convoId) {
    std::vector<std::string> out;
    if (Conversation* c = convo(convoId))
      for (const auto& m : c->msgs)
        if (m.note.value_or(false)) out.push_back(m.text);
    return out;
  }
};

class Messaging : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devnet_ = new DevnetProcess({"--pow-bits", "4", "--cover-pow-bits", "2", "--welcome-credits", "2000"});
  }
  static void TearDownTestSuite() {
    delete devnet_;
    devnet_ = nullptr;
  }
  static inline DevnetProcess* devnet_ = nullptr;
  static inline std::uint8_t nextFill_ = 0x30;

  asio::io_context io;
  std::int64_t offset = 0;
  std::deque<Person> people;

  virtual std::string serviceUrl() { return devnet_->url(); }

  // Changes the options of the engines made from now on (e.g. vault hooks).
  std::function<void(EngineOptions&)> tweak;

  // `ahead`: how far this engine's clock runs ahead of the others'.
  std::unique_ptr<ClientEngine> engineOn(const std::filesystem::path& dir, const std::string& url = "",
                                         std::int64_t ahead = 0) {
    EngineOptions o = engineOptions(dir, url.empty() ? serviceUrl() : url);
    if (tweak) tweak(o);
    o.clock = [this, ahead] { return systemClockMs() + offset + ahead; };
    return std::make_unique<ClientEngine>(io, std::move(o));
  }

  void wire(Person& p) {
    p.e->onIncoming = [&p](const IncomingMessage& m) { p.got.push_back(m); };
    runSync(io, p.e->loadConfig());
    p.owner = p.e->ownerKey();
  }

  // A new person with a free name, tokens and a published bundle; cover off.
  // `url`: the service as this person reaches it (default the devnet).
  Person& join(const std::string& url = "", std::int64_t ahead = 0) {
    Person& p = people.emplace_back();
    p.fill = nextFill_++;
    p.url = url;
    p.e = engineOn(p.dir.path(), url, ahead);
    runSync(io, p.e->create(phraseOf(p.fill), "passcode"));
    wire(p);
    p.name = runSync(io, p.e->registerFree(0));
    p.e->setCover(false, 4);
    return p;
  }

  // The person's program ends without saving what it has not written yet
  // (as in a crash after its last write) and starts again on the profile.
  void restart(Person& p) {
    p.e.reset();
    p.e = engineOn(p.dir.path(), p.url);
    ASSERT_TRUE(runSync(io, p.e->unlock("passcode")));
    wire(p);
  }

  // The same person restored from the phrase into a new profile (whose clock
  // runs `ahead` of the others').
  Person& restored(const Person& who, std::int64_t ahead = 0) {
    Person& p = people.emplace_back();
    p.fill = who.fill;
    p.url = who.url;
    p.e = engineOn(p.dir.path(), p.url, ahead);
    runSync(io, p.e->create(phraseOf(p.fill), "passcode"));
    wire(p);
    p.e->setCover(false, 4);
    runSync(io, p.e->adoptNames(runSync(io, p.e->findMyNames())));
    p.name = *p.st().name;
    return p;
  }

  // Polls everyone until nothing new arrives.
  void sync(int rounds = 3) {
    for (int r = 0; r < rounds; ++r)
      for (auto& p : people)
        if (p.e) runSync(io, p.e->pollNow());
  }

  ConvoId chat(Person& from, Person& to) { return runSync(io, from->startChat("@" + to.name)); }
  void say(Person& from, const ConvoId& convoId, const std::string& text) {
    runSync(io, from->sendText(convoId, text));
    EXPECT_EQ(from->status().lastError, "") << text.substr(0, 40);
  }
  // Both current sessions of a pair began with the same first contact.
  void expectPaired(Person& a, Person& b) {
    SessionEntry* sa = a.st().sessions.find(b.owner);
    SessionEntry* sb = b.st().sessions.find(a.owner);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(protocol::toHex(sa->fcTag), protocol::toHex(sb->fcTag));
  }
};

#endif

}  // namespace quillet::engine::testing
