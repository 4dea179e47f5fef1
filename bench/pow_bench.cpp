// Proof-of-work search speed: hashes per second on one core and on all cores,
// beside the machine's raw single-block SHA-256 rate measured in the same run
// (the limit: one compression of a prepared block per attempt).
//
// Counters:
//   hashes/s         attempts per second (CPU time for the one-core loop, wall
//                    time for the searches)
//   raw_sha256/s     single-block compressions per second of CPU time
//   per_core_vs_raw  attempts per second of CPU time spent by the search
//                    threads, as a fraction of the raw rate; target >= 0.7
//   cores_busy       CPU seconds of the search per wall second: near the thread
//                    count means the threads ran in parallel (on a loaded
//                    machine the wall-time figures drop, this one shows why)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/service/pow.h"

namespace {

using quillet::service::detail::PowHasher;
using quillet::service::detail::searchNonce;

// A 32-byte challenge, like the relay's.
const quillet::protocol::Bytes kChallenge(32, 0x5a);
// No counter in reach solves 64 bits: every attempt is a full miss.
constexpr unsigned kImpossibleBits = 64;

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Single-block SHA-256 compressions per second of this thread's CPU time,
// measured once per run.
double rawRate() {
  static const double rate = [] {
    alignas(64) unsigned char block[64] = {1};
    SHA256_CTX start;
    SHA256_Init(&start);
    std::uint64_t n = 0;
    double t0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), t1;
    do {
      for (int i = 0; i < 4096; ++i) {
        SHA256_CTX c = start;
        block[0] = static_cast<unsigned char>(i);
        SHA256_Transform(&c, block);
        benchmark::DoNotOptimize(c.h[0]);
      }
      n += 4096;
    } while ((t1 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID)) - t0 < 0.5);
    return static_cast<double>(n) / (t1 - t0);
  }();
  return rate;
}

// The raw limit itself, as a benchmark of its own.
void BM_RawSha256Block(benchmark::State& state) {
  alignas(64) unsigned char block[64] = {1};
  SHA256_CTX start;
  SHA256_Init(&start);
  std::uint64_t n = 0;
  for (auto _ : state) {
    SHA256_CTX c = start;
    block[0] = static_cast<unsigned char>(n++);
    SHA256_Transform(&c, block);
    benchmark::DoNotOptimize(c.h[0]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSha256Block);

// The inner loop of one search thread: next counter, hash, test.
void BM_PowOneCoreLoop(benchmark::State& state) {
  PowHasher h(kChallenge);
  h.seek(1 << 20);
  std::uint64_t n = 0;
  double cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.solves(kImpossibleBits));
    h.next();
    ++n;
  }
  double cpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  state.counters["raw_sha256/s"] = rawRate();
  state.counters["per_core_vs_raw"] = static_cast<double>(n) / cpu / rawRate();
}
BENCHMARK(BM_PowOneCoreLoop);

// The whole parallel search (chunks, progress hook, joins) over a fixed range.
void BM_PowSearch(benchmark::State& state) {
  unsigned threads = static_cast<unsigned>(state.range(0));
  const std::uint64_t perThread = std::uint64_t{1} << 22;
  std::atomic<bool> cancel{false};
  std::uint64_t total = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto w0 = std::chrono::steady_clock::now();
    auto r = searchNonce(
        kChallenge, kImpossibleBits, threads, cancel, [](std::uint64_t) {}, perThread * threads);
    benchmark::DoNotOptimize(r);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    cpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
    total += perThread * threads;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["raw_sha256/s"] = rawRate();
  state.counters["per_core_vs_raw"] = static_cast<double>(total) / cpu / rawRate();
  state.counters["cores_busy"] = cpu / wall;
  state.counters["threads"] = threads;
}
BENCHMARK(BM_PowSearch)
    ->Arg(1)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
