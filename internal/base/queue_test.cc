#include "internal/base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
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
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.Pop(ctx).value(), 2) << "a ready item is handed out even after the end";
  EXPECT_TRUE(Is(q.Pop(ctx).error(), kErrCanceled));
}

TEST(Queue, CloseDrainsThenFails) {
  Queue<std::string> q(4);
  ASSERT_TRUE(q.Push(Context::Background(), "a"));
  ASSERT_TRUE(q.Push(Context::Background(), "b"));
  q.Close();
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
  s.Notify();
  waiter.join();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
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

}  // namespace
}  // namespace varnel
