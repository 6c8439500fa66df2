// The git work of the runner: subsystem 4's runner side as one module. It
// owns the checkout locks and the reservations of starts, the spare
// worktrees and their refills, the reports of named sessions and the
// restore points' markers and writers; its request kinds (the git answers,
// reviews, clones, rewinds, reclaims, the graph and the trash) are answered
// from here; the turn engine reaches it only through TurnGit and the host
// through TurnGit and AssistFolders (internal/host/git.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/contract.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/workers.h"
#include "internal/git/locks.h"
#include "internal/gitwork/git_checkouts.h"
#include "internal/gitwork/git_points.h"
#include "internal/gitwork/git_worktrees.h"
#include "internal/helperruns/claude_runs.h"
#include "internal/host/git.h"
#include "internal/host/host.h"
#include "internal/host/module.h"
#include "internal/host/programs.h"
#include "internal/host/state_file.h"
#include "internal/host/terminals.h"
#include "internal/host/threads.h"

namespace varnel::runner {

// What the git work takes from the runner's options; the names are the
// options' own.
struct GitParts {
  std::string Name;
  std::string Home;
  EnvList Env;
  std::vector<std::string> Roots;
  std::string CloneRoot;
  bool SpareWorktrees = false;
  std::shared_ptr<Logger> Log;
  const Clock* Now = nullptr;
  std::map<std::string, std::shared_ptr<agent::Runner>> Agents;
  std::shared_ptr<Programs> ProgramRecord;
  CommitWriterFunc CommitWriter;
  std::shared_ptr<Threads> Sessions;
  std::shared_ptr<Terminals> Terms;
  std::shared_ptr<StateFile> StateStore;
  std::shared_ptr<SkillWriter> Skills;
  GitOps GitOperations;
  // The folders of the Claude logins found in the home folder.
  std::function<std::vector<std::string>()> LoginFolders;
};

class GitWork : public Module, public TurnGit, public AssistFolders {
 public:
  // `locks` are the checkout locks, shared with a worktree maker that takes
  // them.
  GitWork(Host& host, std::shared_ptr<git::CopyLocks> locks) : host_(host), git_(std::move(locks)) {}
  ~GitWork() override;
  // Sends the named sessions a worktree maker reports to the hub, as state
  // frames, until the runner goes; none: nothing is reported.
  void reportNames(std::shared_ptr<NameReports> reports);
  // The options' parts, given once the runner's options are complete and
  // before the runner runs.
  void use(GitParts parts) { p_ = std::move(parts); }

  std::string_view name() const override { return "git"; }
  Handlers handlers() override;
  void stopping() override;
  void end() override;

  void turnBegins(const Context& ctx, const std::string& thread_id, const std::string& dir,
                  const std::string& turn_id,
                  std::function<void(std::map<std::string, std::string>)> baselines) override;
  bool waitPoints(const std::string& thread_id, const Clock& clock) override;
  Status restoreWorktrees(const Context& ctx, const std::string& thread_id) override;
  Result<std::string> assistDir(const std::string& clone_root, const std::string& thread_id,
                                const std::string& home) override;
  void sweepAssistDirs(const std::string& clone_root, const std::function<bool(const std::string&)>& running,
                       StateRecords* state, const Clock& clock, Logger& log) override;

  // A marker for the thread's turn start, or none once the runner is
  // stopping.
  PointMarker beginPoints(const std::string& thread_id) VARNEL_EXCLUDES(mu_);
  // The background writers of restore points.
  Workers* pointWriters() { return point_writers_.get(); }

  Host& host() const { return host_; }
  const GitParts& options() const { return p_; }
  const Clock& clock() const { return host_.clock(); }
  Logger& log() const { return host_.log(); }
  git::CopyLocks& gitLocks() { return *git_; }

  // Checkouts (git_checkouts.cc): the checkout lock within 10 s, the
  // reservations of starts, and who else works in a checkout.
  Result<git::Release> lockBusy(const Context& ctx, const std::string& folder);
  Status holdCheckouts(const Context& ctx, const std::string& thread_id,
                       const std::vector<std::string>& clones);
  // The checkouts of a start's places, reserved as holdCheckouts does.
  Status holdCheckouts(const Context& ctx, const std::string& thread_id, const std::vector<GitPlace>& places);
  void reserve(const std::string& thread_id, const std::vector<std::string>& keys) VARNEL_EXCLUDES(mu_);
  void release(const std::string& thread_id) VARNEL_EXCLUDES(mu_);
  std::string usedBy(const std::string& thread_id, const std::string& folder) VARNEL_EXCLUDES(mu_);
  // The branch each of the thread's repositories is on ("" for its own
  // folder).
  std::map<std::string, std::string> ranOn(const std::string& thread_id);
  // Points an existing clone of a hub repository at the hub's git copy,
  // keeping the old origin as "github".
  void toVarnelOrigin(const Context& ctx, const std::string& thread_id, const std::string& clone,
                      const std::string& repo_name, const std::string& clone_url);
  // Once the naming is done, renames the temporary branches and reports
  // the title and the branches the session runs on.
  void renameWhenNamed(const Context& ctx, const std::string& thread_id,
                       const std::shared_ptr<SessionNaming>& naming, const std::vector<MadeBranch>& made);
  // Spare worktrees (git_spare.cc): moves the slot's spare to `target` on a
  // new `branch` at what `base` names (its tip, or nullopt when none was
  // taken), and, with SpareWorktrees on, makes the slot's next spare in the
  // background.
  std::optional<std::string> takeSpare(const Context& ctx, const std::string& clone,
                                       const std::string& target, const std::string& branch,
                                       const std::string& base);
  void refillSpare(const std::string& clone, const std::string& target, const std::string& base);
  // Session worktrees (git_sessions.cc).
  void progress(const std::string& thread_id, const std::string& text);
  void submodules(const Context& ctx, const std::string& thread_id, const std::string& folder);
  Result<ContinuedWorktree> continueWorktree(const Context& ctx, const std::string& thread_id,
                                             const std::string& target, const std::string& branch,
                                             const GitPlace& place);
  // Undoes a plain-folder start's worktree "<top>/.varnel/worktrees/<name>"
  // and its branch at `tip`; runs even when ctx has ended.
  void dropWorktree(const Context& ctx, const std::string& folder, const std::string& name,
                    const std::string& branch, const std::string& tip);
  std::vector<std::string> loginFolders() const {
    return p_.LoginFolders ? p_.LoginFolders() : std::vector<std::string>{};
  }

 private:
  Host& host_;
  GitParts p_;
  const std::shared_ptr<git::CopyLocks> git_;
  std::shared_ptr<NameReports> name_reports_;  // set before the runner runs
  // The background writers of restore points.
  const std::shared_ptr<Workers> point_writers_ = std::make_shared<Workers>();
  // The refills of spare worktrees; they end with life_.
  const std::shared_ptr<Workers> spare_refills_ = std::make_shared<Workers>();
  ScopedContext life_{WithCancel(Context::Background())};

  Mutex mu_;
  // The checkouts each starting thread reserved.
  std::map<std::string, std::vector<std::string>> reserved_ VARNEL_GUARDED_BY(mu_);
  bool stopping_ VARNEL_GUARDED_BY(mu_) = false;
};

}  // namespace varnel::runner
