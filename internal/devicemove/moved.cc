/*
 * Moves a checkout's uncommitted changes into a new worktree and then, where allowed, out of the
 * folder they came from. moveFiles snapshots the checkout as a git tree, loads that tree into the
 * worktree and compares tree ids to see that everything arrived; a failure in those steps drops
 * the worktree again. Once the changes have arrived the call succeeds, and a reason for leaving
 * the folder alone goes to `progress`. saveMoved has to succeed before cleanMoved runs, because
 * cleaning destroys the folder's own copy.
 */
#include "internal/devicemove/moved.h"

#include <fmt/format.h>

#include "internal/base/confined.h"
#include "internal/base/reason.h"
#include "internal/devicemove/package.h"
#include "internal/git/run.h"
#include "internal/git/worktree.h"

namespace varnel::devicemove {
namespace {

constexpr std::string_view kUnread = "The folder's changes could not be read: ";
constexpr std::string_view kUnreadShort = "The folder's changes could not be read.";
constexpr std::string_view kNotPut =
    "The changes could not be put in the new worktree: {} Nothing was moved.";
constexpr std::string_view kNotEvery = "The new worktree did not get every change, so nothing was moved.";
constexpr std::string_view kStayToo =
    "The changes were copied to the new worktree but stay in the folder too: ";
constexpr std::string_view kChanged =
    "The folder changed while the session moved, so its changes stay there too. They are also in the new worktree.";
constexpr std::string_view kStillRunning =
    "The agent was still running, so the folder's changes stay there too. They are also in the new worktree.";
constexpr std::string_view kNoCommit = "the folder has no commit to keep them on";
constexpr std::string_view kNotKept = "they could not be kept: ";
constexpr std::string_view kMessage = "Varnel: uncommitted changes moved to the worktree on ";
constexpr std::string_view kName = "Varnel";
constexpr std::string_view kEmail = "moves@varnel.invalid";

// Handed over as environment, so the commit works where no user name or email is configured and
// does not carry the user's when they are.
EnvList identity() {
  const std::string name(kName), email(kEmail);
  return {"GIT_AUTHOR_NAME=" + name, "GIT_AUTHOR_EMAIL=" + email, "GIT_COMMITTER_NAME=" + name,
          "GIT_COMMITTER_EMAIL=" + email};
}

// Falls back to the error's own message when git wrote nothing to stderr.
std::string saysLast(const git::GitError& err) {
  const std::string last = git::lastLine(err.stderr_text);
  return git::stripCredentials(last.empty() ? err.err.message() : last);
}

}  // namespace

Result<std::string> saveMoved(const Context& ctx, const std::string& top, const std::string& tree,
                              const std::string& branch) {
  git::Output head = TRY(git::answered(git::gitRun(ctx, top, {"rev-parse", "--verify", "HEAD"})));
  if (!head.ok()) return Fail(Error(std::string(kNoCommit)));
  // commit-tree writes only the commit object; index, files and current branch stay as they are.
  git::Output commit = git::gitInput(
      ctx, top, identity(), {},
      {"commit-tree", tree, "-p", git::trimSpace(head.out), "-m", std::string(kMessage) + branch});
  if (!commit.ok()) return Fail(Error(std::string(kNotKept) + saysLast(*commit.err)));
  const std::string ref = std::string(kMovedRefs) + branch;
  // Without a ref the commit would be unreachable, and git's garbage collection could remove it.
  git::Output kept = git::gitRun(ctx, top, {"update-ref", ref, git::trimSpace(commit.out)});
  if (!kept.ok()) return Fail(Error(std::string(kNotKept) + saysLast(*kept.err)));
  return ref;
}

void cleanMoved(const Context& ctx, const std::string& top, const std::vector<git::ChangedFile>& changed) {
  (void)git::gitRun(ctx, top, {"reset", "-q", "--hard", "HEAD"});  // failures are ignored
  auto root = ConfinedRoot::Open(top);
  if (!root) return;
  // The hard reset leaves untracked files in place, so they are removed one by one. A new file
  // that was staged is already gone by then, and its failed removal does not matter.
  for (const auto& c : changed) {
    if (c.status == "added" && cleanRel(c.path)) (void)root->Remove(c.path);
  }
}

Result<MovedFiles> moveFiles(const Context& ctx, const std::function<void(const std::string&)>& progress,
                             const std::string& thread_id, const std::string& folder, const std::string& top,
                             const MoveWorktree& move, Worker worker) {
  const auto tell = [&](std::string_view text) {
    if (progress) progress(std::string(text));
  };
  auto snap = git::snapshotOf(ctx, top);
  if (!snap) return Fail(Error(std::string(kUnread) + firstLine(snap.error().message())));
  auto changed = git::changes(ctx, top, TRY(git::head(ctx, top)), snap->tree);
  if (!changed) return Fail(git::saidOr(changed.error(), kUnreadShort));

  git::PlainWorktree w = TRY(git::addWorktree(ctx, folder, thread_id, move.branch, ""));
  if (!w.note.empty()) tell(w.note);
  const std::string new_top = git::plainWorktreeDir(top, thread_id);
  const auto undo = [&] { git::dropPlainWorktree(ctx, folder, thread_id, w.branch, w.tip); };
  MovedFiles out{.dir = w.dir, .branch = w.branch, .files = static_cast<int>(changed->size())};
  if (changed->empty()) return out;

  // The order matters: read-tree fills index and files from the snapshot, then the plain reset
  // takes only the index back to HEAD. What travelled therefore shows up as unstaged edits and
  // untracked files.
  for (std::vector<std::string> args : {std::vector<std::string>{"read-tree", "-u", "--reset", snap->tree},
                                        std::vector<std::string>{"reset", "-q"}}) {
    git::Output o = git::gitRun(ctx, new_top, std::move(args));
    if (!o.ok()) {
      undo();
      return Failf(fmt::runtime(kNotPut), saysLast(*o.err));
    }
  }
  auto arrived = git::snapshotOf(ctx, new_top);
  if (!arrived || arrived->tree != snap->tree) {
    undo();
    return Fail(Error(std::string(kNotEvery)));
  }
  if (move.keep) return out;
  if (worker == Worker::kRunning) {
    tell(kStillRunning);
    return out;
  }
  auto saved = saveMoved(ctx, top, snap->tree, w.branch);
  if (!saved) {
    tell(std::string(kStayToo) + saved.error().message());
    return out;
  }
  // Anything written since the first snapshot is not in the saved commit and would be lost in the
  // cleaning. When the trees differ, the ref stays but out.saved remains empty.
  auto again = git::snapshotOf(ctx, top);
  if (!again || again->tree != snap->tree) {
    tell(kChanged);
    return out;
  }
  out.saved = *saved;
  cleanMoved(ctx, top, *changed);
  return out;
}

}  // namespace varnel::devicemove
