// The updater as the app wires it: its options from the profile, the
// settings and the core; the "update" message to the shell after every
// change with the menu item's label; the shell's two update messages; and
// the hand-over to the finishing helper before the app quits.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/internal/update/update.h"
#include "desktop/seams.h"
#include "internal/base/workers.h"

namespace varnel::desktop {

class App;

// The data of the shell message "update".
struct UpdateNews {
  UpdateInfo info;
  bool asked = false;  // the person asked and has not yet been told the outcome
  std::string label;   // the menu item's text; "" when hidden
  bool shown = false;
};
VARNEL_RECORD(UpdateNews, FIELD(info), FIELD(asked), FIELD(label), FIELD(shown));

// What the app's updater may be pointed at elsewhere; the zero value is
// the app's own.
struct AppUpdaterParts {
  update::SignTools tools;
  std::string exe;  // the running program; the resolved program path when empty
  std::shared_ptr<const net::HttpClient> http;
  Duration first_delay{};
};

// The menu item for an Info: its label and whether it shows.
std::pair<std::string, bool> UpdateItem(const UpdateInfo& info);
// The shell's launch arguments without every "--hidden".
std::vector<std::string> RelaunchArgs(const std::vector<std::string>& args);
// Programs\Varnel and Varnel\update.log under LOCALAPPDATA; "" without it.
std::string WindowsInstallDir();
std::string WindowsUpdateLog();

class AppUpdater final : public Updater {
 public:
  // `app` outlives this; its link, core and shell process are read at use.
  AppUpdater(App& app, std::string version, AppUpdaterParts parts = {});
  ~AppUpdater() override;

  UpdateInfo Check(const Context& ctx) override { return u_->Check(ctx); }
  UpdateInfo Info() override { return u_->Get(); }
  Status Install(bool anyway) override { return u_->Install(anyway); }
  Status InstallWhenFree() override { return u_->InstallWhenFree(); }
  void Run(const Context& ctx) override { u_->Run(ctx); }
  void SendState() override { updateChanged(u_->Get()); }
  void CheckNow() override;
  void Clicked() override;

 private:
  void updateChanged(const UpdateInfo& info);
  std::string updatesDir() const;

  App& app_;
  std::atomic<bool> asked_{false};
  // Ends the menu's checks when the app goes.
  const std::pair<Context, CancelFunc> life_ = WithCancel(Context::Background());
  Workers workers_;  // the menu's checks and the delayed quit
  std::unique_ptr<update::Updater> u_;
};

}  // namespace varnel::desktop
