#include "internal/base/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "internal/base/queue.h"
#include "testing/support.h"

namespace varnel {
namespace {

struct Guarded {
  Mutex mu;
  std::condition_variable cv;
  bool ready VARNEL_GUARDED_BY(mu) = false;

  void set() {
    MutexLock lock(mu);
    ready = true;
    cv.notify_all();
  }
};

TEST(CondWait, EndsWhenReadyOrWithTheContextAndHoldsTheLockOnReturn) {
  Guarded g;
  std::thread setter([&] { g.set(); });
  {
    MutexLock lock(g.mu);
    EXPECT_TRUE(CondWait(Context::Background(), lock, g.cv, [&]() VARNEL_REQUIRES(g.mu) { return g.ready; }));
    EXPECT_TRUE(lock.native().owns_lock());
  }
  setter.join();

  // A ready state wins over an ended context.
  auto [done, cancel_done] = WithCancel(Context::Background());
  cancel_done();
  {
    MutexLock lock(g.mu);
    EXPECT_TRUE(CondWait(done, lock, g.cv, [&]() VARNEL_REQUIRES(g.mu) { return g.ready; }));
  }

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([c = cancel] { c(); });
  {
    MutexLock lock(g.mu);
    Status st = CondWait(ctx, lock, g.cv, [] { return false; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrCanceled));
    EXPECT_TRUE(lock.native().owns_lock());
  }
  canceller.join();
}

TEST(CondWait, DeadlineIsTimedOnTheClock) {
  FakeClock clock;
  Guarded g;
  std::atomic<bool> ended{false};
  Status got;
  std::thread waiter([&] {
    MutexLock lock(g.mu);
    got = CondWaitUntil(Context::Background(), lock, g.cv, clock.Now() + seconds(5), clock,
                        [&]() VARNEL_REQUIRES(g.mu) { return g.ready; });
    ended = true;
  });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(seconds(4));
  EXPECT_FALSE(testing::WaitUntil([&] { return ended.load(); }, milliseconds(50)));
  clock.Advance(seconds(1));
  waiter.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
  // Nothing is left armed on the clock.
  EXPECT_EQ(clock.Pending(), 0u);
}

// The waiter frees its mutex and condition variable as soon as it returns,
// while the context's canceller is still on its way to the wake-up.
TEST(CondWait, ALateWakeUpNeverTouchesAFreedWaiter) {
  for (int round = 0; round < 20; ++round) {
    auto g = std::make_unique<Guarded>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Runs before the waiter's wake-up and holds the canceller there.
    Latch release;
    (void)ctx.AfterFunc([&release] { (void)release.Wait(Context::Background()); });
    std::atomic<bool> started{false};
    std::thread waiter([&, c = ctx] {
      MutexLock lock(g->mu);
      started = true;
      // Ready or cancelled (a spurious wake-up may see the end first); what
      // matters is what happens after it returns.
      (void)CondWait(c, lock, g->cv, [&]() VARNEL_REQUIRES(g->mu) { return g->ready; });
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return started.load(); }));
    std::thread canceller([c = cancel] { c(); });
    ASSERT_TRUE(testing::WaitUntil([c = ctx] { return c.Done(); }));
    g->set();
    waiter.join();
    g.reset();
    release.Close();
    canceller.join();
  }
}

}  // namespace
}  // namespace varnel
