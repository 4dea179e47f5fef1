// Packing and unpacking of a state of realistic shape: 200 conversations of 50
// text messages each, and 50 sessions each with a few hundred bytes of key
// material and a map of 100 skipped-message keys under integer keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "client/protocol/tagged.h"
#include "client/protocol/value.h"

using namespace quillet::protocol;

namespace {

// Fills n bytes from a 64-bit linear congruential generator, taking each byte from the top eight
// bits of the updated state. The seed is passed by reference, so successive calls continue one
// sequence: every block differs, yet the whole state comes out identical on every run.
Bytes pseudoRandom(std::size_t n, std::uint64_t& seed) {
  Bytes b(n);
  for (auto& x : b) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<std::uint8_t>(seed >> 56);
  }
  return b;
}

// Starts from seed 42, so packed sizes can be compared between runs. Message texts are byte
// prefixes of body with length 40 + (m*7) % 70, which runs from 40 to 109; for m = 3 that is 61
// bytes. Every fifth message has an absent replyTo, and the rest point at the previous index.
Value makeState() {
  std::uint64_t seed = 42;
  const std::string body =
      "On my way, see you at the station in ten minutes. Bring the tickets — and the umbrella ☂, "
      "it's going to rain.";
  Array conversations;
  for (int c = 0; c < 200; ++c) {
    Array messages;
    for (int m = 0; m < 50; ++m) {
      messages.push_back(Value::record({
          {"id", "msg-" + std::to_string(c) + "-" + std::to_string(m)},
          {"kind", "text"},
          {"from", m % 2 ? "me" : "peer"},
          {"at", std::int64_t{1700000000000} + c * 100000 + m * 1000},
          {"text", body.substr(0, 40 + (m * 7) % 70)},
          {"read", m % 3 != 0},
          {"replyTo", m % 5 == 0 ? Value(absent) : Value(m - 1)},
      }));
    }
    conversations.push_back(Value::record({
        {"id", pseudoRandom(32, seed)},
        {"title", "Conversation " + std::to_string(c)},
        {"muted", c % 7 == 0},
        {"unread", c % 13},
        {"messages", std::move(messages)},
    }));
  }
  Array sessions;
  for (int s = 0; s < 50; ++s) {
    Map skipped;
    // Skipped keys run 1000, 1003, ... up to 1297, each mapped to 32 fresh bytes, so every
    // session's map holds exactly 100 integer-keyed entries.
    for (std::int64_t k = 0; k < 100; ++k) skipped.set(1000 + k * 3, pseudoRandom(32, seed));
    // Each session draws its byte fields from the shared seed in field order. Its counter is
    // UINT64_MAX as a BigInt, the largest unsigned 64-bit value.
    sessions.push_back(Value::record({
        {"peer", pseudoRandom(32, seed)},
        {"rootKey", pseudoRandom(32, seed)},
        {"sendChain", Value::record({{"key", pseudoRandom(32, seed)}, {"n", 1234 + s}})},
        {"recvChain", Value::record({{"key", pseudoRandom(32, seed)}, {"n", 987 + s}})},
        {"ourRatchet", pseudoRandom(64, seed)},
        {"theirRatchet", pseudoRandom(32, seed)},
        {"prekeyBundle", pseudoRandom(300, seed)},
        {"counter", BigInt::fromUint(UINT64_MAX)},
        {"skipped", std::move(skipped)},
    }));
  }
  return Value::record(
      {{"version", 3}, {"conversations", std::move(conversations)}, {"sessions", std::move(sessions)}});
}

// A function-local static: the state is built on the first call only and then shared by every
// benchmark, so building it stays outside any timed loop.
const Value& state() {
  static const Value v = makeState();
  return v;
}

void BM_PackState(benchmark::State& st) {
  const Value& v = state();
  std::size_t size = 0;
  for (auto _ : st) {
    Bytes packed = packTagged(v);
    size = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  // size comes from the last iteration. Multiplying it by the iteration count relies on every pack
  // of the same value giving the same length.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * size));
  st.counters["packed_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PackState)->Unit(benchmark::kMillisecond);

void BM_UnpackState(benchmark::State& st) {
  // Packed once before the loop, so only unpacking is timed. A failed unpack marks the benchmark
  // as errored instead of reporting a time.
  Bytes packed = packTagged(state());
  for (auto _ : st) {
    auto v = unpackTagged(packed);
    if (!v) st.SkipWithError("unpack failed");
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * packed.size()));
}
BENCHMARK(BM_UnpackState)->Unit(benchmark::kMillisecond);

// The same through the tree forms, for comparison.
void BM_EncodeToJsonState(benchmark::State& st) {
  const Value& v = state();
  std::size_t size = 0;
  for (auto _ : st) {
    std::string json = toJson(encodeTagged(v));
    size = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * size));
}
BENCHMARK(BM_EncodeToJsonState)->Unit(benchmark::kMillisecond);

void BM_ParseDecodeState(benchmark::State& st) {
  // The JSON text is made once; each iteration times parsing it back into a tree and then decoding
  // that tree.
  std::string json = toJson(state());
  for (auto _ : st) {
    auto v = decodeTagged(*parseJson(json));
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * json.size()));
}
BENCHMARK(BM_ParseDecodeState)->Unit(benchmark::kMillisecond);

}  // namespace
