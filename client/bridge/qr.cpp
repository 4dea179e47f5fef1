/*
 * Turns a text into QR modules and draws them as SVG or as a PNG data URL, and turns PNG, JPEG or
 * RGBA pictures into 8-bit grey pixels in which decode looks for a code. encode is the one source
 * of modules for both drawings. fromRgba, fromDataUrl and fromImage each produce a Grey whose
 * sides are checked against kMaxSide before any pixels are filled. decode hands that Grey to
 * zxing-cpp once as it is and once inverted. Failures reported by libpng, libjpeg and the QR
 * writer are turned into QrError here.
 */
#include "client/bridge/qr.h"

#include <sodium.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <png.h>

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

namespace quillet::bridge::qr {
namespace {

std::string base64(const std::uint8_t* data, std::size_t n) {
  // encoded_len counts a terminating zero: for 3 bytes it is 5, and the strlen trim keeps the 4
  // characters.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::vector<std::uint8_t> unbase64(std::string_view text) {
  // Each 4 characters decode to at most 3 bytes, and the extra 3 cover a trailing partial group; 8
  // characters get 9 bytes, of which n (at most 6) are kept.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    throw QrError("the picture is not valid Base64");
  out.resize(n);
  return out;
}

void checkSides(long width, long height) {
  if (width <= 0 || height <= 0) throw QrError("the picture is empty");
  if (width > kMaxSide || height > kMaxSide) throw QrError("the picture is larger than 1000 pixels a side");
}

Grey readPng(const std::vector<std::uint8_t>& bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // begin_read parses only the header, so the sides are known and checked before any pixel buffer
  // is allocated.
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw QrError("the picture is not a readable PNG");
  // Frees libpng's state however we leave.
  std::unique_ptr<png_image, void (*)(png_imagep)> guard(&image, png_image_free);
  checkSides(image.width, image.height);
  // Asks libpng to convert any colour type to one grey byte per pixel, which PNG_IMAGE_SIZE then
  // counts as width × height.
  image.format = PNG_FORMAT_GRAY;
  Grey g;
  g.width = static_cast<int>(image.width);
  g.height = static_cast<int>(image.height);
  g.pixels.resize(PNG_IMAGE_SIZE(image));
  // Transparent parts count as white paper.
  png_color white{255, 255, 255};
  // The white background is what alpha is composited onto; a row stride of 0 means rows packed at
  // width bytes.
  if (!png_image_finish_read(&image, &white, g.pixels.data(), 0, nullptr))
    throw QrError("the picture is not a readable PNG");
  return g;
}

// libjpeg reports fatal errors through error_exit, which must not return;
// it jumps back to the reader. No C++ object with a destructor lives in the
// frames it jumps over (they are libjpeg's C frames).
struct JpegErrors {
  // mgr is the first member, so the err pointer that libjpeg passes to jpegFail is also the
  // address of the whole JpegErrors.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }
// These replace libjpeg's standard handlers, which print warnings and messages to stderr.
void jpegQuiet(j_common_ptr, int) {}
void jpegQuietOutput(j_common_ptr) {}

// Fills `g` (whose pixels already hold kMaxSide² bytes) or returns an error
// text; plain C-style so that the jump back from libjpeg skips nothing that
// needs destroying.
const char* readJpegInto(const std::vector<std::uint8_t>& bytes, Grey& g) {
  jpeg_decompress_struct info;
  JpegErrors errors;
  info.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpegFail;
  errors.mgr.emit_message = jpegQuiet;
  errors.mgr.output_message = jpegQuietOutput;
  // setjmp returns non-zero only when jpegFail jumps back; the decompressor is then torn down and
  // the error text returned.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return "the picture is not a readable JPEG";
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return "the picture is not a readable JPEG";
  }
  // Sides are checked after the header and before decompression, so output rows never run past the
  // kMaxSide² buffer that readJpeg allocated.
  if (info.image_width == 0 || info.image_height == 0 || info.image_width > kMaxSide || info.image_height > kMaxSide) {
    jpeg_destroy_decompress(&info);
    return info.image_width == 0 || info.image_height == 0 ? "the picture is empty"
                                                           : "the picture is larger than 1000 pixels a side";
  }
  // Grey output gives one byte per pixel, which matches the row offset of scanline × width below.
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  g.width = static_cast<int>(info.output_width);
  g.height = static_cast<int>(info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = g.pixels.data() + static_cast<std::size_t>(info.output_scanline) * g.width;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return nullptr;
}

Grey readJpeg(const std::vector<std::uint8_t>& bytes) {
  Grey g;
  // The largest picture we accept; allocated before libjpeg runs.
  g.pixels.resize(static_cast<std::size_t>(kMaxSide) * kMaxSide);
  if (const char* error = readJpegInto(bytes, g)) throw QrError(error);
  g.pixels.resize(static_cast<std::size_t>(g.width) * g.height);
  return g;
}

std::optional<std::string> readOnce(const Grey& g) {
  // Lum declares one luminance byte per pixel, the layout Grey stores.
  ZXing::ImageView view(g.pixels.data(), g.width, g.height, ZXing::ImageFormat::Lum);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  ZXing::Result r = ZXing::ReadBarcode(view, hints);
  if (!r.isValid()) return std::nullopt;
  return r.text();
}

}  // namespace

Modules encode(std::string_view text, int margin) {
  if (text.empty()) throw QrError("nothing to draw");
  if (text.size() > kMaxText) throw QrError("the text is too long for a QR code");
  // A negative margin is taken as no quiet zone.
  if (margin < 0) margin = 0;
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
  writer.setMargin(0);
  // The UTF-8 character set is set only when some byte is 0x80 or above; an all-ASCII text keeps
  // the writer's default.
  if (!ascii) writer.setEncoding(ZXing::CharacterSet::UTF8);
  ZXing::BitMatrix m;
  try {
    // The loops below take each matrix cell as one module, and the writer's margin is 0, so the
    // quiet zone comes only from `margin`. A writer exception, such as a text over a code's
    // capacity, becomes QrError.
    m = writer.encode(std::string(text), 0, 0);
  } catch (const std::exception&) {
    throw QrError("the text is too long for a QR code");
  }
  Modules out;
  // A 21-module matrix with margin 4 gives size 29, and its cell (0,0) lands at index 4 × 29 + 4 =
  // 120.
  out.size = m.width() + 2 * margin;
  out.dark.assign(static_cast<std::size_t>(out.size) * out.size, false);
  for (int y = 0; y < m.height(); ++y)
    for (int x = 0; x < m.width(); ++x)
      if (m.get(x, y)) out.dark[static_cast<std::size_t>(y + margin) * out.size + x + margin] = true;
  return out;
}

std::string svg(std::string_view text, int pixels, int margin) {
  Modules m = encode(text, margin);
  std::string n = std::to_string(m.size), px = std::to_string(pixels);
  // The viewBox is in modules and width/height are in pixels, so the viewer scales each module to
  // pixels ÷ size. The white rect paints the quiet zone and the light modules.
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + px + "\" height=\"" + px +
                    "\" viewBox=\"0 0 " + n + " " + n + "\" shape-rendering=\"crispEdges\"><rect width=\"" + n +
                    "\" height=\"" + n + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  // One rectangle per horizontal run of dark modules.
  for (int y = 0; y < m.size; ++y) {
    for (int x = 0; x < m.size;) {
      if (!m.at(x, y)) {
        ++x;
        continue;
      }
      int run = 0;
      while (x + run < m.size && m.at(x + run, y)) ++run;
      // A dark run at x = 5..7 on row 3 becomes "M5 3h3v1h-3z", a 3 × 1 rectangle.
      out += "M" + std::to_string(x) + " " + std::to_string(y) + "h" + std::to_string(run) + "v1h-" +
             std::to_string(run) + "z";
      x += run;
    }
  }
  out += "\"/></svg>";
  return out;
}

std::string pngDataUrl(std::string_view text, int pixels, int margin) {
  Modules m = encode(text, margin);
  // Each module gets a whole number of pixels. For size 29 and 240 pixels, scale is 8, the code
  // spans 232, side stays 240 and offset is 4. When pixels is below size, scale is 1 and side
  // grows to size.
  int scale = std::max(1, pixels / m.size);
  int side = std::max(pixels, m.size * scale);
  int offset = (side - m.size * scale) / 2;
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side, 255);
  for (int y = 0; y < m.size * scale; ++y)
    for (int x = 0; x < m.size * scale; ++x)
      if (m.at(x / scale, y / scale)) grey[static_cast<std::size_t>(y + offset) * side + x + offset] = 0;

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // This first call, with a null buffer, only reports the size needed; the second call writes into
  // a buffer of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr))
    throw QrError("cannot draw the QR code");
  std::vector<std::uint8_t> png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, grey.data(), 0, nullptr))
    throw QrError("cannot draw the QR code");
  return "data:image/png;base64," + base64(png.data(), size);
}

Grey fromRgba(std::string_view rgba, int width, int height) {
  checkSides(width, height);
  std::size_t n = static_cast<std::size_t>(width) * height;
  if (rgba.size() != n * 4) throw QrError("the picture's size does not match its width and height");
  Grey g;
  g.width = width;
  g.height = height;
  g.pixels.resize(n);
  const auto* p = reinterpret_cast<const std::uint8_t*>(rgba.data());
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    // Luma (BT.601) composed over white by the alpha value.
    unsigned luma = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
    unsigned a = p[3];
    g.pixels[i] = static_cast<std::uint8_t>((luma * a + 255u * (255u - a)) / 255u);
  }
  return g;
}

Grey fromDataUrl(std::string_view url) {
  constexpr std::string_view png = "data:image/png;base64,", jpeg = "data:image/jpeg;base64,";
  // The prefixes must match exactly, lower case included; any other form, image/gif for one, is
  // refused.
  if (url.substr(0, png.size()) == png) return readPng(unbase64(url.substr(png.size())));
  if (url.substr(0, jpeg.size()) == jpeg) return readJpeg(unbase64(url.substr(jpeg.size())));
  throw QrError("the picture must be a PNG or JPEG data URL");
}

Grey fromImage(std::string_view bytes) {
  // The readers take a byte vector, so the input is copied once before its format is known.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  constexpr std::string_view pngSignature("\x89PNG\r\n\x1a\n", 8), jpegStart("\xff\xd8\xff", 3);
  // Only the leading signature bytes choose the reader; the reader then judges the rest.
  if (bytes.substr(0, pngSignature.size()) == pngSignature) return readPng(data);
  if (bytes.substr(0, jpegStart.size()) == jpegStart) return readJpeg(data);
  throw QrError("the picture must be a PNG or JPEG file");
}

std::optional<std::string> decode(const Grey& picture) {
  // A Grey whose pixel count disagrees with its sides yields nothing rather than a read past its
  // buffer.
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height)
    return std::nullopt;
  if (auto text = readOnce(picture)) return text;
  // The second pass reads a copy in which each byte v becomes 255 − v, so a light code on a dark
  // ground turns dark on light.
  Grey inverted = picture;
  for (auto& v : inverted.pixels) v = static_cast<std::uint8_t>(255 - v);
  return readOnce(inverted);
}

}  // namespace quillet::bridge::qr
