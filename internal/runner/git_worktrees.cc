#include "internal/runner/git_worktrees.h"

#include "internal/git/branches.h"
#include "internal/git/worktree.h"

namespace varnel::runner {
namespace {

class GitMaker final : public WorktreeMaker {
 public:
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
    return git::branchOf(Context::Background(), folder);
  }
};

}  // namespace

std::shared_ptr<WorktreeMaker> GitWorktrees() { return std::make_shared<GitMaker>(); }

}  // namespace varnel::runner
