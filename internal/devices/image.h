// Pictures of device screens: PNG in, JPEG out, scaled by our own small
// bilinear drawing, and turned by quarter turns for rotated simulators.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace varnel::devices {

// Leaves new bytes unset: a decoded or drawn picture writes every byte, and
// setting 12 MB to zero first costs as much as drawing a half-size picture.
template <typename T>
struct uninitialized : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = uninitialized<U>;
  };
  uninitialized() = default;
  template <typename U>
  uninitialized(const uninitialized<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Pixels = std::vector<uint8_t, uninitialized<uint8_t>>;

// An 8-bit RGBA picture, rows top to bottom, 4 bytes a pixel.
struct Image {
  int width = 0;
  int height = 0;
  Pixels rgba;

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
