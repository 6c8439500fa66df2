/*
 * Checks how a remembered window frame is put back onto the screens, what counts as a usable
 * frame, and the JSON form of the records. Most of the rules sit in one table of Restore calls,
 * all with kAppLimits, whose rows lie on both sides of each threshold. The expected corners follow
 * from those limits and the two screens below, so changing either means working the rows out
 * again.
 */
#include "desktop/internal/frame/frame.h"

#include <gtest/gtest.h>

#include <ostream>

namespace varnel::desktop::frame {
// GoogleTest finds this through the namespace of Rect, so it stays outside the unnamed namespace;
// failures then show the four numbers.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

namespace {

struct RestoreCase {
  const char* name;
  std::optional<Rect> remembered;
  std::vector<Rect> screens;
  Rect want;
};

// The two screens share the edge x = 1440, so a frame across it overlaps both.
const Rect kMain{0, 0, 1440, 900};
const Rect kRight{1440, 0, 1920, 1080};

TEST(FrameRestore, Table) {
  // With kMain alone, x = 1341 leaves 1440 - 1341 = 99 points, below the 100 needed, so the window
  // is centred at ((1440 - 800) / 2, (900 - 600) / 2) = (320, 150). At x = 1340 the 100 points
  // count, and the frame is pulled left to 1440 - 800 = 640. From x = 1040 both screens get 400 by
  // 600; only a strictly larger area replaces the best, so the first listed wins. The 60-wide
  // frame at 1300 is first grown to 640, which overlaps by 140.
  const RestoreCase cases[] = {
      {"nothing remembered, no screens", std::nullopt, {}, {0, 0, 1280, 820}},
      {"small frame, no screens: grown, corner kept", Rect{30, 40, 500, 300}, {}, {30, 40, 640, 480}},
      {"zero width counts as not remembered", Rect{10, 10, 0, 500}, {}, {0, 0, 1280, 820}},
      {"zero height centred on the first screen", Rect{10, 10, 700, 0}, {kMain}, {80, 40, 1280, 820}},
      {"nothing remembered: centred on the first screen", std::nullopt, {kMain, kRight}, {80, 40, 1280, 820}},
      {"first size larger than the screen", std::nullopt, {Rect{0, 0, 1000, 700}}, {0, 0, 1000, 700}},
      {"odd remainder dropped", std::nullopt, {Rect{0, 0, 1281, 823}}, {0, 1, 1280, 820}},
      {"frame inside a screen stays", Rect{100, 50, 800, 600}, {kMain}, {100, 50, 800, 600}},
      {"frame on the second screen stays there",
       Rect{1600, 100, 800, 600},
       {kMain, kRight},
       {1600, 100, 800, 600}},
      {"99 points of width do not count: centred with its own size",
       Rect{1341, 0, 800, 600},
       {kMain},
       {320, 150, 800, 600}},
      {"100 points of width count: pulled onto the screen",
       Rect{1340, 0, 800, 600},
       {kMain},
       {640, 0, 800, 600}},
      {"39 points of height do not count", Rect{0, 861, 800, 600}, {kMain}, {320, 150, 800, 600}},
      {"equal areas: the first screen wins",
       Rect{1040, 100, 800, 600},
       {kMain, kRight},
       {640, 100, 800, 600}},
      {"equal areas, other order: the first listed wins",
       Rect{1040, 100, 800, 600},
       {kRight, kMain},
       {1440, 100, 800, 600}},
      {"larger overlap wins over the first screen",
       Rect{1300, 100, 800, 600},
       {kMain, kRight},
       {1440, 100, 800, 600}},
      {"larger than the screen: shrunk, at its corner",
       Rect{-50, -20, 3000, 2000},
       {kMain},
       {0, 0, 1440, 900}},
      {"negative screen coordinates",
       Rect{-1800, 200, 900, 700},
       {kMain, Rect{-1920, 0, 1920, 1080}},
       {-1800, 200, 900, 700}},
      {"off every screen: centred on the first",
       Rect{5000, 5000, 800, 600},
       {kMain, kRight},
       {320, 150, 800, 600}},
      {"grown before the overlap is measured", Rect{1300, 0, 60, 400}, {kMain}, {800, 0, 640, 480}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Restore(c.remembered, c.screens, kAppLimits), c.want) << c.name;
  }
}

TEST(FrameRestore, FarCoordinatesDoNotOverflow) {
  // The right edge, 2147483000 + 2000, is past the largest 32-bit int, so the sums must be made in
  // 64 bits. The screen ends exactly where the frame begins, so there is no overlap and the window
  // is centred with its size cut to 1000 by 1000.
  Rect far{2147483000, 2147483000, 2000, 2000};
  Rect got = Restore(far, {Rect{2147482000, 2147482000, 1000, 1000}}, kAppLimits);
  EXPECT_TRUE(Valid(got));
}

TEST(FrameValid, NeedsPositiveSize) {
  EXPECT_TRUE(Valid({0, 0, 1, 1}));
  EXPECT_FALSE(Valid({0, 0, 0, 1}));
  EXPECT_FALSE(Valid({0, 0, 1, -1}));
}

TEST(FrameJson, KeysInOrder) {
  EXPECT_EQ(EncodeJson(Rect{1, -2, 3, 4}), R"({"x":1,"y":-2,"width":3,"height":4})");
  EXPECT_EQ(EncodeJson(kAppLimits), R"({"min_width":640,"min_height":480,"width":1280,"height":820})");
  // Decoding accepts the keys in another order and ignores the unknown z, while a value of the
  // wrong type below is an error.
  auto r = DecodeJson<Rect>(R"({"height":4,"width":3,"y":2,"x":1,"z":9})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Rect{1, 2, 3, 4}));
  EXPECT_FALSE(DecodeJson<Rect>(R"({"x":"left"})"));
}

}  // namespace
}  // namespace varnel::desktop::frame
