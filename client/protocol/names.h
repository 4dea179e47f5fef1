// Name helpers that need no service: free code names derived from an owner key,
// and the registry bucket of a name.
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

}  // namespace quillet::protocol
