/*
 * Checks timers and sleeps on both clocks. The fake clock is moved by hand, so its results are
 * exact; the real clock is checked only for the order of events. Sleeping threads are joined
 * before their results are read.
 */
#include "internal/base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace varnel {
namespace {

TEST(Clock, FakeTimersFireInOrderInsideAdvance) {
  FakeClock clock;
  const MonoTime start = clock.Now();
  const WallTime wall = clock.Wall();
  std::vector<int> fired;
  std::unique_ptr<Timer> nested;
  auto t3 = clock.AfterFunc(seconds(3), [&] { fired.push_back(3); });
  auto t1 = clock.AfterFunc(seconds(1), [&] {
    fired.push_back(1);
    // A timer set while firing that falls inside the same advance fires too.
    nested = clock.AfterFunc(milliseconds(500), [&] { fired.push_back(15); });
  });
  auto t2 = clock.AfterFunc(seconds(2), [&] { fired.push_back(2); });
  EXPECT_EQ(clock.Pending(), 3u);
  EXPECT_EQ(clock.NextIn(), seconds(1));
  EXPECT_TRUE(t2->Stop());
  EXPECT_FALSE(t2->Stop());
  // Reaches 1 s, where the first timer sets one for 1.5 s, still within the 2 s target. The
  // stopped timer stays silent and the 3 s one waits.
  clock.Advance(seconds(2));
  EXPECT_EQ(fired, (std::vector<int>{1, 15}));
  EXPECT_EQ(clock.Now() - start, seconds(2));
  EXPECT_EQ(clock.Wall() - wall, seconds(2));
  clock.Advance(seconds(1));
  EXPECT_EQ(fired, (std::vector<int>{1, 15, 3}));
  EXPECT_FALSE(t3->Stop()) << "stop after firing";
  EXPECT_EQ(clock.NextIn(), Duration(-1));
}

TEST(Clock, SleepOnFakeClockAndContext) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] { woke = clock.Sleep(Context::Background(), seconds(30)); });
  // Advancing before the sleeper has set its timer would put its due time 30 s past the new time,
  // and join would hang.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(seconds(30));
  sleeper.join();
  EXPECT_TRUE(woke);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> result{true};
  std::thread cut([&] { result = clock.Sleep(ctx, hours(1)); });
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  cut.join();
  EXPECT_FALSE(result) << "a context that ends cuts the sleep short";
  // Sleep stops its own timer when the context cuts it short.
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Clock, RealTimersRunAndEarlierOnesOvertake) {
  const Clock& clock = RealClock();
  std::atomic<int> order{0}, late_at{0}, early_at{0};
  // With the thread set to wake in an hour, the next timer has to wake it early.
  auto late = clock.AfterFunc(hours(1), [&] { late_at = ++order; });
  auto early = clock.AfterFunc(milliseconds(1), [&] { early_at = ++order; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(clock.Sleep(ctx, milliseconds(5)));
  while (early_at == 0) std::this_thread::yield();
  EXPECT_EQ(early_at, 1);
  // The callback refers to locals of this test, so it must be stopped before they go.
  EXPECT_TRUE(late->Stop());
  EXPECT_EQ(late_at, 0);
  cancel();
}

}  // namespace
}  // namespace varnel
