#include "client/protocol/bip39.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quillet::protocol::bip39 {
namespace {

TEST(Bip39, NewPhrasesAreValid24WordPhrases) {
  std::string phrase = generateMnemonic();
  EXPECT_TRUE(validMnemonic(phrase));
  std::istringstream in(phrase);
  int words = 0;
  for (std::string w; in >> w;) ++words;
  EXPECT_EQ(words, 24);
  EXPECT_NE(phrase, generateMnemonic());
}

TEST(Bip39, RejectsMalformedPhrases) {
  std::string valid = entropyToMnemonic(Bytes(32, 0x7f));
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
  EXPECT_FALSE(validMnemonic(entropyToMnemonic(Bytes(16, 0)), 24));
  EXPECT_TRUE(validMnemonic(entropyToMnemonic(Bytes(16, 0)), 12));
  EXPECT_THROW(entropyToMnemonic(Bytes(15, 0)), std::invalid_argument);
}

}  // namespace
}  // namespace quillet::protocol::bip39
