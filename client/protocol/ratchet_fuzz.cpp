// ratchetDecrypt on hostile slots: it must never crash, and a rejected slot
// must leave the session as it was.
#include <cstdlib>

#include "client/protocol/fuzz_support.h"

using namespace quillet::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& w = fuzzing::world();
  for (const Bytes& slot : {Bytes(data, data + size), fuzzing::overlay(w.ratchetSlot, data, size)}) {
    Session s = w.bobSession;
    auto rng = testing::seededRandom(1);
    if (!ratchetDecrypt(s, slot, 2000, rng) && !(s == w.bobSession)) std::abort();
  }
  return 0;
}
