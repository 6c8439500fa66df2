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
// source pixels around its centre, weighted by distance.
Image scaleBilinear(const Image& src, int tw, int th) {
  Image dst{.width = tw, .height = th, .rgba = std::vector<uint8_t>(static_cast<size_t>(tw) * th * 4)};
  const double sx = static_cast<double>(src.width) / tw;
  const double sy = static_cast<double>(src.height) / th;
  const size_t stride = static_cast<size_t>(src.width) * 4;
  for (int y = 0; y < th; ++y) {
    double fy = (y + 0.5) * sy - 0.5;
    fy = std::clamp(fy, 0.0, static_cast<double>(src.height - 1));
    const int y0 = static_cast<int>(fy);
    const int y1 = std::min(y0 + 1, src.height - 1);
    const double wy = fy - y0;
    uint8_t* out = dst.rgba.data() + static_cast<size_t>(y) * tw * 4;
    for (int x = 0; x < tw; ++x) {
      double fx = (x + 0.5) * sx - 0.5;
      fx = std::clamp(fx, 0.0, static_cast<double>(src.width - 1));
      const int x0 = static_cast<int>(fx);
      const int x1 = std::min(x0 + 1, src.width - 1);
      const double wx = fx - x0;
      const uint8_t* p00 = src.rgba.data() + y0 * stride + x0 * 4;
      const uint8_t* p01 = src.rgba.data() + y0 * stride + x1 * 4;
      const uint8_t* p10 = src.rgba.data() + y1 * stride + x0 * 4;
      const uint8_t* p11 = src.rgba.data() + y1 * stride + x1 * 4;
      for (int c = 0; c < 4; ++c) {
        const double top = p00[c] + (p01[c] - p00[c]) * wx;
        const double bottom = p10[c] + (p11[c] - p10[c]) * wx;
        out[x * 4 + c] = static_cast<uint8_t>(std::lround(top + (bottom - top) * wy));
      }
    }
  }
  return dst;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return Failf("devices: the JPEG encoder could not start");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.get(), img.rgba.data(), img.width, 0, img.height, TJPF_RGBA, &buf, &size,
                             TJSAMP_420, std::clamp(quality, 1, 100), TJFLAG_ACCURATEDCT);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buf, tjFree);
  if (rc != 0) return Failf("devices: the picture could not be encoded: {}", tjGetErrorStr2(tj.get()));
  return std::string(reinterpret_cast<const char*>(buf), size);
}

}  // namespace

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
  pi.format = PNG_FORMAT_RGBA;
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
  const int t = ((turns % 4) + 4) % 4;
  if (t == 0) return img;
  const int w = img.width, h = img.height;
  Image out{.width = t == 2 ? w : h, .height = t == 2 ? h : w, .rgba = {}};
  out.rgba.resize(img.rgba.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int tx = 0, ty = 0;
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
