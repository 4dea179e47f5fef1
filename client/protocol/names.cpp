/*
 * Builds display names from hashes: a code name from the digest of an owner key plus a re-roll
 * byte, a bucket from a name's first digest byte, and a 16-character key prefix.
 */
#include "client/protocol/names.h"

#include <stdexcept>

#include "client/protocol/crypto.h"

namespace quillet::protocol {

std::string freeCodeName(ByteView ownerPub, int n) {
  if (n < 0 || n > 2) throw std::invalid_argument("re-roll must be 0, 1 or 2");
  std::uint8_t reroll = static_cast<std::uint8_t>(n);
  Bytes h = digest(concatBytes({ownerPub, ByteView(&reroll, 1)}));
  std::uint64_t bits = 0;
  // Five digest bytes make 40 bits, exactly eight 5-bit characters; i = 7 takes bits 39..35, the
  // top five bits of h[0].
  for (int i = 0; i < 5; ++i) bits = bits << 8 | h[i];
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string name = "lv";
  for (int i = 7; i >= 0; --i) name += kAlphabet[(bits >> (5 * i)) & 31];
  return name;
}

unsigned nameBucket(std::string_view name) { return digest(view(name))[0]; }

std::string shortOwner(std::string_view ownerHex) { return std::string(ownerHex.substr(0, 16)); }

}  // namespace quillet::protocol
