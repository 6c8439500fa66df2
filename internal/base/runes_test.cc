/*
 * Checks RuneCount against a table of valid, truncated and overlong UTF-8.
 */
#include "internal/base/runes.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

// The literal with \xff is split because a following b would be read as another hex digit.
TEST(RuneCountTest, CountsCodePointsAndEachBadByte) {
  struct row {
    std::string_view text;
    size_t want;
  } rows[] = {
      {"", 0},
      {"abc", 3},
      {"é", 1},
      {"日本語", 3},
      {"🙂!", 2},
      {"\x80\x80", 2},
      {"a\xff"
       "b",
       3},
      {"\xe6\x97", 2},
      {"\xc0\xaf", 2},
  };
  for (const row& r : rows) EXPECT_EQ(RuneCount(r.text), r.want) << r.text;
}

}  // namespace
}  // namespace varnel
