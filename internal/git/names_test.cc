/*
 * Runs safeName through a table of inputs and wanted names, and shortID on a full-length and a
 * short id.
 */
#include "internal/git/names.h"

#include <gtest/gtest.h>

namespace varnel::git {
namespace {

TEST(SafeName, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"my project!", "my-project"},
      {"a/b/c", "c"},
      {"a\\b\\repo", "repo"},
      {"...", "repository"},
      {"", "repository"},
      {"..", "repository"},
      {"repo.git", "repo.git"},
      {"caf\xc3\xa9", "caf"},  // é trimmed as one "-" at the end
      {"\xc3\xa9x", "x"},
      {"a\xe2\x82\xacz", "a-z"},  // one "-" for a three-byte character
      {"-x-", "x"},
      {"/abs/path/", "path"},
      {"//twice", "twice"},
      {"../../up", "up"},
      {"a/b/..", "a"},
  };
  // The input is printed on failure, since the cases share one line.
  for (const Case& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
}

TEST(ShortID, LastEightOfTheDashlessId) {
  // The last group, 426614174000, is longer than eight, so the id comes from it alone.
  EXPECT_EQ(shortID("123e4567-e89b-12d3-a456-426614174000"), "14174000");
  EXPECT_EQ(shortID("ab-c"), "abc");
}

}  // namespace
}  // namespace varnel::git
