// The simulator helper programs: `simview`, which shows one booted
// simulator's screen and takes its touches, keys and buttons, and `simax`,
// which reads and changes accessibility settings inside a simulator. Both
// travel with the core as Objective-C text and are compiled with the
// person's own Xcode the first time they are needed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"
#include "internal/devices/exec.h"
#include "internal/devices/screen.h"
#include "internal/devices/video.h"

namespace varnel::devices {
struct Options;
}

namespace varnel::devices::simulator {

inline constexpr std::string_view kErrOutside = "devices: that point is outside the screen";
inline constexpr std::string_view kErrNoButton = "devices: this device has no such button";
inline constexpr std::string_view kErrNotFound = "devices: the simulator's screen was not found in time";
inline constexpr std::string_view kErrNoElements =
    "devices: the simulator did not say what is on its screen in time";

// Where Apple's tools are; tests point them at stand-ins.
struct Paths {
  std::string Xcrun = "/usr/bin/xcrun";
  std::string XcodeSelect = "/usr/bin/xcode-select";
  std::string Plutil = "/usr/bin/plutil";
};

// The embedded sources.
std::string_view simviewSource();
std::string_view simaxSource();

// One frame of simview's standard output.
struct helperFrame {
  static constexpr size_t kHeader = 16;
  static constexpr uint32_t kMostData = 16u << 20;
  uint32_t width = 0;
  uint32_t height = 0;
  char kind = 0;
  // A video frame's ('K' or 'D') begins with its kind, as the viewers get
  // it; any other frame's is its bytes alone.
  std::string data;
};

// Reads simview's frames from a descriptor through one 64 KiB buffer.
class frameReader {
 public:
  static constexpr size_t kBuffer = 64 * 1024;
  explicit frameReader(int fd) : fd_(fd), buf_(new char[kBuffer]) {}
  // The next whole frame; false at the end of the stream, on a read error
  // or on a length above kMostData.
  bool read(helperFrame& f);

 private:
  bool fill(char* to, size_t n);
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t at_ = 0;
  size_t end_ = 0;
};

class helperScreen;

class helper {
 public:
  static constexpr Duration kReadyWithin = seconds(15);

  helper(const Options& o, Paths paths);

  Result<std::string> developerDir(const Context& ctx);
  // The path of a simview built for this developer folder, built if needed.
  Result<std::string> binary(const Context& ctx, const std::string& developerDir) VARNEL_EXCLUDES(mu_);
  Result<std::string> simax(const Context& ctx) VARNEL_EXCLUDES(mu_);
  // Starts simview for one simulator and waits until it found the screen.
  Result<std::shared_ptr<helperScreen>> start(const Context& ctx, const std::string& udid);

 private:
  // Builds one program under mu_: the name's digest covers the source,
  // `extra` and the compiler's version line.
  struct build {
    std::string_view source;
    std::string sourceName;
    std::string prefix;
    std::string extra;
    std::vector<std::string> version;
    std::vector<std::string> compile;
    std::string_view failure;
  };
  Result<std::string> find(const Context& ctx, const build& b, bool remember) VARNEL_REQUIRES(mu_);

  const std::string dir_;
  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<devices::Exec> exec_;
  const Clock& clock_;
  const Paths paths_;
  Mutex mu_;
  std::string path_ VARNEL_GUARDED_BY(mu_);
};

// One running simview seen as a device screen.
class helperScreen final : public screen,
                           public keyboard,
                           public buttons,
                           public videoScreen,
                           public std::enable_shared_from_this<helperScreen> {
 public:
  static constexpr Duration kCloseWait = seconds(2);
  static constexpr Duration kAnswerWithin = seconds(10);
  static constexpr size_t kLongestLine = 64 * 1024;

  struct token {};
  helperScreen(const token&, std::shared_ptr<Proc> p, std::shared_ptr<Logger> log, const Clock& clock);
  // Takes over a started program and starts reading it.
  static std::shared_ptr<helperScreen> make(std::shared_ptr<Proc> p, std::shared_ptr<Logger> log,
                                            const Clock& clock);
  ~helperScreen() override;

  void close() override;
  const Latch& ended() const override { return f_.done(); }
  Result<Frame> next(const Context& ctx, uint64_t after) override;
  std::pair<int, int> size() const override VARNEL_EXCLUDES(mu_);
  Status touch(std::string_view phase, double x, double y) override;
  screenAbilities abilities() override { return {.keys = this, .buttons_ = this, .video = this}; }

  Status key(int usage, bool shift) override;
  Status paste() override;
  Status button(std::string_view name) override;
  Status orient(int code) override;
  std::shared_ptr<videoSub> watchVideo(const videoWant& want) override;

  Result<std::string> accessibility(const Context& ctx) VARNEL_EXCLUDES(amu_);
  void applyVideo(bool on, videoWant want) VARNEL_EXCLUDES(vmu_);
  std::string lastError() const VARNEL_EXCLUDES(mu_);
  // Writes one command line.
  Status send(std::string_view line) VARNEL_EXCLUDES(wmu_);

  const Latch& ready() const { return ready_; }
  // Closed once the error stream was read to its end.
  const Latch& errDone() const { return errDone_; }
  // Closed once the program ended; null once it was let go.
  std::shared_ptr<Proc> proc() const VARNEL_EXCLUDES(wmu_);

  // Lock order: the video hub's lock, then vmu_, then wmu_; amu_ before
  // wmu_; mu_ is never held while writing or publishing.
 private:
  void readFrames();
  void readErrors();
  // After the frame reader stopped: the program is stopped and every
  // descriptor of it let go, then the frames end.
  void stopped() VARNEL_EXCLUDES(wmu_);

  const std::shared_ptr<Logger> log_;
  const Clock& clock_;
  frames f_;
  std::shared_ptr<videoHub> video_;

  mutable Mutex wmu_;
  std::shared_ptr<Proc> p_ VARNEL_GUARDED_BY(wmu_);

  Mutex vmu_;
  int side_ VARNEL_GUARDED_BY(vmu_) = -1;

  Mutex amu_;
  Queue<std::string> axReply_{1};

  mutable Mutex mu_;
  int w_ VARNEL_GUARDED_BY(mu_) = 0;
  int h_ VARNEL_GUARDED_BY(mu_) = 0;
  std::string problem_ VARNEL_GUARDED_BY(mu_);
  Latch ready_;
  Latch errDone_;

  // The frame reader owns the error reader: it joins it once the program
  // is gone.
  std::thread out_;
  std::thread err_;
  std::once_flag closed_;
};

}  // namespace varnel::devices::simulator
