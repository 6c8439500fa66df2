// The window's frame: the rectangle record that the settings and the shell
// messages share, the window's size limits, and the rule that puts a
// remembered frame back onto the screens the shell reports.
#pragma once

#include <optional>
#include <vector>

#include "internal/base/record.h"

namespace varnel::desktop::frame {

// A window or screen rectangle in the shell's screen coordinates; (x, y) is
// the top-left corner. JSON keys: x, y, width, height.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const Rect&) const = default;
};

// The window's size limits. JSON keys: min_width, min_height, width, height.
struct Limits {
  int min_width = 0;  // the smallest window
  int min_height = 0;
  int width = 0;  // the size of a window with no remembered frame
  int height = 0;

  bool operator==(const Limits&) const = default;
};

VARNEL_RECORD(Rect, FIELD(x), FIELD(y), FIELD(width), FIELD(height));
VARNEL_RECORD(Limits, FIELD(min_width), FIELD(min_height), FIELD(width), FIELD(height));

// The limits the app uses (and sends the shell in its welcome).
inline constexpr Limits kAppLimits{.min_width = 640, .min_height = 480, .width = 1280, .height = 820};

// A frame with a positive width and height.
bool Valid(const Rect& r);

// Where to put the window: the remembered frame, grown to the smallest size
// and moved wholly onto the screen it overlaps most, or a window centred on
// the first screen when there is no usable memory. Screens are in the shell's
// order; the first one is the main screen.
Rect Restore(const std::optional<Rect>& remembered, const std::vector<Rect>& screens, const Limits& limits);

}  // namespace varnel::desktop::frame
