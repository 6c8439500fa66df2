// The Android back-end: emulators of the Android SDK and the person's own
// phones, driven through `adb` and `emulator`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/devices/android_tools.h"
#include "internal/devices/device.h"
#include "internal/devices/manager.h"
#include "internal/devices/poll_screen.h"

namespace varnel::devices::androidsdk {

inline constexpr std::string_view kErrNoEmulator =
    "devices: the Android SDK has no emulator; install it with Android Studio's SDK Manager";
inline constexpr std::string_view kErrNotFinished = "devices: the emulator did not finish starting in time";
inline constexpr std::string_view kErrPlainText =
    "devices: Android emulators only take plain English letters, digits and signs this way";
inline constexpr std::string_view kErrNotApk = "devices: give the whole path of an .apk";
inline constexpr std::string_view kErrNoScrcpy = "devices: no scrcpy here";
inline constexpr std::string_view kErrNoServer = "devices: scrcpy's server is not there";
inline constexpr std::string_view kErrGoneNow =
    "devices: that phone is not connected any more; connect it again (a cable, or wireless debugging)";
inline constexpr std::string_view kErrOutside = "devices: that point is outside the screen";
inline constexpr std::string_view kErrNoButton = "devices: this device has no such button";
inline constexpr std::string_view kNoteUnauthorized =
    "Allow debugging on the phone: unlock it and press Allow when it asks.";

// One line of adb's device list.
struct attachedKind {
  bool phone = false;
  std::string link;
  std::string state;
};
using attachedMap = std::map<std::string, attachedKind>;

// A phone's rotation settings before its first turn.
struct rotation {
  std::string autoRotate;
  std::string user;
};

// Quotes one word for the device's shell.
std::string shellQuote(std::string_view word);
std::set<std::string> parseSerials(std::string_view value);
std::string linkOf(std::string_view serial);
std::optional<Shape> parseDisplayShape(std::string_view dump);
std::string launcherActivity(std::string_view resolved, std::string_view app);
std::map<std::string, std::string> readINI(const std::string& path);
std::string avdTitle(const std::map<std::string, std::string>& ini, const std::string& name);
std::string avdSystem(const std::map<std::string, std::string>& ini);
std::string avdKind(const std::map<std::string, std::string>& ini);
// The options' environment reader, else the process environment's.
std::function<std::string(const std::string&)> getenvOf(const Options& o);
// The first `<dir>/<name>` that exists along the PATH the options give;
// empty when none does.
std::string onPath(const Options& o, const std::string& name);

// The SDK folders to search, in order.
std::vector<std::string> sdkDirs(const std::function<std::string(const std::string&)>& getenv,
                                 const std::string& home, std::string_view system = "darwin");

class android final : public backend, public toolRunner, public logReader, public androidShell {
 public:
  static constexpr Duration kBootWithin = seconds(180);
  static constexpr Duration kBootPoll = seconds(2);
  static constexpr Duration kLaunchRetry = seconds(2);
  static constexpr Duration kCommandLimit = seconds(10);
  static constexpr Duration kServerBlock = minutes(10);
  static constexpr Duration kTapLongest = milliseconds(500);
  static constexpr double kTapFarthest = 0.02;

  // Finds or fetches the scrcpy server file.
  using serverFinder = std::function<Result<std::string>(const Context&)>;

  struct paths {
    std::string adb;
    std::string emulator;
    std::string avdHome;
  };
  android(const Options& o, paths p, std::set<std::string> only, serverFinder server);

  Status boot(const Context& ctx, const std::string& id) override;
  Status install(const Context& ctx, const std::string& id, const std::string& path) override;
  Status launch(const Context& ctx, const std::string& id, const std::string& app) override;
  Result<std::vector<Device>> list(const Context& ctx) override;
  Status openURL(const Context& ctx, const std::string& id, const std::string& address) override;
  Status press(const Context& ctx, const std::string& id, const std::shared_ptr<devices::screen>& s,
               const std::string& button) override;
  Result<std::shared_ptr<devices::screen>> screen(const Context& ctx, const std::string& id) override;
  Result<std::string> screenshot(const Context& ctx, const std::string& id) override;
  Status shutdown(const Context& ctx, const std::string& id) override;
  Status typeText(const Context& ctx, const std::string& id, const std::shared_ptr<devices::screen>& s,
                  const std::string& text) override;
  backendAbilities abilities() override { return {.tools = this, .logs = this}; }

  // The device tools (android_tools.h).
  Result<toolResult> tool(const Context& ctx, const std::string& id, const ToolCall& call,
                          const screenOpener& open) override;
  Result<std::string> logs(const Context& ctx, const std::string& id, const std::string& app,
                           int lines) override;

  // Runs adb with the words.
  CmdOutput run(const Context& ctx, std::vector<std::string> words);
  CmdOutput adb(const Context& ctx, const std::vector<std::string>& args) override { return run(ctx, args); }
  // One device shell command: the words quoted one by one and joined.
  CmdOutput shell(const Context& ctx, const std::string& serial,
                  const std::vector<std::string>& words) override;
  bool may(const std::string& serial) const { return only_.empty() || only_.contains(serial); }

  Result<attachedMap> attached(const Context& ctx);
  Result<std::map<std::string, std::string>> emulators(const Context& ctx, const attachedMap& att);
  Result<std::vector<std::string>> avds(const Context& ctx);
  Result<std::string> serial(const Context& ctx, const std::string& local) override;
  Result<std::string> phoneSerial(const Context& ctx, const std::string& local);
  Device phone(const Context& ctx, const std::string& serial, const std::string& link,
               const std::string& state) VARNEL_EXCLUDES(pmu_);
  std::optional<Shape> shapeOf(const Context& ctx, const std::string& serial) VARNEL_EXCLUDES(pmu_);
  Status turnPhone(const Context& ctx, const std::string& serial) VARNEL_EXCLUDES(pmu_);
  void giveBack(const std::string& serial) VARNEL_EXCLUDES(pmu_);
  Result<std::string> scrcpyServerPath(const Context& ctx) VARNEL_EXCLUDES(smu_);
  const Clock& clock() const { return *o_.Clock; }
  devices::Exec& execs() const { return *o_.Exec; }
  const std::string& adbPath() const { return p_.adb; }

 private:
  Status key(const Context& ctx, const std::string& serial, int code);

  const Options o_;
  const paths p_;
  const std::set<std::string> only_;
  const serverFinder server_;

  Mutex smu_;
  std::string serverAt_ VARNEL_GUARDED_BY(smu_);
  std::optional<MonoTime> serverErr_ VARNEL_GUARDED_BY(smu_);

  Mutex pmu_;
  std::map<std::string, Device> phones_ VARNEL_GUARDED_BY(pmu_);
  std::map<std::string, std::optional<Shape>> shapes_ VARNEL_GUARDED_BY(pmu_);
  std::map<std::string, rotation> rotated_ VARNEL_GUARDED_BY(pmu_);
};

// Turns a polled screen's touches into `input` taps and swipes.
class gesture {
 public:
  gesture(android* a, std::string serial, std::function<std::pair<int, int>()> size)
      : a_(a), serial_(std::move(serial)), size_(std::move(size)) {}
  Status touch(std::string_view phase, double x, double y) VARNEL_EXCLUDES(mu_);

 private:
  android* const a_;
  const std::string serial_;
  const std::function<std::pair<int, int>()> size_;
  Mutex mu_;
  bool down_ VARNEL_GUARDED_BY(mu_) = false;
  double x0_ VARNEL_GUARDED_BY(mu_) = 0, y0_ VARNEL_GUARDED_BY(mu_) = 0;
  double x_ VARNEL_GUARDED_BY(mu_) = 0, y_ VARNEL_GUARDED_BY(mu_) = 0;
  MonoTime at_ VARNEL_GUARDED_BY(mu_){};
};

// Which scrcpy server file is accepted and where it is fetched (scrcpy.h).
struct scrcpyPins;

// The back-end when adb is found, else none. With the system's own runner
// its screens come from the scrcpy server file that `pins` accept, the
// built-in ones when none are given; with any other runner, from
// screenshots.
std::unique_ptr<backend> New(const Options& o);
std::unique_ptr<backend> New(const Options& o, const scrcpyPins& pins);
backendMaker Maker();
backendMaker Maker(const scrcpyPins& pins);

}  // namespace varnel::devices::androidsdk
