#include "desktop/runner_core.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "desktop/internal/core/status.h"
#include "desktop/internal/settings/settings.h"
#include "internal/agent/antigravity/antigravity.h"
#include "internal/base/queue.h"
#include "internal/base/scope.h"

namespace varnel::desktop {

namespace {

std::atomic<size_t> g_unended{0};

// The keychain may ask the person or hang; a start or a removal does not
// wait on it for ever.
constexpr Duration kKeychainWait = seconds(30);

}  // namespace

// One start of the runner: the runner, the context that stops it, and the
// signal that its worker has ended.
struct RunnerCore::Run {
  std::unique_ptr<runner::Runner> r;
  ScopedContext ctx{WithCancel(Context::Background())};
  Latch done;
};

// What the worker and the runner's callbacks share with the core. A worker
// left to end in the background holds it, so it outlives the core.
struct RunnerCore::Shared {
  std::shared_ptr<settings::Store> settings;
  secret::Store tokens;
  std::string version;
  std::shared_ptr<Logger> log;
  RunnerHost* host = nullptr;  // outlives every call counted in `calls`
  std::atomic<bool> hub_notifies{false};

  // State below is protected by mu; never held across a runner, keychain,
  // settings or host call.
  mutable Mutex mu;
  std::condition_variable calls_done;
  // The current runner; its context not yet cancelled.
  std::shared_ptr<Run> run VARNEL_GUARDED_BY(mu);
  bool paused VARNEL_GUARDED_BY(mu) = false;
  bool connected VARNEL_GUARDED_BY(mu) = false;
  std::string problem VARNEL_GUARDED_BY(mu);
  // thread id -> "working" or "waiting"
  std::map<std::string, std::string> threads VARNEL_GUARDED_BY(mu);
  int calls VARNEL_GUARDED_BY(mu) = 0;        // host calls under way
  bool closed VARNEL_GUARDED_BY(mu) = false;  // the core is going: no host call any more

  // A host call that only happens while the host is there; the core's end
  // waits for the calls under way (close).
  template <typename Fn>
  void toHost(Fn fn) {
    {
      MutexLock lock(mu);
      if (closed || host == nullptr) return;
      ++calls;
    }
    fn(*host);
    MutexLock lock(mu);
    if (--calls == 0) calls_done.notify_all();
  }

  void close() {
    MutexLock lock(mu);
    closed = true;
    calls_done.wait(lock.native(), [&]() VARNEL_REQUIRES(mu) { return calls == 0; });
  }

  void changed() {
    toHost([](RunnerHost& h) { h.RunnerChanged(); });
  }

  void setProblem(const std::string& text, std::initializer_list<LogAttr> attrs = {}) {
    {
      MutexLock lock(mu);
      problem = text;
    }
    if (!text.empty()) log->Warn("desktop: " + text, attrs);
  }

  // The callbacks of a runner that is no longer the current one are
  // dropped: a stopped or replaced runner still finishing its agents
  // changes nothing the person sees. A null runner is the core's own call.
  bool current(const std::shared_ptr<Run>& r) const {
    MutexLock lock(mu);
    return r == nullptr || run == r;
  }

  void onState(const std::string& thread_id, const runner::State& state, const std::shared_ptr<Run>& r) {
    std::string previous;
    {
      MutexLock lock(mu);
      if (r != nullptr && run != r) return;
      if (auto it = threads.find(thread_id); it != threads.end()) previous = it->second;
      if (state.state == "idle" || state.state == "failed") {
        threads.erase(thread_id);
      } else {
        threads[thread_id] = state.state;
      }
    }
    changed();
    // The hub notifies the person itself.
    if (hub_notifies.load()) return;
    const std::string body = core::NotificationBody(previous, state.state, state.quiet, state.text);
    if (body.empty()) return;
    toHost([&](RunnerHost& h) { h.ThreadNotify(thread_id, state.state, body); });
  }

  void onStop(const std::string& thread_id, const std::shared_ptr<Run>& r) {
    {
      MutexLock lock(mu);
      if (r != nullptr && run != r) return;
      if (threads.erase(thread_id) == 0) return;
    }
    changed();
  }

  void onConnection(bool up, const std::shared_ptr<Run>& r) {
    {
      MutexLock lock(mu);
      if (r != nullptr && run != r) return;
      connected = up;
      // The next welcome says again whether the hub notifies the person.
      if (!up) hub_notifies.store(false);
    }
    changed();
  }
};

RunnerCore::RunnerCore(const CoreOptions& o, RunnerHost* host, const Clock& clock)
    : clock_(clock), sh_(std::make_shared<Shared>()) {
  sh_->settings = o.settings;
  sh_->tokens = o.tokens;
  sh_->version = o.version;
  sh_->log = o.log ? o.log : Logger::Default();
  sh_->host = host;
}

RunnerCore::~RunnerCore() {
  Stop();
  sh_->close();
}

runner::Options RunnerCore::options(const settings::Settings& s, std::string token,
                                    const std::shared_ptr<Run>& run) const {
  std::weak_ptr<Shared> weak = sh_;
  std::weak_ptr<Run> weak_run = run;
  runner::Options o;
  o.OS = "darwin";
  o.FolderHelp = "In the Varnel app, open Folders and add it";
  o.SpareWorktrees = true;
  o.HubURL = s.hub_url;
  o.Token = std::move(token);
  o.UserID = s.user_id;
  o.Name = s.machine_name;
  o.Version = sh_->version;
  o.Folders = s.folders;
  o.StatePath = sh_->settings->Dir() + "/agent-state.json";
  o.Log = sh_->log;
  // A packager's pinned Antigravity release is the only one the core
  // downloads; without it Antigravity must be installed by hand.
  if (const std::optional<settings::AntigravityRelease>& pin = s.antigravity_release) {
    Result<agent::antigravity::Release> release = agent::antigravity::Pinned(
        pin->version, pin->url, pin->sha256, pin->size, pin->executable_bytes, pin->harness_bytes);
    if (release) {
      o.Antigravity = std::make_shared<agent::antigravity::Runner>();
      o.Antigravity->Release = std::move(*release);
    } else {
      sh_->log->Warn("desktop: the settings' Antigravity release is not used", {{"err", release.error()}});
    }
  }
  // Each callback reaches the core only while its runner is the current
  // one and the core is there.
  auto with = [weak, weak_run](auto fn) {
    return [weak, weak_run, fn](auto&&... args) {
      auto sh = weak.lock();
      auto r = weak_run.lock();
      if (sh && r) fn(*sh, r, args...);
    };
  };
  o.OnState = with([](Shared& sh, const std::shared_ptr<Run>& r, const std::string& id,
                      const runner::State& st) { sh.onState(id, st, r); });
  o.OnStop = with([](Shared& sh, const std::shared_ptr<Run>& r, const std::string& id) { sh.onStop(id, r); });
  o.OnConnection = with([](Shared& sh, const std::shared_ptr<Run>& r, bool up) { sh.onConnection(up, r); });
  o.OnHubNotifies = [weak](bool notifies) {
    if (auto sh = weak.lock()) sh->hub_notifies.store(notifies);
  };
  o.OnNotify = with([](Shared& sh, const std::shared_ptr<Run>& r, const runner::Notify& n) {
    if (sh.current(r)) sh.toHost([&](RunnerHost& h) { h.HubNotify(n); });
  });
  o.OnFolders = with([](Shared& sh, const std::shared_ptr<Run>& r, const std::vector<std::string>& f) {
    if (sh.current(r)) sh.toHost([&](RunnerHost& h) { h.KeepFolders(f); });
  });
  return o;
}

void RunnerCore::Start() {
  settings::Settings s = sh_->settings->Get();
  if (!s.Paired()) return;
  uint64_t gen = 0;
  {
    MutexLock lock(start_mu_);
    gen = ++gen_;
  }
  const auto newest = [&] {
    MutexLock lock(start_mu_);
    return gen == gen_;
  };
  Result<std::string> token = [&] {
    ScopedContext ctx(WithTimeout(Context::Background(), kKeychainWait, clock_));
    return sh_->tokens.Load(ctx, s.machine_id);
  }();
  if (!newest()) return;  // a later start or a stop came meanwhile
  if (!token) {
    sh_->setProblem(kProblemNoKey, {{"machine", s.machine_id}, {"err", token.error()}});
    sh_->changed();
    return;
  }

  auto run = std::make_shared<Run>();
  runner::Options o = options(s, std::move(*token), run);
  sh_->toHost([&](RunnerHost& h) { h.CompleteOptions(o); });
  run->r = runner::Runner::New(std::move(o));
  // At most one runner: the one before ends first. Another start may have
  // installed one while this one stopped the last, so this repeats until
  // none is left or a newer start or stop takes over.
  for (;;) {
    {
      ScopedContext wait(WithTimeout(Context::Background(), kRunnerStopWait, clock_));
      stopCurrent(wait);
    }
    MutexLock lock(start_mu_);
    if (gen != gen_) return;
    {
      MutexLock state(sh_->mu);
      if (sh_->run) continue;
      sh_->run = run;
      sh_->paused = false;
      sh_->problem.clear();
    }
    g_unended.fetch_add(1);
    Status started = workers_.Start([sh = sh_, run] {
      work(sh, run);
      g_unended.fetch_sub(1);
    });
    if (!started) {
      g_unended.fetch_sub(1);
      MutexLock state(sh_->mu);
      sh_->run.reset();
      lock.Unlock();
      sh_->log->Warn("desktop: the runner could not start", {{"err", started.error()}});
    }
    break;
  }
  sh_->changed();
}

void RunnerCore::work(std::shared_ptr<Shared> sh, std::shared_ptr<Run> run) {
  ScopeGuard done([&run] { run->done.Close(); });

  Status ended = run->r->Run(run->ctx);
  bool was_current = false;
  {
    MutexLock lock(sh->mu);
    // After a stop these are cleared already, and a newer runner is never
    // touched.
    if (sh->run == run) {
      sh->run.reset();
      sh->connected = false;
      was_current = true;
    }
  }
  // A stopped or replaced runner's end says nothing about the pairing the
  // settings hold now, so it changes nothing.
  if (ended || !was_current) return;
  if (Is(ended.error(), runner::kErrNotPaired)) {
    sh->log->Warn("desktop: this computer was removed from Varnel");
    const std::string machine = sh->settings->Get().machine_id;
    if (!machine.empty()) {
      ScopedContext ctx(WithTimeout(Context::Background(), kKeychainWait));
      sh->tokens.Delete(ctx, machine);
    }
    (void)sh->settings->Update([](settings::Settings& s) {
      s.machine_id.clear();
      s.user_id.clear();
      s.machine_name.clear();
    });
    sh->setProblem(kProblemRemoved);
    sh->toHost([](RunnerHost& h) { h.PairAgain(); });
  } else if (Is(ended.error(), runner::kErrOtherAgent)) {
    {
      MutexLock lock(sh->mu);
      sh->paused = true;
    }
    sh->setProblem(kProblemOtherAgent);
  }
  sh->changed();
}

void RunnerCore::Stop() {
  {
    MutexLock lock(start_mu_);
    ++gen_;
  }
  const MonoTime end = clock_.Now() + kRunnerStopWait;
  {
    ScopedContext wait(WithDeadline(Context::Background(), end, clock_));
    stopCurrent(wait);
  }
  // What is left of the time goes to the workers still ending: the one
  // just cancelled and one still busy after its runner ended by itself.
  (void)workers_.JoinAllUntil(end, clock_);  // those that need longer end alone
}

void RunnerCore::stopCurrent(const Context& ctx) {
  std::shared_ptr<Run> run;
  {
    MutexLock lock(sh_->mu);
    run = std::move(sh_->run);
    sh_->run.reset();
    sh_->connected = false;
  }
  if (!run) return;
  run->ctx.Cancel();
  (void)run->done.Wait(ctx);  // a runner that needs longer ends alone
  workers_.Reap();
}

void RunnerCore::Pause() {
  Stop();
  {
    MutexLock lock(sh_->mu);
    sh_->paused = true;
    sh_->threads.clear();
  }
  sh_->changed();
}

void RunnerCore::Resume() {
  {
    MutexLock lock(sh_->mu);
    sh_->paused = false;
    sh_->problem.clear();
  }
  if (sh_->settings->Get().Paired()) {
    Start();
  } else {
    sh_->toHost([](RunnerHost& h) { h.PairAgain(); });
  }
  sh_->changed();
}

void RunnerCore::SetProblem(const std::string& text) { sh_->setProblem(text); }

void RunnerCore::ForgetThreads() {
  MutexLock lock(sh_->mu);
  sh_->threads.clear();
}

RunnerCore::View RunnerCore::view() const {
  MutexLock lock(sh_->mu);
  return View{
      .paused = sh_->paused, .connected = sh_->connected, .problem = sh_->problem, .threads = sh_->threads};
}

size_t RunnerCore::Unended() { return g_unended.load(); }

void RunnerCore::Leaving(std::string_view reason) {
  std::shared_ptr<Run> run;
  {
    MutexLock lock(sh_->mu);
    run = sh_->run;
  }
  if (run) run->r->Leaving(reason);
}

void RunnerCore::SetFolders(std::vector<std::string> folders) {
  std::shared_ptr<Run> run;
  {
    MutexLock lock(sh_->mu);
    run = sh_->run;
  }
  if (run) run->r->SetFolders(std::move(folders));
}

void RunnerCore::RendererChanged() {
  std::shared_ptr<Run> run;
  {
    MutexLock lock(sh_->mu);
    run = sh_->run;
  }
  if (run) run->r->RendererChanged();
}

bool RunnerCore::Running() const {
  MutexLock lock(sh_->mu);
  return sh_->run != nullptr;
}

bool RunnerCore::Paused() const {
  MutexLock lock(sh_->mu);
  return sh_->paused;
}

bool RunnerCore::Connected() const {
  MutexLock lock(sh_->mu);
  return sh_->connected;
}

bool RunnerCore::Busy() const {
  MutexLock lock(sh_->mu);
  return !sh_->paused && !sh_->threads.empty();
}

std::string RunnerCore::Problem() const {
  MutexLock lock(sh_->mu);
  return sh_->problem;
}

void RunnerCore::OnState(const std::string& thread_id, const runner::State& state) {
  sh_->onState(thread_id, state, nullptr);
}
void RunnerCore::OnStop(const std::string& thread_id) { sh_->onStop(thread_id, nullptr); }
void RunnerCore::OnConnection(bool up) { sh_->onConnection(up, nullptr); }

}  // namespace varnel::desktop
