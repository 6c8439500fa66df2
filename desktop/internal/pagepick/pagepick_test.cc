/*
 * Pins the tidying rules with fixed inputs and exact expected outputs. The table tests print the
 * input when a row fails, so the broken case names itself. The Tidy tests fill records with values
 * past the limits and compare what is left.
 */
#include "desktop/internal/pagepick/pagepick.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace varnel::desktop::pagepick {
namespace {

TEST(PagePick, ClipAndOneLine) {
  // The second character takes two bytes, so a limit of 2 falls inside it and 3 is the first that
  // fits.
  EXPECT_EQ(Clip("a\xc3\xa9", 2), "a");
  EXPECT_EQ(Clip("a\xc3\xa9", 3), "a\xc3\xa9");
  EXPECT_EQ(one("  a\n\tb  ", 10), "a b");
  // The bad byte goes without leaving a blank, and the two wide spaces collapse into one plain
  // blank.
  EXPECT_EQ(one("a\xff b\u2003\u2003c", 10), "a b c");
  EXPECT_EQ(one("abc def", 5), "abc d");
}

TEST(PagePick, ScrubHTML) {
  // Rows are input, then output. The script row depends on the tokenizer treating script content
  // as text, since an end tag for another element stands inside it; the last row shows an
  // unfinished tag being dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<textarea name="q">secret text</textarea>)", R"(<textarea name="q"></textarea>)"},
      {R"(<div contenteditable><b>typed</b></div><p>kept</p>)", R"(<div contenteditable></div><p>kept</p>)"},
      {R"(<input type="password" name="pw" value="hunter2" data-token="t">)", R"(<input type="password">)"},
      {R"(<input type="text" name="q" value="hi" aria-keyshortcuts="k">)", R"(<input type="text" name="q">)"},
      {R"(<!doctype html><!-- note --><br/><P CLASS='a'>x &amp; y</P>)",
       R"(<br/><p class="a">x &amp; y</p>)"},
      {R"(<script src="/a.js?token=1">if (a</div>) steal()</script><i>ok</i>)",
       R"(<script src="/a.js?token=%E2%80%A6"></script><i>ok</i>)"},
      {R"(<option selected value="1">One</option>)", R"(<option value="1">One</option>)"},
      {R"(<a title="&quot;q&quot; &lt;x&gt; it's">t</a>)",
       R"(<a title="&#34;q&#34; &lt;x&gt; it&#39;s">t</a>)"},
      {R"(<p>cut <b unfinished)", R"(<p>cut )"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ScrubHTML(in), out) << in;
}

TEST(PagePick, ScrubURL) {
  // Pieces that are not masked keep their escapes, while a masked name is written anew: my%20key
  // comes back as my+key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://ada:pw@example.com/x", "https://example.com/x"},
      {"/cb?code=42&state=x", "/cb?code=%E2%80%A6&state=x"},
      {"https://e.com/p?token=abc&page=2#top", "https://e.com/p?token=%E2%80%A6&page=2#top"},
      {"https://e.com/p#access_token=abc&x=1", "https://e.com/p#%E2%80%A6"},
      {"https://e.com/?author=me&keyword=k&sig=1&sigma=2",
       "https://e.com/?author=%E2%80%A6&keyword=%E2%80%A6&sig=%E2%80%A6&sigma=2"},
      {"https://e.com/?a+b=1&my%20key=2&x=%7e", "https://e.com/?a+b=1&my+key=%E2%80%A6&x=%7e"},
      {"https://e.com/?token=1&%zz=3", "https://e.com/?token=1&%zz=3"},  // does not parse
      {"not a url%", "not a url%"},
      {"https://e.com/a%2fb?x=1&y=%41", "https://e.com/a%2fb?x=1&y=%41"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ScrubURL(in), out) << in;
}

TEST(PagePick, TidyElement) {
  Element e{.selector = "  #a  ",
            .tag = "DIV ",
            .html = "<div contenteditable=\"\">typed</div>",
            .text = "typed",
            .rect = {-200000, 5, -3, 200000},
            .owners = {"", "A", "B", "C", "D", "E", "F"},
            .source = Source{.file = "   "},
            .frame = "same-origin"};
  Element t = e.Tidy();
  EXPECT_EQ(t.tag, "div");
  EXPECT_EQ(t.selector, "#a");
  EXPECT_EQ(t.text, "");
  EXPECT_EQ(t.html, "<div contenteditable></div>");
  // x is raised to -100000, the negative width becomes 0 and the height is cut to 100000.
  EXPECT_EQ(EncodeJson(t.rect), R"({"x":-100000,"y":5,"width":0,"height":100000})");
  // The blank first owner is skipped without using up one of the five places, so E still fits and
  // F does not.
  EXPECT_EQ(t.owners, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  // A file name of blanks tidies to an empty one, which drops the source.
  EXPECT_FALSE(t.source);
  EXPECT_EQ(t.frame, "");
  EXPECT_EQ(e.tag, "DIV ");  // the record given is left alone

  EXPECT_EQ((Element{.tag = "input", .text = "typed"}.Tidy().text), "");
  // The value is compared without regard to case, so False turns editing off and the text stays.
  EXPECT_EQ(
      (Element{.tag = "div", .html = "<div contenteditable=\"False\">x</div>", .text = "x"}.Tidy().text),
      "x");
  EXPECT_EQ((Element{.tag = std::string(100, 'a')}.Tidy().tag), std::string(64, 'a'));
  // iframe is not among the tags whose text is cleared; the frame value alone causes the
  // replacement.
  Element cross = Element{.tag = "iframe", .text = "secret", .frame = "cross-origin"}.Tidy();
  EXPECT_EQ(cross.frame, "cross-origin");
  EXPECT_EQ(cross.text, "content from another site: not read");
  Element src = Element{.source = Source{.file = "a.tsx", .line = -4, .column = 3}}.Tidy();
  ASSERT_TRUE(src.source);
  EXPECT_EQ(src.source->line, 0);
  EXPECT_EQ(src.source->column, 3);
}

TEST(PagePick, TidyPick) {
  Pick p{.kind = "single", .url = "https://e.com/?token=1", .note = std::string(5000, 'n')};
  for (int i = 0; i < 11; i++) p.elements.push_back(Element{.tag = "p"});
  // One more than the limit of 40. An unknown kind of mark falls back to box, and x1 is clamped
  // like an element's coordinates.
  for (int i = 0; i < 41; i++) p.marks.push_back(Mark{.kind = i == 0 ? "circle" : "arrow", .x1 = 200000});
  Pick t = p.Tidy();
  EXPECT_EQ(t.kind, "elements");
  EXPECT_EQ(t.url, "https://e.com/?token=%E2%80%A6");
  EXPECT_EQ(t.note.size(), 4000u);
  EXPECT_EQ(t.elements.size(), 10u);
  EXPECT_EQ(t.marks.size(), 40u);
  EXPECT_EQ(t.marks[0].kind, "box");
  EXPECT_EQ(t.marks[1].kind, "arrow");
  EXPECT_EQ(t.marks[0].x1, 100000);
  // markup is the one kind that Tidy keeps as given; single above became elements.
  EXPECT_EQ(Pick{.kind = "markup"}.Tidy().kind, "markup");
  // A value of the wrong type makes the whole answer unreadable.
  EXPECT_FALSE(DecodeJson<Pick>(R"({"url":"x","elements":[{"tag":5}]})"));
  EXPECT_TRUE(DecodeJson<Pick>(
      R"({"url":"x","title":"t","viewport":{"width":1,"height":2},"elements":[],"marks":[]})"));
}

}  // namespace
}  // namespace varnel::desktop::pagepick
