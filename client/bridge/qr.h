// QR codes for the front ends: drawing the code of a text (invite links,
// payment requests) as SVG or PNG, and finding a code in a picture the page
// took from the camera or a file. Drawing and reading are zxing-cpp's; this
// unit sizes the drawing, decodes the picture formats and tries the picture
// in normal and inverted brightness.
//
// Pure functions, any thread. Bad input throws QrError with a text for the
// page; a picture without a readable code is not an error (nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::bridge::qr {

class QrError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest side of a picture we read, in pixels (the page scales down).
inline constexpr int kMaxSide = 1000;
// The longest text we draw, in bytes.
inline constexpr std::size_t kMaxText = 2048;

// The modules of a code with a quiet zone of `margin` modules: size × size,
// true for dark. Throws QrError for an empty or too long text.
struct Modules {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * size + x]; }
};
Modules encode(std::string_view text, int margin);

// An SVG document of `pixels` × `pixels` showing the code of the text.
std::string svg(std::string_view text, int pixels, int margin);
// A PNG of the code, at least `pixels` wide (whole pixels per module, centred
// on white), as "data:image/png;base64,…".
std::string pngDataUrl(std::string_view text, int pixels, int margin);

// 8-bit grey pixels, row after row.
struct Grey {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};
// From RGBA bytes (width × height × 4). Throws QrError for a wrong length or
// a side above kMaxSide.
Grey fromRgba(std::string_view rgba, int width, int height);
// From a "data:image/png;base64,…" or "data:image/jpeg;base64,…" URL.
// Throws QrError for another form, a damaged picture or a side above kMaxSide.
Grey fromDataUrl(std::string_view url);

// From the bytes of a PNG or JPEG file (told apart by their first bytes).
// Throws QrError for another format, a damaged picture or a side above kMaxSide.
Grey fromImage(std::string_view bytes);

// The text of the first QR code found, trying the picture as it is and then
// with its brightness inverted (light code on dark ground); nothing when
// neither holds a readable code.
std::optional<std::string> decode(const Grey& picture);

}  // namespace quillet::bridge::qr
