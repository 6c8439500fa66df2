#include "desktop/internal/release/release.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::desktop::release {
namespace {

TEST(Release, ValidForms) {
  const std::string b64(64, 'a'), b65(65, 'a');
  struct Case {
    std::string v;
    bool valid;
  } cases[] = {
      {"0.0.0", true},
      {"999999999.0.0", true},
      {"1.2.3+a.b-c", true},
      {"1.2.3+" + b64, true},
      {"0.2635.0+4d2e8a071", true},
      {"01.2.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3+", false},
      {"1.2.3+a_b", false},
      {"1.2.3-beta", false},
      {"v1.2.3", false},
      {"1000000000.0.0", false},
      {"1.2.3+" + b65, false},
      {" 1.2.3", false},
      {"", false},
      {"dev", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.v), c.valid) << c.v;
}

TEST(Release, CoreIsTheTextBeforeThePlus) {
  EXPECT_EQ(Core("0.2635.0+4d2e8a071"), "0.2635.0");
  EXPECT_EQ(Core("1.2.3+abc"), "1.2.3");
  EXPECT_EQ(Core("no plus"), "no plus");
  EXPECT_EQ(Core("+abc"), "");
}

TEST(Release, OrderByNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", 1, true},
      {"1.9.9", "1.10.0", -1, false},
      {"1.2.3+x", "1.2.3+y", 0, false},
      {"bad", "1.0.0", -1, false},
      {"1.0.0", "bad", 1, false},
      {"bad", "worse", 0, false},
      {"2.0.0", "1.99.99", 1, true},
      {"1.0.1", "1.0.0", 1, true},
      {"0.2636.0", "0.2635.0+4d2e8a071", 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
    EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
  // A development build is never offered an update.
  for (const char* v : {"0.0.1", "999999999.0.0"}) EXPECT_FALSE(Newer(v, "dev"));
}

}  // namespace
}  // namespace varnel::desktop::release
