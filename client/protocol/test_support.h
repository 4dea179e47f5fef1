// Helpers shared by the protocol unit tests: a replayable random source and a
// pair of people who know each other's keys.
#pragma once

#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>

#include "client/protocol/first_contact.h"
#include "client/protocol/identity.h"

namespace quillet::protocol::testing {

// A deterministic random source: the same seed gives the same bytes in the same order.
inline RandomSource seededRandom(std::uint8_t seed) {
  auto counter = std::make_shared<std::uint64_t>(0);
  return [counter, seed](MutableByteView out) {
    std::uint8_t key[randombytes_SEEDBYTES] = {seed};
    std::memcpy(key + 8, counter.get(), sizeof *counter);
    ++*counter;
    randombytes_buf_deterministic(out.data(), out.size(), key);
  };
}

struct Person {
  std::string name;
  Identity id;
  Prekey prekey;
  VerifiedBundle bundle;

  Person(std::string n, std::uint8_t seedByte, std::uint32_t spkId = 1)
      : name(std::move(n)), id(deriveIdentity(Bytes(64, seedByte))), prekey(derivePrekey(id, spkId)) {
    bundle = *parseBundle(buildBundle(id, prekey, 1'700'000'000), id.ownerPub);
  }
  std::string ownerHex() const { return toHex(id.ownerPub); }
  // A resolver that knows exactly this person under this name.
  NameResolver resolver() const {
    return [this](const std::string& claimed) -> std::optional<ResolvedKeys> {
      if (claimed != name) return std::nullopt;
      return ResolvedKeys{id.ownerPub, id.idXPub};
    };
  }
};

}  // namespace quillet::protocol::testing
