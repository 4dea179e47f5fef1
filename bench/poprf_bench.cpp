// POPRF postage tokens, batch of 20: the client's blind + finalize, the
// relay's batched evaluation, and the relay's check of one spent token.
// Run with the default repetitions; the median rows are the figures to quote.
#include <benchmark/benchmark.h>

#include <vector>

#include "client/protocol/poprf.h"

namespace {

using namespace quillet::protocol;

constexpr std::size_t kBatch = 20;

struct Setup {
  poprf::KeyPair keys = *poprf::deriveKeyPair(Bytes(poprf::kSeedBytes, 0x11), view("bench relay key"));
  Bytes info = utf8("postage bench");
  std::vector<Bytes> inputs;
  Setup() {
    for (std::size_t i = 0; i < kBatch; ++i) inputs.push_back(randomBytes(32));
  }
};

// Client: Blind of 20 inputs, then FinalizeBatch of 20 (proof check included).
// The relay's evaluation in between is not timed.
void BM_ClientBlindAndFinalize20(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    std::vector<Bytes> blinds, blinded;
    Bytes tweakedKey;
    for (const Bytes& input : s.inputs) {
      auto b = poprf::blind(input, s.info, s.keys.publicKey);
      blinds.push_back(std::move(b->blind));
      blinded.push_back(std::move(b->blindedElement));
      tweakedKey = std::move(b->tweakedKey);
    }
    state.PauseTiming();
    auto evaluation = poprf::blindEvaluateBatch(s.keys.secretKey, blinded, s.info);
    state.ResumeTiming();
    auto outputs = poprf::finalizeBatch(s.inputs, blinds, evaluation->evaluatedElements, blinded, evaluation->proof,
                                        s.info, tweakedKey);
    if (!outputs) state.SkipWithError("finalize failed");
    benchmark::DoNotOptimize(outputs);
  }
}
BENCHMARK(BM_ClientBlindAndFinalize20)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

// Relay: BlindEvaluate of 20 elements with one batched proof.
void BM_ServerBlindEvaluateBatch20(benchmark::State& state) {
  Setup s;
  std::vector<Bytes> blinded;
  for (const Bytes& input : s.inputs) blinded.push_back(poprf::blind(input, s.info, s.keys.publicKey)->blindedElement);
  for (auto _ : state) {
    auto evaluation = poprf::blindEvaluateBatch(s.keys.secretKey, blinded, s.info);
    if (!evaluation) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(evaluation);
  }
}
BENCHMARK(BM_ServerBlindEvaluateBatch20)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

// Relay: Evaluate of one token when it is spent.
void BM_ServerEvaluateSpentToken(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto output = poprf::evaluate(s.keys.secretKey, s.inputs[0], s.info);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_ServerEvaluateSpentToken)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
