// QR pictures: the input is a picture as the page hands it to qrDecode. The
// first byte picks the form: a PNG or a JPEG file (wrapped in its data URL),
// a data URL text as it is, or RGBA pixels (the next two bytes give the sides,
// the rest is repeated to fill them). What reads is within the side limit and
// has one grey byte per pixel; whatever is refused is refused with QrError.
#include <sodium.h>

#include <cstdlib>

#include "client/bridge/qr.h"

using namespace quillet::bridge;

namespace {

std::string base64(const std::uint8_t* data, std::size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

qr::Grey read(const std::uint8_t* data, std::size_t size) {
  std::uint8_t form = data[0];
  const std::uint8_t* rest = data + 1;
  std::size_t n = size - 1;
  switch (form % 4) {
    case 0: return qr::fromDataUrl("data:image/png;base64," + base64(rest, n));
    case 1: return qr::fromDataUrl("data:image/jpeg;base64," + base64(rest, n));
    case 2: return qr::fromDataUrl(std::string_view(reinterpret_cast<const char*>(rest), n));
    default: {
      if (n < 3) throw qr::QrError("short");
      int width = 1 + rest[0] % 120, height = 1 + rest[1] % 120;
      std::string rgba(static_cast<std::size_t>(width) * height * 4, '\0');
      for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<char>(rest[2 + i % (n - 2)]);
      return qr::fromRgba(rgba, width, height);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  qr::Grey picture;
  try {
    picture = read(data, size);
  } catch (const qr::QrError&) {
    return 0;
  }
  if (picture.width < 1 || picture.height < 1 || picture.width > qr::kMaxSide || picture.height > qr::kMaxSide ||
      picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height)
    std::abort();
  (void)qr::decode(picture);
  return 0;
}
