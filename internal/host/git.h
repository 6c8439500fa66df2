// What the host and the turn engine need of the git work: the git
// operations of commit, push and merge, per-session worktrees, project
// starts, the agents' hub credentials, a turn's restore points and the
// private folders of read-only sessions. The git work (internal/gitwork)
// implements them; the composition hands them over.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/git/review.h"
#include "internal/host/naming.h"
#include "internal/host/project_session.h"
#include "internal/host/wire.h"

namespace varnel::runner {

class StateRecords;

// The git operations the request dispatch answers from; each unset one is
// refused with the sentence of kNoGitOp. Errors are worded for people.
struct GitOps {
  // Stages everything in `folder` and commits it with `message`.
  std::function<Result<link::Commit>(const Context&, const std::string& folder, const std::string& message)>
      commit;
  // Pushes the current branch to origin and sets its upstream.
  std::function<Result<link::Push>(const Context&, const std::string& folder)> push;
  // Fast-forwards `base` on origin to `branch`.
  std::function<Result<link::Merged>(const Context&, const std::string& folder, const std::string& branch,
                                     const std::string& base)>
      merge;
  // The remote facts of `folder`'s checkout, written inline in the status,
  // diff, commit and push answers; unset: no origin. An error (git could
  // not be asked) is the answer's own.
  std::function<Result<git::Remote>(const Context&, const std::string& folder)> remote;
};

// Per-session worktrees. Unset: a start that asks for one fails with the
// maker's own sentence for a worktree that could not be made.
class WorktreeMaker {
 public:
  virtual ~WorktreeMaker() = default;
  struct Made {
    std::string dir;     // the work folder inside the new worktree
    std::string source;  // the checkout it was made from
    std::string branch;
    std::string note;  // a progress note for the person, or ""
    // What the maker needs to undo it: the thread and the new branch's tip.
    std::string thread_id;
    std::string tip;
  };
  // Makes a worktree of `folder`'s repository for the thread on `branch`,
  // starting at `from` when that branch exists. The error is worded for
  // people.
  virtual Result<Made> make(const Context& ctx, const std::string& folder, const std::string& thread_id,
                            const std::string& branch, const std::string& from) = 0;
  // Removes a worktree that was made and its new branch again.
  virtual void remove(const Made& made) = 0;
  // Takes the busy lock of the checkout at `folder` (waiting at most 10 s)
  // and gives what releases it; the error says why it was not taken. By
  // default there is nothing to take.
  virtual Result<std::function<void()>> lockBusy(const Context& ctx, const std::string& folder) {
    (void)ctx, (void)folder;
    return std::function<void()>([] {});
  }
  // The folder's current branch: "HEAD" when detached, "" without commits.
  virtual std::string branchOf(const std::string& folder) {
    (void)folder;
    return "";
  }
  // Once naming ended: renames the worktree's temporary branch to the
  // chosen one (when naming worked) and reports the title.
  virtual void named(const Context& ctx, const std::string& thread_id, const Made& made,
                     const Result<Naming>& naming) {
    (void)ctx, (void)thread_id, (void)made, (void)naming;
  }
};

// Adds the hub's git credentials for an agent's own token to its
// environment (unset: the environment as it is).
using AgentGitEnvFunc = std::function<EnvList(EnvList env, const std::string& token)>;

// Writes a start's skills into a skills folder. Unset: none are written.
class SkillWriter {
 public:
  virtual ~SkillWriter() = default;
  // `skills` in the hub's form; fails when some could not be written.
  virtual Status Sync(const std::string& folder, const RawJson& skills) = 0;
};

// A start inside a hub project, as its preparation reads it.
struct ProjectStart {
  RawJson project;
  std::string repository_id;
  bool worktree = false;
  std::string branch;  // the start's branch name, maybe a temporary one
  RawJson branches;    // repository name -> the branch chosen for this start
  std::map<std::string, std::string> fork_from;
  RawJson skills;
  bool guest = false;
  bool read_only = false;
  // Set while a naming is under way: branches made before it is done
  // carry the temporary name and are renamed once it is.
  std::shared_ptr<SessionNaming> naming;
};

// Gives a session started in a hub project its project folder, clones,
// worktrees and branches before its agent starts. Unset: a project start
// works in the start's own folder.
class ProjectStarter {
 public:
  virtual ~ProjectStarter() = default;
  struct Prepared {
    std::string dir;     // the agent's working folder
    std::string branch;  // the first repository's branch
    std::vector<link::Repo> repos;
    ProjectSession session;
    bool made = false;  // at least one worktree was made
    // Takes the made worktrees back; true when everything went.
    std::function<bool()> undo;
    // The branch of each repository, for the renaming once named.
    std::vector<MadeBranch> branches;
  };
  // The error is worded for people.
  virtual Result<Prepared> prepare(const Context& ctx, const std::string& thread_id,
                                   const ProjectStart& start) = 0;
  // Ends what the start reserved; called once the start ends, on every path.
  virtual void finished(const std::string& thread_id) { (void)thread_id; }
  // Once `naming` is done, renames the temporary ones of `made` and reports
  // the title and the branches; returns at once when ctx ends first. By
  // default nothing is renamed or told.
  virtual void renameWhenNamed(const Context& ctx, const std::string& thread_id,
                               const std::shared_ptr<SessionNaming>& naming,
                               const std::vector<MadeBranch>& made) {
    (void)ctx, (void)thread_id, (void)naming, (void)made;
  }
};

// What the turn engine asks of the git work: the restore points of a turn
// and the worktrees of a project session brought back before a turn.
class TurnGit {
 public:
  virtual ~TurnGit() = default;
  // Snapshots every repository of the thread working in `dir` before it
  // returns, and gives them to `baselines` (name to snapshot tree, "" where
  // the snapshot failed); with a turn id, the restore points are then
  // written in the background.
  virtual void turnBegins(const Context& ctx, const std::string& thread_id, const std::string& dir,
                          const std::string& turn_id,
                          std::function<void(std::map<std::string, std::string>)> baselines) = 0;
  // Waits at most a stop's limit for the thread's restore points still
  // being written; true when none is left.
  virtual bool waitPoints(const std::string& thread_id, const Clock& clock) = 0;
  // Makes again the missing worktrees of the thread's project session.
  virtual Status restoreWorktrees(const Context& ctx, const std::string& thread_id) = 0;
};

// The private folders of read-only sessions, which the folder rule lets
// their sessions into.
class AssistFolders {
 public:
  virtual ~AssistFolders() = default;
  // The real path of the thread's assist folder under `clone_root`, made
  // when missing; refused through a link, or where the read-only rules
  // would keep the assistant out. `home` empty: the home folder is unknown.
  virtual Result<std::string> assistDir(const std::string& clone_root, const std::string& thread_id,
                                        const std::string& home) = 0;
  // Removes the assist folders that no running thread uses and that have
  // not changed for 72 hours; `state` then forgets their read-only
  // sessions.
  virtual void sweepAssistDirs(const std::string& clone_root,
                               const std::function<bool(const std::string&)>& running, StateRecords* state,
                               const Clock& clock, Logger& log) = 0;
};

}  // namespace varnel::runner
