/*
 * Ties the core to the desktop's parts through closures over the App. MakeHooks() only builds
 * them; the settings and the optional parts are looked up when a hook is called, so a part set on
 * the App later still counts. The runner hook does the most: runnerStart() adds to options the
 * core has filled, and grantServers() supplies a thread's tool servers. The closures hold the App
 * by reference, so it has to outlive the hooks and the options they have touched.
 */
#include "desktop/hooks.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "desktop/app.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/logins/gate.h"
#include "internal/runner/runner.h"

namespace varnel::desktop {

namespace {

// The commands that dev_command passes to the shell; it drops other names without an error.
constexpr std::array<std::string_view, 10> kMenuCommands = {
    "palette", "new-session", "new-local-session", "toggle-sidebar", "shortcuts",
    "new-tab", "close-tab",   "reopen-tab",        "back",           "forward"};

struct CommandData {
  std::string command;
};
VARNEL_RECORD(CommandData, FIELD(command));

}  // namespace

// A program that could not be run gives Run()'s error. One that ends badly gives its standard
// output followed by its error output, or its status when it printed nothing, as `false` gives
// "exit status 1".
Status RunCommand(const std::vector<std::string>& args) {
  if (args.empty()) return Failf("no program to run");
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(15)));
  auto out = Run(ctx, {.argv = args});
  if (!out) return Fail(out.error());
  if (out->status.Ok()) return OkStatus();
  if (std::string text(TrimSpace(out->out + out->err)); !text.empty()) return Fail(Error(text));
  return Fail(Error(out->status.String()));
}

namespace {

// The agent's extra MCP servers: the browser's, and with devices present the
// devices', acting for the session's person.
runner::McpGrants grantServers(App& app, const std::string& thread_id, const std::string& person) {
  McpGrant browser = app.browser->Grant(thread_id);
  // A copy of the release, since the browser's own is still needed for the joined one below.
  runner::McpGrants g{.servers = {{"browser", browser.entry}}, .release = browser.release};
  if (!app.devices || !app.devices->HasPlatform()) return g;
  McpGrant devices = app.devices->GrantAs(thread_id, person.empty() ? "unknown" : person);
  g.servers["devices"] = devices.entry;
  // The caller gets one release for both grants, so this replaces the browser's. Either function
  // may be empty and is checked before the call.
  g.release = [b = std::move(browser.release), d = std::move(devices.release)] {
    if (b) b();
    if (d) d();
  };
  return g;
}

// Adds the desktop's parts to a runner's options, afresh at every start.
void runnerStart(App& app, const std::string& computer, runner::Options& o) {
  const bool dev = profile::Dev(app.profile);
  std::shared_ptr<const logins::Gate> gate =
      logins::Gate::New({.dev = dev, .hub_url = o.HubURL, .log = app.log});
  o.Logins = gate;
  // The gate is asked here, once for each runner start, and the two options are always opposites.
  o.ReadLimits = gate->open();
  o.NoLimits = !gate->open();
  // Asks the settings at each call, so a changed ports_off takes effect without a new start.
  o.PortsOff = [settings = app.settings] { return settings->Get().ports_off; };
  // Without a browser ExtraMCP stays as the core left it, so the devices' server is not offered
  // either.
  if (app.browser) {
    o.ExtraMCP = [&app](const std::string& thread_id, const std::string& person) {
      return grantServers(app, thread_id, person);
    };
  }
  // The capture takes the core's handler out of o.OnStop before the assignment replaces it;
  // otherwise it would be lost. It runs first, and the thread's tabs close after it.
  o.OnStop = [&app, core_stop = std::move(o.OnStop)](const std::string& thread_id) {
    if (core_stop) core_stop(thread_id);
    if (app.browser) app.browser->CloseThread(thread_id);
  };
  if (app.screen) {
    app.screen->AccountShown();
    o.Screen = app.screen->Server();
    o.OnOpenToOthers = [&app](bool open) { app.screen->OpenToOthers(open); };
  }
  o.LiveKinds = {"browser"};
  if (app.devices && app.devices->HasPlatform()) {
    app.devices->SetOwner(o.UserID, "");
    o.Devices = app.devices->Host(computer);
    // A platform alone is not enough: "device" is announced only when Host() returned a host.
    if (o.Devices) o.LiveKinds.push_back("device");
  }
  // Set even when there is no browser, so the closure checks for one itself and answers with an
  // error.
  o.Live = [&app](const Context& ctx, const std::string& thread_id, const std::string&,
                  const std::string& target, net::WebSocket& ws) -> Status {
    if (!app.browser) return Failf("browser: that tab is not open");
    return app.browser->Stream(ctx, thread_id, target, ws);
  };
}

}  // namespace

CoreHooks MakeHooks(App& app, std::string computer) {
  CoreHooks h;
  h.runner = [&app, computer](runner::Options& o) { runnerStart(app, computer, o); };
  h.awake = [&app](bool on) {
    if (!app.keeper) return;
    // awake_off wins over `on`: a call with true then ends a running hold instead of taking one.
    if (app.settings->Get().awake_off) {
      app.keeper->Off();
    } else {
      app.keeper->Set(on);
    }
  };
  h.open_browser = [&app](const std::string& address) -> Status {
    std::string file = profile::ProcessGetenv("VARNEL_DESKTOP_DEV_BROWSER");
    // The file is used only for a named profile; with an empty name the address goes to the shell
    // even when the variable is set.
    if (!file.empty() && !app.profile.name.empty()) {
      return WriteFileAtomic(file, address, {.mode = 0600});
    }
    return app.link->Send("open_url", {EncodeJson(shelllink::UrlData{address})});
  };
  h.run = RunCommand;
  h.routes = [&app, computer](net::Router& router) {
    if (app.screen) app.screen->Routes(router);  // first: before the browser's
    if (app.browser) app.browser->Routes(router);
    if (app.devices) app.devices->Routes(router, computer);
  };
  h.dev_command = [&app](const std::string& command) {
    if (std::find(kMenuCommands.begin(), kMenuCommands.end(), command) == kMenuCommands.end()) {
      return;
    }
    (void)app.link->Send("command", {EncodeJson(CommandData{command})});
  };
  h.dev_capture = [&app](const Context& ctx, const std::string& path) -> Status {
    TRY(app.link->CallRaw(ctx, "capture", {EncodeJson(shelllink::PathData{path})}));
    return OkStatus();
  };
  return h;
}

}  // namespace varnel::desktop
