// The translation of the app-server's notifications and limit answers, as
// the exact event records they give.
#include <gtest/gtest.h>

#include <chrono>

#include "internal/agent/codex/codex.h"
#include "internal/base/record.h"

namespace varnel::agent::codex {
namespace {

// The receive time handed to the calls below. In the records it reads 2027-01-15T08:00:00Z; the
// resetsAt value 1800003600 is one hour later and 1800604800 seven days later.
const WallTime kAt = WallTime(std::chrono::seconds(1'800'000'000));

// Writes one JSON record per line, so a single string comparison covers the number of events,
// their order and which keys are left out. An empty list gives "", which is how a row says that no
// event may come.
std::string events(const std::vector<Event>& list) {
  std::string out;
  for (const auto& e : list) out += EncodeJson(e) + "\n";
  return out;
}

// A false ok is left out of the record, so failed commands, declined changes and failed or
// interrupted turns show by the missing key. A pushed rate-limit report gives two events: 42
// percent over 300 minutes becomes utilization 0.42 in window 300_minutes, then percent 42 under
// five_hour, while 60 minutes becomes window_60m. Without resetsAt the first record still carries
// the zero time of year 1, but the second drops the key.
TEST(Parse, NotificationsBecomeTheirEvents) {
  // Spliced in right after kind, because the comparison is on exact text and the record writes its
  // fields in declared order.
  const std::string at = R"("at":"2027-01-15T08:00:00Z")";
  struct Case {
    const char* name;
    const char* method;
    const char* params;
    std::string want;
  } cases[] = {
      {"an agent message starts without text", "item/started",
       R"({"item":{"type":"agentMessage","id":"m1"}})", ""},
      {"an agent message comes whole when completed", "item/completed",
       R"({"item":{"type":"agentMessage","id":"m1","text":"Done."}})",
       R"({"kind":"text",)" + at +
           R"(,"text":"Done."})"
           "\n"},
      {"a delta", "item/agentMessage/delta", R"({"delta":"Hel"})",
       R"({"kind":"text_delta",)" + at +
           R"(,"text":"Hel"})"
           "\n"},
      {"an empty delta", "item/agentMessage/delta", R"({"delta":""})", ""},
      {"a summary delta", "item/reasoning/summaryTextDelta", R"({"delta":"Looking"})",
       R"({"kind":"thinking",)" + at +
           R"(,"text":"Looking"})"
           "\n"},
      {"a summary delta that does not read still thinks", "item/reasoning/summaryTextDelta", "[",
       R"({"kind":"thinking",)" + at + "}\n"},
      {"raw reasoning is not passed on", "item/reasoning/textDelta", R"({"delta":"secret chain"})",
       R"({"kind":"thinking",)" + at + "}\n"},
      {"a command starts with its text and folder", "item/started",
       R"({"item":{"type":"commandExecution","id":"c1","command":["ls","-la"],"cwd":"/w"}})",
       R"({"kind":"tool_call",)" + at +
           R"(,"tool_id":"c1","tool":"command","input":{"command":"ls -la","cwd":"/w"}})"
           "\n"},
      {"a command that exited 1 failed", "item/completed",
       R"({"item":{"type":"commandExecution","id":"c1","status":"completed","exitCode":1,"aggregatedOutput":"no such file"}})",
       R"({"kind":"tool_result",)" + at +
           R"(,"tool_id":"c1","output":"no such file"})"
           "\n"},
      {"a command that ran", "item/completed",
       R"({"item":{"type":"commandExecution","id":"c1","status":"completed","exitCode":0,"aggregatedOutput":"ok"}})",
       R"({"kind":"tool_result",)" + at +
           R"(,"tool_id":"c1","output":"ok","ok":true})"
           "\n"},
      {"a file change", "item/started",
       R"({"item":{"type":"fileChange","id":"f1","changes":[{"path":"a.go","kind":"add"}]}})",
       R"({"kind":"tool_call",)" + at +
           R"(,"tool_id":"f1","tool":"file_change","input":{"changes":[{"path":"a.go","kind":"add"}]}})"
           "\n"},
      {"a declined file change", "item/completed",
       R"({"item":{"type":"fileChange","id":"f1","status":"declined"}})",
       R"({"kind":"tool_result",)" + at +
           R"(,"tool_id":"f1","output":"declined"})"
           "\n"},
      {"an MCP tool call", "item/started",
       R"({"item":{"type":"mcpToolCall","id":"t1","server":"docs","tool":"search","arguments":{"q":"x"}}})",
       R"({"kind":"tool_call",)" + at +
           R"(,"tool_id":"t1","tool":"docs.search","input":{"q":"x"}})"
           "\n"},
      {"a web search starts", "item/started", R"({"item":{"type":"webSearch","id":"w1","query":"codex"}})",
       R"({"kind":"tool_call",)" + at +
           R"(,"tool_id":"w1","tool":"web_search","input":{"query":"codex"}})"
           "\n"},
      {"a web search never has a result", "item/completed",
       R"({"item":{"type":"webSearch","id":"w1","status":"completed"}})", ""},
      {"reasoning summaries are joined", "item/completed",
       R"({"item":{"type":"reasoning","id":"r1","summary":["  First."," Second.  "]}})",
       R"({"kind":"reasoning",)" + at +
           R"(,"text":"First.\n\n Second."})"
           "\n"},
      {"a completed turn", "turn/completed", R"({"turn":{"id":"t","status":"completed"}})",
       R"({"kind":"turn_done",)" + at +
           R"(,"ok":true})"
           "\n"},
      {"a failed turn says why", "turn/completed",
       R"({"turn":{"id":"t","status":"failed","error":{"message":"Quota exceeded"}}})",
       R"({"kind":"turn_done",)" + at +
           R"(,"text":"Quota exceeded"})"
           "\n"},
      {"an interrupted turn names its status", "turn/completed",
       R"({"turn":{"id":"t","status":"interrupted"}})",
       R"({"kind":"turn_done",)" + at +
           R"(,"text":"interrupted"})"
           "\n"},
      {"a pushed report of 300 minutes", "account/rateLimits/updated",
       R"({"rateLimits":{"primary":{"usedPercent":42,"windowDurationMins":300,"resetsAt":1800003600}}})",
       R"({"kind":"limits",)" + at +
           R"(,"limits":{"window":"300_minutes","utilization":0.42,"resets_at":"2027-01-15T09:00:00Z","allowed":true}})"
           "\n"
           R"({"kind":"limits",)" +
           at +
           R"(,"plan_limits":[{"kind":"five_hour","percent":42,"resets_at":"2027-01-15T09:00:00Z","active":true}]})"
           "\n"},
      {"a reached window of 60 minutes", "account/rateLimits/updated",
       R"({"rateLimits":{"primary":{"usedPercent":100,"windowDurationMins":60},"rateLimitReachedType":"rateLimit"}})",
       R"({"kind":"limits",)" + at +
           R"(,"limits":{"window":"60_minutes","utilization":1,"resets_at":"0001-01-01T00:00:00Z","allowed":false}})"
           "\n"
           R"({"kind":"limits",)" +
           at +
           R"(,"plan_limits":[{"kind":"window_60m","percent":100,"active":true}]})"
           "\n"},
      {"only a secondary window gives nothing", "account/rateLimits/updated",
       R"({"rateLimits":{"secondary":{"usedPercent":5,"windowDurationMins":10080}}})", ""},
      {"params of the wrong kind give nothing", "turn/completed", R"({"turn":"done"})", ""},
      {"an unknown notification gives nothing", "thread/started", R"({"thread":{"id":"x"}})", ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(Parse(c.method, c.params, kAt)), c.want);
  }
}

// One plan notification yields a call and its successful result together, so no later notification
// is needed to close the call.
TEST(Parse, APlanUpdateIsOneFinishedCallOfThePlanTool) {
  const auto got = Parse(
      "turn/plan/updated",
      R"({"turnId":"t7","plan":[{"step":"Read","status":"completed"},{"step":"Write","status":"inProgress"},{"step":"Test","status":"blocked"}]})",
      kAt);
  // Must stop here on a wrong count, because got[0] and got[1] are read below.
  ASSERT_EQ(got.size(), 2u);
  // Joins the turn id and the receive time in nanoseconds, 1800000000 s times 1000000000. Both
  // events must carry the same id, since it ties the result to its call.
  const std::string id = "plan-t7-1800000000000000000";
  EXPECT_EQ(got[0].kind, "tool_call");
  EXPECT_EQ(got[0].tool, "TodoWrite");
  EXPECT_EQ(got[0].tool_id, id);
  // Steps keep their order and statuses are mapped: inProgress becomes in_progress, and blocked
  // falls back to pending. The input is raw JSON text, so key order and spacing count too.
  EXPECT_EQ(
      got[0].input.text,
      R"({"todos":[{"content":"Read","status":"completed"},{"content":"Write","status":"in_progress"},{"content":"Test","status":"pending"}]})");
  EXPECT_EQ(got[1].kind, "tool_result");
  EXPECT_EQ(got[1].tool_id, id);
  EXPECT_TRUE(got[1].ok);
  EXPECT_TRUE(Parse("turn/plan/updated", R"({"turnId":"t7","plan":[]})", kAt).empty());
}

// Unlike a pushed report, the answer gives one event, with both windows in plan_limits. Of the
// credits, 1700000000 is passed over as redeemed and one has no expiresAt, so the earlier of
// 1900000000 and 1850000000 is the next expiry. The number available comes from availableCount, 2,
// not from the three entries marked available. A window without windowDurationMins gets the plain
// kind window.
TEST(Limits, TheAfterTurnAnswerAndItsResets) {
  struct Case {
    const char* name;
    const char* result;
    std::string want;
  } cases[] = {
      {"both windows and banked resets",
       R"({"rateLimits":{"primary":{"usedPercent":10,"windowDurationMins":300},"secondary":{"usedPercent":3,"windowDurationMins":10080,"resetsAt":1800604800}},)"
       R"("rateLimitResetCredits":{"availableCount":2,"credits":[{"expiresAt":1900000000,"status":"available"},{"expiresAt":1850000000,"status":"available"},{"expiresAt":1700000000,"status":"redeemed"},{"status":"available"}]}})",
       R"({"kind":"limits","at":"2027-01-15T08:00:00Z","plan_limits":[{"kind":"five_hour","percent":10,"active":true},{"kind":"seven_day","percent":3,"resets_at":"2027-01-22T08:00:00Z","active":true}],)"
       R"("plan_extras":{"reset_credits":{"available":2,"next_expires_at":"2028-08-16T00:53:20Z"}}})"
       "\n"},
      {"no credit left gives no extras",
       R"({"rateLimits":{"primary":{"usedPercent":1}},"rateLimitResetCredits":{"availableCount":0}})",
       R"({"kind":"limits","at":"2027-01-15T08:00:00Z","plan_limits":[{"kind":"window","percent":1,"active":true}]})"
       "\n"},
      {"no window gives nothing", R"({"rateLimits":{}})", ""},
      {"an answer that does not read gives nothing", R"({"rateLimits":3})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(limitsAnswer(c.result, kAt)), c.want);
  }
  // Empty text and a zero count both give an absent result, not a record with available 0.
  EXPECT_FALSE(resetCreditsOf(""));
  EXPECT_FALSE(resetCreditsOf(R"({"availableCount":0})"));
  // An expiresAt of 0 counts as no date: the credit is still reported, but next_expires_at stays
  // empty instead of naming 1970.
  auto none = resetCreditsOf(R"({"availableCount":1,"credits":[{"expiresAt":0,"status":"available"}]})");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->next_expires_at, "");
}

// A string loses its JSON quotes, and a list of strings is joined with single spaces and no shell
// quoting, so the borders between arguments are not kept.
TEST(CommandText, StringsListsAndTheRest) {
  EXPECT_EQ(commandText(R"("git status")"), "git status");
  EXPECT_EQ(commandText(R"(["bash","-lc","ls"])"), "bash -lc ls");
  // One element that is not a string is enough to give back the whole list as its JSON text.
  EXPECT_EQ(commandText(R"(["a",1])"), R"(["a",1])");
  EXPECT_EQ(commandText(R"({"x":1})"), R"({"x":1})");
}

}  // namespace
}  // namespace varnel::agent::codex
