// Spare worktrees: one linked worktree kept ready per repository slot of a
// project, on a detached HEAD, so the next session's start only moves it
// into place and makes its branch there instead of checking out every
// file; a new spare is then made in the background.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/workers.h"
#include "internal/git/locks.h"

namespace varnel::runner {

// "<project>/.sessions/.spare/<place>" for the session worktree
// "<project>/.sessions/<short id>/<place>".
std::string spareFor(const std::string& worktree);

// Moves the slot's spare to `target` and makes `branch` there at what
// `base` names now; the tip commit, or nullopt when the spare was not
// taken (the caller then makes the worktree the usual way).
std::optional<std::string> takeSpare(const Context& ctx, git::CopyLocks& locks, const std::string& clone,
                                     const std::string& target, const std::string& branch,
                                     const std::string& base);

// What a refill runs on; it outlives the start that asked for it.
struct Spares {
  bool on = false;  // the runner's SpareWorktrees option
  std::shared_ptr<git::CopyLocks> locks;
  std::shared_ptr<Workers> workers;
  std::shared_ptr<Logger> log;
  const Clock* clock = nullptr;  // times the refill's 10 minutes; null: the real clock
  // A refill under way is stopped when this ends (its owner goes), so the
  // owner never waits its 10 minutes.
  Context life = Context::Background();
};

// Makes the next spare of `target`'s slot at `base` in a task of its own;
// returns at once.
void refillSpare(const Spares& spares, const std::string& clone, const std::string& target,
                 const std::string& base);

}  // namespace varnel::runner
