#include "desktop/app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/internal/release/release.h"
#include "desktop/messages.h"
#include "desktop/updates.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"

namespace varnel::desktop {

std::string_view Version() {
#ifdef VARNEL_VERSION
  return VARNEL_VERSION;
#else
  return "dev";
#endif
}

bool ValidVersion(std::string_view v) { return static_cast<bool>(CheckVersion(v)); }

Status CheckVersion(std::string_view v) {
  if (v == release::kDevelopment) return OkStatus();
  const std::string_view broken = release::Broken(v);
  if (broken.empty()) return OkStatus();
  return Failf("the build's version {:?} is not MAJOR.MINOR.PATCH[+build] or dev: {}", v, broken);
}

namespace {

constexpr char kUnknownMessage[] = "the core does not know that message";
constexpr Duration kReattachTime = seconds(10);

// Caught signals go through a pipe (written by the handler, which may only
// make async-signal-safe calls) into a queue of one: a second signal that
// comes before the first was taken is dropped.
int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_signal_pending{false};

void onSignal(int) {
  if (g_signal_pending.exchange(true)) return;
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// A non-blocking wake-up pipe that no child inherits; empty when the
// system refuses one.
PipeFds makePipe() {
  auto made = Pipe();
  if (!made) return {};
  for (const UniqueFd* end : {&made->read, &made->write}) {
    fcntl(end->get(), F_SETFL, fcntl(end->get(), F_GETFL) | O_NONBLOCK);
  }
  return std::move(*made);
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void catchSignals() {
  static std::once_flag once;
  // The handler may write to it until the process ends, so it is never
  // closed.
  std::call_once(once, [] {
    PipeFds p = makePipe();
    g_signal_pipe[0] = p.read.release();
    g_signal_pipe[1] = p.write.release();
  });
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGHUP, &ignore, nullptr);
  struct sigaction act {};
  act.sa_handler = onSignal;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  sigaction(SIGINT, &act, nullptr);
  sigaction(SIGTERM, &act, nullptr);
  // Held since the start (HoldStopSignals): one that came meanwhile is
  // delivered now, to this thread alone, and ends the wait at once.
  sigset_t stops = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

bool takeSignal() {
  char drain[16];
  bool got = false;
  while (::read(g_signal_pipe[0], drain, sizeof drain) > 0) got = true;
  if (got) g_signal_pending.store(false);
  return got;
}

}  // namespace

void HoldStopSignals() {
  sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

// What the app's timers and workers may still touch while the app goes: the
// end of the wait and its wake-up pipe.
struct App::Life {
  void stop() {
    if (!done.Close()) return;
    poke();
  }
  void poke() {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.write.get(), &b, 1);
  }
  Latch done;
  const PipeFds wake = makePipe();
};

App::App(profile::Profile p, std::shared_ptr<settings::Store> s, std::shared_ptr<Logger> l,
         std::string marker, AppTimings timings)
    : profile(std::move(p)),
      settings(std::move(s)),
      log(std::move(l)),
      marker_(std::move(marker)),
      timings_(timings),
      clock_(timings.clock ? *timings.clock : RealClock()),
      life_(std::make_shared<Life>()) {}

App::~App() {
  // The link's workers call into the app and may start short workers of
  // the app, which in turn use the link, as do the other parts: first the
  // link ends its workers (later calls to it fail at once), then the app's
  // own workers are joined, then the parts go in the reverse of the order
  // they were built, and the link, which they all may use, goes last.
  if (link) link->Join();
  std::vector<std::unique_ptr<Timer>> timers;
  {
    MutexLock lock(timers_mu_);
    timers.swap(timers_);
  }
  for (auto& t : timers) t->Stop();
  // They reach the parts below, so they end before any part goes; each is
  // short or bounded itself (the reattach has 10 s).
  workers_.JoinAll();
  updates.reset();
  core.reset();
  keeper.reset();
  screen.reset();
  devices.reset();
  browser.reset();
  link.reset();
}

shelllink::Options App::LinkOptions(std::string version) {
  shelllink::Options o;
  o.dir = profile.dir;
  o.version = std::move(version);
  o.delegate = this;
  o.log = log;
  return o;
}

bool App::NotifyOn() { return !settings->Get().notifications_off; }
bool App::AwakeOn() { return !settings->Get().awake_off; }
bool App::PortsOn() { return !settings->Get().ports_off; }

void App::Wait() {
  catchSignals();
  const MonoTime start = clock_.Now();
  MonoTime idle_since = start;
  for (;;) {
    auto ticked = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<Timer> ticker = clock_.AfterFunc(timings_.tick, [life = life_, ticked] {
      ticked->store(true);
      life->poke();
    });
    for (;;) {
      if (life_->done.Closed() || takeSignal()) {
        ticker->Stop();
        return;
      }
      if (ticked->load()) break;
      pollfd fds[2] = {{life_->wake.read.get(), POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN)) {
        char drain[16];
        while (::read(life_->wake.read.get(), drain, sizeof drain) > 0) {
        }
      }
    }

    const MonoTime now = clock_.Now();
    const bool attached = link && link->Attached();
    if (!marker_.empty() && !ready_.load() && !attached && now - start >= timings_.after_update) {
      log->Warn("desktop: the updated app's window never came; the core leaves");
      return;
    }
    if (attached || Busy()) {
      idle_since = now;
      continue;
    }
    if (now - idle_since >= timings_.idle) {
      log->Info("desktop: no window and no session for a while; the core leaves");
      return;
    }
  }
}

void App::Stop() { life_->stop(); }

bool App::Busy() { return core && core->Busy(); }

void App::Shutdown() {
  shut_down_.store(true);
  leaving_.store(true);
  if (link) link->Leave();
  if (screen) screen->Closing();
  if (core) core->Stop();
  if (browser) browser->CloseMCP();
  if (devices) {
    devices->CloseMCP();
    devices->Close();
  }
  if (link) link->Close();
}

void App::QuitForUpdate(Duration delay) {
  leaving_.store(true);
  clock_.Sleep(Context::Background(), delay);
  if (link) (void)link->Send("quit");
  Stop();
}

void App::stopLater() {
  MutexLock lock(timers_mu_);
  timers_.push_back(clock_.AfterFunc(timings_.stop_delay, [life = life_] { life->stop(); }));
}

void App::inWorker(std::function<void()> fn) {
  // Finished workers are reaped at each start, so a long-lived app does not
  // keep a thread for every "ready" it saw.
  if (Status st = workers_.Start(std::move(fn)); !st) {
    log->Warn("desktop: a background task could not start", {{"err", st.error()}});
  }
}

Result<RawJson> App::Handle(const shelllink::Message& m) {
  const std::string& kind = m.kind;
  if (kind == "hello") return hello(m);
  if (kind == "ready") {
    ready();
    return RawJson{};
  }
  if (kind == "stop") return stopAsked(m);
  if (kind == "frame") {
    const frame::Rect r = TRY(Decode<frame::Rect>(m.data));
    TRY(keepFrame(r));
  } else if (kind == "open") {
    auto open = TRY(Decode<shelllink::PathData>(m.data));
    if (core) core->Open(open.path.empty() ? "/" : open.path);
  } else if (kind == "pause") {
    if (core) core->Pause();
  } else if (kind == "resume") {
    if (core) core->Resume();
  } else if (kind == "ports" || kind == "keep_awake" || kind == "notifications") {
    const bool on = TRY(Decode<shelllink::OnData>(m.data)).on;
    if (!core) return RawJson{};
    Status set = kind == "ports"        ? core->SetPorts(on)
                 : kind == "keep_awake" ? core->SetKeepAwake(on)
                                        : core->SetNotifications(on);
    TRY(std::move(set));
  } else if (kind == "login") {
    const bool on = TRY(Decode<shelllink::OnData>(m.data)).on;
    if (link) link->SetOpensAtLogin(on);
  } else if (kind == "focused") {
    const bool on = TRY(Decode<shelllink::OnData>(m.data)).on;
    if (link) link->SetFocused(on);
    // A sign-in link the person copied is picked up.
    if (on && core) core->Focused();
  } else if (kind == "screen_end") {
    auto end = TRY(Decode<ScreenEnd>(m.data));
    if (screen) screen->End(end.id);
  } else if (kind == "screen_off") {
    if (screen) screen->Off();
    log->Info("desktop: remote desktop switched off in the menu bar");
  } else if (kind == "device_end") {
    auto end = TRY(Decode<DeviceEnd>(m.data));
    // Nobody using the device is not the shell's business.
    if (devices && devices->End(end.device, "", "at this computer")) {
      log->Info("desktop: a use of a device ended in the menu bar", {{"device", end.device}});
    }
  } else if (kind == "check_updates") {
    if (updates) updates->CheckNow();
  } else if (kind == "update_clicked") {
    if (updates) updates->Clicked();
  } else if (kind == "browser_state" || kind == "browser_popup" || kind == "browser_person" ||
             kind == "browser_log") {
    if (browser) TRY(browser->TabNews(kind, m.data));
  } else {
    return Failf("{}", kUnknownMessage);
  }
  return RawJson{};
}

Status App::keepFrame(const frame::Rect& r) {
  if (r.width <= 0 || r.height <= 0) return OkStatus();
  if (settings->Get().window == r) return OkStatus();
  TRY(settings->Update([&r](settings::Settings& s) { s.window = r; }));
  return OkStatus();
}

Result<RawJson> App::hello(const shelllink::Message& m) {
  Hello h = TRY(Decode<Hello>(m.data));
  {
    MutexLock lock(mu_);
    args_ = h.args;
    shell_pid_ = h.pid;
  }
  reopen_.store(true);
  if (link) {
    link->SetOpensAtLogin(h.open_at_login);
    link->SetFocused(h.focused);
  }
  if (core) core->Open(h.path.empty() ? "/" : h.path);
  if (updates) updates->SendState();
  HelloAnswer answer{.frame = frame::Restore(settings->Get().window, h.screens, frame::kAppLimits)};
  return RawJson{EncodeJson(answer)};
}

void App::ready() {
  ready_.store(true);
  if (!marker_.empty()) {
    // The update handshake: the helper waits for the new version to appear.
    (void)WriteFileAtomic(marker_, Version(), WriteOptions{.mode = 0600});
  }
  // The tabs open again in a worker of their own with 10 s, so a shell that
  // is slow to open them never holds up its next message.
  if (reopen_.exchange(false) && browser) {
    inWorker([this] {
      ScopedContext ctx(WithTimeout(Context::Background(), kReattachTime, clock_));
      browser->Reattach(ctx);
    });
  }
  window_up_.store(true);
  if (screen) inWorker([this] { screen->TryRestore(); });
  if (devices) inWorker([this] { devices->ShowNotices(); });
}

Result<RawJson> App::stopAsked(const shelllink::Message& m) {
  StopRequest req = TRY(Decode<StopRequest>(m.data));
  StopAnswer answer{.stopped = !req.if_idle || !Busy()};
  if (answer.stopped) {
    leaving_.store(true);
    stopLater();
  }
  return RawJson{EncodeJson(answer)};
}

void App::OnStop(const shelllink::Message& m) {
  auto req = Decode<StopRequest>(m.data);
  if (!req || req->if_idle) return;
  leaving_.store(true);
  stopLater();
}

void App::OnAttach() {
  leaving_.store(false);
  window_up_.store(false);
  notice_tried_.store(false);
  devices_resend_.store(true);
}

void App::OnReplace() {
  if (screen) screen->Off();
}

void App::OnDetach() {
  if (!marker_.empty() && !ready_.load()) {
    log->Warn("desktop: the updated app's window ended before it showed a page; the core leaves too");
    if (screen) screen->Off();
    Stop();
    return;
  }
  window_up_.store(false);
  if (Leaving()) {
    if (screen) screen->Held();
    return;
  }
  log->Warn("desktop: the window's process went away; the core keeps running", {{"busy", Busy()}});
  if (screen) screen->Off();
}

RawJson App::Welcome() {
  std::string appearance;
  if (!profile.name.empty()) {
    std::string a = profile::ProcessGetenv("VARNEL_DESKTOP_APPEARANCE");
    if (a == "light" || a == "dark") appearance = a;
  }
  WelcomeRecord w{
      .title = profile.title,
      .app_id = profile.app_id,
      .dev = !profile.name.empty() || Version() == "dev",
      .about = AboutText(Version()),
      .appearance = appearance,
      .origin = core ? core->Origin() : "",
      .limits = frame::kAppLimits,
  };
  return RawJson{EncodeJson(w)};
}

std::pair<std::vector<std::string>, int64_t> App::ShellProcess() const {
  MutexLock lock(mu_);
  return {args_, shell_pid_};
}

}  // namespace varnel::desktop
