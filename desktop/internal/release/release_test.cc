#include "desktop/internal/release/release.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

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

// Each text that is not a release version is told by the first rule it
// breaks from the left; the configure step and the start say the same.
TEST(Release, BrokenNamesTheRule) {
  const std::string b65(65, 'a');
  struct Case {
    std::string v;
    std::string_view broken;
  } cases[] = {
      {"01.2.3", "a number has a leading zero"},
      {"1.2.00", "a number has a leading zero"},
      {"1000000000.0.0", "a number has more than 9 digits"},
      {"0.0.0123456789", "a number has a leading zero"},
      {"1.2", "it is not three numbers joined by single dots"},
      {"1.2.3.4", "it is not three numbers joined by single dots"},
      {"1..3", "it is not three numbers joined by single dots"},
      {"", "it is not three numbers joined by single dots"},
      {"+abc", "it is not three numbers joined by single dots"},
      {"v1.2.3", "a number holds a character other than a digit"},
      {"1.2.3-beta", "a number holds a character other than a digit"},
      {"1.2.3\n", "a number holds a character other than a digit"},
      {"1.2.3+", "the build part after the plus sign is empty"},
      {"1.2.3+" + b65, "the build part is longer than 64 characters"},
      {"1.2.3+a_b", "the build part holds a character other than a letter, a digit, a dot or a hyphen"},
      {"1.2.3+a+b", "the build part holds a character other than a letter, a digit, a dot or a hyphen"},
      {"1.2.3+a.b-C9", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Broken(c.v), c.broken) << c.v;
}

// The rule is the regular expression of the release form, written out:
// every text built of numbers, separators and build parts at and around
// each limit is judged as the expression judges it.
TEST(Release, TheRuleIsTheReleaseForm) {
  const RE2 form(
      R"(^(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})(\+[0-9A-Za-z.-]{1,64})?$)");
  const std::vector<std::string> numbers = {"",          "0",         "00",         "01",         "7",  "10",
                                            "123456789", "999999999", "1000000000", "0123456789", "1a", "-1"};
  const std::vector<std::string> dots = {".", "", "..", "+", "-"};
  const std::vector<std::string> builds = {
      "",   "+",    "+a", "+a.b-C9", "+a_b", "+a+b", "+" + std::string(64, 'x'), "+" + std::string(65, 'x'),
      "+ ", "-rc1", ".4", "\n"};
  int valid = 0;
  for (const std::string& a : numbers)
    for (const std::string& d1 : dots)
      for (const std::string& b : numbers)
        for (const std::string& d2 : dots)
          for (const std::string& c : numbers)
            for (const std::string& build : builds) {
              const std::string v = a + d1 + b + d2 + c + build;
              const bool want = RE2::FullMatch(v, form);
              ASSERT_EQ(Valid(v), want) << v;
              ASSERT_EQ(Broken(v).empty(), want) << v;
              valid += want;
            }
  EXPECT_GE(valid, 5 * 5 * 5 * 4) << "each valid number, joined by dots, with each valid build part";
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
