// QR codes: drawn codes read back (PNG, JPEG, RGBA, SVG), light-on-dark
// pictures found through the inverted pass, and refused pictures.
#include "client/bridge/qr.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sodium.h>

#include <cstdio>

namespace quillet::bridge::qr {
namespace {

const std::string kInvite = "http://127.0.0.1:8787/add/#bob-123.0123456789abcdef";
const std::string kPayment = "kaspatest:qr4a8zq3m7x0v9l2k5j6h8g7f6d5s4a3q2w1e0r9t8y7u6i5o4p3?amount=20.5";

// The code of a text as RGBA pixels, `scale` pixels a module; dark modules
// get `ink`, the rest `paper`.
std::string rgbaOf(const Modules& m, int scale, std::uint8_t ink, std::uint8_t paper) {
  // Each module becomes a scale × scale square, and with alpha 255 the compositing in fromRgba
  // leaves each grey value as given.
  int side = m.size * scale;
  std::string out(static_cast<std::size_t>(side) * side * 4, '\0');
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Four bytes per pixel, row after row: pixel (x, y) starts at (y × side + x) × 4.
      std::size_t i = (static_cast<std::size_t>(y) * side + x) * 4;
      std::uint8_t v = m.at(x / scale, y / scale) ? ink : paper;
      out[i] = out[i + 1] = out[i + 2] = static_cast<char>(v);
      out[i + 3] = static_cast<char>(255);
    }
  return out;
}

std::string base64(const std::vector<std::uint8_t>& b) {
  std::string out(sodium_base64_encoded_len(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  // Drops the terminating zero that encoded_len counts.
  out.resize(out.size() - 1);
  return out;
}

// A greyscale JPEG of the code, through libjpeg's encoder.
std::string jpegDataUrl(const Modules& m, int scale) {
  int side = m.size * scale;
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) grey[static_cast<std::size_t>(y) * side + x] = m.at(x / scale, y / scale) ? 0 : 255;
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // libjpeg allocates mem and sets size as it writes; the bytes are copied out before the encoder
  // is destroyed, and mem is released with std::free.
  jpeg_mem_dest(&info, &mem, &size);
  info.image_width = static_cast<JDIMENSION>(side);
  info.image_height = static_cast<JDIMENSION>(side);
  info.input_components = 1;
  info.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  // Quality 85 makes the JPEG lossy, so reading it back also tests decoding through compression
  // noise.
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = grey.data() + static_cast<std::size_t>(info.next_scanline) * side;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<std::uint8_t> bytes(mem, mem + size);
  jpeg_destroy_compress(&info);
  std::free(mem);
  return "data:image/jpeg;base64," + base64(bytes);
}

TEST(Qr, DrawnCodesReadBackInEveryPictureForm) {
  // The third text holds bytes above 0x7F, so encode takes its UTF-8 path.
  for (const std::string& text : {kInvite, kPayment, std::string("h\xc3\xa9llo \xf0\x9f\x91\x8b")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode(fromDataUrl(pngDataUrl(text, 240, 1))), text);
    Modules m = encode(text, 4);
    // Each form uses its own size: the PNG is 240 pixels with margin 1, and the JPEG and RGBA
    // forms use 5 and 4 pixels a module with margin 4.
    EXPECT_EQ(decode(fromDataUrl(jpegDataUrl(m, 5))), text);
    EXPECT_EQ(decode(fromRgba(rgbaOf(m, 4, 0, 255), m.size * 4, m.size * 4)), text);
  }
}

TEST(Qr, LightCodeOnDarkGroundIsFoundInverted) {
  Modules m = encode(kInvite, 4);
  // Ink 240 on paper 20 makes the code lighter than its ground. Inverted, it becomes 15 on 235,
  // the form the second pass of decode reads.
  EXPECT_EQ(decode(fromRgba(rgbaOf(m, 4, 240, 20), m.size * 4, m.size * 4)), kInvite);
}

TEST(Qr, PictureWithoutCodeYieldsNothing) {
  // A uniform grey 200 × 100 picture holds no code, which decode reports as nothing rather than as
  // an error.
  std::string grey(200 * 100 * 4, static_cast<char>(128));
  EXPECT_EQ(decode(fromRgba(grey, 200, 100)), std::nullopt);
}

TEST(Qr, SvgDrawsExactlyTheModules) {
  const int margin = 1;
  Modules m = encode(kInvite, margin);
  std::string svgText = svg(kInvite, 240, margin);
  EXPECT_EQ(svgText.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"240\" height=\"240\"", 0), 0u);
  std::string n = std::to_string(m.size);
  EXPECT_NE(svgText.find("viewBox=\"0 0 " + n + " " + n + "\""), std::string::npos);
  // Paint the path's runs back into modules.
  std::vector<bool> painted(m.dark.size(), false);
  std::size_t at = svgText.find(" d=\"");
  ASSERT_NE(at, std::string::npos);
  const char* p = svgText.c_str() + at + 4;
  int x = 0, y = 0, len = 0, back = 0, used = 0;
  // %n stores the number of characters consumed, so p advances one run at a time. The loop ends at
  // the first text not shaped like a run, which must be the path's closing quote.
  while (std::sscanf(p, "M%d %dh%dv1h-%dz%n", &x, &y, &len, &back, &used) == 4) {
    ASSERT_EQ(len, back);
    for (int k = 0; k < len; ++k) painted[static_cast<std::size_t>(y) * m.size + x + k] = true;
    p += used;
  }
  EXPECT_EQ(std::string(p, 2), "\"/");
  // Painting each run's cells back and comparing them with m.dark checks that the path neither
  // misses a dark module nor paints a light one.
  EXPECT_EQ(painted, m.dark);
  // The quiet zone is light.
  for (int k = 0; k < m.size; ++k) EXPECT_FALSE(m.at(k, 0) || m.at(0, k));
}

TEST(Qr, BadInputIsRefused) {
  // tiny holds 4 × 4 pixels, but the case below claims 4 × 5, so 64 bytes meet an expected 80.
  std::string tiny(4 * 4 * 4, '\0');
  std::string png = pngDataUrl(kInvite, 240, 1);
  // pngDataUrl never draws smaller than the pixels asked for, so this picture is at least 1001 a
  // side and reading it must be refused.
  std::string bigPng = pngDataUrl(kInvite, 1001, 1);  // 1001 pixels a side
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"empty text", [] { encode("", 1); }},
      {"text too long", [] { encode(std::string(kMaxText + 1, 'a'), 1); }},
      {"rgba length", [&] { fromRgba(tiny, 4, 5); }},
      {"rgba too wide", [&] { fromRgba(std::string(1001 * 4, '\0'), 1001, 1); }},
      {"rgba zero side", [&] { fromRgba("", 0, 0); }},
      {"not a data url", [] { fromDataUrl("http://example.com/a.png"); }},
      {"gif", [] { fromDataUrl("data:image/gif;base64,R0lGODlh"); }},
      {"bad base64", [] { fromDataUrl("data:image/png;base64,@@@@"); }},
      {"truncated png", [&] { fromDataUrl(png.substr(0, png.size() / 2 / 4 * 4)); }},
      {"png too large", [&] { fromDataUrl(bigPng); }},
      {"jpeg garbage", [] { fromDataUrl("data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ=="); }},
  };
  // Each case must fail with QrError, not with another exception or none, and a failure message
  // names the case.
  for (const auto& c : cases) EXPECT_THROW(c.run(), QrError) << c.what;
}

}  // namespace
}  // namespace quillet::bridge::qr
