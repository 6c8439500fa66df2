#include "desktop/internal/frame/frame.h"

#include <algorithm>
#include <cstdint>

namespace varnel::desktop::frame {

namespace {

// The overlap of [a0, a1) and [b0, b1), 0 when they do not meet. Computed in
// 64 bits: screen coordinates come from the shell and may be far apart.
int64_t overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  int64_t d = std::min(a1, b1) - std::max(a0, b0);
  return d < 1 ? 0 : d;
}

// Only overlaps of at least this much count: a sliver of a window on a
// screen is not where the person left it.
constexpr int64_t kMinOverlapWidth = 100;
constexpr int64_t kMinOverlapHeight = 40;

Rect centre(int width, int height, const Rect& screen) {
  Rect r;
  r.width = std::min(width, screen.width);
  r.height = std::min(height, screen.height);
  r.x = static_cast<int>(screen.x + (int64_t{screen.width} - r.width) / 2);
  r.y = static_cast<int>(screen.y + (int64_t{screen.height} - r.height) / 2);
  return r;
}

}  // namespace

bool Valid(const Rect& r) { return r.width > 0 && r.height > 0; }

Rect Restore(const std::optional<Rect>& remembered, const std::vector<Rect>& screens, const Limits& limits) {
  int width = limits.width;
  int height = limits.height;
  if (remembered && Valid(*remembered)) {
    Rect f = *remembered;
    f.width = std::max(f.width, limits.min_width);
    f.height = std::max(f.height, limits.min_height);
    if (screens.empty()) return f;

    const Rect* best = nullptr;
    int64_t best_area = 0;
    for (const Rect& s : screens) {
      int64_t w = overlap(f.x, int64_t{f.x} + f.width, s.x, int64_t{s.x} + s.width);
      if (w < kMinOverlapWidth) continue;
      int64_t h = overlap(f.y, int64_t{f.y} + f.height, s.y, int64_t{s.y} + s.height);
      if (h < kMinOverlapHeight) continue;
      if (w * h > best_area) {
        best_area = w * h;
        best = &s;
      }
    }
    if (best != nullptr) {
      const Rect& s = *best;
      Rect r;
      r.width = std::min(f.width, s.width);
      r.height = std::min(f.height, s.height);
      r.x = static_cast<int>(std::min(std::max<int64_t>(f.x, s.x), int64_t{s.x} + s.width - r.width));
      r.y = static_cast<int>(std::min(std::max<int64_t>(f.y, s.y), int64_t{s.y} + s.height - r.height));
      return r;
    }
    width = f.width;
    height = f.height;
  } else if (screens.empty()) {
    return Rect{.x = 0, .y = 0, .width = limits.width, .height = limits.height};
  }
  return centre(width, height, screens.front());
}

}  // namespace varnel::desktop::frame
