// Load run of the devnet on loopback: N client threads each send slots paid
// with tokens and poll the shared buckets the way a client does (each poll
// asks from the previous poll's `now`), all at once. Prints requests per
// second and checks that every slot sent was seen by every poller, so the
// indexer's clock and filing lose nothing under concurrency.
//
//   quillet-devnet-load [--threads N] [--sends N] [--buckets N] [--time-limit S]
//
// Bounded in count (threads x sends) and time (the limit stops sending early).
// Exit status 0 when nothing was lost and no request failed.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devnet/test_support.h"

using namespace quillet::devnet;
using namespace quillet::devnet::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Worker {
  std::vector<ClientToken> tokens;
  std::vector<std::string> sent;  // txids
  std::set<std::string> seen;
  std::int64_t since = 0;
  long sends = 0, polls = 0, failures = 0;
  std::vector<double> latencyMs;
  std::string firstFailure;
};

long arg(int argc, char** argv, const std::string& name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::stol(argv[i + 1]);
  return fallback;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const long threads = std::clamp(arg(argc, argv, "--threads", 8), 1L, 64L);
  const long sends = std::clamp(arg(argc, argv, "--sends", 250), 1L, 100000L);
  const long bucketCount = std::clamp(arg(argc, argv, "--buckets", 16), 1L, 64L);
  const long timeLimit = std::clamp(arg(argc, argv, "--time-limit", 60), 1L, 600L);

  TempDir dir;
  Options o = testOptions(dir.path() / "data");
  o.welcomeCredits = sends;
  o.threads = static_cast<unsigned>(std::max(16L, threads + 4));
  Running net(o);

  std::string buckets;
  for (long b = 0; b < bucketCount; ++b) buckets += (b ? "," : "") + std::to_string(1000 + b);

  // Setup, not timed: one free name and enough tokens per worker.
  std::vector<Worker> workers(static_cast<std::size_t>(threads));
  {
    Client c(net.port);
    auto key = quillet::protocol::fromHex(c.get("/api/relay/v1/config").json["tokenPublicKey"].get<std::string>());
    for (Worker& w : workers) {
      std::string claim = hexOf(randomBytes(32));
      Reply r = c.post("/api/relay/v1/names/default",
                       {{"owner", hexOf(randomBytes(32))}, {"n", 0}, {"pow", solvedPow(c)}, {"claim", claim}});
      if (r.status != 200) {
        std::cerr << "registration failed: " << r.body << '\n';
        return 1;
      }
      while (static_cast<long>(w.tokens.size()) < sends) {
        TokenBatch b = getTokens(
            c, claim, key, static_cast<std::size_t>(std::min<long>(20, sends - static_cast<long>(w.tokens.size()))));
        if (b.tokens.empty()) {
          std::cerr << "token issuance failed: " << b.reply.body << '\n';
          return 1;
        }
        w.tokens.insert(w.tokens.end(), b.tokens.begin(), b.tokens.end());
      }
      w.since = c.get("/api/index/v1/buckets?b=" + buckets + "&since=0").json["now"];
    }
  }

  std::barrier start(threads + 1), sentAll(threads);
  const auto deadline = Clock::now() + std::chrono::seconds(timeLimit);
  Clock::time_point t0, t1;
  std::mutex tm;
  std::vector<std::thread> pool;
  for (long t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Worker& w = workers[static_cast<std::size_t>(t)];
      Client c(net.port);
      auto poll = [&] {
        auto a = Clock::now();
        Reply r = c.get("/api/index/v1/buckets?b=" + buckets + "&since=" + std::to_string(w.since));
        w.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        ++w.polls;
        if (r.status != 200) {
          if (!w.failures++) w.firstFailure = r.body;
          return;
        }
        for (const auto& m : r.json["messages"]) w.seen.insert(m["id"].get<std::string>());
        w.since = r.json["now"];
      };
      start.arrive_and_wait();
      for (long i = 0; i < sends && Clock::now() < deadline; ++i) {
        auto slot = slotIn(static_cast<unsigned>(1000 + (t + i) % bucketCount));
        auto a = Clock::now();
        Reply r = c.post("/api/relay/v1/send",
                         {{"payload", hexOf(slot)}, {"token", w.tokens[static_cast<std::size_t>(i)].json()}});
        w.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        ++w.sends;
        if (r.status == 200) {
          w.sent.push_back(r.json["txid"]);
        } else if (!w.failures++) {
          w.firstFailure = r.body;
        }
        poll();
      }
      {
        std::lock_guard lock(tm);
        t1 = std::max(t1, Clock::now());
      }
      sentAll.arrive_and_wait();
      poll();  // the last poll, after every worker has sent
    });
  }
  t0 = Clock::now();
  start.arrive_and_wait();
  for (auto& th : pool) th.join();

  long totalSends = 0, totalPolls = 0, failures = 0, lost = 0;
  std::set<std::string> all;
  std::vector<double> latency;
  for (const Worker& w : workers) {
    totalSends += w.sends;
    totalPolls += w.polls;
    failures += w.failures;
    all.insert(w.sent.begin(), w.sent.end());
    latency.insert(latency.end(), w.latencyMs.begin(), w.latencyMs.end());
    if (w.failures) std::cerr << "first failure: " << w.firstFailure << '\n';
  }
  for (const Worker& w : workers)
    for (const auto& id : all)
      if (!w.seen.count(id)) ++lost;

  double seconds = std::chrono::duration<double>(t1 - t0).count();
  long requests = totalSends + totalPolls - threads;  // the last polls ran after the clock stopped
  std::printf("devnet load: %ld client threads, %ld sends + %ld bucket polls in %.2f s\n", threads, totalSends,
              totalPolls - threads, seconds);
  std::printf("  %.0f requests/s (%.0f sends/s), latency p50 %.2f ms, p99 %.2f ms\n", requests / seconds,
              static_cast<double>(totalSends) / seconds, percentile(latency, 0.5), percentile(latency, 0.99));
  std::printf("  slots accepted %zu of %ld, failed requests %ld, slots missed by a poller %ld\n", all.size(),
              totalSends, failures, lost);
  net.stop();
  bool ok = failures == 0 && lost == 0 && static_cast<long>(all.size()) == totalSends;
  std::printf("  %s\n", ok ? "nothing lost" : "LOST OR FAILED");
  return ok ? 0 : 1;
}
