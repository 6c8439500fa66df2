// Login commands that want a terminal: the command runs on a pseudo-terminal
// of its own (100 columns, 30 rows) that the person drives through the hub,
// which sees the terminal's text so far and types into it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"
#include "internal/base/process.h"
#include "internal/signin/flow.h"

namespace varnel::signin {

struct TerminalCommand {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // exactly the command's environment
  std::string dir;
};

// A command on a new pseudo-terminal; it leads a session of its own with
// the terminal as its controlling terminal.
class Terminal {
 public:
  static constexpr unsigned short kCols = 100;
  static constexpr unsigned short kRows = 30;

  static Result<std::unique_ptr<Terminal>> Start(const TerminalCommand& cmd);
  // Kills the command as kill does.
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Up to `size` bytes of what the command printed, waiting for some; 0 at
  // the end of the stream (the command and whatever shared its terminal
  // have gone, or the terminal was killed). Any number of calls at once
  // with write and kill.
  size_t read(char* buf, size_t size);
  // Types the text's bytes, unchanged; fails once killed or when the
  // terminal is gone.
  Status write(std::string_view text);
  // SIGKILL to the command's process group (to the command alone when that
  // fails), then closes the terminal. Any number of times, from any thread.
  void kill();
  // Waits for the command to end and gives how it ended.
  Result<ExitStatus> wait() { return p_->Wait(); }
  pid_t pgid() const { return p_->Pgid(); }

  Terminal(std::unique_ptr<Process> p, UniqueFd master, PipeFds wake);

 private:
  // Waits until the terminal is ready for `events`; false once killed.
  bool ready(short events);

  const std::unique_ptr<Process> p_;
  // Readable once killed, so a read or a write waiting in poll returns.
  PipeFds wake_;
  // Used under a shared hold and closed under the exclusive one, so no call
  // reaches a descriptor number that another file took over.
  std::shared_mutex fd_mu_;
  UniqueFd master_;
  std::atomic<bool> killed_{false};
};

// Runs a login command on a sign-in terminal and relays it through the
// flow: a "terminal" interaction whose output is the newest 16 KiB of what
// the command printed, cleaned; the person's terminal text is typed as it
// is. Returns once the command ended well; a failed end gives a sentence
// with its last lines. The terminal is gone when it returns.
Status RunTerminal(const Context& ctx, Flow& flow, const TerminalCommand& cmd, const Clock& clock);

}  // namespace varnel::signin
