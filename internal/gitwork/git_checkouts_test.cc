/*
 * Tests who may use a checkout and when, against real git repositories and a Runner with a fake
 * clock. The fixture shares its clock, its thread list and its state store with the Runner, so a
 * test changes one of them and then asks usedBy or lockBusy what follows. Waiting is tested by
 * moving the clock by hand while another thread blocks on the lock. The last tests make and undo
 * real worktrees, with two starts racing and with a start stopped halfway.
 */
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/git/branches.h"
#include "internal/git/run.h"
#include "internal/git/worktree.h"
#include "internal/gitwork/git_work_test.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;

// A thread list the tests fill by hand. A session is alive when it has an entry in dirs and its id
// is not in ended, so {"t3", folder} in dirs makes t3 live and adding "t3" to ended hides it
// again.
struct LiveThreads : Threads {
  std::map<std::string, std::string> dirs;
  std::set<std::string> ended, read_only, busy;
  std::vector<std::string> alive() override {
    std::vector<std::string> out;
    for (const auto& [id, dir] : dirs) {
      if (!ended.contains(id)) out.push_back(id);
    }
    return out;
  }
  bool isAlive(const std::string& id) override { return dirs.contains(id) && !ended.contains(id); }
  void stopAll() override {}
  // Ended sessions stay in this map; usedBy leaves them out because it goes by alive().
  std::map<std::string, std::string> workDirs() override { return dirs; }
  bool readOnly(const std::string& id) override { return read_only.contains(id); }
  bool isBusy(const std::string& id) override { return busy.contains(id); }
};

// Builds a fresh Runner for each test from parts the test can still reach.
class Checkouts : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_ = std::make_shared<LiveThreads>();
    Options o;
    // The Runner gets only a pointer to the clock.
    o.Now = &clock_;
    o.Log = Logger::Memory();
    o.Sessions = threads_;
    state_ = StateStore::Load("");
    // The same store the tests write to, so a project session set there is seen by usedBy at once.
    o.StateStore = state_;
    r_ = Runner::New(std::move(o));
  }
  // Starts lockBusy on another thread and waits until its 10 s timer runs.
  std::thread waiter(const Context& ctx, const std::string& folder, Result<git::Release>* out) {
    // The context and the folder are copied into the thread, but the result is written through the
    // pointer, so the caller must join before reading it and keep it alive until then.
    std::thread t([=, this] { *out = gitOf(*r_).lockBusy(ctx, folder); });
    // Without this wait the clock could be advanced before the timer exists, and the waiter would
    // then sit there for good.
    EXPECT_TRUE(clock_.WaitForPending(1));
    return t;
  }
  // Declared before the Runner, so it is destroyed after it.
  FakeClock clock_;
  std::shared_ptr<LiveThreads> threads_;
  std::shared_ptr<StateStore> state_;
  std::unique_ptr<Runner> r_;
};

// One lock is held throughout, and three waiters in turn meet a different end: time runs out, the
// context is cancelled, the lock comes free.
TEST_F(Checkouts, TheBoundedWaitSaysWhyItGaveUp) {
  const std::string repo = MakeRepo();
  std::filesystem::create_directories(repo + "/sub");
  // A subfolder and ".." in the path still lead to the same checkout, so the waiters on the plain
  // repository path are blocked by this lock.
  Result<git::Release> held = gitOf(*r_).lockBusy(Context::Background(), repo + "/sub/../");
  ASSERT_TRUE(held);

  Result<git::Release> busy = Fail(Error(""));
  std::thread t = waiter(Context::Background(), repo, &busy);
  // Exactly the whole limit is enough to end the wait.
  clock_.Advance(seconds(10));
  t.join();
  ASSERT_FALSE(busy);
  EXPECT_EQ(
      busy.error().message(),
      "The repository is busy: another session is starting, making a worktree or running git there. Try again "
      "in a moment.");

  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<git::Release> stopped = Fail(Error(""));
  std::thread s = waiter(ctx, repo, &stopped);
  // The clock stands still here, so only the cancel can end the wait, and the message has to say
  // so.
  cancel();
  s.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "Stopped while waiting for the repository, which another session was using.");

  // Released within the wait: the waiter gets it.
  Result<git::Release> later = Fail(Error(""));
  std::thread w = waiter(Context::Background(), repo, &later);
  (*held)();
  w.join();
  ASSERT_TRUE(later);
  (*later)();
}

TEST_F(Checkouts, ReservationsKeepOtherSessionsOff) {
  const std::string repo = MakeRepo();
  std::filesystem::create_directories(repo + "/inner");
  // Both folders lie in one checkout. The call succeeds only if it does not wait for a lock it
  // already holds.
  ASSERT_TRUE(gitOf(*r_).holdCheckouts(Context::Background(), "t1", {repo, repo + "/inner"}));
  EXPECT_EQ(gitOf(*r_).usedBy("t2", repo + "/inner"), "t1");
  // The same reservation does not count against the thread that made it.
  EXPECT_EQ(gitOf(*r_).usedBy("t1", repo), "");
  // The locks lasted only across the check.
  Result<git::Release> free = gitOf(*r_).lockBusy(Context::Background(), repo);
  // The reservation of t1 still stands here; it shows in usedBy but does not keep the lock itself
  // taken.
  ASSERT_TRUE(free);
  (*free)();
  gitOf(*r_).release("t1");
  gitOf(*r_).release("t1");  // harmless
  r_->stopStarting("t1");
  EXPECT_EQ(gitOf(*r_).usedBy("t2", repo), "");

  // A live session is found through its folder.
  threads_->dirs = {{"t3", repo + "/inner"}};
  // The session sits in a subfolder and the question is about the root; they match because both
  // have the same checkout key.
  EXPECT_EQ(gitOf(*r_).usedBy("t2", repo), "t3");
  EXPECT_EQ(gitOf(*r_).usedBy("t3", repo), "");
  // Ended and read-only sessions write nothing there.
  threads_->ended = {"t3"};
  EXPECT_EQ(gitOf(*r_).usedBy("t2", repo), "");
  // Made live again, so that the next answer depends on read_only alone.
  threads_->ended = {};
  threads_->read_only = {"t3"};
  EXPECT_EQ(gitOf(*r_).usedBy("t2", repo), "");
  threads_->read_only = {};
  EXPECT_EQ(inUse(repo, "t3").message(),
            "Another session works in " + repo + " (session t3). Switch branches when it is done.");
}

// The session's own folder is a temporary one outside the repository, so it can be found only
// through the repositories in its saved project session.
TEST_F(Checkouts, ProjectSessionsAreSeenThroughTheirRepositories) {
  const std::string repo = MakeRepo();
  std::filesystem::create_directories(repo + "/inner");
  ProjectSession p;
  p.repos = std::map<std::string, std::string>{{"web", repo + "/inner"}};
  state_->setProject("t4", p);
  threads_->dirs = {{"t4", MakeTempDir("session")}};
  EXPECT_EQ(gitOf(*r_).usedBy("t2", repo), "t4");

  // The thread list still does not call t4 read-only; the saved record is what changes the answer.
  p.read_only = true;
  state_->setProject("t4", p);
  EXPECT_EQ(gitOf(*r_).usedBy("t2", repo), "");

  // A start's places reserve their clones' checkouts.
  ASSERT_TRUE(gitOf(*r_).holdCheckouts(Context::Background(), "t5",
                                       std::vector<GitPlace>{{.repo = "web", .name = "web", .clone = repo}}));
  // Reserved for the root, asked for a subfolder: t5 is found by the checkout, not by the path.
  // The read-only t4 does not get in the way.
  EXPECT_EQ(gitOf(*r_).usedBy("t2", repo + "/inner"), "t5");
}

// With b held by the test, the call must fail as a whole and leave nothing behind on a.
TEST_F(Checkouts, HoldingFailsWhenOneCheckoutStaysBusy) {
  const std::string a = MakeRepo("a"), b = MakeRepo("b");
  Result<git::Release> held = gitOf(*r_).lockBusy(Context::Background(), b);
  ASSERT_TRUE(held);
  Status st;
  std::atomic<bool> done{false};
  std::thread t([&] {
    // The order given here does not decide which lock is tried first; lockOrder does.
    st = gitOf(*r_).holdCheckouts(Context::Background(), "t1", {b, a});
    done = true;
  });
  // The free checkout may be taken first; each wait gets its 10 s.
  EXPECT_TRUE(::varnel::testing::WaitUntil([&] {
    // The clock moves only while a timer is running, so an advance is not spent before the wait on
    // b has begun.
    if (clock_.Pending() > 0) clock_.Advance(seconds(10));
    return done.load();
  }));
  t.join();
  // Read only after the join, since the other thread writes st.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("The repository is busy"));
  // No reservation was made, because the failure came before that step.
  EXPECT_EQ(gitOf(*r_).usedBy("t2", a), "");
  Result<git::Release> again = gitOf(*r_).lockBusy(Context::Background(), a);  // not left held
  ASSERT_TRUE(again);
  (*again)();
  (*held)();
}

// Two sessions starting at once in one plain folder: under the checkout
// lock each gets a worktree and a branch of its own, and the undo of one
// leaves the other alone.
TEST_F(Checkouts, TwoSessionsRacingForOneCheckoutGetWorktreesOfTheirOwn) {
  // Takes the name in another case. Both starts ask for "feature", so neither can have it as it
  // is.
  const std::string repo = MakeRepo("plain");
  Sh(repo, "git branch Feature");
  // Sized before the threads start: each writes only its own element, so the vector needs no lock.
  std::vector<Result<git::PlainWorktree>> made(2, Fail(Error("")));
  std::vector<std::thread> starts;
  for (int i = 0; i < 2; ++i) {
    starts.emplace_back([&, i] {
      // The fake clock is not advanced in this test, so the second start waits for the first
      // however long git takes.
      Result<git::Release> held = gitOf(*r_).lockBusy(Context::Background(), repo);
      if (!held) {
        made[i] = Fail(held.error());
        return;
      }
      made[i] = git::addWorktree(Context::Background(), repo, "thread-" + std::to_string(i), "feature", "");
      (*held)();
    });
  }
  for (std::thread& t : starts) t.join();
  ASSERT_TRUE(made[0]) << made[0].error().message();
  ASSERT_TRUE(made[1]) << made[1].error().message();
  // Compared as a set, since either thread may come first: that one gets feature-2 and the other
  // feature-3.
  std::set<std::string> branches = {made[0]->branch, made[1]->branch};
  EXPECT_EQ(branches,
            (std::set<std::string>{"feature-2", "feature-3"}));  // Feature is taken, whatever the case
  EXPECT_NE(made[0]->dir, made[1]->dir);
  EXPECT_EQ(made[0]->dir, *git::realPath(repo) + "/.varnel/worktrees/thread-0");
  EXPECT_EQ(git::currentBranch(Context::Background(), made[1]->dir), made[1]->branch);
  EXPECT_EQ(Sh(repo, "git status --porcelain"), "");  // the worktrees stay out of the person's status
  // Two worktrees were made, yet the exclude line was written once.
  EXPECT_EQ(Sh(repo, "grep -c '^/.varnel/$' .git/info/exclude"), "1\n");

  // The start of thread-0 was stopped: its undo runs even on an ended context.
  auto [stopped, cancel] = WithCancel(Context::Background());
  cancel();
  // The undo is given the branch and the tip that addWorktree returned, so it acts on this start's
  // own work.
  git::dropPlainWorktree(stopped, repo, "thread-0", made[0]->branch, made[0]->tip);
  EXPECT_FALSE(std::filesystem::exists(made[0]->dir));
  EXPECT_EQ(git::isCommit(Context::Background(), repo, "refs/heads/" + made[0]->branch), false);
  EXPECT_TRUE(std::filesystem::exists(made[1]->dir));
  EXPECT_EQ(git::isCommit(Context::Background(), repo, "refs/heads/" + made[1]->branch), true);

  // A session id that is no plain folder name never becomes a path.
  Result<git::PlainWorktree> bad = git::addWorktree(Context::Background(), repo, "../../escape", "x", "");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(std::filesystem::exists(repo + "/escape"));
}

// A stop while the worktree's post-checkout hook runs: git and its hook are
// stopped, and the undo takes the worktree and its branch away again.
TEST_F(Checkouts, AStoppedStartIsUndoneCleanly) {
  // Follows a start that is cancelled while a hook sleeps: the stop, the result addWorktree still
  // gives, and the undo.
  const std::string repo = MakeRepo("plain");
  // The hook makes this file and then sleeps for 300 seconds, so once the file exists the hook is
  // known to be running.
  const std::string flag = MakeTempDir("flag") + "/hook-started";
  ::varnel::testing::Hook(repo, "post-checkout", "touch '" + flag + "'; sleep 300");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Hands the Runner the cancel function for t1, so that stopStarting can end this context.
  r_->setStarting("t1", cancel);
  std::thread stop([&] {
    ::varnel::testing::WaitUntil([&] { return std::filesystem::exists(flag); });
    r_->stopStarting("t1");
  });
  Result<git::PlainWorktree> made = git::addWorktree(ctx, repo, "t1", "work", "");
  stop.join();
  r_->setStarting("t1", nullptr);
  // The stopped hook shows up as a note on a successful result, which still carries the branch and
  // the tip the undo needs.
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->note.ends_with("did not end in time and was stopped (it may still be running)"))
      << made->note;
  // The context is already cancelled here, and the undo has to work all the same.
  gitOf(*r_).dropWorktree(ctx, repo, "t1", made->branch, made->tip);
  EXPECT_FALSE(std::filesystem::exists(made->dir));
  EXPECT_EQ(git::isCommit(Context::Background(), repo, "refs/heads/work"), false);
  // The one entry left is the repository's own folder. grep exits with an error when it counts
  // zero, hence the "|| true".
  EXPECT_EQ(Sh(repo, "git worktree list --porcelain | grep -c '^worktree ' || true"), "1\n");
}

}  // namespace
}  // namespace varnel::runner
