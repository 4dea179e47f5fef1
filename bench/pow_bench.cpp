// Proof-of-work search speed: hashes per second on one core and on all cores,
// beside two yardsticks measured in the same run: OpenSSL's single-block
// SHA-256 transform, and the limit, independent blocks hashed with the SHA
// extensions interleaved over several lanes (as the search can, since its
// counters are independent messages).
//
// Counters:
//   hashes/s          attempts per second (CPU time for the one-core loop, wall
//                     time for the searches)
//   raw_sha256/s      OpenSSL single-block compressions per second of CPU time
//   limit/s           the best multi-lane SHA-extension rate per second of CPU
//                     time (absent when the CPU lacks the SHA extensions)
//   per_core_vs_raw   attempts per second of CPU time spent by the search
//                     threads, as a fraction of the raw rate
//   per_core_vs_limit the same as a fraction of the limit; target >= 0.7
//   cores_busy        CPU seconds of the search per wall second: near the thread
//                     count means the threads ran in parallel (on a loaded
//                     machine the wall-time figures drop, this one shows why)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "bench/bench_support.h"
#include "client/service/pow.h"

namespace {

using quillet::bench::cpuSeconds;
using quillet::service::detail::compressLanes;
using quillet::service::detail::haveShaNi;
using quillet::service::detail::kShaLanes;
using quillet::service::detail::PowHasher;
using quillet::service::detail::searchNonce;

// A 32-byte challenge, like the relay's.
const quillet::protocol::Bytes kChallenge(32, 0x5a);
// No counter in reach solves 64 bits: every attempt is a full miss.
constexpr unsigned kImpossibleBits = 64;

// Single-block SHA-256 compressions per second of this thread's CPU time,
// measured once per run.
double rawRate() {
  static const double rate = [] {
    alignas(64) unsigned char block[64] = {1};
    SHA256_CTX start;
    SHA256_Init(&start);
    std::uint64_t n = 0;
    double t0 = cpuSeconds(), t1;
    do {
      for (int i = 0; i < 4096; ++i) {
        SHA256_CTX c = start;
        block[0] = static_cast<unsigned char>(i);
        SHA256_Transform(&c, block);
        benchmark::DoNotOptimize(c.h[0]);
      }
      n += 4096;
    } while ((t1 = cpuSeconds()) - t0 < 0.5);
    return static_cast<double>(n) / (t1 - t0);
  }();
  return rate;
}

// `lanes` independent blocks compressed together with the SHA extensions, once.
struct LaneBlocks {
  alignas(64) std::uint8_t data[4][64] = {};
  std::uint32_t state[4][8] = {};
  const std::uint8_t* blocks[4];
  LaneBlocks() {
    for (unsigned k = 0; k < 4; ++k) {
      data[k][0] = static_cast<std::uint8_t>(k);
      blocks[k] = data[k];
    }
  }
  void step(unsigned lanes, std::uint64_t n) {
    for (unsigned k = 0; k < lanes; ++k) {
      std::memcpy(state[k], kInitialState, sizeof state[k]);
      data[k][1] = static_cast<std::uint8_t>(n);
    }
    compressLanes(state, blocks, lanes);
    benchmark::DoNotOptimize(state[0][0]);
  }
  static constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

// Compressions per second of CPU time by lane count, as the last run of
// BM_ShaNiLanes (which comes first) measured them.
double laneRate[5] = {};

void BM_ShaNiLanes(benchmark::State& state) {
  if (!haveShaNi()) {
    state.SkipWithError("this CPU lacks the SHA extensions");
    return;
  }
  unsigned lanes = static_cast<unsigned>(state.range(0));
  LaneBlocks b;
  std::uint64_t n = 0;
  double cpu0 = cpuSeconds();
  for (auto _ : state) b.step(lanes, n++);
  double rate = static_cast<double>(n * lanes) / (cpuSeconds() - cpu0);
  laneRate[lanes] = rate;
  state.SetItemsProcessed(static_cast<std::int64_t>(n * lanes));
  state.counters["hashes/s"] = rate;
  state.counters["lanes"] = lanes;
}
BENCHMARK(BM_ShaNiLanes)->Arg(1)->Arg(2)->Arg(4);

// The limit: compressions per second of CPU time, the best over 1, 2 and 4
// lanes (as BM_ShaNiLanes measured it, or measured here when it was filtered
// out). Zero without the SHA extensions.
double limitRate() {
  static bool said = false;
  if (!haveShaNi()) {
    if (!said) std::fprintf(stderr, "This CPU lacks the SHA extensions: the multi-lane limit is not measured.\n");
    said = true;
    return 0;
  }
  double best = 0;
  for (unsigned lanes : {1u, 2u, 4u}) {
    if (laneRate[lanes] == 0) {
      LaneBlocks b;
      std::uint64_t n = 0;
      laneRate[lanes] = lanes / quillet::bench::cpuPerCall([&] { b.step(lanes, n++); }, 0.3);
    }
    best = std::max(best, laneRate[lanes]);
  }
  return best;
}

// Adds the two yardstick counters for `hashes` attempts in `cpu` seconds.
void compare(benchmark::State& state, double hashes, double cpu) {
  state.counters["raw_sha256/s"] = rawRate();
  state.counters["per_core_vs_raw"] = hashes / cpu / rawRate();
  if (limitRate() > 0) {
    state.counters["limit/s"] = limitRate();
    state.counters["per_core_vs_limit"] = hashes / cpu / limitRate();
  }
}

// OpenSSL's single-block transform, as a benchmark of its own.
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

// The inner loop of one search thread: the next counters, hash, test; with
// `lanes`, kShaLanes counters at once as the search takes them on a CPU with
// the SHA extensions, without, the one-counter step it takes otherwise.
void BM_PowOneCoreLoop(benchmark::State& state, bool lanes) {
  if (lanes && !haveShaNi()) {
    state.SkipWithError("this CPU lacks the SHA extensions");
    return;
  }
  PowHasher h(kChallenge);
  h.seek(1 << 20);
  std::uint64_t n = 0;
  double cpu0 = cpuSeconds();
  for (auto _ : state) {
    if (lanes) {
      benchmark::DoNotOptimize(h.firstSolving(kImpossibleBits));
      for (unsigned i = 0; i < kShaLanes; ++i) h.next();
      n += kShaLanes;
    } else {
      benchmark::DoNotOptimize(h.solves(kImpossibleBits));
      h.next();
      ++n;
    }
  }
  double cpu = cpuSeconds() - cpu0;
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["hashes/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  compare(state, static_cast<double>(n), cpu);
}
BENCHMARK_CAPTURE(BM_PowOneCoreLoop, lanes, true);
BENCHMARK_CAPTURE(BM_PowOneCoreLoop, single, false);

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
  compare(state, static_cast<double>(total), cpu);
  state.counters["cores_busy"] = cpu / wall;
  state.counters["threads"] = threads;
}
BENCHMARK(BM_PowSearch)
    ->Arg(1)
    ->Arg(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
