// The app object: ties the parts of the desktop app together for the life
// of the process. The start-up (Main) builds the parts into it in a fixed
// order; the shell's messages and the link's callbacks are its methods; the
// wait loop runs on the process's first worker until the app is told to
// leave or decides to, and the shutdown closes the parts in a fixed order.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/awake/keeper.h"
#include "desktop/internal/profile/profile.h"
#include "desktop/internal/settings/settings.h"
#include "desktop/internal/shelllink/server.h"
#include "desktop/seams.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/base/record.h"
#include "internal/base/workers.h"

namespace varnel::desktop {

// The whole life of the process: start-up, the wait and the shutdown.
int Main(int argc, char** argv);

// The build's version text: MAJOR.MINOR.PATCH[+build], or "dev".
std::string_view Version();
// True for "dev" and for a release version; the core starts only with one.
bool ValidVersion(std::string_view v);
// The start's refusal of any other version, naming the rule it breaks.
Status CheckVersion(std::string_view v);

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it
// starts from now on (children get a clear mask at exec). Called first in
// Main, before any thread exists, so that a stop signal that comes during
// the start-up waits for the wait loop, which takes it and shuts down in
// order.
void HoldStopSignals();

// The timings of the wait loop and of a stop, as the app runs them; tests
// shorten them or drive them with a fake clock.
struct AppTimings {
  const Clock* clock = nullptr;  // the real clock when empty
  Duration tick = seconds(15);
  Duration idle = seconds(600);         // no shell and no session this long: leave
  Duration after_update = seconds(70);  // an updated app's window never came
  Duration stop_delay = milliseconds(100);
};

class App : public shelllink::Delegate {
 public:
  App(profile::Profile profile, std::shared_ptr<settings::Store> settings, std::shared_ptr<Logger> log,
      std::string marker, AppTimings timings = {});
  // Waits for the app's own workers.
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell link's options pointed at this app.
  shelllink::Options LinkOptions(std::string version);

  // Returns on SIGINT or SIGTERM (SIGHUP is ignored from now on), on Stop,
  // after the idle time without a shell or a busy session, or when the
  // window of an updated app never came.
  void Wait();
  // Ends the wait; acts once, from any worker.
  void Stop();
  bool Busy();
  // The fixed order after the wait: leaving, the shell link stops serving
  // (core.json goes), remote desktop records a clean close, the core stops,
  // both MCP servers and the device manager close, and the link closes.
  void Shutdown();
  // For an update: leaving, a pause, "quit" to the shell, then Stop.
  void QuitForUpdate(Duration delay);

  // The shell's messages, as the link's delegate. The three status flags
  // are the settings' switches, read afresh at every status.
  Result<RawJson> Handle(const shelllink::Message& m) override;
  void OnStop(const shelllink::Message& m) override;
  void OnAttach() override;
  void OnReplace() override;
  void OnDetach() override;
  RawJson Welcome() override;
  bool NotifyOn() override;
  bool AwakeOn() override;
  bool PortsOn() override;

  // The shell's launch arguments and process id as its hello gave them.
  std::pair<std::vector<std::string>, int64_t> ShellProcess() const;

  bool Leaving() const { return shut_down_.load() || leaving_.load(); }
  bool Ready() const { return ready_.load(); }
  bool WindowUp() const { return window_up_.load(); }
  // The "still on" notice is tried once per shell connection: true when
  // it was tried already.
  bool NoticeTried() { return notice_tried_.exchange(true); }
  // Takes down the flag a shell's attach raises: the devices in use are
  // sent again even when unchanged.
  bool TakeDevicesResend() { return devices_resend_.exchange(false); }

  // The parts, in the order the start-up builds them. Set before the shell
  // link starts; constant afterwards.
  const profile::Profile profile;
  const std::shared_ptr<settings::Store> settings;
  const std::shared_ptr<Logger> log;
  std::shared_ptr<shelllink::Server> link;
  std::unique_ptr<Core> core;
  std::unique_ptr<Updater> updates;
  std::unique_ptr<Browser> browser;
  std::unique_ptr<Devices> devices;
  std::unique_ptr<awake::Keeper> keeper;
  std::unique_ptr<Screen> screen;

  struct Life;

 private:
  Result<RawJson> hello(const shelllink::Message& m);
  void ready();
  Result<RawJson> stopAsked(const shelllink::Message& m);
  // Saves the window's frame when it is a real one and differs.
  Status keepFrame(const frame::Rect& r);
  void stopLater();
  void inWorker(std::function<void()> fn);

  // Constant after construction.
  const std::string marker_;  // the update marker file; "" when not started by an update
  const AppTimings timings_;
  const Clock& clock_;
  const std::shared_ptr<Life> life_;  // outlives the app for its timers

  std::atomic<bool> window_up_{false};
  std::atomic<bool> leaving_{false};
  // Set once by Shutdown and never cleared: a shell whose attach was under
  // way when the shutdown began is told of it (OnAttach) only afterwards,
  // and clearing leaving_ then must not undo the shutdown.
  std::atomic<bool> shut_down_{false};
  std::atomic<bool> reopen_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> devices_resend_{false};
  std::atomic<bool> notice_tried_{false};

  mutable Mutex mu_;
  std::vector<std::string> args_ VARNEL_GUARDED_BY(mu_);
  int64_t shell_pid_ VARNEL_GUARDED_BY(mu_) = 0;

  // The stop timers and short workers.
  Mutex timers_mu_;
  std::vector<std::unique_ptr<Timer>> timers_ VARNEL_GUARDED_BY(timers_mu_);
  Workers workers_;
};

}  // namespace varnel::desktop
