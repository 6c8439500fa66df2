// A folder session's changes moved into a worktree of its own, kept under a
// ref and taken out of the folder, or left there when they must stay.
#include "internal/devicemove/moved.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/git/run.h"
#include "testing/git_repo.h"

namespace varnel::devicemove {
namespace {

namespace fs = std::filesystem;
using testing::bg;
using ::testing::ElementsAre;
using testing::Sh;

constexpr char kThread[] = "thread-move-1";

// Drops the newline that git prints after an id or a name, so two outputs compare by their text.
std::string trimmed(const std::string& s) { return git::trimSpace(s); }

// A repository with a staged new file, an unstaged edit and an untracked
// file, and its folder "app" that the session works in.
std::string busyRepo() {
  const std::string repo = testing::MakeRepo("moving");
  // "app" is committed first, so the session's folder also exists in a worktree checked out from
  // HEAD. The README edit below lies outside it, which shows that the whole checkout's changes
  // travel.
  Sh(repo, "mkdir app && echo keep > app/keep.txt && git add app && git commit --quiet -m app");
  Sh(repo,
     "echo new > app/staged.txt && git add app/staged.txt && echo edited >> README && "
     "echo loose > app/untracked.txt");
  return repo;
}

// Lists untracked files one by one instead of folding them into their folder. The output stays
// untrimmed, as the leading space of " M" is part of the status.
std::string statusOf(const std::string& dir) {
  return Sh(dir, "git status --porcelain=v1 --untracked-files=all");
}

// What moveFiles returned, and the progress lines it told, in order.
struct Moved {
  Result<MovedFiles> got;
  std::vector<std::string> notes;
};

Moved moveOf(const std::string& repo, MoveWorktree move, Worker worker = Worker::kEnded) {
  Moved m;
  m.got = moveFiles(
      bg(), [&](const std::string& t) { m.notes.push_back(t); }, kThread, repo + "/app", repo, move, worker);
  return m;
}

TEST(MoveFiles, CarriesEveryKindOfChangeKeepsThemUnderARefAndCleansTheFolder) {
  const std::string repo = busyRepo();
  // Taken before the move, since afterwards the folder is clean and a snapshot would give another
  // tree.
  const std::string tree = git::snapshotOf(bg(), repo)->tree;
  auto m = moveOf(repo, {.branch = "work"});
  ASSERT_TRUE(m.got) << m.got.error().message();
  const std::string wt = repo + "/.varnel/worktrees/" + kThread;
  // The answer names the session folder's place inside the worktree, not the worktree's top, and
  // with links resolved.
  EXPECT_EQ(m.got->dir, fs::canonical(wt + "/app").string());
  EXPECT_EQ(m.got->branch, "work");
  // README, app/staged.txt and app/untracked.txt.
  EXPECT_EQ(m.got->files, 3);
  EXPECT_EQ(m.got->saved, "refs/varnel/moved/work");
  EXPECT_TRUE(m.notes.empty());
  // In the worktree: all three, none staged.
  EXPECT_EQ(statusOf(wt), " M README\n?? app/staged.txt\n?? app/untracked.txt\n");
  EXPECT_EQ(trimmed(Sh(wt, "git branch --show-current")), "work");
  // The folder is back at HEAD; the ref keeps the changes on HEAD.
  EXPECT_EQ(statusOf(repo), "");
  // A hard reset alone would leave this untracked file, so its absence shows that cleanMoved
  // removed it by name.
  EXPECT_FALSE(fs::exists(repo + "/app/untracked.txt"));
  // ^{tree} peels the keeping commit to its tree, which has to be the very one snapshotted above;
  // the plain ^ below names its parent.
  EXPECT_EQ(trimmed(Sh(repo, "git rev-parse refs/varnel/moved/work^{tree}")), tree);
  EXPECT_EQ(trimmed(Sh(repo, "git rev-parse refs/varnel/moved/work^")),
            trimmed(Sh(repo, "git rev-parse HEAD")));
  EXPECT_EQ(trimmed(Sh(repo, "git log -1 --format='%an <%ae> %cn|%s' refs/varnel/moved/work")),
            "Varnel <moves@varnel.invalid> Varnel|Varnel: uncommitted changes moved to the worktree on work");
}

// Both cases leave the folder untouched and save nothing, but they differ in what is told: a wish
// to keep is silent, a worker still running brings one note.
TEST(MoveFiles, TheFolderKeepsItsChangesWhenAskedOrWhileTheAgentStillRuns) {
  {
    SCOPED_TRACE("keep");
    const std::string repo = busyRepo();
    const std::string before = statusOf(repo);
    auto m = moveOf(repo, {.branch = "work", .keep = true});
    ASSERT_TRUE(m.got) << m.got.error().message();
    EXPECT_EQ(m.got->saved, "");
    EXPECT_EQ(statusOf(repo), before);
    EXPECT_TRUE(m.notes.empty());
  }
  {
    SCOPED_TRACE("the worker did not end");
    const std::string repo = busyRepo();
    const std::string before = statusOf(repo);
    auto m = moveOf(repo, {.branch = "work"}, Worker::kRunning);
    ASSERT_TRUE(m.got) << m.got.error().message();
    EXPECT_EQ(m.got->saved, "");
    EXPECT_EQ(m.got->files, 3);
    EXPECT_EQ(statusOf(repo), before);
    // The worktree still gets every change, because the worker's state is looked at only after the
    // arrival check.
    EXPECT_EQ(statusOf(repo + "/.varnel/worktrees/" + kThread),
              " M README\n?? app/staged.txt\n?? app/untracked.txt\n");
    // moveFiles returned before saveMoved, so no ref was made.
    EXPECT_EQ(Sh(repo, "git for-each-ref refs/varnel/moved"), "");
    EXPECT_THAT(m.notes,
                ElementsAre("The agent was still running, so the folder's changes stay there too. They "
                            "are also in the new worktree."));
  }
}

TEST(MoveFiles, AFolderWithoutChangesAndAWishGitRefuses) {
  const std::string repo = testing::MakeRepo("clean");
  Sh(repo, "mkdir app && echo a > app/a && git add app && git commit --quiet -m app");
  auto m = moveOf(repo, {.branch = "work"});
  ASSERT_TRUE(m.got) << m.got.error().message();
  // Nothing to carry still gives a worktree; moveFiles returns right after making it.
  EXPECT_EQ(m.got->files, 0);
  EXPECT_EQ(m.got->saved, "");
  EXPECT_EQ(statusOf(repo), "");
  EXPECT_TRUE(fs::exists(repo + "/.varnel/worktrees/" + std::string(kThread) + "/app/a"));

  const std::string other = busyRepo();
  // Git forbids ".." in branch names, so the worktree cannot be added and the move fails as a
  // whole.
  auto bad = moveOf(other, {.branch = "a..b"});
  ASSERT_FALSE(bad.got);
  EXPECT_EQ(bad.got.error().message(), "\"a..b\" is not a branch name git accepts. Pick another.");
  EXPECT_FALSE(fs::exists(other + "/.varnel/worktrees/" + std::string(kThread)));
}

TEST(MoveFiles, AKeepingCommitThatCannotBeMadeLeavesTheFolderAlone) {
  const std::string repo = busyRepo();
  const std::string before = statusOf(repo);
  // A ref folder where the keeping ref must go makes update-ref fail.
  Sh(repo, "git update-ref refs/varnel/moved/work/x HEAD");
  auto m = moveOf(repo, {.branch = "work"});
  // Still a success: the changes reached the worktree, and only the cleaning of the folder was
  // given up.
  ASSERT_TRUE(m.got) << m.got.error().message();
  EXPECT_EQ(m.got->saved, "");
  EXPECT_EQ(statusOf(repo), before);
  ASSERT_EQ(m.notes.size(), 1u);
  // Only the start is compared, as the rest is git's own wording.
  EXPECT_THAT(m.notes[0], ::testing::StartsWith("The changes were copied to the new worktree but stay in the "
                                                "folder too: they could not be kept: "));
}

}  // namespace
}  // namespace varnel::devicemove
