/*
 * Pins the JSON form of agent events from both sides. The golden table encodes an event of each
 * listed kind, compares the text exactly, then decodes that text and encodes it again to show that
 * nothing was lost. The later tests feed the decoder looser input than the encoder writes, then
 * input it must refuse, and check the small predicates over limits and plan extras. The last test
 * covers flags whose absence means something other than false. The cases share one fixed time,
 * at(), and its JSON form kAt.
 */
#include "internal/agent/event.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/record.h"

namespace varnel::agent {
namespace {

// 2026-12-21T05:37:15.5Z
WallTime at() { return WallTime(std::chrono::milliseconds(1'797'831'435'500)); }
// The same instant as at(), as a finished key and value with no comma after it, so each expected
// string supplies its own. The 500 ms are written as ".5": trailing zeros of the fraction are
// dropped.
const std::string kAt = R"("at":"2026-12-21T05:37:15.5Z")";

// The comparison is on the whole text, so key order, escaping and the choice of which fields to
// leave out are all part of what is pinned. Adding a field that is written even when unset breaks
// rows that never mention it.
TEST(EventEncode, GoldenPerKind) {
  // A row sets only the fields its kind uses; the rest keep their defaults and must not show up in
  // want. The "mode" row sets three fields and gets three keys. Nested records can differ: usage
  // writes its zero counts, as in "cache_creation_tokens":0, but leaves out an unset
  // cache_ttl_seconds, and capabilities writes its empty lists as [].
  struct Case {
    Event e;
    std::string want;
  } cases[] = {
      {{.kind = "started", .at = at(), .session_id = "s1", .model = "opus", .mode = "auto"},
       R"({"kind":"started",)" + kAt + R"(,"session_id":"s1","model":"opus","mode":"auto"})"},
      {{.kind = "mode", .at = at(), .mode = "plan"}, R"({"kind":"mode",)" + kAt + R"(,"mode":"plan"})"},
      {{.kind = "text", .at = at(), .model = "m", .text = "hi <b> & \u2028", .tool_id = "t", .parent = "p"},
       R"({"kind":"text",)" + kAt +
           R"(,"model":"m","text":"hi \u003cb\u003e \u0026 \u2028","tool_id":"t","parent":"p"})"},
      {{.kind = "text_delta", .at = at(), .text = "x"}, R"({"kind":"text_delta",)" + kAt + R"(,"text":"x"})"},
      {{.kind = "tool_call", .at = at(), .tool_id = "t1", .tool = "Bash", .input = {R"({"command": "ls"})"}},
       R"({"kind":"tool_call",)" + kAt + R"(,"tool_id":"t1","tool":"Bash","input":{"command": "ls"}})"},
      {{.kind = "tool_result",
        .at = at(),
        .tool_id = "t1",
        .output = "out",
        .ok = true,
        .app = AppPage{"ui://a", "<p>"}},
       R"({"kind":"tool_result",)" + kAt +
           R"(,"tool_id":"t1","output":"out","ok":true,"app":{"uri":"ui://a","html":"\u003cp\u003e"}})"},
      {{.kind = "permission",
        .at = at(),
        .text = "may I?",
        .tool_id = "t2",
        .request_id = "r1",
        .always = "run ls"},
       R"({"kind":"permission",)" + kAt +
           R"(,"text":"may I?","tool_id":"t2","request_id":"r1","always":"run ls"})"},
      {{.kind = "turn_done",
        .at = at(),
        .ok = true,
        .cost_usd = 0.0123,
        .usage = Usage{.input_tokens = 10, .output_tokens = 20},
        .models = {ModelUsage{.model = "m", .usage = Usage{.cache_ttl_seconds = 300}, .cost_usd = 0.5}},
        .more = true},
       R"({"kind":"turn_done",)" + kAt +
           R"(,"ok":true,"cost_usd":0.0123,"usage":{"input_tokens":10,"output_tokens":20,"cache_creation_tokens":0,)"
           R"("cache_read_tokens":0},"models":[{"model":"m","usage":{"input_tokens":0,"output_tokens":0,)"
           R"("cache_creation_tokens":0,"cache_read_tokens":0,"cache_ttl_seconds":300},"cost_usd":0.5}],"more":true})"},
      // A failed turn: ok false is left out, the error is the text.
      {{.kind = "turn_done", .at = at(), .text = "boom"},
       R"({"kind":"turn_done",)" + kAt + R"(,"text":"boom"})"},
      {{.kind = "limits",
        .at = at(),
        .limits = Limits{.window = "5h", .utilization = 0.5, .resets_at = WallTime{}, .allowed = false},
        .plan_limits = {UsageLimit{.kind = "session", .percent = 12.5, .active = true}},
        .plan_extras = PlanExtras{.extra_usage = ExtraUsage{.enabled = false, .percent = 0.0},
                                  .reset_credits = ResetCredits{.available = 2, .next_expires_at = "x"}}},
       R"({"kind":"limits",)" + kAt +
           R"(,"limits":{"window":"5h","utilization":0.5,"resets_at":"0001-01-01T00:00:00Z","allowed":false},)"
           R"("plan_limits":[{"kind":"session","percent":12.5,"active":true}],)"
           R"("plan_extras":{"extra_usage":{"enabled":false,"percent":0},"reset_credits":{"available":2,)"
           R"("next_expires_at":"x"}}})"},
      {{.kind = "compact", .at = at(), .compact = Compact{.status = "done", .pre_tokens = 5}},
       R"({"kind":"compact",)" + kAt + R"(,"compact":{"status":"done","pre_tokens":5}})"},
      {{.kind = "task", .at = at(), .task = Task{.id = "k", .background = true, .ms = 1234567890123}},
       R"({"kind":"task",)" + kAt + R"(,"task":{"id":"k","background":true,"ms":1234567890123}})"},
      {{.kind = "background", .at = at(), .tasks = {Task{.id = "a"}, Task{.id = "b", .status = "running"}}},
       R"({"kind":"background",)" + kAt + R"(,"tasks":[{"id":"a"},{"id":"b","status":"running"}]})"},
      {{.kind = "fallback", .at = at(), .model = "haiku", .fallback = Fallback{"opus", "haiku", ""}},
       R"({"kind":"fallback",)" + kAt + R"(,"model":"haiku","fallback":{"from":"opus","to":"haiku"}})"},
      {{.kind = "steered", .at = at(), .ok = true, .request_id = "m1"},
       R"({"kind":"steered",)" + kAt + R"(,"ok":true,"request_id":"m1"})"},
      {{.kind = "capabilities",
        .at = at(),
        .capabilities =
            Capabilities{.models = {ModelOption{.value = "opus", .label = "Opus", .efforts = {"high"}}},
                         .commands = {Command{.name = "review"}}}},
       R"({"kind":"capabilities",)" + kAt +
           R"(,"capabilities":{"models":[{"value":"opus","label":"Opus","efforts":["high"]}],)"
           R"("commands":[{"name":"review"}],"skills":[],"agents":[],"plugins":[],"mcp_servers":[]}})"},
      {{.kind = "context",
        .at = at(),
        .context = ContextUsage{.categories = {ContextCategory{"sys", "System", 10, "fixed"}},
                                .total_tokens = 10,
                                .max_tokens = 200000,
                                .percentage = 0.005,
                                .auto_compact = false}},
       R"({"kind":"context",)" + kAt +
           R"(,"context":{"categories":[{"id":"sys","name":"System","tokens":10,"kind":"fixed"}],)"
           R"("total_tokens":10,"max_tokens":200000,"percentage":0.005,"auto_compact":false}})"},
      {{.kind = "progress", .at = at(), .text = "starting"},
       R"({"kind":"progress",)" + kAt + R"(,"text":"starting"})"},
      {{.kind = "exited", .at = at()}, R"({"kind":"exited",)" + kAt + "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeJson(c.e), c.want) << c.e.kind;
    // Decodes the expected text, not the encoder's output, so a wrong encoding in the check above
    // does not also spoil the decoder's check.
    auto back = DecodeJson<Event>(c.want);
    // Must stop here on failure, because the next line dereferences the result. The rows after it
    // are then not run.
    ASSERT_TRUE(back) << back.error().message();
    // Encoding again stands in for comparing events field by field: a value the decoder dropped
    // would be missing from this text.
    EXPECT_EQ(EncodeJson(*back), c.want) << c.e.kind;
  }
}

// One sample carries several kinds of tolerated input at once; the checks below take them one by
// one.
TEST(EventDecode, HubSample) {
  // Shaped as the hub relays it: null lists, unknown keys, raw input kept
  // byte for byte, a time with an offset.
  const std::string sample = R"({"kind":"tool_call","at":"2026-12-21T06:37:15.5+01:00","tool":"Edit",)"
                             R"("input":{ "path" : "/a",  "n":[1, 2] },"models":null,"tasks":null,)"
                             R"("future_key":{"x":1},"capabilities":{"commands":null,"skills":["s"]}})";
  auto e = DecodeJson<Event>(sample);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->kind, "tool_call");
  // 06:37:15.5 at offset +01:00 is 05:37:15.5 in UTC, the instant of at(), so the offset is
  // applied and not just skipped.
  EXPECT_EQ(e->at, at());
  // The odd spacing, such as the two spaces before "n", has to survive: the input is kept as text
  // and not parsed and written anew.
  EXPECT_EQ(e->input.text, R"({ "path" : "/a",  "n":[1, 2] })");
  // A null list reads as an empty one and is no error.
  EXPECT_TRUE(e->models.empty());
  // Guards the two dereferences below.
  ASSERT_TRUE(e->capabilities);
  EXPECT_TRUE(e->capabilities->commands.empty());
  EXPECT_EQ(e->capabilities->skills, std::vector<std::string>{"s"});
  // The sample has no limits key, which leaves the optional unset rather than holding a default
  // record.
  EXPECT_FALSE(e->limits);

  // want is a piece of text the error message must contain, here the key that failed. The last two
  // rows, an array at the top level and an object without its closing brace, have no key to blame
  // and check only that decoding fails.
  struct Bad {
    std::string text;
    std::string want;
  } bad[] = {
      {R"({"kind":3})", "kind"},
      {R"({"kind":"x","at":"yesterday"})", "at"},
      {R"({"kind":"x","usage":{"input_tokens":"many"}})", "input_tokens"},
      {R"([1])", ""},
      {R"({"kind":"x")", ""},
  };
  for (const Bad& b : bad) {
    auto r = DecodeJson<Event>(b.text);
    ASSERT_FALSE(r) << b.text;
    // For the nested case this asks for the inner key, input_tokens, so a message that named only
    // usage would not do.
    EXPECT_NE(r.error().message().find(b.want), std::string::npos) << r.error().message();
  }
}

// A missing record counts as not reached and as empty, so callers can pass the optional on without
// testing it first.
TEST(EventRecords, ReachedAndEmpty) {
  EXPECT_FALSE(Reached(std::nullopt));
  EXPECT_FALSE(Reached(Limits{.status = "allowed"}));
  EXPECT_TRUE(Reached(Limits{.status = "rejected"}));
  EXPECT_TRUE(Empty(std::nullopt));
  EXPECT_TRUE(Empty(PlanExtras{}));
  // Empty asks whether a part is present, not what it holds: a default ResetCredits already makes
  // the extras non-empty.
  EXPECT_FALSE(Empty(PlanExtras{.reset_credits = ResetCredits{}}));
  EXPECT_FALSE(Empty(PlanExtras{.extra_usage = ExtraUsage{}}));
}

}  // namespace
}  // namespace varnel::agent

namespace varnel::agent {
namespace {

TEST(Event, FlagsThatMayBeAbsentAreWrittenAsNull) {
  // The unset flag is written as null while the unset numbers are written as 0, so a reader can
  // tell "not known" from "off".
  EXPECT_EQ(EncodeJson(ContextUsage{.total_tokens = 5}),
            R"({"categories":[],"total_tokens":5,"max_tokens":0,"percentage":0,"auto_compact":null})");
  EXPECT_EQ(EncodeJson(ContextUsage{.auto_compact = false}),
            R"({"categories":[],"total_tokens":0,"max_tokens":0,"percentage":0,"auto_compact":false})");
  // Two kinds of absence in one record: the unset percent becomes null, but the unset
  // reset_credits loses its key altogether.
  EXPECT_EQ(EncodeJson(PlanExtras{.extra_usage = ExtraUsage{.enabled = true}}),
            R"({"extra_usage":{"enabled":true,"percent":null}})");
  Result<PlanExtras> back = DecodeJson<PlanExtras>(R"({"extra_usage":{"enabled":true,"percent":12.5}})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->extra_usage->percent, 12.5);
  Result<ContextUsage> u = DecodeJson<ContextUsage>(R"({"auto_compact":null,"auto_compact_at":80})");
  ASSERT_TRUE(u);
  // Null must leave the flag unset. Reading it as false would turn "not known" into "off" on the
  // next encoding.
  EXPECT_FALSE(u->auto_compact.has_value());
  EXPECT_EQ(u->auto_compact_at, 80);
  // Only null stands for an absent flag; a value of the wrong type is still an error.
  EXPECT_FALSE(DecodeJson<ContextUsage>(R"({"auto_compact":"yes"})"));
}

}  // namespace
}  // namespace varnel::agent
