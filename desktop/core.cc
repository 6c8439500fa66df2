/*
 * Runs the desktop's core: the local proxy behind the window, the runner, the port forwarder and
 * the notifications. Start opens the proxy before the runner, and Stop winds everything down once.
 * State flows through changed, which builds one status from the settings, the runner and the
 * pairing flag and passes it to sessions_, the awake hook and the shell. Slow work goes to
 * workers_ through inWorker and is ended by endWorkers. mu_ guards the small shared values, such
 * as session_ and titles_, and is not held during hub requests.
 */
#include "desktop/core.h"
#include "desktop/internal/framerender/framerender.h"

#include "desktop/hooks.h"
#include "desktop/internal/openwith/openwith.h"
#include "desktop/internal/shelllink/server.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/net/http.h"

namespace varnel::desktop {

namespace {

constexpr char kDefaultTitle[] = "A Varnel thread";
constexpr char kNoBrowserGiven[] = "no browser was given to the app";
constexpr char kNoRunGiven[] = "no way to run a command was given to the app";
constexpr Duration kShutdownGrace = seconds(2);

// The shell link server as the core's shell.
class LinkShell final : public core::Shell {
 public:
  explicit LinkShell(std::shared_ptr<shelllink::Server> s) : s_(std::move(s)) {}
  void Changed(const shelllink::CoreStatus& st) override { s_->Changed(st); }
  std::string Clipboard() override { return s_->Clipboard(); }
  bool Focused() override { return s_->Focused(); }
  Status Notify(const shelllink::Notification& n) override { return s_->Notify(n); }
  Status OpenAtLogin(bool on) override { return s_->OpenAtLogin(on); }
  bool OpensAtLogin() override { return s_->OpensAtLogin(); }
  Result<std::string> PickFolder() override { return s_->PickFolder(); }
  void Show(const std::string& address) override { s_->Show(address); }

 private:
  const std::shared_ptr<shelllink::Server> s_;
};

// A shell given in parts wins over the link. With neither the result is null, so shell_ must be
// tested before use.
std::unique_ptr<core::Shell> shellOf(CoreParts& parts, const std::shared_ptr<shelllink::Server>& link) {
  if (parts.shell) return std::move(parts.shell);
  if (link) return std::make_unique<LinkShell>(link);
  return nullptr;
}

}  // namespace

std::vector<std::string> DefaultRoots(const std::string& home) {
  // Without this, an empty home would give roots such as "/Developer" at the top of the file
  // system.
  if (home.empty()) return {};
  std::vector<std::string> roots;
  for (const char* name : {"Developer", "Projects", "code", "src", "work", "dev", "repos", "git", "GitHub"}) {
    roots.push_back(home + "/" + name);
  }
  return roots;
}

// The options are moved into o_, so everything after that reads o_ and not o. A clock, roots, HTTP
// client or renderer missing from parts is filled in here.
CoreObject::CoreObject(CoreOptions o, CoreParts parts)
    : o_(std::move(o)),
      clock_(parts.clock ? *parts.clock : RealClock()),
      log_(o_.log ? o_.log : Logger::Default()),
      home_(HomeDir()),
      roots_(parts.roots ? *parts.roots : DefaultRoots(home_)),
      app_dirs_(parts.app_dirs ? *parts.app_dirs : openwith::Dirs(home_)),
      open_program_(parts.open_program),
      o_repositories_(std::move(parts.repositories)),
      http_(parts.http ? parts.http : hubclient::NewHTTP()),
      shell_(shellOf(parts, o_.shell)),
      vitals_(std::move(parts.vitals)),
      renderer_(parts.renderer ? std::move(parts.renderer) : NewRiradurRenderer()),
      sessions_(o_.settings->Dir(), log_),
      life_(WithCancel(Context::Background())),
      runner_(o_, this, clock_) {
  TunnelDial dial = [this](const Context& ctx, const Target& t) { return dialPort(ctx, t); };
  // Only one arm of the choice runs, so dial is moved once.
  forwarder_ =
      parts.forwarder ? parts.forwarder(std::move(dial)) : NewPortForwarder(std::move(dial), &clock_);
  window_ = std::make_unique<proxy::Proxy>(proxy::Options{
      .Desktop = handler(),
      .SignedIn = [this](const net::ServerRequest& req) { return signedIn(req); },
      .OnSession = [this](const std::string& v) { OnSession(v); },
      .OnLinkRequested = [this] { OnLinkRequested(); },
      .Classes = o_.classes,
      .Log = log_,
      .clock = &clock_,
  });
}

CoreObject::~CoreObject() {
  // If the owner has already called Stop, this second call returns at once.
  if (started_.load()) Stop();
  // Workers may still run when Start never did.
  endWorkers();
}

void CoreObject::endWorkers() {
  // Cancelling first lets a worker waiting under life_, such as a title fetch, give up. The closed
  // flag is then set under the lock inWorker takes, so no worker can start after the join. The
  // lock is released before joining, or a worker calling inWorker would block on it while being
  // waited for.
  life_.Cancel();
  {
    MutexLock lock(workers_mu_);
    workers_closed_ = true;
  }
  workers_.JoinAll();
}

Status CoreObject::openBrowser(const std::string& address) const {
  return o_.hooks.open_browser ? o_.hooks.open_browser(address) : Fail(Error(kNoBrowserGiven));
}

Status CoreObject::runCommand(const std::vector<std::string>& args) const {
  return o_.hooks.run ? o_.hooks.run(args) : Fail(Error(kNoRunGiven));
}

Status CoreObject::Start() {
  TRY(useHub());
  const settings::Settings s = o_.settings->Get();
  // The target is set before listening, so the first request already has a hub to go to.
  TRY(window_->SetTarget(s.hub_url));
  if (Status listening = window_->Listen(s.port); !listening) {
    return Fail(Wrap(listening.error(), "the window's address could not be opened"));
  }
  // When the proxy ends up on another port, that one is saved and asked for at the next start. A
  // failed save is only logged, since the window works for this run.
  if (const int now = window_->Port(); now != s.port) {
    auto saved = o_.settings->Update([now](settings::Settings& t) { t.port = now; });
    if (!saved) log_->Warn("desktop: port not saved", {{"err", saved.error()}});
  }
  // Reached only once the proxy listens. After a failed Start the flag stays false, and the
  // destructor ends the workers without calling Stop.
  started_.store(true);
  // Without its token no runner starts; the status shows why.
  if (s.Paired()) runner_.Start();
  changed();
  return OkStatus();
}

void CoreObject::Stop() {
  // The exchange lets one caller do the work; a later one returns at once.
  if (stopped_.exchange(true)) return;
  forwarder_->StopAll();
  // The reason is given while the runner is still running, before it is stopped.
  Leaving("quit");
  runner_.Stop();
  sessions_.Remove();
  window_->Shutdown(kShutdownGrace);
  // Pairing runs and notifications end with the core's life.
  endWorkers();
}

bool CoreObject::Busy() { return core::Busy(GetStatus()); }

void CoreObject::Leaving(std::string_view reason) { runner_.Leaving(reason); }

void CoreObject::Open(std::string_view path) {
  if (shell_) shell_->Show(window_->StartURL(path.empty() ? "/" : path));
}

core::Status CoreObject::GetStatus() {
  const settings::Settings s = o_.settings->Get();
  const RunnerCore::View run = runner_.view();
  bool pairing_now;
  {
    MutexLock lock(mu_);
    pairing_now = pairing_now_;
  }
  // The threads are passed by pointer into run, a local that lives until the status is made.
  return core::MakeStatus({.pairing_now = pairing_now,
                           .paused = run.paused,
                           .paired = s.Paired(),
                           .connected = run.connected,
                           .problem = run.problem,
                           .hub = s.hub_url,
                           .threads = &run.threads});
}

// Calls GetStatus, which takes mu_, so a caller must let go of that lock first, as KeepFolders
// does.
void CoreObject::changed() {
  const core::Status st = GetStatus();
  sessions_.Write(st);
  if (o_.hooks.awake) {
    // Two working threads give true while neither pause nor awake_off is set; pausing gives false
    // even with both still at work. The hook hears false too, so it can let go.
    o_.hooks.awake(st.working > 0 && !st.paused && !o_.settings->Get().awake_off);
  }
  if (shell_) shell_->Changed(st);
}

void CoreObject::setProblem(const std::string& text) {
  // The text is kept in the runner because GetStatus reads the problem from the runner's view.
  runner_.SetProblem(text);
  changed();
}

void CoreObject::Pause() { runner_.Pause(); }
void CoreObject::Resume() { runner_.Resume(); }

// The settings store the "off" sense, so the value is inverted: SetPorts(true) writes ports_off =
// false. The change is announced even when saving failed, so that the shell is told what the
// settings really hold.
Status CoreObject::setSwitch(bool settings::Settings::*off, bool on) {
  auto updated = o_.settings->Update([off, on](settings::Settings& s) { s.*off = !on; });
  changed();
  if (!updated) return Fail(updated.error());
  return OkStatus();
}

Status CoreObject::SetNotifications(bool on) { return setSwitch(&settings::Settings::notifications_off, on); }
Status CoreObject::SetKeepAwake(bool on) { return setSwitch(&settings::Settings::awake_off, on); }
Status CoreObject::SetPorts(bool on) { return setSwitch(&settings::Settings::ports_off, on); }

hubclient::Client CoreObject::client() {
  hubclient::Client c{.Base = o_.settings->Get().hub_url, .HTTP = http_};
  // Only the copy of session_ needs the lock. The client is returned by value, so its requests run
  // without it.
  MutexLock lock(mu_);
  c.Session = session_;
  return c;
}

bool CoreObject::inWorker(std::function<void()> fn) {
  workers_.Reap();
  // The closed test and the start share one lock, so endWorkers cannot come between them. False
  // means that fn will not run.
  MutexLock lock(workers_mu_);
  if (workers_closed_) return false;
  if (Status started = workers_.Start(std::move(fn)); !started) {
    log_->Warn("desktop: no worker could be started", {{"err", started.error()}});
    return false;
  }
  return true;
}

void CoreObject::ThreadNotify(const std::string& thread_id, const std::string& word,
                              const std::string& body) {
  // Fetching the title never holds up the runner.
  inWorker([this, thread_id, word, body] { notify(thread_id, word, body); });
}

void CoreObject::notify(const std::string& thread_id, const std::string& word, const std::string& body) {
  if (o_.settings->Get().notifications_off || !shell_) return;
  if (shell_->Focused()) {
    log_->Info("desktop: no notification while the window is in front",
               {{"thread", thread_id}, {"state", word}});
    return;
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Wall().time_since_epoch()).count();
  // The wall clock in nanoseconds keeps repeats apart: thread t1 with the word done at 5 gives
  // "varnel-t1-done-5", and the same news later gets another id.
  shelllink::Notification n{.id = fmt::format("varnel-{}-{}-{}", thread_id, word, ns),
                            .title = title(thread_id),
                            .body = body,
                            .path = "/threads/" + thread_id};
  if (auto shown = shell_->Notify(n); !shown) {
    log_->Warn("desktop: notification not shown", {{"thread", thread_id}, {"err", shown.error()}});
  } else {
    log_->Info("desktop: notification sent", {{"thread", thread_id}, {"state", word}});
  }
}

std::string CoreObject::title(const std::string& thread_id) {
  {
    MutexLock lock(mu_);
    if (auto it = titles_.find(thread_id); it != titles_.end()) return it->second;
  }
  // The lock is not held during the fetch, so two workers may both ask for one title; the later
  // answer is kept. The wait ends at kTitleTime or when life_ is cancelled.
  ScopedContext ctx(WithTimeout(life_, kTitleTime));
  Result<std::string> t = client().ThreadTitle(ctx, thread_id);
  // The default is not stored, so the next notification for this thread asks the hub again.
  if (!t || TrimSpace(*t).empty()) return kDefaultTitle;
  MutexLock lock(mu_);
  titles_[thread_id] = *t;
  return *t;
}

void CoreObject::HubNotify(const runner::Notify& hn) {
  if (o_.settings->Get().notifications_off || !shell_) return;
  if (shell_->Focused()) {
    log_->Info("desktop: no notification while the window is in front", {{"kind", hn.kind}});
    return;
  }
  // The hub sends the title and its own id, so nothing is fetched or made unique here, unlike in
  // notify.
  shelllink::Notification n{
      .id = "varnel-" + hn.id, .title = hn.title, .body = hn.body, .path = hn.path, .tag = hn.tag};
  inWorker([this, n, kind = hn.kind] {
    if (auto shown = shell_->Notify(n); !shown) {
      log_->Warn("desktop: notification not shown", {{"kind", kind}, {"err", shown.error()}});
    }
  });
}

void CoreObject::CompleteOptions(runner::Options& o) {
  const settings::Settings s = o_.settings->Get();
  const std::string clone_root = cloneRootOf(s.own);
  o.StatePath = statePath(s.own);
  o.Roots = roots_;
  // An empty clone root is left out, so it is not handed on as a folder.
  if (!clone_root.empty()) o.Roots.push_back(clone_root);
  o.CloneRoot = clone_root;
  if (vitals_) o.Vitals = vitals_();
  o.FrameRenderer = [this] { return frameRenderer(); };
  o.FindChrome = [] { return !framerender::Find().empty(); };
  o.DrawFrame = [this](const Context& ctx, const std::string& engine, const std::string& html, int width,
                       int height, bool dark) { return drawFrame(ctx, engine, html, width, height, dark); };
  // Runs last, so the hook can replace anything set above.
  if (o_.hooks.runner) o_.hooks.runner(o);
}

void CoreObject::KeepFolders(const std::vector<std::string>& folders) {
  auto kept = o_.settings->Update([&folders](settings::Settings& t) { t.folders = folders; });
  // A failed save ends here: suggest_at_ stays as it was and no change is announced.
  if (!kept) {
    log_->Error("desktop: the folders could not be saved", {{"err", kept.error()}});
    return;
  }
  {
    MutexLock lock(mu_);
    suggest_at_.reset();
  }
  changed();
}

void CoreObject::PairAgain() {
  // The result is dropped: once the workers are closed, this does nothing.
  inWorker([this] { ensurePaired(); });
}

}  // namespace varnel::desktop
