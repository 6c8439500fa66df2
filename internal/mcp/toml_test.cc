/*
 * Tests parseTOML in four ways: against Python's tomllib on valid files, on input where it is
 * looser than TOML, on the exact message and line of each kind of error, and at the nesting limit.
 * For the comparison both sides are reduced to JSON holding just strings, arrays and tables, by
 * the toJson pair here and by keep in the script. The two reductions must drop the same values, or
 * the trees differ for reasons unrelated to the parser.
 */
#include "internal/mcp/toml.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::mcp {
namespace {

// The strings, arrays and tables of a tree as JSON; other values (raw
// numbers, dates, booleans) are left out, since we keep those as text.
boost::json::value toJson(const TomlValue& v);
boost::json::object toJson(const TomlTable& t) {
  boost::json::object o;
  for (const auto& [k, v] : t) {
    if (v.kind == TomlValue::Kind::kOther || v.kind == TomlValue::Kind::kBool) continue;
    o[k] = toJson(v);
  }
  return o;
}
boost::json::value toJson(const TomlValue& v) {
  switch (v.kind) {
    case TomlValue::Kind::kText:
      return boost::json::string(v.text);
    case TomlValue::Kind::kList: {
      boost::json::array a;
      for (const auto& e : v.list) {
        // Leaving an item out moves the later ones forward, so [1, "a"] becomes ["a"]; the
        // script's list filter does the same.
        if (e.kind == TomlValue::Kind::kOther || e.kind == TomlValue::Kind::kBool) continue;
        a.push_back(toJson(e));
      }
      return a;
    }
    case TomlValue::Kind::kTable:
      return toJson(v.table);
    default:
      // Not reached from these tests, as both loops skip the remaining kinds before they call.
      return nullptr;
  }
}

// What Python's tomllib reads of the same text, with the same values left out.
constexpr const char* kPython = R"(
import json, sys, tomllib
def keep(v):
    if isinstance(v, dict):
        return {k: keep(x) for k, x in v.items() if isinstance(x, (str, list, dict))}
    if isinstance(v, list):
        return [keep(x) for x in v if isinstance(x, (str, list, dict))]
    return v
print(json.dumps(keep(tomllib.loads(sys.stdin.buffer.read().decode("utf-8-sig")))))
)";

TEST(TomlTest, AgreesWithPythonOnValidFiles) {
  // Between them these cover quoted, dotted and spaced keys, nested arrays with a trailing comma,
  // escapes, a byte order mark, both triple-quoted forms and files without entries.
  const std::vector<std::string> fixtures = {
      R"(# Codex settings
model = "o3"
approval = 'never'

[mcp_servers.docs]
command = "npx"
args = ["-y", "@acme/docs", 'C:\path', "tab\there", "\u00e9\U0001F600"]
env = { TOKEN = "abc", "QUOTED KEY" = "v" }

[ mcp_servers . "with space" ]
url = "https://example.com/mcp"
http_headers = { "X-Api" = "k" }
nested = [[ "a", ["b"] ], [], ["c",],]
)",
      "\xEF\xBB\xBFtitle = \"\"\"\nline one\nline two \\\n    joined\"\"\"\nlit = '''\nraw \\n text'''\n",
      "a.b.c = \"deep\"\n[x]\ny = \"1\"\n[x.z]\nw = [\"q\"]\nquote5 = \"\"\"x\"\"\"\"\"\n",
      "",
      "# only a comment\n\n\n",
  };
  for (const std::string& text : fixtures) {
    Result<TomlTable> ours = parseTOML(text);
    ASSERT_TRUE(ours) << ours.error().message() << "\n" << text;
    // Needs a python3 on the machine whose standard library has tomllib; without one the test
    // fails instead of being skipped.
    ProcessOptions o{.argv = {"python3", "-c", kPython}, .pipe_stdin = true, .pipe_stdout = true};
    Result<RunOutput> py = varnel::Run(Context::Background(), o, text);
    ASSERT_TRUE(py);
    ASSERT_TRUE(py->status.Ok()) << py->err;
    // Boost.JSON compares objects by key and not by order, so the sorted std::map matches Python's
    // insertion order.
    EXPECT_EQ(boost::json::parse(py->out), boost::json::value(toJson(*ours))) << text;
  }
}

TEST(TomlTest, KeepsWhatTomlDoesNot) {
  Result<TomlTable> t = parseTOML(
      "a = 1\na = 2\nh = 0xBEEF\nt = true\nT = True\n[[x]]\ny = 1\n[s]\nk = \"v\"\n"
      "i = {\n  p = 1, # note\n  q = 2,\n}\n");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->at("a").text, "2");
  EXPECT_EQ(t->at("h").kind, TomlValue::Kind::kOther);
  EXPECT_EQ(t->at("h").text, "0xBEEF");
  EXPECT_EQ(t->at("t").kind, TomlValue::Kind::kBool);
  EXPECT_TRUE(t->at("t").boolean);
  // Only the exact lowercase words become booleans, so True stays a raw token.
  EXPECT_EQ(t->at("T").kind, TomlValue::Kind::kOther);
  EXPECT_FALSE(t->contains("x"));
  // y stood under [[x]] and must go with it, not slip into the root table.
  EXPECT_FALSE(t->contains("y"));
  EXPECT_EQ(t->at("s").table.at("k").text, "v");
  // i belongs to s, the last header. Its braces span lines and hold a comment and a trailing
  // comma.
  EXPECT_EQ(t->at("s").table.at("i").table.size(), 2u);
  // A value replaces a table of the same name.
  Result<TomlTable> r = parseTOML("a.b = 1\na = 2\n");
  // The dotted key had made a a table, and the plain assignment replaced the whole entry. The
  // opposite order is an error, as the c line in the next test shows.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("a").text, "2");
}

TEST(TomlTest, EachErrorAtItsLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Several texts stop without a final line break, to reach the end of input inside a string, an
  // array or an escape.
  const std::vector<Case> cases = {
      {"\n[a\n", "line 2: a table header is not closed"},
      {"[[a]\n", "line 1: a table header is not closed"},
      {"a = 1\n[a]\n", "line 2: a name is used as a table and as a value"},
      {"a = 1\nb = { a.x = 1, a = 2 }\nc = { a = 1, a.x = 2 }\n",
       "line 3: a name is used as a table and as a value"},
      {"one two = 1\n", "line 1: expected = after a key"},
      {"i = { a 1 }\n", "line 1: expected = after a key"},
      {"= 1\n", "line 1: expected a key"},
      {"[]\n", "line 1: expected a key"},
      {"d = 1979-05-27 07:32:00\n", "line 1: unexpected text after a value"},
      {"[a] b\n", "line 1: unexpected text after a value"},
      {"a =\n", "line 1: a value is missing"},
      {"a = [1,", "line 1: a value is missing"},
      {"a = \"open\nb = 1\n", "line 1: a string is not closed"},
      {"x = 1\na = 'open", "line 2: a string is not closed"},
      {"a = \"\"\"never\n\n", "line 3: a string is not closed"},
      {"a = \"\\u12zz\"", "line 1: a character code in a string is not valid"},
      {"a = \"\\u12", "line 1: a string is not closed"},
      {"a = \"\\", "line 1: a string is not closed"},
      {"a = \"\\q\"\n", "line 1: a string has an escape that does not exist"},
      {"a = \"\\uD800\"\n", "line 1: a character code in a string is not valid"},
      {"a = \"\\U00110000\"\n", "line 1: a character code in a string is not valid"},
      {"a = [1 2]\n", "line 1: an array is not closed"},
      {"a = {b = 1 c = 2}\n", "line 1: an inline table is not closed"},
      {"\xEF\xBB\xBF"
       "a = \"\\q\"\n",
       "line 1: a string has an escape that does not exist"},
  };
  for (const Case& c : cases) {
    Result<TomlTable> t = parseTOML(c.text);
    ASSERT_FALSE(t) << c.text;
    // The whole message is compared, so rewording a constant in the reader means changing these
    // cases too.
    EXPECT_EQ(t.error().message(), c.error) << c.text;
  }
}

TEST(TomlTest, DeepNestingIsRefused) {
  for (const std::string open : {"[", "{x="}) {
    std::string text = "v = ";
    // Nothing is closed here, so the error has to come from the depth limit on the way in, long
    // before the end of the text. Without the limit the reader would recurse 100000 levels.
    for (int i = 0; i < 100000; ++i) text += open;
    Result<TomlTable> t = parseTOML(text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "line 1: values are nested too deeply");
  }
  // Exactly kTomlMaxDepth levels must still pass, which catches a limit check that is one too
  // strict.
  std::string ok = "v = " + std::string(kTomlMaxDepth, '[') + std::string(kTomlMaxDepth, ']') + "\n";
  EXPECT_TRUE(parseTOML(ok));
}

}  // namespace
}  // namespace varnel::mcp
