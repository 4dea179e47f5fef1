// Receiving and sending in the engine.
//
// A profile of 200 conversations (one per session, 50 messages of history
// each, 10,000 in all).
//
// Receive: one indexer answer of 10,000 slots in watched buckets (mostly other
// people's slots and cover, 300 decoy first contacts in the inbox bucket, 100
// slots for this profile from 100 of its 200 sessions), from hex text to the
// dispatched messages. Beside it, in the same run, the parts no receiver can
// skip: decoding the hex, one tag lookup per slot, the first-contact tag check
// of each inbox slot, and opening the slots that are ours. vs_parts is the
// answer's CPU time over the parts'.
//
// Send: sendText of one message, up to the outbox's vault write, with the
// 10,000 messages held (the relay is unreachable, so the flush stops at once).
#include <benchmark/benchmark.h>

#include <unordered_map>

#include "bench/bench_support.h"
#include "client/engine/engine.h"
#include "client/engine/test_support.h"
#include "client/protocol/bip39.h"
#include "client/protocol/first_contact.h"
#include "client/protocol/identity.h"
#include "client/protocol/ratchet.h"
#include "client/protocol/slot.h"

namespace {

using namespace quillet;
using namespace quillet::engine;
using protocol::Bytes;

constexpr std::int64_t kNow = 1'797'379'200'000;
constexpr int kSessions = 200, kOurs = 100, kDecoys = 300, kSlots = 10'000, kHistory = 50;

struct Fixture {
  asio::io_context io;
  testing::TempDir dir;
  std::unique_ptr<ClientEngine> e;
  State pristine;
  std::vector<std::string> hexes;  // the answer's slots as the indexer sends them
  std::vector<unsigned> buckets;
  std::vector<Bytes> ours;  // our slots, for the open baseline
  std::vector<OwnerKey> ourOwners;
  std::vector<Bytes> decoys;

  explicit Fixture(std::string service = "http://127.0.0.1:9") {
    EngineOptions o;
    o.profileDir = dir.path();
    o.vault.scryptN = 1024;
    o.endpoints = platform::Endpoints{service, "", "", service};
    o.clock = [] { return kNow; };
    e = std::make_unique<ClientEngine>(io, std::move(o));
    testing::runSync(io, e->create(protocol::bip39::entropyToMnemonic(Bytes(32, 5)), "passcode"));
    State& s = *e->st();
    s.name = std::string("bench");
    const protocol::Identity& me = *e->id();
    for (int i = 0; i < kSessions; ++i) {
      auto [peer, pk, started, owner] = bench::benchPeer(i, me, kNow);
      protocol::NameResolver resolve = [&](const std::string&) -> std::optional<protocol::ResolvedKeys> {
        return protocol::ResolvedKeys{me.ownerPub, me.idXPub};
      };
      auto opened = protocol::openFirstContact(peer, {pk}, started.payload, resolve, kNow);
      s.sessions.set(
          owner, SessionEntry{std::move(started.session),
                              Bytes(started.payload.begin() + 1, started.payload.begin() + 17), nullptr, std::nullopt});
      if (i < kOurs) {
        ours.push_back(protocol::ratchetEncrypt(opened->session, protocol::kKindText, protocol::utf8("hello there")));
        ourOwners.push_back(owner);
      }
      Conversation& conv = e->dmConvo(owner);
      for (int m = 0; m < kHistory; ++m) {
        Message msg;
        msg.id = protocol::toHex(protocol::randomBytes(16));
        msg.from = m % 2 ? Sender::me() : Sender(owner);
        msg.text = std::string(80, static_cast<char>('a' + m % 26));
        msg.t = msg.arrived = kNow - 1'000'000 + m;
        conv.msgs.push_back(std::move(msg));
      }
    }
    auto watched = e->watchedBuckets();
    unsigned inbox = protocol::inboxBucket(me.idXPub);
    for (int i = 0; i < kDecoys; ++i) decoys.push_back(protocol::decoyFirstContactSlot(inbox));
    // Interleave: ours and decoys spread among cover slots in watched buckets.
    std::size_t oi = 0, d = 0;
    for (int i = 0; i < kSlots; ++i) {
      Bytes slot;
      unsigned b;
      if (i % (kSlots / kOurs) == 0 && oi < ours.size()) {
        slot = ours[oi++];
        b = protocol::bucketOf(protocol::ByteView(slot).subspan(1, 16));
      } else if (i % (kSlots / kDecoys) == 1 && d < decoys.size()) {
        slot = decoys[d++];
        b = inbox;
      } else {
        b = watched[static_cast<std::size_t>(i) % watched.size()];
        slot = protocol::randomCoverSlot();
        Bytes tag = protocol::stampBucket(protocol::ByteView(slot).subspan(1, 16), b);
        std::copy(tag.begin(), tag.end(), slot.begin() + 1);
      }
      hexes.push_back(protocol::toHex(slot));
      buckets.push_back(b);
    }
    pristine = s;
  }

  service::api::BucketMessages decode() {
    service::api::BucketMessages answer;
    answer.messages.reserve(hexes.size());
    for (std::size_t i = 0; i < hexes.size(); ++i) {
      service::api::BucketMessage m;
      m.id = protocol::Value(std::to_string(i));
      protocol::parseHex(hexes[i], m.p);
      m.b = buckets[i];
      answer.messages.push_back(std::move(m));
    }
    return answer;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The unavoidable parts, one after another over the same answer. `sessions`
// are fresh copies of the sessions our slots come from.
struct Parts {
  Fixture& f;
  std::unordered_map<std::string, OwnerKey> index;
  const protocol::Identity& me;
  unsigned inbox;
  protocol::NameResolver none = [](const std::string&) { return std::optional<protocol::ResolvedKeys>(); };

  explicit Parts(Fixture& fx) : f(fx), me(*fx.e->id()), inbox(protocol::inboxBucket(me.idXPub)) {
    for (const auto& [owner, e] : f.pristine.sessions)
      for (const auto& t : protocol::tagWindow(e.s)) index.emplace(protocol::toHex(t.tag), owner);
  }
  std::vector<protocol::Session> sessions() const {
    std::vector<protocol::Session> out;
    for (const auto& owner : f.ourOwners) {
      out.push_back(f.pristine.sessions.find(owner)->s);
      protocol::memoTagWindow(out.back());  // as when the tags were looked up
    }
    return out;
  }
  void run(std::vector<protocol::Session>& sessions) const {
    auto answer = f.decode();  // hex decoding
    std::size_t hits = 0, checks = 0;
    for (const auto& m : answer.messages) {
      hits += index.count(protocol::slotTagHex(m.p));  // tag lookup
      if (m.b == inbox && !index.count(protocol::slotTagHex(m.p))) {
        benchmark::DoNotOptimize(protocol::openFirstContact(me, {}, m.p, none, kNow));  // first-contact tag check
        ++checks;
      }
    }
    for (std::size_t i = 0; i < f.ours.size(); ++i)
      if (!protocol::ratchetDecrypt(sessions[i], f.ours[i], kNow)) std::abort();  // our opens
    benchmark::DoNotOptimize(hits + checks);
  }
};

// CPU seconds of the parts, measured once per run.
double partsCpu() {
  static const double t = [] {
    Parts p(fixture());
    double total = 0;
    int runs = 0;
    for (; runs < 20 && total < 0.5; ++runs) {
      auto sessions = p.sessions();
      double t0 = bench::cpuSeconds();
      p.run(sessions);
      total += bench::cpuSeconds() - t0;
    }
    return total / runs;
  }();
  return t;
}

void BM_ReceiveAnswer(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t texts = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    *f.e->st() = f.pristine;
    state.ResumeTiming();
    double t0 = bench::cpuSeconds();
    auto answer = f.decode();
    testing::runSync(f.io, f.e->processAnswer(std::move(answer)));
    cpu += bench::cpuSeconds() - t0;
    state.PauseTiming();
    texts = 0;
    for (const auto& [id, c] : f.e->st()->convos) texts += c.msgs.size();
    state.ResumeTiming();
  }
  if (texts != static_cast<std::size_t>(kSessions * kHistory + kOurs)) state.SkipWithError("not every message arrived");
  state.SetItemsProcessed(state.iterations() * kSlots);
  double per = cpu / static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = per * 1e3;
  state.counters["parts_ms"] = partsCpu() * 1e3;
  state.counters["vs_parts"] = per / partsCpu();
}
BENCHMARK(BM_ReceiveAnswer)->Unit(benchmark::kMillisecond);

void BM_ReceiveParts(benchmark::State& state) {
  Parts p(fixture());
  for (auto _ : state) {
    state.PauseTiming();
    auto sessions = p.sessions();
    state.ResumeTiming();
    p.run(sessions);
  }
  state.SetItemsProcessed(state.iterations() * kSlots);
}
BENCHMARK(BM_ReceiveParts)->Unit(benchmark::kMillisecond);

// sendText up to the outbox's vault write, with 10,000 messages held.
void BM_SendTextWith10kMessages(benchmark::State& state) {
  Fixture& f = fixture();
  *f.e->st() = f.pristine;
  State& s = *f.e->st();
  auto convo = engine::ConvoId::direct(f.ourOwners.front());
  for (auto _ : state) {
    testing::runSync(f.io, f.e->sendText(convo, "a message of ordinary length, about sixty bytes long."));
    state.PauseTiming();
    s.outbox.clear();  // keep the state the same size
    s.convos.find(convo)->msgs.pop_back();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SendTextWith10kMessages)->Unit(benchmark::kMillisecond);

}  // namespace
