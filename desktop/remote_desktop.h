// Remote desktop in the app: the switch that lets others see this screen,
// kept across restarts in a keychain record pinned to the profile folder by
// the settings' `screen_mark`; the tray that tells the shell who watches;
// and the screen server the runner reaches.
//
// Lock order: storeMu_, then mu_, then the open-for-use lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/internal/shelllink/records.h"
#include "desktop/remote_routes.h"
#include "desktop/seams.h"
#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/workers.h"
#include "internal/screen/detect.h"
#include "internal/screen/server.h"

namespace varnel::desktop {

// Runs fn in a task of its own and waits at most `limit` for it; a late
// result is dropped: "the keychain did not answer in time".
Status WithinFor(Duration limit, std::function<Status()> fn);
Result<std::string> WithinForText(Duration limit, std::function<Result<std::string>()> fn);
// Tries the lock every 10 ms until `limit` has passed; true when held.
bool LockWithin(Mutex& mu, Duration limit);

// Who a switch belongs to.
struct SwitchWho {
  std::string hub, machine, user;
  bool Matches(const SwitchWho& now) const {
    return !machine.empty() && !user.empty() && hub == now.hub && machine == now.machine && user == now.user;
  }
};

// The remote-desktop switch: off at every start, back on only from a clean
// quit whose record is intact, of this folder's mark and of the current
// identity.
class ScreenSwitch : public screen::Switch {
 public:
  ScreenSwitch(std::shared_ptr<settings::Store> settings, SwitchStore store, std::shared_ptr<Logger> log);
  ~ScreenSwitch() override;

  bool On() override;
  void load();
  bool turnOn(const SwitchWho& who, const std::function<std::string()>& blocked);
  void off();
  void hold();
  void forget();
  void closing();
  bool keeps();
  bool forOther();
  std::optional<SwitchWho> waiting();
  bool resume(const std::function<bool()>& window);
  SwitchWho current() const;

  struct Kept;

 private:
  void offLocked() VARNEL_REQUIRES(mu_);
  void keep(std::shared_ptr<Kept> k);
  void forgetLater();

  const std::shared_ptr<settings::Store> settings_;
  const SwitchStore store_;
  const std::shared_ptr<Logger> log_;
  Mutex storeMu_;  // around every keychain write or delete
  Mutex mu_;
  std::shared_ptr<Kept> on_ VARNEL_GUARDED_BY(mu_);
  std::shared_ptr<Kept> pending_ VARNEL_GUARDED_BY(mu_);
  bool stored_ VARNEL_GUARDED_BY(mu_) = false;
  bool itemMay_ VARNEL_GUARDED_BY(mu_) = false;
  Workers tasks_;
};

// The screen server's indicator: tells the shell who watches, and refuses
// viewers while no window is open.
class Tray : public screen::Indicator {
 public:
  Tray(std::shared_ptr<shelllink::Server> link, std::function<bool()> on)
      : link_(std::move(link)), on_(std::move(on)) {}
  Status Show(const std::vector<screen::Viewer>& viewers) override;
  void push();
  bool showOn();

 private:
  Status send(bool on, bool* shown) VARNEL_REQUIRES(mu_);
  const std::shared_ptr<shelllink::Server> link_;
  const std::function<bool()> on_;
  Mutex mu_;
  std::vector<screen::Viewer> last_ VARNEL_GUARDED_BY(mu_);
};

struct RemoteDesktopOptions {
  std::shared_ptr<settings::Store> settings;
  std::shared_ptr<shelllink::Server> link;
  std::shared_ptr<Logger> log;
  std::string profile_dir;
  bool dev_profile = false;
  SwitchStore store;
  // Whether a shell showed a page and is still there.
  std::function<bool()> window_up;
  // Marks the "still on" notice as tried for this shell connection; true
  // when it was tried already.
  std::function<bool()> notice_tried;
  // The helper's tools and the clock, for tests.
  screen::MacOptions mac;
  // The clock of the questions' 30 s after a no; null: the real one.
  const Clock* clock = nullptr;
  std::function<std::string(const std::string&)> getenv;  // null: the process's
};

class RemoteDesktop : public Screen {
 public:
  explicit RemoteDesktop(RemoteDesktopOptions o);
  ~RemoteDesktop() override;

  void Off() override;
  void Held() override;
  void TryRestore() override;
  void Closing() override;
  void End(const std::string& viewer) override;
  void AccountShown() override;
  void OpenToOthers(bool open) override;
  std::shared_ptr<runner::RemoteScreen> Server() override;
  void Routes(net::Router& router) override;

  // Turns the switch on for `who` unless the identity changed or something
  // blocks it (turnOn), and tells the server and the tray.
  bool turnOn(const SwitchWho& who);
  // The person's yes in the window, shared with the device host's routes.
  Confirmations& confirmations() { return *confirm_; }

  std::string blocked();
  bool heldGrants();
  bool tellShown(const shelllink::Notification& n);

  ScreenSwitch& switchOf() { return *switch_; }
  Tray& tray() { return *tray_; }
  screen::Server& server() { return *server_; }
  const std::shared_ptr<screen::Mac>& mac() const { return detected_.mac; }

 private:
  void later(std::function<void()> fn);

  const RemoteDesktopOptions o_;
  screen::Detected detected_;
  std::shared_ptr<ScreenSwitch> switch_;
  std::shared_ptr<Tray> tray_;
  std::shared_ptr<screen::Server> server_;
  std::unique_ptr<Confirmations> confirm_;
  const bool children_inherit_;
  Mutex restoreMu_;
  Mutex openMu_;
  std::optional<bool> open_ VARNEL_GUARDED_BY(openMu_);
  std::string shown_machine_ VARNEL_GUARDED_BY(openMu_);
  Workers tasks_;
};

}  // namespace varnel::desktop
