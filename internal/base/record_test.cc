/*
 * Tests turning structs declared with VARNEL_RECORD into JSON text and back. Tests fill a record
 * and compare the exact text from EncodeJson, or feed text to DecodeJson and check the members or
 * the error message. Sample gathers members of many kinds and serves many of the tests; later
 * structs cover large records, raw JSON inside containers, hand-written conversions and times. The
 * expected strings fix key order, which empty members are left out and how errors are worded, so a
 * change to these shows up here.
 */
#include "internal/base/record.h"

#include <gtest/gtest.h>

#include <array>

namespace varnel {
namespace {

// A default Inner still writes its name, so it encodes as {"name":""} and not as {}.
struct Inner {
  std::string name;
  int count = 0;
};
VARNEL_RECORD(Inner, FIELD(name), FIELD_OMIT(count));

struct Sample {
  std::string always;
  std::string text;
  bool flag = false;
  int64_t big = 0;
  double ratio = 0;
  std::optional<bool> maybe;
  std::vector<std::string> list;
  std::vector<Inner> inners;
  std::map<std::string, std::string> table;
  OrderedTable<int> ordered;
  Bytes bytes;
  RawJson raw;
  Inner inner;
  // Written under the key "default", which C++ reserves and so cannot be a member name.
  std::string keyword;
};
// The order here is the order of keys in the output. FIELD writes an empty string or list, while
// FIELD_OMIT leaves the key out.
VARNEL_RECORD(Sample, FIELD(always), FIELD_OMIT(text), FIELD_OMIT(flag), FIELD_OMIT(big), FIELD_OMIT(ratio),
              FIELD_OMIT(maybe), FIELD(list), FIELD_OMIT(inners), FIELD_OMIT(table), FIELD_OMIT(ordered),
              FIELD_OMIT(bytes), FIELD_OMIT(raw), FIELD_OMIT(inner), FIELD_OMIT_AS(keyword, "default"));

TEST(RecordTest, EmptyRecordWritesOnlyAlwaysKeys) {
  // A nested record is left out only when it writes as {}.
  EXPECT_EQ(EncodeJson(Sample{}), R"({"always":"","list":[],"inner":{"name":""}})");
}

TEST(RecordTest, FullRecordWritesDeclarationOrder) {
  Sample s;
  s.always = "a";
  s.text = "t";
  s.flag = true;
  // One past 2^53 in magnitude, which a double cannot hold, so a detour through double would
  // change the last digit.
  s.big = -9007199254740993;
  s.ratio = 0.5;
  s.maybe = false;
  s.list = {"x", "y"};
  // The first item has count 0 and writes without that key; the second writes "count":2.
  s.inners = {{"n", 0}, {"m", 2}};
  // std::map sorts its keys, so "a" comes out before "b", while the ordered table below keeps "z"
  // before "a".
  s.table = {{"b", "2"}, {"a", "1"}};
  s.ordered.items = {{"z", 1}, {"a", 2}};
  s.bytes = Bytes("hi!?");
  // The odd spacing and the trailing zero of 2.50 must come through unchanged.
  s.raw.text = R"({"k": [1, 2.50]})";
  s.inner.name = "in";
  s.keyword = "d";
  const std::string want = R"({"always":"a","text":"t","flag":true,"big":-9007199254740993,"ratio":0.5,)"
                           R"("maybe":false,"list":["x","y"],"inners":[{"name":"n"},{"name":"m","count":2}],)"
                           R"("table":{"a":"1","b":"2"},"ordered":{"z":1,"a":2},"bytes":"aGkhPw==",)"
                           R"("raw":{"k": [1, 2.50]},"inner":{"name":"in"},"default":"d"})";
  std::string text = EncodeJson(s);
  EXPECT_EQ(text, want);

  auto back = DecodeJson<Sample>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->always, "a");
  EXPECT_EQ(back->big, -9007199254740993);
  EXPECT_EQ(back->maybe, std::optional<bool>(false));
  ASSERT_EQ(back->inners.size(), 2u);
  EXPECT_EQ(back->inners[1].count, 2);
  EXPECT_EQ(back->table.at("b"), "2");
  EXPECT_EQ(back->ordered, s.ordered);
  EXPECT_EQ(back->bytes, "hi!?");
  EXPECT_EQ(back->raw.text, R"({"k": [1, 2.50]})");
  EXPECT_EQ(back->keyword, "d");
  // Encoding again also covers the members not compared one by one above.
  EXPECT_EQ(EncodeJson(*back), want);
}

// A null leaves each of these members at its default, so encoding again gives the text of an
// otherwise empty record.
TEST(RecordTest, DecodeIgnoresUnknownKeysAndReadsNullAsEmpty) {
  auto s =
      DecodeJson<Sample>(R"({"new_key":{"deep":[1,2]},"always":"a","list":null,"inners":null,"maybe":null,)"
                         R"("text":null,"flag":null,"table":null,"raw":null,"bytes":null,"inner":null})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->always, "a");
  EXPECT_TRUE(s->list.empty());
  EXPECT_FALSE(s->maybe.has_value());
  EXPECT_TRUE(s->raw.empty());
  EXPECT_EQ(EncodeJson(*s), R"({"always":"a","list":[],"inner":{"name":""}})");
}

// An optional set to false is written even under FIELD_OMIT, unlike the plain bool flag; only an
// unset one is left out.
TEST(RecordTest, OptionalKeepsFalseApartFromAbsent) {
  Sample s;
  s.maybe = true;
  EXPECT_NE(EncodeJson(s).find(R"("maybe":true)"), std::string::npos);
  s.maybe = false;
  EXPECT_NE(EncodeJson(s).find(R"("maybe":false)"), std::string::npos);
  s.maybe.reset();
  EXPECT_EQ(EncodeJson(s).find("maybe"), std::string::npos);
  EXPECT_EQ(DecodeJson<Sample>(R"({"maybe":false})")->maybe, std::optional<bool>(false));
  EXPECT_EQ(DecodeJson<Sample>(R"({})")->maybe, std::nullopt);
}

// Each level puts its own key or item number in front of the inner message, and items count from
// 0. So a bad count in the second Inner reads: key "inners": item 1: key "count": and then the
// reason. 4294967296 is 2^32, too large for the int count, and 1e309 is beyond the largest double.
TEST(RecordTest, WrongKindsNameTheKey) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"list":"x"})", R"(key "list": expected a list)"},
      {R"({"list":[1]})", R"(key "list": item 0: expected text)"},
      {R"({"inners":[{},{"count":"2"}]})", R"(key "inners": item 1: key "count": expected a whole number)"},
      {R"({"inners":[{"count":1.5}]})",
       R"(key "inners": item 0: key "count": expected a whole number, got 1.5)"},
      {R"({"inners":[{"count":4294967296}]})",
       R"(key "inners": item 0: key "count": number 4294967296 out of range)"},
      {R"({"flag":"true"})", R"(key "flag": expected a boolean)"},
      {R"({"ratio":"1"})", R"(key "ratio": expected a number)"},
      {R"({"ratio":1e309})", R"(json: cannot unmarshal number 1e309 into key "ratio": out of range)"},
      {R"({"table":[]})", R"(key "table": expected a table)"},
      {R"({"table":{"a":1}})", R"(key "table": key "a": expected text)"},
      {R"({"bytes":"***"})", R"(key "bytes": base64: length 3 is not a multiple of 4)"},
      {R"({"inner":[]})", R"(key "inner": expected an object)"},
      {R"([])", R"(expected an object)"},
  };
  for (const auto& c : cases) {
    auto r = DecodeJson<Sample>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Broken JSON must fail too, but its message is not pinned here.
  EXPECT_FALSE(DecodeJson<Sample>("{"));
  EXPECT_EQ(RecordName<Sample>(), "Sample");
}

// A record much larger in memory than in text.
struct Wide {
  std::string name;
  // Takes 1 MiB (1 << 20 bytes) per record in memory. It is not listed in VARNEL_RECORD, so it has
  // no key in the text.
  std::array<char, 1 << 20> scratch{};
};
VARNEL_RECORD(Wide, FIELD(name));
struct WideList {
  std::vector<Wide> items;
};
VARNEL_RECORD(WideList, FIELD(items));

TEST(RecordTest, LongHostileListIsRefusedWithoutMakingRoomForIt) {
  // Two bytes of text per item would ask for a terabyte of records.
  std::string text = R"({"items":[)";
  // With the last 0 below this makes 1,000,001 items, none of them an object. The error must name
  // item 0, the first one.
  for (int i = 0; i < 1'000'000; ++i) text += "0,";
  text += "0]}";
  auto r = DecodeJson<WideList>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(key "items": item 0: expected an object)");
}

TEST(RecordTest, RawKeepsExactSourceTextAtAnyDepth) {
  // White space inside the value is kept, but the blanks between the colon and the value are not
  // part of it.
  auto r = DecodeJson<Sample>(R"({"raw" :  [ 1,  2.50 , "<" ] })");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw.text, R"([ 1,  2.50 , "<" ])");
  // From a parsed value the source is gone: the raw text is the compact form.
  auto v = ParseJson(R"({"raw" : [ 1, 2.50 ]})");
  // Parsing turned 2.50 into a number, so it writes back as 2.5 and the spacing is lost.
  auto fromValue = FromJson<Sample>(*v);
  ASSERT_TRUE(fromValue);
  EXPECT_EQ(fromValue->raw.text, "[1,2.5]");
}

struct Holder {
  RawJson data;
};
VARNEL_RECORD(Holder, FIELD_OMIT(data));

struct Outer {
  std::vector<Holder> holders;
  std::map<std::string, RawJson> by_name;
  std::optional<Holder> maybe;
};
VARNEL_RECORD(Outer, FIELD(holders), FIELD(by_name), FIELD(maybe));

TEST(RecordTest, RawInsideListsTablesAndOptionals) {
  const std::string text =
      R"({"holders":[{"data": {"a" : 1}},{"data":"x"},{}],"by_name":{"k":  [ ]},"maybe":{"data":1.0}})";
  auto r = DecodeJson<Outer>(text);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->holders.size(), 3u);
  EXPECT_EQ(r->holders[0].data.text, R"({"a" : 1})");
  EXPECT_EQ(r->holders[1].data.text, R"("x")");
  // A missing key leaves the raw member empty, and FIELD_OMIT then writes that holder as {}.
  EXPECT_TRUE(r->holders[2].data.empty());
  EXPECT_EQ(r->by_name.at("k").text, "[ ]");
  // A repeated key: the last one counts, for raw members too.
  auto dup = DecodeJson<Holder>(R"({"data":1,"data": [2] })");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->data.text, "[2]");
  EXPECT_EQ(DecodeJson<Inner>(R"({"name":"a","name":"b"})")->name, "b");
  // The repeated "k" has "j" in between, so replacing the text of "k" must leave that of "j"
  // alone.
  auto table_dup = DecodeJson<Outer>(R"({"by_name":{"k":1,"j":2,"k":[3]}})");
  ASSERT_TRUE(table_dup);
  EXPECT_EQ(table_dup->by_name.at("k").text, "[3]");
  EXPECT_EQ(table_dup->by_name.at("j").text, "2");
  EXPECT_EQ(r->maybe->data.text, "1.0");
  EXPECT_EQ(EncodeJson(*r),
            R"({"holders":[{"data":{"a" : 1}},{"data":"x"},{}],"by_name":{"k":[ ]},"maybe":{"data":1.0}})");
  // An unset optional is left out even under plain FIELD, while the empty list and table are
  // written.
  EXPECT_EQ(EncodeJson(Outer{}), R"({"holders":[],"by_name":{}})");
}

// A record with a polymorphic member writes and reads itself by hand.
struct Shape {
  std::string kind;
  double size = 0;
};
// The kind becomes the single key: {"circle", 2} gives {"circle":2}.
boost::json::value ToJson(const Shape& s) {
  boost::json::object o;
  o[s.kind] = s.size;
  return o;
}
Status FromJson(const boost::json::value& v, Shape& out) {
  const auto* o = v.if_object();
  // Exactly one key is required because only the first entry is read below; {} and non-objects
  // fail here.
  if (!o || o->size() != 1) return Failf("expected one shape");
  out.kind = std::string(o->begin()->key());
  // to_number also converts integers, so {"line":3} gives 3.0.
  out.size = o->begin()->value().to_number<double>();
  return OkStatus();
}

struct Drawing {
  std::vector<Shape> shapes;
  double scale = 0;
};
VARNEL_RECORD(Drawing, FIELD(shapes), FIELD_OMIT(scale));

TEST(RecordTest, HandWrittenFormsArePickedUp) {
  Drawing d{{{"circle", 2}, {"square", 0.5}}, 0};
  EXPECT_EQ(EncodeJson(d), R"({"shapes":[{"circle":2},{"square":0.5}]})");
  auto back = DecodeJson<Drawing>(R"({"shapes":[{"line":3}]})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->shapes[0].kind, "line");
  auto bad = DecodeJson<Drawing>(R"({"shapes":[{}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(key "shapes": item 0: expected one shape)");
  // The ToJson for Shape above hides the one in varnel from an unqualified call, so the namespace
  // is spelled out.
  EXPECT_EQ(varnel::ToJson(d).as_object().at("shapes").as_array().size(), 2u);
}

// Building a value and writing it must give the same text as encoding directly. The raw text is
// already compact, because a trip through a value would drop its spacing.
TEST(RecordTest, ToJsonMatchesEncodeJson) {
  Sample s;
  s.always = "<x>";
  s.maybe = false;
  s.ordered.items = {{"z", 1}, {"a", 2}};
  s.bytes = Bytes("\x01");
  s.raw.text = "[1,2]";
  EXPECT_EQ(WriteJson(varnel::ToJson(s)), EncodeJson(s));
  EXPECT_EQ(EncodeJsonIndent(Inner{"n", 1}), "{\n  \"name\": \"n\",\n  \"count\": 1\n}");
}

// NaN has no JSON form: TryEncodeJson fails, while EncodeJson writes null. NaN is not zero, so
// FIELD_OMIT keeps the key.
TEST(RecordTest, NumbersWithoutJsonFormFailTryEncode) {
  Sample s;
  s.ratio = std::nan("");
  EXPECT_FALSE(TryEncodeJson(s));
  EXPECT_NE(EncodeJson(s).find(R"("ratio":null)"), std::string::npos);
  s.ratio = 1;
  EXPECT_EQ(*TryEncodeJson(s), EncodeJson(s));
}

struct Stamp {
  std::chrono::system_clock::time_point at;
  std::chrono::system_clock::time_point seen;
  Shape shape;
};
VARNEL_RECORD(Stamp, FIELD(at), FIELD_OMIT(seen), FIELD_OMIT(shape));

struct Nothing {};
VARNEL_RECORD(Nothing);

TEST(RecordTest, TimesEmptyRecordsAndHandWrittenOmits) {
  using namespace std::chrono;
  // The zero time is Go's zero time; an omitted one is left out.
  EXPECT_EQ(EncodeJson(Stamp{.shape = {"dot", 1}}), R"({"at":"0001-01-01T00:00:00Z","shape":{"dot":1}})");
  // The shape is left at its default, yet it is written as {"":0}: its hand-written form has one
  // key and so is not {}.
  Stamp s{.at = sys_days(2026y / 1 / 2) + 3h, .seen = sys_days(2026y / 1 / 2)};
  EXPECT_EQ(EncodeJson(s), R"({"at":"2026-01-02T03:00:00Z","seen":"2026-01-02T00:00:00Z","shape":{"":0}})");
  // 04:00 at +01:00 is 03:00 UTC, the same instant as s.at. The year 1 time reads back as a
  // default time_point.
  auto back = DecodeJson<Stamp>(R"({"at":"2026-01-02T04:00:00+01:00","seen":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->at, s.at);
  EXPECT_EQ(back->seen, system_clock::time_point{});
  auto bad = DecodeJson<Stamp>(R"({"at":"yesterday"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(key "at": time "yesterday" is not an RFC 3339 time)");
  EXPECT_FALSE(DecodeJson<Stamp>(R"({"at":5})"));

  EXPECT_EQ(EncodeJson(Nothing{}), "{}");
  // A record without fields accepts an object and ignores its keys.
  EXPECT_TRUE(DecodeJson<Nothing>(R"({"a":[1]})"));
}

}  // namespace
}  // namespace varnel
