#include "internal/base/text.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(Text, Trim) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(Trim("--x-y--", "-"), "x-y");
  // U+00A0, U+2028 and U+3000 are white space; a bad byte is not.
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0 a\xe3\x80\x80"
                             "b\xe2\x80\xa8\n"),
            "a\xe3\x80\x80"
            "b");
  EXPECT_EQ(TrimUnicodeSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimUnicodeSpace("\xe3\x80\x80"), "");
}

TEST(Text, DecodeRuneReadsAsGoDoes) {
  struct Case {
    std::string_view in;
    char32_t value;
    size_t width;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is not a bad byte
      {"\xff", kRuneError, 1},
      {"\x80", kRuneError, 1},
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // a surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // truncated
  };
  for (const Case& c : cases) {
    const Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.in);
    EXPECT_EQ(r.width, c.width) << testing::PrintToString(c.in);
  }
}

TEST(Text, PrefixCutAndReplacement) {
  EXPECT_EQ(ValidUtf8Prefix("ab\xc3\xa9\xff"
                            "cd"),
            "ab\xc3\xa9");
  EXPECT_TRUE(ValidUtf8("h\xc3\xa9llo"));
  EXPECT_FALSE(ValidUtf8("\xe2\x82"));
  // Never inside a code point; bad bytes count one by one.
  EXPECT_EQ(CutUtf8("a\xe2\x82\xac", 3), "a");
  EXPECT_EQ(CutUtf8("a\xe2\x82\xac", 4), "a\xe2\x82\xac");
  EXPECT_EQ(CutUtf8("a\xffz", 2), "a\xff");
  EXPECT_EQ(CutUtf8("abc", 0), "");
  // Each bad byte becomes one U+FFFD, as Go's JSON does.
  EXPECT_EQ(ToValidUtf8("a\xe2\x82z\xff"), "a\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd");
  std::string out;
  AppendRune(out, 0x1F600);
  AppendRune(out, 0xD83D);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(Text, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("localhost", ""), "localhost:");
}

}  // namespace
}  // namespace varnel
