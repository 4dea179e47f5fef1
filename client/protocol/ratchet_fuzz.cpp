// ratchetDecrypt and handleKemControl on hostile bytes: they must never
// crash, a rejected slot must leave the session as it was, and a reason comes
// exactly with a refusal.
#include <cstdlib>

#include "client/protocol/fuzz_support.h"

using namespace quillet::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& w = fuzzing::world();
  for (const Bytes& slot : {Bytes(data, data + size), fuzzing::overlay(w.ratchetSlot, data, size)}) {
    Session s = w.bobSession;
    auto rng = testing::seededRandom(1);
    DecodeError why = DecodeError::None;
    bool read = ratchetDecrypt(s, slot, 2000, rng, nullptr, &why).has_value();
    if (read != (why == DecodeError::None)) std::abort();
    if (!read && !(s == w.bobSession)) std::abort();
  }
  Session s = w.aliceSession;
  DecodeError why = DecodeError::None;
  auto answer = handleKemControl(s, ByteView(data, size), 2000, testing::seededRandom(3), &why);
  if (answer && why != DecodeError::None) std::abort();
  if (why != DecodeError::None && !(s == w.aliceSession)) std::abort();
  return 0;
}
