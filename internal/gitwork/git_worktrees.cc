#include "internal/gitwork/git_worktrees.h"

#include "internal/git/branches.h"
#include "internal/git/rename.h"
#include "internal/git/worktree.h"

namespace varnel::runner {
namespace {

constexpr Duration kRenameLimit = seconds(10);

class GitMaker final : public WorktreeMaker {
 public:
  GitMaker(std::shared_ptr<git::CopyLocks> locks, const Clock* clock, std::shared_ptr<NameReports> reports,
           std::shared_ptr<Logger> log)
      : own_locks_(!locks),
        locks_(locks ? std::move(locks) : std::make_shared<git::CopyLocks>()),
        clock_(clock ? clock : &RealClock()),
        reports_(std::move(reports)),
        log_(log ? std::move(log) : Logger::Default()) {}

  Result<std::function<void()>> lockBusy(const Context& ctx, const std::string& folder) override {
    if (own_locks_) return WorktreeMaker::lockBusy(ctx, folder);
    return lockBusyIn(*locks_, ctx, folder, *clock_);
  }

  Result<Made> make(const Context& ctx, const std::string& folder, const std::string& thread_id,
                    const std::string& branch, const std::string& from) override {
    git::PlainWorktree w = TRY(git::addWorktree(ctx, folder, thread_id, branch, from));
    return Made{.dir = std::move(w.dir),
                .source = folder,
                .branch = std::move(w.branch),
                .note = std::move(w.note),
                .thread_id = thread_id,
                .tip = std::move(w.tip)};
  }

  void remove(const Made& made) override {
    // The undo runs even when the start's own context has ended.
    git::dropPlainWorktree(Context::Background(), made.source, made.thread_id, made.branch, made.tip);
  }

  std::string branchOf(const std::string& folder) override {
    // A hint in the thread's state, which later reports correct: a branch
    // git could not be asked for stays empty.
    return git::branchOf(Context::Background(), folder).value_or("");
  }

  void named(const Context& ctx, const std::string& thread_id, const Made& made,
             const Result<Naming>& naming) override {
    // A namer that failed leaves the temporary branch; there is no title.
    if (!naming) return;
    std::map<std::string, std::string> ran_on =
        renameMade(ctx, *locks_, *clock_, *log_, thread_id, naming->branch,
                   {MadeBranch{.dir = made.dir, .branch = made.branch, .temp = true}});
    if (reports_ && (!naming->title.empty() || !ran_on.empty())) {
      reports_->send(thread_id, State{.title = naming->title, .ran_on = std::move(ran_on)});
    }
  }

 private:
  const bool own_locks_;  // no runner shares the table: starts take no lock
  // Shared, so the table lives as long as any maker or runner using it.
  const std::shared_ptr<git::CopyLocks> locks_;
  const Clock* const clock_;
  const std::shared_ptr<NameReports> reports_;
  const std::shared_ptr<Logger> log_;
};

}  // namespace

void NameReports::bind(Sink sink) {
  MutexLock lock(mu_);
  sink_ = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  while (sending_ > 0) idle_.wait(lock.native());
}

void NameReports::send(const std::string& thread_id, const State& state) {
  std::shared_ptr<const Sink> sink;
  {
    MutexLock lock(mu_);
    if (!sink_) return;
    sink = sink_;
    ++sending_;
  }
  // Called without the lock; a bind meanwhile waits for this send.
  (*sink)(thread_id, state);
  MutexLock lock(mu_);
  if (--sending_ == 0) idle_.notify_all();
}

std::map<std::string, std::string> renameMade(const Context& ctx, git::CopyLocks& locks, const Clock& clock,
                                              Logger& log, const std::string& thread_id,
                                              const std::string& wanted,
                                              const std::vector<MadeBranch>& made) {
  std::map<std::string, std::string> ran_on;
  const Context kept = WithoutCancel(ctx);
  for (const MadeBranch& m : made) {
    if (!m.temp) {
      ran_on[m.key] = m.branch;
      continue;
    }
    // The agent runs meanwhile; only the runner's own git work waits.
    Result<git::Release> held = locks.lockCtx(kept, m.dir);
    if (!held) continue;  // a context without cancellation always gets it
    Result<std::string> renamed = [&] {
      ScopedContext limited(WithTimeout(kept, kRenameLimit, clock));
      return git::renameBranch(limited, m.dir, m.branch, wanted, clock);
    }();
    (*held)();
    if (renamed) {
      ran_on[m.key] = *renamed;
    } else {
      log.Info("runner: the session's branch keeps its temporary name",
               {{"thread", thread_id}, {"branch", m.branch}, {"err", renamed.error()}});
    }
  }
  return ran_on;
}

std::shared_ptr<WorktreeMaker> GitWorktrees(std::shared_ptr<git::CopyLocks> locks, const Clock* clock,
                                            std::shared_ptr<NameReports> reports,
                                            std::shared_ptr<Logger> log) {
  return std::make_shared<GitMaker>(std::move(locks), clock, std::move(reports), std::move(log));
}

}  // namespace varnel::runner
