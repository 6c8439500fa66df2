// Moving a folder session into a worktree of its own on the same machine:
// the checkout's uncommitted changes (staged, unstaged, untracked) are put
// into a new worktree on a new branch, checked there, and, unless they are
// to stay, kept under a ref and taken out of the folder. Each step checks
// the one before it by snapshot, so a change that did not arrive whole, or
// a folder that changed meanwhile, leaves the folder as it was.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/git/snapshot.h"

namespace varnel::devicemove {

// The request's `move`.
struct MoveWorktree {
  std::string branch;
  bool keep = false;
  std::string session_id;
  std::string provider;
  std::string account;
};
VARNEL_RECORD(MoveWorktree, FIELD(branch), FIELD_OMIT(keep), FIELD(session_id), FIELD(provider),
              FIELD_OMIT(account));

// The answer of move_worktree.
struct MovedWorktree {
  std::string work_dir;
  std::string branch;
  int files = 0;
  bool exact = false;
  std::string why;
  std::string saved;
};
VARNEL_RECORD(MovedWorktree, FIELD(work_dir), FIELD(branch), FIELD(files), FIELD(exact), FIELD_OMIT(why),
              FIELD_OMIT(saved));

inline constexpr std::string_view kMovedRefs = "refs/varnel/moved/";

// Whether the session's worker ended in the wait before the move.
enum class Worker { kEnded, kRunning };

struct MovedFiles {
  std::string dir;     // the folder's place in the new worktree
  std::string branch;  // the new branch
  int files = 0;       // changed files that travelled
  std::string saved;   // the keeping ref; "" when the folder keeps them
};

// Moves the changes of `top` (the checkout holding `folder`) into the new
// worktree `<top>/.varnel/worktrees/<thread id>`. While the worker still
// runs, an agent may still write in the folder: its changes then stay
// there too, and neither saveMoved nor cleanMoved runs.
Result<MovedFiles> moveFiles(const Context& ctx, const std::function<void(const std::string&)>& progress,
                             const std::string& thread_id, const std::string& folder, const std::string& top,
                             const MoveWorktree& move, Worker worker);

// Keeps the snapshot `tree` as a commit on HEAD under kMovedRefs + branch.
Result<std::string> saveMoved(const Context& ctx, const std::string& top, const std::string& tree,
                              const std::string& branch);

// Takes the changes out of the folder: a hard reset to HEAD, then the added
// files removed (through a confined root, so a link is never followed).
// Failures are ignored.
void cleanMoved(const Context& ctx, const std::string& top, const std::vector<git::ChangedFile>& changed);

}  // namespace varnel::devicemove
