#include "internal/base/process_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <spawn.h>
#endif

#include <termios.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace varnel::detail {

namespace {

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

// What the child reports through the CLOEXEC pipe when it fails before
// exec takes over.
struct ChildFailure {
  int stage;  // kStageGroup, kStageDir or kStageExec
  int err;
};
constexpr int kStageGroup = 0, kStageDir = 1, kStageExec = 2;

[[noreturn]] void childFail(int fd, int stage) {
  const ChildFailure f{stage, errno};
  ssize_t r;
  do {
    r = ::write(fd, &f, sizeof f);
  } while (r < 0 && errno == EINTR);
  ::_exit(127);
}

// The signals the child gets with their default action, whatever the core
// does with them: ignored signals survive exec, and the core ignores
// SIGHUP and may have been started with others ignored; a closed
// terminal's hang-up and a typed Ctrl-C must reach what runs there.
constexpr int kDefaultSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

#ifdef __linux__
// Starts a child without copying the core's memory map: a fork copies its
// page tables, a cost that grows with the core's memory (a git command took
// 1.67 ms started by fork against 1.38 ms by posix_spawn from a process of
// 10 MB, 9.1 ms against 1.2 ms from one of 200 MB), while posix_spawn shares
// the memory until exec, as vfork does, on a stack of its own. The child's set-up
// is the fork path's: its group or session, the default signals and an empty
// mask, its folder, the three descriptors and none of the others. 0 or the
// error of the first step that failed.
int spawnChild(const ChildSpec& c, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  if (int e = ::posix_spawn_file_actions_init(&fa); e != 0) return e;
  if (int e = ::posix_spawnattr_init(&at); e != 0) {
    ::posix_spawn_file_actions_destroy(&fa);
    return e;
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (c.group == ProcessGroup::kNewGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (c.group == ProcessGroup::kNewSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  int e = ::posix_spawnattr_setflags(&at, flags);
  if (e == 0) e = ::posix_spawnattr_setpgroup(&at, 0);
  if (e == 0) e = ::posix_spawnattr_setsigmask(&at, &none);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(&at, &defaults);
  if (e == 0 && !c.dir.empty()) e = ::posix_spawn_file_actions_addchdir_np(&fa, c.dir.c_str());
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&fa, c.in, 0);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&fa, c.out, 1);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&fa, c.err, 2);
  // Descriptors that someone opened without CLOEXEC do not leak into the
  // child (the hub's socket, other children's pipes).
  if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (e == 0) e = ::posix_spawn(&pid, c.path.c_str(), &fa, &at, c.argv, c.envp);
  ::posix_spawnattr_destroy(&at);
  ::posix_spawn_file_actions_destroy(&fa);
  return e;
}
#endif

// The child made by fork, for a terminal's child or where posix_spawn is not
// used: it sets itself up and reports a failure before exec through a pipe.
Result<pid_t> forkChild(const ChildSpec& c) {
  PipeFds report;
  if (!MakeChildPipe(report)) return Failf("exec {}: {}", c.name, std::strerror(errno));
  const char* dir = c.dir.empty() ? nullptr : c.dir.c_str();
  const int child_report = report.write.get();
  lockForFork();
  const pid_t pid = ::fork();
  if (pid != 0) unlockForFork();
  if (pid < 0) return Failf("fork/exec {}: {}", c.name, std::strerror(errno));
  if (pid == 0) {
    if (c.group == ProcessGroup::kNewGroup && ::setpgid(0, 0) != 0) childFail(child_report, kStageGroup);
    if (c.group == ProcessGroup::kNewSession && ::setsid() < 0) childFail(child_report, kStageGroup);
    // The new session's controlling terminal is the pseudo-terminal.
    if (c.pty && ::ioctl(c.in, TIOCSCTTY, 0) < 0) childFail(child_report, kStageGroup);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
    if (dir && ::chdir(dir) != 0) childFail(child_report, kStageDir);
    if (::dup2(c.in, 0) < 0 || ::dup2(c.out, 1) < 0 || ::dup2(c.err, 2) < 0)
      childFail(child_report, kStageExec);
#ifdef __linux__
    // Descriptors that someone opened without CLOEXEC do not leak into the
    // child (the hub's socket, other children's pipes).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
#else
    // A terminal's shell outlives its start by hours and runs whatever the
    // person types: it holds no descriptor of ours (the hub's socket, the
    // core's lock), whoever opened it.
    if (c.pty) {
      const long most = ::sysconf(_SC_OPEN_MAX);
      for (int fd = 3; fd < (most > 0 ? most : 1024); ++fd)
        if (fd != child_report) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
#endif
    ::execve(c.path.c_str(), c.argv, c.envp);
    childFail(child_report, kStageExec);
  }

  report.write.reset();
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report.read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return pid;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const char* what = std::strerror(failure.err);
  if (failure.stage == kStageDir) return Failf("chdir {}: {}", c.dir, what);
  if (failure.stage == kStageGroup) return Failf("exec {}: process group: {}", c.name, what);
  return Failf("exec {}: {}", c.name, what);
}

}  // namespace

bool AboveStd(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

bool MakeChildPipe(PipeFds& p) {
  Result<PipeFds> made = Pipe();
  if (!made) return false;
  p = std::move(*made);
  return AboveStd(p.read) && AboveStd(p.write);
}

bool MakePty(const ProcessOptions::PtySize& size, UniqueFd& master, UniqueFd& slave) {
#ifdef __linux__
  master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
#else
  {
    // Held like Pipe holds it: no child started meanwhile inherits it.
    lockForFork();
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
    if (master) ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    unlockForFork();
  }
#endif
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return false;
  char name[128];
#ifdef __linux__
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return false;
#else
  {
    static std::mutex ptsname_mu;
    std::lock_guard held(ptsname_mu);
    const char* n = ::ptsname(master.get());
    if (n == nullptr) return false;
    std::snprintf(name, sizeof name, "%s", n);
  }
#endif
  slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave || !AboveStd(master) || !AboveStd(slave)) return false;
  struct winsize ws {};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  return ::ioctl(master.get(), TIOCSWINSZ, &ws) == 0;
}

Result<std::string> LookPath(const std::string& name, const std::optional<EnvList>& env) {
  if (name.empty()) return Failf("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (env) {
    path = EnvLookup(*env, "PATH").value_or("");
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (isExecutable(candidate)) return candidate;
  }
  return Failf("exec {}: executable file not found in $PATH", name);
}

Result<pid_t> StartChild(const ChildSpec& c) {
#ifdef __linux__
  // A terminal is made the child's controlling one, which posix_spawn
  // cannot do.
  if (!c.pty) {
    pid_t pid = -1;
    // Where descriptors cannot be made close-on-exec in one call, their
    // makers hold this shared, so none is inherited half made.
    lockForFork();
    const int e = spawnChild(c, pid);
    unlockForFork();
    if (e == 0) return pid;
    // One error for every step: a folder the core cannot enter is named as
    // the fork path names it.
    if (!c.dir.empty() && ::access(c.dir.c_str(), X_OK) != 0)
      return Failf("chdir {}: {}", c.dir, std::strerror(errno));
    return Failf("exec {}: {}", c.name, std::strerror(e));
  }
#endif
  return forkChild(c);
}

}  // namespace varnel::detail
