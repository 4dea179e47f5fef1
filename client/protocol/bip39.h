// BIP-39 recovery phrases with the English word list: new phrases, validation
// (words and checksum), and the seed (PBKDF2-HMAC-SHA-512, 2048 iterations,
// salt "mnemonic" + passphrase).
//
// Words are separated by exactly one space. The English words are ASCII, so
// their NFKD form is themselves; passphrases are taken as given (callers pass
// ASCII or already-normalised text).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/protocol/bytes.h"

namespace quillet::protocol::bip39 {

// The phrase for 16, 20, 24, 28 or 32 bytes of entropy. Throws
// std::invalid_argument for another length.
std::string entropyToMnemonic(ByteView entropy);
// A new 24-word phrase from 32 bytes of the random source.
std::string generateMnemonic(const RandomSource& rng = systemRandom());
// The entropy of a valid phrase of 12, 15, 18, 21 or 24 words; nothing when a
// word is unknown, the checksum fails, or the words are not single-spaced.
std::optional<Bytes> mnemonicToEntropy(std::string_view phrase);
// True for a valid phrase of exactly `words` words.
bool validMnemonic(std::string_view phrase, std::size_t words = 24);
// The 64-byte seed. Does not validate the phrase.
Bytes mnemonicToSeed(std::string_view phrase, std::string_view passphrase = "");
// The index of a word in the English list, or -1.
int wordIndex(std::string_view word);

}  // namespace quillet::protocol::bip39
