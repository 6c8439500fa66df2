// What a checkout takes on disk and what it still holds: the size of a
// folder, whether a folder is a linked worktree, the main clone of any
// checkout, and the work a session worktree would lose if removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel::git {

// The last element of `path`, a trailing "/" ignored.
std::string lastElement(const std::string& path);

// The total size of the regular files below `folder`; links are not
// followed and unreadable entries are skipped.
std::int64_t dirBytes(const std::string& folder);

// True when `folder`/.git is a regular file (looked at without following a
// link): the folder is a linked worktree.
bool linkedWorktree(const std::string& folder);

// The main clone folder of the checkout at `folder`.
Result<std::string> commonClone(const Context& ctx, const std::string& folder);

// Uncommitted changes, and commits that exist nowhere else: reachable from
// HEAD but from no other local branch, no remote-tracking branch and none
// of `heads`, submodules' own such commits included. What cannot be read
// counts as 1.
struct Work {
  int changes = 0;
  int unpushed = 0;
};
// A git that ran and failed counts as work (nothing is lost on a doubt); one
// that never ran gives its error.
Result<Work> worktreeWork(const Context& ctx, const std::string& folder, const std::string& branch,
                          const std::vector<std::string>& heads);

}  // namespace varnel::git
