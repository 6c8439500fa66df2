/*
 * Gives an agent's session its device tools over MCP, bound to the person the session runs for. A
 * grant builds a kit holding the tool server, the manager and the agent's identity, and registers
 * the tools through one wrapper. On a call the wrapper sets the time-out, checks the person's
 * rights and the device, takes the agent's hold for a tool that changes something, and only then
 * runs the tool's handler, which calls the manager. Failures come back as tool results marked as
 * errors, in words for the agent.
 */
#include "internal/devices/mcp.h"

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/runes.h"
#include "internal/devices/apps.h"
#include "internal/devices/errors.h"
#include "internal/devices/mcp_args.h"

namespace varnel::devices {
namespace {

using namespace mcpargs;

constexpr char kInstructions[] =
    "The iOS Simulators and Android emulators of the computer this session runs on. The person may watch and "
    "use the same device beside the session. Start with device_list; start a device with device_boot; look "
    "with device_screenshot. Tap and swipe in the pixels of the latest screenshot, then take a new one to see "
    "what happened. device_elements lists the buttons and fields of the app in front with the point to tap "
    "each: use it to find what to tap. device_settings, device_location, device_permission and device_push "
    "set up the device for what you test. Open an app by its id with device_launch rather than by finding its "
    "icon. Build and install your own app with xcodebuild or Gradle, then device_install. Stop a device you "
    "started when you are done (device_shutdown).";
constexpr char kDeviceDesc[] = "the device's id from device_list, like ios:5A1C… or android:Pixel_9";
constexpr char kOwnerUnnamed[] = "the person at this computer";
constexpr char kSomeoneElse[] = "someone in a session on this computer";
// The `who` the manager's event log expects for an agent's actions, as opposed to "person".
constexpr char kAgent[] = "agent";

constexpr Duration kCall = seconds(30);
// Ten seconds more than the 3 minutes device_boot promises, so the call's own time-out does not
// cut a boot short within them.
constexpr Duration kBootCall = seconds(190);
constexpr Duration kInstallCall = seconds(120);
// Spent inside device_launch's own kCall, not added to it.
constexpr Duration kLaunchSettle = milliseconds(1500);

// What every tool handler of one grant shares.
struct toolKit {
  // The kit owns the server while the server's handlers point back at the kit, so those must hold
  // it weakly or neither would ever be freed.
  std::shared_ptr<mcp::ToolServer> srv;
  std::shared_ptr<Manager> m;
  // The identity under which holds are taken and blocks are looked up; fixed when the kit is made.
  party agent;
  // Kept as the caller gave it: empty counts as the owner and skips the offer and watch-only
  // checks.
  std::string person;
};

mcp::ToolResult text(std::string t) { return {.content = {{.text = std::move(t)}}}; }

// Decides at compile time whether a tool gets the device checks. An argument type without a
// `device` member, such as noArgs, skips them, so a new tool that acts on a device must name its
// field exactly so.
template <typename A>
concept namesDevice = requires(const A& a) {
  a.device;
};

using descs = std::map<std::string, std::string>;

// Registers one tool: its time-out, the watch-only rule, the device checks
// and, for a tool that changes the device, the agent's hold.
template <typename A>
void add(const std::shared_ptr<toolKit>& kit, std::string name, std::string description, descs d,
         Duration timeout, bool readOnly,
         std::function<Result<mcp::ToolResult>(const Context&, const A&)> fn) {
  // emplace leaves an entry that is already there, so a tool may describe `device` in its own
  // words.
  if constexpr (namesDevice<A>) d.emplace("device", kDeviceDesc);
  std::weak_ptr<toolKit> weak = kit;
  kit->srv->template Add<A>(
      std::move(name), std::move(description), d, readOnly,
      [weak, timeout, readOnly, fn = std::move(fn)](const Context& parent, const A& a) -> mcp::ToolResult {
        // Holding the kit for the whole call keeps the manager alive under the raw pointers the
        // handlers captured, even if the grant is dropped meanwhile.
        auto k = weak.lock();
        if (!k) return failed(Error(std::string(kErrTooSlow)));
        // One deadline covers the checks, the taking of the hold and the handler together, so time
        // spent on the first leaves less for the last.
        ScopedContext ctx(WithTimeout(parent, timeout));
        // TRY returns from the function around it with a Result, while the tool server wants a
        // ToolResult; this inner function gives the checks and the handler one exit, turned into
        // an answer below.
        auto run = [&]() -> Result<mcp::ToolResult> {
          // The owner is read anew on each call, so a change of owner applies to sessions granted
          // before it.
          if (!k->person.empty() && k->person != k->m->ownerID()) {
            auto local = k->m->Local();
            // Checked before the watch-only rule, and for reading tools too: someone else's
            // session sees nothing unless this computer offers its devices. Without a choices
            // store the answer is no.
            if (!local || !local->Get().offer) return Fail(Error(std::string(kErrNotOffered)));
            if (!readOnly) return Fail(Error(std::string(kErrWatchOnly)));
          }
          if constexpr (namesDevice<A>) {
            // Looking the device up first turns an unknown id into the usual "no such device"
            // error, and the checks below then use the id as listed.
            Device dev = TRY(k->m->Get(ctx, a.device));
            // Applies to reading tools as well, so an agent cannot even take a picture of a
            // person's phone. Either sign is enough, the listed flag or the id's prefix.
            if (dev.physical || dev.id.starts_with(kPhonePrefix))
              return Fail(Error(std::string(kErrPersonsPhone)));
            if (k->m->ctl().isBlocked(dev.id, k->agent.personKey()))
              return Fail(Error(std::string(kErrBlocked)));
            // Comes last, so that a call refused above takes no hold. Reading tools leave the hold
            // alone and can run while somebody else uses the device.
            if (!readOnly) TRY(k->m->ctl().takeAgent(ctx, dev.id, k->agent));
          }
          return fn(ctx, a);
        };
        auto out = run();
        if (!out) return failed(out.error());
        return std::move(*out);
      });
}

void addTools(const std::shared_ptr<toolKit>& kit) {
  // A raw pointer, so that the handlers stored in the server do not keep the manager alive. It is
  // valid during a call because the wrapper holds the kit, and the kit holds the manager.
  Manager* m = kit->m.get();
  // Writes an event with a full text and a public one. Without `pub` both are the same; pass it
  // when the full text names an app, an address or a file that the public text should leave out.
  auto note = [m](const std::string& id, std::string what, std::string pub = "") {
    if (pub.empty()) pub = what;
    m->NoteAs(id, kAgent, std::move(what), std::move(pub));
  };

  add<noArgs>(kit, "device_list",
              "List this computer's simulators and emulators: id, name, system and whether each is on.", {},
              kCall, true, [m](const Context& ctx, const noArgs&) -> Result<mcp::ToolResult> {
                auto list = TRY(m->List(ctx));
                std::string out;
                for (const Device& d : list) {
                  // Phones are left out because the wrapper would refuse any call on them.
                  if (d.physical) continue;
                  out += fmt::format("- device={} name={} system={} state={}\n", d.id, Quote(d.name),
                                     Quote(d.os), d.state);
                }
                // Also reached when the only devices are phones, hence the words "simulators or
                // emulators".
                if (out.empty()) out = "There are no simulators or emulators on this computer.";
                return text(std::move(out));
              });
  add<deviceArgs>(
      kit, "device_boot",
      "Start a device, without a window, and wait until it is ready (up to 3 minutes). The person sees "
      "it in the Device panel.",
      {}, kBootCall, false, [m](const Context& ctx, const deviceArgs& a) -> Result<mcp::ToolResult> {
        TRY(m->Boot(ctx, a.device));
        return text("It is on. Look at it with device_screenshot.");
      });
  add<deviceArgs>(kit, "device_screenshot",
                  "A picture of a running device's screen. device_tap and device_swipe use its pixels.", {},
                  kCall, true, [m](const Context& ctx, const deviceArgs& a) -> Result<mcp::ToolResult> {
                    auto shot = TRY(m->AgentScreenshot(ctx, a.device));
                    // The size goes along in words because it is the coordinate space of later
                    // taps: the picture is scaled to at most kAgentSide on its longest side, so
                    // its pixels are not the device's own.
                    mcp::ToolResult r = text(fmt::format(
                        "The screen, {}×{} pixels. Tap and swipe in these pixels.", shot.width, shot.height));
                    r.content.push_back({.image = std::move(shot.jpeg), .mime_type = "image/jpeg"});
                    return r;
                  });
  add<tapArgs>(kit, "device_tap",
               "Tap a point of a running device's screen, in pixels of the latest device_screenshot.",
               {{"x", "pixels from the left of the latest device_screenshot"}, {"y", "pixels from its top"}},
               kCall, false, [m, note](const Context& ctx, const tapArgs& a) -> Result<mcp::ToolResult> {
                 // TRY leaves on failure, so the note below is written only for a tap that went
                 // through. The other handlers that write notes keep the same order.
                 TRY(m->AgentTap(ctx, a.device, a.x, a.y));
                 note(a.device, fmt::format("Tapped at {:.0f}, {:.0f}", a.x, a.y));
                 return text("Tapped. Take a device_screenshot to see what happened.");
               });
  add<swipeArgs>(
      kit, "device_swipe",
      "Swipe on a running device's screen, to scroll or drag, in pixels of the latest device_screenshot. To "
      "scroll down, swipe up.",
      {{"from_x", "where the finger starts, in pixels of the latest device_screenshot"},
       {"to_x", "where it lifts"},
       {"duration_ms",
        "how long the swipe takes; 300 if not given. A long one with the same start and end is a long press"}},
      kCall, false, [m, note](const Context& ctx, const swipeArgs& a) -> Result<mcp::ToolResult> {
        // A left-out duration is passed down as 0, the same as an explicit 0.
        TRY(m->AgentSwipe(ctx, a.device, a.from_x, a.from_y, a.to_x, a.to_y, a.duration_ms.value_or(0)));
        note(a.device,
             fmt::format("Swiped from {:.0f}, {:.0f} to {:.0f}, {:.0f}", a.from_x, a.from_y, a.to_x, a.to_y));
        return text("Swiped. Take a device_screenshot to see what happened.");
      });
  add<typeArgs>(
      kit, "device_type", "Type text into the field that has the focus on a running device.",
      {{"text",
        "the text to type into the field that has the focus; tap the field first. A new line presses "
        "Return"}},
      kCall, false, [m, note](const Context& ctx, const typeArgs& a) -> Result<mcp::ToolResult> {
        // The limit counts bytes, while the note below counts characters: 700 characters of three
        // bytes each make 2100 bytes and are refused.
        if (a.text.empty() || a.text.size() > 2000) return Fail(Error(std::string(kErrTypeLength)));
        TRY(m->Type(ctx, a.device, a.text));
        size_t n = RuneCount(a.text);
        // Only the count is logged, never the text, which may be a password.
        note(a.device, n == 1 ? std::string("Typed 1 character") : fmt::format("Typed {} characters", n));
        return text("Typed.");
      });
  add<pressArgs>(kit, "device_press",
                 "Press a device's button: home, back (Android), apps (Android), lock, or rotate (turns it a "
                 "quarter).",
                 {{"button", "home, back (Android), apps (Android), lock or rotate"}}, kCall, false,
                 [m, note](const Context& ctx, const pressArgs& a) -> Result<mcp::ToolResult> {
                   TRY(m->Press(ctx, a.device, a.button));
                   note(a.device, "Pressed " + a.button);
                   return text("Pressed.");
                 });
  const descs appDesc = {
      {"app",
       "the app's bundle id (iOS, e.g. com.apple.Preferences, com.apple.mobilesafari) or package "
       "name (Android, e.g. com.android.settings)"}};
  add<launchArgs>(
      kit, "device_launch",
      "Open an app on a running device by its bundle id or package name. Settings is "
      "com.apple.Preferences on iOS, com.android.settings on Android; Safari is com.apple.mobilesafari.",
      appDesc, kCall, false, [m, note](const Context& ctx, const launchArgs& a) -> Result<mcp::ToolResult> {
        TRY(m->Launch(ctx, a.device, a.app));
        // Give the app time to come up before the agent looks.
        if (!m->clock().Sleep(ctx, kLaunchSettle)) return Fail(ctx.Err().error());
        // The app's id stays in the full text; the public one says only that an app was opened.
        note(a.device, "Opened " + a.app, "Opened an app");
        return text("Opened " + a.app + ".");
      });
  add<urlArgs>(kit, "device_open_url",
               "Open an address on a running device: a web page in its browser, or an app's link.",
               {{"url", "a web address, or an app's link like myapp://settings"}}, kCall, false,
               [m, note](const Context& ctx, const urlArgs& a) -> Result<mcp::ToolResult> {
                 TRY(m->OpenURL(ctx, a.device, a.url));
                 note(a.device, "Opened " + a.url, "Opened an address");
                 return text("Opened.");
               });
  add<installArgs>(
      kit, "device_install",
      "Install an app you built on a running device: a .app built for the simulator (iOS) or an .apk (Android).",
      {{"path",
        "the whole path on this computer of a built .app for the simulator (iOS) or an .apk (Android)"}},
      kInstallCall, false, [m, note](const Context& ctx, const installArgs& a) -> Result<mcp::ToolResult> {
        TRY(m->Install(ctx, a.device, a.path));
        // Logs the last element of the path, not the folders above it, and the public text names
        // neither.
        note(a.device, "Installed " + lastElement(a.path), "Installed an app");
        return text("Installed. Open it with device_launch.");
      });
  add<deviceArgs>(kit, "device_foreground",
                  "Which app is in front on a running device: its bundle id or package name.", {}, kCall,
                  true, [m](const Context& ctx, const deviceArgs& a) -> Result<mcp::ToolResult> {
                    // Tool writes the device's event log itself, so the handlers that go through
                    // it do not call `note`; doing both would log an action twice.
                    toolResult r = TRY(m->Tool(ctx, a.device, kAgent, {.name = "foreground"}));
                    Foreground f;
                    if (auto* p = std::get_if<Foreground>(&r)) f = *p;
                    if (!f.name.empty()) return text(fmt::format("{} ({}) is in front.", f.app, f.name));
                    return text(f.app + " is in front.");
                  });
  add<deviceArgs>(
      kit, "device_elements",
      "The accessibility elements of the app in front: each one's label, role, id and where to tap it, "
      "in pixels of device_screenshot. Faster and surer than reading a screenshot to find a button.",
      {}, kCall, true, [m](const Context& ctx, const deviceArgs& a) -> Result<mcp::ToolResult> {
        toolResult r = TRY(m->Tool(ctx, a.device, kAgent, {.name = "elements"}));
        Elements e;
        if (auto* p = std::get_if<Elements>(&r)) e = std::move(*p);
        // The elements come as fractions of the screen, so the picture's size is needed to give
        // points in the pixels device_tap takes. This shares a screen that is open, or opens one.
        screenRef ref = TRY(m->Screen(ctx, a.device));
        // Not wrapped in TRY, because an early return here would skip the release below and leave
        // the screen open with a user that never lets go.
        auto size = m->shotSize(ctx, a.device, *ref.s);
        ref.release();
        if (!size) return Fail(size.error());
        return text(describeElements(e, size->width, size->height));
      });
  add<launchArgs>(kit, "device_terminate", "Stop an app on a running device (it is not uninstalled).",
                  appDesc, kCall, false,
                  [m](const Context& ctx, const launchArgs& a) -> Result<mcp::ToolResult> {
                    TRY(m->Tool(ctx, a.device, kAgent, {.name = "terminate", .app = a.app}));
                    return text("Stopped " + a.app + ".");
                  });
  add<settingArgs>(
      kit, "device_settings",
      "Read a running device's settings, or change one: appearance (light, dark), text_size (small, default, "
      "large, xlarge), increase_contrast, reduce_motion, reduce_transparency (iOS), show_borders, voiceover (iOS), "
      "color_filter (none, grayscale, red-green, green-red, blue-yellow), liquid_glass (iOS: clear, tinted). "
      "on/off for the others. Leave key out to read them all.",
      {{"key", "the setting to change; leave out to read them all"}, {"value", "its new value"}}, kCall,
      false, [m](const Context& ctx, const settingArgs& a) -> Result<mcp::ToolResult> {
        // The read-only flag belongs to the tool, not to the call, so even a plain read takes the
        // agent's hold and is refused to a watch-only session.
        ToolCall call{.name = "settings"};
        // An empty key counts as left out. Key "appearance" with value "dark" becomes a "set"
        // call, while a value without a key is ignored and everything is read.
        if (!a.key.value_or("").empty()) call = {.name = "set", .key = *a.key, .value = a.value.value_or("")};
        toolResult r = TRY(m->Tool(ctx, a.device, kAgent, call));
        std::string out;
        if (auto* s = std::get_if<Settings>(&r)) {
          // One line per setting, such as appearance=dark.
          for (const auto& [k, v] : *s) out += k + "=" + v + "\n";
        }
        return text(std::move(out));
      });
  add<locationArgs>(
      kit, "device_location", "Set where a running device thinks it is, or clear it (iOS).",
      {{"clear", "true to clear the location instead (iOS)"}}, kCall, false,
      [m](const Context& ctx, const locationArgs& a) -> Result<mcp::ToolResult> {
        ToolCall call{.name = "location_clear"};
        // Clearing wins: coordinates sent together with clear=true are ignored.
        if (!a.clear.value_or(false)) {
          call = {.name = "location", .lat = a.latitude.value_or(0), .lng = a.longitude.value_or(0)};
        }
        TRY(m->Tool(ctx, a.device, kAgent, call));
        return text("Done.");
      });
  add<permissionArgs>(
      kit, "device_permission",
      "Grant, revoke or reset an app's permission without its prompt: camera (Android), microphone, photos, "
      "contacts, calendar, reminders (iOS), location, location-always, motion, media-library, notifications "
      "(Android), siri (iOS). Reset without an app resets every app (iOS).",
      {{"action", "grant, revoke or reset"},
       {"service",
        "camera, microphone, photos, contacts, calendar, reminders, location, location-always, motion, "
        "media-library, notifications or siri"},
       {"app", "the app's bundle id or package name"}},
      kCall, false, [m](const Context& ctx, const permissionArgs& a) -> Result<mcp::ToolResult> {
        // A left-out app goes down as an empty string, which is how a reset of every app is asked
        // for on iOS.
        TRY(m->Tool(
            ctx, a.device, kAgent,
            {.name = "permission", .app = a.app.value_or(""), .action = a.action, .service = a.service}));
        return text("Done. Some changes stop the app; open it again with device_launch.");
      });
  add<pushArgs>(
      kit, "device_push",
      "Show a notification on a running device: a push to an app on iOS (the app in front when app is "
      "left out), a notification from the shell on Android.",
      {{"app", "iOS: the app's bundle id; the app in front when left out"}}, kCall, false,
      [m](const Context& ctx, const pushArgs& a) -> Result<mcp::ToolResult> {
        TRY(m->Tool(
            ctx, a.device, kAgent,
            {.name = "push", .app = a.app.value_or(""), .title = a.title.value_or(""), .text = a.text}));
        return text("Sent.");
      });
  add<deviceArgs>(kit, "device_shutdown",
                  "Stop a device. Only one you started, or the person asked you to stop.", {}, kCall, false,
                  [m](const Context& ctx, const deviceArgs& a) -> Result<mcp::ToolResult> {
                    // A phone does not get this far: the wrapper has refused it before Shutdown's
                    // own check of the id.
                    TRY(m->Shutdown(ctx, a.device));
                    return text("Stopped.");
                  });
}

}  // namespace

// Reports a failure as an ordinary result marked as an error, so the agent can read the reason and
// act on it. A deadline error, even a wrapped one, is replaced by the time-out's own words; other
// errors keep their message. Both pass through mcpWords.
mcp::ToolResult failed(const Error& err) {
  std::string t = Is(err, kErrDeadlineExceeded) ? std::string(kErrTooSlow) : err.message();
  return {.content = {{.text = mcpWords(t)}}, .is_error = true};
}

// Needs element frames as fractions of the screen and the size of the agent's picture. The tap
// point is the middle of the frame: with x 0.25, w 0.5, y 0.1 and h 0.1 in a 600×1280 picture it
// is (0.25 + 0.25) × 600 = 300 and (0.1 + 0.05) × 1280 = 192, written tap=(300, 192).
std::string describeElements(const Elements& e, double width, double height) {
  std::string out;
  if (!e.app.empty()) {
    out += "In front: " + e.app;
    if (!e.name.empty()) out += " (" + e.name + ")";
    out += ". ";
  }
  // Written for an empty list too, so the agent reads "0 elements" rather than nothing.
  out += fmt::format("{} elements; tap at the point given, in pixels of device_screenshot ({:.0f}×{:.0f}).\n",
                     e.elements.size(), width, height);
  for (const Element& el : e.elements) {
    // The label is written even when empty, so each line starts alike; role, id and value appear
    // only when there is something to say.
    out += "- " + Quote(el.label);
    if (!el.role.empty()) out += " " + el.role;
    if (!el.id.empty()) out += " id=" + el.id;
    if (!el.value.empty()) out += " value=" + Quote(el.value);
    out += fmt::format(" tap=({:.0f}, {:.0f})\n", (el.x + el.w / 2) * width, (el.y + el.h / 2) * height);
  }
  return out;
}

// Builds the server for one session and person. The agent's identity is settled here once, whereas
// the wrapper compares the person with the current owner again on each call.
std::shared_ptr<mcp::ToolServer> MCP::tools(const std::string& session, const std::string& person) {
  auto kit = std::make_shared<toolKit>();
  kit->srv = std::make_shared<mcp::ToolServer>(
      mcp::Identity{.name = "devices", .version = "1", .instructions = kInstructions});
  kit->m = m_;
  kit->person = person;
  kit->agent.agent = true;
  kit->agent.session = session;
  const std::string owner = m_->ownerID();
  // A session without a person acts under the owner's id, so its holds and blocks are counted as
  // the owner's.
  if (person.empty() || person == owner) {
    kit->agent.userID = owner;
    kit->agent.person = owner;
    std::string name = m_->ownerName();
    kit->agent.name = name.empty() ? kOwnerUnnamed : name;
  } else {
    kit->agent.userID = person;
    kit->agent.person = person;
    // Another person's agent gets a general name, so their id is not what others see as the name
    // of the device's user.
    kit->agent.name = kSomeoneElse;
  }
  addTools(kit);
  // The tool server's handlers hold the kit weakly; the server keeps it.
  auto srv = kit->srv;
  // The returned pointer carries the kit along in its deleter; without that the kit would die on
  // return and every later call would find its weak pointer empty. The deleter drops the kit first
  // while `srv` still holds the server, then the server itself. Resetting both by hand frees them
  // with the last strong reference, even if a weak pointer still keeps the deleter's storage.
  return std::shared_ptr<mcp::ToolServer>(srv.get(), [srv, kit](mcp::ToolServer*) mutable {
    kit.reset();
    srv.reset();
  });
}

// Each grant gets a server and kit of its own, so sessions share nothing here but the manager, and
// one session's identity cannot reach another's calls.
mcp::GrantServer::Granted MCP::GrantAs(const std::string& session, const std::string& person) {
  return srv_.Grant(tools(session, person));
}

}  // namespace varnel::devices
