#include "desktop/internal/pagepick/pick.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/json.h"

namespace varnel::desktop::pagepick {
namespace {

TEST(Pick, CropOf) {
  struct Case {
    std::vector<Rect> rects;
    double x, y, w, h;
  };
  const std::vector<Case> cases = {
      {{{100, 100, 50, 20}}, 88, 88, 74, 44},
      {{}, 0, 0, 1000, 800},
      {{{5, 5, 10, 10}, {900, 700, 200, 200}}, 0, 0, 1000, 800},
      {{{2000, 2000, 10, 10}}, 0, 0, 1000, 800},  // wholly outside
  };
  for (const Case& c : cases) {
    Crop got = cropOf(c.rects, 1000, 800);
    EXPECT_EQ(got.x, c.x);
    EXPECT_EQ(got.y, c.y);
    EXPECT_EQ(got.width, c.w);
    EXPECT_EQ(got.height, c.h);
  }
  EXPECT_EQ(pickExpression("function(m){}", "single"), "(function(m){})(\"single\")");
}

}  // namespace
}  // namespace varnel::desktop::pagepick
