// Child processes: argv, environment list, folder, pipes; their own process
// group or session; group kill; SIGTERM then SIGKILL after a grace; waiting
// without reaping; a capped tail of what they wrote to standard error; tied
// to a Context so that ending the context ends the process group.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace varnel {

enum class ProcessGroup { kInherit, kNewGroup, kNewSession };

struct ProcessOptions {
  // argv[0]: a path, or a name looked up in PATH of `env` (else of this
  // process).
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // nullopt: inherit
  std::string dir;                              // "": inherit
  ProcessGroup group = ProcessGroup::kNewGroup;
  // Not piped: /dev/null, except stderr, which is captured into the tail.
  bool pipe_stdin = false, pipe_stdout = false, pipe_stderr = false;
  // Standard error goes into standard output's pipe (which must be piped),
  // so both arrive in the order written; there is no error tail then.
  bool stderr_to_stdout = false;
  // Keeps the FIRST bytes of stderr (when not piped); the rest is read and
  // dropped so the child never blocks on a full pipe.
  size_t error_tail = 64 * 1024;
  // When the Context ends: SIGTERM to the group, SIGKILL after this grace
  // (0: SIGKILL at once).
  Duration cancel_grace = Duration::zero();
  // The clock that times the grace periods and the wait below (the real
  // one when null); it must outlive the process.
  const Clock* clock = nullptr;
  // How long the output pipes may stay open after the process exited (held
  // by a descendant it left running) before the readers give up on them:
  // the error tail's reader and Run's.
  Duration wait_delay = seconds(2);
  // Set: the child runs in a new pseudo-terminal of this size, which is its
  // controlling terminal and its standard input, output and error, and it
  // leads a new session (so `group` and the pipes above are not used). The
  // controlling side is taken with TakePty.
  struct PtySize {
    unsigned short cols = 0, rows = 0;
  };
  std::optional<PtySize> pty;
};

struct ExitStatus {
  int code = -1;   // exit code, -1 when ended by a signal
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool Ok() const { return code == 0 && signal == 0; }
  // "exit status 3", "signal: killed" (Go's wording).
  std::string String() const;
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, ProcessOptions opts);

  pid_t Pid() const;
  // The process group it leads; 0 when it stayed in ours (kInherit).
  pid_t Pgid() const;
  // -1 when not piped. The Process owns them (closed by the destructor).
  int StdinFd() const;
  int StdoutFd() const;
  int StderrFd() const;
  // The controlling side of the pseudo-terminal of a child started with
  // `pty` (close-on-exec); invalid otherwise or once taken. The caller owns
  // it from then on.
  UniqueFd TakePty();

  // Becomes readable once the process has exited (and stays so), for
  // callers that poll its pipes; never read it.
  int ExitFd() const;
  // The options' clock (the real one when none was given).
  const Clock& TimingClock() const;

  // Writes all of `data`; a closed reader gives an error, not SIGPIPE.
  Status WriteStdin(std::string_view data);
  void CloseStdin();

  // To the whole group when it has one, else to the process. Does nothing
  // (OK) once the process has been reaped.
  Status Signal(int sig);
  // To the process alone, never its group (for a leader that is being
  // reaped). Does nothing (OK) once the process has been reaped.
  Status SignalProcess(int sig);
  // SIGKILL to the group; to the process alone when the group cannot be
  // signalled.
  void KillGroup();
  // SIGTERM, then SIGKILL after `grace` unless it ended first. Returns at
  // once; the kill is timed on the options' clock.
  void Terminate(Duration grace);

  // Waits until it exits and reaps it; safe from one thread while others
  // Signal. Later calls return the same status.
  Result<ExitStatus> Wait();
  // Waits until it has exited, without reaping it (so its pid and group
  // stay reserved). Fails when ctx ends first.
  Status WaitNoReap(const Context& ctx);
  bool Exited() const;

  // What was kept of stderr (complete once Wait returned).
  std::string ErrorTail() const;

  // Kills the group if still running and reaps.
  ~Process();

  struct State;
  explicit Process(std::shared_ptr<State> s);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

 private:
  std::shared_ptr<State> s_;
};

// Starts a program that outlives its starter: it leads a session of its
// own, has no standard input, output or error, and is never killed; a
// background thread reaps it when it ends. Gives its process id.
Result<pid_t> StartLetGo(ProcessOptions opts);

// Feeds `input` to the child's standard input (closing it after) while it
// reads the child's standard output, so neither side can fill a pipe and
// wait on the other. Reading ends when the output closes, or `drain` after
// the child exited (a descendant may still hold the pipe), timed on the
// process's clock. Keeps the first
// `limit` bytes and drops the rest. The output must be piped.
std::string Communicate(Process& p, std::string_view input, size_t limit, Duration drain);
// The same, handing every piece of the output to `sink` as it arrives.
void Communicate(Process& p, std::string_view input, Duration drain,
                 const std::function<void(std::string_view)>& sink);

// Writes all of `data` to a pipe, a closed reader failing the write rather
// than raising SIGPIPE on the process; false when it failed.
bool WritePipe(int fd, std::string_view data);

struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs to the end with `input` on stdin, collecting stdout (up to
// `out_limit` bytes, the rest dropped) and stderr (up to opts.error_tail);
// a descendant holding the pipes is given up on opts.wait_delay after the
// exit.
// Fails when the program could not start; a non-zero exit is NOT an error
// of Run (look at status).
Result<RunOutput> Run(const Context& ctx, ProcessOptions opts, std::string_view input = {},
                      size_t out_limit = 16 << 20);

}  // namespace varnel
