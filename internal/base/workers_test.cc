#include "internal/base/workers.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/queue.h"
#include "testing/support.h"

namespace varnel {
namespace {

TEST(Workers, RunCountReapAndJoin) {
  Workers w;
  Latch go;
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(w.Start([&, held] {
      (void)go.Wait(Context::Background());  // without a context it ends only closed
      ran.fetch_add(1);
    }));
  }
  EXPECT_EQ(w.Count(), 8u);
  go.Close();
  EXPECT_TRUE(w.JoinAll());
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(w.Count(), 0u);
  // What the workers captured is gone once they count as finished.
  EXPECT_EQ(held.use_count(), 1);

  // Finished workers are reaped; the set keeps working.
  ASSERT_TRUE(w.Start([&] { ran.fetch_add(1); }));
  ASSERT_TRUE(testing::WaitUntil([&] { return w.Count() == 0; }));
  w.Reap();
  EXPECT_TRUE(w.JoinAll(seconds(0)));
  EXPECT_EQ(ran.load(), 9);
}

// A worker that ignores the bound is left behind; it reaches only what it
// shares, so it may end after the Workers has gone.
TEST(Workers, BoundedJoinLeavesAStuckWorkerBehind) {
  FakeClock clock;
  auto release = std::make_shared<Latch>();
  auto ended = std::make_shared<Latch>();
  auto w = std::make_unique<Workers>();
  ASSERT_TRUE(w->Start([release, ended] {
    (void)release->Wait(Context::Background());  // ends only closed
    ended->Close();
  }));
  std::atomic<int> joined{-1};
  std::thread joiner([&] { joined = w->JoinAll(seconds(2), clock) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(seconds(1));
  EXPECT_FALSE(testing::WaitUntil([&] { return joined.load() >= 0; }, milliseconds(50)));
  clock.Advance(seconds(1));
  joiner.join();
  EXPECT_EQ(joined.load(), 0);
  w.reset();
  release->Close();
  EXPECT_TRUE(ended->Wait(WithTimeout(Context::Background(), seconds(30)).first));
}

// Runs in a child: a user bound by RLIMIT_NPROC, with no room for a thread.
[[noreturn]] void startWithNoRoom() {
  if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
  const rlimit one{1, 1};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(4);
  Workers w;
  std::atomic<bool> ran{false};
  Status st = w.Start([&] { ran = true; });
  const bool failed = !st && st.error().message().starts_with("workers: start a thread");
  ::_exit(failed && !ran.load() ? 0 : 5);
}

// A refused thread is a failed Start, not an abort. Threads count against
// RLIMIT_NPROC, which binds only users without the right to pass it.
// Workers that all end with no Start or Reap after them leave at most one
// thread unjoined: each one that ends joins those that ended before it, so
// their stacks do not stay mapped until the set is next used.
TEST(Workers, EndedWorkersAreJoinedWithoutANewStart) {
  Workers w;
  Latch go;
  constexpr int kWorkers = 64;
  for (int i = 0; i < kWorkers; ++i) {
    ASSERT_TRUE(w.Start([&] { (void)go.Wait(Context::Background()); }));
  }
  go.Close();
  ASSERT_TRUE(testing::WaitUntil([&] { return w.Count() == 0; }));
  EXPECT_LE(w.Unjoined(), 1u);
  w.Reap();
  EXPECT_EQ(w.Unjoined(), 0u);
  EXPECT_TRUE(w.JoinAll(seconds(0)));
}

TEST(Workers, ARefusedThreadFailsTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startWithNoRoom(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace varnel
