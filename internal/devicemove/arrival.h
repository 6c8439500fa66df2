// What an unpack makes on the receiving device, and its undo. The arrival
// is noted before each change (a worktree, a branch made or moved, the
// session folder, the conversation), so a failure half-way, or a later drop
// of the handoff, takes away exactly what this handoff made: refs only
// while they still hold the value it gave them, never what was there
// before.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/confined.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/devicemove/package.h"
#include "internal/devicemove/rewriter.h"

namespace varnel::devicemove {

struct madeTree {
  std::string clone;
  std::string dir;
};

struct madeRef {
  std::string clone;
  std::string ref;  // refs/heads/<branch>
  std::string at;   // the commit it was set to
  std::string old;  // what it held before; "" when it is new
};

struct arrival {
  std::string thread;
  std::vector<madeTree> worktrees;
  std::vector<madeRef> refs;
  std::string session;  // the session folder made for a project session
  std::string conv;     // the conversation folder or file placed
  std::string dir;      // where the session goes on
};

// Undoes an arrival, best effort, within git's undo limit whatever becomes
// of `ctx`: `forget` first (the runner drops the thread's state entries
// when they still name the arrival's folder), then the worktrees (by
// force), the refs (each only while it holds `at`), the session folder and
// the conversation.
void undoArrival(const Context& ctx, const arrival& a, const std::function<void(const arrival&)>& forget);

// One repository of the package and where it goes.
struct placeRepo {
  manifestRepo man;
  std::string name;    // the move's name for the repository, in messages
  std::string clone;   // the local clone
  std::string dir;     // the worktree folder to make
  std::string branch;  // where the worktree ends up; "" when detached
};

// What arriveRepo needs of the runner.
class ArrivalHost {
 public:
  virtual ~ArrivalHost() = default;
  virtual void progress(const std::string& text) = 0;
  // Checks out the worktree's submodules, reporting as progress.
  virtual void submodules(const Context& ctx, const std::string& dir) = 0;
};

// Makes place `i`'s worktree from the unpacked folder: the commits from the
// bundle under a temporary ref, the branch (made, moved on, or left for a
// detached worktree), the worktree, the staged patch, the files.
// `to_name` is the move's name for this device in the branch messages ("" for
// "this device").
// Each change is noted in `a` before it is made.
Status arriveRepo(const Context& ctx, ArrivalHost& host, const std::string& thread_id, size_t i,
                  placeRepo& place, const std::string& unpacked, arrival& a, const std::string& to_name);

// Puts `files` (read from `source`) into `dest` after removing `deleted`
// there, all through a confined root. Each file must be acceptable (prefix
// + name in `acceptable`, cleanRel, and with `check_agent` no agent file).
Status placeFiles(const std::string& dest, const std::string& source, const std::vector<std::string>& files,
                  const std::vector<std::string>& deleted, const std::set<std::string>& acceptable,
                  std::string_view prefix, bool check_agent);

// Copies the file at `source` to `name` in `dest`, created exclusively,
// with `mode` set explicitly so the creation mask takes nothing.
Status copyInto(const ConfinedRoot& dest, const std::string& name, const std::string& source, mode_t mode);

// The folder the session goes on in (`work_dir`): with a project the one
// place's worktree when the session works in one repository, else the
// session folder; without one the first place's worktree, or its `sub`
// when that is a folder whose real path lies inside the worktree.
std::string workDirFor(bool project, bool one, const std::vector<placeRepo>& places,
                       const std::string& session, const std::string& sub);

// The rewriter's pairs for the conversation: the sender's folder to the
// work folder, each repository to its worktree, and with a session folder
// the session folder and the folder two above it (the workspace).
std::vector<Pair> arrivalPairs(const manifest& man, const std::string& work_dir,
                               const std::vector<placeRepo>& places, const std::string& session,
                               const std::string& workspace);

// Makes a project session's folder, which must not exist yet, and its
// parents (0755).
Status makeSessionFolder(const std::string& dir);

// The temporary ref that takes repository i's bundle.
std::string handoffRef(const std::string& thread_id, size_t i);

}  // namespace varnel::devicemove
