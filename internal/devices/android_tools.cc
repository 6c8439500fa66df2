/*
 * Carries out named tools on an Android device by running adb and shell commands and reading what
 * they print. androidTool finds the device's serial once, picks the helper by the tool's name and
 * wraps what it gives in a toolResult. Settings are written by androidSet and read back by
 * androidSettings, which share the tables that match option names to Android's values. The
 * elements on screen come from an XML dump that parseUIDump first builds into a tree and then
 * flattens into a list with positions as fractions of the screen. Nothing is kept between calls
 * but constant tables and compiled patterns.
 */
#include "internal/devices/android_tools.h"

#include <expat.h>

#include <charconv>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/text.h"

namespace varnel::devices {
namespace {

constexpr std::string_view kErrElements = "devices: the screen's elements could not be read";
// Bounds the list given back, not the walk: nodes after the limit are still visited, as one of
// them may name the app.
constexpr size_t kMostElements = 500;

Error fixed(std::string_view t) { return Error(std::string(t)); }

// A failed command reads as empty text, so callers cannot tell it from a command that printed
// nothing.
std::string trimmed(const CmdOutput& o) { return o.status ? std::string(TrimSpace(o.out)) : std::string(); }

// One service name may stand for several Android permissions, which are changed together: "photos"
// covers images and video.
struct permissionRow {
  std::string_view service;
  std::vector<std::string_view> perms;
};
const std::vector<permissionRow>& permissionTable() {
  static const std::vector<permissionRow> t = {
      {"camera", {"android.permission.CAMERA"}},
      {"microphone", {"android.permission.RECORD_AUDIO"}},
      {"photos", {"android.permission.READ_MEDIA_IMAGES", "android.permission.READ_MEDIA_VIDEO"}},
      {"contacts", {"android.permission.READ_CONTACTS", "android.permission.WRITE_CONTACTS"}},
      {"calendar", {"android.permission.READ_CALENDAR", "android.permission.WRITE_CALENDAR"}},
      {"location", {"android.permission.ACCESS_FINE_LOCATION", "android.permission.ACCESS_COARSE_LOCATION"}},
      {"location-always", {"android.permission.ACCESS_BACKGROUND_LOCATION"}},
      {"motion", {"android.permission.ACTIVITY_RECOGNITION"}},
      {"notifications", {"android.permission.POST_NOTIFICATIONS"}},
      {"media-library", {"android.permission.READ_MEDIA_AUDIO"}},
  };
  return t;
}

// The values written for each name. Reading does not look them up here but uses the ranges in
// androidTextSize, so each value must stay inside its own range there.
constexpr std::pair<std::string_view, std::string_view> kFontScales[] = {
    {"small", "0.85"}, {"default", "1.0"}, {"large", "1.15"}, {"xlarge", "1.3"}};
// Used in both directions: androidSet looks up the value by name, androidSettings the name by
// value.
constexpr std::pair<std::string_view, std::string_view> kDaltonizer[] = {
    {"grayscale", "0"}, {"red-green", "11"}, {"green-red", "12"}, {"blue-yellow", "13"}};
// Reducing motion writes all three, but androidSettings judges by animator_duration_scale alone.
constexpr std::string_view kAnimationScales[] = {"animator_duration_scale", "transition_animation_scale",
                                                 "window_animation_scale"};

Status run(const Context& ctx, androidShell& a, const std::string& s, std::vector<std::string> words) {
  CmdOutput o = a.shell(ctx, s, words);
  return o.status;
}

Status push(const Context& ctx, androidShell& a, const std::string& s, const ToolCall& c) {
  // An empty title is replaced by "Varnel"; the lower-case "varnel" is the notification's tag, the
  // same for each post.
  Status st = run(ctx, a, s,
                  {"cmd", "notification", "post", "-S", "bigtext", "-t", c.title.empty() ? "Varnel" : c.title,
                   "varnel", c.text});
  if (!st) return Fail(Wrap(st.error(), "devices: the notification was not posted"));
  return OkStatus();
}

Status location(const Context& ctx, androidShell& a, const std::string& s, const ToolCall& c) {
  // The emulator's "geo fix" takes longitude before latitude. A missing coordinate is sent as 0.
  CmdOutput o = a.adb(ctx, {"-s", s, "emu", "geo", "fix", fmt::format("{:.6f}", c.lng.value_or(0)),
                            fmt::format("{:.6f}", c.lat.value_or(0))});
  Status st = o.status;
  // The emulator's console reports a refusal as text beginning with KO while adb itself may
  // succeed, so the output is searched as well as the status.
  if (st && o.out.find("KO") != std::string::npos) st = Fail(Error(std::string(TrimSpace(o.out))));
  if (!st) return Fail(Wrap(st.error(), "devices: the location was not set"));
  return OkStatus();
}

// Changes each permission behind the service in turn and stops at the first real failure; those
// changed before it stay changed.
Status permission(const Context& ctx, androidShell& a, const std::string& s, const ToolCall& c) {
  const permissionRow* row = nullptr;
  for (const auto& r : permissionTable()) {
    if (r.service == c.service) row = &r;
  }
  if (!row) return Failf("devices: Android has no {} permission", c.service);
  if (c.app.empty()) return Fail(fixed(kErrAppID));
  for (std::string_view p : row->perms) {
    const std::string perm(p);
    CmdOutput o;
    // A reset takes the permission away and then clears the marks of the user's earlier choice, so
    // Android can ask again. The revoke's result is ignored; only clearing the flags decides
    // whether this step worked.
    if (c.action == "reset") {
      (void)run(ctx, a, s, {"pm", "revoke", c.app, perm});
      o = a.shell(ctx, s, {"pm", "clear-permission-flags", c.app, perm, "user-set", "user-fixed"});
    } else {
      o = a.shell(ctx, s, {"pm", c.action, c.app, perm});
    }
    if (o.status) continue;
    // pm says why above its stack trace, which the error's last lines
    // hold: the sentence is looked for in all it wrote.
    const std::string said = o.status.error().message() + "\n" + o.errOut + "\n" + o.out;
    // An app may declare only some of a service's permissions, and an Android version may lack
    // some of them. Those are skipped, so an app that asked for images but not video can still be
    // given "photos".
    if (said.find("has not requested") != std::string::npos ||
        said.find("Unknown permission") != std::string::npos) {
      continue;
    }
    return Fail(Wrap(o.status.error(), "devices: the permission did not change"));
  }
  return OkStatus();
}

// Reads the app's package from the window manager's dump, taking the first focus line that names a
// component.
Result<Foreground> foreground(const Context& ctx, androidShell& a, const std::string& s) {
  CmdOutput o = a.shell(ctx, s, {"dumpsys", "window"});
  if (!o.status) return Fail(o.status.error());
  // From "mCurrentFocus=Window{1a2b u0 com.example.app/.Main}" this takes com.example.app. The
  // slash is required, so a focused window without an activity does not match and the search goes
  // on to a later line.
  static const RE2 re(R"(m(?:CurrentFocus|FocusedApp)=\w+\{[^ ]+ (?:u\d+ )?([^/ }]+)/)");
  std::string app;
  if (!RE2::PartialMatch(o.out, re, &app)) return Fail(fixed("devices: no app is in front"));
  return Foreground{.app = app};
}

}  // namespace

// Maps a scale to the nearest named size by ranges, so values set elsewhere get a name too: 1.2 is
// "large". Text that is not wholly a number, such as the "null" printed for an unset setting,
// counts as "default".
std::string androidTextSize(std::string_view scale) {
  scale = TrimSpace(scale);
  double v = 0;
  auto [p, ec] = std::from_chars(scale.data(), scale.data() + scale.size(), v);
  if (ec != std::errc() || p != scale.data() + scale.size() || scale.empty()) return "default";
  if (v < 0.95) return "small";
  if (v < 1.1) return "default";
  if (v < 1.25) return "large";
  return "xlarge";
}

// Reports no failure: a setting that cannot be read gets its resting value, such as "off" or
// "none", except appearance, which is left out. Each value costs at least one command on the
// device.
Settings androidSettings(const Context& ctx, androidShell& a, const std::string& s) {
  auto get = [&](std::vector<std::string> words) { return trimmed(a.shell(ctx, s, std::move(words))); };
  Settings out;
  std::string night = get({"cmd", "uimode", "night"});
  if (!night.empty()) out["appearance"] = night.find("yes") != std::string::npos ? "dark" : "light";
  out["text_size"] = androidTextSize(get({"settings", "get", "system", "font_scale"}));
  out["increase_contrast"] =
      get({"settings", "get", "secure", "high_text_contrast_enabled"}) == "1" ? "on" : "off";
  std::string anim = get({"settings", "get", "global", "animator_duration_scale"});
  out["reduce_motion"] = anim == "0" || anim == "0.0" ? "on" : "off";
  out["show_borders"] = get({"getprop", "debug.layout"}) == "true" ? "on" : "off";
  // Stays "none" when the filter is on with a value that kDaltonizer does not list.
  std::string filter = "none";
  if (get({"settings", "get", "secure", "accessibility_display_daltonizer_enabled"}) == "1") {
    std::string v = get({"settings", "get", "secure", "accessibility_display_daltonizer"});
    for (auto [name, value] : kDaltonizer) {
      if (value == v) filter = name;
    }
  }
  out["color_filter"] = filter;
  return out;
}

// Collects the commands for the key first and then runs them in order, stopping at the first
// failure. Commands that already ran are not undone.
Status androidSet(const Context& ctx, androidShell& a, const std::string& s, const std::string& key,
                  const std::string& value) {
  const bool on = value == "on";
  std::vector<std::vector<std::string>> writes;
  if (key == "appearance") {
    writes.push_back({"cmd", "uimode", "night", value == "dark" ? "yes" : "no"});
  } else if (key == "text_size") {
    for (auto [name, scale] : kFontScales) {
      if (name == value) writes.push_back({"settings", "put", "system", "font_scale", std::string(scale)});
    }
  } else if (key == "increase_contrast") {
    writes.push_back({"settings", "put", "secure", "high_text_contrast_enabled", on ? "1" : "0"});
  } else if (key == "reduce_motion") {
    for (std::string_view name : kAnimationScales) {
      // Reducing motion sets the scales to 0, which turns the animations off; ending it puts them
      // back to 1, whatever they were before.
      writes.push_back({"settings", "put", "global", std::string(name), on ? "0" : "1"});
    }
  } else if (key == "show_borders") {
    // The property is written before the service call that follows it.
    writes.push_back({"setprop", "debug.layout", on ? "true" : "false"});
    writes.push_back({"service", "call", "activity", "1599295570"});
  } else if (key == "color_filter") {
    // "none" only switches the filter off. Otherwise its kind is written before it is switched on,
    // so the screen does not briefly show the kind stored earlier.
    if (value == "none") {
      writes.push_back({"settings", "put", "secure", "accessibility_display_daltonizer_enabled", "0"});
    } else {
      for (auto [name, v] : kDaltonizer) {
        if (name == value)
          writes.push_back({"settings", "put", "secure", "accessibility_display_daltonizer", std::string(v)});
      }
      writes.push_back({"settings", "put", "secure", "accessibility_display_daltonizer_enabled", "1"});
    }
  } else {
    // The message names Android, while the plain kErrNoSetting is kept as the cause.
    return Fail(Error::WithCause(std::string(kErrNoSetting) + " on Android", fixed(kErrNoSetting)));
  }
  for (auto& w : writes) {
    Status st = run(ctx, a, s, std::move(w));
    if (!st) return Fail(Wrap(st.error(), "devices: the setting did not change"));
  }
  return OkStatus();
}

// The dump goes to a file on the device, which is read back and then removed. The removal comes
// before the read's status is checked, so a failed read does not leave the file behind.
Result<Elements> androidElements(const Context& ctx, androidShell& a, const std::string& s) {
  const std::string path(kUIDumpPath);
  Status dumped = run(ctx, a, s, {"uiautomator", "dump", path});
  if (!dumped) return Fail(Wrap(dumped.error(), kErrElements));
  // exec-out passes the file's bytes through unchanged, without a terminal's line-ending
  // conversion.
  CmdOutput read = a.adb(ctx, {"-s", s, "exec-out", "cat", path});
  (void)run(ctx, a, s, {"rm", "-f", path});
  if (!read.status) return Fail(read.status.error());
  return parseUIDump(read.out);
}

namespace {

// Holds the attributes as the dump's text; bounds are parsed only when needed. Each node owns its
// children.
struct uiNode {
  std::string text, desc, id, cls, package, bounds, clickable;
  std::vector<std::unique_ptr<uiNode>> children;
};

// Builds the tree from expat's callbacks. The top of the stack is the node that takes the next
// child, and its first entry points at this object's own root, so a reader must not be copied or
// moved while in use.
struct dumpReader {
  uiNode root;
  std::vector<uiNode*> stack{&root};
  bool refused = false;

  static void start(void* p, const XML_Char* name, const XML_Char** attrs) {
    auto* r = static_cast<dumpReader*>(p);
    auto n = std::make_unique<uiNode>();
    // Taken before n is moved into its parent. The node lives on the heap, so the pointer stays
    // valid when the parent's list of children grows.
    uiNode* raw = n.get();
    if (std::string_view(name) == "node") {
      // Expat passes names and values in turn and ends the array with a null.
      for (int i = 0; attrs[i]; i += 2) {
        std::string_view k = attrs[i];
        std::string v = attrs[i + 1];
        if (k == "text")
          raw->text = v;
        else if (k == "content-desc")
          raw->desc = v;
        else if (k == "resource-id")
          raw->id = v;
        else if (k == "class")
          raw->cls = v;
        else if (k == "package")
          raw->package = v;
        else if (k == "bounds")
          raw->bounds = v;
        else if (k == "clickable")
          raw->clickable = v;
      }
      r->stack.back()->children.push_back(std::move(n));
      r->stack.push_back(raw);
    } else {
      // Other elements (the dump's root) hold nodes but are none; they
      // still nest, so their end pops their own entry.
      r->stack.push_back(r->stack.back());
    }
  }
  static void end(void* p, const XML_Char*) {
    auto* r = static_cast<dumpReader*>(p);
    // The root's entry is never popped, so start can rely on a non-empty stack.
    if (r->stack.size() > 1) r->stack.pop_back();
  }
  // Refuses any DTD: a dump has none, and entities could grow it.
  static void doctype(void* p, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<dumpReader*>(p)->refused = true;
  }
  static void entity(void* p, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                     const XML_Char*, const XML_Char*) {
    static_cast<dumpReader*>(p)->refused = true;
  }
};

// Pixel positions of the upper left corner (x1, y1) and the lower right corner (x2, y2).
struct box {
  int x1, y1, x2, y2;
};
// Reads "[0,63][1080,210]" as 0, 63, 1080, 210. Negative numbers are taken, for nodes partly off
// the screen; an empty text, another form or a number too big for int gives nothing.
std::optional<box> boundsOf(const std::string& b) {
  static const RE2 re(R"(^\[(-?\d+),(-?\d+)\]\[(-?\d+),(-?\d+)\]$)");
  box out{};
  if (!RE2::FullMatch(b, re, &out.x1, &out.y1, &out.x2, &out.y2)) return std::nullopt;
  return out;
}

}  // namespace

Result<Elements> parseUIDump(std::string_view xml) {
  dumpReader r;
  // The smart pointer frees the parser on every return below.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> p(XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!p) return Fail(Wrap(Error("out of memory"), kErrElements));
  XML_SetUserData(p.get(), &r);
  XML_SetElementHandler(p.get(), dumpReader::start, dumpReader::end);
  XML_SetStartDoctypeDeclHandler(p.get(), dumpReader::doctype);
  XML_SetEntityDeclHandler(p.get(), dumpReader::entity);
  if (XML_Parse(p.get(), xml.data(), int(xml.size()), XML_TRUE) == XML_STATUS_ERROR || r.refused) {
    std::string why = r.refused ? "a document type is not taken" : XML_ErrorString(XML_GetErrorCode(p.get()));
    return Fail(Wrap(Error(why), kErrElements));
  }
  // The dump's top nodes stand for whole windows, so their farthest right and bottom edges serve
  // as the screen's size. It stays 0 when none has readable bounds, and then no element is listed.
  int W = 0, H = 0;
  for (const auto& n : r.root.children) {
    if (auto b = boundsOf(n->bounds)) {
      W = std::max(W, b->x2);
      H = std::max(H, b->y2);
    }
  }
  Elements out;
  // Visits a node before its children, so elements come in the dump's order. The app is the first
  // package met other than the system's own bars.
  std::function<void(const uiNode&)> walk = [&](const uiNode& n) {
    if (out.app.empty() && !n.package.empty() && n.package != "com.android.systemui") out.app = n.package;
    auto b = boundsOf(n.bounds);
    // The description wins over the text when both are present.
    const std::string& label = n.desc.empty() ? n.text : n.desc;
    // Keeps a node that has an area, does not fill the whole screen and can be recognised: by a
    // label, or by an id if it is clickable. The checks on W and H also keep the divisions below
    // from dividing by zero.
    if (b && W > 0 && H > 0 && out.elements.size() < kMostElements && b->x1 < b->x2 && b->y1 < b->y2 &&
        (b->x2 - b->x1 < W || b->y2 - b->y1 < H) &&
        (!label.empty() || (!n.id.empty() && n.clickable == "true"))) {
      size_t dot = n.cls.rfind('.');
      // On a 1080×2400 screen, bounds [108,240][540,480] become x 0.1, y 0.1, w 0.4 and h 0.1. The
      // role is the class without its package: "Button" for "android.widget.Button".
      out.elements.push_back(Element{.x = double(b->x1) / W,
                                     .y = double(b->y1) / H,
                                     .w = double(b->x2 - b->x1) / W,
                                     .h = double(b->y2 - b->y1) / H,
                                     .label = label,
                                     .role = dot == std::string::npos ? n.cls : n.cls.substr(dot + 1),
                                     .id = n.id});
    }
    // Children are visited even when their parent was not kept, since layouts without a label hold
    // the useful nodes.
    for (const auto& c : n.children) walk(*c);
  };
  for (const auto& n : r.root.children) walk(*n);
  return out;
}

Result<toolResult> androidTool(const Context& ctx, androidShell& a, const std::string& id,
                               const ToolCall& c) {
  // The serial is needed by the helpers that run commands themselves; launch and openURL take the
  // id instead.
  std::string s = TRY(a.serial(ctx, id));
  const std::string& n = c.name;
  if (n == "set") {
    TRY(androidSet(ctx, a, s, c.key, c.value));
    // The settings are read back from the device, so the answer shows what it now reports and not
    // what was asked for.
    return toolResult{androidSettings(ctx, a, s)};
  }
  if (n == "settings") return toolResult{androidSettings(ctx, a, s)};
  if (n == "push") {
    TRY(push(ctx, a, s, c));
    return toolResult{};
  }
  if (n == "launch") {
    TRY(a.launch(ctx, id, c.app));
    return toolResult{};
  }
  if (n == "relaunch" || n == "terminate") {
    // Relaunching stops the app first, so that it starts anew and is not merely brought to the
    // front.
    TRY(run(ctx, a, s, {"am", "force-stop", c.app}));
    if (n == "relaunch") TRY(a.launch(ctx, id, c.app));
    return toolResult{};
  }
  if (n == "open_url") {
    TRY(a.openURL(ctx, id, c.url));
    return toolResult{};
  }
  if (n == "elements") return toolResult{TRY(androidElements(ctx, a, s))};
  if (n == "foreground") return toolResult{TRY(foreground(ctx, a, s))};
  if (n == "location") {
    TRY(location(ctx, a, s, c));
    return toolResult{};
  }
  if (n == "location_clear") {
    return Fail(fixed("devices: an emulator keeps its last location; set another one instead"));
  }
  if (n == "permission") {
    TRY(permission(ctx, a, s, c));
    return toolResult{};
  }
  return Fail(fixed(kErrNoTool));
}

}  // namespace varnel::devices
