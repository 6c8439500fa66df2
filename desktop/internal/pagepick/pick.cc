/*
 * Runs a pick in the page and turns the reply into an Answer, with a picture for two of the modes.
 * RunPick evaluates the script, maps failures to an error, sets the fields the core decides,
 * tidies the record and then calls picture. Has is asked again along the way because the tab can
 * vanish while the person picks. Answer::JSON and Picked::JSON shape the result for output.
 */
#include "desktop/internal/pagepick/pick.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>

#include "internal/base/json.h"
#include "internal/base/random.h"

namespace varnel::desktop::pagepick {

const Error kErrPickEnded = Error::Sentinel("browser: the pick ended without an element");

namespace {

struct layoutViewport {
  double pageX = 0, pageY = 0, clientWidth = 0, clientHeight = 0;
};
VARNEL_RECORD(layoutViewport, FIELD(pageX), FIELD(pageY), FIELD(clientWidth), FIELD(clientHeight));
struct layoutMetrics {
  layoutViewport cssLayoutViewport;
};
VARNEL_RECORD(layoutMetrics, FIELD(cssLayoutViewport));
struct shotData {
  std::string data;
};
VARNEL_RECORD(shotData, FIELD(data));

// A JSON string also serves as a JavaScript string literal, so a quote or backslash in the mode
// cannot end it early.
std::string quoted(std::string_view s) { return boost::json::serialize(boost::json::value(s)); }

std::optional<std::pair<int64_t, int64_t>> pngSize(const std::string& png) {
  // A PNG starts with an 8-byte signature and the IHDR chunk, with width at offset 16 and height
  // at 20, four bytes each; hence the 24.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0)
    return std::nullopt;
  auto be = [&](size_t at) {
    // The cast to uint8_t keeps bytes above 127 from turning negative, and 64 bits leave room for
    // the shift by 24. Bytes 0, 0, 6, 64 give 1600.
    return int64_t(uint8_t(png[at])) << 24 | int64_t(uint8_t(png[at + 1])) << 16 |
           int64_t(uint8_t(png[at + 2])) << 8 | int64_t(uint8_t(png[at + 3]));
  };
  return std::pair{be(16), be(20)};
}

std::optional<Image> picture(const Context& ctx, PickTabs& tabs, const std::string& thread,
                             const std::string& tab, const Pick& pick) {
  // The destructor sends the unmask expression on each return below, failed or not. ending has a
  // context of its own, so this also works when ctx has run out.
  struct unmasked {
    PickTabs& t;
    const std::string& th;
    const std::string& tb;
    ~unmasked() { ending(t, th, tb, kUnmaskExpression); }
  } unmask{tabs, thread, tab};
  Result<RawJson> m = tabs.CDP(ctx, tab, "Page.getLayoutMetrics", "{}");
  if (!m) return std::nullopt;
  Result<layoutMetrics> lm = DecodeJson<layoutMetrics>(m->text);
  if (!lm) return std::nullopt;
  const layoutViewport& v = lm->cssLayoutViewport;
  if (v.clientWidth < 1 || v.clientHeight < 1) return std::nullopt;
  Crop clip{v.pageX, v.pageY, v.clientWidth, v.clientHeight};
  // Element rectangles are relative to the viewport but the clip is in page coordinates, so the
  // scroll offset is added after cropping. A marked-up page is taken as the whole viewport.
  if (pick.kind != "markup") {
    std::vector<Rect> rects;
    for (const Element& e : pick.elements) rects.push_back(e.rect);
    clip = cropOf(rects, v.clientWidth, v.clientHeight);
    clip.x += v.pageX;
    clip.y += v.pageY;
  }
  double scale = 1;
  // The first shot reveals the real pixel width, which can exceed the CSS width on a dense screen.
  // At 3200 pixels the scale drops to 0.5 and the second shot comes out near 1600; if it is still
  // too wide, there is no picture.
  for (int shot = 0; shot < 2; shot++) {
    boost::json::object p{{"format", "png"},
                          {"clip", boost::json::object{{"x", clip.x},
                                                       {"y", clip.y},
                                                       {"width", clip.width},
                                                       {"height", clip.height},
                                                       {"scale", scale}}}};
    Result<RawJson> got = tabs.CDP(ctx, tab, "Page.captureScreenshot", boost::json::serialize(p));
    if (!got) return std::nullopt;
    Result<shotData> d = DecodeJson<shotData>(got->text);
    if (!d) return std::nullopt;
    Result<std::string> png = Base64Decode(d->data);
    if (!png) return std::nullopt;
    auto size = pngSize(*png);
    if (!size) return std::nullopt;
    if (size->first <= kMaxPictureWidth)
      return Image{.data = Bytes(std::move(*png)), .width = size->first, .height = size->second};
    scale *= kMaxPictureWidth / static_cast<double>(size->first);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// An element without a source says so with null, as the window reads it.
void nullSource(boost::json::object& element) {
  if (!element.contains("source")) element["source"] = nullptr;
}

}  // namespace

std::string Answer::JSON() const {
  // Encoded and parsed again so that the null sources and the image can be added to the object.
  Result<boost::json::value> top = ParseJson(EncodeJson(pick));
  if (!top || !top->is_object()) return "{}";
  if (auto* list = top->as_object().if_contains("elements"); list && list->is_array()) {
    for (auto& e : list->as_array())
      if (e.is_object()) nullSource(e.as_object());
  }
  if (image) {
    Result<boost::json::value> img = ParseJson(EncodeJson(*image));
    if (img) top->as_object()["image"] = std::move(*img);
  }
  return boost::json::serialize(*top);
}

Picked Picked::Of(const Answer& a) {
  return {a.pick.url, a.pick.title, a.pick.elements.empty() ? Element{} : a.pick.elements.front()};
}

std::string Picked::JSON() const {
  boost::json::object out{{"url", url}, {"title", title}};
  Result<boost::json::value> e = ParseJson(EncodeJson(element));
  if (e && e->is_object()) {
    // Element has no url or title of its own, so the merge overwrites neither.
    for (auto& kv : e->as_object()) out[kv.key()] = kv.value();
  }
  nullSource(out);
  return boost::json::serialize(out);
}

std::string pickExpression(std::string_view script, std::string_view mode) {
  return "(" + std::string(script) + ")(" + quoted(mode) + ")";
}

Crop cropOf(const std::vector<Rect>& rects, double width, double height) {
  const Crop whole{0, 0, width, height};
  if (rects.empty()) return whole;
  double l = INFINITY, t = INFINITY, r = -INFINITY, b = -INFINITY;
  for (const Rect& x : rects) {
    l = std::min(l, double(x.x));
    t = std::min(t, double(x.y));
    r = std::max(r, double(x.x + x.width));
    b = std::max(b, double(x.y + x.height));
  }
  l = std::max(0.0, l - 12);
  t = std::max(0.0, t - 12);
  r = std::min(width, r + 12);
  b = std::min(height, b + 12);
  // For {100, 100, 50, 20} the edges are 88, 88, 162 and 132, giving 74 by 44. A box at x 2000 in
  // a viewport 1000 wide gives 1988 and 1000, a negative width, and falls back to the viewport.
  if (r - l < 1 || b - t < 1) return whole;
  return Crop{l, t, r - l, b - t};
}

void ending(PickTabs& tabs, const std::string& thread, const std::string& tab, const char* expression) {
  if (!tabs.Has(thread, tab)) return;
  // Starts from Background because the caller's context may already be over, as it is after a
  // timed-out pick.
  ScopedContext ctx(WithTimeout(Context::Background(), kEndingTime));
  (void)tabs.CDP(ctx, tab, "Runtime.evaluate",
                 boost::json::serialize(boost::json::object{{"expression", expression}}));
}

Result<Answer> RunPick(const Context& ctx, PickTabs& tabs, std::string_view script, const std::string& thread,
                       const std::string& tab, const std::string& mode) {
  TRY(tabs.Has(thread, tab));
  tabs.PersonActed(tab);
  // awaitPromise holds the command open until the script's promise settles, and returnByValue
  // brings the result as JSON instead of an object handle.
  const std::string params =
      boost::json::serialize(boost::json::object{{"expression", pickExpression(script, mode)},
                                                 {"returnByValue", true},
                                                 {"awaitPromise", true},
                                                 {"userGesture", true}});
  Result<RawJson> got = tabs.CDP(ctx, tab, "Runtime.evaluate", params);
  // Checked before the reply, because the script may still be waiting in the page and needs
  // cancelling. A result that arrived at the last moment is discarded too.
  if (ctx.Done()) {
    ending(tabs, thread, tab, kCancelExpression);
    return Fail(kErrPickEnded);
  }
  if (!got) {
    // The browser's own "no such tab" and "no window" errors stay as they
    // are (the window may go while the person picks).
    if (tabs.Passed(got.error())) return Fail(got.error());
    if (Status still = tabs.Has(thread, tab); !still) return Fail(still.error());
    return Fail(kErrPickEnded);
  }
  Result<boost::json::value> v = ParseJson(got->text);
  if (!v || !v->is_object() || v->as_object().contains("exceptionDetails")) return Fail(kErrPickEnded);
  const boost::json::value* result = v->as_object().if_contains("result");
  const boost::json::value* value =
      result && result->is_object() ? result->as_object().if_contains("value") : nullptr;
  if (!value || value->is_null()) return Fail(kErrPickEnded);
  Result<Pick> pick = DecodeJson<Pick>(boost::json::serialize(*value));
  if (!pick) return Fail(kErrPickEnded);
  // The kind comes from the mode asked for, not from the page. The page's screenshot is emptied
  // because Tidy copies that field unchanged.
  pick->kind = mode == "markup" ? "markup" : "elements";
  pick->screenshot.clear();
  Answer a{.pick = pick->Tidy()};
  // Uses the tidied pick, so the crop is computed from clamped rectangles. The mode single gets no
  // picture.
  if (mode == "elements" || mode == "markup") a.image = picture(ctx, tabs, thread, tab, a.pick);
  return a;
}

}  // namespace varnel::desktop::pagepick
