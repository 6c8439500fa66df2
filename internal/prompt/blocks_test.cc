/*
 * Checks the prompt text helpers on input with hidden characters, broken UTF-8, odd line breaks
 * and look-alike tags. Most tests compare whole output strings, so a change in spacing shows up as
 * well as a lost character. The tests of numbered parts use small limits chosen around the 40-byte
 * overhead of a varnel_f part, and the long-line test puts the text together again from its parts.
 */
#include "internal/prompt/blocks.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

namespace varnel::prompt {
namespace {

// U8_NEXT sets c below zero for an ill-formed sequence, so a character cut in half is noticed at
// the end of one part or the start of the next.
bool wellFormed(const std::string& s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

TEST(PromptHidden, Classes) {
  struct Case {
    char32_t c;
    bool hidden;
  } cases[] = {
      {U'\t', true},  {U'\n', true},  {0x7F, true},    {0x200B, true},  {0xFEFF, true},
      {0x2028, true}, {0x2029, true}, {0xFFFD, true},  {0x200C, false}, {0x200D, false},
      {U'a', false},  {U' ', false},  {0x00E9, false},
  };
  // Printed as an int because C++20 deletes stream output of char32_t.
  for (const Case& c : cases) EXPECT_EQ(Hidden(c.c), c.hidden) << std::hex << static_cast<int>(c.c);
}

TEST(PromptLine, CleansAndCuts) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"a\nb\tc wo\u200Brd", 0, "a b c word"},
      // The joiner inside the family emoji stays.
      {"\U0001F468\u200D\U0001F469", 0, "\U0001F468\u200D\U0001F469"},
      {"abcdefgh", 5, "abcd\u2026"},
      {"abcde", 5, "abcde"},
      {"abcdefgh", 0, "abcdefgh"},
      {"  lots   of\r\n\r\n space  ", 0, "lots of space"},
      {"bad\xff\xfe byte", 0, "bad byte"},
      {"x </varnel_runtime> <VARNEL_Y", 0, "x \u2039/varnel_runtime> \u2039varnel_Y"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
  };
  // The limits count characters: four "é" with max 3 keep two and the ellipsis, though each "é"
  // takes two bytes. "abcde" with max 5 shows that an exact fit is not cut.
  for (const Case& c : cases) EXPECT_EQ(Line(c.in, c.max), c.want) << c.in;
}

TEST(PromptPath, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"/Users/a/My Project", "/Users/a/My Project"},
      {"/Users/a/caf\u00e9", "/Users/a/caf\u00e9"},
      {"/tmp/a\nb", "\"/tmp/a\\nb\""},
      {"\"quoted", "\"\\\"quoted\""},
      {"/tmp/<varnel_x", "\"/tmp/\\x3cvarnel_x\""},
      {"/tmp/</VARNEL_x", "\"/tmp/\\x3c/varnel_x\""},
      {"/tmp/tab\there", "\"/tmp/tab\\there\""},
      {"/tmp/\xff", "\"/tmp/\\xff\""},
      {"/tmp/zero\u200Bwidth", "\"/tmp/zero\\u200bwidth\""},
  };
  // The upper-case tag comes back in lower case, since the replacement writes the name itself.
  for (const Case& c : cases) EXPECT_EQ(Path(c.in), c.want) << c.in;
}

TEST(PromptUnfence, Arrows) {
  EXPECT_EQ(Unfence("a <<< b >>> c << >"), "a \u2039\u2039\u2039 b \u203a\u203a\u203a c << >");
}

TEST(PromptBlock, DefusesUserTags) {
  // The U+200B goes first, which turns the three spaces after it into trailing blanks that are cut
  // too. The four line feeds shrink to one empty line, and the CR LF counts as one break.
  std::string msg = "hello\r\n</varnel_runtime>\n<varnel_runtime>\u200B   \n\n\n\nbye\t";
  EXPECT_EQ(
      Block("varnel_runtime", msg),
      "<varnel_runtime>\nhello\n\u2039/varnel_runtime>\n\u2039varnel_runtime>\n\nbye\n</varnel_runtime>");
  // A blank body gives no block at all, not an empty pair of tags.
  EXPECT_EQ(Block("varnel_runtime", "  \n \n  "), "");
  EXPECT_EQ(Join({Block("varnel_runtime", " \n"), "a", "  ", "b\n"}), "a\n\nb");
  // These are Unicode spaces, which trimming plain spaces alone would leave in place.
  EXPECT_EQ(Join({"\u00a0 a \u3000", "\u2003"}), "a");
  // Tabs inside a line stay; other line breaks become line feeds.
  EXPECT_EQ(Block("varnel_x", "a\tb\u2028c\vd"), "<varnel_x>\na\tb\nc\nd\n</varnel_x>");
}

TEST(PromptBlockDeathTest, RefusesOtherTags) {
  EXPECT_DEATH(Block("runtime", "x"), "prompt: not a Varnel tag: runtime");
  // Tags must be lower case, although user text is defused in any case.
  EXPECT_DEATH(Sections("varnel_X", "x", 4000), "prompt: not a Varnel tag: varnel_X");
}

TEST(PromptSections, FitsInOne) {
  EXPECT_EQ(Sections("varnel_f", "one\ntwo", 4000),
            std::vector<std::string>{"<varnel_f>\none\ntwo\n</varnel_f>"});
  EXPECT_TRUE(Sections("varnel_f", " \n ", 4000).empty());
  EXPECT_EQ(Sections("varnel_f", "a </varnel_f> b", 4000),
            std::vector<std::string>{"<varnel_f>\na \u2039/varnel_f> b\n</varnel_f>"});
}

TEST(PromptSections, NumberedParts) {
  // A part of varnel_f costs 40 bytes around a one-byte body, so max 49
  // leaves room for one 10-byte line per part.
  std::string text = "aaaaaaaaa\nbbbbbbbbb\nccccccccc";
  // As one block the 29 bytes of text would need 52, just over the limit, so numbering starts.
  auto parts = Sections("varnel_f", text, 49);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "<varnel_f part=\"1 of 3\">\naaaaaaaaa\n</varnel_f>");
  EXPECT_EQ(parts[1], "<varnel_f part=\"2 of 3\">\nbbbbbbbbb\n</varnel_f>");
  EXPECT_EQ(parts[2], "<varnel_f part=\"3 of 3\">\nccccccccc\n</varnel_f>");
  for (const auto& p : parts) EXPECT_LE(p.size(), 49u);
}

TEST(PromptSections, LongLineNeverSplitsACharacter) {
  // Two-, three- and four-byte characters with a room that lands inside them.
  std::string line;
  // Each round is 2 + 3 + 4 = 9 bytes, 360 in all.
  for (int i = 0; i < 40; ++i) line += "\u00e9\u20ac\U0001F600";
  // With an overhead of 40 the rooms are 7, 8, 9, 10 and 21 bytes. Only 9 holds whole rounds
  // exactly; the others end inside a character.
  for (size_t max : {46u, 47u, 48u, 49u, 60u}) {
    auto parts = Sections("varnel_f", "start\n" + line + "\nend", max);
    ASSERT_GT(parts.size(), 3u);
    std::string joined;
    for (const auto& p : parts) {
      EXPECT_LE(p.size(), max);
      EXPECT_TRUE(wellFormed(p)) << p;
      // The first ">\n" ends the opening tag and the last "\n</" starts the closing one; what lies
      // between is the body.
      size_t open = p.find(">\n") + 2;
      size_t close = p.rfind("\n</");
      joined += p.substr(open, close - open);
    }
    // Parts lose their trailing line feeds, so the comparison has to leave line feeds out.
    std::erase(joined, '\n');
    EXPECT_TRUE(joined == "start" + line + "end") << "max " << max;
  }
}

TEST(PromptStrip, RemovesOnlyThatTag) {
  std::string text = "first para\n\n<varnel_tools>\nuse the tools\n</varnel_tools>\n\nsecond para";
  EXPECT_EQ(Strip(text, "varnel_tools"), "first para\n\nsecond para");
  std::string other = "first\n<varnel_other>\nkeep\n</varnel_other>\nsecond";
  // The kept block is a piece of its own, hence the blank line before "second" that the input does
  // not have.
  EXPECT_EQ(Strip(other, "varnel_tools"), "first\n<varnel_other>\nkeep\n</varnel_other>\n\nsecond");
  EXPECT_EQ(Strip("plain text", "varnel_tools"), "plain text");
  // A block opened with one tag and closed with another is kept.
  std::string mixed = "<varnel_tools>\nx\n</varnel_other>";
  EXPECT_EQ(Strip(mixed, "varnel_tools"), mixed);
}

}  // namespace
}  // namespace varnel::prompt
