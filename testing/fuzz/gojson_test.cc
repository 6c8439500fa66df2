// The fuzzer's reference reading is its oracle: a fault in it would either
// hide a fault of the kit's parser or report one that is not there.
#include "testing/fuzz/gojson.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace varnel::fuzz {
namespace {

TEST(GoReading, TakesWhatGoTakes) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {" {\"a\" : [1, -0.5e+3, true, false, null, \"\"]}\n", true},
      {"\"\\ud83d\\ude00 \\u00e9 \\/\"", true},
      {"\"cut \\ud83d\"", true},  // lone surrogates read as U+FFFD
      {"\"caf\xe9\"", true},      // so does invalid UTF-8
      {"1e-400", true},           // an underflow reads as 0
      {"1e309", false},           // beyond a double
      {"-1e309", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"\"tab\there\"", false},  // control characters must be escaped
      {"\"\\x41\"", false},
      {"\"\\u12G4\"", false},
      {"nul", false},
      {"{} {}", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAsGo(c.text).valid, c.valid) << c.text;
}

TEST(GoReading, NamesWhatItMet) {
  EXPECT_TRUE(ReadAsGo("\"\\ud83d\"").lone_surrogate);
  EXPECT_TRUE(ReadAsGo("\"\\ude00\"").lone_surrogate);
  EXPECT_FALSE(ReadAsGo("\"\\ud83d\\ude00\"").lone_surrogate);
  EXPECT_TRUE(ReadAsGo("\"\xed\xa0\x80\"").invalid_utf8);  // an encoded surrogate
  EXPECT_TRUE(ReadAsGo("\"\xc0\xaf\"").invalid_utf8);      // an overlong form
  EXPECT_FALSE(ReadAsGo("\"\xf0\x9f\x9a\x80\"").invalid_utf8);
  EXPECT_TRUE(ReadAsGo("[1e309]").out_of_range);
  EXPECT_TRUE(ReadAsGo(std::string(600, '[') + std::string(600, ']')).too_deep);
}

TEST(GoReading, MembersAreTheirExactSource) {
  const GoReading r = ReadAsGo("{ \"a\" : [1, 2] , \"b\\u0063\":{\"x\":\"}\"},\"a\":null }");
  ASSERT_TRUE(r.valid);
  EXPECT_EQ(r.outer, '{');
  const std::vector<std::pair<std::string, std::string_view>> want = {
      {"a", "[1, 2]"}, {"bc", "{\"x\":\"}\"}"}, {"a", "null"}};
  EXPECT_EQ(r.members, want);
  bool found = false;
  EXPECT_EQ(LastMember(r, "a", found), "null");
  EXPECT_TRUE(found);
  LastMember(r, "z", found);
  EXPECT_FALSE(found);

  const GoReading list = ReadAsGo("[ 1 ,\"x\", {} ]");
  EXPECT_EQ(list.outer, '[');
  ASSERT_EQ(list.members.size(), 3u);
  EXPECT_EQ(list.members[2].second, "{}");
}

}  // namespace
}  // namespace varnel::fuzz
