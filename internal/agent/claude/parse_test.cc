/*
 * Feeds single lines of stream JSON to `Parse` and to the task readers and compares what comes
 * out. Most checks encode the event or task as JSON and compare whole strings, so a field that
 * appears, vanishes or changes its name fails the test. The `parsed` helper checks the shared time
 * once and then clears it, which keeps the expected strings free of it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/claude/claude.h"
#include "internal/base/random.h"
#include "internal/base/record.h"

namespace varnel::agent::claude {
namespace {

// Any fixed time would do. This one is 2027-01-15T08:00:00Z, the moment that the rate limit case
// below spells out for the same number of seconds.
const WallTime kAt = WallTime(std::chrono::seconds(1'800'000'000));

// The events of a line as JSON, without their shared time.
std::vector<std::string> parsed(const std::string& line) {
  std::vector<std::string> out;
  for (Event e : Parse(line, kAt)) {
    // Checks that `Parse` stamps each event with the time it was given, before the next step wipes
    // it.
    EXPECT_EQ(e.at, kAt);
    // The cleared time is encoded as "0001-01-01T00:00:00Z", which is why each expected string has
    // that date.
    e.at = {};
    out.push_back(EncodeJson(e));
  }
  return out;
}

// Covers the line types one by one, along with input that must give nothing: text that is not
// JSON, a plain user message, a number in place of text, and a fallback without a new model.
TEST(Parse, Lines) {
  const std::string page = Base64Encode("<b>hi</b>");
  struct Case {
    std::string line;
    // One string for each event, in the order they are expected; an empty list means that the line
    // gives no events. Several fields are left out when they are empty or false, so a failed tool
    // result has no `ok` instead of `"ok":false`.
    std::vector<std::string> want;
  } cases[] =
      {
          {"not json", {}},
          {R"({"type":"user","message":{"content":"plain"}})", {}},
          {R"({"type":"user","parent_tool_use_id":"p1","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"a"},{"type":"image","text":"b"}]}]}})",
           {R"({"kind":"tool_result","at":"0001-01-01T00:00:00Z","tool_id":"t1","output":"ab","parent":"p1"})"}},
          {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":[{"type":"resource","resource":{"uri":"ui://x","mimeType":"Text/HTML; charset=utf-8","blob":")" +
               page + R"("}}]}]}})",
           {R"({"kind":"tool_result","at":"0001-01-01T00:00:00Z","tool_id":"t2","ok":true,"app":{"uri":"ui://x","html":"\u003cb\u003ehi\u003c/b\u003e"}})"}},
          {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t3","content":[{"type":"resource","resource":{"uri":"ui://x","mimeType":"text/html","blob":"%%"}}]}]}})",
           {R"({"kind":"tool_result","at":"0001-01-01T00:00:00Z","tool_id":"t3","ok":true})"}},
          {R"({"type":"assistant","message":{"model":"opus","content":[{"type":"thinking","thinking":"  "},{"type":"thinking","thinking":" plan "},{"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
           {R"({"kind":"reasoning","at":"0001-01-01T00:00:00Z","text":"plan"})",
            R"({"kind":"text","at":"0001-01-01T00:00:00Z","text":"hi"})",
            R"({"kind":"tool_call","at":"0001-01-01T00:00:00Z","tool_id":"t1","tool":"Bash","input":{"command":"ls"}})"}},
          {R"({"type":"assistant","parent_tool_use_id":"p","message":{"model":"haiku","content":[{"type":"text","text":"sub"}]}})",
           {R"({"kind":"text","at":"0001-01-01T00:00:00Z","model":"haiku","text":"sub","parent":"p"})"}},
          {R"({"type":"assistant","message":{"content":[{"type":"text","text":5}]}})", {}},
          {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})",
           {R"({"kind":"thinking","at":"0001-01-01T00:00:00Z","text":"hm"})"}},
          {R"({"type":"result","subtype":"error_during_execution","is_error":false,"result":""})",
           {R"({"kind":"turn_done","at":"0001-01-01T00:00:00Z","text":"error_during_execution"})"}},
          {R"({"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.25,"usage":{"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":2,"cache_read_input_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":2}},"model_usage_since_last_result":{"zeta":{"costUSD":0.1},"alpha":{"inputTokens":3,"costUSD":0.1}}})",
           {R"({"kind":"turn_done","at":"0001-01-01T00:00:00Z","model":"alpha","ok":true,"cost_usd":0.25,"usage":{"input_tokens":10,"output_tokens":5,"cache_creation_tokens":2,"cache_read_tokens":1,"cache_ttl_seconds":300},"models":[{"model":"alpha","usage":{"input_tokens":3,"output_tokens":0,"cache_creation_tokens":0,"cache_read_tokens":0},"cost_usd":0.1},{"model":"zeta","usage":{"input_tokens":0,"output_tokens":0,"cache_creation_tokens":0,"cache_read_tokens":0},"cost_usd":0.1}]})"}},
          {R"({"type":"system","subtype":"init","session_id":"s","model":"opus","permissionMode":"acceptEdits"})",
           {R"({"kind":"started","at":"0001-01-01T00:00:00Z","session_id":"s","model":"opus","mode":"accept_edits"})"}},
          {R"({"type":"system","subtype":"status","permissionMode":"dontAsk"})",
           {R"({"kind":"mode","at":"0001-01-01T00:00:00Z","mode":"full"})"}},
          {R"({"type":"system","subtype":"status","permissionMode":"weird","status":"compacting"})",
           {R"({"kind":"mode","at":"0001-01-01T00:00:00Z"})",
            R"({"kind":"compact","at":"0001-01-01T00:00:00Z","compact":{"status":"running"}})"}},
          {R"({"type":"system","subtype":"status","compact_result":"success"})", {}},
          {R"({"type":"system","subtype":"status","compact_result":"failed","compact_error":"too big"})",
           {R"({"kind":"compact","at":"0001-01-01T00:00:00Z","text":"too big","compact":{"status":"failed"}})"}},
          {R"({"type":"system","subtype":"compact_boundary","compact_metadata":{"trigger":"auto","pre_tokens":900,"post_tokens":100}})",
           {R"({"kind":"compact","at":"0001-01-01T00:00:00Z","compact":{"status":"done","trigger":"auto","pre_tokens":900,"post_tokens":100}})"}},
          {R"({"type":"system","subtype":"model_fallback","original_model":"opus"})", {}},
          {R"({"type":"system","subtype":"model_fallback","original_model":"opus","fallback_model":"sonnet","trigger":"overloaded","content":" switched "})",
           {R"({"kind":"fallback","at":"0001-01-01T00:00:00Z","model":"sonnet","text":"switched","fallback":{"from":"opus","to":"sonnet","why":"overloaded"}})"}},
          {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Edit","input":{"path":"a"},"description":"Edit a","tool_use_id":"t9","permission_suggestions":[{"type":"setMode","mode":"acceptEdits","destination":"session"}]}})", {R"({"kind":"permission","at":"0001-01-01T00:00:00Z","text":"Edit a","tool_id":"t9","tool":"Edit","input":{"path":"a"},"request_id":"r1","always":"every file edit, in this session"})"}},
          {R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":1800000000,"rateLimitType":"five_hour","unifiedWindows":{"seven_day":{"utilization":0.5}}}})",
           {R"({"kind":"limits","at":"0001-01-01T00:00:00Z","limits":{"window":"five_hour","utilization":0,"resets_at":"2027-01-15T08:00:00Z","allowed":false,"status":"allowed_warning"}})"}},
          {R"({"type":"system","subtype":"background_tasks_changed","tasks":[]})",
           {R"({"kind":"background","at":"0001-01-01T00:00:00Z"})"}},
      };
  // Comparing the whole list also checks the number and order of events. The line is printed on
  // failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.line), c.want) << c.line;
}

// Covers the three readers of background tasks: single reports of a start or an end, progress, and
// the full list.
TEST(Tasks, Reports) {
  // On a start, the type is translated to "shell", the status is "running" without being in the
  // line, and the background flag is taken over.
  EXPECT_EQ(EncodeJson(*taskOf(R"({"task_id":"a","task_type":"local_bash","is_backgrounded":true})", true)),
            R"({"id":"a","type":"shell","status":"running","background":true})");
  // Each pair is a reported status and the one expected for it. "paused" is not a word the reader
  // knows, so it falls back to "running".
  for (auto [status, want] :
       {std::pair{"killed", "stopped"}, {"completed", "done"}, {"paused", "running"}, {"error", "failed"}}) {
    // The summary " d " equals the description "d" once trimmed, so it is dropped as a repeat. The
    // description is cleared as well, and both come back empty.
    auto t = taskOf(
        R"({"task_id":"a","status":")" + std::string(status) +
            R"(","description":"d","summary":" d ","usage":{"tool_uses":2,"duration_ms":30,"total_tokens":7}})",
        false);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, want);
    EXPECT_TRUE(t->summary.empty());
    EXPECT_TRUE(t->description.empty());
    // The counts are nested under `usage` in the line and end up directly on the task.
    EXPECT_EQ(t->tools, 2);
    EXPECT_EQ(t->ms, 30);
  }
  // Without an id a report cannot be tied to a task, so there is no result at all.
  EXPECT_FALSE(taskOf(R"({"description":"no id"})", true));
  // No type is given here, so "helper" is the default; in the next check the same word comes from
  // translating "local_agent".
  EXPECT_EQ(progressOf(R"({"task_id":"p","description":" look ","last_tool_name":"Grep"})")->type, "helper");
  EXPECT_EQ(progressOf(R"({"task_id":"p","task_type":"local_agent"})")->type, "helper");
  // Of three entries one survives: the second has no id and the third has a number for its id.
  // Neither spoils the first.
  auto bg = backgroundOf(
      R"({"tasks":[{"task_id":"x","task_type":"remote"},{"description":"no id"},{"task_id":5}]})");
  // Stops the test here if the list has another size, as the next line reads its first element.
  ASSERT_EQ(bg.size(), 1u);
  // An entry in this list is marked as running in the background although the line says neither,
  // and the unknown type "remote" is kept as it is.
  EXPECT_EQ(EncodeJson(bg[0]), R"({"id":"x","type":"remote","status":"running","background":true})");
}

}  // namespace
}  // namespace varnel::agent::claude
