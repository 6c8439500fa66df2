// What agents and other computers do to a device: pictures sized for a
// model, and touches given in the pixels of those pictures.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/devices/image.h"
#include "internal/devices/manager.h"

namespace varnel::devices {
namespace {

constexpr std::string_view kErrNoLog = "devices: this device's log cannot be read";

// The factor never exceeds 1, so a small picture is not enlarged. The 1 in the divisor keeps a 0×0
// size from dividing by zero.
double agentScale(int w0, int h0) {
  return std::min(1.0, double(Manager::kAgentSide) / std::max({w0, h0, 1}));
}

}  // namespace

// Gives the size after turning: an odd number of turns swaps the sides before scaling. With
// kAgentSide at 1280, 1179×2556 scales by about 0.5008 to 590×1280, the fraction being cut off. No
// side falls below 1.
std::pair<int, int> agentSize(int w, int h, int turns) {
  int w0 = turns % 2 ? h : w;
  int h0 = turns % 2 ? w : h;
  double s = agentScale(w0, h0);
  return {std::max(1, int(w0 * s)), std::max(1, int(h0 * s))};
}

Result<Manager::agentShot> Manager::AgentScreenshot(const Context& ctx, const std::string& id) {
  std::string png = TRY(Screenshot(ctx, id));
  auto img = decodePNG(png);
  if (!img) return Fail(Wrap(img.error(), "devices: the screenshot could not be read"));
  // An upright picture is used as it is: a copy of a phone's screen costs
  // as much as scaling it.
  const int turns = Turn(id);
  Image up = turns % 4 == 0 ? std::move(*img) : turnImage(*img, turns);
  double s = agentScale(up.width, up.height);
  // The picture is already upright here, so 0 turns are passed; the real count would swap its
  // sides a second time.
  auto [w, h] = agentSize(up.width, up.height, 0);
  Scaled out = TRY(encodeScaled(up, kAgentQuality, s));
  return agentShot{.jpeg = std::move(out.jpeg), .width = w, .height = h};
}

// Works out the size AgentScreenshot's picture would have without taking one, so touches are
// measured against the same pixels. A screen whose size is still 0 gets it from a frame.
Result<Manager::shot> Manager::shotSize(const Context& ctx, const std::string& id, screen& s) {
  auto [w, h] = s.size();
  if (w == 0 || h == 0) {
    Frame f = TRY(s.next(ctx, 0));
    w = f.Width;
    h = f.Height;
  }
  int t = Turn(id);
  auto [aw, ah] = agentSize(w, h, t);
  return shot{.turns = t, .width = aw, .height = ah};
}

// Runs action with the device's screen held open and a function that turns picture pixels into
// screen fractions. Once Screen has succeeded, every way out must call release, which is why the
// size error is handled by hand instead of with TRY.
Status Manager::gesture(const Context& ctx, const std::string& id,
                        const std::function<Status(screen&, const pointFn&)>& action) {
  TRY(on(ctx, id));
  screenRef ref = TRY(Screen(ctx, id));
  auto size = shotSize(ctx, id, *ref.s);
  if (!size) {
    ref.release();
    return Fail(size.error());
  }
  const double W = size->width, H = size->height;
  // C++ keeps the sign in %, so a negative count is brought into 0 to 3: -1 becomes 3.
  const int t = ((size->turns % 4) + 4) % 4;
  pointFn convert = [W, H, t](double x, double y) -> Result<std::pair<double, double>> {
    // Written as a negation so that NaN, which fails every comparison, is refused too. The far
    // edges count as inside and give the fraction 1.
    if (!(x >= 0 && y >= 0 && x <= W && y <= H)) {
      return Failf("devices: ({}, {}) is outside the screen, which is {}×{} pixels in device_screenshot", x,
                   y, W, H);
    }
    // The switch undoes the turn. With one turn, a quarter across and halfway down the picture
    // (0.25, 0.5) is (0.5, 0.75) on the unturned screen.
    double a = x / W, b = y / H;
    switch (t) {
      case 1:
        return std::pair{b, 1 - a};
      case 2:
        return std::pair{1 - a, 1 - b};
      case 3:
        return std::pair{1 - b, a};
      default:
        return std::pair{a, b};
    }
  };
  Status st = action(*ref.s, convert);
  ref.release();
  return st;
}

Status Manager::AgentTap(const Context& ctx, const std::string& id, double x, double y) {
  return gesture(ctx, id, [&](screen& s, const pointFn& convert) -> Status {
    auto [px, py] = TRY(convert(x, y));
    TRY(s.touch("down", px, py));
    // A wait cut short still lifts the finger; ctx's error is then returned in place of the lift's
    // result.
    bool waited = clock().Sleep(ctx, kTapHold);
    Status up = s.touch("up", px, py);
    if (!waited) return ctx.Err();
    return up;
  });
}

Status Manager::AgentSwipe(const Context& ctx, const std::string& id, double x1, double y1, double x2,
                           double y2, int64_t ms) {
  Duration d = ms <= 0 ? kSwipeDefault : ms >= 5000 ? kSwipeLongest : Duration(milliseconds(ms));
  return gesture(ctx, id, [&](screen& s, const pointFn& convert) -> Status {
    // Both ends are converted before the first touch, so a bad end point leaves the device
    // untouched.
    auto from = TRY(convert(x1, y1));
    auto to = TRY(convert(x2, y2));
    return swipe(ctx, s, d, from, to);
  });
}

Status Manager::swipe(const Context& ctx, screen& s, Duration d, std::pair<double, double> from,
                      std::pair<double, double> to) {
  TRY(s.touch("down", from.first, from.second));
  // Dividing in nanoseconds keeps the rounding loss below one nanosecond a step.
  const Duration step = std::chrono::duration_cast<std::chrono::nanoseconds>(d) / kSwipeSteps;
  for (int i = 1; i <= kSwipeSteps; ++i) {
    if (!clock().Sleep(ctx, step)) {
      // Lift the finger rather than leave it down on the device.
      (void)s.touch("up", from.first, from.second);
      return ctx.Err();
    }
    double f = double(i) / kSwipeSteps;
    TRY(s.touch("move", from.first + (to.first - from.first) * f,
                from.second + (to.second - from.second) * f));
  }
  return s.touch("up", to.first, to.second);
}

Result<std::string> Manager::Logs(const Context& ctx, const std::string& id, const std::string& app,
                                  int lines) {
  target t = TRY(on(ctx, id));
  if (!app.empty() && !validAppID(app)) {
    return Failf("devices: {} is not an app id; give one like com.example.app", Quote(app));
  }
  if (lines <= 0) lines = kLogLines;
  lines = std::min(lines, kLogMostLines);
  logReader* r = t.b->abilities().logs;
  if (!r) return Fail(Error(std::string(kErrNoLog)));
  std::string out = TRY(r->logs(ctx, t.local, app, lines));
  // The limits are applied to whatever the reader returned, and the byte limit is applied only
  // here.
  return tailLines(out, size_t(lines), kLogMostBytes);
}

std::string tailLines(std::string_view text, size_t lines, size_t bytes) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Walk back over `lines` line feeds: the kept lines begin after the last
  // one passed.
  size_t start = 0;
  // The index i is one past the character looked at, so it is also where the next line begins. For
  // "a\nb\nc" and 2 lines, the second feed from the end gives start 2 and keeps "b\nc".
  size_t seen = 0;
  for (size_t i = text.size(); i > 0; --i) {
    if (text[i - 1] == '\n' && ++seen == lines) {
      start = i;
      break;
    }
  }
  // With 0 lines the count above never matches and start would stay at 0, keeping everything.
  if (lines == 0) start = text.size();
  std::string_view kept = text.substr(start);
  if (kept.size() <= bytes) return std::string(kept);
  kept = kept.substr(kept.size() - bytes);
  // The cut may fall inside a line, so the text up to the first feed is dropped. A single line
  // longer than the limit has no feed and keeps its last bytes.
  if (size_t nl = kept.find('\n'); nl != std::string_view::npos) kept = kept.substr(nl + 1);
  return std::string(kept);
}

}  // namespace varnel::devices
