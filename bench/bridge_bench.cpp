// The bridge's views on a large profile: the summary view of 200
// conversations (built and written as JSON text, as every view event is),
// and one page of 50 messages from a conversation of 5,000, at its newest end
// and in its middle.
#include <benchmark/benchmark.h>

#include "client/bridge/views.h"
#include "client/engine/test_support.h"
#include "client/platform/test_support.h"
#include "client/protocol/bip39.h"

namespace qb = quillet::bridge;
namespace qe = quillet::engine;

namespace {

// Shared fixture: one bridge session whose engine holds 200 contacts, each with a direct
// conversation. Conversation 0 gets 5,000 messages and the other 199 get 25 each, so 5,000 + 199 ×
// 25 = 9,975 messages in all. Its id is kept in bigConvo for the paging benchmark.
struct Profile {
  asio::io_context io;
  quillet::platform::testing::TempDir dir;
  qb::Session s;
  qe::ConvoId bigConvo;

  Profile() {
    qe::EngineOptions eo;
    eo.profileDir = dir.path();
    // A scrypt cost of 1024, far below the 32768 that BM_ScryptVault in protocol_bench times, so
    // building the profile spends little time deriving the passcode key.
    eo.vault.scryptN = 1024;
    eo.endpoints = quillet::platform::Endpoints{"http://127.0.0.1:9", "", "", "http://127.0.0.1:9"};
    s.engine = std::make_unique<qe::ClientEngine>(io, eo);
    qe::testing::runSync(
        io, s.e().create(quillet::protocol::bip39::entropyToMnemonic(quillet::protocol::Bytes(32, 9)), "passcode"));
    s.hasVault = true;
    qe::State& st = *s.e().st();
    for (int c = 0; c < 200; ++c) {
      qe::OwnerKey owner = qe::OwnerKey::of(quillet::protocol::Bytes(32, static_cast<std::uint8_t>(c)));
      qe::Contact contact;
      contact.owner = owner;
      contact.name = "friend-" + std::to_string(c);
      st.contacts.set(owner, contact);
      qe::Conversation& convo = s.e().dmConvo(owner);
      int messages = c == 0 ? 5000 : 25;
      for (int m = 0; m < messages; ++m) {
        qe::Message msg;
        // The id is the hex of 8 bytes of m's low byte followed by m in decimal, so ids stay
        // distinct when the low byte repeats: m = 1 and m = 257 share the hex part but end in "1"
        // and "257".
        msg.id =
            quillet::protocol::toHex(quillet::protocol::Bytes(8, static_cast<std::uint8_t>(m))) + std::to_string(m);
        // Odd messages are from me and marked "sent", even ones from the contact.
        msg.from = m % 2 ? qe::Sender::me() : qe::Sender(owner);
        msg.text = "a message of ordinary length, with a few words in it " + std::to_string(m);
        // Times rise by 1 ms per message, so push order and time order agree.
        msg.t = msg.arrived = 1'700'000'000'000 + m;
        if (m % 2) msg.state = "sent";
        s.e().push(convo, std::move(msg));
      }
      if (c == 0) bigConvo = convo.id;
    }
  }
  // Drops the engine first, while the profile directory and the io_context it was built with still
  // exist.
  ~Profile() { s.engine.reset(); }
};

// A function-local static, so the profile is built on the first benchmark's first call, before its
// timed loop, and both benchmarks share it.
Profile& profile() {
  static Profile p;
  return p;
}

void BM_SummaryView200Convos(benchmark::State& state) {
  Profile& p = profile();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each iteration builds the view and serialises it; the counter keeps the last text's size.
    std::string text = qb::summaryView(p.s).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["view_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SummaryView200Convos)->Unit(benchmark::kMillisecond);

void BM_MessagesPage50Of5000(benchmark::State& state) {
  Profile& p = profile();
  const auto& msgs = p.s.e().st()->convos.find(p.bigConvo)->msgs;
  std::optional<std::string> before;
  // Argument 1 pages back from the middle message (index 2,500 of 5,000); argument 0 leaves
  // `before` empty, which gives the newest page.
  if (state.range(0) == 1) before = msgs[msgs.size() / 2].id;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = qb::messagesPage(p.s, p.bigConvo, before, 50).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.SetLabel(state.range(0) == 1 ? "middle" : "newest");
}
BENCHMARK(BM_MessagesPage50Of5000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
