/*
 * Makes and removes session worktrees by handing the work to the git functions, and locks
 * checkouts through a table shared with the runner. What make returns is later given to remove, so
 * the record has to carry all that the undo needs.
 */
#include "internal/runner/git_worktrees.h"

#include "internal/git/branches.h"
#include "internal/git/worktree.h"
#include "internal/runner/git_checkouts.h"

namespace varnel::runner {
namespace {

class GitMaker final : public WorktreeMaker {
 public:
  // A null clock becomes the real one, so clock_ can be dereferenced freely. A clock passed in is
  // not owned and must outlive the maker.
  GitMaker(std::shared_ptr<git::CopyLocks> locks, const Clock* clock)
      : locks_(std::move(locks)), clock_(clock ? clock : &RealClock()) {}

  Result<std::function<void()>> lockBusy(const Context& ctx, const std::string& folder) override {
    // Without a table the base class decides what locking means.
    if (!locks_) return WorktreeMaker::lockBusy(ctx, folder);
    return lockBusyIn(*locks_, ctx, folder, *clock_);
  }

  Result<Made> make(const Context& ctx, const std::string& folder, const std::string& thread_id,
                    const std::string& branch, const std::string& from) override {
    git::PlainWorktree w = TRY(git::addWorktree(ctx, folder, thread_id, branch, from));
    // The branch is the one git really made, which can differ from the wanted name: "feature"
    // becomes "feature-2" when taken.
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
    return git::branchOf(Context::Background(), folder);
  }

 private:
  // Shared, so the table lives as long as any maker or runner using it.
  const std::shared_ptr<git::CopyLocks> locks_;
  const Clock* const clock_;
};

}  // namespace

std::shared_ptr<WorktreeMaker> GitWorktrees(std::shared_ptr<git::CopyLocks> locks, const Clock* clock) {
  return std::make_shared<GitMaker>(std::move(locks), clock);
}

}  // namespace varnel::runner
