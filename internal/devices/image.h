// Pictures of device screens: PNG in, JPEG out, scaled by our own small
// bilinear drawing, and turned by quarter turns for rotated simulators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace varnel::devices {

// An 8-bit RGBA picture, rows top to bottom, 4 bytes a pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  uint32_t At(int x, int y) const;
  friend bool operator==(const Image&, const Image&) = default;
};

// A JPEG with the size of the picture it was made from, before scaling.
struct Scaled {
  std::string jpeg;
  int width = 0;
  int height = 0;
};

Result<Image> decodePNG(std::string_view png);
// A PNG of the picture (for tests and fixtures).
Result<std::string> encodePNG(const Image& img);

// The picture scaled by `scale` (each side at least 1 pixel) as a baseline
// JPEG of `quality` 1 to 100, with its full size.
Result<Scaled> encodeScaled(const Image& img, int quality, double scale);
// decodePNG, then encodeScaled; a decoding error is returned as it is.
Result<Scaled> shrink(std::string_view png, int quality, double scale);

// The picture turned clockwise by `turns` quarter turns (-1 is 3).
Image turnImage(const Image& img, int turns);

}  // namespace varnel::devices
