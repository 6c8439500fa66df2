// Putting a session's worktree on disk and taking it away again: git
// worktree add behind the filter check, with the case of a failing
// post-checkout hook told apart from a failed add, and an undo that never
// removes what was there before.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/git/run.h"

namespace varnel::git {

// Undo steps keep the caller's values but not its cancellation, within this.
inline constexpr Duration kUndoLimit = seconds(80);

enum class NewBranch { kNo, kYes };

struct Added {
  std::string note;  // set when the worktree was made but the post-checkout hook failed
  std::string tip;   // the new branch's commit; "" without a new branch
};

std::expected<Added, Failure> worktreeAdd(const Context& ctx, const std::string& clone,
                                          const std::string& repo, const std::string& target,
                                          const std::string& branch, const std::string& base, NewBranch made,
                                          std::vector<std::string> args);

struct Continued {
  std::string branch;        // as the repository spells it
  bool made_branch = false;  // a local branch was made from origin's
  std::string note;
  std::string tip;
};

// A worktree on an existing branch, local or origin's.
Result<Continued> existingWorktree(const Context& ctx, const std::string& clone, const std::string& repo,
                                   const std::string& target, const std::string& wanted);

bool emptyOrAbsent(const std::string& folder);
// True when `folder` is the top of its work tree and on `branch`.
bool madeOn(const Context& ctx, const std::string& folder, const std::string& branch);
// Deletes the branch only at `tip` and while no worktree has it checked out.
// `guest` names the folder whose guest rule applies ("" for none).
void dropBranch(const Context& ctx, const std::string& repo_dir, const std::string& branch,
                const std::string& tip, const std::string& guest);

}  // namespace varnel::git

namespace varnel::git {

// A worktree of its own for a session started in a plain folder:
// "<top>/.varnel/worktrees/<thread id>" on a free branch of the wanted name.
struct PlainWorktree {
  std::string dir;  // the real path of the folder's place inside the new worktree
  std::string branch;
  std::string note;
  std::string tip;
};
// Keeps Varnel's worktrees out of the repository's own status: the block
// "# Varnel's worktrees" and "/.varnel/" at the end of the common git
// folder's info/exclude, unless a "/.varnel/" line is there already.
Status excludeVarnel(const Context& ctx, const std::string& top);
// The folder of that worktree; "" when the name cannot be one folder level.
std::string plainWorktreeDir(const std::string& top, const std::string& thread_id);
Result<PlainWorktree> addWorktree(const Context& ctx, const std::string& folder, const std::string& thread_id,
                                  const std::string& wanted, const std::string& fork_from);
// Undoes addWorktree: removes the worktree and, once it is gone, the branch
// at its tip. Runs even when ctx has ended.
void dropPlainWorktree(const Context& ctx, const std::string& folder, const std::string& thread_id,
                       const std::string& branch, const std::string& tip);

}  // namespace varnel::git
