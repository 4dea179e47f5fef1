// BIP-39 recovery phrases with the English word list: new phrases, validation
// (words and checksum), and the seed (PBKDF2-HMAC-SHA-512, 2048 iterations,
// salt "mnemonic" + passphrase).
//
// Words are separated by exactly one space. BIP-39 normalises phrase and
// passphrase to Unicode NFKD before PBKDF2. ASCII text is its own NFKD form
// (the English words are ASCII); this unit has no Unicode tables, so the seed
// function refuses any other text rather than derive a seed that other
// wallets would not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/protocol/bytes.h"

namespace quillet::protocol::bip39 {

// The phrase for 16, 20, 24, 28 or 32 bytes of entropy. Throws
// std::invalid_argument for another length.
SecretText entropyToMnemonic(ByteView entropy);
// A new 24-word phrase from 32 bytes of the random source.
SecretText generateMnemonic(const RandomSource& rng = systemRandom());
// The entropy of a valid phrase of 12, 15, 18, 21 or 24 words; nothing when a
// word is unknown, the checksum fails, or the words are not single-spaced.
std::optional<Bytes> mnemonicToEntropy(std::string_view phrase);
// True for a valid phrase of exactly `words` words.
bool validMnemonic(std::string_view phrase, std::size_t words = 24);
// A phrase as a person typed it, in the form the functions here take: ASCII
// letters lower-cased and the words (runs of anything but ASCII white space)
// joined by single spaces. Does not validate.
SecretText normaliseMnemonic(std::string_view typed);
// The 64-byte seed: PBKDF2-HMAC-SHA-512 of the phrase, salt "mnemonic" +
// passphrase, 2048 iterations. Does not validate the phrase. Throws
// std::invalid_argument(kNotAscii) when the phrase or the passphrase holds a
// byte outside ASCII (text whose NFKD form may differ from itself).
Bytes mnemonicToSeed(std::string_view phrase, std::string_view passphrase = "");
inline constexpr const char* kNotAscii =
    "a recovery phrase or passphrase with characters outside ASCII is not supported (BIP-39 would need its Unicode "
    "NFKD form)";
// The index of a word in the English list, or -1.
int wordIndex(std::string_view word);

}  // namespace quillet::protocol::bip39
