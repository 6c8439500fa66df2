// Session worktrees as the runner makes them: progress notes, submodules,
// continued branches, and the folders a project session may use.
#include <algorithm>
#include <filesystem>

#include "internal/agent/event.h"
#include "internal/git/branches.h"
#include "internal/git/run.h"
#include "internal/git/worktree.h"
#include "internal/gitwork/git_work.h"

namespace varnel::runner {

namespace {

// Bounds the submodule step, which can download a lot; the fetch below has its own, shorter limit.
constexpr Duration kSubmoduleLimit = minutes(10);
constexpr Duration kFetchLimit = seconds(120);
constexpr std::string_view kSubmodulesStart = "Checking out submodules…";
constexpr std::string_view kSubmodulesDone = "Submodules checked out.";
constexpr std::string_view kSubmodulesFailed = "The submodules could not all be checked out: ";

}  // namespace

void GitWork::progress(const std::string& thread_id, const std::string& text) {
  agent::Event e{.kind = std::string(agent::kKindProgress), .at = clock().Wall()};
  e.text = text;
  Emit(host_, "event", thread_id, e);
}

void GitWork::submodules(const Context& ctx, const std::string& thread_id, const std::string& folder) {
  std::error_code ec;
  // Without a .gitmodules file, or when looking for it fails, there is nothing to do and no note
  // is sent.
  if (!std::filesystem::exists(std::filesystem::path(folder) / ".gitmodules", ec) || ec) return;
  if (git::inGuestFolder(folder)) return;
  progress(thread_id, std::string(kSubmodulesStart));
  ScopedContext limited(WithTimeout(ctx, kSubmoduleLimit, clock()));
  git::Output o =
      git::gitInput(limited, folder, git::kNetVars, {}, {"submodule", "update", "--init", "--recursive"});
  // A failure is only told as progress. The caller gets no error and keeps the worktree as it is.
  if (!o.ok()) {
    progress(thread_id, std::string(kSubmodulesFailed) + git::gitSays(*o.err));
    return;
  }
  progress(thread_id, std::string(kSubmodulesDone));
}

Result<ContinuedWorktree> GitWork::continueWorktree(const Context& ctx, const std::string& thread_id,
                                                    const std::string& target, const std::string& branch,
                                                    const GitPlace& place) {
  ContinuedWorktree c;
  c.base = place.base;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::path(target) / ".git", ec)) {
    // A .git entry is not enough: target must itself be the top of the checkout. Real paths are
    // compared, so a symlink on the way does not hide a match.
    Result<std::string> top = git::repoTop(ctx, target);
    if (top && *top == git::realPath(target).value_or(target)) {
      // A repeated start: the worktree is already in place.
      c.branch = TRY(git::branchOf(ctx, target));
      // This call made no branch, so the one found here is marked to be kept.
      c.keep_branch = true;
      return c;
    }
  }
  {
    // The block ends the fetch's deadline before the worktree is made, which runs under the
    // caller's context. A fetch that takes its full 120 seconds therefore does not cut that step
    // short.
    ScopedContext fetch(WithTimeout(ctx, kFetchLimit, clock()));
    (void)git::gitInput(fetch, place.clone, git::netEnv(fetch, place.clone), {},
                        {"fetch", "--quiet", "origin"});  // what this machine has will do
  }
  git::Continued got = TRY(git::existingWorktree(ctx, place.clone, place.repo, target, branch));
  if (!got.note.empty()) progress(thread_id, got.note);
  submodules(ctx, thread_id, target);
  c.branch = std::move(got.branch);
  c.tip = std::move(got.tip);
  c.made = true;
  // True when the branch was there before, false when existingWorktree had to make it.
  c.keep_branch = !got.made_branch;
  return c;
}

void GitWork::dropWorktree(const Context& ctx, const std::string& folder, const std::string& name,
                           const std::string& branch, const std::string& tip) {
  git::dropPlainWorktree(ctx, folder, name, branch, tip);
}

}  // namespace varnel::runner
