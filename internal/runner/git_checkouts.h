// What the runner adds to the git package's checkout locks: the bounded
// wait with its sentences, reservations that keep a starting session's
// checkouts claimed, and the place a continued branch is worked on.
#pragma once

#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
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

// One session's naming under way. `title` and `branch` are written before
// `done` closes and read only after.
struct SessionNaming {
  Latch done;
  std::string title;
  std::string branch;  // the wanted branch
};

// Fills a naming from the namer's answer (empty texts when it failed),
// before its `done` is closed: the title, and as the wanted branch the
// start's branch prefix ("varnel/" when it gives none) followed by the
// namer's branch, else `hub_branch`, the start's branch as the hub sent it.
void settleNaming(SessionNaming& naming, const std::string& title, const std::string& branch,
                  const std::string& prefix, const std::string& hub_branch);

// One branch a start made, for the renaming once the session is named.
struct MadeBranch {
  std::string key;  // the repository's name in the session; "" for a single folder
  std::string dir;  // the worktree folder
  std::string branch;
  bool temp = false;  // the temporary branch, to be renamed
};

}  // namespace varnel::runner
