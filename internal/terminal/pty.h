// Processes in pseudo-terminals: the person's login shell (or one action's
// command run by it), read and written through the terminal's controlling
// side, resized, asked which program holds the terminal and whether it
// waits for hidden input, waited for, and ended with its whole tree.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/process.h"
#include "internal/base/queue.h"

namespace varnel::terminal {

// Tells which program holds a terminal.
class Foregrounder {
 public:
  virtual ~Foregrounder() = default;
  // True while a program other than the shell holds the terminal.
  virtual bool busy() = 0;
  // The foreground program's command line, "a program" when it cannot be
  // read, "" while the shell itself waits.
  virtual std::string running() = 0;
};

// Tells whether a terminal waits for input that is not shown.
class Hider {
 public:
  virtual ~Hider() = default;
  virtual bool hidden() = 0;
};

// Waits for a terminal's process to end.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // The exit code: 0, the exit status, or -1 for a signal or a failed wait.
  virtual int wait() = 0;
};

// Builds the line that runs an action in an open shell.
class ActionLiner {
 public:
  virtual ~ActionLiner() = default;
  virtual std::string actionLine(const std::string& dir, const std::string& command) = 0;
};

// A process in a pseudo-terminal, as the terminals use it.
class PtyProcess {
 public:
  virtual ~PtyProcess() = default;
  // Ends the process and closes the terminal; any number of times.
  virtual void Close() = 0;
  // Blocks for what the terminal printed; an error once it is over.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
  virtual Status Resize(int cols, int rows) = 0;
  // Writes all of `data` as if typed.
  virtual Status Write(std::string_view data) = 0;

  // The optional abilities; null where the process has none.
  struct Abilities {
    Foregrounder* foreground = nullptr;
    Hider* hider = nullptr;
    Waiter* waiter = nullptr;
    ActionLiner* liner = nullptr;
  };
  virtual Abilities abilities() { return {}; }
};

// The shell a terminal runs: SHELL of `env` when it is an absolute path,
// else "/bin/sh".
std::string LoginShell(const EnvList& env);

struct PtyStart {
  std::string dir;
  EnvList env;  // exactly the child's environment
  int cols = 100;
  int rows = 30;
  // What "running" asks for a process's command line (a stand-in in tests).
  std::string ps = "ps";
  // Times the kill after a close; the real clock when null.
  const Clock* clock = nullptr;
};

// The login shell with "-l".
Result<std::shared_ptr<PtyProcess>> StartShell(const PtyStart& start);
// The login shell with "-l", "-c" and the command.
Result<std::shared_ptr<PtyProcess>> StartCommand(const PtyStart& start, const std::string& command);

// A child process in a pseudo-terminal of its own, leading its own session
// and process group.
class UnixPty : public PtyProcess, public Foregrounder, public Hider, public Waiter {
 public:
  // How long a closed terminal's shell may take to go before it is killed.
  static constexpr Duration kKillAfter = milliseconds(500);

  static Result<std::shared_ptr<UnixPty>> Start(const PtyStart& start, std::vector<std::string> argv);
  ~UnixPty() override;

  void Close() override;
  // SIGKILL to the process's group at once (to the process alone when the
  // group cannot be signalled), then Close.
  void Kill();
  Result<size_t> Read(char* buf, size_t size) override;
  Status Resize(int cols, int rows) override;
  Status Write(std::string_view data) override;
  Abilities abilities() override { return {.foreground = this, .hider = this, .waiter = this}; }

  bool busy() override;
  std::string running() override;
  bool hidden() override;
  int wait() override;
  // The terminal's foreground process group; 0 when it cannot be read.
  int foreground();
  int pid() const { return pid_; }

  UnixPty(std::shared_ptr<Process> proc, UniqueFd master, PipeFds wake, std::string ps, const Clock* clock);

 private:
  // Waits for the descriptor to be ready for `events`, or for Close; false
  // once closed.
  bool ready(short events);

  const std::shared_ptr<Process> proc_;
  const int pid_;
  const std::string ps_;
  const Clock* const clock_;
  // Readable once Close ran, so a blocked read or write returns.
  PipeFds wake_;
  // The controlling side: used under a shared hold, closed under the
  // exclusive one, so no call ever reaches a number reused by another file.
  std::shared_mutex fd_mu_;
  UniqueFd master_;
  std::atomic<bool> closed_{false};
  std::once_flag once_;

  struct Exit {
    Latch latch;                // closed once the child has been waited for
    std::atomic<int> code{-1};  // set before the latch closes
  };
  const std::shared_ptr<Exit> exited_ = std::make_shared<Exit>();
  std::thread waiter_;
  Mutex kill_mu_;
  std::unique_ptr<Timer> kill_ VARNEL_GUARDED_BY(kill_mu_);
};

}  // namespace varnel::terminal
