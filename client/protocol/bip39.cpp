/*
 * Converts between entropy bytes, the English BIP-39 word phrase and the seed. entropyToMnemonic
 * appends the first SHA-256 byte as a checksum and cuts the bits into 11-bit word indexes.
 * mnemonicToEntropy looks each word up with wordIndex, packs the indexes back into bits and
 * compares the checksum; validMnemonic builds on it and also checks the word count.
 * normaliseMnemonic makes typed text single-spaced and lower-case, and mnemonicToSeed runs PBKDF2
 * on ASCII-only text.
 */
#include "client/protocol/bip39.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "client/protocol/crypto.h"

namespace quillet::protocol::detail {
extern const std::array<std::string_view, 2048> kBip39English;
}

namespace quillet::protocol::bip39 {

using detail::kBip39English;

// A hit gives a position from 0 to 2047, which is exactly the 11-bit value the word encodes.
int wordIndex(std::string_view word) {
  // The English list is sorted, so a binary search finds a word.
  auto it = std::lower_bound(kBip39English.begin(), kBip39English.end(), word);
  if (it == kBip39English.end() || *it != word) return -1;
  return static_cast<int>(it - kBip39English.begin());
}

SecretText entropyToMnemonic(ByteView entropy) {
  std::size_t bits = entropy.size() * 8;
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0)
    throw std::invalid_argument("entropy must be 16 to 32 bytes, a multiple of 4");
  // One checksum bit per 32 entropy bits, so at most 8 and the first hash byte suffices. For 32
  // bytes: 256 + 8 = 264 bits, 24 words; for 16 bytes: 128 + 4 = 132 bits, 12 words, with only the
  // top four bits of the hash byte read.
  std::size_t checksumBits = bits / 32;
  Bytes data = concatBytes({entropy, ByteView(sha256(entropy)).first(1)});
  std::size_t words = (bits + checksumBits) / 11;
  SecretText phrase;
  for (std::size_t w = 0; w < words; ++w) {
    unsigned index = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      std::size_t bit = w * 11 + b;
      // Bits are taken most significant first across the bytes: word w reads bits w*11 to w*11+10,
      // so word 1 starts at bit 3 of byte 1, counted from the top.
      index = index << 1 | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    }
    if (w) phrase.push_back(' ');
    phrase.append(kBip39English[index]);
  }
  return phrase;
}

SecretText generateMnemonic(const RandomSource& rng) { return entropyToMnemonic(randomBytes(32, rng)); }

std::optional<Bytes> mnemonicToEntropy(std::string_view phrase) {
  std::vector<int> indexes;
  std::size_t start = 0;
  while (true) {
    std::size_t end = phrase.find(' ', start);
    std::string_view word = phrase.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    int index = wordIndex(word);  // an empty word (double space) is not in the list
    if (index < 0) return std::nullopt;
    indexes.push_back(index);
    if (end == std::string_view::npos) break;
    start = end + 1;
    // Stops an overlong input early instead of reading it to its end; a phrase of exactly 25 words
    // is still refused by the count check below.
    if (indexes.size() > 24) return std::nullopt;
  }
  std::size_t words = indexes.size();
  if (words < 12 || words > 24 || words % 3 != 0) return std::nullopt;
  // Every 33 bits carry 32 of entropy and 1 of checksum: 24 words give 264 bits, 8 checksum bits,
  // 256 entropy bits in 33 bytes; 12 words give 132 bits, 4 checksum bits, 128 entropy bits in 17
  // bytes whose last 4 bits stay 0.
  std::size_t totalBits = words * 11, checksumBits = totalBits / 33, entropyBits = totalBits - checksumBits;
  Bytes data((totalBits + 7) / 8, 0);
  for (std::size_t w = 0; w < words; ++w)
    for (std::size_t b = 0; b < 11; ++b)
      if ((indexes[w] >> (10 - b)) & 1) {
        std::size_t bit = w * 11 + b;
        data[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      }
  Bytes entropy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(entropyBits / 8));
  // The checksum begins on a byte boundary because entropyBits is a multiple of 32; both sides
  // keep only its top checksumBits bits.
  std::uint8_t expected = sha256(entropy)[0] >> (8 - checksumBits);
  std::uint8_t got = data[entropyBits / 8] >> (8 - checksumBits);
  if (expected != got) return std::nullopt;
  return entropy;
}

bool validMnemonic(std::string_view phrase, std::size_t words) {
  auto entropy = mnemonicToEntropy(phrase);
  // The word count is recomputed from the entropy length: 32 bytes give 256*33/32/11 = 24, 16
  // bytes give 12.
  return entropy && entropy->size() * 8 * 33 / 32 / 11 == words;
}

SecretText normaliseMnemonic(std::string_view typed) {
  // Space, tab, newline, vertical tab, form feed and carriage return separate words; every other
  // byte, including non-ASCII bytes, stays inside a word.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  SecretText out;
  std::size_t i = 0;
  while (i < typed.size()) {
    if (blank(typed[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < typed.size() && !blank(typed[end])) ++end;
    if (!out.empty()) out.push_back(' ');
    for (char c : typed.substr(i, end - i)) out.push_back(asciiLower(c));
    i = end;
  }
  return out;
}

// The phrase is hashed as given, so different spacing or case gives a different seed.
Bytes mnemonicToSeed(std::string_view phrase, std::string_view passphrase) {
  auto ascii = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // ASCII is unchanged by NFKD; anything else would need the Unicode tables.
  if (!ascii(phrase) || !ascii(passphrase)) throw std::invalid_argument(kNotAscii);
  std::string salt = "mnemonic";
  salt.append(passphrase);
  return pbkdf2Sha512(view(phrase), view(salt), 2048, 64);
}

}  // namespace quillet::protocol::bip39
