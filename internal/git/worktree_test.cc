/*
 * Runs the worktree code against real git repositories in temporary folders and checks returned
 * values as well as what separate git and shell calls find afterwards. Hooks and filters planted
 * in a repository make an add fail at a chosen point: before it starts, during the checkout or
 * after it. The failure tests then look at folders and refs, because an undo that removes too much
 * matters as much as one that removes too little.
 */
#include "internal/git/worktree.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/git/branches.h"
#include "internal/git/filters.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::Hook;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

// The full ref name keeps a tag or a remote branch of the same name from counting.
bool hasBranch(const std::string& repo, const std::string& b) {
  return gitRun(bg(), repo, {"rev-parse", "--verify", "--quiet", "refs/heads/" + b}).ok();
}

// Branch, target and base go in twice: as parameters, which the undo works from, and inside the
// git arguments, which git acts on. The two must agree, or the undo would look at the wrong folder
// or branch.
std::expected<Added, Failure> addNew(const std::string& repo, const std::string& target,
                                     const std::string& branch, const std::string& base = "HEAD") {
  return worktreeAdd(bg(), repo, "r", target, branch, base, NewBranch::kYes,
                     {"--quiet", "--no-track", "-b", branch, target, base});
}

TEST(WorktreeAdd, MadeOnANewBranch) {
  const std::string repo = MakeRepo();
  const std::string target = MakeTempDir("wt") + "/s";
  auto added = addNew(repo, target, "s1");
  ASSERT_TRUE(added) << added.error().err.message();
  EXPECT_EQ(added->note, "");
  EXPECT_EQ(added->tip, trimSpace(Sh(repo, "git rev-parse HEAD")));
  EXPECT_TRUE(madeOn(bg(), target, "s1"));
}

TEST(WorktreeAdd, AFailingPostCheckoutHookLeavesTheWorktreeWithANote) {
  const std::string repo = MakeRepo();
  // The hook runs once the files are checked out, so its exit code fails the git command although
  // the worktree is complete.
  Hook(repo, "post-checkout", "echo 'hook broke' >&2; exit 1");
  const std::string target = MakeTempDir("wt") + "/s";
  auto added = addNew(repo, target, "s1");
  ASSERT_TRUE(added) << added.error().err.message();
  EXPECT_EQ(added->note,
            "The worktree of r is made on s1, but the repository's post-checkout hook failed: hook broke");
  EXPECT_TRUE(hasBranch(repo, "s1"));

  // The hook changes a tracked file; a new file would not bring the extra sentence, because the
  // status run leaves untracked files out.
  Hook(repo, "post-checkout", "echo changed >> README; exit 1");
  const std::string target2 = MakeTempDir("wt") + "/s";
  auto changed = addNew(repo, target2, "s2");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->note.ends_with(" (it left changes in the worktree: see git status there)"))
      << changed->note;
}

TEST(WorktreeAdd, AHookStoppedByTheCallersLimitIsNamed) {
  const std::string repo = MakeRepo();
  const std::string flag = MakeTempDir("flag") + "/started";
  // The flag file shows that the hook has begun. Cancelling earlier could stop git before the
  // worktree exists, which would test the undo instead of the note. The long sleep makes sure the
  // hook cannot end by itself first.
  Hook(repo, "post-checkout", "touch '" + flag + "'; sleep 300");
  const std::string target = MakeTempDir("wt") + "/s";
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    ::varnel::testing::WaitUntil([&] { return std::filesystem::exists(flag); });
    cancel();
  });
  // Called directly, because addNew runs on a context that this test could not cancel.
  auto added = worktreeAdd(ctx, repo, "r", target, "s1", "HEAD", NewBranch::kYes,
                           {"--quiet", "--no-track", "-b", "s1", target, "HEAD"});
  // Joined before the first assertion: a failing ASSERT returns at once, and destroying a thread
  // that is still joinable ends the whole program.
  stopper.join();
  ASSERT_TRUE(added) << added.error().err.message();
  EXPECT_TRUE(added->note.ends_with(
      "post-checkout hook did not end in time and was stopped (it may still be running)"))
      << added->note;
}

TEST(WorktreeAdd, AFailedAddUndoesOnlyWhatItMade) {
  const std::string repo = MakeRepo();
  // A target that already holds files: git refuses, and nothing of it goes.
  const std::string full = MakeTempDir("wt");
  WriteFile(full + "/mine.txt", "keep");
  auto refused = addNew(repo, full, "s1");
  ASSERT_FALSE(refused);
  // A filled `git` shows that the refusal came from a git run and not from the filter check ahead
  // of it.
  ASSERT_TRUE(refused.error().git);
  EXPECT_TRUE(std::filesystem::exists(full + "/mine.txt"));
  EXPECT_FALSE(hasBranch(repo, "s1"));

  // A branch that existed before is never deleted.
  Sh(repo, "git branch old");
  // The target is still full, so this add fails as well, but had_branch is true this time and the
  // undo must leave "old" in place.
  EXPECT_FALSE(addNew(repo, full, "old"));
  EXPECT_TRUE(hasBranch(repo, "old"));

  // A base that is no commit fails before anything is made.
  const std::string target = MakeTempDir("wt") + "/s";
  EXPECT_FALSE(addNew(repo, target, "s3", "refs/heads/missing"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Git makes the branch before the checkout that fails; the undo deletes it.
TEST(WorktreeAdd, ABranchMadeByAFailedAddIsDeleted) {
  const std::string repo = MakeRepo();
  // A required filter whose smudge command is `false` makes the checkout fail. It is configured
  // after the commit, since a required filter without a clean command would already make git add
  // fail.
  Sh(repo,
     "echo '*.x filter=bad' > .gitattributes && echo x > a.x && git add . && git commit --quiet -m bad && "
     "git config filter.bad.smudge false && git config filter.bad.required true");
  const std::string target = MakeTempDir("wt") + "/s";
  auto failed = addNew(repo, target, "s9");
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().git);
  EXPECT_FALSE(hasBranch(repo, "s9"));
  EXPECT_FALSE(std::filesystem::exists(target));
  // One record left, the clone's own, shows that git has forgotten the worktree too and not just
  // lost its folder. `|| true` hides grep's exit code when it counts 0.
  EXPECT_EQ(Sh(repo, "git worktree list --porcelain | grep -c '^worktree ' || true"), "1\n");
}

TEST(WorktreeAdd, AFilterRefusalComesFirstAndUnchanged) {
  const std::string repo = MakeRepo();
  Sh(repo,
     "echo '*.bin filter=lfs' > .gitattributes && echo x > a.bin && git add . && git commit --quiet -m lfs && "
     "git config filter.lfs.smudge 'git-lfs smudge %f' && git config filter.lfs.required true");
  const std::string target = MakeTempDir("wt") + "/s";
  auto refused = addNew(repo, target, "s1");
  ASSERT_FALSE(refused);
  // existingWorktree and addWorktree test for this same sentinel to pass the refusal on in its own
  // words, so worktreeAdd must not wrap it beyond recognition.
  EXPECT_TRUE(Is(refused.error().err, kFilterRefusal));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(hasBranch(repo, "s1"));
}

TEST(ExistingWorktree, LocalSpellingAndOriginsBranches) {
  const std::string origin = MakeRepo("origin");
  // "remote-only" will exist in the clone only as origin's branch, while "feature" gets a local
  // one as well, so both ways through the lookup are taken.
  Sh(origin, "git branch remote-only && git branch feature");
  const std::string clone = MakeTempDir("clone");
  Sh(clone, "git clone --quiet '" + origin + "' . && git branch feature origin/feature");

  Result<Continued> local = existingWorktree(bg(), clone, "r", MakeTempDir("wt") + "/a", "Feature");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->branch, "feature");
  EXPECT_FALSE(local->made_branch);
  // No branch was made, so there is no tip; dropBranch given this value would leave "feature"
  // alone.
  EXPECT_EQ(local->tip, "");

  // Relies on the step before: the worktree "/a" still holds "feature", and the new target "/b"
  // does not help.
  Result<Continued> again = existingWorktree(bg(), clone, "r", MakeTempDir("wt") + "/b", "feature");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("feature is already checked out in "))
      << again.error().message();

  Result<Continued> itself = existingWorktree(bg(), clone, "r", MakeTempDir("wt") + "/c", "main");
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().message(),
            "main is checked out in " + clone +
                " itself. Work there without a new worktree, or pick another branch.");

  Result<Continued> remote = existingWorktree(bg(), clone, "r", MakeTempDir("wt") + "/d", "remote-only");
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_TRUE(remote->made_branch);
  // This entry comes from --track, so the new local branch knows its upstream.
  EXPECT_EQ(trimSpace(Sh(clone, "git config branch.remote-only.merge")), "refs/heads/remote-only");

  EXPECT_EQ(existingWorktree(bg(), clone, "r", MakeTempDir("wt") + "/e", "nowhere").error().message(),
            "r has no branch nowhere. Pick another branch to work on.");
}

TEST(DropBranch, OnlyAtItsTipAndWhenNotCheckedOut) {
  const std::string repo = MakeRepo();
  const std::string tip = trimSpace(Sh(repo, "git rev-parse HEAD"));
  // All the branches start at the same commit, so a tip that matches cannot by itself explain why
  // one goes and another stays.
  Sh(repo, "git branch gone && git config branch.gone.remote origin && git branch moved && git branch kept");
  dropBranch(bg(), repo, "gone", tip, "");
  EXPECT_FALSE(hasBranch(repo, "gone"));
  // The tracking entry goes with the branch; a later branch of that name would otherwise inherit
  // it.
  EXPECT_EQ(Sh(repo, "git config --get branch.gone.remote || true"), "");
  // With an empty tip nothing may be deleted, though the branch is free.
  dropBranch(bg(), repo, "kept", "", "");
  EXPECT_TRUE(hasBranch(repo, "kept"));
  // The tip matches here; being checked out in the repository itself is what saves "main".
  dropBranch(bg(), repo, "main", tip, "");
  EXPECT_TRUE(hasBranch(repo, "main"));
  // "moved" gains a commit, then main is checked out again, so the old tip is the one thing left
  // that can protect it.
  Sh(repo, "git switch --quiet moved && git commit --quiet --allow-empty -m on && git switch --quiet main");
  dropBranch(bg(), repo, "moved", tip, "");
  EXPECT_TRUE(hasBranch(repo, "moved"));
}

TEST(EmptyOrAbsent, Cases) {
  const std::string dir = MakeTempDir("e");
  EXPECT_TRUE(emptyOrAbsent(dir));
  EXPECT_TRUE(emptyOrAbsent(dir + "/missing"));
  WriteFile(dir + "/f", "x");
  EXPECT_FALSE(emptyOrAbsent(dir));
}

TEST(ExcludeVarnel, AppendsOneBlockAfterALineBreak) {
  const std::string repo = MakeRepo();
  // printf writes no line break, so the block must bring its own to keep "*.tmp" a line by itself.
  Sh(repo, "printf '*.tmp' > .git/info/exclude");
  ASSERT_TRUE(excludeVarnel(bg(), repo));
  EXPECT_EQ(Sh(repo, "cat .git/info/exclude"), "*.tmp\n# Varnel's worktrees\n/.varnel/\n");
  // Spaces around the line do not count, and the unchanged file proves that no second block was
  // added.
  Sh(repo, "printf '  /.varnel/  \n' > .git/info/exclude");
  ASSERT_TRUE(excludeVarnel(bg(), repo));
  EXPECT_EQ(Sh(repo, "cat .git/info/exclude"), "  /.varnel/  \n");
  // Without the info folder both it and the file have to be made, and no empty line may come
  // first.
  Sh(repo, "rm -r .git/info");
  ASSERT_TRUE(excludeVarnel(bg(), repo));
  EXPECT_EQ(Sh(repo, "cat .git/info/exclude"), "# Varnel's worktrees\n/.varnel/\n");
}

}  // namespace
}  // namespace varnel::git
