#include "internal/terminal/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal/base/context.h"
#include "internal/base/text.h"

namespace varnel::terminal {

std::string LoginShell(const EnvList& env) {
  std::optional<std::string> shell = EnvLookup(env, "SHELL");
  if (shell && shell->starts_with("/")) return *shell;
  return "/bin/sh";
}

Result<std::shared_ptr<PtyProcess>> StartShell(const PtyStart& start) {
  return std::shared_ptr<PtyProcess>(TRY(UnixPty::Start(start, {LoginShell(start.env), "-l"})));
}

Result<std::shared_ptr<PtyProcess>> StartCommand(const PtyStart& start, const std::string& command) {
  return std::shared_ptr<PtyProcess>(
      TRY(UnixPty::Start(start, {LoginShell(start.env), "-l", "-c", command})));
}

Result<std::shared_ptr<UnixPty>> UnixPty::Start(const PtyStart& start, std::vector<std::string> argv) {
  ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.env = start.env;
  opts.dir = start.dir;
  opts.clock = start.clock;
  opts.pty = ProcessOptions::PtySize{.cols = static_cast<unsigned short>(start.cols),
                                     .rows = static_cast<unsigned short>(start.rows)};
  PipeFds wake = TRY(Pipe());
  std::shared_ptr<Process> proc = TRY(Process::Start(Context::Background(), std::move(opts)));
  UniqueFd master = proc->TakePty();
  // Reads and writes wait in poll beside the wake pipe, so a close can end
  // them; the descriptor itself never blocks.
  const int fl = ::fcntl(master.get(), F_GETFL);
  if (fl < 0 || ::fcntl(master.get(), F_SETFL, fl | O_NONBLOCK) < 0)
    return Failf("pty: {}", std::strerror(errno));
  auto p = std::make_shared<UnixPty>(std::move(proc), std::move(master), std::move(wake), start.ps,
                                     start.clock ? start.clock : &RealClock());
  try {
    // Shares what it touches: a shell still going when its terminal is
    // dropped is waited for after the terminal has gone.
    p->waiter_ = std::thread([proc = p->proc_, exit = p->exited_] {
      Result<ExitStatus> st = proc->Wait();
      exit->code = st ? st->code : -1;
      exit->latch.Close();
    });
  } catch (const std::system_error& e) {
    // The Process's own end kills and reaps the child.
    return Failf("pty: start a thread: {}", e.what());
  }
  return p;
}

UnixPty::UnixPty(std::shared_ptr<Process> proc, UniqueFd master, PipeFds wake, std::string ps,
                 const Clock* clock)
    : proc_(std::move(proc)),
      pid_(proc_->Pid()),
      ps_(std::move(ps)),
      clock_(clock),
      wake_(std::move(wake)),
      master_(std::move(master)) {}

UnixPty::~UnixPty() {
  Close();
  // The kill after a close stays armed: it reaches only the Process, which
  // the waiter keeps until the child has gone.
  if (!waiter_.joinable()) return;
  if (exited_->latch.Closed()) {
    waiter_.join();
  } else {
    waiter_.detach();
  }
}

bool UnixPty::ready(short events) {
  for (;;) {
    if (closed_) return false;
    int fd;
    {
      std::shared_lock held(fd_mu_);
      if (!master_) return false;
      fd = master_.get();
    }
    struct pollfd fds[2] = {{fd, events, 0}, {wake_.read.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) || closed_) return false;
    if (fds[0].revents != 0) return true;
  }
}

Result<size_t> UnixPty::Read(char* buf, size_t size) {
  for (;;) {
    if (!ready(POLLIN)) return Failf("pty: closed");
    std::shared_lock held(fd_mu_);
    if (!master_) return Failf("pty: closed");
    const ssize_t n = ::read(master_.get(), buf, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EIO: the child and everything else holding the terminal have gone.
    return Failf("pty: read: {}", n == 0 ? "end of file" : std::strerror(errno));
  }
}

Status UnixPty::Write(std::string_view data) {
  while (!data.empty()) {
    if (!ready(POLLOUT)) return Failf("pty: closed");
    std::shared_lock held(fd_mu_);
    if (!master_) return Failf("pty: closed");
    const ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Failf("pty: write: {}", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

Status UnixPty::Resize(int cols, int rows) {
  std::shared_lock held(fd_mu_);
  if (!master_) return Failf("pty: closed");
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return Failf("pty: resize: {}", std::strerror(errno));
  return OkStatus();
}

int UnixPty::foreground() {
  std::shared_lock held(fd_mu_);
  if (!master_) return 0;
  const pid_t pg = ::tcgetpgrp(master_.get());
  return pg > 0 ? pg : 0;
}

bool UnixPty::busy() {
  if (pid_ <= 0) return false;
  const int fg = foreground();
  return fg > 0 && fg != pid_;
}

std::string UnixPty::running() {
  const int fg = foreground();
  if (pid_ <= 0 || fg <= 0 || fg == pid_) return "";
  ProcessOptions opts;
  opts.argv = {ps_, "-o", "args=", "-p", std::to_string(fg)};
  opts.pipe_stdout = true;
  Result<RunOutput> out = Run(Context::Background(), std::move(opts), {}, 64 * 1024);
  if (!out || !out->status.Ok()) return "a program";
  std::string line(TrimSpace(out->out));
  return line.empty() ? "a program" : line;
}

bool UnixPty::hidden() {
  std::shared_lock held(fd_mu_);
  if (!master_) return false;
  struct termios t {};
  if (::tcgetattr(master_.get(), &t) != 0) return false;
  return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) == 0;
}

int UnixPty::wait() {
  (void)exited_->latch.Wait(Context::Background());  // a background context never ends
  return exited_->code;
}

void UnixPty::Kill() {
  proc_->KillGroup();
  Close();
}

void UnixPty::Close() {
  std::call_once(once_, [this] {
    const int fg = foreground();
    if (fg > 0 && fg != pid_) ::kill(-fg, SIGHUP);
    (void)proc_->Signal(SIGHUP);  // a group already gone is no error of ours
    if (!exited_->latch.Closed()) {
      // The timer reaches only what it shares, so it may fire after this
      // object has gone.
      std::weak_ptr<Process> weak = proc_;
      MutexLock held(kill_mu_);
      kill_ = clock_->AfterFunc(kKillAfter, [weak, exit = exited_] {
        std::shared_ptr<Process> p = weak.lock();
        if (!p || exit->latch.Closed()) return;
        p->KillGroup();
        (void)p->SignalProcess(SIGKILL);
      });
    }
    closed_ = true;
    const char one = 1;
    (void)!::write(wake_.write.get(), &one, 1);
    std::unique_lock held(fd_mu_);
    master_.reset();
  });
}

}  // namespace varnel::terminal
