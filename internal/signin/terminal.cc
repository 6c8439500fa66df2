#include "internal/signin/terminal.h"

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

Result<std::shared_ptr<terminal::UnixPty>> StartTerminal(const TerminalCommand& cmd) {
  return terminal::UnixPty::Start(
      terminal::PtyStart{.dir = cmd.dir, .env = cmd.env, .cols = kTerminalCols, .rows = kTerminalRows},
      cmd.argv);
}

Status RunTerminal(const Context& ctx, Flow& flow, const TerminalCommand& cmd, const Clock& clock) {
  Result<std::shared_ptr<terminal::UnixPty>> started = StartTerminal(cmd);
  if (!started)
    return Fail(AuthFail("The agent's login command could not be started: " + started.error().message()));
  // Shared with the context's hook, which may be running as this returns.
  const std::shared_ptr<terminal::UnixPty> shared = std::move(*started);
  terminal::UnixPty& term = *shared;
  Tail tail(kTerminalTail);
  flow.interact(AuthInteraction{.kind = "terminal"});

  Signal fresh;     // new output; later pieces fold into one wake-up
  Latch read_end;   // the reader reached the end of the stream
  Latch ended;      // the command ended
  int status = -1;  // set before `ended` closes
  std::thread reader, waiter;
  // A flow that ends kills the terminal at once, which also ends a write
  // that waits on a command that stopped reading.
  const StopFunc unhook = ctx.AfterFunc([shared] { shared->Kill(); });
  ScopeGuard cleanup([&] {
    (void)unhook();  // whether it ran or not, the terminal goes now
    term.Kill();
    if (reader.joinable()) reader.join();
    if (waiter.joinable()) waiter.join();
  });
  try {
    reader = std::thread([&] {
      char piece[kPiece];
      // A read error (the command and all that shared its terminal gone,
      // or the terminal killed) is the end of the stream.
      for (Result<size_t> n; (n = term.Read(piece, sizeof piece)) && *n > 0;) {
        tail.append(std::string_view(piece, *n));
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
      if (!in->terminal.empty()) (void)term.Write(in->terminal);
    }
    if (!ended.Closed()) continue;
    // What the command printed last may still be on its way.
    {
      ScopedContext pause(WithTimeout(ctx, milliseconds(100), clock));
      (void)read_end.Wait(pause);  // the pause may pass without the end
    }
    flow.output(Plain(tail.text()));
    if (status == 0) return OkStatus();
    return Fail(
        AuthFail("The agent's login command did not finish successfully. " + LastLines(tail.text(), 3)));
  }
}

}  // namespace varnel::signin
