/*
 * Drives a Manager over a scripted iOS device and a fake clock, and checks the pictures, touches
 * and logs that agents get. The fixture opens the device's screen once and keeps it, so the
 * touches of every gesture in a test gather on that one screen. Gestures that sleep run through
 * drive, which moves the clock from the test's thread while they wait; calls refused before any
 * sleep are made directly. The size and log-trimming tests need no device and call their functions
 * alone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/devices/fakes_test.h"
#include "internal/devices/image.h"
#include "internal/devices/manager.h"

namespace varnel::devices {
namespace {

using testing::dev;
using testing::managerOver;
using testing::scripted;

// An opaque picture: each pixel's red, green and blue share one grey taken from its index,
// repeating after 251 pixels, and every fourth byte is alpha 255.
Image solid(int w, int h) {
  Image img{.width = w, .height = h};
  img.rgba.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < img.rgba.size(); ++i) img.rgba[i] = uint8_t(i % 4 == 3 ? 255 : (i / 4) % 251);
  return img;
}

// Its device reports 1179×2556 frames, so an upright agent picture is 590×1280; the coordinates in
// the tests rest on those numbers.
struct AgentTest : ::testing::Test {
  FakeClock clock;
  std::shared_ptr<scripted> ios = std::make_shared<scripted>("ios");
  Context ctx = Context::Background();
  std::shared_ptr<Manager> m;
  screenRef held;

  void SetUp() override {
    ios->clock = &clock;
    use(0);
    // The test keeps the device's screen open, so no keep timer of a
    // screen let go waits beside the gesture's own sleeps: drive then
    // moves the clock only while the gesture is asleep.
    auto open = m->Screen(ctx, "ios:A");
    ASSERT_TRUE(open) << open.error().message();
    held = std::move(*open);
  }
  void TearDown() override {
    // SetUp may have stopped before held was filled, so an empty release is passed over.
    if (held.release) held.release();
  }
  // Replaces what the fake device answers. The manager is made on the first call only, so a later
  // call keeps it and the screen held open; moving the clock makes it list the devices again and
  // see the new turns.
  void use(int turns, std::string log = "") {
    ios->set({.devices = {dev("ios:A", "iPhone", "on"), dev("ios:OFF", "iPad", "off")},
              .turns = turns,
              .png = *encodePNG(solid(1179, 2556)),
              .log = std::move(log),
              .frameW = 1179,
              .frameH = 2556});
    if (!m) m = managerOver(ios, nullptr, clock);
    clock.Advance(seconds(2));  // past the list cache
  }
  // Runs fn on a thread and moves the fake clock until it is done, never
  // past a timer's due time, so waits measure exactly. Only fn's own
  // sleeps may be pending: another timer would let the clock move while fn
  // is awake.
  Status drive(std::function<Status()> fn) {
    Status out = OkStatus();
    // fn's result is written to out before done is set, and out is read only after done is seen,
    // so the atomic also orders the two threads' access to out.
    std::atomic<bool> done{false};
    std::jthread t([&] {
      out = fn();
      done = true;
    });
    while (!done) {
      // The limited wait lets the loop look at done again when fn ends without another sleep.
      if (clock.WaitForPending(1, milliseconds(20)))
        clock.Advance(std::min<Duration>(clock.NextIn(), milliseconds(10)));
      std::this_thread::yield();
    }
    return out;
  }
};

TEST(AgentSizeTest, Table) {
  struct row {
    int w, h, t, W, H;
  } rows[] = {
      {1179, 2556, 0, 590, 1280}, {1179, 2556, 1, 1280, 590}, {1179, 2556, 2, 590, 1280},
      {1000, 800, 0, 1000, 800},  {1000, 800, 3, 800, 1000},  {0, 0, 0, 1, 1},
  };
  // 1000×800 already fits and is only turned, while 0×0 comes out as 1×1 and not as an empty
  // picture.
  for (const auto& r : rows) {
    EXPECT_EQ(agentSize(r.w, r.h, r.t), std::pair(r.W, r.H)) << r.w << "x" << r.h << " t" << r.t;
  }
}

TEST_F(AgentTest, ScreenshotIsUprightAndAtMost1280) {
  for (auto [turns, w, h] : {std::tuple{0, 590, 1280}, std::tuple{1, 1280, 590}}) {
    use(turns);
    auto shot = m->AgentScreenshot(ctx, "ios:A");
    ASSERT_TRUE(shot) << shot.error().message();
    EXPECT_EQ(shot->width, w);
    EXPECT_EQ(shot->height, h);
    ASSERT_GE(shot->jpeg.size(), 3u);
    // A JPEG begins with the marker FF D8, and FF starts the next marker.
    EXPECT_EQ(shot->jpeg.substr(0, 3), "\xFF\xD8\xFF");
  }
  ios->set({.devices = {dev("ios:A", "iPhone", "on"), dev("ios:OFF", "iPad", "off")}, .png = "not a png"});
  clock.Advance(seconds(2));
  auto bad = m->AgentScreenshot(ctx, "ios:A");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("devices: the screenshot could not be read: "))
      << bad.error().message();
  // This device's picture is bad as well, so the error shows that the running check comes before
  // decoding.
  auto off = m->AgentScreenshot(ctx, "ios:OFF");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), kErrNotRunning);
}

TEST_F(AgentTest, TapTouchesFractionsAndLiftsAfter60ms) {
  ASSERT_TRUE(drive([&] { return m->AgentTap(ctx, "ios:A", 295, 640); }));
  auto s = ios->screens().at(0);
  ASSERT_EQ(s->points.size(), 2u);
  EXPECT_EQ(s->points[0].phase, "down");
  // 295 of 590 and 640 of 1280 are both one half.
  EXPECT_DOUBLE_EQ(s->points[0].x, 0.5);
  EXPECT_DOUBLE_EQ(s->points[0].y, 0.5);
  EXPECT_EQ(s->points[1].phase, "up");
  EXPECT_EQ(s->points[1].at - s->points[0].at, milliseconds(60));

  // At x = W the point is inside; half a pixel past it is outside.
  ASSERT_TRUE(drive([&] { return m->AgentTap(ctx, "ios:A", 590, 1280); }));
  // Called without drive: the point is refused before the tap sleeps, so nobody has to move the
  // clock.
  Status out = m->AgentTap(ctx, "ios:A", 590.5, 10);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(),
            "devices: (590.5, 10) is outside the screen, which is 590×1280 pixels in device_screenshot");
  // Four touches are the down and up of the two taps that went through.
  EXPECT_EQ(s->points.size(), 4u) << "nothing touched outside";
}

TEST_F(AgentTest, TurnedOnceTheTopLeftIsTheScreensBottomLeft) {
  use(1);
  ASSERT_TRUE(drive([&] { return m->AgentTap(ctx, "ios:A", 0, 0); }));
  auto s = ios->screens().at(0);
  ASSERT_FALSE(s->points.empty());
  // The turned picture is 1280×590. Its corner (0, 0) has the fractions a = 0 and b = 0, and one
  // turn maps them to (b, 1 - a) = (0, 1).
  EXPECT_DOUBLE_EQ(s->points[0].x, 0);
  EXPECT_DOUBLE_EQ(s->points[0].y, 1);
  Status out = m->AgentTap(ctx, "ios:A", 1281, 0);
  EXPECT_FALSE(out) << "the turned picture is 1280 wide";
}

TEST_F(AgentTest, SwipeDurationsAndPath) {
  for (auto [ms, want] : {std::pair<int64_t, Duration>{0, milliseconds(300)},
                          {-5, milliseconds(300)},
                          {1200, milliseconds(1200)},
                          {60000, seconds(5)}}) {
    // All rounds touch the same screen, so each one counts from the points already there.
    size_t before = ios->screens().empty() ? 0 : ios->screens()[0]->points.size();
    ASSERT_TRUE(drive([&] { return m->AgentSwipe(ctx, "ios:A", 0, 0, 590, 1280, ms); }));
    auto& pts = ios->screens().at(0)->points;
    ASSERT_EQ(pts.size() - before, 14u) << "down, 12 moves, up";
    const auto& down = pts[before];
    const auto& up = pts.back();
    EXPECT_EQ(down.phase, "down");
    EXPECT_EQ(up.phase, "up");
    // Five seconds do not divide evenly by 12: the steps of 416666666 ns add up to 8 ns less,
    // which the tolerance allows.
    EXPECT_NEAR(std::chrono::duration<double>(up.at - down.at).count(),
                std::chrono::duration<double>(want).count(), 1e-6)
        << ms;
    // The down is at index before, so before + 6 is the sixth of 12 moves, at 6/12 of the way.
    EXPECT_DOUBLE_EQ(pts[before + 6].x, 0.5) << "the sixth move is halfway";
    EXPECT_DOUBLE_EQ(up.y, 1);
  }
  Status out = m->AgentSwipe(ctx, "ios:A", 0, 0, 591, 0, 100);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("(591, 0) is outside"), std::string::npos);
}

TEST(TailLinesTest, Cases) {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "line " + std::to_string(i) + "\n";
  std::string tail = tailLines(many, 1000, 65536);
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 999);
  EXPECT_TRUE(tail.starts_with("line 4000\n"));
  EXPECT_TRUE(tail.ends_with("line 4999"));

  std::string big;
  while (big.size() < 70000) big += "abcdefghij " + std::to_string(big.size()) + "\n";
  // The text has far fewer than 100000 lines, so the byte limit alone does the cutting.
  std::string cut = tailLines(big, 100000, 65536);
  EXPECT_LT(cut.size(), 65536u);
  EXPECT_NE(big.find("\n" + cut), std::string::npos) << "begins at a line start";

  EXPECT_EQ(tailLines("a\nb\nc\n\n\n", 2, 100), "b\nc");
  EXPECT_EQ(tailLines(std::string(100, 'x'), 5, 10), std::string(10, 'x')) << "one long line is cut as it is";
  EXPECT_EQ(tailLines("", 5, 10), "");
}

TEST_F(AgentTest, LogsLimitLinesAndCheckTheApp) {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "l" + std::to_string(i) + "\n";
  use(0, many);
  auto all = m->Logs(ctx, "ios:A", "", 5000);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::count(all->begin(), all->end(), '\n'), 999);
  // The reader is asked for the capped number, not the 5000 given. It gets the id without its
  // "ios:" prefix, and the two spaces surround the empty app.
  EXPECT_EQ(ios->calls().back(), "logs A  1000");
  auto dflt = m->Logs(ctx, "ios:A", "com.a.b", 0);
  ASSERT_TRUE(dflt);
  // Asking for 0 lines gives the default of 200, which hold 199 feeds.
  EXPECT_EQ(std::count(dflt->begin(), dflt->end(), '\n'), 199);
  EXPECT_EQ(ios->calls().back(), "logs A com.a.b 200");
  auto bad = m->Logs(ctx, "ios:A", "no app", 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "devices: \"no app\" is not an app id; give one like com.example.app");
  auto off = m->Logs(ctx, "ios:OFF", "", 10);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), kErrNotRunning);
}

}  // namespace
}  // namespace varnel::devices
