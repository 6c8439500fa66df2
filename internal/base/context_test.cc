/*
 * Checks how an end travels from a context to its children, what reason and cause it leaves, and
 * that nothing stays behind afterwards. Most deadline tests use a FakeClock, whose time moves when
 * the test calls Advance and whose Pending count reveals leftover timers. The lifetime tests drop
 * handles in awkward places, since a context's state stops its timer and unlinks from its parent
 * when it is destroyed.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/support.h"

namespace varnel {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err().error(), kErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  // A Status is true when it is OK, so this says that Background is still running.
  EXPECT_TRUE(Context::Background().Err());
  // The sibling has already ended with its parent; a late cancel finds it done and changes
  // nothing.
  cancel_sibling();
  cancel_grandchild();
}

TEST(Context, DeadlineOnAFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(10), clock);
  auto [child, cancel_child] = WithCancel(ctx);
  // The parent's 10 s come before these 60 s, so WithDeadline falls back to WithCancel and sets no
  // timer of its own.
  auto [later, cancel_later] = WithTimeout(ctx, seconds(60), clock);
  EXPECT_EQ(ctx.Deadline(), clock.Now() + seconds(10));
  EXPECT_EQ(later.Deadline(), ctx.Deadline()) << "a later deadline than the parent's changes nothing";
  clock.Advance(seconds(9));
  EXPECT_FALSE(ctx.Done());
  // 9 s + 1 s lands exactly on the deadline, which already counts as reached.
  clock.Advance(seconds(1));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err().error(), kErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err().error(), kErrDeadlineExceeded)) << "children end with the parent's reason";
  EXPECT_TRUE(Is(later.Err().error(), kErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx.Err().error(), kErrDeadlineExceeded)) << "the first end stays";

  auto [past, cancel_past] = WithDeadline(Context::Background(), clock.Now() - seconds(1), clock);
  EXPECT_TRUE(Is(past.Err().error(), kErrDeadlineExceeded));
  auto [cancelled, cancel_early] = WithTimeout(Context::Background(), seconds(5), clock);
  cancel_early();
  EXPECT_EQ(clock.Pending(), 0u) << "cancelling drops the deadline timer";
  EXPECT_TRUE(Is(cancelled.Err().error(), kErrCanceled));
  cancel_child();
  cancel_later();
  cancel_past();
}

// A clock whose time moves on right after it is read once, as when the test
// advancing a fake clock runs between the code's reading of it and its
// setting of a timer.
class MovingClock : public FakeClock {
 public:
  explicit MovingClock(Duration jump) : jump_(jump) {}
  // Returns the time from before the jump, so the caller goes on with a reading that is already
  // out of date.
  MonoTime Now() const override {
    const MonoTime t = FakeClock::Now();
    // The flag is set before Advance runs, so a timer function that reads the clock during the
    // jump cannot start a second one.
    if (!moved_.exchange(true)) const_cast<MovingClock*>(this)->Advance(jump_);
    return t;
  }

 private:
  Duration jump_;
  mutable std::atomic<bool> moved_{false};
};

TEST(Context, ADeadlineStaysWhereItWasSetWhenTheClockMovesMeanwhile) {
  // The deadline is 500 ms from the time read; the clock moves `jump` before
  // the timer is set, then `then` more.
  struct Case {
    Duration jump, then;
  };
  // In the first case the timer is set at 300 ms and 200 ms more reach the deadline at 500; a
  // timer counted as 500 ms from the moment of setting would wait until 800. In the second the
  // clock stands at 600 before a timer exists, so the context must have ended when WithDeadline
  // returns.
  for (Case c : {Case{milliseconds(300), milliseconds(200)}, Case{milliseconds(600), Duration::zero()}}) {
    MovingClock clock(c.jump);
    // The qualified call goes past the override, so the one jump is kept for the first reading
    // inside WithDeadline.
    const MonoTime start = clock.FakeClock::Now();
    auto [ctx, cancel] = WithDeadline(Context::Background(), start + milliseconds(500), clock);
    if (c.then > Duration::zero()) {
      EXPECT_FALSE(ctx.Done());
      clock.Advance(c.then);
    }
    EXPECT_TRUE(Is(ctx.Err().error(), kErrDeadlineExceeded))
        << "jump " << std::chrono::duration_cast<milliseconds>(c.jump).count() << " ms";
    cancel();
  }
}

TEST(Context, Cause) {
  const Error gone = Error::Sentinel("runner: the hub went away");
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(ctx.Cause());
  // Err still reports the plain cancellation; the wrapped error is seen through Cause alone, and
  // Is finds the sentinel inside it.
  cancel(Wrap(gone, "runner: stop"));
  EXPECT_TRUE(Is(ctx.Err().error(), kErrCanceled));
  EXPECT_TRUE(Is(ctx.Cause().error(), gone));
  EXPECT_TRUE(Is(child.Cause().error(), gone)) << "children keep the parent's cause";
  cancel(Errorf("second"));
  EXPECT_TRUE(Is(ctx.Cause().error(), gone)) << "the first cause stays";
  auto [plain, cancel_plain] = WithCancel(Context::Background());
  cancel_plain();
  EXPECT_TRUE(Is(plain.Cause().error(), kErrCanceled)) << "no cause: Err";
  cancel_child();
}

TEST(Context, AfterFuncAndStop) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0};
  StopFunc kept = ctx.AfterFunc([&] { ran += 1; });
  // The weights 1 and 100 tell the two functions apart in one counter: a total of 1 means the kept
  // one ran once and the stopped one not at all.
  StopFunc stopped = ctx.AfterFunc([&] { ran += 100; });
  EXPECT_TRUE(stopped());
  EXPECT_FALSE(stopped()) << "a second stop finds nothing";
  // After-functions run on the cancelling thread, so once it is joined the count is final.
  std::thread([&] { cancel(); }).join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(kept()) << "stop after it ran";
  int at_once = 0;
  StopFunc late = ctx.AfterFunc([&] { ++at_once; });
  EXPECT_EQ(at_once, 1) << "after the end it runs at once";
  EXPECT_FALSE(late());
  EXPECT_FALSE(Context::Background().AfterFunc([] {})());
}

TEST(Context, WaitWakesOnEnd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] { ctx.Wait(); });
  // Whether this comes before or after the thread begins to wait does not matter, because Wait
  // checks the done flag before it sleeps.
  cancel();
  t.join();
  EXPECT_TRUE(ctx.WaitFor(seconds(0)));
  EXPECT_FALSE(Context::Background().WaitFor(milliseconds(1)));
}

TEST(Context, ContextsNobodyEndsAreFreed) {
  // The parent keeps the child's link among its after-functions; the link
  // must not keep the parent alive in turn.
  auto marker = std::make_shared<int>(0);
  // The marker ends up owned by the parent's after-function alone, so it expires only if the
  // parent's state is destroyed.
  std::weak_ptr<int> watch = marker;
  {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    auto [child, cancel_child] = WithCancel(parent);
    parent.AfterFunc([marker] {});
    marker.reset();
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Context, DroppedContextsLeaveNothingBehind) {
  FakeClock clock;
  {
    // Nobody calls cancel; dropping every handle must still free the timer.
    auto [ctx, cancel] = WithTimeout(Context::Background(), hours(1), clock);
    EXPECT_EQ(clock.Pending(), 1u);
  }
  // The cancel function and the timer's callback hold the state weakly, so the handle was its last
  // owner; the state's destructor stopped the timer.
  EXPECT_EQ(clock.Pending(), 0u);

  // Children made and dropped under a long-lived parent: the parent ends them
  // all without running anything of theirs.
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), hours(2), clock);
  static const ContextKey<int> kKey;
  for (int i = 0; i < 100; ++i) {
    // One hour is earlier than the parent's two, so each round sets a real timer, which has to go
    // when the round's handles do.
    auto [c, cancel_c] = WithTimeout(WithValue(parent, kKey, i), hours(1), clock);
  }
  // The one left is the parent's own two-hour timer.
  EXPECT_EQ(clock.Pending(), 1u);
  cancel_parent();
}

// A context's last handle may go inside a clock's or a context's own
// bookkeeping (a stopped timer, a stopped after-function, a fired timer);
// ending it there must not wait on the lock that bookkeeping holds.
TEST(Context, LastHandleDroppedInsideTimersAndAfterFunctions) {
  FakeClock clock;
  std::unique_ptr<Timer> t;
  {
    Context ctx = WithTimeout(Context::Background(), hours(1), clock).first;
    // After this block the lambda holds the last handle, so dropping the lambda destroys the
    // context, which in turn stops its hour timer on the same clock.
    t = clock.AfterFunc(seconds(1), [ctx] {});
  }
  EXPECT_TRUE(t->Stop());
  {
    Context ctx = WithTimeout(Context::Background(), hours(1), clock).first;
    t = clock.AfterFunc(seconds(1), [ctx] {});
  }
  // The same drop, but by firing the timer instead of stopping it.
  clock.Advance(seconds(1));
  EXPECT_EQ(clock.Pending(), 0u);

  auto [parent, cancel] = WithCancel(Context::Background());
  StopFunc stop;
  {
    Context child = WithCancel(parent).first;
    stop = parent.AfterFunc([child] {});
  }
  // Dropping the function destroys the child, which then unlinks itself from this parent and needs
  // the parent's lock; the stop function must have released it by then.
  EXPECT_TRUE(stop());
  cancel();

  {
    Context ctx = WithTimeout(Context::Background(), hours(1)).first;
    t = RealClock().AfterFunc(hours(1), [ctx] {});
  }
  EXPECT_TRUE(t->Stop());
  std::atomic<int> fired{0};
  {
    Context ctx = WithTimeout(Context::Background(), hours(1)).first;
    (void)RealClock().AfterFunc(milliseconds(1), [ctx, &fired] { ++fired; });
  }
  (void)RealClock().AfterFunc(milliseconds(2), [&fired] { ++fired; });
  // Reaching 2 needs the second timer as well, so the real clock must still be working after the
  // first dropped its context.
  EXPECT_TRUE(testing::WaitUntil([&] { return fired.load() == 2; }));
}

TEST(Context, ChildOfADroppedParentStillEndsAtTheParentsDeadline) {
  FakeClock clock;
  // Both parent handles are temporaries gone after this statement; the child's state owns the
  // parent's state and so keeps its deadline timer alive.
  Context child = WithCancel(WithTimeout(Context::Background(), seconds(5), clock).first).first;
  clock.Advance(seconds(5));
  ASSERT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err().error(), kErrDeadlineExceeded));
}

TEST(Context, ValuesAreFoundUpTheChainAndEndWithTheParent) {
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kOther;
  auto [root, cancel] = WithCancel(Context::Background());
  Context named = WithValue(root, kName, std::string("outer"));
  // The lookup starts at the context itself and stops at the first match, so this value hides
  // "outer" for inner but not for named.
  Context inner = WithValue(WithCancel(named).first, kName, std::string("inner"));
  EXPECT_EQ(*Value(named, kName), "outer");
  EXPECT_EQ(*Value(inner, kName), "inner");
  EXPECT_EQ(Value(inner, kOther), nullptr);
  EXPECT_EQ(Value(root, kName), nullptr);
  cancel();
  EXPECT_TRUE(inner.Done());
}

TEST(Context, WithoutCancelKeepsValuesButNeverEnds) {
  static const ContextKey<int> kKey;
  auto [parent, cancel] = WithCancel(Context::Background());
  // The detached state keeps its parent for lookups but is not linked to its end, so the value
  // outlives both the temporary and the cancel.
  Context detached = WithoutCancel(WithValue(parent, kKey, 7));
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_TRUE(detached.Err());
  EXPECT_EQ(*Value(detached, kKey), 7);
  auto [child, cancel_child] = WithTimeout(detached, hours(1));
  EXPECT_FALSE(child.Done());
  cancel_child();
}

TEST(Context, ScopedContextEndsAtScopeEnd) {
  Context outer = Context::Background();
  {
    ScopedContext scoped(WithTimeout(Context::Background(), hours(1)));
    // Copies a handle to the same state, so the end made by the scope's destructor can still be
    // seen outside.
    outer = scoped;
    EXPECT_FALSE(outer.Done());
  }
  EXPECT_TRUE(Is(outer.Err().error(), kErrCanceled));
}

}  // namespace
}  // namespace varnel
