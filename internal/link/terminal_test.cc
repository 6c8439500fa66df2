#include "internal/link/terminal.h"

#include <gtest/gtest.h>

namespace varnel::link {
namespace {

TEST(TerminalTest, TerminalKeys) {
  const std::pair<int, std::string> cases[] = {
      {1, "t1"}, {2, "t1#2"}, {9, "t1#9"}, {10, "t1"}, {0, "t1"}, {-2, "t1"},
  };
  for (const auto& [n, want] : cases) {
    EXPECT_EQ(TerminalKey("t1", n), want) << n;
    EXPECT_EQ(TerminalThread(TerminalKey("t1", n)), "t1");
  }
  EXPECT_EQ(TerminalThread("a#b#c"), "a");
  EXPECT_EQ(TerminalThread(""), "");
}

}  // namespace
}  // namespace varnel::link
