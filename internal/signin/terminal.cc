#include "internal/signin/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/queue.h"
#include "internal/base/scope.h"
#include "internal/signin/proc.h"

namespace varnel::signin {
namespace {

constexpr size_t kTerminalTail = 16384;
constexpr size_t kPiece = 4096;

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::Start(const TerminalCommand& cmd) {
  ProcessOptions opts{.argv = cmd.argv, .env = cmd.env, .dir = cmd.dir};
  opts.pty = ProcessOptions::PtySize{.cols = kCols, .rows = kRows};
  PipeFds wake = TRY(Pipe());
  // The owner ends the command (kill, or the destructor).
  std::unique_ptr<Process> p = TRY(Process::Start(Context::Background(), std::move(opts)));
  UniqueFd master = p->TakePty();
  // Reads and writes wait in poll beside the wake pipe, so that a kill ends
  // them; the descriptor itself never blocks.
  const int fl = ::fcntl(master.get(), F_GETFL);
  if (fl < 0 || ::fcntl(master.get(), F_SETFL, fl | O_NONBLOCK) < 0)
    return Failf("the terminal could not be set up: {}", std::strerror(errno));
  return std::make_unique<Terminal>(std::move(p), std::move(master), std::move(wake));
}

Terminal::Terminal(std::unique_ptr<Process> p, UniqueFd master, PipeFds wake)
    : p_(std::move(p)), wake_(std::move(wake)), master_(std::move(master)) {}

Terminal::~Terminal() { kill(); }

bool Terminal::ready(short events) {
  for (;;) {
    if (killed_) return false;
    int fd;
    {
      std::shared_lock held(fd_mu_);
      if (!master_) return false;
      fd = master_.get();
    }
    struct pollfd fds[2] = {{fd, events, 0}, {wake_.read.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) || killed_) return false;
    if (fds[0].revents != 0) return true;
  }
}

size_t Terminal::read(char* buf, size_t size) {
  for (;;) {
    if (!ready(POLLIN)) return 0;
    std::shared_lock held(fd_mu_);
    if (!master_) return 0;
    const ssize_t n = ::read(master_.get(), buf, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EIO: everything that held the terminal has gone.
    return 0;
  }
}

Status Terminal::write(std::string_view text) {
  while (!text.empty()) {
    if (!ready(POLLOUT)) return Failf("the terminal is closed");
    std::shared_lock held(fd_mu_);
    if (!master_) return Failf("the terminal is closed");
    const ssize_t n = ::write(master_.get(), text.data(), text.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Failf("the terminal could not be written: {}", std::strerror(errno));
    text.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

void Terminal::kill() {
  p_->KillGroup();
  if (killed_.exchange(true)) return;
  const char one = 1;
  (void)!::write(wake_.write.get(), &one, 1);  // a full pipe already wakes every poll
  std::unique_lock held(fd_mu_);
  master_.reset();
}

Status RunTerminal(const Context& ctx, Flow& flow, const TerminalCommand& cmd, const Clock& clock) {
  Result<std::unique_ptr<Terminal>> started = Terminal::Start(cmd);
  if (!started)
    return Fail(AuthFail("The agent's login command could not be started: " + started.error().message()));
  // Shared with the context's hook, which may be running as this returns.
  const std::shared_ptr<Terminal> shared = std::move(*started);
  Terminal& term = *shared;
  Tail tail(kTerminalTail);
  flow.interact(AuthInteraction{.kind = "terminal"});

  Signal fresh;                             // new output; later pieces fold into one wake-up
  Latch read_end;                           // the reader reached the end of the stream
  Latch ended;                              // the command ended
  Result<ExitStatus> status{ExitStatus{}};  // set before `ended` closes
  std::thread reader, waiter;
  // A flow that ends kills the terminal at once, which also ends a write
  // that waits on a command that stopped reading.
  const StopFunc unhook = ctx.AfterFunc([shared] { shared->kill(); });
  ScopeGuard cleanup([&] {
    (void)unhook();  // whether it ran or not, the terminal goes now
    term.kill();
    if (reader.joinable()) reader.join();
    if (waiter.joinable()) waiter.join();
  });
  try {
    reader = std::thread([&] {
      char piece[kPiece];
      while (size_t n = term.read(piece, sizeof piece)) {
        tail.append(std::string_view(piece, n));
        fresh.Notify();
      }
      read_end.Close();
    });
    waiter = std::thread([&] {
      status = term.wait();
      ended.Close();
    });
  } catch (const std::system_error&) {
    return Fail(AuthFail("The sign-in could not start. Try again."));
  }

  for (;;) {
    TRY(WaitAny(ctx, {&fresh, &flow.inputs(), &ended}));
    // The flow's end kills the command too: its end is then no answer.
    TRY(ctx.Err());
    if (fresh.TryTake()) flow.output(Plain(tail.text()));
    if (std::optional<AuthInput> in = flow.inputs().TryPop()) {
      // A command that stopped reading shows as its end.
      if (!in->terminal.empty()) (void)term.write(in->terminal);
    }
    if (!ended.Closed()) continue;
    // What the command printed last may still be on its way.
    {
      ScopedContext pause(WithTimeout(ctx, milliseconds(100), clock));
      (void)read_end.Wait(pause);  // the pause may pass without the end
    }
    flow.output(Plain(tail.text()));
    if (status && status->Ok()) return OkStatus();
    return Fail(
        AuthFail("The agent's login command did not finish successfully. " + LastLines(tail.text(), 3)));
  }
}

}  // namespace varnel::signin
