// Fixtures shared by the fuzz targets: two people with a session pair and a
// few valid payloads to mutate, built once per process with fixed randomness.
#pragma once

#include <cstdint>
#include <cstring>

#include "client/protocol/first_contact.h"
#include "client/protocol/test_support.h"

namespace quillet::protocol::fuzzing {

struct World {
  testing::Person alice{"alice", 0xa1};
  testing::Person bob{"bob", 0xb0};
  Session aliceSession, bobSession;
  Bytes firstContact;  // from alice to bob
  Bytes ratchetSlot;   // from alice to bob, after the first contact
  Bytes bundleSlot;    // bob's

  World() {
    auto rng = testing::seededRandom(7);
    auto started = startFirstContact(alice.id, "alice", bob.bundle, utf8("hi"), 1000, kKindText, rng);
    firstContact = started.payload;
    aliceSession = started.session;
    bobSession = openFirstContact(bob.id, {bob.prekey}, firstContact, alice.resolver(), 1000, rng)->session;
    ratchetSlot = ratchetEncrypt(aliceSession, kKindText, utf8("hello"), rng);
    bundleSlot = wrapBundleSlot(buildBundle(bob.id, bob.prekey, 1'700'000'000, {}, rng));
  }
};

inline const World& world() {
  static const World w;
  return w;
}

// A valid template with the fuzzer's bytes laid over it from an offset chosen
// by the first two input bytes, so mutations reach the checks behind the tag.
inline Bytes overlay(const Bytes& base, const std::uint8_t* data, std::size_t size) {
  Bytes out = base;
  if (size < 2) return out;
  std::size_t offset = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % out.size();
  std::size_t n = std::min(size - 2, out.size() - offset);
  std::memcpy(out.data() + offset, data + 2, n);
  return out;
}

}  // namespace quillet::protocol::fuzzing
