// Live device screens: the contract every screen kind fulfils, and the
// latest-frame store the kinds share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"

namespace varnel::devices {

inline constexpr std::string_view kErrScreenGone =
    "devices: the device's screen is gone; it may have stopped";

// One picture of a screen. The JPEG may be smaller than the device picture
// it shows (Width by Height); users scale it to that size.
struct Frame {
  std::string JPEG;
  int Width = 0;
  int Height = 0;
  uint64_t Seq = 0;
};

struct videoWant;
class videoSub;

// Typing on a screen that takes keys (the simulator helper's).
class keyboard {
 public:
  virtual Status key(int usage, bool shift) = 0;
  virtual Status paste() = 0;

 protected:
  ~keyboard() = default;
};

// Hardware buttons and orientation.
class buttons {
 public:
  virtual Status button(std::string_view name) = 0;
  virtual Status orient(int code) = 0;

 protected:
  ~buttons() = default;
};

// A screen whose picture is also an H.264 stream.
class videoScreen {
 public:
  virtual std::shared_ptr<videoSub> watchVideo(const videoWant& want) = 0;

 protected:
  ~videoScreen() = default;
};

// What a screen offers beyond the contract; absent abilities are null.
struct screenAbilities {
  keyboard* keys = nullptr;
  buttons* buttons_ = nullptr;
  videoScreen* video = nullptr;
};

class screen {
 public:
  virtual ~screen() = default;
  // Ends the screen and frees what it holds.
  virtual void close() = 0;
  // Closed once the screen has ended; stays closed.
  virtual const Latch& ended() const = 0;
  // The latest frame with Seq above `after`, waiting for one if needed.
  virtual Result<Frame> next(const Context& ctx, uint64_t after) = 0;
  // Of the latest frame; 0, 0 before the first.
  virtual std::pair<int, int> size() const = 0;
  // One touch: phase "down", "move" or "up"; x and y fractions of the
  // picture from its top left.
  virtual Status touch(std::string_view phase, double x, double y) = 0;
  virtual screenAbilities abilities() { return {}; }
};

// The latest-frame store: only the newest frame is kept, so a slow reader
// skips frames and never sees a backlog.
class frames {
 public:
  // Stores a new latest frame with the next Seq and wakes every reader.
  void put(std::string jpeg, int width, int height) VARNEL_EXCLUDES(mu_);
  // The first call records why the screen ended and closes `done`.
  void end(std::optional<Error> err) VARNEL_EXCLUDES(mu_);
  std::pair<int, int> size() const VARNEL_EXCLUDES(mu_);
  // As the contract's next; `nudge` runs each time the reader has to wait.
  Result<Frame> next(const Context& ctx, uint64_t after, const std::function<void()>& nudge = {})
      VARNEL_EXCLUDES(mu_);
  const Latch& done() const { return done_; }

 private:
  mutable Mutex mu_;
  std::condition_variable fresh_;
  Frame latest_ VARNEL_GUARDED_BY(mu_);
  bool ended_ VARNEL_GUARDED_BY(mu_) = false;
  std::optional<Error> err_ VARNEL_GUARDED_BY(mu_);
  Latch done_;
};

// A borrowed shared screen, given back by `release` (at most once).
struct screenRef {
  std::shared_ptr<devices::screen> s;
  std::function<void()> release;
};

}  // namespace varnel::devices
