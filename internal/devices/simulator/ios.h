// The iOS back-end: the simulators of the Xcode selected on this Mac,
// driven through `xcrun simctl`, with their live screens from simview.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/devices/device.h"
#include "internal/devices/manager.h"
#include "internal/devices/simulator/helper.h"
#include "internal/devices/tool.h"

namespace varnel::devices::simulator {

inline constexpr std::string_view kErrHelperMissing =
    "devices: the simulator helper is not there; the screen is shown by screenshots, without touches";
inline constexpr std::string_view kErrNotApp =
    "devices: give the path of a built .app for the simulator (from xcodebuild's products, for iphonesimulator)";
inline constexpr std::string_view kErrNotWhole = "devices: give the app's whole path";

// A mask's outline: its page size and the radius of its corners.
std::optional<Shape> maskShape(std::string_view pdf);

// "com.apple.CoreSimulator.SimRuntime.iOS-18-2" reads "iOS 18.2".
std::string runtimeName(std::string_view identifier);
// "phone", "tablet", "watch", "tv" or "".
std::string kindOf(std::string_view deviceType);

// A text size setting to the simulator's content size ("" for none), and
// a content size read back to the setting ("" when it maps to none).
std::string contentSizeOf(std::string_view textSize);
std::string textSizeOf(std::string_view contentSize);
// The bundle id of a process in `launchctl list` output.
std::optional<std::string> bundleFromLaunchctl(std::string_view list, int pid);

// simview's answer to "ax"; its width and height are not read.
struct axAnswer {
  std::string error;
  int64_t pid = 0;
  std::string name;
  std::vector<Element> elements;
};
VARNEL_RECORD(axAnswer, FIELD_OMIT(error), FIELD_OMIT(pid), FIELD_OMIT(name), FIELD(elements));

class ios final : public backend, public turner, public logReader, public toolRunner {
 public:
  static constexpr Duration kBootWithin = seconds(180);
  static constexpr Duration kSelectWithin = seconds(5);
  static constexpr Duration kRestoreAfter = milliseconds(300);
  static constexpr Duration kRestoreWithin = seconds(10);

  ios(const Options& o, Paths paths);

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
  backendAbilities abilities() override { return {.turns = this, .tools = this, .logs = this}; }
  int turn(const std::string& id) override VARNEL_EXCLUDES(mu_);
  // The last two minutes of the simulator's log; the caller keeps the last
  // lines of it.
  Result<std::string> logs(const Context& ctx, const std::string& id, const std::string& app,
                           int lines) override;

  // The simulator tools (tools.cc).
  Result<toolResult> tool(const Context& ctx, const std::string& id, const ToolCall& call,
                          const screenOpener& open) override;
  // What can be read of the settings; it never fails.
  Settings settings(const Context& ctx, const std::string& udid);
  Status set(const Context& ctx, const std::string& udid, const std::string& key, const std::string& value);
  // Runs the settings program inside the simulator.
  CmdOutput simax(const Context& ctx, const std::string& udid, const std::vector<std::string>& words);

  Result<axAnswer> accessibility(const Context& ctx, const std::string& udid, const screenOpener& open);
  Result<axAnswer> accessibilityOnce(const Context& ctx, const std::string& udid, helperScreen& s,
                                     bool retried);
  Result<Foreground> foreground(const Context& ctx, const std::string& udid, const screenOpener& open);
  Result<Elements> elements(const Context& ctx, const std::string& udid, const screenOpener& open);
  Result<std::string> bundleOf(const Context& ctx, const std::string& udid, int64_t pid);
  Status terminate(const Context& ctx, const std::string& udid, const std::string& app);

  // The outline of a device type, worked out once; none when it cannot be.
  std::optional<Shape> simShape(const Context& ctx, const std::string& deviceType) VARNEL_EXCLUDES(mu_);
  helper& helpers() { return helper_; }

 private:
  CmdOutput simctl(const Context& ctx, std::vector<std::string> words,
                   const std::optional<std::string>& input = std::nullopt);
  int orientation(const std::string& udid) const VARNEL_REQUIRES(mu_);
  Status push(const Context& ctx, const std::string& udid, const ToolCall& call, const screenOpener& open);
  Status permission(const Context& ctx, const std::string& udid, const ToolCall& call);

  const Options o_;
  const Paths paths_;
  helper helper_;

  mutable Mutex mu_;
  std::map<std::string, int> orientation_ VARNEL_GUARDED_BY(mu_);
  std::optional<std::map<std::string, std::string>> types_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::optional<Shape>> shapes_ VARNEL_GUARDED_BY(mu_);
};

// The back-end when Xcode's simulator tools are here, else none.
std::unique_ptr<backend> New(const Options& o, const Paths& paths = {});
// The manager's constructor entry for this platform.
backendMaker Maker(Paths paths = {});

}  // namespace varnel::devices::simulator
