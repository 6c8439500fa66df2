// The turn engine's worktree maker over git: a session that asks for a
// worktree of its own gets "<top>/.varnel/worktrees/<thread id>" on a free
// branch of the wanted name, undone with its branch when the start is
// stopped.
#pragma once

#include <memory>

#include "internal/runner/neighbours.h"

namespace varnel::runner {

std::shared_ptr<WorktreeMaker> GitWorktrees();

}  // namespace varnel::runner
