// Element picking and mark-up on the core's side: one Runtime.evaluate of
// the pick page script that waits for the person, the answer tidied again,
// and a picture of the picked area taken while the page's masks are up.
// The browser's tabs come in through PickTabs, which the browser
// implements over its Shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/internal/pagepick/pagepick.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"

namespace varnel::desktop::pagepick {

inline constexpr char kCancelExpression[] = "window.__varnelPick && window.__varnelPick.cancel()";
inline constexpr char kUnmaskExpression[] =
    "window.__varnelPick && window.__varnelPick.unmask && window.__varnelPick.unmask()";
inline constexpr Duration kPickTime = minutes(5);
inline constexpr Duration kEndingTime = seconds(2);
inline constexpr double kMaxPictureWidth = 1600;

// "browser: the pick ended without an element"
extern const Error kErrPickEnded;

struct Image {
  Bytes data;
  int64_t width = 0, height = 0;
  std::string type = "image/png";
};
VARNEL_RECORD(Image, FIELD(data), FIELD(width), FIELD(height), FIELD(type));

// The pick's fields at the top level of its JSON, then "image" when there
// is a picture.
struct Answer {
  Pick pick;
  std::optional<Image> image;

  Answer Tidy() const { return {pick.Tidy(), image}; }
  std::string JSON() const;
};

// A single pick's answer: "url" and "title", then the fields of its one
// element at the top level.
struct Picked {
  std::string url;
  std::string title;
  Element element;

  // The answer's address, title and first element (an empty element when
  // it has none).
  static Picked Of(const Answer& a);
  Picked Tidy() const { return {url, title, element.Tidy()}; }
  std::string JSON() const;
};

// What picking needs of the browser: the tab looked up for the thread
// (its errors errNoTab and errNoWindow passed through as they are), the
// person taking the tab, and one DevTools command answered as raw JSON.
class PickTabs {
 public:
  virtual ~PickTabs() = default;
  virtual Status Has(const std::string& thread, const std::string& tab) = 0;
  // Whether a command's error is the browser's own "no such tab" or "no
  // window", which a pick passes on rather than ending without an element.
  virtual bool Passed(const Error& err) = 0;
  virtual void PersonActed(const std::string& tab) = 0;
  virtual Result<RawJson> CDP(const Context& ctx, const std::string& tab, const std::string& method,
                              const std::string& params) = 0;
};

// "(" + script + ")(" + the quoted mode + ")".
std::string pickExpression(std::string_view script, std::string_view mode);

struct Crop {
  double x = 0, y = 0, width = 0, height = 0;
};
// The elements' box widened by 12 px and clamped to the viewport; the
// viewport when there are none or they all lie outside.
Crop cropOf(const std::vector<Rect>& rects, double width, double height);

// Runs a pick in the mode ("single", "elements", "markup") with `script`.
Result<Answer> RunPick(const Context& ctx, PickTabs& tabs, std::string_view script, const std::string& thread,
                       const std::string& tab, const std::string& mode);
// The short expressions that end a pick or its masks, on a 2 s context
// of their own; nothing when the tab is gone.
void ending(PickTabs& tabs, const std::string& thread, const std::string& tab, const char* expression);

}  // namespace varnel::desktop::pagepick
