// ML-KEM-768: keyGen, encapsulate, decapsulate, and the three together (one
// key agreement). bench/mlkem_noble.mjs times the same operations with
// @noble/post-quantum for comparison. Quote the median rows of a run with
// --benchmark_repetitions=10 (or more).
#include <benchmark/benchmark.h>

#include "client/protocol/mlkem768.h"

namespace {

using namespace quillet::protocol;

struct Inputs {
  Bytes seed = randomBytes(mlkem768::kSeedBytes);
  Bytes message = randomBytes(mlkem768::kMessageBytes);
  mlkem768::KeyPair keys = mlkem768::keyGen(seed);
  mlkem768::Encapsulation enc = *mlkem768::encapsulate(keys.publicKey, message);
};

void BM_MlKem768KeyGen(benchmark::State& state) {
  Inputs in;
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768::keyGen(in.seed));
}

void BM_MlKem768Encapsulate(benchmark::State& state) {
  Inputs in;
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768::encapsulate(in.keys.publicKey, in.message));
}

void BM_MlKem768Decapsulate(benchmark::State& state) {
  Inputs in;
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768::decapsulate(in.keys.secretKey, in.enc.ciphertext));
}

void BM_MlKem768KeyGenEncapsDecaps(benchmark::State& state) {
  Inputs in;
  for (auto _ : state) {
    auto keys = mlkem768::keyGen(in.seed);
    auto enc = mlkem768::encapsulate(keys.publicKey, in.message);
    benchmark::DoNotOptimize(mlkem768::decapsulate(keys.secretKey, enc->ciphertext));
  }
}

BENCHMARK(BM_MlKem768KeyGen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem768Encapsulate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem768Decapsulate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MlKem768KeyGenEncapsDecaps)->Unit(benchmark::kMicrosecond);

}  // namespace
