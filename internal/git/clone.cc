#include "internal/git/clone.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/git/discover_url.h"
#include "internal/git/run.h"

namespace varnel::git {

namespace fs = std::filesystem;

const Error kErrNoProgress = Error::Sentinel("the clone made no progress");

namespace {

constexpr size_t kKeptLines = 20;
constexpr std::string_view kNoGit = "git is missing on this device: install it, then restart Varnel.";
constexpr std::string_view kSignIn =
    ". Sign in on this device: run `gh auth login`, then `gh auth setup-git`, and ask again.";
constexpr std::string_view kKept = " What was fetched is kept; ask again to finish it.";
constexpr std::string_view kMarkerText = "checkout unfinished\n";

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

int64_t toBytes(std::string_view number, std::string_view unit) {
  double n = 0;
  try {
    n = std::stod(std::string(number));
  } catch (...) {
    n = 0;  // a number that does not read counts as nothing
  }
  double scale = unit == "KiB" ? 1024.0 : unit == "MiB" ? 1048576.0 : 1073741824.0;
  return static_cast<int64_t>(n * scale);
}

std::string sizeWords(int64_t bytes) {
  if (bytes >= 1073741824) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
  return fmt::format("{} MB", bytes / 1048576);
}

void removeAll(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);  // what cannot be removed stays; the next clone picks another name
}

// A context that ends on the caller's end or on the watchdog's cause.
struct Watchdog {
  Mutex mu;
  bool ended VARNEL_GUARDED_BY(mu) = false;
  std::unique_ptr<Timer> timer VARNEL_GUARDED_BY(mu);
};

// Keeps a clone whose objects are all there and whose HEAD resolves, with
// the marker; removes anything less. True when it stays.
bool keepPartialClone(const Context& ctx, const std::string& folder) {
  struct stat st;
  if (::lstat((folder + "/.git").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Output o =
        gitRun(ctx, "", {"--git-dir", folder + "/.git", "rev-parse", "--verify", "-q", "HEAD^{commit}"});
    if (o.ok() && markPartialClone(folder)) return true;
  }
  removeAll(folder);
  return false;
}

// The reason a clone or resume failed, for people.
std::string reasonOf(const Context& ctx, const CloneOptions& opts, const Watched& w) {
  if (w.err.error().Is(kErrNoProgress)) return "it made no progress for " + idleWords(opts.idle);
  if (ctx.Done()) return "it took too long";
  if (!TrimSpace(w.tail).empty()) return stripCredentials(lastLine(w.tail));
  return stripCredentials(w.err.error().message());
}

Error cloneFailed(const suggest::Repository& repo, std::string reason) {
  return Errorf("{} could not be cloned: {}", repo.Name, reason);
}

}  // namespace

bool gitOnPath(const EnvList& env) {
  std::optional<std::string> path = EnvLookup(env.empty() ? Environ() : env, "PATH");
  if (!path) return false;
  for (const std::string& dir : splitOn(*path, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/git";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

bool isPartialClone(const std::string& folder) {
  struct stat st;
  return ::lstat((folder + "/.git/" + std::string(kPartialMarker)).c_str(), &st) == 0;
}

Status markPartialClone(const std::string& folder) {
  return WriteFileAtomic(folder + "/.git/" + std::string(kPartialMarker), kMarkerText, {.mode = 0644});
}

PackSignature packSignature(const std::string& folder) {
  PackSignature sig;
  if (folder.empty()) return sig;
  std::error_code ec;
  fs::directory_iterator it(folder + "/.git/objects/pack", ec);
  if (ec) return sig;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    ++sig.entries;
    sig.bytes += st.st_size;
  }
  return sig;
}

std::optional<std::string> cloneProgress(std::string_view line, std::string_view name) {
  static const RE2 receiving(
      R"(^Receiving objects:\s+(\d+)%.*?,\s+([\d.]+) (KiB|MiB|GiB)(?: \| ([\d.]+) (KiB|MiB|GiB)/s)?)");
  static const RE2 resolving(R"(^Resolving deltas:\s+(\d+)%)");
  static const RE2 updating(R"(^Updating files:\s+(\d+)%)");
  static const RE2 preparing(R"(^remote: (?:Counting|Compressing) objects:\s+(\d+)%)");
  static const RE2 enumerating(R"(^remote: Enumerating objects:)");
  std::string_view t = TrimSpace(line);
  std::string pct, size, unit, rate, rate_unit;
  if (RE2::PartialMatch(t, receiving, &pct, &size, &unit, &rate, &rate_unit)) {
    std::string text = fmt::format("Cloning {}… {}%, {} so far", name, pct, sizeWords(toBytes(size, unit)));
    if (!rate.empty()) text += fmt::format(" ({} MB/s)", toBytes(rate, rate_unit) / 1048576);
    return text;
  }
  if (RE2::PartialMatch(t, resolving, &pct)) return fmt::format("Cloning {}… unpacking, {}%", name, pct);
  if (RE2::PartialMatch(t, updating, &pct)) return fmt::format("Cloning {}… writing files, {}%", name, pct);
  if (RE2::PartialMatch(t, preparing, &pct))
    return fmt::format("Cloning {}… the server is preparing it, {}%", name, pct);
  if (RE2::PartialMatch(t, enumerating)) return fmt::format("Cloning {}… the server is preparing it", name);
  return std::nullopt;
}

bool filterRefused(std::string_view output) {
  std::string l = asciiLower(output);
  return l.find("filter") != std::string::npos &&
         containsAny(l, {"not recognized", "not supported", "unrecognized", "not allowed", "invalid",
                         "does not support", "unsupported"});
}

bool authFailed(std::string_view output) {
  return containsAny(asciiLower(output),
                     {"terminal prompts disabled", "authentication failed", "could not read username",
                      "could not read password", "permission denied (publickey)", "invalid credentials",
                      "repository not found", "error: 401", "error: 403", "logon failed"});
}

std::string idleWords(Duration d) {
  if (d >= seconds(60)) return fmt::format("{} minutes", std::chrono::duration_cast<minutes>(d).count());
  if (d >= seconds(1) && d % seconds(1) == Duration::zero())
    return fmt::format("{}s", std::chrono::duration_cast<seconds>(d).count());
  return fmt::format("{}ms", std::chrono::duration_cast<milliseconds>(d).count());
}

ProgressWriter::ProgressWriter(std::string name, SayFunc say, Duration every, const Clock& clock,
                               std::function<void()> touched)
    : name_(std::move(name)),
      say_(std::move(say)),
      every_(every),
      clock_(clock),
      touched_(std::move(touched)) {}

void ProgressWriter::write(std::string_view bytes) {
  if (touched_) touched_();
  MutexLock lock(mu_);
  part_.append(bytes);
  for (;;) {
    size_t end = part_.find_first_of("\r\n");
    if (end == std::string::npos) break;
    std::string line = part_.substr(0, end);
    part_.erase(0, end + 1);
    if (TrimSpace(line).empty()) continue;
    lines_.push_back(line);
    if (lines_.size() > kKeptLines) lines_.erase(lines_.begin());
    if (!say_) continue;
    std::optional<std::string> text = cloneProgress(line, name_);
    if (!text) continue;
    MonoTime now = clock_.Now();
    if (last_ && now - *last_ < every_) continue;
    last_ = now;
    say_(*text);
  }
}

std::string ProgressWriter::tail() {
  MutexLock lock(mu_);
  std::vector<std::string> plain;
  for (const std::string& l : lines_) {
    if (!cloneProgress(l, name_)) plain.push_back(l);
  }
  const std::vector<std::string>& use = plain.empty() ? lines_ : plain;
  std::string out = fmt::format("{}", fmt::join(use, "\n"));
  if (!part_.empty()) out += out.empty() ? part_ : "\n" + part_;
  return out;
}

Watched runWatched(const Context& ctx, const CloneOptions& opts, const std::string& dir,
                   const std::string& watch, const std::string& name, const SayFunc& say,
                   const std::vector<std::string>& args, WatchedStep step) {
  const Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
  auto [wctx, cancel] = WithCancelCause(ctx);
  ScopedContext scoped(std::pair{wctx, cancel});
  EnvList env = opts.env.empty() ? Environ() : opts.env;
  env.insert(env.end(), kNetVars.begin(), kNetVars.end());
  std::erase_if(
      env, [](const std::string& e) { return e.starts_with("LC_ALL=") || e.starts_with("LC_MESSAGES="); });
  env.push_back("LC_MESSAGES=C");
  std::shared_ptr<const HubPass> pass;  // held until the clone ended
  Result<HubReach> reach = hubReach(ctx, dir, env, args);
  if (reach && step == WatchedStep::kFinish) {
    Result<std::optional<std::string>> origin = hubFetchAddress(ctx, dir, env, "origin");
    if (!origin) {
      reach = Fail(origin.error());
    } else if (*origin) {
      reach = HubReach{.hub = true, .url = std::move(**origin), .remote = "origin"};
    } else {
      reach = HubReach{};
    }
  }
  Result<EnvList> device =
      reach ? deviceGitEnv(ctx, dir, std::move(env), *reach, &pass) : Fail(reach.error());
  if (!device) return Watched{.tail = "", .err = Fail(device.error())};
  env = std::move(*device);

  auto last = std::make_shared<std::atomic<int64_t>>(clock.Now().time_since_epoch().count());
  auto touch = [last, &clock] { last->store(clock.Now().time_since_epoch().count()); };
  ProgressWriter writer(name, say, opts.every, clock, touch);

  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions po{.argv = argv, .env = env, .dir = dir, .group = ProcessGroup::kNewGroup};
  po.pipe_stderr = true;
  po.cancel_grace = opts.grace;
  Result<std::unique_ptr<Process>> started = Process::Start(wctx, std::move(po));
  if (!started) return Watched{.tail = "", .err = Fail(started.error())};
  Process& p = **started;

  // The watchdog: a tick on the clock that looks at the pack folder and
  // stops the clone once nothing moved for the idle limit.
  auto dog = std::make_shared<Watchdog>();
  auto sig = std::make_shared<PackSignature>(packSignature(watch));
  std::shared_ptr<std::function<void()>> arm = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak_arm = arm;
  CancelCauseFunc stop = cancel;
  *arm = [dog, sig, last, watch, &clock, stop, idle = opts.idle, tick = opts.tick, weak_arm] {
    MutexLock lock(dog->mu);
    if (dog->ended) return;
    PackSignature now_sig = packSignature(watch);
    if (!(now_sig == *sig)) {
      *sig = now_sig;
      last->store(clock.Now().time_since_epoch().count());
    }
    if (clock.Now().time_since_epoch().count() - last->load() > idle.count()) {
      dog->ended = true;
      stop(kErrNoProgress);
      return;
    }
    std::shared_ptr<std::function<void()>> again = weak_arm.lock();
    if (!again) return;
    dog->timer = clock.AfterFunc(tick, [again] { (*again)(); });
  };
  {
    MutexLock lock(dog->mu);
    dog->timer = clock.AfterFunc(opts.tick, [a = arm] { (*a)(); });
  }

  // git's standard error until it closes, or a little after git exited when
  // a program it started holds it open.
  const int fd = p.StderrFd();
  std::optional<MonoTime> exited;
  char buf[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {p.ExitFd(), POLLIN, 0}};
    int n = ::poll(fds, exited ? 1 : 2, 100);
    if (n < 0 && errno == EINTR) continue;
    if (exited && RealClock().Since(*exited) > kWaitDelay) break;
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      writer.write(std::string_view(buf, static_cast<size_t>(got)));
      continue;
    }
    if (!exited && (fds[1].revents != 0)) exited = RealClock().Now();
  }
  Result<ExitStatus> status = p.Wait();
  {
    MutexLock lock(dog->mu);
    dog->ended = true;
    if (dog->timer) (void)dog->timer->Stop();  // a tick that already ran finds `ended`
    dog->timer.reset();
  }
  arm.reset();
  Watched w;
  w.tail = pass ? pass->Unmask(writer.tail()) : writer.tail();
  if (!status) {
    w.err = Fail(status.error());
  } else if (!status->Ok()) {
    Status cause = wctx.Cause();
    if (!cause && cause.error().Is(kErrNoProgress)) {
      w.err = Fail(kErrNoProgress);
    } else if (ctx.Done()) {
      w.err = Fail(ctx.Err().error());
    } else {
      w.err = Failf("{}", status->String());
    }
  }
  return w;
}

Status gitCloneSaying(const Context& ctx, const CloneOptions& opts, const suggest::Repository& repo,
                      const std::string& address, const std::string& target, const SayFunc& say) {
  if (!gitOnPath(opts.env)) return Fail(Error(std::string(kNoGit)));
  std::vector<std::string> filtered = TRY(cloneArgs(address, target, {"--progress", "--filter=blob:none"}));
  Watched w = runWatched(ctx, opts, "", target, repo.Name, say, filtered);
  if (!w.err && filterRefused(w.tail) && !ctx.Done()) {
    removeAll(target);
    w = runWatched(ctx, opts, "", target, repo.Name, say, TRY(cloneArgs(address, target, {"--progress"})));
  }
  if (w.err) return OkStatus();
  bool kept = false;
  if (ctx.Done()) {
    removeAll(target);
  } else {
    kept = keepPartialClone(WithoutCancel(ctx), target);
  }
  std::string reason = reasonOf(ctx, opts, w);
  const std::string hub = hubGitPrefix();
  if (authFailed(w.tail) && (hub.empty() || !address.starts_with(hub))) reason += kSignIn;
  if (kept) reason += kKept;
  return Fail(cloneFailed(repo, std::move(reason)));
}

Status resumeClone(const Context& ctx, const CloneOptions& opts, const suggest::Repository& repo,
                   const std::string& folder, const SayFunc& say) {
  if (!gitOnPath(opts.env)) return Fail(Error(std::string(kNoGit)));
  if (say) say(fmt::format("Finishing the clone of {}…", repo.Name));
  Watched w = runWatched(ctx, opts, folder, folder, repo.Name, say, {"checkout", "--progress", "-f", "HEAD"},
                         WatchedStep::kFinish);
  if (w.err) {
    std::error_code ec;
    fs::remove(folder + "/.git/" + std::string(kPartialMarker), ec);
    return OkStatus();
  }
  std::string reason = reasonOf(ctx, opts, w);
  if (authFailed(w.tail)) reason += kSignIn;
  return Fail(cloneFailed(repo, std::move(reason)));
}

}  // namespace varnel::git
