// The places where later parts of the desktop app plug in: the browser and
// its MCP server, the device manager and its MCP server, the remote screen
// with its switch, the core object, and the updater. The start-up builds
// each in its fixed place of the order and the shutdown closes each in its
// place; standins.h gives what runs until each part is built.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/hooks.h"
#include "desktop/internal/secret/store.h"
#include "desktop/updates.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/record.h"

namespace varnel::net {
class Router;
class WebSocket;
}  // namespace varnel::net
namespace varnel::runner {
class DeviceHost;
class RemoteScreen;
}  // namespace varnel::runner
namespace varnel::desktop::settings {
class Store;
}
namespace varnel::desktop::shelllink {
class Server;
}

namespace varnel::desktop {

// One MCP server granted to one agent session: the server entry the agent
// is given, and the action that withdraws the grant.
struct McpGrant {
  RawJson entry;
  std::function<void()> release;
};

// The shell's browser tabs as agents and viewers see them, with the browser
// tools' MCP server.
class Browser {
 public:
  virtual ~Browser() = default;
  // Starts the MCP server; it listens at once.
  virtual Status StartMCP() = 0;
  // Withdraws every grant and closes the MCP server.
  virtual void CloseMCP() = 0;
  // After a new shell appeared: asks it to open every known tab again.
  virtual void Reattach(const Context& ctx) = 0;
  // Grants a thread's agent the browser MCP server.
  virtual McpGrant Grant(const std::string& thread_id) = 0;
  // Closes every tab of a thread that stopped.
  virtual void CloseThread(const std::string& thread_id) = 0;
  // Streams a thread's tab to a remote viewer until either ends.
  virtual Status Stream(const Context& ctx, const std::string& thread_id, const std::string& tab,
                        net::WebSocket& ws) = 0;
  // News of a tab from the shell ("browser_state", "browser_popup",
  // "browser_person", "browser_log"); an error only when it cannot be read.
  virtual Status TabNews(const std::string& kind, const RawJson& data) = 0;
  // The window's browser routes, added to the local API when the core is
  // built.
  virtual void Routes(net::Router& router) { (void)router; }
};

// Simulators, emulators and phones, with the device tools' MCP server.
class Devices {
 public:
  virtual ~Devices() = default;
  // Loads the ended-use records still in force from `path`.
  virtual void SetEndedFile(const std::string& path) = 0;
  virtual Status StartMCP() = 0;
  virtual void CloseMCP() = 0;
  // Closes every open device screen.
  virtual void Close() = 0;
  // The background watchers: devices in use (sent to the shell), and the
  // device choices file on a 1 s tick. Both end with ctx.
  virtual void WatchInUse(const Context& ctx) = 0;
  virtual void WatchHost(const Context& ctx) = 0;
  // The one-time device notices, once a window shows a page.
  virtual void ShowNotices() = 0;
  // At least one device platform (simulators, emulators, phones) is here.
  virtual bool HasPlatform() = 0;
  // Makes the paired person the owner of this computer's devices.
  virtual void SetOwner(const std::string& user_id, const std::string& name) = 0;
  // Grants a thread's agent the device MCP server, acting for `person`.
  virtual McpGrant GrantAs(const std::string& thread_id, const std::string& person) = 0;
  // The runner's host of this computer's devices for other computers.
  virtual std::shared_ptr<runner::DeviceHost> Host(const std::string& computer) = 0;
  // Adds the window's live device view to the local API.
  virtual void Routes(net::Router& router, const std::string& computer) { (void)router, (void)computer; }
  // Ends whatever use of the device is under way; fails when nobody uses
  // it.
  virtual Status End(const std::string& device, const std::string& holder, const std::string& words) = 0;
};

// This computer's screen for remote viewers, and the remote-desktop switch.
class Screen {
 public:
  virtual ~Screen() = default;
  // Sharing ends for every viewer and the kept choice is forgotten.
  virtual void Off() = 0;
  // Sharing ends for every viewer; a kept choice stays for a later restore.
  virtual void Held() = 0;
  // When a shell is up, turns remote desktop back on from a kept choice.
  virtual void TryRestore() = 0;
  // At shutdown: records whether remote desktop was on, for the restart.
  virtual void Closing() = 0;
  // Ends one remote viewer, or every viewer when `viewer` is empty.
  virtual void End(const std::string& viewer) = 0;
  // After a runner start: the shown account may have changed.
  virtual void AccountShown() = 0;
  // The hub said whether this computer is open for use to others.
  virtual void OpenToOthers(bool open) = 0;
  // The runner's remote screen; empty while none is built.
  virtual std::shared_ptr<runner::RemoteScreen> Server() = 0;
  // Adds the window's remote-desktop routes to the local API.
  virtual void Routes(net::Router& router) { (void)router; }
};

// Where one of the two sharing switches (remote desktop, device host) lasts
// between starts: a login-keychain item, or memory only (nullopt) for a
// development profile.
using SwitchStore = std::optional<secret::Item>;

class Updater;

// What the start-up gives the core object when it makes it.
struct CoreOptions {
  std::shared_ptr<settings::Store> settings;
  // The machine tokens: the profile's keychain service, the profile folder
  // and the login keychain.
  secret::Store tokens;
  // Shared, so that a worker of the core left to end alone never reaches
  // a freed link.
  std::shared_ptr<shelllink::Server> shell;
  std::string version;
  std::string hub;            // the hub address the app is built or told to use
  bool hub_from_env = false;  // hub came from VARNEL_HUB
  std::string name;           // the computer's name offered when pairing
  std::string classes;        // class words the window proxy puts on the hub's pages
  bool dev = false;           // development mode: the local API's development routes
  CoreHooks hooks;
  std::shared_ptr<Logger> log;
};

// The desktop core object: the window's loopback proxy and local API,
// pairing, and the runner. The runner is reached only through it.
class Core {
 public:
  virtual ~Core() = default;
  // The window proxy listens (on the saved window port, or on a new one,
  // which is saved) and the runner starts when the computer is paired.
  virtual Status Start() = 0;
  // Port forwards end, the hub socket closes with "quit", the runner stops
  // within 10 s, sessions.json goes and the window server shuts down.
  virtual void Stop() = 0;
  // Not paused, and some thread is working or waiting.
  virtual bool Busy() = 0;
  // Passes "quit" or "update" to the runner, which closes the hub socket
  // with that reason.
  virtual void Leaving(std::string_view reason) = 0;
  // Shows the hub's page at `path` in the window ("/" when empty).
  virtual void Open(std::string_view path) = 0;
  // The window origin http://127.0.0.1:<port>, and the window's secret.
  virtual std::string Origin() = 0;
  virtual std::string WindowSecret() = 0;
  // The self-update machinery behind the update routes; it outlives the
  // core.
  virtual void UseUpdates(Updater* updates) = 0;
  // The person's Pause and Resume of the runner.
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // The three switches: each sets its "off" setting to the opposite of
  // `on`; the status goes out also when the setting could not be saved.
  virtual Status SetNotifications(bool on) = 0;
  virtual Status SetKeepAwake(bool on) = 0;
  virtual Status SetPorts(bool on) = 0;
  // The window came to the front: a sign-in link the person copied is
  // opened in it.
  virtual void Focused() = 0;
};

// The self-update machinery.
class Updater {
 public:
  virtual ~Updater() = default;
  // Checks for a release now (one check at a time) and gives the outcome.
  virtual UpdateInfo Check(const Context& ctx) = 0;
  // Where the update stands.
  virtual UpdateInfo Info() = 0;
  // Installs the ready update; without `anyway` it refuses with
  // kErrUpdateBusy while sessions work, and kErrNoUpdate when none is ready.
  virtual Status Install(bool anyway) = 0;
  // Installs now when no session works, else notes the wish and answers
  // kErrUpdateWaiting; kErrNoUpdate when none is ready.
  virtual Status InstallWhenFree() = 0;
  // The checker loop; ends with ctx.
  virtual void Run(const Context& ctx) = 0;
  // Sends the shell the current update state.
  virtual void SendState() = 0;
  // The person asked to look for an update now.
  virtual void CheckNow() = 0;
  // The menu's update item was chosen.
  virtual void Clicked() = 0;
};

}  // namespace varnel::desktop
