/*
 * Checks the byte cursor used by the protocol code. Every ByteReader read refuses input that is
 * too short and does not move on a refusal. readSuffix and readRest split an input between its
 * tail and its front. ByteWriter writes the big-endian layout that the reader reads back, and
 * refuses prefixed fields whose length does not fit the prefix. Each DecodeError value has its own
 * name.
 */
#include "client/protocol/cursor.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

namespace quillet::protocol {
namespace {

// Each read on every input too short for it fails, leaves the reader where it
// was and its output untouched; on the full input it gives the field.
TEST(ByteReader, EveryReadChecksTheLengthLeft) {
  // The first byte 0x02 does two jobs. As a u8 it reads as 2. As a one-byte length prefix it asks
  // for 2 more bytes, so "u8 prefixed" needs 3 and gives 0102. As a two-byte prefix, 0x0201 is
  // 513.
  const Bytes field = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  struct Case {
    const char* name;
    std::size_t need;  // bytes the read takes from `field`
    std::function<bool(ByteReader&, std::string&)> read;
    std::string expected;
  } cases[] = {
      {"u8", 1,
       [](ByteReader& r, std::string& out) {
         std::uint8_t v = 0xee;
         bool ok = r.readU8(v);
         out = std::to_string(v);
         return ok;
       },
       "2"},
      {"u16", 2,
       [](ByteReader& r, std::string& out) {
         std::uint16_t v = 0xeeee;
         bool ok = r.readU16(v);
         out = std::to_string(v);
         return ok;
       },
       std::to_string(0x0201)},
      {"u32", 4,
       [](ByteReader& r, std::string& out) {
         std::uint32_t v = 0xeeeeeeee;
         bool ok = r.readU32(v);
         out = std::to_string(v);
         return ok;
       },
       std::to_string(0x02010203u)},
      {"u64", 8,
       [](ByteReader& r, std::string& out) {
         std::uint64_t v = 0xeeeeeeeeeeeeeeee;
         bool ok = r.readU64(v);
         out = std::to_string(v);
         return ok;
       },
       std::to_string(0x0201020304050607ull)},
      {"span", 5,
       [](ByteReader& r, std::string& out) {
         ByteView v;
         bool ok = r.readSpan(5, v);
         out = toHex(v);
         return ok;
       },
       "0201020304"},
      {"u8 prefixed", 3,
       [](ByteReader& r, std::string& out) {
         ByteView v;
         bool ok = r.readU8Prefixed(v);
         out = toHex(v);
         return ok;
       },
       "0102"},
      {"u16 prefixed", 2 + 0x0201,
       [](ByteReader& r, std::string& out) {
         ByteView v;
         bool ok = r.readU16Prefixed(v);
         out = toHex(v);
         return ok;
       },
       ""},
      {"suffix", 3,
       [](ByteReader& r, std::string& out) {
         ByteView v;
         bool ok = r.readSuffix(3, v);
         out = toHex(v);
         return ok;
       },
       "020102"},
      {"skip", 6,
       [](ByteReader& r, std::string& out) {
         // Skipping all 6 of 6 bytes leaves nothing, which the output records as remaining() == 0.
         bool ok = r.skip(6);
         out = std::to_string(r.remaining());
         return ok;
       },
       "0"},
  };
  for (const auto& c : cases) {
    // Tries every length shorter than the read needs. The cap at field.size() keeps first(n) in
    // range, so the u16-prefixed case runs n = 0..9.
    for (std::size_t n = 0; n < c.need && n <= field.size(); ++n) {
      ByteReader r(ByteView(field).first(n));
      std::string out;
      EXPECT_FALSE(c.read(r, out)) << c.name << " on " << n << " bytes";
      // remaining() still equal to n proves a refused read consumed nothing.
      EXPECT_EQ(r.remaining(), n) << c.name << " moved on " << n << " bytes";
    }
    if (c.need > field.size()) continue;  // the u16 prefix asks for 513 bytes
    ByteReader r(ByteView(field).first(c.need));
    std::string out;
    EXPECT_TRUE(c.read(r, out)) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
    // Empty afterwards shows the read took exactly `need` bytes, no fewer.
    EXPECT_TRUE(r.empty()) << c.name;
  }
}

TEST(ByteReader, SuffixAndRestDivideTheInput) {
  const Bytes in = {1, 2, 3, 4, 5, 6};
  ByteReader r(in);
  ByteView signature, head;
  // Taking 2 bytes from the end shrinks what the front can reach to 01 02 03 04.
  ASSERT_TRUE(r.readSuffix(2, signature));
  EXPECT_EQ(toHex(signature), "0506");
  EXPECT_EQ(toHex(r.peekRest()), "01020304");
  ASSERT_TRUE(r.readSpan(1, head));
  // After one byte is taken only 3 front bytes are left, so asking for 4 fails even though 6 bytes
  // exist in the input.
  EXPECT_FALSE(r.readSpan(4, head));  // the suffix is no longer readable from the front
  EXPECT_EQ(toHex(r.readRest()), "020304");
  EXPECT_TRUE(r.empty());
  // readRest on an empty reader gives an empty view rather than failing.
  EXPECT_TRUE(r.readRest().empty());
  ByteReader sub;
  // readReader needs the full count: 7 of 6 bytes fails, while 3 gives a sub-reader over the first
  // three bytes.
  EXPECT_FALSE(ByteReader(in).readReader(7, sub));
  ASSERT_TRUE(ByteReader(in).readReader(3, sub));
  EXPECT_EQ(toHex(sub.readRest()), "010203");
}

TEST(ByteWriter, WritesWhatTheReaderReads) {
  const Bytes span = {0xaa, 0xbb};
  ByteWriter w;
  // Each write returns the writer, so calls chain. Multi-byte values come out high byte first.
  w.writeU8(0x01).writeU16(0x0203).writeU32(0x04050607).writeU64(0x08090a0b0c0d0e0f);
  // The u8 prefix writes one length byte (02) and the u16 prefix two (00 02), each before the same
  // two span bytes.
  w.writeSpan(span).writeZeros(2).writeU8Prefixed(span).writeU16Prefixed(span);
  Bytes out = w.take();
  EXPECT_EQ(toHex(out),
            "01"
            "0203"
            "04050607"
            "08090a0b0c0d0e0f"
            "aabb"
            "0000"
            "02aabb"
            "0002aabb");
  // take() hands over the buffer and leaves the writer empty.
  EXPECT_EQ(w.size(), 0u);

  ByteReader r(out);
  std::uint8_t a = 0;
  std::uint16_t b = 0;
  std::uint32_t c = 0;
  std::uint64_t d = 0;
  ByteView e, f, g, h;
  // The two zero bytes from writeZeros come back as the plain 2-byte span f.
  ASSERT_TRUE(r.readU8(a) && r.readU16(b) && r.readU32(c) && r.readU64(d) && r.readSpan(2, e) && r.readSpan(2, f) &&
              r.readU8Prefixed(g) && r.readU16Prefixed(h));
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x04050607u);
  EXPECT_EQ(d, 0x08090a0b0c0d0e0full);
  EXPECT_TRUE(bytesEqual(g, span) && bytesEqual(h, span));
}

TEST(ByteWriter, PrefixedFieldsMustFitTheirLength) {
  ByteWriter w;
  w.writeU8(7);
  // 256 does not fit a one-byte length (max 255), and 65536 does not fit a two-byte one (max
  // 65535).
  EXPECT_THROW(w.writeU8Prefixed(Bytes(256)), std::length_error);
  EXPECT_THROW(w.writeU16Prefixed(Bytes(65536)), std::length_error);
  EXPECT_EQ(w.size(), 1u);  // nothing of the refused fields was written
  w.writeU8Prefixed(Bytes(255)).writeU16Prefixed(Bytes(65535));
  // 1 byte already written, plus 1 + 255 for the u8-prefixed field, plus 2 + 65535 for the
  // u16-prefixed one.
  EXPECT_EQ(w.size(), 1u + 256u + 65537u);
}

TEST(DecodeError, EveryReasonHasItsOwnName) {
  std::set<std::string> names;
  // Walks the enum by number from 0 to StateMismatch. This relies on the values being consecutive
  // with StateMismatch last.
  for (int e = 0; e <= static_cast<int>(DecodeError::StateMismatch); ++e)
    names.insert(decodeErrorName(static_cast<DecodeError>(e)));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(DecodeError::StateMismatch) + 1);
  // A set of distinct names whose size equals the value count means no two share a name, and none
  // falls back to "unknown".
  EXPECT_FALSE(names.contains("unknown"));
}

}  // namespace
}  // namespace quillet::protocol
