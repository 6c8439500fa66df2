/*
 * These tests switch real repositories in temporary folders and compare both the sentence returned
 * and the state left behind. The shell set-ups build the awkward cases: clashing files, hooks that
 * fail or move HEAD, branches held elsewhere, a branch without a commit and a missing filter.
 * After a refusal they also look at HEAD or the files, since a correct message alone would not
 * show that nothing moved. The last test feeds the small text helpers by hand, without a
 * repository.
 */
#include "internal/git/checkout.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/git/branches.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::Hook;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::ReadFile;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

Result<std::string> switchTo(const std::string& repo, const std::string& branch, bool create = false) {
  return checkout(bg(), repo, CheckoutAsk{.branch = branch, .create = create});
}

// An error and a detached head both read as an empty string, so a comparison with a branch name
// fails for either.
std::string onBranch(const std::string& repo) { return currentBranch(bg(), repo).value_or(""); }
// Messages name a checkout by its folder, so the expected texts are built from the temporary
// folder's own name.
std::string nameOf(const std::string& repo) {
  return std::filesystem::path(*realPath(repo)).filename().string();
}

TEST(Branches, ListsTheCheckoutNewestFirstWithItsChangesAndBase) {
  // The 2030 date puts main and newest ahead of older. Those two share a commit, so their order is
  // not checked, only that older comes last.
  const std::string origin = MakeRepo("origin");
  const std::string clone = MakeTempDir("clone");
  Sh(clone,
     "git clone --quiet '" + origin + "' . && " + std::string(::varnel::testing::kGitIdentity) +
         " && git branch older && GIT_COMMITTER_DATE=2030-01-01T00:00:00 git commit --quiet --allow-empty -m newer && git branch newest"
         " && echo changed > README && echo new > untracked.txt");
  Result<Branches> b = branches(bg(), clone);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->current, "main");
  ASSERT_EQ(b->local.size(), 3u);
  EXPECT_EQ(b->local.back(), "older");
  // One tracked file changed and one untracked file make 2; the untracked one must count.
  EXPECT_EQ(b->changed, 2);
  // git clone records origin's default branch, and the origin/ in front of it has to be gone.
  EXPECT_EQ(b->base, "main");

  Result<Branches> none = branches(bg(), MakeTempDir("plain"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "This folder is not in a git repository, so it has no branches.");
}

// The table holds requests that must leave the checkout on main, whether they are refused or have
// nothing to do.
TEST(Checkout, RefusalsAndLetterCase) {
  const std::string repo = MakeRepo();
  Sh(repo, "git branch Feature");
  struct Case {
    std::string branch;
    bool create;
    std::string error;  // "" for success
  } cases[] = {
      {"  ", false, "Say which branch to switch to."},
      {"nope", false, "There is no branch nope here."},
      {"-x", false, "\"-x\" is not a branch name git accepts. Pick another."},
      {"FEATURE", true,
       "A branch Feature already exists in " + nameOf(repo) +
           " (names that differ only in case are one branch on this Mac). Pick another name, or continue "
           "Feature."},
      {"Main", false, ""},  // already there: nothing happens
  };
  // The cases share one repository and run in order, so a case that moved HEAD would be caught by
  // the check at its own end.
  for (const Case& c : cases) {
    Result<std::string> got = switchTo(repo, c.branch, c.create);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.branch << ": " << got.error().message();
      EXPECT_EQ(*got, "");
    } else {
      ASSERT_FALSE(got) << c.branch;
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(onBranch(repo), "main") << c.branch;
  }
  // Only "Feature" exists: "feature" switches to it.
  ASSERT_TRUE(switchTo(repo, "feature"));
  // HEAD must carry the spelling of the existing ref, although the request was in lower case.
  EXPECT_EQ(onBranch(repo), "Feature");
  ASSERT_TRUE(switchTo(repo, "made", true));
  EXPECT_EQ(onBranch(repo), "made");
}

// The request differs in case from the held branch, and the refusal gives the spelling and folder
// of the other worktree.
TEST(Checkout, ABranchHeldByAnotherWorktreeIsRefused) {
  const std::string repo = MakeRepo();
  const std::string other = MakeTempDir("other") + "/wt";
  Sh(repo, "git worktree add --quiet -b elsewhere '" + other + "'");
  Result<std::string> got = switchTo(repo, "Elsewhere");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "elsewhere is checked out in " + *realPath(other) + ", so it cannot be switched to here.");
  // Making the branch meets the check for existing names first, so the text is about the name and
  // not about the other worktree.
  Result<std::string> made = switchTo(repo, "ELSEWHERE", true);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("A branch elsewhere already exists"))
      << made.error().message();
}

TEST(Checkout, LocalChangesThatClashAreNamedAndKept) {
  const std::string repo = MakeRepo();
  // The target branch tracks its own README and build.log. Back on main, build.log becomes ignored
  // and README gets a local change, so at first only README is in the way.
  Sh(repo,
     "git switch --quiet -c target && echo theirs > README && printf 'x\\n' > build.log && git add -f build.log "
     "README && git commit --quiet -m target && git switch --quiet main && echo 'build.log' > .gitignore && "
     "git add .gitignore && git commit --quiet -m ignore && echo mine > README");
  Result<std::string> got = switchTo(repo, "target");
  ASSERT_FALSE(got);
  // README is not ignored, so stashing is the right advice for it.
  EXPECT_EQ(
      got.error().message(),
      "Files you changed or keep out of git clash with target (README), so git did not switch. Commit or "
      "stash them first. The checkout is on main.");
  EXPECT_EQ(ReadFile(repo + "/README"), "mine\n");

  // An ignored file the target branch tracks is never overwritten.
  Sh(repo, "git checkout --quiet README && echo 'my notes' > build.log");
  got = switchTo(repo, "target");
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().message(),
      "Files you changed or keep out of git clash with target (build.log), so git did not switch. git "
      "ignores them, so git stash does not take them: move build.log away first. The checkout is on main.");
  // The content is checked as well as the message: git by default may replace ignored files during
  // a switch.
  EXPECT_EQ(ReadFile(repo + "/build.log"), "my notes\n");
  EXPECT_EQ(onBranch(repo), "main");
}

TEST(Checkout, HooksThatFailOrMoveHead) {
  const std::string repo = MakeRepo("hooked");
  Sh(repo, "git branch feature");
  // The hook runs after HEAD has moved, so its failure must come back as a success with a note.
  Hook(repo, "post-checkout", "echo 'hook broke' >&2; exit 1");
  Result<std::string> failed = switchTo(repo, "feature");
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(*failed,
            nameOf(repo) + " is on feature, but the repository's post-checkout hook failed: hook broke");
  EXPECT_EQ(onBranch(repo), "feature");

  // This hook succeeds but points HEAD back at feature. git reports a finished switch, and only
  // reading HEAD again shows otherwise.
  Hook(repo, "post-checkout", "git symbolic-ref HEAD refs/heads/feature");
  Result<std::string> moved = switchTo(repo, "main");
  ASSERT_FALSE(moved);
  EXPECT_EQ(
      moved.error().message(),
      "The switch did not stay: after the switch to main, the repository's post-checkout hook left it on "
      "feature. The checkout is on feature.");

  // A new branch stays when the switch after it does not.
  Result<std::string> made = switchTo(repo, "fresh", true);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().ends_with(
      "The checkout is on feature. The new branch fresh was made and is still there."))
      << made.error().message();
  // Asks git directly, so the claim in the message is checked against the repository.
  EXPECT_EQ(isCommit(bg(), repo, "refs/heads/fresh"), true);
}

// With no commit there is nothing to switch from, so an ordinary switch is refused. Making a
// branch still works, because HEAD only takes another name.
TEST(Checkout, ABranchWithNoCommit) {
  const std::string repo = MakeTempDir("unborn");
  Sh(repo, "git init --quiet -b main");
  Result<std::string> got = switchTo(repo, "other");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "The checkout of " + nameOf(repo) +
                " is on main, a branch with no commit yet, so it cannot switch branches. Commit "
                "on it first, or switch it to a branch with commits.");
  ASSERT_TRUE(switchTo(repo, "renamed", true));
  // renamed has no ref yet, so this also shows that the current branch is read from HEAD and not
  // from the list of branches.
  EXPECT_EQ(onBranch(repo), "renamed");
}

TEST(Checkout, AMissingRequiredFilterRefusesTheSwitch) {
  const std::string repo = MakeRepo();
  // The filter is configured last, as adding data.bin with a required filter missing would fail in
  // the set-up itself. Marking it required matters: git passes content through unchanged when an
  // optional filter is missing.
  Sh(repo,
     "git switch --quiet -c assets && echo '*.bin filter=lfs' > .gitattributes && echo pointer > data.bin && "
     "git add . && git commit --quiet -m assets && git switch --quiet main && "
     "git config filter.lfs.process 'git-lfs-missing filter-process' && git config filter.lfs.required true");
  Result<std::string> got = switchTo(repo, "assets");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("This branch needs git-lfs")) << got.error().message();
  // data.bin exists only on the target branch, so the refusal must come from comparing the two
  // branches and not from the files on disk.
  EXPECT_NE(got.error().message().find("data.bin"), std::string::npos);
  EXPECT_EQ(onBranch(repo), "main");
}

TEST(CheckoutParts, SmallHelpers) {
  // The 16 characters are cut to the first 12.
  EXPECT_EQ(headName(Head{.ref = "", .commit = "0123456789abcdef"}), "commit 0123456789ab");
  // Only refs/heads/ is removed; the slash inside the branch name stays.
  EXPECT_EQ(headName(Head{.ref = "refs/heads/x/y"}), "x/y");
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("f" + std::to_string(i));
  EXPECT_EQ(nameSome(twelve), "f0, f1, f2, f3, f4, f5, f6, f7, f8, f9 and 2 more");
  // The line for b is the same on both sides and x is too short to hold a path. That leaves c from
  // the later status, then a, which only the earlier one had.
  EXPECT_EQ(
      *statusDiffer(std::vector<std::string>{" M a", "?? b"}, std::vector<std::string>{"?? b", "M  c", "x"}),
      (std::vector<std::string>{"c", "a"}));
  // An unknown status must not pass for an empty one, even when the other side is empty.
  EXPECT_FALSE(statusDiffer(std::nullopt, std::vector<std::string>{}));
  EXPECT_TRUE(localAttributes(std::vector<std::string>{"?? sub/.gitattributes"}));
  EXPECT_TRUE(localAttributes(std::vector<std::string>{"?? \"odd dir/.gitattributes\""}));
  // The first line is a tracked file and the second only ends in the same letters, so neither
  // counts.
  EXPECT_FALSE(localAttributes(std::vector<std::string>{" M .gitattributes", "?? x.gitattributes"}));
  // The two lines after a tab are the paths. The line starting with Please ends the list, so the
  // advice is not taken for a file.
  Failure f(GitError{.err = Error("exit status 1"),
                     .stderr_text =
                         "error: Your local changes to the following files would be overwritten by "
                         "checkout:\n\ta.txt\n\tb/c.txt\nPlease commit your changes\nAborting"});
  EXPECT_EQ(overwritten(f), (std::vector<std::string>{"a.txt", "b/c.txt"}));
}

}  // namespace
}  // namespace varnel::git
