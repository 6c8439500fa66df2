/*
 * Checks the JSON kit's reader, writer, indenter, source-text splitters and time codec against
 * exact texts, offsets and bit patterns. Most tests walk a table of inputs and wanted results, and
 * the others push a value through a reader and a writer to see that it comes back unchanged. Error
 * tests compare message text as well as failure, so rewording a parser message breaks them. The
 * tests share no state and can run in any order.
 */
#include "internal/base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace varnel {
namespace {

// AppendString adds to what its target already holds, so starting from an empty string leaves one
// token, with its surrounding quotes.
std::string Quoted(std::string_view s) {
  std::string out;
  json_detail::AppendString(out, s);
  return out;
}

TEST(JsonTest, StringsAreEscapedAsGoEscapesThem) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      // An encoded surrogate and an overlong form are invalid byte by byte.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe6\x97", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.want;
}

TEST(JsonTest, DoublesAreTheShortestTextGoWrites) {
  struct Case {
    double in;
    std::string want;
  };
  // The rows straddle both switches to exponent form: 1e20 is written out in digits but 1e21 is
  // not, and 0.000001 stays plain while 1e-7 does not. The last two are the smallest subnormal and
  // the largest finite double.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(json_detail::AppendDouble(out, c.in));
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  // JSON has no NaN, so the call reports failure, yet it still appends null and the surrounding
  // text stays well formed.
  EXPECT_FALSE(json_detail::AppendDouble(out, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(out, "null");
}

TEST(JsonTest, ParseAndWriteKeepOrderAndNumbers) {
  // The keys are out of alphabetical order, so a writer that sorted them would fail.
  // 18446744073709551615 is 2^64-1: it misses int64, is taken by the reader's second, unsigned
  // attempt, and would lose digits as a double. 2.50 comes back as 2.5 because a parsed value does
  // not keep its spelling.
  auto v = ParseJson(R"( {"z": 1, "a": [true, null, -3, 18446744073709551615, 2.50], "m": "<"} )");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(WriteJson(*v), R"({"z":1,"a":[true,null,-3,18446744073709551615,2.5],"m":"\u003c"})");
}

TEST(JsonTest, ParseRefusesBadText) {
  // Some rows fail later than they seem to. For "01", number() stops after the leading zero and
  // Parse() then finds a 1 left over. For "[1,]", the comma sends array() back for another value,
  // and number() refuses the bracket.
  for (std::string_view bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "{'a':1}", "01", "1.", "-", "\"\x01\"",
                               "\"\\x\"", "\"\\u12\"", "NaN", "[1e]"}) {
    auto v = ParseJson(bad);
    ASSERT_FALSE(v) << bad;
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(v.error().message().rfind("invalid JSON: ", 0), 0u) << v.error().message();
  }
  // Deep nesting is an error, not a crash.
  std::string deep(100000, '[');
  // The reader stops at the 513th bracket, where the depth first exceeds kMaxDepth (512), so it
  // does not recurse 100,000 times. The 200 levels below stay within the limit.
  EXPECT_FALSE(ParseJson(deep + std::string(100000, ']')));
  std::string ok(200, '[');
  EXPECT_TRUE(ParseJson(ok + std::string(200, ']')));
}

TEST(JsonTest, IndentMatchesMarshalIndent) {
  // Empty containers must stay closed on one line, and the comma, colon and braces inside the
  // string must not cause line breaks.
  auto out = IndentJson(R"({"a":1,"b":[],"c":{},"d":[1,{"e":"x, y: {z}"}],"f":{"g":null}})");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    1,\n"
            "    {\n"
            "      \"e\": \"x, y: {z}\"\n"
            "    }\n"
            "  ],\n"
            "  \"f\": {\n"
            "    \"g\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(*IndentJson(" [ ] "), "[]");
  EXPECT_EQ(*IndentJson("{ \"a\" : [ 1 , 2 ] }"), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  // Truncated input gives an error, not partly indented text.
  EXPECT_FALSE(IndentJson("{\"a\":"));
}

TEST(JsonTest, MembersAndItemsKeepSourceText) {
  auto members = json_detail::ObjectMembers(R"( { "a" : [1, "]"] , "b\u0041":{"x":"}"},"c":-1.50e3 } )");
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[0].second, R"([1, "]"])");
  EXPECT_EQ(members[1].first, "bA");
  EXPECT_EQ(members[1].second, R"({"x":"}"})");
  EXPECT_EQ(members[2].second, "-1.50e3");
  auto items = json_detail::ArrayItems(R"([ "a\"", {} ,[ ],true])");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], R"("a\"")");
  // Space around an item is trimmed, but space inside it is kept.
  EXPECT_EQ(items[2], "[ ]");
  EXPECT_EQ(items[3], "true");
  EXPECT_TRUE(json_detail::ArrayItems("[]").empty());
}

TEST(JsonTest, TimesAreWrittenAndReadAsGoDoes) {
  using namespace std::chrono;
  // Trailing zeros of the fraction are dropped, so 120 ms is written as .12, and a whole second
  // has no point.
  const auto t = sys_days(2026y / 12 / 21) + 5h + 47min + 15s + 120ms;
  std::string out;
  json_detail::AppendTime(out, time_point_cast<system_clock::duration>(t));
  EXPECT_EQ(out, R"("2026-12-21T05:47:15.12Z")");
  // AppendTime appends, so without the clear the next result would follow this one.
  out.clear();
  json_detail::AppendTime(out, sys_days(1970y / 1 / 2));
  EXPECT_EQ(out, R"("1970-01-02T00:00:00Z")");
  out.clear();
  // A default time_point, which is the 1970 epoch, stands for the zero time and is written as year
  // 1. ParseTime maps that text back to the same value.
  json_detail::AppendTime(out, system_clock::time_point{});
  EXPECT_EQ(out, R"("0001-01-01T00:00:00Z")");

  EXPECT_EQ(*json_detail::ParseTime("0001-01-01T00:00:00Z"), system_clock::time_point{});
  EXPECT_EQ(*json_detail::ParseTime("2026-12-21T07:47:15.120+02:00"), t);
  EXPECT_EQ(*json_detail::ParseTime("2026-12-21T05:47:15.120000000Z"), t);
  // 2026-02-30 has the right shape but is no calendar day, and the year 9999 is well formed but
  // out of range.
  for (std::string_view bad :
       {"", "2026-12-21", "2026-12-21 05:47:15Z", "2026-02-30T00:00:00Z", "2026-12-21T05:47:15",
        "2026-12-21T05:47:15.Z", "2026-12-21T05:47:15Zx", "9999-12-21T05:47:15Z"}) {
    EXPECT_FALSE(json_detail::ParseTime(bad)) << bad;
  }
  // The range holds for the UTC instant, so what reads is what writes and
  // reads back.
  for (std::string_view bad :
       {"1678-01-01T00:00:00+23:59", "2261-12-31T23:59:59-00:01", "1677-12-31T23:59:59Z"}) {
    // In UTC the first is 1677-12-31T00:01:00 and the second 2262-01-01T00:00:59, both just
    // outside, though their local dates look acceptable.
    EXPECT_FALSE(json_detail::ParseTime(bad)) << bad;
  }
  // The first two are the reverse case: their offsets bring them to 1678-01-01T00:00:00Z and
  // 2261-12-31T23:59:00Z, inside the range.
  for (std::string_view good : {"1678-01-01T23:59:00+23:59", "2262-01-01T00:00:00+00:01",
                                "1678-01-01T00:00:00Z", "2261-12-31T23:59:59.999999999Z"}) {
    auto first = json_detail::ParseTime(good);
    ASSERT_TRUE(first) << good;
    out.clear();
    json_detail::AppendTime(out, *first);
    // AppendTime writes the quotes and ParseTime takes bare text, so the first and last characters
    // are cut off.
    auto again = json_detail::ParseTime(std::string_view(out).substr(1, out.size() - 2));
    ASSERT_TRUE(again) << out;
    EXPECT_EQ(*again, *first);
  }
}

// Text that Go's reader takes, with Go's exact replacements.
TEST(JsonTest, ParseReplacesBrokenTextAsGoDoes) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  };
  // In the row with two high surrogates, the first finds no low one after it and becomes U+FFFD
  // without consuming the next escape. The second then pairs up: 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  const Case cases[] = {
      {R"("\ud83d")", fffd},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ude00x")", fffd + "x"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\ud83d\n")", fffd + "\n"},
      {"\"a\xe2\x82\"", "a" + fffd + fffd},      // truncated
      {"\"\xc0\xaf\"", fffd + fffd},             // overlong
      {"\"\xe0\x80\xaf\"", fffd + fffd + fffd},  // overlong
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},  // an encoded surrogate
      {"\"\xff\"", fffd},
      {"\"\xf0\x9f\x98\"", fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    auto v = ParseJson(c.in);
    ASSERT_TRUE(v) << c.in << ": " << ErrText(v);
    ASSERT_TRUE(v->is_string());
    EXPECT_EQ(std::string(v->get_string()), c.want) << c.in;
  }
  // Keys too.
  auto obj = ParseJson(R"({"k\udc00":1})");
  ASSERT_TRUE(obj) << ErrText(obj);
  EXPECT_TRUE(obj->as_object().contains("k" + fffd));
}

TEST(JsonTest, ParseErrorsSayWhere) {
  // Offsets count bytes from zero, so 7 is the closing brace. In the next case the space has been
  // skipped and 3 is the digit 2; in the last, 5 is the length of the text.
  EXPECT_EQ(ErrText(ParseJson(R"({"a":1,})")), "invalid JSON: expected a member name at offset 7");
  EXPECT_EQ(ErrText(ParseJson(R"([1 2])")), "invalid JSON: expected ',' or ']' in a list at offset 3");
  EXPECT_EQ(ErrText(ParseJson(R"({"a":)")), "invalid JSON: unexpected end of text at offset 5");
}

// Every double survives reading and writing exactly, whatever text names it.
TEST(JsonTest, NumbersReadExactly) {
  // A fixed seed gives the same bit patterns on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261227);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Random bits can form an infinity or NaN, which have no JSON number.
    if (!std::isfinite(d)) continue;
    // Seventeen significant digits, read as the nearest double.
    const std::string long_form = fmt::format("{:.16e}", d);
    auto v = ParseJson(long_form);
    ASSERT_TRUE(v) << long_form;
    // The exponent in the text rules out the integer path, whatever the value.
    ASSERT_TRUE(v->is_double()) << long_form;
    EXPECT_EQ(v->get_double(), std::strtod(long_form.c_str(), nullptr)) << long_form;
    // The shortest form reads back to the same bits.
    std::string shortest;
    ASSERT_TRUE(json_detail::AppendDouble(shortest, d));
    auto back = ParseJson(shortest);
    ASSERT_TRUE(back) << shortest;
    // The shortest text of a whole number may have neither point nor exponent, and it then reads
    // as an integer that must be converted first.
    const double got = back->is_double() ? back->get_double() : back->to_number<double>();
    // Comparing bytes tells -0.0 from 0.0, which == would not.
    EXPECT_EQ(std::memcmp(&got, &d, sizeof d), 0) << shortest;
  }
}

TEST(JsonTest, NumbersOutOfRange) {
  // 2e-324 is less than half the smallest subnormal, so zero is its nearest double. A zero stays
  // zero however large its exponent.
  for (std::string_view in : {"0e309", "-0e309", "1e-400", "0.000e99999999999", "2e-324"}) {
    auto v = ParseJson(in);
    ASSERT_TRUE(v) << in << ": " << ErrText(v);
    EXPECT_EQ(v->to_number<double>(), 0.0) << in;
  }
  EXPECT_TRUE(std::signbit(ParseJson("-0e309")->get_double()));
  EXPECT_EQ(ErrText(ParseJson("1e309")), "json: cannot unmarshal number 1e309 into a float64: out of range");
  // The key in the message is built from path_, which holds "a", index 0 and "limit" when the
  // number fails. At the top level, as above, path_ is empty and the message names float64
  // instead.
  EXPECT_EQ(ErrText(ParseJson(R"({"a":[{"limit":-1e309}]})")),
            R"(json: cannot unmarshal number -1e309 into key "a[0].limit": out of range)");
  EXPECT_FALSE(ParseJson("123456789" + std::string(400, '0')));
  // This is 1e309 with its first significant digit right of the point: overflows() gets place 0,
  // adds the exponent 310 and reports too large.
  EXPECT_FALSE(ParseJson("0.1e310"));
  // Integers stay integers while they fit.
  EXPECT_TRUE(ParseJson("-9223372036854775808")->is_int64());
  EXPECT_TRUE(ParseJson("18446744073709551615")->is_uint64());
  EXPECT_TRUE(ParseJson("18446744073709551616")->is_double());
}

}  // namespace
}  // namespace varnel

// Found by the fuzzer: negative zero keeps its sign through a round trip,
// and a key holding invalid UTF-8 reads as U+FFFD on every path.
namespace varnel {
TEST(Json, NegativeZeroAndBrokenKeysReadAsGoReadsThem) {
  auto zero = ParseJson("-0");
  ASSERT_TRUE(zero);
  // "-0" looks like an integer and parses as 0, so the reader checks for the minus sign and stores
  // the double -0.0.
  ASSERT_TRUE(zero->is_double());
  EXPECT_TRUE(std::signbit(zero->get_double()));
  EXPECT_EQ(WriteJson(*ParseJson("-0.0")), WriteJson(*ParseJson(WriteJson(*ParseJson("-0.0")))));
  // The byte 0xe5 opens a three-byte sequence, but x cannot continue it, so that one byte is
  // replaced and "xt" survives.
  auto obj = ParseJson("{\"t\xe5xt\":1}");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->as_object().begin()->key(), "t\xef\xbf\xbdxt");
  // ObjectMembers must give the same key as ParseJson, or a lookup would depend on which reader
  // was used.
  auto members = json_detail::ObjectMembers("{\"t\xe5xt\":1}");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].first, "t\xef\xbf\xbdxt");
}
}  // namespace varnel
