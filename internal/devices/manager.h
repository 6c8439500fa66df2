// The device manager: one per running core, the centre every device user
// goes through (live viewers, agents' MCP tools, the device host for other
// computers, the desktop's watchers). It owns one back-end per platform
// present on this Mac, keeps a short-lived list of all devices in a stable
// order, marks devices that are starting or stopping, forwards operations
// to the right back-end, and holds the shared screens, the use control,
// the owner and this computer's device choices.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/workers.h"
#include "internal/devices/address.h"
#include "internal/devices/changes.h"
#include "internal/devices/device.h"
#include "internal/devices/exec.h"
#include "internal/devices/holds.h"
#include "internal/devices/local.h"
#include "internal/devices/rights.h"
#include "internal/devices/screen.h"
#include "internal/devices/tool.h"
#include "internal/devices/viewer.h"

namespace varnel::net {
class Router;
}

namespace varnel::devices {

inline constexpr std::string_view kErrNoPlatform =
    "devices: this computer has neither Xcode nor the Android SDK";
inline constexpr std::string_view kErrNoDevice =
    "devices: there is no such device on this computer; list them with device_list";
inline constexpr std::string_view kErrBusy =
    "devices: this device is starting or stopping; try again in a moment";
inline constexpr std::string_view kErrOwnPhone =
    "devices: Varnel does not turn off a person's own phone; pick another device to stop watching it";
inline constexpr std::string_view kErrNotRunning =
    "devices: this device is not running; start it first (device_boot)";

struct Options;

// Makes a platform's back-end, or none when its tools are missing.
struct backendMaker {
  std::string platform;
  std::function<std::unique_ptr<backend>(const Options&)> make;
};

struct Options {
  // <profile folder>/devices: the back-ends keep their helper programs here.
  std::string Dir;
  // The process's default logger when null.
  std::shared_ptr<Logger> Log;
  // OS when null.
  std::shared_ptr<devices::Exec> Exec;
  // Each back-end reads the process environment when empty.
  std::function<std::string(const std::string&)> Getenv;
  // The user's home folder when empty.
  std::string Home;
  // How long a shared screen stays open after its last user lets go; 30 s
  // when 0.
  Duration Keep{0};

  // The back-end constructors, asked in order (iOS first, then Android).
  std::vector<backendMaker> Platforms;
  // The real clock when null.
  const varnel::Clock* Clock = nullptr;
  // The system's host name and interfaces when null.
  std::shared_ptr<const hostInfo> Host;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static constexpr Duration kListFresh = seconds(1);
  static constexpr Duration kDefaultKeep = seconds(30);

  static std::shared_ptr<Manager> New(Options o);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Attaches this computer's device choices and rechecks every viewer on
  // their changes.
  void SetLocal(std::shared_ptr<LocalStore> store) VARNEL_EXCLUDES(mu_);
  std::shared_ptr<LocalStore> Local() const VARNEL_EXCLUDES(mu_);
  bool Available() const { return !platforms_.empty(); }

  // Every device in display order: not off first, then by platform, then
  // by name, else as listed.
  Result<std::vector<Device>> List(const Context& ctx) VARNEL_EXCLUDES(mu_);
  Result<Device> Get(const Context& ctx, const std::string& id) VARNEL_EXCLUDES(mu_);
  // Clockwise quarter turns of the device's pictures; 0 but on iOS.
  int Turn(const std::string& id);
  // Raised after a busy mark is set or cleared.
  std::pair<std::shared_ptr<Signal>, std::function<void()>> Changes() { return notify_.subscribe(); }

  Status Boot(const Context& ctx, const std::string& id) VARNEL_EXCLUDES(mu_);
  Status Shutdown(const Context& ctx, const std::string& id) VARNEL_EXCLUDES(mu_);
  Result<std::string> Screenshot(const Context& ctx, const std::string& id) VARNEL_EXCLUDES(mu_);
  Status Type(const Context& ctx, const std::string& id, const std::string& text) VARNEL_EXCLUDES(mu_);
  Status Press(const Context& ctx, const std::string& id, const std::string& button) VARNEL_EXCLUDES(mu_);
  Status Launch(const Context& ctx, const std::string& id, const std::string& app) VARNEL_EXCLUDES(mu_);
  Status OpenURL(const Context& ctx, const std::string& id, const std::string& address) VARNEL_EXCLUDES(mu_);
  Status Install(const Context& ctx, const std::string& id, const std::string& path) VARNEL_EXCLUDES(mu_);

  // The device's shared screen, opened when none is; its release gives the
  // reference back, and the screen closes Keep after the last one.
  Result<screenRef> Screen(const Context& ctx, const std::string& id) VARNEL_EXCLUDES(mu_);
  // Closes every open screen; no keep timer fires after it.
  void Close() VARNEL_EXCLUDES(mu_);

  // Checks a device tool call, runs it on the device's back-end and notes
  // what it did in the device's event log; a failed call notes nothing.
  // `who` is "agent" or "person".
  Result<toolResult> Tool(const Context& ctx, const std::string& id, std::string_view who,
                          const ToolCall& call) VARNEL_EXCLUDES(mu_);
  // Adds an event to the device's log; it cannot fail.
  void NoteAs(const std::string& id, std::string_view who, std::string text, std::string publicText) {
    events_.note(id, who, std::move(text), std::move(publicText));
  }
  void Note(const std::string& id, std::string_view who, const std::string& text) {
    NoteAs(id, who, text, text);
  }
  // The device's events numbered after `after`, oldest first.
  std::vector<Event> Events(const std::string& id, uint64_t after) const { return events_.events(id, after); }
  uint64_t eventSeq() const { return events_.seq(); }
  std::pair<std::shared_ptr<Signal>, std::function<void()>> eventChanges() { return events_.changes(); }

  // Agents' view of a device: a JPEG turned upright whose longest side is
  // at most kAgentSide, and taps and swipes in that picture's pixels.
  static constexpr int kAgentSide = 1280;
  static constexpr int kAgentQuality = 80;
  static constexpr Duration kTapHold = milliseconds(60);
  static constexpr Duration kSwipeDefault = milliseconds(300);
  static constexpr Duration kSwipeLongest = seconds(5);
  static constexpr int kSwipeSteps = 12;
  static constexpr int kLogLines = 200;
  static constexpr int kLogMostLines = 1000;
  static constexpr size_t kLogMostBytes = 65536;
  struct agentShot {
    std::string jpeg;
    int width = 0;
    int height = 0;
  };
  Result<agentShot> AgentScreenshot(const Context& ctx, const std::string& id) VARNEL_EXCLUDES(mu_);
  Status AgentTap(const Context& ctx, const std::string& id, double x, double y) VARNEL_EXCLUDES(mu_);
  Status AgentSwipe(const Context& ctx, const std::string& id, double x1, double y1, double x2, double y2,
                    int64_t ms) VARNEL_EXCLUDES(mu_);
  // The end of the device's system log, of one app when `app` is given.
  Result<std::string> Logs(const Context& ctx, const std::string& id, const std::string& app, int lines)
      VARNEL_EXCLUDES(mu_);

  // Turns picture pixels into screen fractions.
  using pointFn = std::function<Result<std::pair<double, double>>(double x, double y)>;
  struct shot {
    int turns = 0;
    int width = 0;
    int height = 0;
  };
  // The picture space of a live screen.
  Result<shot> shotSize(const Context& ctx, const std::string& id, screen& s);
  // Runs `action` on the device's shared screen with a converter from the
  // agent's picture pixels.
  Status gesture(const Context& ctx, const std::string& id,
                 const std::function<Status(screen&, const pointFn&)>& action) VARNEL_EXCLUDES(mu_);
  // The finger path of a swipe, in screen fractions.
  Status swipe(const Context& ctx, screen& s, Duration d, std::pair<double, double> from,
               std::pair<double, double> to);

  // The paired user; rechecks every viewer when the id changes.
  void SetOwner(const std::string& userID, const std::string& name) VARNEL_EXCLUDES(ownerMu_);
  // Loads the ended-use file (devices-ended.json).
  void SetEndedFile(const std::string& path) { ctl_.loadEnded(path); }
  // Rechecks every viewer's rights after a change of choices or owner and
  // ends those whose rights changed.
  void LocalChanged() VARNEL_EXCLUDES(mu_);

  // Live viewers. Each returns when the viewer has ended: the reading
  // error, or a close error with kCloseViewer and the reason.
  Status StreamLocal(const Context& ctx, const std::string& computer, Conn& conn);
  // A relayed viewer without a grant: it may only watch.
  Status Stream(const Context& ctx, const std::string& computer, Conn& conn);
  Status StreamGrant(const Context& ctx, const std::string& computer, Conn& conn, const link::DeviceGrant& g,
                     bool here);
  Status stream(const Context& ctx, const std::string& computer, Conn& conn, const link::DeviceGrant* g,
                bool here, bool local);
  // Registers the window's device route, kLivePath, on its local server.
  void Routes(net::Router& mux, const std::string& computer);

  party viewerParty(const std::string& computer, const access& acc) VARNEL_EXCLUDES(ownerMu_);
  void addViewer(const std::shared_ptr<viewer>& v, const link::DeviceGrant* g, bool here)
      VARNEL_EXCLUDES(mu_);
  void dropViewer(const std::shared_ptr<viewer>& v) VARNEL_EXCLUDES(mu_);
  int64_t nextViewer() { return ++nextViewer_; }
  // The register's entry of one open viewer.
  struct watching {
    std::optional<link::DeviceGrant> grant;
    bool here = false;
    WallTime since{};
  };
  // The relayed viewers that pass `test`, in no fixed order.
  std::vector<std::shared_ptr<viewer>> streamsOf(
      const std::function<bool(const viewer&, const watching&)>& test) VARNEL_EXCLUDES(mu_);
  // Ends a person's use of a device (the holder's when `person` is empty);
  // `how` finishes the event log's note ("by the owner").
  Status End(const std::string& device, const std::string& person, const std::string& how);
  bool EndUse(const std::string& device) { return End(device, "", "at this computer").has_value(); }
  // Takes back a share passed on through `computer`, of one device or of
  // all when `device` is empty.
  void EndVia(const std::string& computer, const std::string& device);
  // Who watches the device through relayed viewers, one row per person.
  std::vector<link::DeviceHolder> watchers(const std::string& device) VARNEL_EXCLUDES(mu_);
  std::map<std::string, link::DeviceHolder> Holders() { return ctl_.all(); }
  std::pair<std::shared_ptr<Signal>, std::function<void()>> HolderChanges() { return ctl_.changes(); }
  // The devices held by anyone but the computer's own window, by name.
  std::vector<devices::InUse> InUse() VARNEL_EXCLUDES(mu_);

  // The rights of a party; reads the choices and the owner.
  Result<access> accessFor(const link::DeviceGrant* grant, bool here, bool local)
      VARNEL_EXCLUDES(mu_, ownerMu_);
  std::string ownerID() const VARNEL_EXCLUDES(ownerMu_);
  std::string ownerName() const VARNEL_EXCLUDES(ownerMu_);
  const Clock& clock() const { return *o_.Clock; }
  control& ctl() { return ctl_; }

  // Internal operations the package's other parts share.
  struct target {
    backend* b = nullptr;
    std::string platform;
    std::string local;  // the platform-local id
  };
  Result<target> split(const std::string& id) const;
  Result<target> on(const Context& ctx, const std::string& id) VARNEL_EXCLUDES(mu_);
  // Sets a busy mark; the function clears it.
  Result<std::function<void()>> mark(const std::string& id, std::string_view state) VARNEL_EXCLUDES(mu_);
  // Borrows an already open shared screen, never opening one (s is null
  // when none is open).
  screenRef openScreen(const std::string& id) VARNEL_EXCLUDES(mu_);
  void closeScreen(const std::string& id) VARNEL_EXCLUDES(mu_);

  // Lock order: this computer's choices (their io lock) before mu_; mu_
  // before ownerMu_ and the choices' state lock; the use control's lock and
  // mu_ are never held together; no lock is held while a back-end runs an
  // outside program.
 private:
  struct token {};

 public:
  Manager(const token&, Options o);

 private:
  struct shared {
    std::shared_ptr<devices::screen> s;
    int refs = 0;
    std::unique_ptr<Timer> timer;
  };

  Result<std::vector<Device>> read(const Context& ctx) VARNEL_EXCLUDES(mu_);
  void changed() VARNEL_EXCLUDES(mu_);
  void changedLocked() VARNEL_REQUIRES(mu_);
  screenRef inputScreen(const Context& ctx, const target& t, const std::string& id) VARNEL_EXCLUDES(mu_);
  screenRef refTo(const std::string& id, const std::shared_ptr<shared>& e) VARNEL_EXCLUDES(mu_);
  void release(const std::string& id, const std::shared_ptr<shared>& e) VARNEL_EXCLUDES(mu_);

  Options o_;
  // Constant after construction.
  std::map<std::string, std::unique_ptr<backend>, std::less<>> platforms_;

  mutable Mutex mu_;
  std::map<std::string, std::string> busy_ VARNEL_GUARDED_BY(mu_);
  std::optional<std::vector<Device>> listed_ VARNEL_GUARDED_BY(mu_);
  // The last list read, kept past its freshness for the names InUse shows.
  std::vector<Device> lastList_ VARNEL_GUARDED_BY(mu_);
  std::map<std::shared_ptr<viewer>, watching> viewers_ VARNEL_GUARDED_BY(mu_);
  std::atomic<int64_t> nextViewer_{0};
  MonoTime listedAt_ VARNEL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<shared>> screens_ VARNEL_GUARDED_BY(mu_);
  std::shared_ptr<LocalStore> local_ VARNEL_GUARDED_BY(mu_);
  bool closed_ VARNEL_GUARDED_BY(mu_) = false;
  notifier notify_;

  control ctl_;
  eventLog events_;

  mutable Mutex ownerMu_;
  std::string ownerUserID_ VARNEL_GUARDED_BY(ownerMu_);
  std::string ownerName_ VARNEL_GUARDED_BY(ownerMu_);

  // Closes screens whose keep time passed, off the clock's timer thread.
  Workers closers_;
};

// The agent's picture size of a w x h picture turned `turns` times.
std::pair<int, int> agentSize(int w, int h, int turns);
// The last `lines` lines of a log, at most `bytes` bytes, beginning with a
// whole line when it was cut.
std::string tailLines(std::string_view text, size_t lines, size_t bytes);

// An app's bundle id or package name: 1 to 255 bytes of ASCII letters,
// digits, ".", "-" and "_", at least one ".", not beginning with "-".
bool validAppID(std::string_view app);

}  // namespace varnel::devices
