// Name helpers that need no service: free code names derived from an owner key,
// the registry bucket of a name, and the short form of a key that has no name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/protocol/bytes.h"

namespace quillet::protocol {

// "lv" + 8 base-32 characters from the first 40 bits of
// digest(ownerPub || n), alphabet "abcdefghijklmnopqrstuvwxyz234567".
// Throws std::invalid_argument("re-roll must be 0, 1 or 2") for another n.
std::string freeCodeName(ByteView ownerPub, int n);
// The registry bucket of a name: the first byte of digest(utf8(name)).
unsigned nameBucket(std::string_view name);
// How a person whose name the registry has not confirmed is shown: the first
// 16 hex digits of the owner key, as an invite link carries them (too many to
// be matched by a key made for the purpose). The whole text when shorter.
std::string shortOwner(std::string_view ownerHex);

}  // namespace quillet::protocol
