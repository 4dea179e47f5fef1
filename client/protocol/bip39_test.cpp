#include "client/protocol/bip39.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillet::protocol::bip39 {
namespace {

TEST(Bip39, NewPhrasesAreValid24WordPhrases) {
  std::string phrase(generateMnemonic().view());
  EXPECT_TRUE(validMnemonic(phrase));
  std::istringstream in(phrase);
  int words = 0;
  for (std::string w; in >> w;) ++words;
  EXPECT_EQ(words, 24);
  EXPECT_NE(phrase, generateMnemonic().view());
}

TEST(Bip39, RejectsMalformedPhrases) {
  std::string valid(entropyToMnemonic(Bytes(32, 0x7f)).view());
  ASSERT_TRUE(validMnemonic(valid));
  std::string lastDropped = valid.substr(0, valid.rfind(' '));
  std::string doubleSpace = valid;
  doubleSpace.insert(doubleSpace.find(' '), " ");
  std::string unknown = "zzzz" + valid.substr(valid.find(' '));
  std::string badChecksum = valid.substr(0, valid.rfind(' ')) + " abandon";
  if (badChecksum == valid) badChecksum = valid.substr(0, valid.rfind(' ')) + " zoo";
  for (const auto& p : {lastDropped, doubleSpace, unknown, badChecksum, std::string(), " " + valid, valid + " "})
    EXPECT_FALSE(validMnemonic(p)) << p;
  // A valid 12-word phrase is not a valid 24-word phrase.
  EXPECT_FALSE(validMnemonic(entropyToMnemonic(Bytes(16, 0)).view(), 24));
  EXPECT_TRUE(validMnemonic(entropyToMnemonic(Bytes(16, 0)).view(), 12));
  EXPECT_THROW(entropyToMnemonic(Bytes(15, 0)), std::invalid_argument);
}

TEST(Bip39, NormalisesTypedPhrases) {
  EXPECT_EQ(normaliseMnemonic("  Abandon\n\nABOUT   zoo \t"), "abandon about zoo");
  EXPECT_EQ(normaliseMnemonic("\v\f\r"), "");
  // Only ASCII letters fold and only ASCII white space separates: other
  // bytes stay inside their word, and the phrase is then refused as unknown.
  EXPECT_EQ(normaliseMnemonic("Caf\xc3\x89\xc2\xa0zoo"), "caf\xc3\x89\xc2\xa0zoo");
  std::string valid(entropyToMnemonic(Bytes(32, 0x7f)).view());
  std::string shouted = asciiLower(valid);
  for (char& c : shouted) c = c == ' ' ? '\n' : static_cast<char>(c - 'a' + 'A');
  EXPECT_EQ(normaliseMnemonic(" " + shouted + " ").view(), valid);
}

// BIP-39 takes the NFKD form of phrase and passphrase. Without Unicode
// tables the function refuses text outside ASCII: "é" as one code point
// (U+00E9) and as "e" + U+0301 are the same passphrase under NFKD, and a
// seed from either raw form would disagree with other wallets for one of them.
TEST(Bip39, SeedRefusesTextItCannotNormalise) {
  std::string phrase(entropyToMnemonic(Bytes(32, 0x7f)).view());
  for (const char* passphrase : {"caf\xc3\xa9", "cafe\xcc\x81", "\xe3\x81\x82", "\xef\xbc\xa1"})
    EXPECT_THROW(mnemonicToSeed(phrase, passphrase), std::invalid_argument) << passphrase;
  // An ideographic space (U+3000) between words, as Japanese phrases have.
  std::string wide = phrase;
  wide.replace(wide.find(' '), 1, "\xe3\x80\x80");
  EXPECT_THROW(mnemonicToSeed(wide), std::invalid_argument);
  try {
    mnemonicToSeed(phrase, "caf\xc3\xa9");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kNotAscii);
  }
  // ASCII is its own NFKD form: the Trezor vector with passphrase "TREZOR".
  EXPECT_EQ(toHex(mnemonicToSeed("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                 "abandon about",
                                 "TREZOR")),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4"
            "ab7c81b2f001698e7463b04");
}

}  // namespace
}  // namespace quillet::protocol::bip39
