// A screen made of screenshots, for devices whose live picture feed cannot
// start: it captures, skips pictures that did not change, and backs off
// while the screen stands still.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/devices/screen.h"

namespace varnel::devices {

inline constexpr std::string_view kErrNoTouches = "devices: this device takes no touches here";

// One PNG screenshot of the device, bounded by the screen's own context.
using captureFunc = std::function<Result<std::string>(const Context&)>;
// A touch (phase, x, y) passed on to the device.
using tapFunc = std::function<Status(std::string_view, double, double)>;

class pollScreen final : public screen {
 public:
  static constexpr Duration kFirstInterval = milliseconds(100);
  static constexpr Duration kLongestInterval = seconds(1);
  static constexpr int kFailuresToEnd = 3;
  static constexpr int kQuality = 60;
  static constexpr double kScale = 0.5;

  ~pollScreen() override;

  void close() override;
  const Latch& ended() const override { return f_.done(); }
  Result<Frame> next(const Context& ctx, uint64_t after) override { return f_.next(ctx, after); }
  std::pair<int, int> size() const override { return f_.size(); }
  // Without a tap function: kErrNoTouches. An "up" asks for a fresh picture
  // at once.
  Status touch(std::string_view phase, double x, double y) override;

  struct token;
  pollScreen(const token&, captureFunc capture, tapFunc tap, const Clock& clock,
             std::function<void()> closed);

 private:
  friend std::shared_ptr<pollScreen> newPollScreen(captureFunc, tapFunc, const Clock&, std::function<void()>);
  void poll();

  const captureFunc capture_;
  const tapFunc tap_;
  const Clock& clock_;
  const std::function<void()> closed_by_;
  frames f_;
  Context ctx_;
  CancelFunc cancel_;
  Signal wake_;
  std::thread task_;
  std::once_flag closed_;
};

// Makes the screen and starts its polling task; `tap` may be empty.
// `closed`, when given, runs once as the screen closes, after its task
// ended.
std::shared_ptr<pollScreen> newPollScreen(captureFunc capture, tapFunc tap, const Clock& clock = RealClock(),
                                          std::function<void()> closed = {});

}  // namespace varnel::devices
