/*
 * Puts one side of each channel on a second thread and drives the other side from the test thread.
 * In most cases nothing fixes which side runs first, so the expectations hold whether the change
 * comes before or during the wait. The threads use the test's locals by reference, so each is
 * joined before those go out of scope. The last case does need a fixed order and holds the
 * canceller midway to get it.
 */
#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "testing/support.h"

namespace varnel {
namespace {

TEST(Queue, FullQueueBlocksThePusherUntilAPop) {
  Queue<int> q(2);
  ASSERT_TRUE(q.Push(Context::Background(), 1));
  ASSERT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    EXPECT_TRUE(q.Push(Context::Background(), 3));
    pushed = true;
  });
  // The pusher cannot finish while the queue stays full.
  EXPECT_FALSE(testing::WaitUntil([&] { return pushed.load(); }, milliseconds(50)));
  // Frees the one slot the pusher waits for. 3 then goes in behind 2, so the later pops give 2, 3
  // and nothing.
  EXPECT_EQ(q.Pop(Context::Background()).value(), 1);
  pusher.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.Pop(Context::Background()).value(), 2);
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

TEST(Queue, ContextEndsBlockedPushAndPop) {
  Queue<int> q(1);
  auto [pop_ctx, cancel_pop] = WithCancel(Context::Background());
  std::thread popper([&, c = pop_ctx] {
    auto r = q.Pop(c);
    EXPECT_TRUE(!r && Is(r.error(), kErrCanceled));
  });
  // May run before the popper has reached Pop. The queue is open and empty either way, so only the
  // cancel can end that wait.
  cancel_pop();
  popper.join();

  ASSERT_TRUE(q.TryPush(2));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread pusher([&, c = ctx] {
    auto st = q.Push(c, 3);
    EXPECT_TRUE(!st && Is(st.error(), kErrCanceled));
  });
  cancel();
  pusher.join();
  // The cancelled push left nothing behind: only the 2 is queued.
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.Pop(ctx).value(), 2) << "a ready item is handed out even after the end";
  EXPECT_TRUE(Is(q.Pop(ctx).error(), kErrCanceled));
}

TEST(Queue, CloseDrainsThenFails) {
  Queue<std::string> q(4);
  ASSERT_TRUE(q.Push(Context::Background(), "a"));
  ASSERT_TRUE(q.Push(Context::Background(), "b"));
  q.Close();
  // Two of the four slots are free, so it is the closed flag, not a lack of room, that refuses
  // both pushes.
  EXPECT_TRUE(Is(q.Push(Context::Background(), "c").error(), kErrClosed));
  EXPECT_FALSE(q.TryPush("c"));
  EXPECT_EQ(q.Pop(Context::Background()).value(), "a");
  EXPECT_EQ(q.Pop(Context::Background()).value(), "b");
  EXPECT_TRUE(Is(q.Pop(Context::Background()).error(), kErrClosed));

  Queue<int> waiting(1);
  std::thread popper([&] { EXPECT_TRUE(Is(waiting.Pop(Context::Background()).error(), kErrClosed)); });
  waiting.Close();
  popper.join();
}

TEST(Queue, SignalAbsorbsASecondNotify) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.Wait(Context::Background()));
  EXPECT_FALSE(s.TryTake()) << "two notifies make one wake-up";
  std::thread waiter([&] { EXPECT_TRUE(s.Wait(Context::Background())); });
  // Not lost if it comes before the waiter reaches Wait: the wake-up stays pending until it is
  // taken.
  s.Notify();
  waiter.join();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The waiter took the last wake-up, so nothing is pending and the ended context decides.
  EXPECT_TRUE(Is(s.Wait(ctx).error(), kErrCanceled));
}

TEST(Queue, LatchClosesOnce) {
  Latch l;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread waiter([&] { EXPECT_TRUE(l.Wait(Context::Background())); });
  EXPECT_TRUE(l.Close());
  EXPECT_FALSE(l.Close());
  waiter.join();
  EXPECT_TRUE(l.Closed());
  cancel();
  EXPECT_TRUE(l.Wait(ctx)) << "a closed latch answers even an ended context";
  Latch open;
  EXPECT_TRUE(Is(open.Wait(ctx).error(), kErrCanceled));
}

TEST(Queue, WaitAnyWakesForTheFirstReadyChannelAndTakesNothing) {
  Queue<int> q(4);
  Signal sig;
  Latch latch;
  auto [ctx, cancel] = WithCancel(Context::Background());

  ASSERT_TRUE(q.TryPush(7));
  sig.Notify();
  EXPECT_EQ(WaitAny(ctx, {&latch, &sig, &q}).value(), 1u) << "the first ready one in the list";
  EXPECT_TRUE(sig.TryTake()) << "nothing was taken";
  // With the signal taken only the queue is ready, at index 2.
  EXPECT_EQ(WaitAny(ctx, {&latch, &sig, &q}).value(), 2u);
  EXPECT_EQ(q.TryPop(), 7);

  // Changes from other workers wake a wait under way, whichever it is.
  struct Change {
    // `make` runs on the changer's thread; `take` runs after the join and uses up the change, so
    // that the next round starts with nothing ready.
    std::function<void()> make, take;
    size_t want;
  };
  // `want` is the index in {latch, sig, q}. The latch has to come last: it cannot be reopened and
  // would win every later wait at index 0.
  const Change changes[] = {
      {[&] { (void)q.TryPush(1); }, [&] { EXPECT_EQ(q.TryPop(), 1); }, 2},
      {[&] { sig.Notify(); }, [&] { EXPECT_TRUE(sig.TryTake()); }, 1},
      {[&] { latch.Close(); }, [] {}, 0},
  };
  for (const Change& c : changes) {
    std::thread changer(c.make);
    EXPECT_EQ(WaitAny(ctx, {&latch, &sig, &q}).value(), c.want);
    changer.join();
    c.take();
  }

  Queue<int> closing(1);
  std::thread closer([&] { closing.Close(); });
  // The closed latch is left out of the waits from here on, since it would end them at once.
  EXPECT_EQ(WaitAny(ctx, {&sig, &closing}).value(), 1u) << "a closed queue counts as ready";
  closer.join();

  std::thread canceller([c = cancel] { c(); });
  auto r = WaitAny(ctx, {&sig, &q});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
}

// A waiter may leave (an item or a wake-up came) while the canceller of its
// context is still on its way to the waiter's wake-up; the waiter's owner
// then frees the channel, and the late wake-up must not touch it.
TEST(Queue, LateWakeUpNeverTouchesAFreedChannel) {
  // Closures over one channel, so that the same steps run for a Signal and for a Queue.
  struct Channel {
    std::function<void(const Context&)> wait;
    std::function<void()> wake;
    std::function<void()> free;
  };
  const auto signal = [] {
    // The closures share the outer pointer; resetting the inner one destroys the channel at a
    // chosen moment while the closures live on.
    auto s = std::make_shared<std::unique_ptr<Signal>>(std::make_unique<Signal>());
    return Channel{[s](const Context& c) { (void)(*s)->Wait(c); }, [s] { (*s)->Notify(); },
                   [s] { s->reset(); }};
  };
  const auto queue = [] {
    auto q = std::make_shared<std::unique_ptr<Queue<int>>>(std::make_unique<Queue<int>>(1));
    return Channel{[q](const Context& c) { (void)(*q)->Pop(c); }, [q] { (void)(*q)->TryPush(1); },
                   [q] { q->reset(); }};
  };
  for (const auto& make : {std::function<Channel()>(signal), std::function<Channel()>(queue)}) {
    for (int round = 0; round < 10; ++round) {
      Channel ch = make();
      auto [ctx, cancel] = WithCancel(Context::Background());
      // Runs before the waiter's wake-up and holds the canceller there.
      Latch release;
      ctx.AfterFunc([&release] { (void)release.Wait(Context::Background()); });
      std::atomic<bool> started{false};
      std::thread waiter([&, c = ctx] {
        started = true;
        ch.wait(c);
      });
      // Shows only that the thread runs, not that it is already inside the wait, hence several
      // rounds.
      ASSERT_TRUE(testing::WaitUntil([&] { return started.load(); }));
      std::thread canceller([c = cancel] { c(); });
      ASSERT_TRUE(testing::WaitUntil([&, c = ctx] { return c.Done(); }));
      ch.wake();
      waiter.join();
      ch.free();
      // Must follow free(): only now can the canceller go on to the waiter's wake-up, with the
      // channel already gone. Closed earlier, the wake-up could run while the channel still
      // exists.
      release.Close();
      canceller.join();
    }
  }
}

}  // namespace
}  // namespace varnel
