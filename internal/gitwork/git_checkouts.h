// What the runner adds to the git package's checkout locks: the bounded
// wait with its sentences, reservations that keep a starting session's
// checkouts claimed, and the place a continued branch is worked on.
#pragma once

#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/git/locks.h"

namespace varnel::runner {

// The refusal of a branch switch in a checkout another session works in.
Error inUse(const std::string& folder, const std::string& other_thread);

// Takes the checkout lock of `folder` in `locks`, waiting at most 10 s;
// the error says why it was not taken.
Result<git::Release> lockBusyIn(git::CopyLocks& locks, const Context& ctx, const std::string& folder,
                                const Clock& clock);

// One repository of a project session as the worktree steps see it.
struct GitPlace {
  std::string repo;   // the repository's name, for messages
  std::string name;   // the place name (its folder in the session folder)
  std::string base;   // the base branch chosen on the hub
  std::string clone;  // the clone's folder
};

// What continueWorktree gives the start.
struct ContinuedWorktree {
  std::string branch;
  std::string base;
  std::string tip;
  bool made = false;         // a worktree was made, so an undo removes it
  bool keep_branch = false;  // an undo keeps the branch
};

}  // namespace varnel::runner
