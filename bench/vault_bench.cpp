// The vault's write and unlock beside the cost of their parts: the tagged
// encoding of the state, AES-256-GCM of the same bytes, one SQLite write of a
// blob of that size, and a bare scrypt derivation.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "client/engine/test_support.h"
#include "client/engine/vault.h"
#include "client/protocol/crypto.h"

namespace qe = quillet::engine;
namespace qp = quillet::protocol;

namespace {

// A state with `messages` messages over 100 conversations.
qe::State stateWith(std::int64_t messages) {
  qe::State s = qe::initialState("word list", qp::Bytes(64, 1), 1'700'000'000'000);
  const std::int64_t convos = 100;
  for (std::int64_t c = 0; c < convos; ++c) {
    qe::Conversation convo;
    convo.id = "d:" + std::string(62, 'a') + std::to_string(10 + c);
    convo.kind = "dm";
    convo.peer = convo.id.substr(2);
    convo.title = "@friend-" + std::to_string(c);
    for (std::int64_t m = 0; m < messages / convos; ++m)
      convo.msgs.push_back({qp::toHex(qp::u64be(static_cast<std::uint64_t>(c * 1'000'000 + m))), m % 2 ? "me" : convo.id.substr(2),
                            "a message of ordinary length, with a few words in it " + std::to_string(m),
                            1'700'000'000'000 + m, 1'700'000'000'000 + m, m % 2 ? std::optional<std::string>("sent") : std::nullopt,
                            std::nullopt});
    s.convos.set(convo.id, std::move(convo));
  }
  return s;
}

struct Fixture {
  asio::io_context io;
  qe::testing::TempDir dir;
  std::unique_ptr<qe::Vault> vault;
  explicit Fixture(std::int64_t messages) {
    vault = std::make_unique<qe::Vault>(io.get_executor(), dir.path());
    qe::testing::runSync(io, vault->create("a passcode", stateWith(messages)));
  }
};

void BM_VaultFlush(benchmark::State& state) {
  Fixture f(state.range(0));
  for (auto _ : state) qe::testing::runSync(f.io, f.vault->flush());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(qe::packState(*f.vault->data()).size()));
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
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE vault(key TEXT PRIMARY KEY, value BLOB)",
               nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO vault(key, value) VALUES('main', ?1) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_PartSqliteWrite)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_VaultUnlock1000(benchmark::State& state) {
  Fixture f(1'000);
  for (auto _ : state) {
    f.vault->lock();
    benchmark::DoNotOptimize(qe::testing::runSync(f.io, f.vault->unlock("a passcode")));
  }
}
BENCHMARK(BM_VaultUnlock1000)->Unit(benchmark::kMillisecond);

void BM_PartScrypt(benchmark::State& state) {
  qp::Bytes pass = qp::utf8("a passcode"), salt(16, 3);
  for (auto _ : state) benchmark::DoNotOptimize(qp::scrypt(pass, salt, 32768, 8, 1, 32));
}
BENCHMARK(BM_PartScrypt)->Unit(benchmark::kMillisecond);

}  // namespace
