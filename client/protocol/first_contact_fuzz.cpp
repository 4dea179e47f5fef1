// openFirstContact and openBundleSlot on hostile slots.
#include "client/protocol/fuzz_support.h"

using namespace quillet::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& w = fuzzing::world();
  auto rng = testing::seededRandom(2);
  for (const Bytes& slot : {Bytes(data, data + size), fuzzing::overlay(w.firstContact, data, size)}) {
    (void)openFirstContact(w.bob.id, {w.bob.prekey}, slot, w.alice.resolver(), 2000, rng);
  }
  for (const Bytes& slot : {Bytes(data, data + size), fuzzing::overlay(w.bundleSlot, data, size)}) {
    (void)openBundleSlot(slot, 1'700'000'000);
    (void)openBundleSlot(slot, 1'700'000'000, ByteView(w.bob.id.ownerPub));
  }
  return 0;
}
