/*
 * Checks the keeper on two levels. The first tests drive it with a fake clock and a start function
 * that only counts, so grace periods pass without waiting and each hold's start and end can be
 * read as a number. The later ones start real child processes through StartBlock and Hold with a
 * stub script, and look in /proc to see whether the child runs, has ended or has been reaped. A
 * concurrency test in between mixes requests and clock steps from several threads.
 */
#include "desktop/internal/awake/keeper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::desktop::awake {
namespace {

// Counts the holds a keeper starts and ends.
struct Holds {
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<bool> refuse{false};

  // The functions handed out keep a pointer to this object, so it must outlive the keeper that
  // holds them.
  StartFunc start() {
    return [this]() -> Result<StopFunc> {
      if (refuse) return Failf("no such tool");
      ++started;
      return StopFunc([this] { ++stopped; });
    };
  }
  // Reads two counters one after the other, so the difference is exact only while no other thread
  // uses the keeper.
  int held() const { return started - stopped; }
};

// The order of the fields matters: keeper_ comes last and so is destroyed first. Its destructor
// closes it, which may still call a stop function that counts in holds_ and stop a timer of
// clock_.
class KeeperTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  Holds holds_;
  std::shared_ptr<Logger> log_ = Logger::Memory();
  Keeper keeper_{holds_.start(), kGrace, log_, clock_};
};

TEST_F(KeeperTest, OneHoldHoweverOftenAsked) {
  keeper_.Set(true);
  keeper_.Set(true);
  EXPECT_EQ(holds_.started, 1);
  EXPECT_EQ(holds_.held(), 1);
}

TEST_F(KeeperTest, AskingAgainWithinTheGraceKeepsTheSameHold) {
  keeper_.Set(true);
  keeper_.Set(false);
  clock_.Advance(seconds(30));
  keeper_.Set(true);
  // The second request cancels the timer itself, so nothing is left pending, and the five minutes
  // below pass far beyond the 60 s grace without an end.
  EXPECT_EQ(clock_.Pending(), 0u);
  clock_.Advance(minutes(5));
  EXPECT_EQ(holds_.started, 1);
  EXPECT_EQ(holds_.stopped, 0);
}

TEST_F(KeeperTest, ReleaseComesOneGraceAfterTheFirstLetGo) {
  keeper_.Set(true);
  keeper_.Set(false);
  clock_.Advance(seconds(10));
  keeper_.Set(false);  // does not push the release back
  // 10 + 49 = 59 s after the first let-go, one second short of the grace. Had the second let-go
  // restarted the grace, the release would come at 70 s and the check at 60 s would fail.
  clock_.Advance(seconds(49));
  EXPECT_EQ(holds_.stopped, 0);
  clock_.Advance(seconds(1));
  EXPECT_EQ(holds_.stopped, 1);
  EXPECT_EQ(clock_.Pending(), 0u);
  keeper_.Set(true);  // a new request after the release starts a new hold
  EXPECT_EQ(holds_.started, 2);
}

TEST_F(KeeperTest, LettingGoWithoutAHoldSchedulesNothing) {
  keeper_.Set(false);
  EXPECT_EQ(clock_.Pending(), 0u);
  EXPECT_EQ(holds_.started, 0);
}

TEST_F(KeeperTest, OffEndsAtOnceAndTheScheduledReleaseDoesNothing) {
  keeper_.Set(true);
  keeper_.Set(false);
  keeper_.Off();
  EXPECT_EQ(holds_.stopped, 1);
  keeper_.Set(true);
  clock_.Advance(minutes(2));  // the old release must not end the new hold
  EXPECT_EQ(holds_.started, 2);
  EXPECT_EQ(holds_.stopped, 1);
}

TEST_F(KeeperTest, ClosedKeeperTakesNoHold) {
  keeper_.Set(true);
  keeper_.Close();
  EXPECT_EQ(holds_.stopped, 1);
  keeper_.Set(true);
  keeper_.Set(false);
  EXPECT_EQ(holds_.started, 1);
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(KeeperTest, StartFailureWarnsAndTheNextRequestTriesAgain) {
  holds_.refuse = true;
  keeper_.Set(true);
  EXPECT_TRUE(log_->Has("desktop: the computer could not be kept awake"));
  EXPECT_EQ(holds_.held(), 0);
  keeper_.Set(false);  // no hold: nothing to schedule
  EXPECT_EQ(clock_.Pending(), 0u);
  // The failure left no trace in the keeper, neither a hold nor a closed state, so the next
  // request calls the start function again.
  holds_.refuse = false;
  keeper_.Set(true);
  EXPECT_EQ(holds_.held(), 1);
}

TEST(KeeperConcurrency, ManyWorkersEndWithAtMostOneHold) {
  FakeClock clock;
  Holds holds;
  Keeper keeper(holds.start(), kGrace, Logger::Memory(), clock);
  // Declared after the keeper, so that even on an early exit the threads are joined before the
  // keeper goes.
  std::vector<std::jthread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i) {
        // Two requests for each let-go, shifted by worker: worker 0 lets go at i = 0, 3, 6 and
        // worker 1 at i = 2, 5, 8, so the calls of different workers contradict each other.
        keeper.Set((i + w) % 3 != 0);
        // 61 s is more than the grace, so a release scheduled before this step falls due and runs
        // among the other workers' calls.
        if (i % 50 == 0) clock.Advance(seconds(61));
      }
    });
  }
  // Destroying the jthreads joins them, so the counters below are at rest. Whether a hold is left
  // depends on which call came last, hence the range 0 to 1.
  workers.clear();
  EXPECT_LE(holds.held(), 1);
  EXPECT_GE(holds.held(), 0);
  keeper.Close();
  EXPECT_EQ(holds.held(), 0);
}

// The stand-in caffeinate records "<pid> <arguments>" per run.
class AwakeStandIn : public ::testing::Test {
 protected:
  // The variable must be set before a hold starts, since the child takes its environment from this
  // process. A new directory per test keeps the runs of other tests out of the count.
  void SetUp() override {
    record_ = testing::MakeTempDir("awake") + "/runs";
    setenv("VARNEL_CAFFEINATE_RECORD", record_.c_str(), 1);
  }
  void TearDown() override { unsetenv("VARNEL_CAFFEINATE_RECORD"); }

  // Gives an empty list while the file does not exist yet, so a test can poll it until the child
  // has written its line.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // stol stops at the first character that is no digit, so "123 -i -w 45" gives 123.
  static pid_t pidOf(const std::string& run) { return static_cast<pid_t>(std::stol(run)); }
  // Gone, or ended and waiting to be reaped.
  static bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may itself hold a ")", so the last one is searched. In "12 (a) b) Z
    // 1" the state letter stands two characters after it.
    size_t paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
  }
  static bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

  std::string stub_ = testing::SourceDir() + "/testing/stubs/caffeinate";
  std::string record_;
};

TEST_F(AwakeStandIn, KeeperRunsTheToolTiedToThisProcessAndReapsIt) {
  FakeClock clock;
  Keeper keeper(StartBlock(stub_), kGrace, Logger::Memory(), clock);
  keeper.Set(true);
  keeper.Set(true);
  ASSERT_TRUE(testing::WaitUntil([&] { return runs().size() == 1; }));
  std::string run = runs()[0];
  EXPECT_EQ(run.substr(run.find(' ') + 1), "-i -w " + std::to_string(getpid()));
  pid_t pid = pidOf(run);
  EXPECT_FALSE(ended(pid));

  keeper.Set(false);
  clock.Advance(seconds(59));
  EXPECT_FALSE(ended(pid));
  clock.Advance(seconds(1));
  // Asks for gone, not ended: the stop function waits for the child before Advance returns, so not
  // even a zombie may be left.
  EXPECT_TRUE(gone(pid)) << "the release kills and reaps the tool";
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(AwakeStandIn, ToolEndsByItselfWhenTheWatchedProcessEnds) {
  ProcessOptions core;
  core.argv = {"sleep", "1000"};
  auto sleeper = Process::Start(Context::Background(), core);
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  auto stop = Hold({stub_, "-i", "-w", std::to_string((*sleeper)->Pid())});
  ASSERT_TRUE(stop) << stop.error().message();
  ASSERT_TRUE(testing::WaitUntil([&] { return runs().size() == 1; }));
  pid_t pid = pidOf(runs()[0]);

  (*sleeper)->KillGroup();
  // A killed child keeps its pid as a zombie until its parent waits for it, so the sleeper is
  // reaped here to make its pid really disappear.
  ASSERT_TRUE((*sleeper)->Wait());
  // Only ended can hold here: the tool is this process's child too, and nobody has waited for it
  // yet.
  EXPECT_TRUE(testing::WaitUntil([&] { return ended(pid); }));
  (*stop)();  // killing and reaping an ended hold is fine
  EXPECT_TRUE(gone(pid));
}

TEST(AwakeHold, MissingToolIsAStartError) {
  auto stop = Hold({"/nonexistent/caffeinate", "-i"});
  EXPECT_FALSE(stop);
}

}  // namespace
}  // namespace varnel::desktop::awake
