// The device tools on iOS simulators: settings through `simctl ui` and the
// settings program simax, notifications, permissions and the location
// through simctl, and the app in front with its elements from simview's
// accessibility answer.
#include <fmt/format.h>

#include "internal/base/record.h"
#include "internal/base/text.h"
#include "internal/devices/errors.h"
#include "internal/devices/simulator/ios.h"

namespace varnel::devices::simulator {
namespace {

// The home screen's bundle id. push compares against it, so bundleFromLaunchctl has to return
// exactly this spelling.
constexpr std::string_view kSpringBoard = "com.apple.springboard";
constexpr std::string_view kErrOpenApp = "devices: open the app first, or give its bundle id";
constexpr std::string_view kErrNoApp = "devices: no app is in front";
constexpr std::string_view kErrNoHelper =
    "devices: the simulator helper is not running, so its elements cannot be read";
constexpr std::string_view kErrAskItself =
    "devices: simulators let the app ask for notifications itself; reset all permissions to have it ask again";
constexpr std::string_view kWarnSilentSimax = "devices: the simulator settings tool did not answer";

// The services `simctl privacy` takes, by the same names.
constexpr std::string_view kPrivacyServices[] = {"microphone",    "photos",   "contacts",        "calendar",
                                                 "reminders",     "location", "location-always", "motion",
                                                 "media-library", "siri"};

// A text size setting to the simulator's content size.
constexpr std::pair<std::string_view, std::string_view> kContentSizes[] = {{"small", "small"},
                                                                           {"default", "large"},
                                                                           {"large", "extra-extra-large"},
                                                                           {"xlarge", "accessibility-large"}};

// The settings simax carries out, by the settings key.
constexpr std::pair<std::string_view, std::string_view> kSimaxKeys[] = {
    {"reduce_motion", "reduce-motion"}, {"reduce_transparency", "reduce-transparency"},
    {"show_borders", "show-borders"},   {"voiceover", "voiceover"},
    {"color_filter", "color-filter"},   {"liquid_glass", "liquid-glass"}};

std::optional<std::string_view> simaxKey(std::string_view key) {
  for (auto [k, program] : kSimaxKeys) {
    if (k == key) return program;
  }
  return std::nullopt;
}

// The notification, its keys in sorted order as the record declares them.
struct pushAlert {
  std::string body;
  std::string title;
};
// An empty title is left out of the JSON: {"body":"Hi"} rather than a blank title.
VARNEL_RECORD(pushAlert, FIELD(body), FIELD_OMIT(title));
struct pushAps {
  pushAlert alert;
  std::string sound;
};
VARNEL_RECORD(pushAps, FIELD(alert), FIELD(sound));
struct pushPayload {
  pushAps aps;
};
VARNEL_RECORD(pushPayload, FIELD(aps));

Error fixed(std::string_view t) { return Error(std::string(t)); }

// Gives a borrowed screen back on every way out.
struct released {
  // A reference, so the guard has to be declared after the screenRef it releases and is destroyed
  // before it.
  screenRef& ref;
  ~released() {
    if (ref.release) ref.release();
  }
};

}  // namespace

// Each size this gives is read back by textSizeOf as the same setting: "large" becomes
// "extra-extra-large", which reads as "large". An unknown setting gives "".
std::string contentSizeOf(std::string_view textSize) {
  for (auto [setting, size] : kContentSizes) {
    if (setting == textSize) return std::string(size);
  }
  return "";
}

// Several content sizes fold into one setting, so a size chosen outside these tools can still get
// a name. The simulator's "large" is the setting "default", not "large". An unknown size gives "",
// and settings then leaves text_size out.
std::string textSizeOf(std::string_view contentSize) {
  if (contentSize == "large" || contentSize == "medium") return "default";
  if (contentSize == "small" || contentSize == "extra-small") return "small";
  if (contentSize == "extra-large" || contentSize == "extra-extra-large" ||
      contentSize == "extra-extra-extra-large") {
    return "large";
  }
  if (contentSize.starts_with("accessibility")) return "xlarge";
  return "";
}

// Finds the line whose first field is the pid and turns its label, the third field, into a bundle
// id. Fields are split on runs of blanks, so tabs and spaces both work. nullopt means no usable
// line has that pid.
std::optional<std::string> bundleFromLaunchctl(std::string_view list, int pid) {
  const std::string want = std::to_string(pid);
  while (!list.empty()) {
    const size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    std::vector<std::string_view> f;
    for (std::string_view rest = line;;) {
      const size_t start = rest.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = rest.find_first_of(" \t\r");
      f.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    // The header's "PID" and the "-" of a job that is not running never equal a number, so they
    // drop out here along with short lines.
    if (f.size() <= 2 || f[0] != want) continue;
    std::string_view label = f[2];
    if (label.starts_with("UIKitApplication:")) {
      label.remove_prefix(std::string_view("UIKitApplication:").size());
      // "UIKitApplication:com.example.shop[4f2a][rb-legacy]" gives "com.example.shop". Without a
      // bracket find returns npos and substr keeps the whole rest.
      return std::string(label.substr(0, label.find('[')));
    }
    if (label == "com.apple.SpringBoard") return std::string(kSpringBoard);
    return std::string(label);
  }
  return std::nullopt;
}

// Runs the settings program inside the simulator through `simctl spawn`. A failure to get its path
// comes back as the status, so callers handle one kind of error.
CmdOutput ios::simax(const Context& ctx, const std::string& udid, const std::vector<std::string>& words) {
  auto path = helper_.simax(ctx);
  if (!path) return {.out = {}, .status = Fail(path.error())};
  std::vector<std::string> args = {"spawn", udid, *path};
  args.insert(args.end(), words.begin(), words.end());
  return simctl(ctx, std::move(args));
}

// Whatever cannot be read is left out of the answer instead of failing the call. The first three
// settings come from simctl, the rest from one simax status.
Settings ios::settings(const Context& ctx, const std::string& udid) {
  Settings out;
  auto ui = [&](const char* what) -> std::string {
    CmdOutput r = simctl(ctx, {"ui", udid, what});
    return r.status ? std::string(TrimSpace(r.out)) : std::string();
  };
  if (std::string a = ui("appearance"); a == "light" || a == "dark") out["appearance"] = a;
  if (std::string size = textSizeOf(ui("content_size")); !size.empty()) out["text_size"] = size;
  if (std::string c = ui("increase_contrast"); c == "enabled" || c == "disabled") {
    out["increase_contrast"] = c == "enabled" ? "on" : "off";
  }
  CmdOutput status = simax(ctx, udid, {"status"});
  if (!status.status) {
    o_.Log->Warn(kWarnSilentSimax, {{"err", status.status.error()}});
    return out;
  }
  auto parsed = DecodeJson<std::map<std::string, std::string>>(TrimSpace(status.out));
  if (!parsed) return out;
  for (auto [key, program] : kSimaxKeys) {
    // simax names its settings with dashes, so "reduce-motion" is stored as "reduce_motion".
    if (auto it = parsed->find(std::string(program)); it != parsed->end()) out[std::string(key)] = it->second;
  }
  return out;
}

// Picks the program by key. Three keys go to simctl, two of them with the value put into its
// words; the keys in kSimaxKeys go to simax with the value unchanged. An unknown key fails before
// anything runs.
Status ios::set(const Context& ctx, const std::string& udid, const std::string& key,
                const std::string& value) {
  CmdOutput r;
  if (key == "appearance") {
    r = simctl(ctx, {"ui", udid, "appearance", value});
  } else if (key == "increase_contrast") {
    r = simctl(ctx, {"ui", udid, "increase_contrast", value == "on" ? "enabled" : "disabled"});
  } else if (key == "text_size") {
    r = simctl(ctx, {"ui", udid, "content_size", contentSizeOf(value)});
  } else if (auto program = simaxKey(key)) {
    r = simax(ctx, udid, {"set", std::string(*program), value});
  } else {
    return Fail(fixed(kErrNoSetting));
  }
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: the setting did not change"));
  return OkStatus();
}

Result<axAnswer> ios::accessibilityOnce(const Context& ctx, const std::string& udid, helperScreen& s,
                                        bool retried) {
  const std::string text = TRY(s.accessibility(ctx));
  auto answer = DecodeJson<axAnswer>(text);
  if (!answer) return Fail(Wrap(answer.error(), "devices: the simulator's answer could not be read"));
  // An empty answer without an error is asked for once more after switching apps' accessibility
  // on. retried stops a further round, so an app that truly shows nothing returns its empty list.
  // If the switch fails, the first answer stands.
  if (answer->error.empty() && answer->elements.empty() && !retried) {
    // Apps show no elements while apps' accessibility is off (VoiceOver
    // turned off switches it off too).
    if (simax(ctx, udid, {"set", "app-accessibility", "on"}).status)
      return accessibilityOnce(ctx, udid, s, true);
  }
  // "No app is in front" becomes "devices: no app is in front".
  if (!answer->error.empty()) return Fail(Error(std::string(kPrefix) + lowerFirst(answer->error)));
  return std::move(*answer);
}

// Borrows the screen through open for one question and gives it back on return, also when it turns
// out not to be a helperScreen, the kind that can answer.
Result<axAnswer> ios::accessibility(const Context& ctx, const std::string& udid, const screenOpener& open) {
  screenRef ref = TRY(open(ctx));
  released give{ref};
  auto* h = dynamic_cast<helperScreen*>(ref.s.get());
  if (!h) return Fail(fixed(kErrNoHelper));
  return accessibilityOnce(ctx, udid, *h, false);
}

Result<std::string> ios::bundleOf(const Context& ctx, const std::string& udid, int64_t pid) {
  // Checked before the cast to int and before the listing, so an answer without an app runs no
  // command.
  if (pid <= 0) return Fail(fixed(kErrNoApp));
  CmdOutput r = simctl(ctx, {"spawn", udid, "launchctl", "list"});
  if (!r.status) return Fail(r.status.error());
  if (auto b = bundleFromLaunchctl(r.out, int(pid))) return std::move(*b);
  return Fail(fixed(kErrNoApp));
}

Result<Foreground> ios::foreground(const Context& ctx, const std::string& udid, const screenOpener& open) {
  axAnswer a = TRY(accessibility(ctx, udid, open));
  std::string app = TRY(bundleOf(ctx, udid, a.pid));
  return Foreground{.app = std::move(app), .name = std::move(a.name)};
}

// Unlike in foreground, a pid with no known bundle is no failure here: app stays empty and the
// elements are returned all the same.
Result<Elements> ios::elements(const Context& ctx, const std::string& udid, const screenOpener& open) {
  axAnswer a = TRY(accessibility(ctx, udid, open));
  auto app = bundleOf(ctx, udid, a.pid);
  return Elements{.app = app ? std::move(*app) : std::string(),
                  .name = std::move(a.name),
                  .elements = std::move(a.elements)};
}

Status ios::terminate(const Context& ctx, const std::string& udid, const std::string& app) {
  CmdOutput r = simctl(ctx, {"terminate", udid, app});
  if (!r.status) return Fail(Wrap(r.status.error(), "devices: the app was not stopped (is it running?)"));
  return OkStatus();
}

// Without an app in the call the one in front is used. Failing to find it and finding the home
// screen give the same error, since neither names an app to send to.
Status ios::push(const Context& ctx, const std::string& udid, const ToolCall& call,
                 const screenOpener& open) {
  std::string app = call.app;
  if (app.empty()) {
    auto front = foreground(ctx, udid, open);
    if (!front || front->app.empty() || front->app == kSpringBoard) return Fail(fixed(kErrOpenApp));
    app = front->app;
  }
  const pushPayload payload{.aps = {.alert = {.body = call.text, .title = call.title}, .sound = "default"}};
  // "-" has simctl read the payload from its standard input, so no file is needed.
  CmdOutput r = simctl(ctx, {"push", udid, app, "-"}, EncodeJson(payload));
  if (r.status) return OkStatus();
  // Matched on simctl's text, as in "Notification was not authorized"; any other wording falls
  // through to the general error.
  if (r.status.error().message().find("not authorized") != std::string::npos) {
    return Failf("devices: {} has not allowed notifications; open it and allow them first", app);
  }
  return Fail(Wrap(r.status.error(), "devices: the notification was not sent"));
}

// The service is checked against the list first, so a refused one never reaches simctl.
// Notifications get an error of their own because there is another way: the app asks again after a
// reset.
Status ios::permission(const Context& ctx, const std::string& udid, const ToolCall& call) {
  bool known = false;
  for (std::string_view s : kPrivacyServices) known = known || s == call.service;
  if (!known) {
    if (call.service == "notifications") return Fail(fixed(kErrAskItself));
    return Failf("devices: a simulator has no {} permission", call.service);
  }
  std::vector<std::string> words = {"privacy", udid, call.action, call.service};
  if (!call.app.empty()) words.push_back(call.app);
  return simctl(ctx, std::move(words)).status;
}

// Runs one tool by name. TRY returns the first error to the caller; tools with nothing to report
// give an empty toolResult. open is passed on only to push, foreground and elements.
Result<toolResult> ios::tool(const Context& ctx, const std::string& id, const ToolCall& call,
                             const screenOpener& open) {
  const std::string& n = call.name;
  if (n == "set") {
    TRY(set(ctx, id, call.key, call.value));
    // Read back after the change, so the caller sees what the simulator holds and not just what
    // was asked for.
    return toolResult{settings(ctx, id)};
  }
  if (n == "settings") return toolResult{settings(ctx, id)};
  if (n == "push") {
    TRY(push(ctx, id, call, open));
    return toolResult{};
  }
  if (n == "launch") {
    TRY(launch(ctx, id, call.app));
    return toolResult{};
  }
  // A failed terminate is ignored, since the app may not be running; only launch decides the
  // result.
  if (n == "relaunch") {
    (void)terminate(ctx, id, call.app);
    TRY(launch(ctx, id, call.app));
    return toolResult{};
  }
  if (n == "terminate") {
    TRY(terminate(ctx, id, call.app));
    return toolResult{};
  }
  if (n == "open_url") {
    TRY(openURL(ctx, id, call.url));
    return toolResult{};
  }
  if (n == "location") {
    // Six decimals: 52.52 and 13.405 become "52.520000,13.405000".
    TRY(simctl(ctx, {"location", id, "set",
                     fmt::format("{:.6f},{:.6f}", call.lat.value_or(0), call.lng.value_or(0))})
            .status);
    return toolResult{};
  }
  if (n == "location_clear") {
    TRY(simctl(ctx, {"location", id, "clear"}).status);
    return toolResult{};
  }
  if (n == "permission") {
    TRY(permission(ctx, id, call));
    return toolResult{};
  }
  if (n == "foreground") return toolResult{TRY(foreground(ctx, id, open))};
  if (n == "elements") return toolResult{TRY(elements(ctx, id, open))};
  return Fail(fixed(kErrNoTool));
}

}  // namespace varnel::devices::simulator
