#include "desktop/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "desktop/app.h"
#include "desktop/app_updates.h"
#include "desktop/core.h"
#include "desktop/devices.h"
#include "desktop/hooks.h"
#include "desktop/internal/profile/profile.h"
#include "desktop/internal/shellenv/shellenv.h"
#include "desktop/internal/shelllink/server.h"
#include "desktop/remote_desktop.h"
#include "desktop/runner_core.h"
#include "desktop/session_browser.h"
#include "desktop/standins.h"
#include "desktop/updates.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/workers.h"
#include "internal/hubaddr/hubaddr.h"
#include "internal/net/http.h"
#include "internal/net/tcp.h"
#include "internal/runner/runner.h"
#include "internal/sysvitals/system.h"
#include "internal/sysvitals/vitals.h"

namespace varnel::desktop {

namespace {

// The machine's vitals as the runner reads them: a collector over this
// system, made afresh for every runner start so that its rates start over.
class SystemVitals final : public runner::VitalsReader {
 public:
  SystemVitals() : collector_(std::make_shared<sysvitals::System>(), getpid(), false, RealClock()) {}
  Result<RawJson> Read(const Context& ctx, const std::map<std::string, int>& pids) override {
    return collector_.ReadJson(ctx, pids);
  }

 private:
  sysvitals::Collector collector_;
};

constexpr char kRefusal[] = "This is only for the Varnel app's own window.";

struct Paths {
  std::string dir;
  std::string title;
  std::string app_id;
  std::string version;
};
VARNEL_RECORD(Paths, FIELD(dir), FIELD(title), FIELD(app_id), FIELD(version));

struct DevFile {
  std::string cookie;
  std::string origin;
  std::string secret;
};
VARNEL_RECORD(DevFile, FIELD(cookie), FIELD(origin), FIELD(secret));

// Prints the start error and ends the process; the end of the process
// frees the folder lock.
[[noreturn]] void fatal(const Error& err) {
  std::fprintf(stderr, "Varnel could not start: %s\n", err.message().c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The login shell's PATH and the usual install places, so that agents and
// tools the person installed are found even when the app was started from
// the Dock with the system's bare environment.
void repairEnvironment(Logger& log) {
  auto table = shellenv::Read(Context::Background(), {.shell = profile::ProcessGetenv("SHELL")});
  if (!table) {
    log.Warn("desktop: the login shell's environment could not be read; using the usual install places");
  }
  shellenv::Apply(table);
  if (std::string home = profile::ProcessGetenv("HOME"); !home.empty()) {
    shellenv::AddKnownPlaces(home);
  }
}

}  // namespace

std::shared_ptr<Logger> OpenLog(const std::string& dir) {
  (void)MakeDirs(dir, 0700);
  return Logger::Open(dir + "/varnel.log");
}

Result<Unlock> LockFolder(Duration deadline, const std::string& dir, const Clock& clock) {
  TRY(MakeDirs(dir, 0700));
  std::string path = dir + "/core.lock";
  // Closing the file releases the lock: the unlock function owns it.
  auto fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd->valid()) return Failf("open {}: {}", path, std::strerror(errno));
  ScopedContext ctx(WithTimeout(Context::Background(), deadline, clock));
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) {
      return Unlock([fd] { fd->reset(); });
    }
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) return Failf("lock {}: {}", path, std::strerror(err));
    if (!clock.Sleep(ctx, kLockRetry)) return Fail(ctx.ctx().Err().error());
  }
}

void RemoveStaleTemps(const std::string& dir, Logger& log) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const bool temp =
        name.starts_with(".settings-") || name.starts_with(".core-") || name.starts_with(".sessions-");
    std::error_code kind;
    if (!temp || !e.is_regular_file(kind)) continue;
    std::error_code gone;
    if (std::filesystem::remove(e.path(), gone) && !gone) {
      log.Info("desktop: removed a file an earlier core left half written", {{"file", name}});
    }
  }
}

bool FirstAppRuns(int port) {
  if (port <= 0) return false;
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Usually nothing listens on the saved port any more, and the request
  // could only fail: a refused connect tells that without the HTTP client's
  // name lookup and loop threads, which a start would otherwise make here.
  if (net::DialRefused(addr, milliseconds(100))) return false;
  net::HttpClient client({.timeout = seconds(10), .max_body = 4096});
  auto res = client.Do(Context::Background(), {.url = "http://" + addr + "/desktop/api/state"});
  return res && res->status == 403 && res->body.find(kRefusal) != std::string::npos;
}

std::string ComputerName() {
  constexpr char kScutil[] = "/usr/sbin/scutil";
  // Where there is no scutil (anything but macOS) its run could only fail:
  // the start does not pay for starting a process to learn that.
  if (::access(kScutil, X_OK) == 0) {
    ScopedContext ctx(WithTimeout(Context::Background(), seconds(5)));
    auto out = Run(ctx, {.argv = {kScutil, "--get", "ComputerName"}});
    if (out && out->status.Ok()) {
      if (std::string name(TrimSpace(out->out)); !name.empty()) return name;
    }
  }
  return runner::Hostname();
}

SwitchStore SwitchStoreFor(bool dev_profile, const std::string& service, std::string_view what,
                           std::string_view account) {
  if (dev_profile) return std::nullopt;
  return secret::Item{.service = service + " " + std::string(what),
                      .account = std::string(account),
                      .keyring = std::make_shared<secret::OSKeyring>()};
}

void WriteDevFile(Core& core, Logger& log) {
  std::string path = profile::ProcessGetenv("VARNEL_DESKTOP_DEV_FILE");
  if (path.empty()) return;
  DevFile f{.cookie = "varnel_desktop", .origin = core.Origin(), .secret = core.WindowSecret()};
  if (auto st = WriteFileAtomic(path, EncodeJson(f), {.mode = 0600}); !st) {
    log.Warn("desktop: development file not written", {{"err", st.error()}});
  }
}

int Main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask.
  HoldStopSignals();
  // Before anything can change the working folder.
  (void)profile::ProgramPath();
  if (Status version = CheckVersion(Version()); !version) fatal(version.error());

  if (argc == 3 && std::string_view(argv[1]) == "--varnel-finish-update") {
    return FinishUpdate(argv[2]);
  }
  std::string marker = TakeMarker();

  auto config = profile::UserConfigDir(profile::ProcessGetenv);
  if (!config) fatal(config.error());
  auto prof = profile::From(profile::ProcessGetenv, *config);
  if (!prof) fatal(prof.error());
  if (auto st = profile::CheckBundle(*prof, profile::BundleID()); !st) fatal(st.error());

  if (argc == 2 && std::string_view(argv[1]) == "--paths") {
    Paths p{
        .dir = prof->dir, .title = prof->title, .app_id = prof->app_id, .version = std::string(Version())};
    std::printf("%s\n", EncodeJson(p).c_str());
    return 0;
  }

  // Another core serves this folder: leave before writing anything.
  if (shelllink::Running(prof->dir)) return 0;

  std::shared_ptr<Logger> log = OpenLog(prof->dir);
  Logger::SetDefault(log);
  auto unlock = LockFolder(kLockDeadline, prof->dir);
  if (!unlock) {
    log->Warn("desktop: another core has this folder; this one leaves", {{"err", unlock.error()}});
    return 0;
  }

  RemoveStaleTemps(prof->dir, *log);
  repairEnvironment(*log);

  auto store = settings::Store::Open(prof->dir);
  if (!store) fatal(store.error());
  // What the parts set as they start (a new profile's first offer of the
  // devices, its hub, the window's port) is saved in one write, before the
  // shell can see this core.
  (*store)->Hold();
  if (FirstAppRuns((*store)->Get().port)) {
    log->Error("desktop: the first Varnel app is running with this folder; quit it first");
    (*unlock)();
    return 3;
  }

  auto app = std::make_unique<App>(*prof, *store, log, marker);
  app->link = std::make_unique<shelllink::Server>(app->LinkOptions(std::string(Version())));

  app->browser = std::make_unique<SessionBrowser>(std::make_shared<BrowserShell>(app->link), log);
  if (auto st = app->browser->StartMCP(); !st) fatal(st.error());

  const bool dev_profile = profile::Dev(app->profile);
  App* up = app.get();
  auto devices = std::make_unique<DesktopDevices>(
      DevicesOptions{.profile_dir = prof->dir,
                     .log = log,
                     .settings = app->settings,
                     .store = SwitchStoreFor(dev_profile, prof->service, "devices", "devices-host"),
                     .link = app->link,
                     .take_resend = [up] { return up->TakeDevicesResend(); }});
  DesktopDevices* host = devices.get();
  app->devices = std::move(devices);
  app->devices->SetEndedFile(prof->dir + "/devices-ended.json");
  if (auto st = app->devices->StartMCP(); !st) fatal(st.error());

  const std::string computer = ComputerName();
  auto remote = std::make_unique<RemoteDesktop>(RemoteDesktopOptions{
      .settings = app->settings,
      .link = app->link,
      .log = log,
      .profile_dir = prof->dir,
      .dev_profile = dev_profile,
      .store = SwitchStoreFor(dev_profile, prof->service, "remote desktop", "remote-desktop"),
      .window_up = [up] { return up->WindowUp(); },
      .notice_tried = [up] { return up->NoticeTried(); }});
  host->UseAsking(&remote->confirmations(),
                  [r = remote.get()](const shelllink::Notification& n) { return r->tellShown(n); });
  app->screen = std::move(remote);
  app->keeper = std::make_unique<awake::Keeper>(awake::StartBlock(), awake::kGrace, log);

  auto [hub, hub_from_env] = hubaddr::Default();
  CoreParts core_parts;
  core_parts.vitals = [] { return std::make_shared<SystemVitals>(); };
  app->core = std::make_unique<CoreObject>(
      CoreOptions{
          .settings = app->settings,
          .tokens = {.service = prof->service,
                     .dir = prof->dir,
                     .keyring = std::make_shared<secret::OSKeyring>()},
          .shell = app->link,
          .version = std::string(Version()),
          .hub = hub,
          .hub_from_env = hub_from_env,
          .name = computer,
          .classes = "desktop mac backdrop",
          .dev = !profile::ProcessGetenv("VARNEL_DESKTOP_DEV_FILE").empty(),
          .hooks = MakeHooks(*app, computer),
          .log = log,
      },
      std::move(core_parts));
  app->updates = std::make_unique<AppUpdater>(*app, std::string(Version()));
  app->core->UseUpdates(app->updates.get());

  if (auto st = app->core->Start(); !st) fatal(st.error());
  WriteDevFile(*app->core, *log);
  if (auto st = app->settings->Save(); !st) {
    log->Warn("desktop: the settings could not be saved; the next change saves them", {{"err", st.error()}});
  }
  if (auto st = app->link->Start(); !st) {
    app->keeper->Close();
    app->core->Stop();
    fatal(st.error());
  }
  log->Info("desktop: the core started", {{"version", Version()}, {"pid", static_cast<int64_t>(getpid())}});

  ScopedContext forever(WithCancel(Context::Background()));
  Workers background;
  for (auto* fn : {+[](App&a, const Context&c) { a.updates->Run(c); },
                   +[](App&a, const Context&c) { a.devices->WatchInUse(c); },
                   +[](App&a, const Context&c) { a.devices->WatchHost(c); }}) {
    if (Status st = background.Start([fn, &a = *app, &c = forever.ctx()] { fn(a, c); }); !st) {
      log->Warn("desktop: a background task could not start", {{"err", st.error()}});
    }
  }

  app->Wait();
  app->keeper->Close();
  app->Shutdown();
  log->Info("desktop: the core stopped", {{"pid", static_cast<int64_t>(getpid())}});
  forever.Cancel();
  // A worker that ignores its context must not hold the folder lock, nor
  // run on into the program's end: the parts it uses stay, and the process
  // ends without returning from main.
  const bool ended = background.JoinAll(kBackgroundEnd);
  if (ended) app.reset();
  if (!ended || RunnerCore::Unended() > 0) {
    log->Warn("desktop: some work did not end in time; the core leaves without it");
    (*unlock)();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  (*unlock)();
  return 0;
}

}  // namespace varnel::desktop
