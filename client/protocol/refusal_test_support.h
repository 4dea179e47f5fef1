// Helpers for the unit tests of decoders: damaged copies of valid inputs, and
// a table runner in which each malformed input must be refused with the
// reason named beside it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "client/protocol/cursor.h"

namespace quillet::protocol::testing {

// Copies of a valid input with one change, to build the cases from.
inline Bytes flipped(Bytes b, std::size_t at, std::uint8_t mask = 1) {
  b.at(at) ^= mask;
  return b;
}
inline Bytes withByte(Bytes b, std::size_t at, std::uint8_t value) {
  b.at(at) = value;
  return b;
}
// Cut to n bytes, or grown to n with zeros.
inline Bytes resized(Bytes b, std::size_t n) {
  b.resize(n, 0);
  return b;
}

struct Refusal {
  const char* what;
  Bytes input;
  DecodeError expected;
};

// Calls decode(input, &why) for every case; each must give nothing (false or
// an empty optional) and store its expected reason.
template <class Decode>
void expectRefusals(const std::vector<Refusal>& cases, Decode decode) {
  for (const auto& c : cases) {
    DecodeError why = DecodeError::None;
    EXPECT_FALSE(decode(ByteView(c.input), &why)) << c.what;
    EXPECT_STREQ(decodeErrorName(why), decodeErrorName(c.expected)) << c.what;
  }
}

}  // namespace quillet::protocol::testing
