// The turn engine's worktree maker over git: a session that asks for a
// worktree of its own gets "<top>/.varnel/worktrees/<thread id>" on a free
// branch of the wanted name, undone with its branch when the start is
// stopped, and its temporary branch renamed once the session is named.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/git/locks.h"
#include "internal/gitwork/git_checkouts.h"
#include "internal/helperruns/claude_runs.h"
#include "internal/host/git.h"
#include "internal/host/host.h"
#include "internal/host/peers.h"
#include "internal/host/programs.h"
#include "internal/host/requests.h"
#include "internal/host/state_file.h"
#include "internal/host/terminals.h"
#include "internal/host/threads.h"
#include "internal/host/wire.h"

namespace varnel::runner {

// Where a maker's reports of a named session go: bound to the runner once
// it exists, unbound before it goes, so a late rename reports to no one.
class NameReports {
 public:
  using Sink = std::function<void(const std::string& thread_id, const State& state)>;
  // Binding another sink (or none) waits until no send is under way, so
  // once it returns the old sink is never called again.
  void bind(Sink sink) VARNEL_EXCLUDES(mu_);
  void send(const std::string& thread_id, const State& state) VARNEL_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable idle_;
  std::shared_ptr<const Sink> sink_ VARNEL_GUARDED_BY(mu_);
  int sending_ VARNEL_GUARDED_BY(mu_) = 0;
};

// Renames each temporary branch of `made` to `wanted`, each under its
// checkout's lock (awaited without limit) within 10 s; the branch each key
// runs on now. A branch that keeps its temporary name is logged and left
// out.
std::map<std::string, std::string> renameMade(const Context& ctx, git::CopyLocks& locks, const Clock& clock,
                                              Logger& log, const std::string& thread_id,
                                              const std::string& wanted, const std::vector<MadeBranch>& made);

// With `locks`, the maker's busy lock is the checkout lock in that table
// (the runner's, so starts and git runs of the runner wait for each other),
// timed on `clock` (unset: the real one). Reports of named sessions go to
// `reports` (unset: none are sent).
std::shared_ptr<WorktreeMaker> GitWorktrees(std::shared_ptr<git::CopyLocks> locks = nullptr,
                                            const Clock* clock = nullptr,
                                            std::shared_ptr<NameReports> reports = nullptr,
                                            std::shared_ptr<Logger> log = nullptr);

}  // namespace varnel::runner
