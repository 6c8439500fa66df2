// The turn engine's worktree maker over git: a session that asks for a
// worktree of its own gets "<top>/.varnel/worktrees/<thread id>" on a free
// branch of the wanted name, undone with its branch when the start is
// stopped.
#pragma once

#include <memory>

#include "internal/base/clock.h"
#include "internal/git/locks.h"
#include "internal/runner/neighbours.h"

namespace varnel::runner {

// With `locks`, the maker's busy lock is the checkout lock in that table
// (the runner's, so starts and git runs of the runner wait for each other),
// timed on `clock` (unset: the real one).
std::shared_ptr<WorktreeMaker> GitWorktrees(std::shared_ptr<git::CopyLocks> locks = nullptr,
                                            const Clock* clock = nullptr);

}  // namespace varnel::runner
