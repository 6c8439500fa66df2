/*
 * Makes worktrees with git worktree add, judges how a failed add ended and takes back what it
 * left. worktreeAdd is the shared core: existingWorktree calls it for a local or origin branch,
 * addWorktree for a new branch with its folder below the repository's own .varnel. What was there
 * before the add is recorded first, because the undo relies on it to spare older folders and
 * branches. The tip of a new branch travels back to the caller, and dropBranch later deletes the
 * branch only if it still points there.
 */
#include "internal/git/worktree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/git/branches.h"
#include "internal/git/filters.h"
#include "internal/git/names.h"

namespace varnel::git {

namespace {

constexpr std::string_view kHookNote =
    "The worktree of {} is made on {}, but the repository's post-checkout hook {}{}";
constexpr std::string_view kHookStopped = "did not end in time and was stopped (it may still be running)";
constexpr std::string_view kHookLeftChanges = " (it left changes in the worktree: see git status there)";
constexpr std::string_view kCheckedOutThere =
    "{} is already checked out in {}. Open the session working there, or pick another branch.";
constexpr std::string_view kCloneItself =
    "{} is checked out in {} itself. Work there without a new worktree, or pick another branch.";
constexpr std::string_view kNoBranch = "{} has no branch {}. Pick another branch to work on.";
constexpr std::string_view kCheckedOutOther =
    "{} is already checked out in another worktree. Open the session working there, or pick another branch.";
constexpr std::string_view kNotMade = "The worktree of {} could not be made: {}";

// Goes through findName, so these checks match names by the same rule as the lookup that picked
// the branch.
bool foldEqual(const std::string& a, const std::string& b) { return findName({a}, b).has_value(); }

void unsetTracking(const Context& ctx, const std::string& dir, const std::string& branch) {
  (void)gitRun(ctx, dir, {"config", "--unset", "branch." + branch + ".remote"});  // absent is fine
  (void)gitRun(ctx, dir, {"config", "--unset", "branch." + branch + ".merge"});
}

}  // namespace

bool emptyOrAbsent(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be opened for another reason counts as not empty, which makes the callers
  // leave it alone.
  if (ec) return ec == std::errc::no_such_file_or_directory;
  return it == std::filesystem::directory_iterator();
}

bool madeOn(const Context& ctx, const std::string& folder, const std::string& branch) {
  Result<std::string> top = repoTop(ctx, folder);
  std::optional<std::string> real = realPath(folder);
  // A plain folder inside some other repository gets that repository's top, which differs from the
  // folder itself, so it does not pass for a worktree.
  if (!top || !real || *top != *real) return false;
  return currentBranch(ctx, folder) == branch;
}

std::expected<Added, Failure> worktreeAdd(const Context& ctx, const std::string& clone,
                                          const std::string& repo, const std::string& target,
                                          const std::string& branch, const std::string& base, NewBranch made,
                                          std::vector<std::string> args) {
  // Comes before anything is made, so a refusal leaves nothing to undo.
  if (std::optional<Error> refusal = filterProblem(ctx, clone, base, std::nullopt, LocalAttributes::kNo)) {
    return std::unexpected(Failure(*refusal));
  }
  Added added;
  if (made == NewBranch::kYes) {
    // Fixes the base to a commit id before the add. The undo and later dropBranch compare the
    // branch with this id, and a base that is no commit ends here.
    Output o = gitRun(ctx, clone, {"rev-parse", "--verify", "--quiet", base + "^{commit}"});
    if (!o.ran()) return std::unexpected(Failure(o.err->err));
    if (!o.ok()) return std::unexpected(Failure(*o.err));
    added.tip = trimSpace(o.out);
  }
  // This and had_branch must be read before the add; afterwards nothing tells an old folder or
  // branch from one git has just made.
  const bool was_empty = emptyOrAbsent(target);
  const bool had_branch =
      TRY(gitAsk(ctx, clone, {"rev-parse", "--verify", "--quiet", std::string(kHeads) + branch}));
  std::vector<std::string> add = {"worktree", "add"};
  add.insert(add.end(), args.begin(), args.end());
  Output o = gitInput(ctx, clone, netEnv(ctx, clone), {}, guestGit(target, std::move(add)));
  if (o.ok()) return added;
  // A git that never started made nothing to undo.
  if (!o.ran() && !ctx.Done()) return std::unexpected(Failure(o.err->err));

  // The caller's context may be the very thing that stopped git, and on an ended context the
  // undo's own git runs could not work.
  ScopedContext undo(WithTimeout(WithoutCancel(ctx), kUndoLimit));
  // Git runs the post-checkout hook after the files are in place, so a failed add can still leave
  // a complete worktree. That counts as made, with a note. was_empty keeps a worktree that was
  // already there on this branch from being taken for the new one.
  if (was_empty && madeOn(undo, target, branch)) {
    // Without optional locks, status does not write a refreshed index while a stopped hook may
    // still be at work. New untracked files are left out, so only changes to tracked files add the
    // sentence about changes.
    Output st =
        gitRun(undo, target, {"--no-optional-locks", "status", "--porcelain", "--untracked-files=no"});
    const std::string why = ctx.Done() ? std::string(kHookStopped) : "failed: " + gitReason(*o.err);
    const bool changed = st.ok() && !trimSpace(st.out).empty();
    // With repo "r", branch "s1" and a hook that prints "hook broke" and exits 1, the note ends in
    // "hook failed: hook broke".
    added.note = fmt::format(fmt::runtime(kHookNote), repo, branch, why, changed ? kHookLeftChanges : "");
    return added;
  }
  std::error_code ec;
  // A target that already held something is left as it is, even though the add failed.
  if (was_empty && std::filesystem::exists(target, ec)) {
    (void)gitRun(undo, clone, guestGit(target, {"worktree", "remove", "--force", target}));  // best effort
  }
  // The new branch goes only when git says no worktree holds it.
  Result<std::set<std::string>> held = checkedOutAnywhere(undo, clone);
  // Git may have refused because the branch existed already, hence had_branch. When the list of
  // checkouts cannot be read, the branch stays.
  if (made == NewBranch::kYes && !had_branch && held && !held->contains(branch)) {
    // Passing the tip makes git delete the ref only while it still points there, so a commit made
    // on it since keeps the branch. update-ref leaves the branch's config alone, so the tracking
    // entries go in a step of their own.
    if (gitRun(undo, clone, guestGit(target, {"update-ref", "-d", std::string(kHeads) + branch, added.tip}))
            .ok()) {
      unsetTracking(undo, clone, branch);
    }
  }
  return std::unexpected(Failure(*o.err));
}

Result<Continued> existingWorktree(const Context& ctx, const std::string& clone, const std::string& repo,
                                   const std::string& target, const std::string& wanted) {
  TRY(checkStartBranch(ctx, clone, wanted));
  Continued c;
  // A default std::expected would hold a value and read as success; both paths below overwrite
  // this error.
  std::expected<Added, Failure> added = std::unexpected(Failure(Error("")));
  // A local branch wins over origin's, and the repository's spelling replaces the wanted one:
  // "Feature" may become "feature".
  if (std::optional<std::string> local = findName(TRY(refNames(ctx, clone, kHeads)), wanted)) {
    c.branch = *local;
    // Asking before the add lets the message name the folder that holds the branch.
    if (auto elsewhere = TRY(checkedOutElsewhere(ctx, clone))) {
      for (const auto& [b, dir] : *elsewhere) {
        if (foldEqual(b, c.branch)) return Failf(fmt::runtime(kCheckedOutThere), c.branch, dir);
      }
    }
    if (foldEqual(TRY(currentBranch(ctx, clone)), c.branch))
      return Failf(fmt::runtime(kCloneItself), c.branch, clone);
    // kNo leaves the tip empty, so neither the undo nor a later dropBranch deletes a branch that
    // was there before.
    added = worktreeAdd(ctx, clone, repo, target, c.branch, std::string(kHeads) + c.branch, NewBranch::kNo,
                        {"--quiet", target, c.branch});
  } else {
    std::optional<std::string> remote = findName(TRY(refNames(ctx, clone, kOriginRefs)), wanted);
    if (!remote) return Failf(fmt::runtime(kNoBranch), repo, wanted);
    c.branch = *remote;
    c.made_branch = true;
    const std::string ref = std::string(kOriginRefs) + c.branch;
    added = worktreeAdd(ctx, clone, repo, target, c.branch, ref, NewBranch::kYes,
                        {"--quiet", "--track", "-b", c.branch, target, ref});
  }
  if (!added) {
    const Failure& f = added.error();
    if (Is(f.err, kFilterRefusal)) return Fail(f.err);
    const std::string text = f.git ? f.git->text() : f.err.message();
    // Catches a checkout that the look above did not report, such as one made between that look
    // and the add. Git words this refusal in two ways; the folder is not picked out of its text.
    if (text.find("already checked out") != std::string::npos ||
        text.find("is already used by worktree") != std::string::npos) {
      return Failf(fmt::runtime(kCheckedOutOther), c.branch);
    }
    return Failf(fmt::runtime(kNotMade), repo, gitReason(f));
  }
  c.note = std::move(added->note);
  c.tip = std::move(added->tip);
  return c;
}

void dropBranch(const Context& ctx, const std::string& repo_dir, const std::string& branch,
                const std::string& tip, const std::string& guest) {
  // An empty tip means that no branch was made, so there is none to take back.
  if (tip.empty()) return;
  // Kept unless git says no worktree holds it.
  Result<std::set<std::string>> held = checkedOutAnywhere(ctx, repo_dir);
  if (!held || held->contains(branch)) return;
  std::vector<std::string> args = {"update-ref", "-d", std::string(kHeads) + branch, tip};
  if (!guest.empty()) args = guestGit(guest, std::move(args));
  if (gitRun(ctx, repo_dir, std::move(args)).ok()) unsetTracking(ctx, repo_dir, branch);
}

}  // namespace varnel::git

namespace varnel::git {

namespace {

constexpr std::string_view kBadGitName = "{} is not a branch name git accepts. Pick another.";
constexpr std::string_view kNoCommits =
    "This repository has no commits yet, so a worktree has nothing to start from. Make a first commit, or start the "
    "thread in the folder itself.";
constexpr std::string_view kPlainNotMade = "The worktree could not be made: {}";
constexpr std::string_view kBadThread =
    "This session's id cannot name a folder, so no worktree can be made for it.";
constexpr std::string_view kExcludeLine = "/.varnel/";
constexpr std::string_view kExcludeComment = "# Varnel's worktrees";

}  // namespace

Status excludeVarnel(const Context& ctx, const std::string& top) {
  // Linked worktrees share the common folder's info/exclude, and their own .git is a file, so top
  // + "/.git/info" would not do.
  Output o = gitRun(ctx, top, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!o.ok()) return Fail(o.err->error());
  const std::filesystem::path info = std::filesystem::path(trimSpace(o.out)) / "info";
  const std::string exclude = (info / "exclude").string();
  Result<std::string> text = ReadFile(exclude);
  if (text) {
    for (const std::string& line : splitOn(*text)) {
      // The whole trimmed line must match: "  /.varnel/  " counts as present, "/.varnel" does not.
      if (trimSpace(line) == kExcludeLine) return OkStatus();
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(info, ec);
  ::chmod(info.c_str(), 0755);
  // Append mode keeps the lines already there; O_CREAT covers a repository without the file.
  const int fd = ::open(exclude.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("{}: {}", exclude, std::strerror(errno));
  std::string add;
  // Without this line break a last line "*.tmp" would run into the comment and stop working as a
  // pattern.
  if (text && !text->empty() && !text->ends_with('\n')) add.push_back('\n');
  add += fmt::format("{}\n{}\n", kExcludeComment, kExcludeLine);
  const bool ok = ::write(fd, add.data(), add.size()) == static_cast<ssize_t>(add.size());
  ::close(fd);
  if (!ok) return Failf("{}: {}", exclude, std::strerror(errno));
  return OkStatus();
}

// An empty id would name the folder shared by all the worktrees, and ".." would climb out of it;
// both give "". Thread "t1" below "/src/app" gives "/src/app/.varnel/worktrees/t1".
std::string plainWorktreeDir(const std::string& top, const std::string& thread_id) {
  // The thread id comes from the hub: it must stay one folder level.
  if (thread_id.empty() || safeName(thread_id) != thread_id || thread_id.starts_with(".")) return "";
  return (std::filesystem::path(top) / ".varnel" / "worktrees" / thread_id).string();
}

Result<PlainWorktree> addWorktree(const Context& ctx, const std::string& folder, const std::string& thread_id,
                                  const std::string& wanted, const std::string& fork_from) {
  // Outside any checkout the person needs to hear that, not that the
  // repository has no commits.
  const std::string top = TRY(repoTop(ctx, folder));
  // The dash test comes first, because git could read such a name as an option.
  if (wanted.starts_with("-") || !TRY(gitAsk(ctx, top, {"check-ref-format", "--branch", wanted}))) {
    return Failf(fmt::runtime(kBadGitName), Quote(wanted));
  }
  if (!TRY(isCommit(ctx, top, "HEAD"))) return Fail(Error(std::string(kNoCommits)));
  const std::string target = plainWorktreeDir(top, thread_id);
  if (target.empty()) return Fail(Error(std::string(kBadThread)));
  const std::string repo = std::filesystem::path(top).filename().string();
  PlainWorktree w;
  // The branch may differ from the wanted name, so callers must go on with w.branch.
  w.branch = TRY(freeName(ctx, top, repo, wanted));
  // Written before the add, so the new folder does not show up as untracked; if this fails, no
  // worktree has been made yet.
  if (Status st = excludeVarnel(ctx, top); !st)
    return Failf(fmt::runtime(kPlainNotMade), gitReason(st.error()));
  std::string start = "HEAD";
  // A fork_from that is no local branch falls back to HEAD without an error. The full ref name
  // keeps a tag of the same name from being picked.
  if (!fork_from.empty() && TRY(isCommit(ctx, top, std::string(kHeads) + fork_from)))
    start = std::string(kHeads) + fork_from;
  std::expected<Added, Failure> added =
      worktreeAdd(ctx, top, repo, target, w.branch, start, NewBranch::kYes, {"-b", w.branch, target, start});
  if (!added) {
    if (Is(added.error().err, kFilterRefusal)) return Fail(added.error().err);
    return Failf(fmt::runtime(kPlainNotMade), gitReason(added.error()));
  }
  w.note = std::move(added->note);
  w.tip = std::move(added->tip);
  // Links are resolved first, because the relative path is worked out from the text of both paths
  // alone.
  const std::string real_folder = realPath(folder).value_or(folder);
  const std::filesystem::path rel = std::filesystem::path(real_folder).lexically_relative(top);
  // For "/src/app/lib" under "/src/app" rel is "lib" and the place is target/lib; for the top
  // itself rel is "." and the place is the target.
  const std::filesystem::path place =
      rel.empty() || rel == "." ? std::filesystem::path(target) : target / rel;
  // The subfolder may be absent from the new checkout, for instance when it is untracked; the
  // normalized path then stands in for the real one.
  w.dir = realPath(place.string()).value_or(place.lexically_normal().string());
  return w;
}

void dropPlainWorktree(const Context& ctx, const std::string& folder, const std::string& thread_id,
                       const std::string& branch, const std::string& tip) {
  ScopedContext undo(WithTimeout(WithoutCancel(ctx), kUndoLimit));
  Result<std::string> top = repoTop(undo, folder);
  if (!top) return;
  const std::string target = plainWorktreeDir(*top, thread_id);
  if (target.empty()) return;
  (void)gitRun(undo, *top, {"worktree", "remove", "--force", target});  // what stays is looked at below
  std::error_code ec;
  // Git's result is not looked at; the folder decides. An empty leftover is removed, one with
  // files in it stays.
  if (emptyOrAbsent(target)) std::filesystem::remove(target, ec);
  // While the folder is still there its branch is kept too, so files left in it do not lose the
  // branch they belong to.
  if (!std::filesystem::exists(target, ec) && !branch.empty()) dropBranch(undo, *top, branch, tip, "");
}

}  // namespace varnel::git
