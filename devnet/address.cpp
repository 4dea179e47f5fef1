/*
 * Builds and checks testnet pay-to-script-hash address texts. A version byte and a 32-byte hash
 * are regrouped into 5-bit digits and written with the 32-character alphabet. Eight digits of a
 * 40-bit polynomial checksum follow, computed over the prefix, a zero separator and the data.
 * Validation recomputes it over the whole text, which gives zero only when the checksum digits
 * match.
 */
#include "devnet/address.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quillet::devnet {

namespace {

constexpr std::string_view kPrefix = "kaspatest";
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint8_t kScriptHashVersion = 8;

std::uint64_t polymod(const std::vector<std::uint8_t>& values) {
  std::uint64_t c = 1;
  for (std::uint8_t d : values) {
    // c0 holds the top 5 bits of the 40-bit state, and each set bit folds one fixed constant into
    // the shifted state.
    std::uint64_t c0 = c >> 35;
    c = ((c & 0x07ffffffffULL) << 5) ^ d;
    if (c0 & 0x01) c ^= 0x98f2bc8e61ULL;
    if (c0 & 0x02) c ^= 0x79b76d99e2ULL;
    if (c0 & 0x04) c ^= 0xf33e5fb3c4ULL;
    if (c0 & 0x08) c ^= 0xae2eabe2a8ULL;
    if (c0 & 0x10) c ^= 0x1e4f43e470ULL;
  }
  return c ^ 1;
}

std::uint64_t checksum(const std::vector<std::uint8_t>& data5) {
  std::vector<std::uint8_t> v;
  for (char c : kPrefix) v.push_back(static_cast<std::uint8_t>(c) & 0x1f);
  v.push_back(0);
  v.insert(v.end(), data5.begin(), data5.end());
  v.insert(v.end(), 8, 0);
  return polymod(v);
}

}  // namespace

std::string testnetAddress(protocol::ByteView scriptHash) {
  if (scriptHash.size() != 32) throw std::invalid_argument("script hash must be 32 bytes");
  std::vector<std::uint8_t> bytes{kScriptHashVersion};
  bytes.insert(bytes.end(), scriptHash.begin(), scriptHash.end());
  std::vector<std::uint8_t> data5;
  unsigned acc = 0, bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      data5.push_back((acc >> bits) & 0x1f);
    }
  }
  // 33 bytes are 264 bits: 52 full digits use 260, and the 4 bits left over are padded with one
  // zero bit into a 53rd digit.
  if (bits) data5.push_back((acc << (5 - bits)) & 0x1f);
  std::uint64_t sum = checksum(data5);
  std::string out(kPrefix);
  out += ':';
  for (std::uint8_t d : data5) out += kCharset[d];
  for (int i = 7; i >= 0; --i) out += kCharset[(sum >> (5 * i)) & 0x1f];
  return out;
}

bool testnetAddressValid(const std::string& address) {
  // Needs the prefix, a colon and more than 8 digits, since the last 8 are the checksum.
  if (address.size() <= kPrefix.size() + 1 + 8 || address.compare(0, kPrefix.size(), kPrefix) != 0 ||
      address[kPrefix.size()] != ':')
    return false;
  std::vector<std::uint8_t> data5;
  for (std::size_t i = kPrefix.size() + 1; i < address.size(); ++i) {
    auto pos = kCharset.find(address[i]);
    if (pos == std::string_view::npos) return false;
    data5.push_back(static_cast<std::uint8_t>(pos));
  }
  std::vector<std::uint8_t> v;
  for (char c : kPrefix) v.push_back(static_cast<std::uint8_t>(c) & 0x1f);
  v.push_back(0);
  v.insert(v.end(), data5.begin(), data5.end());
  return polymod(v) == 0;
}

}  // namespace quillet::devnet
