// Helpers shared by the benchmarks: the CPU clocks, the CPU time of one call
// of a piece of work measured once per run (a yardstick for a ratio counter),
// and the peers of a benchmark profile.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>

#include "client/engine/ids.h"
#include "client/protocol/first_contact.h"
#include "client/protocol/identity.h"

namespace quillet::bench {

inline double cpuSeconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds of this thread's CPU time per call of f, over about `seconds` of it.
template <class F>
double cpuPerCall(F&& f, double seconds = 0.3) {
  f();  // warm the caches and the lazy initialisations
  std::uint64_t n = 0;
  double t0 = cpuSeconds(), t1;
  do {
    for (int i = 0; i < 16; ++i) f();
    n += 16;
  } while ((t1 = cpuSeconds()) - t0 < seconds);
  return (t1 - t0) / static_cast<double>(n);
}

// Runs the benchmark loop over `step` and returns this thread's CPU seconds per
// iteration.
template <class F>
double timedLoop(benchmark::State& state, F&& step) {
  std::uint64_t n = 0;
  double t0 = cpuSeconds();
  for (auto _ : state) {
    step();
    ++n;
  }
  return n ? (cpuSeconds() - t0) / static_cast<double>(n) : 0;
}

// Peer `i` of a benchmark profile (its own fixed seed) and the first contact
// `me` sends it at `nowMs` under the name "bench", which begins the session.
struct BenchPeer {
  protocol::Identity id;
  protocol::Prekey prekey;
  protocol::StartedFirstContact started;
  engine::OwnerKey owner;
};
inline BenchPeer benchPeer(int i, const protocol::Identity& me, std::int64_t nowMs) {
  protocol::Bytes seed(64, 7);
  seed[0] = static_cast<std::uint8_t>(i);
  seed[1] = static_cast<std::uint8_t>(i >> 8);
  protocol::Identity peer = protocol::deriveIdentity(seed);
  protocol::Prekey pk = protocol::derivePrekey(peer, 1);
  auto bundle = protocol::parseBundle(protocol::buildBundle(peer, pk, nowMs / 1000), peer.ownerPub);
  auto started = protocol::startFirstContact(me, "bench", *bundle, {}, nowMs);
  engine::OwnerKey owner = engine::OwnerKey::of(peer.ownerPub);
  return {std::move(peer), std::move(pk), std::move(started), std::move(owner)};
}

}  // namespace quillet::bench
