/*
 * These tests run the branch lookups and name checks against real repositories in temporary
 * folders, with history built by shell commands. Results are unwrapped with a fallback and errors
 * are reduced to their text, so most checks compare plain strings. The full wording is compared in
 * many places, so a changed sentence in the lookups fails here too.
 */
#include "internal/git/branches.h"
#include "internal/git/run.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;

// An empty string stands for success, so comparing with "" asserts that the call was accepted.
std::string errOf(const Status& st) { return st ? "" : st.error().message(); }
template <typename T>
std::string errOf(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// A clone of an origin; `origin_branches` exist only on origin.
struct Clone {
  std::string origin, clone;
};
// The names in `origin_branches` are separated by spaces and spliced into a shell loop. They are
// made before the clone, so the clone knows them only as remote-tracking refs.
Clone makeClone(const std::string& origin_branches) {
  Clone c;
  c.origin = MakeRepo("origin");
  if (!origin_branches.empty()) Sh(c.origin, "for b in " + origin_branches + "; do git branch $b; done");
  c.clone = MakeTempDir("clone");
  Sh(c.clone, "git clone --quiet '" + c.origin + "' . && " + ::varnel::testing::kGitIdentity);
  return c;
}

// With fix and fix-2 taken, the first free number is 3. Topic blocks topic by case alone, and
// feature/login blocks feature because it needs feature as a folder.
TEST(FreeName, CaseAwareAndFolderAware) {
  const std::string repo = MakeRepo();
  Sh(repo, "git branch fix && git branch fix-2 && git branch Topic && git branch feature/login");
  EXPECT_EQ(freeName(bg(), repo, "r", "fix").value_or(""), "fix-3");
  EXPECT_EQ(freeName(bg(), repo, "r", "topic").value_or(""), "topic-2");
  EXPECT_EQ(freeName(bg(), repo, "r", "feature").value_or(""), "feature-2");
  EXPECT_EQ(freeName(bg(), repo, "r", "fresh").value_or(""), "fresh");
  // No number can help here: fix/sub-2 would still lie under fix, so this is an error and not a
  // new suggestion.
  EXPECT_EQ(
      errOf(freeName(bg(), repo, "r", "fix/sub")),
      "fix/sub cannot be made in r: a branch fix exists, and git cannot keep fix and fix/sub side by side (one "
      "would be a folder of the other). Pick another name.");

  // The message gives the existing spelling, Topic, and not the one asked for.
  EXPECT_EQ(
      errOf(branchTaken(bg(), repo, "r", "topic")),
      "A branch Topic already exists in r (names that differ only in case are one branch on this Mac). Pick "
      "another name, or continue Topic.");
  // The folder clash also works the other way round: the wanted name is the folder and the
  // existing branch lies inside it.
  EXPECT_TRUE(errOf(branchTaken(bg(), repo, "r", "feature"))
                  .starts_with("feature cannot be made in r: a branch "
                               "feature/login exists"));
  EXPECT_EQ(errOf(branchTaken(bg(), repo, "r", "fresh")), "");
}

// x and x-2 to x-99 make 99 taken names, 98 of them with a number.
TEST(FreeName, AllTaken) {
  const std::string repo = MakeRepo();
  Sh(repo, "git branch x && i=2; while [ $i -le 99 ]; do git branch x-$i; i=$((i+1)); done");
  EXPECT_EQ(errOf(freeName(bg(), repo, "r", "x")),
            "x and the 98 names like it are all taken in r. Pick another name.");
  // One update-ref transaction adds y0 to y109. With main and the 99 names above that makes 210
  // branches, so the newest-first list stops at 200 while git's own order gives them all.
  Sh(repo,
     "i=0; while [ $i -lt 110 ]; do echo \"create refs/heads/y$i HEAD\"; i=$((i+1)); done | git update-ref --stdin");
  EXPECT_EQ(refNames(bg(), repo, kHeads, Order::kNewestFirst).value_or(std::vector<std::string>{}).size(),
            200u);
  EXPECT_EQ(refNames(bg(), repo, kHeads).value_or(std::vector<std::string>{}).size(), 210u);
}

// team exists only on origin, yet it blocks team/x and team here, because a push would bring the
// two together.
TEST(FreeName, OriginsBranchesCountToo) {
  Clone c = makeClone("team");
  EXPECT_TRUE(
      errOf(freeName(bg(), c.clone, "r", "team/x"))
          .starts_with("team/x cannot be made in r: origin has a branch team (as r last fetched it)"));
  EXPECT_EQ(
      errOf(branchTaken(bg(), c.clone, "r", "team")),
      "origin has a branch team already, so a new team in r would collide with it once pushed. Continue that "
      "branch in a new worktree, or pick another name.");
  EXPECT_EQ(freeName(bg(), c.clone, "r", "team").value_or(""), "team-2");
  // Origin's main wins over the local main.
  EXPECT_EQ(chosenBase(bg(), c.clone, "r", "main").value_or(""), "refs/remotes/origin/main");
  EXPECT_EQ(errOf(chosenBase(bg(), c.clone, "r", "nope")),
            "r has no branch nope to start from. Pick another base branch.");
  // A clone also gets refs/remotes/origin/HEAD, a pointer to the default branch. It must not be
  // listed as a branch named HEAD.
  std::vector<std::string> remote = refNames(bg(), c.clone, kOriginRefs).value_or(std::vector<std::string>{});
  EXPECT_EQ(std::count(remote.begin(), remote.end(), "HEAD"), 0);
  EXPECT_EQ(refNames(bg(), c.clone, kHeads, Order::kNewestFirst), std::vector<std::string>{"main"});
}

// git reads two dots as a range of commits, so no branch name may hold them, while a single slash
// between parts is fine.
TEST(CheckStartBranch, TwoRules) {
  const std::string repo = MakeRepo();
  EXPECT_EQ(errOf(checkStartBranch(bg(), repo, "@")),
            "\"@\" is not a branch name Varnel accepts. Pick another.");
  EXPECT_EQ(errOf(checkStartBranch(bg(), repo, "a..b")),
            "\"a..b\" is not a branch name Varnel accepts. Pick another.");
  EXPECT_EQ(errOf(checkStartBranch(bg(), repo, "good/name")), "");
}

TEST(Checkouts, CurrentAndElsewhere) {
  const std::string repo = MakeRepo();
  const std::string wt = MakeTempDir("wt") + "/side";
  Sh(repo, "git worktree add --quiet -b side '" + wt + "'");
  EXPECT_EQ(currentBranch(bg(), repo), "main");
  EXPECT_EQ(branchOf(bg(), wt), "side");
  std::set<std::string> all = checkedOutAnywhere(bg(), repo).value_or(std::set<std::string>{});
  EXPECT_EQ(all, (std::set<std::string>{"main", "side"}));
  // The clone's own checkout is left out, even named through a link.
  const std::string link = MakeTempDir("link") + "/to-repo";
  // The same folder now has two spellings, so comparing paths as text would wrongly count main as
  // held elsewhere.
  std::filesystem::create_directory_symlink(repo, link);
  auto elsewhere = checkedOutElsewhere(bg(), link).value_or(std::nullopt);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->size(), 1u);
  EXPECT_EQ(elsewhere->count("side"), 1u);
  // On a detached head the two lookups differ: one gives an empty name, the other the word HEAD.
  Sh(repo, "git switch --quiet --detach");
  EXPECT_EQ(currentBranch(bg(), repo), "");
  EXPECT_EQ(branchOf(bg(), repo), "HEAD");
}

TEST(UnbornCheckout, NamesTheLostCommit) {
  const std::string repo = MakeRepo();
  // The commit is noted first, since the branch that names it is deleted next. update-ref deletes
  // even a checked-out branch, which git branch refuses to do.
  const std::string commit = trimSpace(Sh(repo, "git rev-parse HEAD"));
  Sh(repo, "git update-ref -d refs/heads/main");
  EXPECT_EQ(
      unbornCheckout(bg(), repo, "r", "main").message(),
      "The checkout of r (" + repo +
          ") is on main, a branch with no commit (it was deleted while checked out, "
          "by an earlier start or by hand), so git shows every file as new. Put it back with `git update-ref "
          "refs/heads/main " +
          commit + "` there, then start again.");
  // A repository that never had a commit has nothing to put back, so the advice is to commit and
  // not to restore.
  const std::string fresh = MakeTempDir("fresh");
  Sh(fresh, "git init --quiet -b new");
  EXPECT_EQ(
      unbornCheckout(bg(), fresh, "f", "new").message(),
      "The checkout of f is on new, a branch with no commit yet, so it cannot switch branches. Commit on it "
      "first, or switch it to a branch with commits.");
}

}  // namespace
}  // namespace varnel::git
