/*
 * Carries out the manager's requests on iOS Simulators by running `xcrun simctl` and wrapping its
 * failures in a readable sentence. Maker gives the manager New, which builds the back-end only
 * once the tools are found. Commands then go through simctl(), while live pictures, keys and
 * buttons go through a screen opened by the helper, so typing may need both. The orientation of
 * each simulator is the state these methods share: press writes it, shutdown forgets it, and
 * screen and turn read it, under mu_.
 */
#include "internal/devices/simulator/ios.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/devices/apps.h"
#include "internal/devices/errors.h"
#include "internal/devices/keys.h"
#include "internal/devices/log_readers.h"
#include "internal/devices/poll_screen.h"

namespace varnel::devices::simulator {
namespace {

// A state without a name here, such as "Creating", reads as off, and so does a missing one.
std::string stateOf(std::string_view s) {
  if (s == "Booted") return std::string(kOn);
  if (s == "Booting") return std::string(kBooting);
  if (s == "Shutting Down") return std::string(kStopping);
  return std::string(kOff);
}

// A missing key and a value that is not a string both give "", so callers have one case to check.
std::string text(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The next step of "rotate": portrait, landscape left, landscape right.
int rotated(int code) {
  // The cycle is 1, 4, 3 and back to 1. Code 2 is not part of it and goes to 1.
  switch (code) {
    case 1:
      return 4;
    case 4:
      return 3;
    default:
      return 1;
  }
}

}  // namespace

std::string runtimeName(std::string_view identifier) {
  const size_t dot = identifier.rfind('.');
  std::string_view last = dot == std::string_view::npos ? identifier : identifier.substr(dot + 1);
  // Only the first dash parts name from version: "iOS-18-2" gives "iOS" and "18-2", then "iOS
  // 18.2". Without a dash, as in "xrOS", the last part is returned as it is.
  const size_t dash = last.find('-');
  if (dash == std::string_view::npos) return std::string(last);
  std::string rest(last.substr(dash + 1));
  std::replace(rest.begin(), rest.end(), '-', '.');
  return std::string(last.substr(0, dash)) + " " + rest;
}

// The first match wins, so the order counts: a type holding both "ipad" and "tv" is a tablet.
std::string kindOf(std::string_view deviceType) {
  const std::string t = lowerASCII(deviceType);
  if (t.find("ipad") != std::string::npos) return "tablet";
  if (t.find("watch") != std::string::npos) return "watch";
  if (t.find("tv") != std::string::npos) return "tv";
  if (t.find("iphone") != std::string::npos || t.find("ipod") != std::string::npos) return "phone";
  return "";
}

// paths_ is declared before helper_, so it is copied before paths is moved from. Swapping the two
// members would break that.
ios::ios(const Options& o, Paths paths) : o_(o), paths_(paths), helper_(o, std::move(paths)) {}

CmdOutput ios::simctl(const Context& ctx, std::vector<std::string> words,
                      const std::optional<std::string>& input) {
  words.insert(words.begin(), "simctl");
  return o_.Exec->Output(ctx, input, paths_.Xcrun, words);
}

// A simulator that was never turned counts as 1, portrait.
int ios::orientation(const std::string& udid) const {
  auto it = orientation_.find(udid);
  return it == orientation_.end() || it->second < 1 ? 1 : it->second;
}

Result<std::vector<Device>> ios::list(const Context& ctx) {
  CmdOutput r = simctl(ctx, {"list", "-j", "devices", "available"});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: the iOS Simulators could not be listed"));
  auto parsed = ParseJson(r.out);
  auto unexpected = [](std::string why) {
    return Fail(Wrap(Error(std::move(why)), "devices: simctl said something unexpected"));
  };
  if (!parsed) return unexpected(parsed.error().message());
  if (!parsed->is_object()) return unexpected("the list is not an object");
  const auto* runtimes = parsed->as_object().if_contains("devices");
  // A missing or null "devices" gives an empty list; another type fails the whole call.
  if (runtimes && !runtimes->is_object() && !runtimes->is_null())
    return unexpected("devices is not an object");

  std::vector<std::pair<std::string, std::string>> typed;  // id, device type
  std::vector<Device> out;
  if (runtimes && runtimes->is_object()) {
    std::vector<std::string> keys;
    for (const auto& kv : runtimes->as_object()) keys.emplace_back(kv.key());
    // Sorting makes the order independent of simctl's. It compares text, so "iOS-17-5" comes
    // before "iOS-18-2", but "iOS-9-3" would come after both.
    std::sort(keys.begin(), keys.end());
    for (const std::string& runtime : keys) {
      const auto& sims = runtimes->as_object().at(runtime);
      if (sims.is_null()) continue;
      if (!sims.is_array()) return unexpected("a runtime's devices are not a list");
      for (const auto& s : sims.as_array()) {
        if (!s.is_object()) return unexpected("a device is not an object");
        const auto& o = s.as_object();
        const auto* avail = o.if_contains("isAvailable");
        const std::string udid = text(o, "udid");
        // Only an explicit false hides a device; without the field it is listed. An entry without
        // a udid is dropped, as no command could name it.
        if ((avail && avail->is_bool() && !avail->as_bool()) || udid.empty()) continue;
        const std::string type = text(o, "deviceTypeIdentifier");
        out.push_back({.id = std::string(kIOS) + ":" + udid,
                       .name = text(o, "name"),
                       .platform = std::string(kIOS),
                       .os = runtimeName(runtime),
                       .state = stateOf(text(o, "state")),
                       .kind = kindOf(type)});
        typed.emplace_back(out.back().id, type);
      }
    }
  }
  // typed and out grow together, so index i is the same device in both. Outlines come last, so a
  // malformed list fails before simShape is called.
  for (size_t i = 0; i < out.size(); ++i) out[i].shape = simShape(ctx, typed[i].second);
  return out;
}

Status ios::boot(const Context& ctx, const std::string& id) {
  auto [wait, cancel] = WithTimeout(ctx, kBootWithin, *o_.Clock);
  // With -b, bootstatus starts the simulator if needed and then waits until it is up, hence the
  // long limit.
  CmdOutput r = simctl(wait, {"bootstatus", id, "-b"});
  cancel();
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: the simulator did not start"));
  return OkStatus();
}

Status ios::shutdown(const Context& ctx, const std::string& id) {
  {
    MutexLock lock(mu_);
    // Forgotten even if the command below fails. The lock ends with this block, so a slow simctl
    // does not hold up turn().
    orientation_.erase(id);
  }
  CmdOutput r = simctl(ctx, {"shutdown", id});
  // Stopping a simulator that is already off counts as success, and simctl tells this case only by
  // its message.
  if (!r.status && r.status.error().message().find("current state: Shutdown") == std::string::npos) {
    return Fail(Wrap(r.status.error(), "devices: the simulator did not stop"));
  }
  return OkStatus();
}

Result<std::string> ios::screenshot(const Context& ctx, const std::string& id) {
  // A folder of our own, so no one else can have placed the file first.
  const std::string dir = TRY(MakePrivateTempDir("varnel-shot-"));
  struct removeDir {
    std::string d;
    ~removeDir() {
      std::error_code ec;
      // The error_code form does not throw for a failed removal, which matters in a destructor.
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{dir};
  const std::string file = dir + "/shot.png";
  TRY(WriteFileAtomic(file, ""));
  CmdOutput r = simctl(ctx, {"io", id, "screenshot", "--type=png", file});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: no screenshot"));
  auto png = ReadFile(file);
  if (!png) return Fail(Wrap(png.error(), "devices: no screenshot"));
  return std::move(*png);
}

Result<std::shared_ptr<devices::screen>> ios::screen(const Context& ctx, const std::string& id) {
  auto started = helper_.start(ctx, id);
  if (!started) {
    o_.Log->Warn(kErrHelperMissing, {{"err", started.error()}});
    // The lambda keeps a bare this, so the back-end must outlive the screen.
    return std::shared_ptr<devices::screen>(
        newPollScreen([this, id](const Context& c) { return screenshot(c, id); }, {}, *o_.Clock));
  }
  int code = 1;
  {
    // The code is copied out so that mu_ is not held while it is sent. The result of sending is
    // dropped: the screen is returned either way.
    MutexLock lock(mu_);
    code = orientation(id);
  }
  (void)(*started)->orient(code);
  return std::shared_ptr<devices::screen>(std::move(*started));
}

Status ios::typeText(const Context& ctx, const std::string& id, const std::shared_ptr<devices::screen>& s,
                     const std::string& text) {
  keyboard* keys = s ? s->abilities().keys : nullptr;
  if (!keys) return Fail(sentence(kErrNoTouches));
  std::optional<std::string> saved;
  Status result = OkStatus();
  // Runs go out in order and the first failure ends the loop, but not the method: the pasteboard
  // still has to be put back.
  for (const typed& run : splitTyped(text)) {
    if (run.plain) {
      for (const hid& k : hidKeys(run.text)) {
        result = keys->key(k.usage, k.shift);
        if (!result) break;
      }
      if (!result) break;
      continue;
    }
    // Read once, before the first pbcopy; a second read would save our own text. If the read
    // fails, "" is what gets restored.
    if (!saved) {
      CmdOutput before = simctl(ctx, {"pbpaste", id});
      saved = before.status ? before.out : std::string();
    }
    CmdOutput put = simctl(ctx, {"pbcopy", id}, run.text);
    if (!put.status) {
      result = Fail(Wrap(put.status.error(), "devices: the text could not be typed"));
      break;
    }
    result = keys->paste();
    if (!result) break;
  }
  // The pause lets the app read the pasteboard before it changes again. Both steps use the
  // background context, so a cancelled caller still gets the old text back, and the time limit
  // keeps this from hanging.
  if (saved) {
    (void)o_.Clock->Sleep(Context::Background(), kRestoreAfter);
    auto [limit, cancel] = WithTimeout(Context::Background(), kRestoreWithin, *o_.Clock);
    (void)simctl(limit, {"pbcopy", id}, *saved);
    cancel();
  }
  return result;
}

Status ios::press(const Context& ctx, const std::string& id, const std::shared_ptr<devices::screen>& s,
                  const std::string& button) {
  // Opening SpringBoard shows the home screen, so this button works without a screen, unlike lock
  // and rotate.
  if (button == "home") {
    CmdOutput r = simctl(ctx, {"launch", id, "com.apple.springboard"});
    return r.status;
  }
  if (button != "lock" && button != "rotate") {
    return Fail(Error::WithCause(
        std::string(kErrNoButton) +
            " (an iPhone has home, lock and rotate; to go back, use the app's own back button)",
        sentence(kErrNoButton)));
  }
  buttons* b = s ? s->abilities().buttons_ : nullptr;
  if (!b) return Fail(sentence(kErrNoTouches));
  if (button == "lock") return b->button("lock");
  int code = 1;
  {
    MutexLock lock(mu_);
    code = rotated(orientation(id));
    // Stored before sending and kept if sending fails. Without buttons the method has already
    // returned, so nothing changes.
    orientation_[id] = code;
  }
  return b->orient(code);
}

// Maps the orientation code to a turn from 0 to 3: 1 gives 0, 4 gives 1, and 2 and 3 stay as they
// are.
int ios::turn(const std::string& id) {
  MutexLock lock(mu_);
  switch (orientation(id)) {
    case 2:
      return 2;
    case 3:
      return 3;
    case 4:
      return 1;
    default:
      return 0;
  }
}

Status ios::launch(const Context& ctx, const std::string& id, const std::string& app) {
  CmdOutput r = simctl(ctx, {"launch", id, app});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: the app did not open"));
  return OkStatus();
}

Status ios::openURL(const Context& ctx, const std::string& id, const std::string& address) {
  CmdOutput r = simctl(ctx, {"openurl", id, address});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: the address did not open"));
  return OkStatus();
}

Status ios::install(const Context& ctx, const std::string& id, const std::string& path) {
  // The kind is checked first, so a relative path to an .ipa is told about the kind, not the path.
  if (!builtApp(path)) return Fail(sentence(kErrNotApp));
  if (!path.starts_with("/")) return Fail(sentence(kErrNotWhole));
  CmdOutput r = simctl(ctx, {"install", id, path});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: the app was not installed"));
  return OkStatus();
}

Result<std::string> ios::logs(const Context& ctx, const std::string& id, const std::string& app, int) {
  return iosLogs(ctx, *o_.Exec, paths_.Xcrun, id, app);
}

// Absence is a null result, not an error. The file check comes first because it runs no command;
// xcode-select then names the developer folder, which must itself hold simctl, as xcrun alone does
// not prove that.
std::unique_ptr<backend> New(const Options& o, const Paths& paths) {
  if (!o.Exec->Exists(paths.Xcrun)) return nullptr;
  auto [wait, cancel] = WithTimeout(Context::Background(), ios::kSelectWithin, *o.Clock);
  CmdOutput r = o.Exec->Output(wait, std::nullopt, paths.XcodeSelect, {"-p"});
  cancel();
  if (!r.status) return nullptr;
  // The printed path ends in a newline, which would spoil the path built from it.
  const std::string dev(TrimSpace(r.out));
  if (dev.empty() || !o.Exec->Exists(dev + "/usr/bin/simctl")) return nullptr;
  return std::make_unique<ios>(o, paths);
}

backendMaker Maker(Paths paths) {
  // paths is captured by value because make may run long after Maker has returned.
  return {.platform = std::string(kIOS), .make = [paths](const Options& o) { return New(o, paths); }};
}

}  // namespace varnel::devices::simulator
