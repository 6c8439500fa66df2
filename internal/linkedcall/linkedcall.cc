#include "internal/linkedcall/linkedcall.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/scope.h"
#include "internal/base/text.h"
#include "internal/link/paths.h"
#include "internal/link/policy.h"

namespace varnel::linkedcall {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoHome = "This device has no home folder.";
constexpr std::string_view kLookOnly =
    "This link only allows looking, and never at logins, keys or Varnel's own sign-in ({}).";
constexpr std::string_view kTempPrefix = ".varnel-write-";
// The variables of the core's environment a linked command gets.
constexpr std::string_view kPassed[] = {"PATH",       "USER",    "LOGNAME", "SHELL",  "TMPDIR",
                                        "SystemRoot", "ComSpec", "PATHEXT", "WINDIR", "USERPROFILE"};

// The path cleaned lexically, as Go's filepath.Clean.
std::string clean(const std::string& path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string join(const std::string& dir, const std::string& rel) { return clean(dir + "/" + rel); }

// The path with its links resolved, or "" when it cannot be.
std::string resolved(const std::string& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return ec ? std::string() : real.string();
}

// The system's reason, in the lower case of its other messages.
std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z'))
    r[0] += 'a' - 'A';
  return r;
}

Error ErrOf(const Context& ctx) {
  Status st = ctx.Err();
  return st ? Error() : st.error();
}

std::unexpected<Error> lookOnly(std::string_view what) { return Fail(Error(fmt::format(kLookOnly, what))); }

// `s` with each run of bytes that are not UTF-8 replaced by one U+FFFD.
std::string validRuns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  while (!s.empty()) {
    const Rune r = DecodeRune(s);
    if (IsBadByte(r)) {
      if (!in_bad) AppendRune(out, kRuneError);
      in_bad = true;
    } else {
      out.append(s.substr(0, r.width));
      in_bad = false;
    }
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

bool Calls::take() {
  MutexLock lock(mu_);
  if (running_ >= kMaxCalls) return false;
  ++running_;
  return true;
}

void Calls::give() {
  MutexLock lock(mu_);
  --running_;
}

void Calls::add(const std::string& id, std::function<void()> stop) {
  MutexLock lock(mu_);
  stops_[id] = std::move(stop);
}

void Calls::done(const std::string& id) {
  MutexLock lock(mu_);
  stops_.erase(id);
}

bool Calls::cancel(const std::string& id) {
  std::function<void()> stop;
  {
    MutexLock lock(mu_);
    auto it = stops_.find(id);
    if (it == stops_.end()) return false;
    stop = std::move(it->second);
    stops_.erase(it);
  }
  if (stop) stop();
  return true;
}

void Capped::Write(std::string_view data) {
  MutexLock lock(mu_);
  total_ += data.size();
  if (head_.size() < kHalfCap) {
    const size_t n = std::min(kHalfCap - head_.size(), data.size());
    head_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  if (data.empty()) return;
  if (data.size() >= kHalfCap) {
    tail_.assign(data.substr(data.size() - kHalfCap));
    return;
  }
  tail_.append(data);
  if (tail_.size() > kHalfCap) tail_.erase(0, tail_.size() - kHalfCap);
}

std::pair<std::string, bool> Capped::text() const {
  MutexLock lock(mu_);
  const uint64_t kept = head_.size() + tail_.size();
  std::string out = head_;
  const bool cut = kept < total_;
  if (cut) out += fmt::format("\n… {} bytes left out …\n", total_ - kept);
  out += tail_;
  return {validRuns(out), cut};
}

int timeLimit(int timeout) {
  if (timeout <= 0) return kDefaultTimeout;
  return std::min(timeout, kMaxTimeout);
}

std::vector<std::string> remoteEnv(const std::string& home, const std::vector<std::string>& core_env) {
  std::vector<std::string> env{"HOME=" + home, "TERM=dumb", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                               "VARNEL_LINKED_CALL=1"};
  for (std::string_view name : kPassed) {
    if (auto v = EnvLookup(core_env, name)) env.push_back(std::string(name) + "=" + *v);
  }
  return env;
}

std::vector<std::string> ownDirs(const std::string& agent_dir, const std::string& config_dir) {
  std::vector<std::string> dirs;
  if (!agent_dir.empty()) dirs.push_back(agent_dir);
  if (!config_dir.empty()) {
    dirs.push_back(config_dir + "/varnel");
    dirs.push_back(config_dir + "/Varnel");
  }
  for (std::string& d : dirs) {
    if (std::string real = resolved(d); !real.empty()) d = std::move(real);
  }
  return dirs;
}

Result<std::string> callDir(const std::string& home, const std::string& dir) {
  if (home.empty()) return Fail(Error(std::string(kNoHome)));
  std::string folder = home;
  if (!dir.empty() && dir != "~") folder = dir.starts_with('/') ? clean(dir) : join(home, dir);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Failf("There is no folder {} on this device.", folder);
  return folder;
}

Result<std::string> filePath(const std::string& home, const link::RemoteCall& call) {
  if (call.path.empty()) return Failf("Name a file.");
  if (home.empty()) return Fail(Error(std::string(kNoHome)));
  std::string path = call.path;
  if (path == "~") {
    path = home;
  } else if (path.starts_with("~/")) {
    path = home + path.substr(1);
  }
  if (!path.starts_with('/')) {
    std::string from = home;
    if (!call.dir.empty()) {
      if (auto d = callDir(home, call.dir)) from = *d;
    }
    path = from + "/" + path;
  }
  return clean(path);
}

bool secret(const std::string& path, const std::string& home, const std::vector<std::string>& own) {
  std::string real_home = resolved(home);
  if (real_home.empty()) real_home = home;
  const std::string cleaned = clean(path);
  std::string real = resolved(path);
  if (real.empty()) real = cleaned;
  return link::SecretPath(real, real_home, own) || link::SecretPath(cleaned, real_home, own);
}

std::string lookOnlyRefusal(const std::vector<std::string>& argv, const std::string& dir,
                            const std::string& home, const std::vector<std::string>& own) {
  if (std::string refusal = link::LookOnly(argv); !refusal.empty()) return refusal;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg.starts_with('-')) continue;
    const std::string path = arg.starts_with('/') ? arg : dir + "/" + arg;
    if (secret(path, home, own)) return fmt::format(kLookOnly, arg);
  }
  return "";
}

Result<link::ExecResult> remoteExec(const Context& ctx, const link::RemoteCall& call, const Machine& m) {
  const std::string dir = TRY(callDir(m.home, call.dir));
  const Clock& clock = m.clock ? *m.clock : RealClock();
  std::vector<std::string> argv;
  if (call.look_only || !call.argv.empty()) {
    // A look-only call never reaches a shell: without argv the rule
    // refuses it.
    if (call.look_only) {
      if (std::string refusal = lookOnlyRefusal(call.argv, dir, m.home, m.own); !refusal.empty())
        return Fail(Error(std::move(refusal)));
    }
    argv = call.argv;
  } else if (!call.command.empty()) {
    argv = {"/bin/sh", "-c", call.command};
  } else {
    return Failf("Name a command.");
  }

  // Timed from where its limit starts, so the two agree.
  const MonoTime start = clock.Now();
  auto [run_ctx, cancel] = WithTimeout(ctx, seconds(timeLimit(call.timeout)), clock);
  if (m.calls) m.calls->add(call.call, cancel);
  ScopeGuard forget([&] {
    if (m.calls) m.calls->done(call.call);
    cancel();
  });
  // Tied to run_ctx: when it ends the whole session's group is killed at
  // once, and the pipe closes with it.
  auto started = Process::Start(run_ctx, ProcessOptions{.argv = std::move(argv),
                                                        .env = remoteEnv(m.home, m.core_env),
                                                        .dir = dir,
                                                        .group = ProcessGroup::kNewSession,
                                                        .pipe_stdout = true,
                                                        .stderr_to_stdout = true,
                                                        .clock = &clock});
  if (!started) return Failf("The command could not start: {}", started.error().message());
  Process& p = **started;
  Capped out;
  Communicate(p, {}, seconds(2), [&](std::string_view piece) { out.Write(piece); });
  // The exit, or the end of run_ctx, which kills the group.
  (void)p.WaitNoReap(run_ctx);
  // Output still held open, past the drain, by something the command left
  // running in its group would keep the call until its time limit: that
  // goes now, while the leader is not yet reaped and its group is still
  // its own.
  struct pollfd held {
    p.StdoutFd(), POLLIN, 0
  };
  if (::poll(&held, 1, 0) >= 0 && !(held.revents & POLLHUP)) p.KillGroup();
  Result<ExitStatus> status = p.Wait();
  const bool ended = run_ctx.Done();
  const bool timed_out = ended && !ctx.Done() && Is(ErrOf(run_ctx), kErrDeadlineExceeded);
  if (ended && !timed_out) return Fail(Error(std::string(kStopped)));
  auto [text, cut] = out.text();
  link::ExecResult r{
      .output = std::move(text),
      .exit_code = status && status->signal == 0 ? status->code : -1,
      .cut = cut,
      .timed_out = timed_out,
      .millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count(),
      .dir = dir};
  return r;
}

Result<link::RemoteFile> remoteRead(const link::RemoteCall& call, const std::string& home,
                                    const std::vector<std::string>& own) {
  const std::string path = TRY(filePath(home, call));
  if (call.look_only && secret(path, home, own)) return lookOnly(path);
  const auto unreadable = [&](int err) { return Failf("{} cannot be read: {}", path, reason(err)); };
  const auto notFile = [&] { return Failf("{} is not a file.", path); };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return notFile();
  // Non-blocking, so a FIFO put there since the check cannot hold the call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  UniqueFd file(fd);
  if (::fstat(file.get(), &st) != 0) return Failf("stat {}: {}", path, reason(errno));
  if (!S_ISREG(st.st_mode)) return notFile();
  const auto tooLarge = [&](uint64_t size) {
    return Failf("{} is {} bytes; at most {} are read. Use remote_exec with head or tail.", path, size,
                 kMaxFile);
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxFile) return tooLarge(static_cast<uint64_t>(st.st_size));
  auto data = ReadOpen(file.get(), path, kMaxFile);
  if (!data) {
    // Grown past the limit since it was measured.
    if (::fstat(file.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxFile)
      return tooLarge(static_cast<uint64_t>(st.st_size));
    return Fail(data.error());
  }
  link::RemoteFile out{.path = path, .size = static_cast<int64_t>(data->size())};
  if (ValidUtf8(*data) && data->find('\0') == std::string::npos) {
    out.content = std::move(*data);
  } else {
    out.binary = true;
  }
  return out;
}

Result<link::RemoteFile> remoteWrite(const link::RemoteCall& call, const std::string& home) {
  const std::string path = TRY(filePath(home, call));
  if (call.look_only) return lookOnly(path);
  if (call.content.size() > kMaxFile) return Failf("At most {} bytes are written in one call.", kMaxFile);
  mode_t mode = kNewFileMode;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Failf("{} is not a plain file; it was left alone.", path);
    mode = st.st_mode & 0777;
  }
  const std::string dir = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Failf("There is no folder {} on this device.", dir);
  Status written = WriteFileAtomic(path, call.content,
                                   WriteOptions{.mode = mode, .temp_prefix = std::string(kTempPrefix)});
  if (!written) return Failf("{} cannot be written: {}", path, written.error().message());
  return link::RemoteFile{.path = path, .size = static_cast<int64_t>(call.content.size())};
}

}  // namespace varnel::linkedcall
