/*
 * Tests the envelope in both directions and the tables of frame types. Encode and FrameText are
 * compared with exact JSON text; ParseFrame and DecodeData are checked by their fields and error
 * texts. Reading has two stages: ParseFrame checks the outer object and keeps `data` as text, so
 * data that does not fit its record fails only in DecodeData.
 */
#include "internal/link/frame.h"

#include <limits>

#include <gtest/gtest.h>

#include "internal/link/records.h"

namespace varnel::link {
namespace {

TEST(FrameTest, EncodeWritesTheEnvelope) {
  // `frame` is a Result because Encode with a value can fail; the plain Frame of the first row
  // converts to one.
  struct Case {
    Result<Frame> frame;
    std::string want;
  };
  // Empty ids are left out, while an empty record still counts as data and gives `{}`. The last
  // row shows that angle brackets and ampersands are written as escapes.
  const Case cases[] = {
      // No value: no data at all.
      {Encode("interrupt", "", "t1", ""), R"({"type":"interrupt","thread_id":"t1"})"},
      {Encode("caught_up", "", "", "", Empty{}), R"({"type":"caught_up","data":{}})"},
      {Encode("turn_received", "", "t1", "", TurnReceived{"turn-9"}),
       R"({"type":"turn_received","thread_id":"t1","data":{"turn":"turn-9"}})"},
      {Encode("response", "r7", "t1", "", Folders{}),
       R"({"type":"response","id":"r7","thread_id":"t1","data":{"folders":[]}})"},
      {Encode("start", "", "t1", "u1", TurnReceived{"<&>"}),
       R"({"type":"start","thread_id":"t1","user_id":"u1","data":{"turn":"\u003c\u0026\u003e"}})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.frame) << c.frame.error().message();
    EXPECT_EQ(FrameText(*c.frame), c.want);
  }
}

TEST(FrameTest, MachineFramesNeverCarryUserId) {
  auto f = Encode("state", "", "t1", "", State{.state = "idle"});
  ASSERT_TRUE(f);
  EXPECT_EQ(FrameText(*f).find("user_id"), std::string::npos);
  // The quotes are part of the search, so the end of "thread_id" does not match.
  EXPECT_EQ(FrameText(*f).find("\"id\""), std::string::npos);
}

TEST(FrameTest, EncodeFailsForUnwritableValues) {
  // JSON has no infinity, so the value cannot be written and Encode returns the error instead of a
  // frame.
  auto f = Encode("vitals", "", "", "", boost::json::value(std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(f);
  // rfind with position 0 matches only at the very start, which makes this a prefix check.
  EXPECT_EQ(f.error().message().rfind("link: encode vitals: ", 0), 0u) << f.error().message();
}

TEST(FrameTest, ParseKeepsDataAsItsExactText) {
  auto f = ParseFrame(
      R"({"type":"start","id":"","thread_id":"t1","user_id":"u1","data":{ "turn" : "x", "n": 1.50 },"extra":[1]})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, "start");
  EXPECT_EQ(f->thread_id, "t1");
  EXPECT_EQ(f->user_id, "u1");
  // The odd blanks and the trailing zero of 1.50 survive, which they would not if `data` were
  // parsed and written again.
  EXPECT_EQ(f->data.text, R"({ "turn" : "x", "n": 1.50 })");
  auto turn = DecodeData<TurnReceived>(*f);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->turn, "x");

  // Frames without data, or with null data, decode their record as empty.
  for (std::string_view text : {R"({"type":"stop"})", R"({"type":"stop","data":null})"}) {
    auto g = ParseFrame(text);
    ASSERT_TRUE(g);
    // Null data counts as absent, so DecodeData returns an empty record without parsing.
    EXPECT_TRUE(g->data.empty());
    auto rec = DecodeData<TurnReceived>(*g);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->turn, "");
  }
}

TEST(FrameTest, BadFramesAndDataGiveErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // One row for each stage: text that is not JSON, JSON of the wrong outer kind, and a field of
  // the wrong kind, whose key is named.
  const Case cases[] = {
      {"not json", "link: decode frame: invalid JSON: "},
      {"[]", "link: decode frame: expected an object"},
      {R"({"type":1})", R"(link: decode frame: key "type": expected text)"},
  };
  for (const auto& c : cases) {
    auto f = ParseFrame(c.text);
    ASSERT_FALSE(f) << c.text;
    // Only the start is compared, since the JSON reader's own words follow in the first row.
    EXPECT_EQ(f.error().message().substr(0, c.want.size()), c.want);
  }
  // Hostile texts give errors, never a crash.
  const std::string hostile[] = {
      std::string(2000, '{'),
      R"({"type":"x","data":)" + std::string(600, '[') + std::string(600, ']') + "}",
      R"({"type":"x","id":1e999})",
      std::string("{\"type\":\"a\0\"}", 13),
  };
  // In order: unclosed objects, balanced brackets 600 deep, a number where text belongs, and a raw
  // NUL in a string. The last is built with its length, 13, because a plain literal would end at
  // the NUL.
  for (const auto& text : hostile) EXPECT_FALSE(ParseFrame(text)) << text.substr(0, 40);
  // Text a Go reader takes is taken, broken parts read as U+FFFD.
  auto bad_byte = ParseFrame("{\"type\":\"\xff\"}");
  ASSERT_TRUE(bad_byte) << ErrText(bad_byte);
  // The single bad byte becomes three, U+FFFD in UTF-8.
  EXPECT_EQ(bad_byte->type, "\xef\xbf\xbd");
  auto lone = ParseFrame(R"({"type":"x","thread_id":"t\ud800"})");
  ASSERT_TRUE(lone) << ErrText(lone);
  EXPECT_EQ(lone->thread_id, "t\xef\xbf\xbd");

  auto f = ParseFrame(R"({"type":"hello","data":{"agents":{}}})");
  ASSERT_TRUE(f);
  // The envelope is fine here; the error comes from the record and names both it and the key.
  auto hello = DecodeData<Hello>(*f);
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().message(), R"(link: decode Hello: key "agents": expected a list)");
}

TEST(FrameTest, TypeTables) {
  EXPECT_TRUE(IsHubFrameType("welcome"));
  EXPECT_TRUE(IsHubFrameType("deploy"));
  EXPECT_FALSE(IsHubFrameType("hello"));
  EXPECT_FALSE(IsHubFrameType(""));
  // The sizes are pinned, so adding a type to either table means changing the count here too.
  EXPECT_EQ(std::size(kHubFrameTypes), 17u);
  EXPECT_EQ(std::size(kMachineFrameTypes), 13u);
  const std::pair<std::string_view, FramePath> rows[] = {
      {"hello", FramePath::kFirst},   {"caught_up", FramePath::kOutbox},
      {"event", FramePath::kOutbox},  {"response", FramePath::kOutbox},
      {"vitals", FramePath::kDirect}, {"terminal_output", FramePath::kDirect},
  };
  for (const auto& [type, path] : rows) {
    const MachineFrameType* row = LookupMachineFrameType(type);
    ASSERT_NE(row, nullptr) << type;
    EXPECT_EQ(row->path, path) << type;
  }
  // A hub type has no row in the machine's table.
  EXPECT_EQ(LookupMachineFrameType("welcome"), nullptr);
}

}  // namespace
}  // namespace varnel::link

namespace varnel::link {
namespace {

TEST(Frame, LoneSurrogatesReadAsReplacementCharacters) {
  struct Case {
    std::string in, text;
  };
  const Case cases[] = {
      {R"(hi \ud83d)", "hi \xEF\xBF\xBD"},                        // a cut pair's first half
      {R"(\ude00 end)", "\xEF\xBF\xBD end"},                      // a second half alone
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},                    // a whole pair stays
      {R"(\\ud83d)", R"(\ud83d)"},                                // an escaped backslash, no escape
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // a half, then a pair
  };
  for (const Case& c : cases) {
    // The raw strings put the escapes into the message as written, so the JSON reader sees them,
    // not the C++ compiler.
    Result<Frame> f = ParseFrame(R"({"type":"send","thread_id":"t1","data":{"text":")" + c.in + R"("}})");
    ASSERT_TRUE(f) << c.in;
    EXPECT_EQ(f->type, "send");
    // `data` is still raw JSON after ParseFrame, so the escapes are turned into characters only by
    // this second decode.
    auto t = DecodeJson<std::map<std::string, std::string>>(f->data.text);
    ASSERT_TRUE(t) << f->data.text;
    EXPECT_EQ((*t)["text"], c.text) << c.in;
  }
  // A lone half is tolerated but broken JSON is not: both closing braces are missing.
  EXPECT_FALSE(ParseFrame(R"({"type":"send","data":{"text":"\ud83d")"));
  // FrameTypeOf finds the type in a text that ParseFrame refuses, blanks around the colon
  // included.
  EXPECT_EQ(FrameTypeOf(R"({"type" : "request","data":{)"), "request");
  // The capital letter and the blank make this no plain word, so nothing of it is told.
  EXPECT_EQ(FrameTypeOf(R"({"type":"Some text"})"), "");
  EXPECT_EQ(FrameTypeOf("not json"), "");
}

}  // namespace
}  // namespace varnel::link
