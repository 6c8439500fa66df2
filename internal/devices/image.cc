/*
 * Converts device pictures between PNG, raw RGBA and JPEG, and scales and turns them on the way.
 * shrink chains the usual path: decodePNG fills an Image, encodeScaled resamples it if the size
 * changes, and encodeJPEG compresses the result. Rows are tightly packed throughout, 4 bytes a
 * pixel, and Image buffers start unset, so each routine that makes one must write every byte. The
 * functions share no state.
 */
#include "internal/devices/image.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace varnel::devices {
namespace {

// Our own approximate bilinear drawing: each target pixel takes the four
// source pixels around its centre, weighted by distance in 1/256ths, with
// the columns' weights worked out once for all rows.
Image scaleBilinear(const Image& src, int tw, int th) {
  Image dst{.width = tw, .height = th, .rgba = Pixels(static_cast<size_t>(tw) * th * 4)};
  struct tap {
    int a, b;    // byte offsets of the two neighbours
    uint32_t w;  // weight of b, 0 to 256
  };
  // Works out, for one axis, which two source pixels each target pixel blends. Going from 4 pixels
  // to 2, step is 2: target 0 has f = 0.5 and blends pixels 0 and 1 at weight 128, target 1 has f
  // = 2.5 and blends 2 and 3. The clamp keeps f inside the picture, and at the last pixel both
  // neighbours are the same.
  const auto taps = [](int target, int source, int stride) {
    std::vector<tap> out(static_cast<size_t>(target));
    const double step = static_cast<double>(source) / target;
    for (int i = 0; i < target; ++i) {
      const double f = std::clamp((i + 0.5) * step - 0.5, 0.0, static_cast<double>(source - 1));
      const int i0 = static_cast<int>(f);
      const int i1 = std::min(i0 + 1, source - 1);
      out[static_cast<size_t>(i)] = {i0 * stride, i1 * stride,
                                     static_cast<uint32_t>(std::lround((f - i0) * 256))};
    }
    return out;
  };
  const size_t stride = static_cast<size_t>(src.width) * 4;
  const std::vector<tap> xs = taps(tw, src.width, 4);
  const std::vector<tap> ys = taps(th, src.height, static_cast<int>(stride));
  // Two channels at a time: a pixel's bytes 0 and 2, and 1 and 3, each in
  // a 16-bit lane of a 32-bit word, so one multiply weighs two channels.
  constexpr uint32_t kLanes = 0x00FF00FF;
  const auto load = [](const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  const auto mix = [](uint32_t a, uint32_t b, uint32_t wb) {
    const uint32_t wa = 256 - wb;
    // The weights add up to 256, so a lane holds at most 255 × 256 = 65280 and never carries into
    // its neighbour. The shift divides by 256, and the mask drops the fraction bits that slide
    // down from the upper lane.
    const uint32_t lo = (((a & kLanes) * wa + (b & kLanes) * wb) >> 8) & kLanes;
    const uint32_t hi = ((((a >> 8) & kLanes) * wa + ((b >> 8) & kLanes) * wb) >> 8) & kLanes;
    return lo | (hi << 8);
  };
  for (int y = 0; y < th; ++y) {
    const tap& ty = ys[static_cast<size_t>(y)];
    const uint8_t* r0 = src.rgba.data() + ty.a;
    const uint8_t* r1 = src.rgba.data() + ty.b;
    uint8_t* out = dst.rgba.data() + static_cast<size_t>(y) * tw * 4;
    for (const tap& tx : xs) {
      const uint32_t top = mix(load(r0 + tx.a), load(r0 + tx.b), tx.w);
      const uint32_t bottom = mix(load(r1 + tx.a), load(r1 + tx.b), tx.w);
      const uint32_t v = mix(top, bottom, ty.w);
      std::memcpy(out, &v, 4);
      out += 4;
    }
  }
  return dst;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return Failf("devices: the JPEG encoder could not start");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A null buffer makes TurboJPEG allocate the output itself, and the 0 after the width means rows
  // without padding.
  const int rc = tjCompress2(tj.get(), img.rgba.data(), img.width, 0, img.height, TJPF_RGBA, &buf, &size,
                             TJSAMP_420, std::clamp(quality, 1, 100), 0);
  // Takes the buffer over before rc is tested, so it is freed with tjFree on failure as well as
  // after the copy into the string.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buf, tjFree);
  if (rc != 0) return Failf("devices: the picture could not be encoded: {}", tjGetErrorStr2(tj.get()));
  return std::string(reinterpret_cast<const char*>(buf), size);
}

}  // namespace

// Packs red into the top byte and alpha into the lowest: bytes 1, 2, 3, 4 give 0x01020304. x and y
// must lie inside the picture, as nothing here tests them.
uint32_t Image::At(int x, int y) const {
  const uint8_t* p = rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

Result<Image> decodePNG(std::string_view png) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, png.data(), png.size())) {
    std::string why = pi.message;
    png_image_free(&pi);
    return Failf("png: {}", why);
  }
  // Set between the two read calls, this makes libpng convert palette, grey or 16-bit pictures to
  // 8-bit RGBA.
  pi.format = PNG_FORMAT_RGBA;
  // Only the header has been read here, so a refused size costs no pixel memory. A side of 32768
  // passes and 32769 does not.
  if (pi.width == 0 || pi.height == 0 || pi.width > 1 << 15 || pi.height > 1 << 15) {
    png_image_free(&pi);
    return Failf("png: a picture of {}×{} pixels is not taken", pi.width, pi.height);
  }
  Image img{.width = static_cast<int>(pi.width), .height = static_cast<int>(pi.height), .rgba = {}};
  img.rgba.resize(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, img.rgba.data(), 0, nullptr)) {
    std::string why = pi.message;
    png_image_free(&pi);
    return Failf("png: {}", why);
  }
  return img;
}

Result<std::string> encodePNG(const Image& img) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.width);
  pi.height = static_cast<png_uint_32>(img.height);
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes, and the string
  // is then cut to what was written.
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.rgba.data(), 0, nullptr)) {
    return Failf("png: {}", pi.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.rgba.data(), 0, nullptr)) {
    return Failf("png: {}", pi.message);
  }
  out.resize(size);
  return out;
}

Result<Scaled> encodeScaled(const Image& img, int quality, double scale) {
  // Sides are rounded down, so 5 at scale 0.5 becomes 2, and the floor of 1 keeps a tiny scale
  // from giving an empty picture.
  const int tw = std::max(1, static_cast<int>(img.width * scale));
  const int th = std::max(1, static_cast<int>(img.height * scale));
  Result<std::string> jpeg = (tw == img.width && th == img.height)
                                 ? encodeJPEG(img, quality)
                                 : encodeJPEG(scaleBilinear(img, tw, th), quality);
  if (!jpeg) return Fail(jpeg.error());
  return Scaled{.jpeg = std::move(*jpeg), .width = img.width, .height = img.height};
}

Result<Scaled> shrink(std::string_view png, int quality, double scale) {
  Image img = TRY(decodePNG(png));
  return encodeScaled(img, quality, scale);
}

Image turnImage(const Image& img, int turns) {
  // The remainder of a negative number is negative in C++, so 4 is added before the second one: -1
  // becomes 3 and 5 becomes 1.
  const int t = ((turns % 4) + 4) % 4;
  if (t == 0) return img;
  const int w = img.width, h = img.height;
  Image out{.width = t == 2 ? w : h, .height = t == 2 ? h : w, .rgba = {}};
  out.rgba.resize(img.rgba.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int tx = 0, ty = 0;
      // For a picture 3 wide and 2 high, the top left pixel (0, 0) goes to (1, 0), the top right,
      // for one turn, to (2, 1) for two, and to (0, 2), the bottom left, for three.
      if (t == 1) {
        tx = h - 1 - y;
        ty = x;
      } else if (t == 2) {
        tx = w - 1 - x;
        ty = h - 1 - y;
      } else {
        tx = y;
        ty = w - 1 - x;
      }
      std::memcpy(out.rgba.data() + (static_cast<size_t>(ty) * out.width + tx) * 4,
                  img.rgba.data() + (static_cast<size_t>(y) * w + x) * 4, 4);
    }
  }
  return out;
}

}  // namespace varnel::devices
