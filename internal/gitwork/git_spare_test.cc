/*
 * Checks taking and refilling spare worktrees on a real repository, with the free functions called
 * directly instead of through a runner. The fixture keeps one clone, one project folder and one
 * set of refill settings, and its refill helper waits for the background task so that the checks
 * see a finished state. The first test follows a slot through two starts; the second goes through
 * the cases where no spare is handed over or made.
 */
#include "internal/gitwork/git_spare.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/git/branches.h"
#include "internal/git/run.h"
#include "internal/git/space.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using ::varnel::testing::bg;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::ReadFile;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

class Spare : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths are resolved up front because the tests compare them with what git prints, and a
    // temporary folder may lie behind a link.
    clone_ = *git::realPath(MakeRepo("app"));
    project_ = *git::realPath(MakeTempDir("proj"));
    spares_ = Spares{.on = true,
                     .locks = std::make_shared<git::CopyLocks>(),
                     .workers = std::make_shared<Workers>(),
                     .log = log_};
  }
  // The start makes the session folder before its worktrees.
  std::string target(const std::string& id) {
    // Creates the session folder but not "web", so the returned path is free for a worktree.
    // Repeated calls with one id are harmless.
    fs::create_directories(project_ + "/.sessions/" + id);
    return project_ + "/.sessions/" + id + "/web";
  }
  std::string spare() { return project_ + "/.sessions/.spare/web"; }
  void refill(const std::string& t, const std::string& base = "main") {
    refillSpare(spares_, clone_, t, base);
    // The refill returns before its work is done; joining makes the result visible to the caller.
    ASSERT_TRUE(spares_.workers->JoinAll());
  }
  std::optional<std::string> take(const std::string& t, const std::string& branch,
                                  const std::string& base = "main") {
    return takeSpare(bg(), *spares_.locks, clone_, t, branch, base);
  }

  std::shared_ptr<Logger> log_ = Logger::Memory();
  std::string clone_, project_;
  Spares spares_;
};

TEST_F(Spare, TheSecondStartOfASlotTakesTheSpareTheFirstLeft) {
  EXPECT_EQ(spareFor("/p/.sessions/ab12cd34/web"), "/p/.sessions/.spare/web");
  const std::string first = target("aaaa");
  EXPECT_FALSE(take(first, "b1"));  // no spare yet: the usual way
  Sh(clone_, "git worktree add --quiet -b b1 '" + first + "' main");
  refill(first);
  ASSERT_TRUE(git::linkedWorktree(spare()));

  // The base moves on after the spare was made, so the spare is one commit behind and the take has
  // to catch up with main.
  Sh(clone_, std::string(testing::kGitIdentity) + " && echo two > README && git commit --quiet -am two");
  const std::string head = git::trimSpace(Sh(clone_, "git rev-parse main"));
  WriteFile(spare() + "/scratch.txt", "untracked\n");  // moves along with the spare
  const std::string second = target("bbbb");
  std::optional<std::string> tip = take(second, "b2");
  ASSERT_TRUE(tip);
  EXPECT_EQ(*tip, head);
  EXPECT_EQ(git::currentBranch(bg(), second), "b2");
  EXPECT_EQ(ReadFile(second + "/README"), "two\n");
  EXPECT_EQ(ReadFile(second + "/scratch.txt"), "untracked\n");
  // The spare is moved, not copied, so its place is empty until the next refill.
  EXPECT_FALSE(fs::exists(spare()));
  // Both sessions share the slot "web", so refilling for the second target fills the same spare
  // path as the first.
  refill(second);
  EXPECT_TRUE(git::linkedWorktree(spare()));
}

TEST_F(Spare, ASpareThatCannotServeIsDroppedOrLeftAndTheStartFallsBack) {
  const std::string first = target("aaaa");
  Sh(clone_, "git worktree add --quiet -b b1 '" + first + "' main");
  refill(first);
  // A base that does not resolve leaves the spare in place.
  EXPECT_FALSE(take(target("bbbb"), "b2", "nope"));
  EXPECT_TRUE(git::linkedWorktree(spare()));
  // A branch that cannot be made removes the moved spare.
  EXPECT_FALSE(take(target("bbbb"), "b1"));
  // Branch b1 already exists, so the failure comes after the move: both the target and the spare's
  // old place must be empty.
  EXPECT_FALSE(fs::exists(target("bbbb")));
  EXPECT_FALSE(fs::exists(spare()));
  // A changed tracked file drops the spare.
  refill(first);
  // README is tracked, unlike scratch.txt in the test above, so this edit makes the status check
  // fail.
  WriteFile(spare() + "/README", "edited\n");
  EXPECT_FALSE(take(target("cccc"), "b3"));
  EXPECT_FALSE(fs::exists(spare()));
  // The worktree must also be gone from git's own records, not just from the disk.
  EXPECT_EQ(Sh(clone_, "git worktree list --porcelain").find(spare()), std::string::npos);

  // A refill that fails leaves nothing behind.
  refill(first, "no-such-base");
  EXPECT_FALSE(fs::exists(spare()));
  EXPECT_EQ(Sh(clone_, "git worktree list --porcelain").find(spare()), std::string::npos);
  EXPECT_TRUE(log_->Has("runner: the next session's worktree could not be made ahead"));

  // Something else at the spare's place is neither taken nor replaced.
  fs::create_directories(spare());
  WriteFile(spare() + "/mine", "x\n");
  // A plain folder is not a linked worktree, so the take gives up before any step that removes
  // something, and the refill sees the place as occupied.
  EXPECT_FALSE(take(target("dddd"), "b4"));
  refill(first);
  EXPECT_EQ(ReadFile(spare() + "/mine"), "x\n");
  EXPECT_FALSE(git::linkedWorktree(spare()));

  // Off: no refill.
  fs::remove_all(spare());
  // The place was cleared just before, so a spare found afterwards could only come from this
  // refill.
  spares_.on = false;
  refill(first);
  EXPECT_FALSE(fs::exists(spare()));
}

}  // namespace
}  // namespace varnel::runner
