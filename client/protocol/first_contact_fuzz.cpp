// openFirstContact and openBundleSlot on hostile slots; a reason comes exactly
// with a refusal.
#include <cstdlib>

#include "client/protocol/fuzz_support.h"

using namespace quillet::protocol;

// Every input runs against a fixed world of people and slots. A disagreement between the result
// and the reason aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& w = fuzzing::world();
  auto rng = testing::seededRandom(2);
  // Each input is tried as raw bytes and also through fuzzing::overlay with a valid first contact.
  for (const Bytes& slot : {Bytes(data, data + size), fuzzing::overlay(w.firstContact, data, size)}) {
    DecodeError why = DecodeError::None;
    bool opened = openFirstContact(w.bob.id, {w.bob.prekey}, slot, w.alice.resolver(), 2000, rng, &why).has_value();
    // A success must leave `why` at None, and a refusal must set a reason.
    if (opened != (why == DecodeError::None)) std::abort();
  }
  for (const Bytes& slot : {Bytes(data, data + size), fuzzing::overlay(w.bundleSlot, data, size)}) {
    // Each bundle slot is opened once with no expected owner and once expecting bob's owner key.
    for (std::optional<ByteView> owner : {std::optional<ByteView>(), std::optional<ByteView>(w.bob.id.ownerPub)}) {
      DecodeError why = DecodeError::None;
      bool opened = openBundleSlot(slot, 1'700'000'000, owner, &why).has_value();
      if (opened != (why == DecodeError::None)) std::abort();
    }
  }
  return 0;
}
