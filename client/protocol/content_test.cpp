/*
 * Checks the content payloads against exact byte sizes and against hand-damaged encodings. Text
 * cutting is traced at the 1404-byte ratchet limit with one- to four-byte code points. Settings,
 * notices and name announcements are encoded, decoded back and compared, and single bytes at known
 * offsets are overwritten to show each decoder's refusal and the DecodeError it reports. The last
 * test also runs the content frame from crypto.cpp through the same refusal helpers.
 */
#include "client/protocol/content.h"

#include <gtest/gtest.h>

#include "client/protocol/crypto.h"
#include "client/protocol/refusal_test_support.h"

namespace quillet::protocol {
namespace {

// Reduces pieces to their byte lengths so cases can be compared as plain size lists.
std::vector<std::size_t> sizes(const std::vector<std::string>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) out.push_back(p.size());
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The two-byte sequence is 2 bytes and the four-byte one 4, so the cases sit on either side of the
// 1404-byte limit.
TEST(ChunkText, NeverSplitsACodePoint) {
  const std::string two = "\xc3\xa9", four = "\xf0\x9f\x98\x80";
  struct Case {
    std::string text;
    std::vector<std::size_t> expected;
  } cases[] = {
      {std::string(1404, 'a'), {1404}},
      {std::string(1405, 'a'), {1404, 1}},
      {repeat(two, 701) + four, {1402, 4}},
      {repeat(two, 700) + four, {1404}},
      {"", {0}},
  };
  // 701 two-byte code points fill 1402 bytes; adding 4 would make 1406, so the four-byte code
  // point starts a second piece, while 700 of them leave exactly 1404.
  for (const auto& c : cases) EXPECT_EQ(sizes(chunkText(c.text, 1404)), c.expected);
  auto pieces = chunkText(repeat(two, 701) + four, 1404);
  EXPECT_EQ(pieces[1], four);
  // 3000 bytes at 1367 give two full pieces of 1367 and a tail of 3000 - 2734 = 266.
  EXPECT_EQ(sizes(chunkText(std::string(3000, 'x'), 1367)), (std::vector<std::size_t>{1367, 1367, 266}));
}

TEST(Settings, EncodeDecode) {
  Bytes gid(16, 0xab);
  // Fields in order: version, epoch, group id, timerOff, screenshotProtection.
  Settings v2{2, 7, gid, true, true};
  Bytes enc = encodeSettings(v2);
  ASSERT_EQ(enc.size(), 23u);
  // The last byte is the flags: timerOff (1) plus screenshotProtection (2) is 3.
  EXPECT_EQ(enc.back(), 3);
  EXPECT_EQ(*decodeSettings(enc), v2);
  Settings plain{2, 1, std::nullopt, false, true};
  // Version 2 without a group: version, 4-byte epoch, group byte 0, flags.
  EXPECT_EQ(encodeSettings(plain).size(), 7u);
  EXPECT_EQ(*decodeSettings(encodeSettings(plain)), plain);
  Settings v1{1, 3, std::nullopt, true, false};
  EXPECT_EQ(encodeSettings(v1).size(), 6u);
  EXPECT_EQ(*decodeSettings(encodeSettings(v1)), v1);
  try {
    encodeSettings(Settings{1, 1, gid, false, false});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "version 1 settings have no group context");
  }

  Bytes with = encodeSettings(v2);
  Bytes flags4 = encodeSettings(plain);
  flags4.back() = 4;
  Bytes v1long = encodeSettings(v1);
  v1long.push_back(0);
  Bytes badFlagByte = encodeSettings(plain);
  // In the 7-byte version 2 encoding, offset 5 is the group byte, and 2 is neither 0 nor 1.
  badFlagByte[5] = 2;
  // Cases in order: flags cut off, one trailing byte, an unknown flag bit, a version 1 with a
  // trailing byte, a bad group byte, no bytes, and version 3.
  for (const Bytes& bad : {Bytes(with.begin(), with.end() - 1),
                           [&] {
                             Bytes b = with;
                             b.push_back(0);
                             return b;
                           }(),
                           flags4, v1long, badFlagByte, Bytes{}, Bytes{3, 0, 0, 0, 0, 0, 0}})
    EXPECT_FALSE(decodeSettings(bad)) << toHex(bad);
}

TEST(Settings, EffectiveAcrossMembers) {
  Settings off{2, 1, std::nullopt, true, false}, on{2, 1, std::nullopt, false, false},
      shield{2, 1, std::nullopt, false, true};
  // Timer results: one member on keeps 108'000, all off gives 0, an unknown member keeps it, and
  // an empty list keeps it.
  EXPECT_EQ(effectiveSettings({off, on}).timerSeconds, 108'000);
  EXPECT_EQ(effectiveSettings({off, off}).timerSeconds, 0);
  EXPECT_EQ(effectiveSettings({off, std::nullopt}).timerSeconds, 108'000);
  EXPECT_EQ(effectiveSettings({}).timerSeconds, 108'000);
  EXPECT_TRUE(effectiveSettings({off, shield}).screenshotProtection);
  EXPECT_FALSE(effectiveSettings({off, on}).screenshotProtection);
}

TEST(Retention, KeepsMessagesYoungerThanTheTimer) {
  const std::int64_t now = 1'000'000'000'000;
  struct Case {
    std::int64_t arrived, timerSeconds;
    bool kept;
  } cases[] = {
      {now - 107'999'000, 108'000, true},
      {now - 108'000'000, 108'000, false},
      {now, 108'000, true},
      {now - 108'000'000, 0, true},  // the timer off keeps everything
  };
  for (const auto& c : cases) EXPECT_EQ(retained(c.arrived, c.timerSeconds, now), c.kept) << now - c.arrived;
}

TEST(Notice, EncodeDecode) {
  Bytes gid(16, 1);
  // 0x1'0000'0005 seconds wraps to 5 in the 32-bit time field.
  Bytes plain = encodeNotice(std::nullopt, kScreenshot, 0x1'0000'0005);
  ASSERT_EQ(plain.size(), 7u);
  EXPECT_EQ(decodeNotice(plain)->time, 5u);  // modulo 2^32
  // With a group the notice is 1 + 1 + 16 + 1 + 4 = 23 bytes.
  Bytes grouped = encodeNotice(ByteView(gid), kScreenRecording, 100);
  ASSERT_EQ(grouped.size(), 23u);
  auto n = decodeNotice(grouped);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n->groupId, gid);
  EXPECT_EQ(n->event, kScreenRecording);
  EXPECT_THROW(encodeNotice(std::nullopt, 4, 0), std::invalid_argument);

  // In the 7-byte plain notice, offset 1 is the group byte and offset 2 the event.
  Bytes event0 = plain, event4 = plain, flag2 = plain;
  event0[2] = 0;
  event4[2] = 4;
  flag2[1] = 2;
  for (const Bytes& bad : {event0, event4, flag2, Bytes(plain.begin(), plain.end() - 1)})
    EXPECT_FALSE(decodeNotice(bad)) << toHex(bad);
}

TEST(NameAnnouncement, EncodeDecode) {
  Bytes enc = encodeNameAnnouncement("lvabcdefgh");
  // One version byte, one length byte and ten name bytes.
  EXPECT_EQ(enc.size(), 12u);
  EXPECT_EQ(*decodeNameAnnouncement(enc), "lvabcdefgh");
  // Refused for an upper-case letter, 21 characters, emptiness and a space.
  for (const char* bad : {"Alice", "abcdefghijklmnopqrstu", "", "a b"})
    EXPECT_THROW(encodeNameAnnouncement(bad), std::invalid_argument) << bad;
  Bytes wrongLength = enc;
  // Offset 1 is the length; 11 claims more bytes than the 10 that follow.
  wrongLength[1] = 11;
  EXPECT_FALSE(decodeNameAnnouncement(wrongLength));
  Bytes upper = enc;
  // Offset 2 is the first name byte; 'L' fails the lower-case rule.
  upper[2] = 'L';
  EXPECT_FALSE(decodeNameAnnouncement(upper));
}

// Malformed content payloads give nothing and say why; success leaves None
// even where a reason was stored before.
TEST(ContentDecoders, SayWhyTheyRefuse) {
  using testing::resized;
  using testing::withByte;
  auto succeeds = [](auto decode, const Bytes& input) {
    // why starts as a failure reason so the check proves a successful decode resets it to None.
    DecodeError why = DecodeError::Truncated;
    EXPECT_TRUE(decode(input, &why)) << toHex(input);
    EXPECT_EQ(why, DecodeError::None) << toHex(input);
  };

  auto settings = [](ByteView b, DecodeError* why) { return decodeSettings(b, why).has_value(); };
  // grouped is 23 bytes with the group byte at offset 5 and flags at 22; plain is 7 bytes with the
  // group byte at 5 and flags at 6.
  const Bytes grouped = encodeSettings({2, 7, Bytes(16, 0xab), true, false});
  const Bytes plain = encodeSettings({2, 7, std::nullopt, false, true});
  const Bytes v1 = encodeSettings({1, 3, std::nullopt, true, false});
  // "group id cut short" leaves 21 bytes, one short of the id; "group flag says one but none
  // follows" leaves one byte where 16 are needed.
  testing::expectRefusals(
      {
          {"empty", {}, DecodeError::Truncated},
          {"group id cut short", resized(grouped, grouped.size() - 2), DecodeError::Truncated},
          {"flags missing", resized(plain, plain.size() - 1), DecodeError::Truncated},
          {"one byte too many", resized(grouped, grouped.size() + 1), DecodeError::TrailingBytes},
          {"v1 with one byte too many", resized(v1, v1.size() + 1), DecodeError::TrailingBytes},
          {"group flag says none but 16 bytes follow", withByte(grouped, 5, 0), DecodeError::TrailingBytes},
          {"group flag says one but none follows", withByte(plain, 5, 1), DecodeError::Truncated},
          {"version 3", withByte(plain, 0, 3), DecodeError::BadVersion},
          {"group flag 2", withByte(plain, 5, 2), DecodeError::BadValue},
          {"unknown flag", withByte(plain, 6, 4), DecodeError::BadValue},
      },
      settings);
  succeeds(settings, grouped);
  succeeds(settings, v1);

  auto notice = [](ByteView b, DecodeError* why) { return decodeNotice(b, why).has_value(); };
  // Grouped notice of 23 bytes: the event sits at offset 18 after the version, group byte and
  // 16-byte id.
  const Bytes noticeBytes = encodeNotice(ByteView(Bytes(16, 1)), kScreenshot, 9);
  testing::expectRefusals(
      {
          {"time cut short", resized(noticeBytes, noticeBytes.size() - 1), DecodeError::Truncated},
          {"one byte too many", resized(noticeBytes, noticeBytes.size() + 1), DecodeError::TrailingBytes},
          {"version 2", withByte(noticeBytes, 0, 2), DecodeError::BadVersion},
          {"event 4", withByte(noticeBytes, 18, 4), DecodeError::BadValue},
      },
      notice);
  succeeds(notice, noticeBytes);

  auto name = [](ByteView b, DecodeError* why) { return decodeNameAnnouncement(b, why).has_value(); };
  // Encodes as version 1, length 5, then the five name bytes, 7 bytes in all; a length of 6 runs
  // past the end and 4 leaves a byte over.
  const Bytes nameBytes = encodeNameAnnouncement("lvabc");
  testing::expectRefusals(
      {
          {"length past the end", withByte(nameBytes, 1, 6), DecodeError::Truncated},
          {"length short of the end", withByte(nameBytes, 1, 4), DecodeError::TrailingBytes},
          {"no length", Bytes{1}, DecodeError::Truncated},
          {"empty", Bytes{1, 0}, DecodeError::BadValue},
          {"upper case", withByte(nameBytes, 2, 'L'), DecodeError::BadValue},
          {"version 0", withByte(nameBytes, 0, 0), DecodeError::BadVersion},
      },
      name);
  succeeds(name, nameBytes);

  auto frame = [](ByteView b, DecodeError* why) { return unframeContent(b, why).has_value(); };
  // Kind byte, two length bytes, "hi" and five zero bytes fill the 10-byte frame; offset 9 is the
  // last padding byte.
  const Bytes framed = frameContent(kKindText, utf8("hi"), 10);
  testing::expectRefusals(
      {
          {"two bytes", resized(framed, framed.size() - 8), DecodeError::Truncated},
          {"length past the end", withByte(framed, 2, 8), DecodeError::Truncated},
          {"non-zero padding", withByte(framed, 9, 1), DecodeError::BadPadding},
      },
      frame);
  succeeds(frame, framed);
}

}  // namespace
}  // namespace quillet::protocol
