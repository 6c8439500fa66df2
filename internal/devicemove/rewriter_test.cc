// The rewriter on the cases a moved conversation meets.
#include "internal/devicemove/rewriter.h"

#include <gtest/gtest.h>

namespace varnel::devicemove {
namespace {

// Neither side is Windows, so case counts and separators are left alone.
Rewriter unix(std::vector<Pair> pairs) { return NewRewriter("darwin", "darwin", std::move(pairs)); }

// Covers matchAt's checks on both sides of a match. The shorter pair is given first, so the first
// case also depends on NewRewriter's sorting.
TEST(Rewriter, StringsFollowTheBoundaryRules) {
  const Rewriter r = unix({{"/Users/old", "/Users/new"}, {"/Users/old/proj", "/Users/new/w"}});
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      // The longer pair first; "proj" followed by "e" is no boundary, so the
      // shorter one applies there.
      {"cd /Users/old/proj/src && ls /Users/old/projects", "cd /Users/new/w/src && ls /Users/new/projects"},
      {"/home/x/Users/old", "/home/x/Users/old"},  // a path character before it
      {"/Users/old", "/Users/new"},
      {"/Users/olden", "/Users/olden"},
      {"(/Users/old)", "(/Users/new)"},
      {"file:/Users/old/a", "file:/Users/old/a"},  // ':' is a path character
      {"é/Users/old", "é/Users/old"},
      {"/Users/old\\x", "/Users/new\\x"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.String(c.in), c.want) << c.in;
}

TEST(Rewriter, LinesKeepEverythingButTheRewrittenStrings) {
  // NewRewriter trims the trailing slashes; with them kept, the bare "/Users/old" in the cases
  // below would not match.
  const Rewriter r = unix({{"/Users/old/", "/Users/new/"}});
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"spacing and escapes elsewhere stay", R"({ "a" : "\u0041" , "cwd":"/Users/old/p", "n": 1.50e1 })",
       R"({ "a" : "\u0041" , "cwd":"/Users/new/p", "n": 1.50e1 })"},
      {"a key that is an old path", R"({"/Users/old/a.txt":"/Users/old/a.txt"})",
       R"({"/Users/old/a.txt":"/Users/new/a.txt"})"},
      {"a thinking block is copied", R"({"type":"thinking","thinking":"in /Users/old","signature":"c2ln"})",
       R"({"type":"thinking","thinking":"in /Users/old","signature":"c2ln"})"},
      {"a thinking block nested beside a text block",
       R"({"message":{"content":[{"type":"redacted_thinking","data":"/Users/old"},{"type":"text","text":"at /Users/old"}]}})",
       R"({"message":{"content":[{"type":"redacted_thinking","data":"/Users/old"},{"type":"text","text":"at /Users/new"}]}})"},
      {"a thinking block whose type comes last", R"({"thinking":"/Users/old \u003c","type": "thinking"})",
       R"({"thinking":"/Users/old \u003c","type": "thinking"})"},
      {"the last type decides", R"({"type":"thinking","type":"text","t":"/Users/old"})",
       R"({"type":"thinking","type":"text","t":"/Users/new"})"},
      {"JSON inside a string is rewritten as JSON",
       R"({"type":"tool_result","content":"{\"file_path\":\"/Users/old/a.txt\",\"n\":1}"})",
       R"({"type":"tool_result","content":"{\"file_path\":\"/Users/new/a.txt\",\"n\":1}"})"},
      {"keys inside inner JSON stay", R"(["  {\"/Users/old\": \"/Users/old\"}\n"])",
       R"(["  {\"/Users/old\": \"/Users/new\"}\n"])"},
      {"a rewritten string is written without HTML escapes", R"(["\u003cb\u003e /Users/old"])",
       R"(["<b> /Users/new"])"},
      {"an unchanged string keeps its escapes", R"(["\u003c/Users/older\u003e"])",
       R"(["\u003c/Users/older\u003e"])"},
  };
  for (const auto& c : cases) {
    auto got = r.Line(c.in);
    ASSERT_TRUE(got) << c.name << ": " << ErrText(got);
    EXPECT_EQ(got->first, c.want) << c.name;
    // The flag has to follow the bytes, not the mention: a thinking block that names an old path
    // goes through the whole walk and still reports false.
    EXPECT_EQ(got->second, c.in != c.want) << c.name;
  }
}

// Refusal takes two things together: the line mentions an old path, and validJson turns it down.
TEST(Rewriter, RefusesALineThatMentionsAPathButIsNotJson) {
  const Rewriter r = unix({{"/Users/old", "/Users/new"}});
  // The first line is cut off inside a string. The second is well formed but 65 lists deep, one
  // past kMaxNesting.
  for (const std::string& bad : {std::string(R"({"cwd":"/Users/old/pro)"),
                                 std::string(65, '[') + "\"/Users/old\"" + std::string(65, ']')}) {
    auto got = r.Line(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kNotJson);
    // The good first line does not help: one refused line fails the whole content.
    auto all = r.Lines("{}\n" + bad + "\n");
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), kNotJson);
  }
  // Exactly 64 lists still pass, which pins the limit from the other side.
  const std::string deep = std::string(64, '[') + "\"/Users/old\"" + std::string(64, ']');
  auto ok = r.Line(deep);
  ASSERT_TRUE(ok) << ErrText(ok);
  EXPECT_EQ(ok->first, std::string(64, '[') + "\"/Users/new\"" + std::string(64, ']'));
  // Not JSON, but no old path in it: it passes as it is.
  auto other = r.Lines("not json at all\n{\"a\":\"/Users/old\"}");
  ASSERT_TRUE(other) << ErrText(other);
  EXPECT_EQ(*other, "not json at all\n{\"a\":\"/Users/new\"}");
}

TEST(Rewriter, LinesKeepTheirCountAndEnds) {
  const Rewriter r = unix({{"/Users/old", "/Users/new"}});
  // The carriage return is JSON space after the value, so it survives the walk. The blank lines
  // and "[1]" mention no path and are copied, and the last line must not gain a line feed.
  const std::string in = "{\"a\":\"/Users/old\"}\r\n\n   \n[1]\n{\"b\":\"/Users/old/x\"}";
  auto got = r.Lines(in);
  ASSERT_TRUE(got) << ErrText(got);
  EXPECT_EQ(*got, "{\"a\":\"/Users/new\"}\r\n\n   \n[1]\n{\"b\":\"/Users/new/x\"}");
  got = r.Lines(in + "\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->back(), '\n');
}

TEST(Rewriter, AWindowsSourceFoldsCaseAndTurnsSeparators) {
  const Rewriter r = NewRewriter("windows", "darwin", {{"C:\\Users\\Old\\proj", "/Users/new/w"}});
  // The match ignores case, and the tail is turned up to the space. A colon does not end the tail,
  // so "notes.txt:12" is carried over whole.
  EXPECT_EQ(r.String("c:\\users\\old\\proj\\src\\notes.txt:12 and more"),
            "/Users/new/w/src/notes.txt:12 and more");
  // In the line the backslashes are doubled: the escaped needle finds it.
  auto got = r.Line(R"({"file":"c:\\users\\OLD\\proj\\src\\notes.txt:12"})");
  ASSERT_TRUE(got) << ErrText(got);
  EXPECT_EQ(got->first, R"({"file":"/Users/new/w/src/notes.txt:12"})");
  // Folding is Unicode's, not ASCII's; a separator never matches the other.
  const Rewriter u = NewRewriter("windows", "windows", {{"C:\\Ärger", "D:\\x"}});
  // With Windows on both sides the tail is not touched, so "\a/b" keeps its mixed separators. The
  // match itself is nine bytes long, as "ä" takes two.
  EXPECT_EQ(u.String("c:\\äRGER\\a/b"), "D:\\x\\a/b");
  EXPECT_EQ(u.String("c:/ärger"), "c:/ärger");
  // Towards Windows the tail turns the other way.
  const Rewriter w = NewRewriter("linux", "windows", {{"/home/a", "C:\\Users\\a"}});
  // The comma ends the tail; what follows it is copied as plain text.
  EXPECT_EQ(w.String("see /home/a/src/x.go, then"), "see C:\\Users\\a\\src\\x.go, then");
}

TEST(Rewriter, PairsThatChangeNothingAreDropped) {
  // After trimming, the first pair has equal sides and the other two have an empty From, so no
  // needle is left. That is why even the broken line below passes: without a mention it is never
  // parsed.
  const Rewriter r = unix({{"/Users/same/", "/Users/same"}, {"/", "/x"}, {"", "/y"}});
  for (const std::string& line : {std::string("{\"a\":\"/Users/same\"}"), std::string("{bad /Users/same")}) {
    auto got = r.Line(line);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, line);
    EXPECT_FALSE(got->second);
  }
}

TEST(Rewriter, PrefixAtFoldsOnlyWhenAsked) {
  EXPECT_EQ(detail::prefixAt("C:\\USERS\\x", 0, "c:\\users", true), 8u);
  EXPECT_EQ(detail::prefixAt("C:\\USERS\\x", 0, "c:\\users", false), 0u);
  // Both sigmas take two bytes, and the comparison starts at byte 1, after the "a".
  EXPECT_EQ(detail::prefixAt("aΣb", 1, "σ", true), 2u);
  // The brackets inside the string do not count; the object, the list and the inner object make 3.
  EXPECT_EQ(detail::nesting(R"({"a":"[[[[","b":[{}]})"), 3);
}

}  // namespace
}  // namespace varnel::devicemove
