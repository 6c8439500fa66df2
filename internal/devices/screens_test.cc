/*
 * Checks the sharing of one screen between openers, the latest-frame store, and the screen made of
 * screenshots. A fake clock drives the keep time and the polling intervals, so tests move time
 * forward by hand and no real delay is needed. Where another thread has to make progress first,
 * the tests wait for a pending timer, a latch or a counter before going on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/devices/fakes_test.h"
#include "internal/devices/image.h"
#include "internal/devices/manager.h"
#include "internal/devices/poll_screen.h"

namespace varnel::devices {
namespace {

using testing::dev;
using testing::managerOver;
using testing::scripted;

// Waits (in real time, with a generous bound) until `ready` holds.
template <typename F>
bool eventually(F ready) {
  // Uses the real clock, because the fake one moves only when a test advances it and could not
  // bound this wait.
  const auto until = std::chrono::steady_clock::now() + seconds(30);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The shade fills every byte, so two shades give two different pictures, and the poller sees a
// change.
std::string pngOf(int w, int h, uint8_t shade) {
  Image img{.width = w, .height = h, .rgba = Pixels(static_cast<size_t>(w) * h * 4, shade)};
  return *encodePNG(img);
}

struct SharedScreenTest : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<scripted> ios = std::make_shared<scripted>("ios");
  Context ctx = Context::Background();
  // Declared last, so the manager is destroyed before the clock and the source it was built over.
  std::shared_ptr<Manager> m;
  void SetUp() override {
    ios->set({.devices = {dev("ios:A", "iPhone", "on")}});
    // The 30 seconds are how long a screen is kept after its last release; the steps below are
    // chosen around that.
    m = managerOver(ios, nullptr, clock, seconds(30));
  }
};

TEST_F(SharedScreenTest, TwoOpenersAtOnceShareOneScreen) {
  Latch gate;
  ios->screenGate = &gate;
  Result<screenRef> a, b;
  std::thread ta([&] { a = m->Screen(ctx, "ios:A"); });
  std::thread tb([&] { b = m->Screen(ctx, "ios:A"); });
  // The gate holds both calls inside the source until both have been counted, so neither opener
  // can find the other's finished screen.
  ASSERT_TRUE(eventually([&] { return ios->screenCalls == 2; }));
  gate.Close();
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->s, b->s);
  auto made = ios->screens();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->closes + made[1]->closes, 1) << "the later opener closes its own";

  // Two references: one release twice gives back only one, and the screen
  // stays past its keep time.
  a->release();
  // If this counted again, no reference would be left and the 31 seconds below would close the
  // screen under b.
  a->release();
  clock.Advance(seconds(31));
  EXPECT_FALSE(a->s->ended().Closed());
  b->release();
  clock.Advance(seconds(31));
  EXPECT_TRUE(a->s->ended().Wait(ctx));
}

TEST_F(SharedScreenTest, ReopenedWithinKeepIsTheSameScreenAndClosesAfter) {
  auto first = m->Screen(ctx, "ios:A");
  ASSERT_TRUE(first);
  first->release();
  // One second before the keep time ends.
  clock.Advance(seconds(29));
  auto again = m->Screen(ctx, "ios:A");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->s, first->s);
  // Now 34 seconds after the first release, past the point where the first timer would have closed
  // it.
  clock.Advance(seconds(5));
  EXPECT_FALSE(first->s->ended().Closed()) << "the pending close was cancelled";
  again->release();
  clock.Advance(seconds(30));
  EXPECT_TRUE(first->s->ended().Wait(ctx));
  // The next opener gets a new screen.
  auto fresh = m->Screen(ctx, "ios:A");
  ASSERT_TRUE(fresh);
  // The old screen is still held by first, so its address cannot have been reused and the
  // comparison is sound.
  EXPECT_NE(fresh->s, first->s);
  fresh->release();
}

TEST_F(SharedScreenTest, CloseScreenEndsItWhileHeldAndShutdownClosesIt) {
  auto held = m->Screen(ctx, "ios:A");
  ASSERT_TRUE(held);
  m->closeScreen("ios:A");
  EXPECT_TRUE(held->s->ended().Closed());
  auto next = m->Screen(ctx, "ios:A");
  ASSERT_TRUE(next);
  // A screen closed by force is dropped from sharing at once, though held still refers to it.
  EXPECT_NE(next->s, held->s);
  held->release();  // a release after the close changes nothing
  ASSERT_TRUE(m->Shutdown(ctx, "ios:A"));
  EXPECT_TRUE(next->s->ended().Closed());
  next->release();

  // An unknown device opens nothing.
  EXPECT_EQ(ErrText(m->Screen(ctx, "ios:B")),
            "devices: there is no such device on this computer; list them with device_list");
  // After Close no keep timer closes anything again.
  auto last = m->Screen(ctx, "ios:A");
  ASSERT_TRUE(last);
  m->Close();
  EXPECT_TRUE(last->s->ended().Closed());
  last->release();
  // The release after Close must not start a new keep timer.
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FramesTest, NextWaitsForNewerAndDeliversTheLastFrameAfterTheEnd) {
  frames f;
  EXPECT_EQ(f.size(), (std::pair<int, int>{0, 0}));
  Result<Frame> got;
  // The reader may start before or after the put; either way it gets frame 1, as the join comes
  // before any further put.
  std::thread reader([&] { got = f.next(Context::Background(), 0); });
  f.put("j1", 10, 20);
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Seq, 1u);
  EXPECT_EQ(got->JPEG, "j1");
  for (int i = 2; i <= 5; ++i) f.put("j" + std::to_string(i), 10, 20);
  f.end(std::nullopt);
  // Frame 5 is newer than 4, so it is delivered although the store has ended; asking for one after
  // 5 gives the error.
  auto five = f.next(Context::Background(), 4);
  ASSERT_TRUE(five);
  EXPECT_EQ(five->Seq, 5u);
  EXPECT_EQ(ErrText(f.next(Context::Background(), 5)), kErrScreenGone);

  frames g;
  g.end(Error("devices: the helper stopped"));
  g.end(std::nullopt);  // only the first end counts
  EXPECT_EQ(ErrText(g.next(Context::Background(), 0)), "devices: the helper stopped");

  frames h;
  ScopedContext cancelled(WithCancel(Context::Background()));
  cancelled.Cancel();
  // There is no frame and no end here, so only the cancelled context can bring this call back.
  EXPECT_TRUE(Is(h.next(cancelled, 0).error(), kErrCanceled));
}

struct PollScreenTest : ::testing::Test {
  FakeClock clock;
  // Guards the script and the counters, which the polling thread uses while the test reads or
  // changes them.
  Mutex mu;
  std::vector<Result<std::string>> script;  // answers, the last repeated
  size_t at = 0;
  int captures = 0;

  captureFunc capture() {
    return [this](const Context&) -> Result<std::string> {
      MutexLock lock(mu);
      ++captures;
      // Once the script runs out, the index stays on its last entry.
      Result<std::string> r = script[std::min(at, script.size() - 1)];
      ++at;
      return r;
    };
  }
  int count() {
    MutexLock lock(mu);
    return captures;
  }
  // The intervals the poller waits, one per capture.
  std::vector<int64_t> intervals(int n) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) {
      // The poller sets its timer after the capture is handled, so waiting for it keeps the clock
      // from moving too early.
      EXPECT_TRUE(clock.WaitForPending(1));
      Duration d = clock.NextIn();
      out.push_back(std::chrono::duration_cast<milliseconds>(d).count());
      clock.Advance(d);
    }
    return out;
  }
};

TEST_F(PollScreenTest, AStillPictureBacksOffAndAChangeOrAnUpComesBack) {
  const std::string still = pngOf(8, 4, 10);
  script = {still};
  auto s = newPollScreen(
      capture(), [](std::string_view, double, double) { return OkStatus(); }, clock);
  EXPECT_EQ(intervals(6), (std::vector<int64_t>{100, 200, 400, 800, 1000, 1000}));
  auto f = s->next(Context::Background(), 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Seq, 1u) << "an unchanged picture is stored once";
  EXPECT_EQ(f->Width, 8);
  EXPECT_EQ(s->size(), (std::pair<int, int>{8, 4}));

  // "up" captures at once and starts the back-off again.
  ASSERT_TRUE(clock.WaitForPending(1));
  const int before = count();
  ASSERT_TRUE(s->touch("up", 0.5, 0.5));
  ASSERT_TRUE(eventually([&] { return count() == before + 1; }));
  ASSERT_TRUE(clock.WaitForPending(1));
  // The touch reset the wait to 100 ms, and the unchanged picture it then captured doubled that to
  // 200.
  EXPECT_EQ(clock.NextIn(), milliseconds(200));

  // A changed picture sets the interval back to 100 ms.
  {
    MutexLock lock(mu);
    script = {pngOf(8, 4, 99)};
    at = 0;
  }
  // The 200 ms timer was already running when the script changed; the capture after it sees the
  // new picture and goes back to 100.
  EXPECT_EQ(intervals(2), (std::vector<int64_t>{200, 100}));
  s->close();
  EXPECT_TRUE(s->ended().Closed());
}

TEST_F(PollScreenTest, TwoFailuresLiveOnThreeEndIt) {
  const std::string png = pngOf(2, 2, 1);
  // The picture in third place resets the failure count, so the two failures before it do not add
  // to the three after it.
  script = {Fail(Error("x")), Fail(Error("x")), png, Fail(Error("x")), Fail(Error("x")), Fail(Error("x"))};
  auto s = newPollScreen(capture(), nullptr, clock);
  EXPECT_EQ(intervals(3), (std::vector<int64_t>{100, 100, 100})) << "failures keep the interval";
  EXPECT_FALSE(s->ended().Closed());
  clock.WaitForPending(1);
  clock.Advance(milliseconds(100));
  clock.WaitForPending(1);
  clock.Advance(milliseconds(200));
  ASSERT_TRUE(s->ended().Wait(Context::Background()));
  auto f = s->next(Context::Background(), 1);
  // Asks for a frame after 1, because the one good picture is frame 1 and would still be delivered
  // after the end.
  EXPECT_EQ(ErrText(f), kErrScreenGone);
  EXPECT_EQ(ErrText(s->touch("down", 0, 0)), kErrNoTouches);
}

TEST_F(PollScreenTest, AnUndecodablePictureIsSkipped) {
  script = {std::string("not a png")};
  auto s = newPollScreen(capture(), nullptr, clock);
  // The digest is remembered even though decoding fails, so the same bad bytes count as a still
  // picture and the wait doubles.
  EXPECT_EQ(intervals(2), (std::vector<int64_t>{100, 200}));
  EXPECT_FALSE(s->ended().Closed());
  EXPECT_EQ(s->size(), (std::pair<int, int>{0, 0}));
}

}  // namespace
}  // namespace varnel::devices
