/*
 * Runs one thread that takes screenshots, turns the changed ones into JPEG frames and waits
 * between captures. Readers get the frames from the shared store, while touches go straight to the
 * tap function and can cut the wait short. Closing cancels the context first, then waits for the
 * thread, then reports the close.
 */
#include "internal/devices/poll_screen.h"

#include <system_error>

#include "internal/base/random.h"
#include "internal/devices/image.h"

namespace varnel::devices {

// Defined only here, so code elsewhere cannot construct a token, though the constructor is public
// for make_shared.
struct pollScreen::token {};

pollScreen::pollScreen(const token&, captureFunc capture, tapFunc tap, const Clock& clock,
                       std::function<void()> closed)
    : capture_(std::move(capture)),
      tap_(std::move(tap)),
      clock_(clock),
      closed_by_(std::move(closed)),
      ctx_(Context::Background()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

std::shared_ptr<pollScreen> newPollScreen(captureFunc capture, tapFunc tap, const Clock& clock,
                                          std::function<void()> closed) {
  auto s = std::make_shared<pollScreen>(pollScreen::token{}, std::move(capture), std::move(tap), clock,
                                        std::move(closed));
  try {
    // The thread gets a raw pointer: a shared one would keep the screen alive, and the destructor
    // that stops the thread would never run.
    s->task_ = std::thread([p = s.get()] { p->poll(); });
  } catch (const std::system_error&) {
    s->f_.end(Error(std::string(kErrScreenGone)));
  }
  return s;
}

pollScreen::~pollScreen() { close(); }

void pollScreen::close() {
  // Cancelling must come before the join, or the loop would have no reason to stop.
  cancel_();
  std::call_once(closed_, [this] {
    if (task_.joinable()) {
      // A thread cannot join itself, so a close made from the polling thread detaches it.
      if (task_.get_id() == std::this_thread::get_id()) {
        task_.detach();
      } else {
        task_.join();
      }
    }
    if (closed_by_) closed_by_();
  });
  // Changes nothing if the loop has already recorded why it ended.
  f_.end(std::nullopt);
}

Status pollScreen::touch(std::string_view phase, double x, double y) {
  if (!tap_) return Fail(Error(std::string(kErrNoTouches)));
  Status st = tap_(phase, x, y);
  if (phase == "up") wake_.Notify();
  return st;
}

void pollScreen::poll() {
  Duration interval = kFirstInterval;
  int failures = 0;
  std::string shown;  // the digest of the last picture put
  auto tick = std::make_shared<Signal>();
  for (;;) {
    Result<std::string> png = capture_(ctx_);
    // Checked before the result, so a capture cut off by close is not counted as a failure.
    if (ctx_.Done()) break;
    if (!png) {
      if (++failures >= kFailuresToEnd) {
        f_.end(Error(std::string(kErrScreenGone)));
        return;
      }
    } else {
      failures = 0;
      std::string digest = Sha256Hex(*png);
      if (digest == shown) {
        // A still picture waits 100, 200, 400, 800 and then 1000 ms, as 1600 is over the limit.
        interval = std::min<Duration>(interval * 2, kLongestInterval);
      } else {
        shown = std::move(digest);
        // A picture that cannot be decoded is dropped without a word.
        if (auto jpeg = shrink(*png, kQuality, kScale))
          f_.put(std::move(jpeg->jpeg), jpeg->width, jpeg->height);
        interval = kFirstInterval;
      }
    }
    (void)tick->TryTake();
    // The callback shares ownership of the signal, so a late firing still finds it alive.
    std::unique_ptr<Timer> timer = clock_.AfterFunc(interval, [tick] { tick->Notify(); });
    Result<size_t> woke = WaitAny(ctx_, {tick.get(), &wake_});
    timer->Stop();
    if (!woke) break;
    if (*woke == 1) {
      (void)wake_.TryTake();
      interval = kFirstInterval;
    }
  }
  f_.end(std::nullopt);
}

}  // namespace varnel::devices
