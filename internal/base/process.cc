#include "internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#elif defined(__APPLE__)
#include <sys/event.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/process_child.h"
#include "internal/base/wait.h"

namespace varnel {
namespace {

// Becomes readable once a delay has passed on a Clock, so a reader that
// polls its pipes beside it gives up on the Clock's time, not real time.
class GiveUp {
 public:
  GiveUp() = default;
  ~GiveUp() {
    if (timer_) timer_->Stop();
  }
  GiveUp(const GiveUp&) = delete;
  GiveUp& operator=(const GiveUp&) = delete;

  // Starts the delay; false when no descriptor could be had for it, and the
  // reader then gives up at once rather than hang on the pipes.
  bool Arm(const Clock& clock, Duration d) {
    Result<PipeFds> made = Pipe();
    if (!made) return false;
    // Shared with the timer: one that fires while this one goes still
    // writes into a live pipe.
    pipe_ = std::make_shared<PipeFds>(std::move(*made));
    timer_ = clock.AfterFunc(d, [p = pipe_] {
      const char one = 1;
      (void)!::write(p->write.get(), &one, 1);
    });
    return true;
  }
  bool Armed() const { return pipe_ != nullptr; }
  int Fd() const { return pipe_ ? pipe_->read.get() : -1; }

 private:
  std::shared_ptr<PipeFds> pipe_;
  std::unique_ptr<Timer> timer_;
};

// A descriptor that becomes readable when the child exits, without reaping
// it: a pidfd on Linux, a kqueue watching the process's exit on macOS.
// Empty where the system gives neither.
UniqueFd exitWatch(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return UniqueFd();
  UniqueFd w(static_cast<int>(fd));
  if (::fcntl(w.get(), F_SETFD, FD_CLOEXEC) != 0) return UniqueFd();
  return w;
#elif defined(__APPLE__)
  UniqueFd kq(::kqueue());
  if (!kq || ::fcntl(kq.get(), F_SETFD, FD_CLOEXEC) != 0) return UniqueFd();
  struct kevent ev;
  EV_SET(&ev, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  // A child that has already exited cannot be watched: the caller then
  // waits for it the usual way.
  if (::kevent(kq.get(), &ev, 1, nullptr, 0, nullptr) != 0) return UniqueFd();
  return kq;
#else
  (void)pid;
  return UniqueFd();
#endif
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return nullptr;
  }
}

// Writes to a pipe without letting a closed reader raise SIGPIPE on the
// whole process: the signal is blocked for this thread and a SIGPIPE that
// the write raised is taken back before the mask is restored.
ssize_t writeNoSigpipe(int fd, const void* data, size_t n) {
#ifndef __linux__
  // The write ends carry F_SETNOSIGPIPE there (Pipe, which MakeChildPipe uses).
  ssize_t w;
  do {
    w = ::write(fd, data, n);
  } while (w < 0 && errno == EINTR);
  return w;
#else
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t r;
  do {
    r = ::write(fd, data, n);
  } while (r < 0 && errno == EINTR);
  const int err = errno;
  if (r < 0 && err == EPIPE && !was_pending) {
    const struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
#endif
}

}  // namespace

bool WritePipe(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = writeNoSigpipe(fd, data.data(), data.size());
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

std::string ExitStatus::String() const {
  if (signal != 0) {
    if (const char* name = signalName(signal)) return fmt::format("signal: {}", name);
    return fmt::format("signal: signal {}", signal);
  }
  return fmt::format("exit status {}", code);
}

struct Process::State {
  // Constant after Start.
  std::string prog;
  pid_t pid = -1;
  pid_t pgid = 0;
  UniqueFd stdout_fd;
  UniqueFd pty_fd;     // the controlling side, until taken
  UniqueFd stderr_fd;  // piped to the caller, or read for the error tail
  bool stderr_piped = false;
  size_t tail_cap = 0;
  const Clock* clock = nullptr;
  Duration wait_delay{};
  // Written once by the watcher when the process has exited, never drained,
  // so any number of pollers see it readable from then on.
  UniqueFd exit_r, exit_w;

  mutable Mutex mu;
  std::condition_variable cv;
  // Shared so a write in flight keeps it open.
  std::shared_ptr<UniqueFd> stdin_fd VARNEL_GUARDED_BY(mu);
  // The watcher saw the exit; not reaped yet.
  bool exited VARNEL_GUARDED_BY(mu) = false;
  // The pid may belong to someone else now.
  bool reaped VARNEL_GUARDED_BY(mu) = false;
  ExitStatus status VARNEL_GUARDED_BY(mu);
  Error wait_error VARNEL_GUARDED_BY(mu);
  bool wait_failed VARNEL_GUARDED_BY(mu) = false;
  std::string tail VARNEL_GUARDED_BY(mu);
  std::vector<std::unique_ptr<Timer>> timers VARNEL_GUARDED_BY(mu);

  // Serialises Wait; the workers below are joined under it.
  Mutex wait_mu;
  std::thread watcher;
  std::thread tail_reader;
  StopFunc ctx_stop;

  ~State() {}

  // Signals the group (or the process when it has none) unless it was
  // reaped. Under mu, so the pid and the group id cannot be reused between
  // the test and the kill: only Wait reaps, and it does so under mu.
  Status signal(int sig, bool whole_group = true) {
    MutexLock lock(mu);
    if (reaped) return OkStatus();
    if (whole_group && pgid > 0 && ::kill(-pgid, sig) == 0) return OkStatus();
    if (::kill(pid, sig) != 0) return Failf("process: signal {} to {}: {}", sig, pid, std::strerror(errno));
    return OkStatus();
  }

  static void terminate(const std::shared_ptr<State>& s, Duration grace) {
    if (grace <= Duration::zero()) {
      (void)s->signal(SIGKILL);
      return;
    }
    (void)s->signal(SIGTERM);
    std::weak_ptr<State> weak = s;
    auto timer = s->clock->AfterFunc(grace, [weak] {
      if (auto st = weak.lock()) (void)st->signal(SIGKILL);
    });
    {
      MutexLock lock(s->mu);
      if (!s->reaped) {
        s->timers.push_back(std::move(timer));
        return;
      }
    }
    timer->Stop();
  }

  void watch() {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      MutexLock lock(mu);
      exited = true;
      cv.notify_all();
    }
    const char one = 1;
    (void)!::write(exit_w.get(), &one, 1);
  }

  // Reads the error tail until its pipe ends, or until the wait delay has
  // passed after the exit. Given a descriptor that shows the exit
  // (exitWatch), this thread is the watcher too: it marks the exit as watch
  // does, and waits for it when the pipe ends first.
  void readTail(UniqueFd exit_watch = UniqueFd()) {
    bool watching = static_cast<bool>(exit_watch);
    char buf[16 * 1024];
    GiveUp give_up;
    for (;;) {
      const int other = give_up.Armed() ? give_up.Fd() : watching ? exit_watch.get() : exit_r.get();
      struct pollfd fds[2] = {{stderr_fd.get(), POLLIN, 0}, {other, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (watching && !give_up.Armed() && (fds[1].revents & (POLLNVAL | POLLERR)) &&
          !(fds[1].revents & POLLIN)) {
        // A system whose poll refuses the exit watch: the exit is waited
        // for on a thread of its own, as where there is no such descriptor.
        // Wait joins it after this one, which made it.
        exit_watch.reset();
        watching = false;
        try {
          tail_reader = std::thread([this] { watch(); });
        } catch (const std::system_error&) {
          watch();  // no thread: the tail is read once the child has exited
        }
        continue;
      }
      if (fds[1].revents != 0) {
        if (give_up.Armed()) break;
        if (watching) {
          exit_watch.reset();
          watch();  // returns at once: the child has exited
        }
        if (!give_up.Arm(*clock, wait_delay)) break;
      }
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(stderr_fd.get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;
      MutexLock lock(mu);
      const size_t room = tail_cap - std::min(tail_cap, tail.size());
      tail.append(buf, std::min(room, static_cast<size_t>(got)));
    }
    if (exit_watch) watch();
  }
};

Process::Process(std::shared_ptr<State> s) : s_(std::move(s)) {}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, ProcessOptions opts) {
  if (opts.argv.empty()) return Failf("exec: no command");
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  const std::string& name = opts.argv[0];
  const std::string path = TRY(detail::LookPath(name, opts.env));

  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  EnvList env = opts.env ? *opts.env : Environ();
  for (const auto& a : opts.argv)
    if (a.find('\0') != std::string::npos) return Failf("exec {}: an argument holds a NUL byte", name);
  for (const auto& e : env)
    if (e.find('\0') != std::string::npos)
      return Failf("exec {}: an environment entry holds a NUL byte", name);
  std::vector<char*> argv, envp;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Parent ends go to the State; child ends are closed after the fork.
  // What is left of them is closed on every way out.
  PipeFds in, out, err, exit_pipe;
  UniqueFd devnull, pty_master, pty_slave;
  const bool with_pty = opts.pty.has_value();
  if (with_pty) {
    // The terminal is all three standard descriptors of a session leader.
    opts.group = ProcessGroup::kNewSession;
    opts.pipe_stdin = opts.pipe_stdout = opts.pipe_stderr = false;
  }
  if (opts.stderr_to_stdout) {
    if (!opts.pipe_stdout)
      return Failf("exec {}: standard error can join only a piped standard output", name);
    opts.pipe_stderr = false;
  }
  const bool tail = !with_pty && !opts.pipe_stderr && !opts.stderr_to_stdout && opts.error_tail > 0;
  bool ok = detail::MakeChildPipe(exit_pipe);
  if (ok && with_pty) ok = detail::MakePty(*opts.pty, pty_master, pty_slave);
  if (ok && opts.pipe_stdin) ok = detail::MakeChildPipe(in);
  if (ok && opts.pipe_stdout) ok = detail::MakeChildPipe(out);
  if (ok && (opts.pipe_stderr || tail)) ok = detail::MakeChildPipe(err);
  if (ok && !with_pty && (!opts.pipe_stdin || !opts.pipe_stdout || !err.write)) {
    devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    ok = devnull && detail::AboveStd(devnull);
  }
  if (!ok) return Failf("exec {}: {}", name, std::strerror(errno));
  const int child_in = with_pty ? pty_slave.get() : opts.pipe_stdin ? in.read.get() : devnull.get();
  const int child_out = with_pty ? pty_slave.get() : opts.pipe_stdout ? out.write.get() : devnull.get();
  const int child_err = with_pty                ? pty_slave.get()
                        : opts.stderr_to_stdout ? child_out
                        : err.write             ? err.write.get()
                                                : devnull.get();
  const ProcessGroup group = opts.group;
  const pid_t pid = TRY(detail::StartChild({.name = name,
                                            .path = path,
                                            .argv = argv.data(),
                                            .envp = envp.data(),
                                            .dir = opts.dir,
                                            .in = child_in,
                                            .out = child_out,
                                            .err = child_err,
                                            .group = group,
                                            .pty = with_pty}));
  pty_slave.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  devnull.reset();

  auto s = std::make_shared<State>();
  s->prog = name;
  s->pid = pid;
  s->pgid = group == ProcessGroup::kInherit ? 0 : pid;
  s->clock = opts.clock ? opts.clock : &RealClock();
  s->wait_delay = opts.wait_delay;
  if (opts.pipe_stdin) {
    // No other thread sees the state yet; the lock only tells the analysis
    // that every write of the descriptor happens under it.
    MutexLock lock(s->mu);
    s->stdin_fd = std::make_shared<UniqueFd>(std::move(in.write));
  }
  s->stdout_fd = std::move(out.read);
  s->pty_fd = std::move(pty_master);
  s->stderr_fd = std::move(err.read);
  s->stderr_piped = opts.pipe_stderr;
  s->tail_cap = opts.error_tail;
  s->exit_r = std::move(exit_pipe.read);
  s->exit_w = std::move(exit_pipe.write);
  State* raw = s.get();
  try {
    // Where the exit shows on a descriptor, one thread reads the error tail
    // and waits for the exit; elsewhere each has a thread of its own.
    UniqueFd exit_watch = tail ? exitWatch(pid) : UniqueFd();
    if (exit_watch) {
      s->watcher = std::thread(
          [raw, w = std::make_shared<UniqueFd>(std::move(exit_watch))] { raw->readTail(std::move(*w)); });
    } else {
      s->watcher = std::thread([raw] { raw->watch(); });
      if (tail) s->tail_reader = std::thread([raw] { raw->readTail(); });
    }
  } catch (const std::system_error& e) {
    // No thread to watch it: the child goes at once, and this one start
    // fails rather than the whole process.
    (void)s->signal(SIGKILL);
    if (s->watcher.joinable()) s->watcher.join();
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      MutexLock lock(s->mu);
      s->reaped = true;
    }
    return Failf("exec {}: start a thread: {}", name, e.what());
  }
  std::weak_ptr<State> weak = s;
  const Duration grace = opts.cancel_grace;
  s->ctx_stop = ctx.AfterFunc([weak, grace] {
    if (auto st = weak.lock()) State::terminate(st, grace);
  });
  return std::make_unique<Process>(std::move(s));
}

pid_t Process::Pid() const { return s_->pid; }
pid_t Process::Pgid() const { return s_->pgid; }

int Process::StdinFd() const {
  MutexLock lock(s_->mu);
  return s_->stdin_fd ? s_->stdin_fd->get() : -1;
}
int Process::ExitFd() const { return s_->exit_r.get(); }
const Clock& Process::TimingClock() const { return *s_->clock; }
int Process::StdoutFd() const { return s_->stdout_fd.get(); }
UniqueFd Process::TakePty() { return std::move(s_->pty_fd); }
int Process::StderrFd() const { return s_->stderr_piped ? s_->stderr_fd.get() : -1; }

Status Process::WriteStdin(std::string_view data) {
  std::shared_ptr<UniqueFd> fd;
  {
    MutexLock lock(s_->mu);
    fd = s_->stdin_fd;
  }
  if (!fd) return Failf("process: write to {}: stdin is closed", s_->prog);
  while (!data.empty()) {
    const ssize_t n = writeNoSigpipe(fd->get(), data.data(), data.size());
    if (n < 0) return Failf("process: write to {}: {}", s_->prog, std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

void Process::CloseStdin() {
  std::shared_ptr<UniqueFd> fd;
  {
    MutexLock lock(s_->mu);
    fd = std::move(s_->stdin_fd);
  }
  // The descriptor closes when the last holder lets go: at once, or when a
  // write in flight on another thread returns.
}

Status Process::Signal(int sig) { return s_->signal(sig); }
Status Process::SignalProcess(int sig) { return s_->signal(sig, false); }
void Process::KillGroup() { (void)s_->signal(SIGKILL); }
void Process::Terminate(Duration grace) { State::terminate(s_, grace); }

Result<ExitStatus> Process::Wait() {
  MutexLock wait_lock(s_->wait_mu);
  std::vector<std::unique_ptr<Timer>> timers;
  {
    MutexLock lock(s_->mu);
    s_->cv.wait(lock.native(), [&]() VARNEL_REQUIRES(s_->mu) { return s_->exited; });
    if (!s_->reaped) {
      // The process is a zombie now, so this returns at once.
      int st = 0;
      pid_t r;
      while ((r = ::waitpid(s_->pid, &st, 0)) < 0 && errno == EINTR) {
      }
      if (r < 0) {
        s_->wait_failed = true;
        s_->wait_error = Errorf("process: wait for {}: {}", s_->prog, std::strerror(errno));
      } else if (WIFSIGNALED(st)) {
        s_->status = ExitStatus{.code = -1, .signal = WTERMSIG(st)};
      } else {
        s_->status = ExitStatus{.code = WEXITSTATUS(st), .signal = 0};
      }
      s_->reaped = true;
      timers.swap(s_->timers);
    }
  }
  for (auto& t : timers) t->Stop();
  if (s_->watcher.joinable()) s_->watcher.join();
  if (s_->tail_reader.joinable()) s_->tail_reader.join();
  MutexLock lock(s_->mu);
  if (s_->wait_failed) return Fail(s_->wait_error);
  return s_->status;
}

Status Process::WaitNoReap(const Context& ctx) {
  // The Process (and its state) may be gone soon after this returns, while
  // the canceller is still running its after-functions: the wait sees to it.
  MutexLock lock(s_->mu);
  return CondWait(ctx, lock, s_->cv, [&]() VARNEL_REQUIRES(s_->mu) { return s_->exited; });
}

bool Process::Exited() const {
  MutexLock lock(s_->mu);
  return s_->exited;
}

std::string Process::ErrorTail() const {
  MutexLock lock(s_->mu);
  return s_->tail;
}

Process::~Process() {
  if (!s_) return;
  if (s_->ctx_stop) s_->ctx_stop();
  (void)s_->signal(SIGKILL);
  (void)Wait();
}

Result<pid_t> StartLetGo(ProcessOptions opts) {
  opts.group = ProcessGroup::kNewSession;
  opts.pipe_stdin = opts.pipe_stdout = opts.pipe_stderr = false;
  opts.error_tail = 0;
  opts.pty.reset();
  std::shared_ptr<Process> p = TRY(Process::Start(Context::Background(), std::move(opts)));
  const pid_t pid = p->Pid();
  // Once reaped, the Process's end kills nothing; until then the thread
  // holds it, so nothing else ends it either.
  try {
    std::thread([p] { (void)p->Wait(); }).detach();
  } catch (const std::system_error&) {
    // No reaper: the process stays a zombie once it ends, which is better
    // than killing what was just started.
    new std::shared_ptr<Process>(p);
  }
  return pid;
}

void Communicate(Process& p, std::string_view input, Duration drain,
                 const std::function<void(std::string_view)>& sink) {
  const int out_fd = p.StdoutFd();
  int in_fd = p.StdinFd();
  if (in_fd >= 0 && input.empty()) {
    p.CloseStdin();
    in_fd = -1;
  }
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  bool out_open = out_fd >= 0;
  GiveUp give_up;
  char buf[64 * 1024];
  while (out_open || in_fd >= 0) {
    // Until the exit: the exit; after it, the end of the drain.
    struct pollfd fds[3] = {{out_open ? out_fd : -1, POLLIN, 0},
                            {give_up.Armed() ? give_up.Fd() : p.ExitFd(), POLLIN, 0},
                            {in_fd, POLLOUT, 0}};
    const int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      if (give_up.Armed()) break;
      if (!give_up.Arm(p.TimingClock(), drain)) break;
    }
    if (in_fd >= 0 && fds[2].revents) {
      const ssize_t w = writeNoSigpipe(in_fd, input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      // A child that stopped reading (EPIPE) simply gets no more input.
      if (input.empty() || (w < 0 && errno != EAGAIN)) {
        p.CloseStdin();
        in_fd = -1;
      }
    }
    if (out_open && fds[0].revents) {
      const ssize_t got = ::read(out_fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        out_open = false;
        continue;
      }
      sink(std::string_view(buf, static_cast<size_t>(got)));
    }
  }
  p.CloseStdin();
}

std::string Communicate(Process& p, std::string_view input, size_t limit, Duration drain) {
  std::string out;
  Communicate(p, input, drain, [&](std::string_view piece) {
    const size_t room = limit - std::min(limit, out.size());
    out.append(piece.substr(0, std::min(room, piece.size())));
  });
  return out;
}

Result<RunOutput> Run(const Context& ctx, ProcessOptions opts, std::string_view input, size_t out_limit) {
  opts.pipe_stdin = opts.pipe_stdin || !input.empty();
  opts.pipe_stdout = true;
  opts.pipe_stderr = false;
  const std::string prog = opts.argv.empty() ? std::string() : opts.argv[0];
  const Duration wait_delay = opts.wait_delay;
  std::unique_ptr<Process> p = TRY(Process::Start(ctx, std::move(opts)));

  RunOutput result;
  result.out = Communicate(*p, input, out_limit, wait_delay);
  Result<ExitStatus> status = p->Wait();
  if (!status) return Fail(status.error());
  if (!status->Ok() && ctx.Done()) return Fail(Wrapf(ctx.Err().error(), "run {}", prog));
  result.status = *status;
  result.err = p->ErrorTail();
  return result;
}

}  // namespace varnel
