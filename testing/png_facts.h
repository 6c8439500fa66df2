// The two PNG facts tests read: the size from the header and one pixel.
#pragma once

#include <png.h>

#include <cstdint>
#include <optional>
#include <string>

namespace varnel::testing {

struct PngSize {
  uint32_t width = 0, height = 0;
};
// The size in a PNG's header; nothing when it is no PNG.
inline std::optional<PngSize> ReadPngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto be = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
  };
  return PngSize{be(16), be(20)};
}

// The RGBA pixel at (x, y) as 0xRRGGBBAA; nothing when it does not decode.
inline std::optional<uint32_t> PngPixel(const std::string& png, uint32_t x, uint32_t y) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  std::string buf(PNG_IMAGE_SIZE(img), '\0');
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return std::nullopt;
  if (x >= img.width || y >= img.height) return std::nullopt;
  const size_t at = (size_t(y) * img.width + x) * 4;
  return uint32_t(uint8_t(buf[at])) << 24 | uint32_t(uint8_t(buf[at + 1])) << 16 |
         uint32_t(uint8_t(buf[at + 2])) << 8 | uint32_t(uint8_t(buf[at + 3]));
}

}  // namespace varnel::testing
