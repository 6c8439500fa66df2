/*
 * Runs git to commit, push, merge, pull and gather text for a commit message, and turns each
 * refusal into one of the sentences below. The four commands first resolve the folder to the top
 * of its repository, then check their preconditions, and only then change anything. Failures come
 * in two kinds: git that never ran is passed on as an error through TRY and answered, while git
 * that ran and refused is read from ok(). Commit, push and pull finish with remoteOf, so the
 * remote facts they return describe the state after the work.
 */
#include "internal/git/commit.h"

#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/git/branches.h"
#include "internal/git/run.h"
#include "internal/git/snapshot.h"

namespace varnel::git {

namespace {

constexpr std::string_view kWriteMessage = "Write a commit message.";
constexpr std::string_view kNoRepoCommit =
    "This thread's folder is not in a git repository, so there is nothing to commit.";
constexpr std::string_view kDetached =
    "The working copy is not on a branch (detached HEAD). Check out a branch there first.";
constexpr std::string_view kNotStaged = "The changes could not be staged: {}";
constexpr std::string_view kNothing = "There is nothing to commit: the working copy has no changes.";
constexpr std::string_view kIdentity =
    "git does not know your name and email on this machine. Run `git config --global user.name \"Your Name\"` and "
    "`git config --global user.email {}` there, then commit again.";
constexpr std::string_view kNoCommit = "git did not commit: {}";
constexpr std::string_view kNoRepoPush =
    "This thread's folder is not in a git repository, so there is nothing to push.";
constexpr std::string_view kNoOriginPush =
    "This repository has no remote called origin, so there is nowhere to push. Add one there with `git remote add "
    "origin <address>`.";
constexpr std::string_view kNotPushed = "git could not push {}: {}";
constexpr std::string_view kIntoItself = "{} cannot be merged into itself.";
constexpr std::string_view kNoRepoMerge =
    "This session's folder is not in a git repository, so there is nothing to merge.";
constexpr std::string_view kBadName = "{} is not a branch name git accepts.";
constexpr std::string_view kNoSuchBranch = "This working copy has no branch called {}.";
constexpr std::string_view kNoOriginMerge =
    "This repository has no remote called origin, so there is nowhere to merge.";
constexpr std::string_view kNotRead = "git could not read {} from origin: {}";
// Takes base, branch, base in that order. These templates go through fmt::runtime, so the compiler
// does not check their placeholders against the arguments; change both together.
constexpr std::string_view kMovedOn =
    "{} has moved on since {} left it, so it cannot simply be moved forward. Bring {} into the branch first (ask the "
    "agent, or merge it in the terminal), push, then merge again.";
constexpr std::string_view kNotMoved = "git could not move {} on origin: {}";
constexpr std::string_view kNoRepoPull =
    "This thread's folder is not in a git repository, so there is nothing to pull.";
constexpr std::string_view kNoOriginPull =
    "This repository has no remote called origin, so there is nothing to pull from.";
constexpr std::string_view kNotFetched = "git could not fetch from origin: {}";
constexpr std::string_view kNotOnOrigin =
    "{} is not on origin yet, so there is nothing to pull. Push it first.";
// Takes the branch, the commits only here, then the commits only on origin.
constexpr std::string_view kDiverged =
    "{} and origin's copy have both moved on ({} commits here, {} there), so Varnel cannot simply bring them in. "
    "Merge or rebase in the terminal, or ask the agent to.";
constexpr std::string_view kNotBrought = "git could not bring origin's commits in: {}";
constexpr std::string_view kNoRepoMessage =
    "This thread's folder is not a git repository, so there is nothing to write a message for.";
constexpr std::string_view kUnreadChanges = "The changes could not be read.";

// The printed number, or 0 when git ran and failed; the run's error when
// it never ran.
Result<int64_t> count(Output run) {
  const Output o = TRY(answered(std::move(run)));
  if (!o.ok()) return 0;
  const std::string t = trimSpace(o.out);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole trimmed text must be a number: "12" gives 12, while "12 x" or empty output gives 0.
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return n;
}

// True means only that a remote named origin is configured. The address is read from the local
// config and origin is not contacted.
Result<bool> hasOrigin(const Context& ctx, const std::string& top) {
  return gitAsk(ctx, top, {"remote", "get-url", "origin"});
}

// Reads the local symbolic ref that a clone records for origin's default branch, so "origin/main"
// gives "main". A repository whose origin was added by hand often has no such ref, and then the
// answer is empty and not an error.
Result<std::string> originBase(const Context& ctx, const std::string& folder) {
  Output o =
      TRY(answered(gitRun(ctx, folder, {"symbolic-ref", "--quiet", "--short", "refs/remotes/origin/HEAD"})));
  if (!o.ok()) return std::string();
  std::string base = trimSpace(o.out);
  if (base.starts_with("origin/")) base.erase(0, 7);
  return base;
}

// The branch a push or pull works on; the detached-HEAD sentence when
// there is none.
Result<std::string> onBranch(const Context& ctx, const std::string& top) {
  std::string branch = TRY(branchOf(ctx, top));
  // Without this stop a push would take the word HEAD as the name of a branch to create on origin.
  if (branch == "HEAD" || branch.empty()) return Fail(Error(std::string(kDetached)));
  return branch;
}

Status branchName(const Context& ctx, const std::string& top, const std::string& name) {
  // The dash is tested first, so a name that git could read as an option is refused before it is
  // passed to git.
  if (name.starts_with("-") || !TRY(gitAsk(ctx, top, {"check-ref-format", "--branch", name}))) {
    return Failf(fmt::runtime(kBadName), Quote(name));
  }
  return OkStatus();
}

}  // namespace

std::string GitHubSlug(std::string_view address) {
  static const RE2 github(
      R"(^(?:https?://(?:[^@/]+@)?github\.com/|ssh://(?:[^@/]+@)?github\.com(?::[0-9]+)?/|[^@\s]+@github\.com:))"
      R"(([A-Za-z0-9._-]+)/([A-Za-z0-9._-]+?)(?:\.git)?/?$)");
  std::string owner, name;
  if (!RE2::FullMatch(TrimSpace(address), github, &owner, &name)) return "";
  return owner + "/" + name;
}

Result<Remote> remoteOf(const Context& ctx, const std::string& folder) {
  Remote r;
  Output url = TRY(answered(gitRun(ctx, folder, {"remote", "get-url", "origin"})));
  // A missing origin is a valid answer: the default Remote goes back and the other facts are not
  // looked up.
  if (!url.ok()) return r;
  r.has_origin = true;
  r.github = GitHubSlug(url.out);
  r.base = TRY(originBase(ctx, folder));
  r.upstream = TRY(gitAsk(ctx, folder, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}));
  if (r.upstream) {
    r.ahead = TRY(count(gitRun(ctx, folder, {"rev-list", "--count", "@{u}..HEAD"})));
  } else {
    // With no upstream, the count is of commits on HEAD that no remote-tracking branch of origin
    // contains. If origin was never fetched, that is the whole history of HEAD.
    r.ahead = TRY(count(gitRun(ctx, folder, {"rev-list", "--count", "HEAD", "--not", "--remotes=origin"})));
  }
  return r;
}

Result<Commit> commit(const Context& ctx, const std::string& folder, const std::string& message) {
  const std::string text = trimSpace(message);
  if (text.empty()) return Fail(Error(std::string(kWriteMessage)));
  Result<std::string> top = repoTop(ctx, folder);
  if (!top) return Fail(noRepoError(top.error(), kNoRepoCommit));
  Commit c;
  c.branch = TRY(branchOf(ctx, *top));
  if (c.branch == "HEAD") return Fail(Error(std::string(kDetached)));
  // Runs from the top, so changes outside the given subfolder are staged too. A refusal further
  // down does not unstage them.
  if (Output o = gitRun(ctx, *top, {"add", "-A", "."}); !o.ok()) {
    return Failf(fmt::runtime(kNotStaged), gitSays(*o.err));
  }
  // Asked after staging because new files enter this diff only once they are in the index. Ignored
  // files are not staged, so a copy holding nothing else new counts as unchanged.
  Output staged = TRY(answered(gitRun(ctx, *top, {"diff", "--cached", "--name-only"})));
  if (!staged.ok() || trimSpace(staged.out).empty()) return Fail(Error(std::string(kNothing)));
  if (Output o = gitInput(ctx, *top, kNetVars, {}, {"commit", "--quiet", "-m", text}); !o.ok()) {
    const std::string& said = o.err->stderr_text;
    // Recognizes a missing identity by git's wording. Any other wording falls through to the
    // general sentence, which carries what git said.
    if (said.find("Please tell me who you are") != std::string::npos ||
        said.find("user.email") != std::string::npos) {
      return Failf(fmt::runtime(kIdentity), kExampleEmail);
    }
    return Failf(fmt::runtime(kNoCommit), gitSays(*o.err));
  }
  // The commit exists from here on, so a read that git refuses leaves sha or summary empty and
  // does not turn the commit into a failure.
  if (Output o = TRY(answered(gitRun(ctx, *top, {"rev-parse", "HEAD"}))); o.ok()) c.sha = trimSpace(o.out);
  if (Output o = TRY(answered(gitRun(ctx, *top, {"log", "-1", "--format=%s"}))); o.ok())
    c.summary = trimSpace(o.out);
  setRemote(c, TRY(remoteOf(ctx, *top)));
  return c;
}

Result<Push> push(const Context& ctx, const std::string& folder) {
  Result<std::string> top = repoTop(ctx, folder);
  if (!top) return Fail(noRepoError(top.error(), kNoRepoPush));
  Push p;
  p.branch = TRY(onBranch(ctx, *top));
  if (!TRY(hasOrigin(ctx, *top))) return Fail(Error(std::string(kNoOriginPush)));
  // The refspec names the target, so the branch lands under its own name on origin whatever the
  // push settings are. The -u makes it the upstream, which remoteOf then reports. There is no
  // force: when origin has commits this branch lacks, git refuses and the user gets kNotPushed.
  Output o = gitInput(ctx, *top, netEnv(ctx, *top), {},
                      {"push", "--quiet", "-u", "origin", "HEAD:" + std::string(kHeads) + p.branch});
  if (!o.ok()) return Failf(fmt::runtime(kNotPushed), p.branch, gitSays(*o.err));
  setRemote(p, TRY(remoteOf(ctx, *top)));
  return p;
}

// Moves base on origin by pushing branch onto it, so neither the working files nor the local base
// branch change. All checks, including the ancestor test, come before the first push.
Result<Merged> merge(const Context& ctx, const std::string& folder, const std::string& branch,
                     const std::string& base) {
  if (branch == base) return Failf(fmt::runtime(kIntoItself), branch);
  Result<std::string> found = repoTop(ctx, folder);
  if (!found) return Fail(noRepoError(found.error(), kNoRepoMerge));
  const std::string& top = *found;
  // Both names are checked before they are joined into refspecs, where a colon would separate
  // source from target.
  TRY(branchName(ctx, top, branch));
  TRY(branchName(ctx, top, base));
  const std::string heads_branch = std::string(kHeads) + branch;
  const std::string heads_base = std::string(kHeads) + base;
  const std::string origin_base = std::string(kOriginRefs) + base;
  if (!TRY(gitAsk(ctx, top, {"rev-parse", "--verify", "--quiet", heads_branch}))) {
    return Failf(fmt::runtime(kNoSuchBranch), branch);
  }
  if (!TRY(hasOrigin(ctx, top))) return Fail(Error(std::string(kNoOriginMerge)));
  const EnvList env = netEnv(ctx, top);
  // Names both sides, so the remote-tracking ref of base is refreshed and the ancestor test below
  // compares with what origin holds now.
  const std::vector<std::string> fetch = {"fetch", "--quiet", "origin", heads_base + ":" + origin_base};
  if (Output o = gitInput(ctx, top, env, {}, fetch); !o.ok()) {
    return Failf(fmt::runtime(kNotRead), base, gitSays(*o.err));
  }
  // Passes when branch contains everything on origin's base. With base at A and branch at A-B it
  // passes; once origin has A-C it does not, and the merge stops with nothing pushed.
  if (!TRY(gitAsk(ctx, top, {"merge-base", "--is-ancestor", origin_base, heads_branch}))) {
    return Failf(fmt::runtime(kMovedOn), base, branch, base);
  }
  // The branch goes first: if origin refuses it, base has not moved. If only the second push is
  // refused, the branch stays updated on origin.
  if (Output o =
          gitInput(ctx, top, env, {}, {"push", "--quiet", "origin", heads_branch + ":" + heads_branch});
      !o.ok()) {
    return Failf(fmt::runtime(kNotPushed), branch, gitSays(*o.err));
  }
  // Not forced, so if base moved on origin after the fetch, git rejects this push and the newer
  // commits stay.
  if (Output o = gitInput(ctx, top, env, {}, {"push", "--quiet", "origin", heads_branch + ":" + heads_base});
      !o.ok()) {
    return Failf(fmt::runtime(kNotMoved), base, gitSays(*o.err));
  }
  // Only so the local view of origin shows the moved base.
  (void)gitInput(ctx, top, env, {}, fetch);
  Merged m{.branch = branch, .base = base};
  if (Output o = TRY(answered(gitRun(ctx, top, {"rev-parse", heads_branch}))); o.ok())
    m.sha = trimSpace(o.out);
  return m;
}

Result<Pulled> pull(const Context& ctx, const std::string& folder) {
  Result<std::string> found = repoTop(ctx, folder);
  if (!found) return Fail(noRepoError(found.error(), kNoRepoPull));
  const std::string& top = *found;
  Pulled p;
  p.branch = TRY(onBranch(ctx, top));
  if (!TRY(hasOrigin(ctx, top))) return Fail(Error(std::string(kNoOriginPull)));
  const EnvList env = netEnv(ctx, top);
  if (Output o = gitInput(ctx, top, env, {}, {"fetch", "--quiet", "origin"}); !o.ok()) {
    return Failf(fmt::runtime(kNotFetched), gitSays(*o.err));
  }
  // The configured upstream wins, even if its name differs from the local branch. Without one,
  // origin's branch of the same name is used, provided the fetch above left a ref for it.
  std::string ref = "@{u}";
  if (!TRY(gitAsk(ctx, top, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"}))) {
    ref = std::string(kOriginRefs) + p.branch;
    if (!TRY(gitAsk(ctx, top, {"rev-parse", "--verify", "--quiet", ref}))) {
      return Failf(fmt::runtime(kNotOnOrigin), p.branch);
    }
  }
  // Both counts are taken before HEAD moves; after a fast-forward the first would be 0. One local
  // commit against two on origin gives ahead 1 and behind 2, which is refused below. With behind 0
  // nothing is merged, however many commits are ahead.
  const int64_t behind = TRY(count(gitRun(ctx, top, {"rev-list", "--count", "HEAD.." + ref})));
  const int64_t ahead = TRY(count(gitRun(ctx, top, {"rev-list", "--count", ref + "..HEAD"})));
  if (behind >= 1) {
    if (ahead > 0) return Failf(fmt::runtime(kDiverged), p.branch, ahead, behind);
    // git still refuses here when local changes stand in files that the new commits touch.
    if (Output o = gitInput(ctx, top, env, {}, {"merge", "--ff-only", "--quiet", ref}); !o.ok()) {
      return Failf(fmt::runtime(kNotBrought), gitSays(*o.err));
    }
    p.commits = behind;
  }
  setRemote(p, TRY(remoteOf(ctx, top)));
  return p;
}

Result<std::string> changesForMessage(const Context& ctx, const std::string& folder) {
  Result<Snap> snap = snapshotOf(ctx, folder);
  if (!snap) return Fail(noRepoError(snap.error(), kNoRepoMessage));
  // Compares the tree of HEAD with a snapshot tree of the folder, so the user's changes need not
  // be staged first.
  Result<DiffText> diff = diffTrees(ctx, folder, TRY(head(ctx, folder)), snap->tree);
  if (!diff) return Fail(saidOr(diff.error(), kUnreadChanges));
  if (trimSpace(diff->text).empty()) return Fail(Error(std::string(kNothing)));
  std::string subjects;
  // In a repository without commits git log fails; the subjects then stay empty and the changes
  // are still returned under their heading.
  if (Output o = TRY(answered(gitRun(ctx, folder, {"log", "-8", "--format=%s"}))); o.ok())
    subjects = trimSpace(o.out);
  return "Recent commit subjects:\n" + subjects + "\n\nThe changes:\n" + diff->text;
}

}  // namespace varnel::git
