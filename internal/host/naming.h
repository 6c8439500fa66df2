// Naming a session: the namer's answer, the naming under way that a start's
// branches wait for, and the branches to rename once it is done. The turn
// engine names; the git work renames.
#pragma once

#include <string>

#include "internal/base/queue.h"

namespace varnel::runner {

// A session's name from its first message.
struct Naming {
  std::string title;
  std::string branch;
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
