#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnel {
namespace {

TEST(Format, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\0\x1f", 2), R"("\x00\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji: printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD stays
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space
      {"\xe3\x80\x80", R"("\u3000")"},                // ideographic space
      {"\xe2\x80\x8b", R"("\u200b")"},                // zero width space (Cf)
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xc2\x85", R"("\u0085")"},                    // NEL (Cc)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag (Cf)
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xe2\x82", R"("\xe2\x82")"},                  // cut short
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"ok\xffok", R"("ok\xffok")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Format, DurationMatchesGo) {
  struct Case {
    Duration in;
    std::string want;
  };
  const Case cases[] = {
      {Duration::zero(), "0s"},
      {std::chrono::nanoseconds(1), "1ns"},
      {std::chrono::nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {seconds(120), "2m0s"},
      {hours(1), "1h0m0s"},
      {hours(3) + minutes(2) + milliseconds(1500), "3h2m1.5s"},
      {-milliseconds(1500), "-1.5s"},
      {hours(4000), "4000h0m0s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

}  // namespace
}  // namespace varnel
