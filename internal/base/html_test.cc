#include "internal/base/html.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(EscapeHTML, WritesEachMeaningfulCharacterAsAReference) {
  EXPECT_EQ(EscapeHTML(""), "");
  EXPECT_EQ(EscapeHTML("plain é"), "plain é");
  EXPECT_EQ(EscapeHTML("<a href=\"x\">Tom & Jo's</a>\r\n"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jo&#39;s&lt;/a&gt;&#13;\n");
}

}  // namespace
}  // namespace varnel
