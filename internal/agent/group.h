// The handle of one agent child process and its process group. The child
// starts in a session of its own, so it leads a new process group whose id
// is its process id; the whole group is killed together. Wait sees the exit
// without reaping first, so that the group id stays reserved while Kill may
// still signal the group.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/process.h"

namespace varnel::agent {

// How long a closed session's agent gets to leave after its input closed.
inline constexpr Duration kCloseGrace = seconds(5);

class Group {
 public:
  // NewGroup: the command is not started yet. Its group setting becomes a
  // session of its own; the rest of the options stay as given.
  explicit Group(ProcessOptions opts);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts the command; ending ctx ends the process group.
  Status Start(const Context& ctx);
  // The started process; null before Start.
  Process* process() const;
  // 0 before Start.
  pid_t Pid() const;

  // Waits for the exit, sets "waiting", then reaps. A non-zero exit reads
  // "exit status 3" or "signal: killed"; its details are in Exit().
  Status Wait();
  // True once Wait has seen the exit and is about to reap.
  bool Waiting() const;
  // The exit status once Wait has reaped the process.
  std::optional<ExitStatus> Exit() const;

  // Kills the whole group, unless Wait already saw the leader exit; nothing
  // to do before Start.
  Status Kill();

  // Closes the child's input, gives it `grace` to leave (timed on the
  // options' clock), then kills what is left of the group; when Wait sees
  // the leader leave first, Wait kills the rest before reaping it.
  Status Close(Duration grace = kCloseGrace);

  // The first bytes of what the child wrote to standard error (complete
  // once Wait returned).
  std::string ErrorTail() const;

 private:
  // Constant after construction.
  ProcessOptions opts_;
  const Clock* clock_;
  // Kill and the step of Wait that sets waiting_ both take mu_, so the
  // group is never signalled after its leader could have been reaped.
  mutable Mutex mu_;
  std::unique_ptr<Process> proc_ VARNEL_GUARDED_BY(mu_);
  bool waiting_ VARNEL_GUARDED_BY(mu_) = false;
  bool closing_ VARNEL_GUARDED_BY(mu_) = false;  // Close began: Wait kills what is left of the group
  std::optional<ExitStatus> exit_ VARNEL_GUARDED_BY(mu_);
};

// A group for a command not started yet.
inline std::unique_ptr<Group> NewGroup(ProcessOptions opts) {
  return std::make_unique<Group>(std::move(opts));
}

// SIGKILL to the process's whole group; when that fails, to the process
// alone, whose error is returned. Does nothing once the process was reaped.
Status KillGroup(Process& process);

}  // namespace varnel::agent
