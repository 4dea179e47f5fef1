/*
 * Unit tests for the byte helpers, SecretText, the primitives declared in crypto.h and the schnorr
 * signer. Most tests pin a rule the header states, such as a size, a default salt, a label prefix,
 * a refusal or an exact error message, either by rebuilding the result from lower-level calls or
 * by flipping one byte and expecting refusal. The tests share no state. Those that use newKeyPair
 * or schnorr::sign draw fresh randomness, so they compare results with each other rather than with
 * fixed values.
 */
#include "client/protocol/crypto.h"

#include <gtest/gtest.h>

#include <cstring>

#include "client/protocol/schnorr.h"

namespace quillet::protocol {
namespace {

// Test input of n copies of the byte v.
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

TEST(Bytes, HexAndIntegers) {
  EXPECT_EQ(toHex(fromHex("00ff10ab")), "00ff10ab");
  EXPECT_EQ(fromHex("abc").size(), 1u);  // a last single character is ignored
  Bytes out;
  // Unlike fromHex, parseHex refuses an odd length and a non-hex digit, and it accepts upper case
  // even though toHex writes lower case.
  EXPECT_FALSE(parseHex("abc", out));
  EXPECT_FALSE(parseHex("zz", out));
  EXPECT_TRUE(parseHex("ABcd", out));
  EXPECT_EQ(toHex(out), "abcd");
  EXPECT_EQ(toHex(u32be(256)), "00000100");
  EXPECT_EQ(toHex(u64be(0x0102030405060708ull)), "0102030405060708");
  EXPECT_EQ(readU64be(u64be(0xfedcba9876543210ull), 0), 0xfedcba9876543210ull);
  // The u16 fills bytes 0 and 1, so a read at offset 2 gets the u32 that follows it.
  EXPECT_EQ(readU32be(concatBytes({u16be(7), u32be(0xdeadbeef)}), 2), 0xdeadbeefu);
}

// clear() and a shorter assign() wipe what they drop from the buffer, which
// stays the text's own (so reading it here is reading live memory). The
// buffers given back on growth and destruction go through WipingAllocator.
TEST(SecretText, WipesWhatItDrops) {
  SecretText s("correct horse battery staple");
  const char* buffer = s.view().data();
  s.assign("short");
  // The wipe checks below read through this old pointer, so they only mean something if the
  // shorter assign kept the same buffer.
  ASSERT_EQ(s.view().data(), buffer);
  EXPECT_EQ(s.view(), "short");
  // The original text is 28 characters long, so after "short" (5 characters) bytes 5 to 27 must be
  // zero, and after clear() all 28 must be.
  for (std::size_t i = 5; i < 28; ++i) EXPECT_EQ(buffer[i], 0) << i;
  s.clear();
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < 28; ++i) EXPECT_EQ(buffer[i], 0) << i;
}

TEST(SecretText, CopiesMovesGrowsAndCompares) {
  SecretText a("ab");
  // Each append doubles the text, so 2 characters become 2 * 2^6 = 128 after six rounds.
  for (int i = 0; i < 6; ++i) a.append(a.view());  // grows past its buffer from its own text
  EXPECT_EQ(a.size(), 128u);
  EXPECT_EQ(a.view().substr(0, 6), "ababab");
  SecretText b = a;
  EXPECT_TRUE(b == a);
  // Growing the copy leaves a at 128 characters, so the copy does not share a's text.
  b.push_back('x');
  EXPECT_FALSE(b == a);
  EXPECT_EQ(a.size(), 128u);
  SecretText c = std::move(b);
  // A moved-from text is left empty, both after move construction and after move assignment.
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c.size(), 129u);
  c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(c.size(), 128u);
  EXPECT_FALSE(SecretText("ab") == SecretText("ac"));
  EXPECT_TRUE(SecretText() == SecretText(""));
  EXPECT_EQ(toHexSecret(fromHex("00ff10ab")).view(), "00ff10ab");
}

// decodeUtf8 replaces every invalid sequence; validUtf8 accepts exactly the
// texts decodeUtf8 leaves as they are.
TEST(Bytes, Utf8DecodingAndValidity) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xe2\x82", "\xef\xbf\xbd"},                                              // truncated at the end
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong, three bytes
      {"\x80"
       "a",
       "\xef\xbf\xbd"
       "a"},  // lone continuation byte
      {"\xc3", "\xef\xbf\xbd"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeUtf8(view(c.in)), c.out) << c.in;
    // One expectation checks both functions: an input counts as valid exactly when decoding
    // returns it unchanged.
    EXPECT_EQ(validUtf8(c.in), std::string_view(c.in) == c.out) << c.in;
  }
}

TEST(Bytes, Utf8LengthAndPrefixCountCharacters) {
  const std::string text =
      "a\xc3\xa9\xf0\x9f\x91\x8b"
      "b";  // a é 👋 b
  EXPECT_EQ(utf8Length(text), 4u);
  EXPECT_EQ(utf8Length(""), 0u);
  // The text has 4 characters, so asking for 4 or 5 both give the whole text; asking for more
  // characters than exist is not an error.
  const char* prefixes[] = {"", "a", "a\xc3\xa9", "a\xc3\xa9\xf0\x9f\x91\x8b", text.c_str(), text.c_str()};
  for (std::size_t n = 0; n < std::size(prefixes); ++n) EXPECT_EQ(utf8Prefix(text, n), prefixes[n]) << n;
}

TEST(Bytes, AsciiLowerFoldsOnlyAsciiLetters) {
  EXPECT_EQ(asciiLower("AbC-Z.@[`"), "abc-z.@[`");
  EXPECT_EQ(asciiLower("\xc3\x89"), "\xc3\x89");  // É stays: only A-Z fold
}

TEST(Digest, LengthIsInTheParameterBlock) {
  Bytes data = utf8("lumvane");
  Bytes d16 = digest(data, 16), d32 = digest(data, 32);
  ASSERT_EQ(d16.size(), 16u);
  EXPECT_FALSE(bytesEqual(d16, ByteView(d32).first(16)));
  EXPECT_EQ(domainDigest("inbox", data), digest(concatBytes({utf8("lumvane/v1/inbox"), data})));
}

TEST(DeriveKey, AbsentSaltIsThirtyTwoZeroBytes) {
  Bytes ikm = filled(40, 7);
  Bytes zeros(32, 0);
  // Passing 32 zero bytes explicitly must match the default, and both must match raw HKDF with the
  // prefixed label as info; changing only the label changes the key.
  EXPECT_EQ(deriveKey(ikm, "root"), deriveKey(ikm, "root", 32, ByteView(zeros)));
  EXPECT_EQ(deriveKey(ikm, "root"), hkdfSha256(ikm, zeros, utf8("lumvane/v1/root"), 32));
  EXPECT_NE(deriveKey(ikm, "root"), deriveKey(ikm, "root-pq"));
  EXPECT_EQ(deriveKey(ikm, "root", 64).size(), 64u);
}

TEST(Seal, EmptyPlaintextAndWrongAd) {
  Bytes key = filled(32, 1);
  // Sealing an empty plaintext still yields the 16-byte tag, which then authenticates the ad
  // alone.
  Bytes ct = seal(key, {}, utf8("ad"));
  ASSERT_EQ(ct.size(), 16u);
  EXPECT_TRUE(open(key, ct, utf8("ad")));
  EXPECT_FALSE(open(key, ct, utf8("other")));
  // 15 bytes cannot hold a tag, so open refuses.
  EXPECT_FALSE(open(key, ByteView(ct).first(15), utf8("ad")));

  Bytes msg = filled(1407, 9);
  Bytes big = seal(key, msg, utf8("ad"));
  // 1407 bytes of plaintext plus the 16-byte tag gives 1423.
  ASSERT_EQ(big.size(), 1423u);
  EXPECT_EQ(*open(key, big, utf8("ad")), msg);
  // Flipping one bit inside the ciphertext body must make authentication fail.
  big[100] ^= 1;
  EXPECT_FALSE(open(key, big, utf8("ad")));
  // A different key fails as well, even with an empty ad.
  EXPECT_FALSE(open(filled(32, 2), seal(key, msg, {}), {}));
}

TEST(Dh, RefusesLowOrderAndZeroResults) {
  Bytes sk = filled(32, 0x42);
  Bytes zero(32, 0), one(32, 0);
  one[0] = 1;
  EXPECT_THROW(dh(sk, zero), DhRefused);
  EXPECT_THROW(dh(sk, one), DhRefused);
  // The checked form refuses the same input, but returns nothing instead of throwing.
  EXPECT_FALSE(dhChecked(sk, zero));
  // p itself and p + 1 reduce to 0 and 1.
  Bytes p = fromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_TRUE(x25519PublicRefused(p));
  p[0] = 0xee;
  EXPECT_TRUE(x25519PublicRefused(p));
  p[0] = 0xec;  // p - 1
  EXPECT_TRUE(x25519PublicRefused(p));
  // The same values with the top bit set are refused as well.
  Bytes oneTop = one;
  oneTop[31] |= 0x80;
  EXPECT_TRUE(x25519PublicRefused(oneTop));
}

TEST(Dh, TopBitOfThePublicKeyIsIgnored) {
  KeyPair a = newKeyPair(), b = newKeyPair();
  Bytes pub = b.pub;
  // Setting bit 255 must not change the shared secret, and the two sides must reach the same
  // secret.
  pub[31] |= 0x80;
  EXPECT_EQ(dh(a.sk, pub), dh(a.sk, b.pub));
  EXPECT_EQ(dh(a.sk, b.pub), dh(b.sk, a.pub));
}

TEST(RatchetSteps, SplitAndChain) {
  Bytes rk = filled(32, 3), d = filled(32, 4), s = filled(32, 5);
  auto r = rootStep(rk, d);
  // The 64 bytes of HKDF output are split at 32: the first half is the new root key and the second
  // half is the chain key.
  Bytes okm = deriveKey(d, "root", 64, ByteView(rk));
  EXPECT_TRUE(bytesEqual(r.rootKey, ByteView(okm).first(32)));
  EXPECT_TRUE(bytesEqual(r.chainKey, ByteView(okm).subspan(32)));
  auto pq = rootPqStep(rk, d, s);
  // The post-quantum step feeds d followed by s in as its input keying material, under its own
  // label.
  Bytes okmPq = deriveKey(concatBytes({d, s}), "root-pq", 64, ByteView(rk));
  EXPECT_TRUE(bytesEqual(pq.rootKey, ByteView(okmPq).first(32)));
  auto c = chainStep(r.chainKey);
  // Input byte 0x02 advances the chain and 0x01 gives the message key, so one chain key yields two
  // different outputs.
  std::uint8_t two = 2, one = 1;
  EXPECT_EQ(c.chainKey, hmacSha256(r.chainKey, ByteView(&two, 1)));
  EXPECT_EQ(c.messageKey, hmacSha256(r.chainKey, ByteView(&one, 1)));
}

TEST(Framing, LimitsAndPadding) {
  // A 1407-byte frame spends 1 byte on the kind and 2 on the length, which leaves 1404 for
  // content. So 1404 bytes fit exactly, and 1405 throws with both numbers in the message.
  Bytes full(1404, 0xaa);
  Bytes frame = frameContent(1, full, 1407);
  ASSERT_EQ(frame.size(), 1407u);
  EXPECT_EQ(unframeContent(frame)->content, full);
  try {
    frameContent(1, Bytes(1405, 0), 1407);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "content too long: 1405 > 1404");
  }

  Bytes empty = frameContent(5, {}, 245);
  auto u = unframeContent(empty);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->kind, 5);
  EXPECT_TRUE(u->content.empty());

  Bytes dirty = frameContent(1, utf8("hi"), 64);
  // A non-zero last padding byte makes the frame invalid even though the content is intact.
  dirty[63] = 1;
  EXPECT_FALSE(unframeContent(dirty));
  Bytes longLen = frameContent(1, utf8("hi"), 64);
  // In a 64-byte frame at most 61 content bytes follow the 3-byte header. A length of 62 runs past
  // the end; 61 is accepted, because "hi" and the 59 zero bytes after it then count as content.
  putU16be(longLen.data() + 1, 62);
  EXPECT_FALSE(unframeContent(longLen));
  putU16be(longLen.data() + 1, 61);
  EXPECT_TRUE(unframeContent(longLen));
  // Two bytes cannot hold both the kind and the two-byte length.
  EXPECT_FALSE(unframeContent(Bytes{1, 0}));
}

TEST(Vault, ScryptAndGcmRoundTrip) {
  Bytes key = scrypt(utf8("pässcode"), filled(16, 1), 1024, 8, 1, 32);
  ASSERT_EQ(key.size(), 32u);
  Bytes iv = filled(12, 2);
  Bytes ct = aes256gcmSeal(key, iv, utf8("state"));
  EXPECT_EQ(*aes256gcmOpen(key, iv, ct), utf8("state"));
  // ct is the 5-byte plaintext followed by the 16-byte tag, so flipping its last byte changes the
  // tag.
  ct.back() ^= 1;
  EXPECT_FALSE(aes256gcmOpen(key, iv, ct));
  // 15 bytes is shorter than the tag.
  EXPECT_FALSE(aes256gcmOpen(key, iv, Bytes(15, 0)));
  // RFC 7914 requires N to be a power of two, and 1000 is not one, unlike the 1024 above.
  EXPECT_THROW(scrypt(utf8("x"), {}, 1000, 8, 1, 32), std::invalid_argument);
}

TEST(Schnorr, SignVerifyAndRejects) {
  Bytes sk = filled(32, 0x11);
  Bytes pub = *schnorr::publicKey(sk);
  Bytes msg = digest(utf8("hello"));
  Bytes sig = schnorr::sign(sk, msg);
  EXPECT_TRUE(schnorr::verify(pub, msg, sig));
  EXPECT_NE(sig, schnorr::sign(sk, msg));  // fresh auxiliary randomness
  sig[5] ^= 1;
  EXPECT_FALSE(schnorr::verify(pub, msg, sig));
  // A 63-byte signature is refused for its length, and an all-zero secret key yields no public
  // key.
  EXPECT_FALSE(schnorr::verify(pub, msg, Bytes(63, 0)));
  EXPECT_FALSE(schnorr::publicKey(Bytes(32, 0)));
  // The two keys differ by one in their last byte, so this pair pins the exact upper bound that
  // validSecretKey accepts.
  EXPECT_FALSE(schnorr::validSecretKey(fromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141")));
  EXPECT_TRUE(schnorr::validSecretKey(fromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140")));
}

}  // namespace
}  // namespace quillet::protocol
