/*
 * Wires an update::Updater into the app and carries its state to the shell. Each change arrives in
 * updateChanged, which works out the menu item with UpdateItem and sends the "update" message over
 * the link; the shell's side comes back in through CheckNow and Clicked. Those two set asked_ to
 * mark that a person is waiting, and updateChanged clears it once a state settles. The callbacks
 * given to the updater hold this object and the app, so both must outlive it.
 */
#include "desktop/app_updates.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/app.h"
#include "desktop/internal/release/release.h"
#include "desktop/internal/shelllink/server.h"
#include "internal/base/text.h"

namespace varnel::desktop {

namespace {

constexpr char kPlatform[] = "darwin-arm64";
constexpr Duration kQuitDelay = milliseconds(300);

struct OpenURL {
  std::string url;
};
VARNEL_RECORD(OpenURL, FIELD(url));

// The running program, absolute and with its links resolved; as it was
// started when resolving fails.
std::string resolvedProgram() {
  const std::string& p = profile::ProgramPath();
  // Passing an error code keeps a failed lookup from throwing, so the fallback below is reached.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(p, ec);
  return ec ? p : real.string();
}

std::string localAppData(std::string_view rest) {
  const char* v = ::getenv("LOCALAPPDATA");
  if (v == nullptr || *v == '\0') return "";
  return std::string(v) + "\\" + std::string(rest);
}

}  // namespace

// Needs a latest release, since both labels name its version. A ready update that cannot be
// installed here falls through both cases and hides the item, as checking and downloading do.
std::pair<std::string, bool> UpdateItem(const UpdateInfo& info) {
  if (!info.latest) return {"", false};
  const std::string plain = release::Core(info.latest->version);
  if (info.state == update::kReady && info.can_install) return {"Restart to Update to Varnel " + plain, true};
  if (info.state == update::kAvailable) return {"Download Varnel " + plain + "\u2026", true};
  return {"", false};
}

// Only whole matches go: {"--hidden", "--hidden=1"} keeps the second.
std::vector<std::string> RelaunchArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  std::erase(out, "--hidden");
  return out;
}

std::string WindowsInstallDir() { return localAppData("Programs\\Varnel"); }
std::string WindowsUpdateLog() { return localAppData("Varnel\\update.log"); }

AppUpdater::AppUpdater(App& app, std::string version, AppUpdaterParts parts) : app_(app) {
  const profile::Profile& prof = app.profile;
  // Copied into the Prepare callback, which can run after the constructor's parts are gone.
  const update::PrepareFor prepare{.name = prof.name,
                                   .app_id = prof.app_id,
                                   .title = prof.title,
                                   .running_id = profile::BundleID(),
                                   .tools = parts.tools};
  // The hub address and the busy state are callbacks, read afresh at each call, while the paths
  // and the version are fixed here.
  update::Options o{
      .HTTP = parts.http,
      .Hub = [&app] { return app.settings->Get().hub_url; },
      .Version = std::move(version),
      .Platform = kPlatform,
      .Exe = parts.exe.empty() ? resolvedProgram() : parts.exe,
      .Install = true,
      .TempDir = updatesDir(),
      .LogPath = prof.dir + "/varnel.log",
      .FirstDelay = parts.first_delay,
      .Busy = [&app] { return app.core && app.core->Busy(); },
      .WindowsDir = WindowsInstallDir(),
      .StartInstaller =
          [this](const update::WindowsJob& job) {
            // The job comes in as const, so the shell's process id is added to a copy.
            update::WindowsJob j = job;
            if (int64_t pid = app_.ShellProcess().second; pid > 0) j.PIDs.push_back(pid);
            return update::StartWindowsHelper(j, WindowsUpdateLog(), updatesDir());
          },
      .Prepare = [prepare](const std::string& staged) { return update::Prepare(staged, prepare); },
      .Relaunch =
          [this](update::Handoff& h) {
            // Unlike the installer's list, wait_pids is replaced: a shell with pid 412 makes it
            // {412}, and with no shell it keeps what it held.
            auto [args, pid] = app_.ShellProcess();
            h.args = RelaunchArgs(args);
            if (pid > 0) h.wait_pids = {pid};
            return update::StartHelper(updatesDir(), h);
          },
      .Quit =
          [this] {
            // The reason is given before the quit begins. The quit runs on a worker so that this
            // callback can return; if none starts, it runs right here instead.
            if (app_.core) app_.core->Leaving("update");
            if (Status st = workers_.Start([this] { app_.QuitForUpdate(kQuitDelay); }); !st) {
              app_.QuitForUpdate(kQuitDelay);
            }
          },
      .OnChange = [this](const UpdateInfo& info) { updateChanged(info); },
      .Log = app.log,
  };
  u_ = std::make_unique<update::Updater>(std::move(o));
}

AppUpdater::~AppUpdater() {
  // u_ is declared after workers_ and so is destroyed before it. Without the join here, a check
  // still running could use a destroyed updater; cancelling first tells that check to end.
  life_.second();
  workers_.JoinAll();
}

std::string AppUpdater::updatesDir() const { return app_.profile.dir + "/updates"; }

void AppUpdater::updateChanged(const UpdateInfo& info) {
  // Read before it is cleared, so the message that brings the outcome still says asked = true and
  // the one after it says false.
  bool asked = asked_.load();
  if (asked && info.state != update::kChecking && info.state != update::kDownloading) asked_.store(false);
  auto [label, shown] = UpdateItem(info);
  if (!app_.link) return;
  // No shell connected: the news is dropped; the next hello sends it anew.
  (void)app_.link->Send(
      "update",
      RawJson{EncodeJson(UpdateNews{.info = info, .asked = asked, .label = label, .shown = shown})});
}

void AppUpdater::CheckNow() {
  // Set before the check starts, so that its very first change already goes out as asked for.
  asked_.store(true);
  if (app_.core) app_.core->Open("");
  if (Status st = workers_.Start([this] { (void)u_->Check(life_.first); }); !st) {
    app_.log->Warn("desktop: the update check could not start", {{"err", st.error()}});
  }
}

void AppUpdater::Clicked() {
  const UpdateInfo info = u_->Get();
  // An update that is only available is opened as a page through the shell; any other state goes
  // on to Install.
  if (info.state == update::kAvailable && info.latest) {
    if (app_.link) (void)app_.link->Send("open_url", RawJson{EncodeJson(OpenURL{.url = info.latest->url})});
    return;
  }
  Status st = u_->Install(false);
  if (!st && Is(st.error(), update::kErrUpdateBusy)) {
    // A busy refusal is shown in the window. The state is sent by hand, with asked_ set first so
    // that the message carries it.
    asked_.store(true);
    if (app_.core) app_.core->Open("");
    updateChanged(u_->Get());
  }
}

}  // namespace varnel::desktop
