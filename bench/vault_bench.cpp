// The vault's costs as a profile's history grows (1,000, 10,000 and 100,000
// messages over 200 conversations), each beside what it cannot avoid:
//
// - BM_SendText: the engine's sendText up to its durable write, with the
//   bytes it writes and those written in the 600 ms after it (a second full
//   write would show there).
// - BM_IdlePoll: bytes written by a poll whose indexer has nothing new,
//   including the save it schedules.
// - BM_Unlock beside BM_PartScrypt: opening the vault with the stored work
//   factor against the bare key derivation; the resident memory after unlock
//   is reported as rssMB (run one size per process to read it cleanly).
// - BM_VaultFlush and the parts of a whole-state write: the tagged encoding,
//   AES-256-GCM of those bytes and one SQLite write of that size, each write
//   with fresh bytes (SQLite writes unchanged pages far more cheaply).
//
// "Bytes written" is what the process passed to write(2) (/proc/self/io
// wchar), so it counts the database, its log and the mark file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fstream>

#include "bench/bench_support.h"
#include "client/engine/engine.h"
#include "client/engine/test_support.h"
#include "client/engine/vault.h"
#include "client/platform/test_support.h"
#include "client/protocol/bip39.h"
#include "client/protocol/crypto.h"

namespace qe = quillet::engine;
namespace qp = quillet::protocol;

namespace {

constexpr std::int64_t kNow = 1'797'379'200'000;
constexpr int kConvos = 200;

std::int64_t procIo(const char* field) {
  std::ifstream in("/proc/self/io");
  std::string name;
  std::int64_t value = 0;
  while (in >> name >> value)
    if (name == field) return value;
  return 0;
}
std::int64_t wchar() { return procIo("wchar:"); }

double rssMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

qe::Message messageOf(std::int64_t c, std::int64_t m, const qe::OwnerKey& peer) {
  qe::Message msg;
  msg.id = qp::toHex(qp::randomBytes(16));
  msg.from = m % 2 ? qe::Sender::me() : qe::Sender(peer);
  msg.text = "a message of ordinary length, with a few words in it " + std::to_string(c * 1'000'000 + m);
  msg.t = msg.arrived = kNow - 1'000'000 + m;
  if (m % 2) msg.state = "sent";
  return msg;
}

// A state with `messages` messages over 200 conversations.
qe::State stateWith(std::int64_t messages) {
  qe::State s = qe::initialState("word list", qp::Bytes(64, 1), kNow);
  for (std::int64_t c = 0; c < kConvos; ++c) {
    qe::Conversation convo;
    convo.peer = qe::OwnerKey::of(qp::Bytes(32, static_cast<std::uint8_t>(c)));
    convo.id = qe::ConvoId::direct(*convo.peer);
    convo.kind = "dm";
    convo.title = "@friend-" + std::to_string(c);
    for (std::int64_t m = 0; m < messages / kConvos; ++m) convo.msgs.push_back(messageOf(c, m, *convo.peer));
    s.convos.set(convo.id, std::move(convo));
  }
  return s;
}

struct VaultFixture {
  asio::io_context io;
  qe::testing::TempDir dir;
  std::unique_ptr<qe::Vault> vault;
  VaultFixture(std::int64_t messages, std::uint64_t scryptN) {
    qe::VaultOptions o;
    o.scryptN = scryptN;
    vault = std::make_unique<qe::Vault>(io.get_executor(), dir.path(), o);
    qe::testing::runSync(io, vault->create("a passcode", stateWith(messages)));
    if (vault->data()->convos.size() != kConvos) throw std::logic_error("the conversations did not all land");
  }
};

// An engine with 200 sessions and conversations holding `messages` messages,
// whose service answers every bucket request with nothing new and refuses
// everything else (so a send stops at once after its durable write).
struct EngineFixture {
  asio::io_context io;
  qe::testing::TempDir dir;
  quillet::platform::testing::FixedServer service{[](const quillet::platform::testing::FixedServer::Request& r) {
    if (r.target.find("/v1/buckets") != std::string::npos)
      return quillet::platform::testing::FixedServer::Answer{200,
                                                             "{\"messages\":[],\"now\":" + std::to_string(kNow) + "}"};
    return quillet::platform::testing::FixedServer::Answer{503, "{\"error\":\"busy\"}"};
  }};
  std::unique_ptr<qe::ClientEngine> e;
  std::vector<qe::OwnerKey> owners;

  explicit EngineFixture(std::int64_t messages) {
    qe::EngineOptions o;
    o.profileDir = dir.path();
    o.vault.scryptN = 1024;
    o.endpoints = quillet::platform::Endpoints{service.url(), "", "", service.url()};
    o.clock = [] { return kNow; };
    e = std::make_unique<qe::ClientEngine>(io, std::move(o));
    qe::testing::runSync(io, e->create(qp::bip39::entropyToMnemonic(qp::Bytes(32, 5)), "passcode"));
    qe::State& s = *e->st();
    s.name = std::string("bench");
    const qp::Identity& me = *e->id();
    for (int i = 0; i < kConvos; ++i) {
      auto [peer, pk, started, owner] = quillet::bench::benchPeer(i, me, kNow);
      s.sessions.set(owner, qe::SessionEntry{std::move(started.session),
                                             qp::Bytes(started.payload.begin() + 1, started.payload.begin() + 17),
                                             nullptr, std::nullopt});
      qe::Conversation& convo = e->dmConvo(owner);
      for (std::int64_t m = 0; m < messages / kConvos; ++m) convo.msgs.push_back(messageOf(i, m, owner));
      owners.push_back(owner);
    }
    qe::testing::runSync(io, e->vault().flush());
  }
};

void BM_SendText(benchmark::State& state) {
  EngineFixture f(state.range(0));
  auto convo = qe::ConvoId::direct(f.owners.front());
  std::int64_t bytes = 0, later = 0;
  for (auto _ : state) {
    std::int64_t before = wchar();
    qe::testing::runSync(f.io, f.e->sendText(convo, "a message of ordinary length, about sixty bytes long."));
    state.PauseTiming();
    std::int64_t sent = wchar();
    bytes += sent - before;
    qe::testing::runFor(f.io, std::chrono::milliseconds(600));
    later += wchar() - sent;
    // Back to the same size: the message and its outbox entry go, written.
    qe::State& s = *f.e->st();
    s.outbox.clear();
    s.convos.find(convo)->msgs.pop_back();
    qe::testing::runSync(f.io, f.e->vault().flush());
    state.ResumeTiming();
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.counters["laterBytes"] = benchmark::Counter(static_cast<double>(later), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SendText)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_IdlePoll(benchmark::State& state) {
  EngineFixture f(state.range(0));
  qe::testing::runSync(f.io, f.e->pollNow());  // the first poll moves the cursor to the indexer's clock
  qe::testing::runFor(f.io, std::chrono::milliseconds(600));
  if (!f.e->status().online) {
    std::string targets;
    for (const auto& r : f.service.requests()) targets += " " + r.target;
    return state.SkipWithError(("the poll failed: " + f.e->status().lastError + ";" + targets).c_str());
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::int64_t before = wchar();
    qe::testing::runSync(f.io, f.e->pollNow());
    state.PauseTiming();
    qe::testing::runFor(f.io, std::chrono::milliseconds(600));  // the save it scheduled
    bytes += wchar() - before;
    state.ResumeTiming();
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdlePoll)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Unlock(benchmark::State& state) {
  VaultFixture f(state.range(0), 32768);
  for (auto _ : state) {
    f.vault->lock();
    benchmark::DoNotOptimize(qe::testing::runSync(f.io, f.vault->unlock("a passcode")));
  }
  state.counters["rssMB"] = rssMB();
}
BENCHMARK(BM_Unlock)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_PartScrypt(benchmark::State& state) {
  qp::Bytes pass = qp::utf8("a passcode"), salt(16, 3);
  for (auto _ : state) benchmark::DoNotOptimize(qp::scrypt(pass, salt, 32768, 8, 1, 32));
}
BENCHMARK(BM_PartScrypt)->Unit(benchmark::kMillisecond);

void BM_VaultFlush(benchmark::State& state) {
  VaultFixture f(state.range(0), 1024);
  for (auto _ : state) {
    f.vault->data()->tipDaa += 1;  // a change, so that there is something to write
    qe::testing::runSync(f.io, f.vault->flush());
  }
}
BENCHMARK(BM_VaultFlush)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_PartEncode(benchmark::State& state) {
  qe::State s = stateWith(state.range(0));
  std::size_t size = 0;
  for (auto _ : state) size = qe::packState(s).size();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_PartEncode)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_PartSeal(benchmark::State& state) {
  qp::Bytes plain = qe::packState(stateWith(state.range(0)));
  qp::Bytes key(32, 1), iv(12, 2);
  for (auto _ : state) benchmark::DoNotOptimize(qp::aes256gcmSeal(key, iv, plain));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plain.size()));
}
BENCHMARK(BM_PartSeal)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_PartSqliteWrite(benchmark::State& state) {
  qe::testing::TempDir dir;
  qp::Bytes blob(qe::packState(stateWith(state.range(0))).size() + 52, 7);
  sqlite3* db = nullptr;
  sqlite3_open((dir.path() / "q.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE vault(key TEXT PRIMARY KEY, value BLOB)",
               nullptr, nullptr, nullptr);
  std::uint8_t fill = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::fill(blob.begin(), blob.end(), ++fill);  // new bytes, as every sealed write has
    state.ResumeTiming();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO vault(key, value) VALUES('main', ?1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(blob.size()));
}
BENCHMARK(BM_PartSqliteWrite)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
