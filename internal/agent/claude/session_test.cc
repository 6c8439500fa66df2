// Sessions against the stand-in `claude` of testing/fakeclaude, which
// replays a scripted stream-JSON scenario and records what it read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "internal/agent/claude/claude.h"
#include "internal/agent/group.h"
#include "internal/agent/typed.h"
#include "internal/base/json.h"
#include "testing/support.h"

namespace varnel::agent::claude {
namespace {

using ::testing::HasSubstr;
namespace json = boost::json;

std::string line(const json::value& v) { return WriteJson(v); }

// The answer to the initialize request the adapter always sends first.
json::object initStep() {
  json::object answer{
      {"commands", json::array{json::object{{"name", "review"}, {"description", "Review a diff"}}}},
      {"models", json::array{json::object{{"value", "default"},
                                          {"displayName", "Default"},
                                          {"supportsEffort", true},
                                          {"supportedEffortLevels", json::array{"low", "bogus"}}}}}};
  return {{"when", "\"initialize\""},
          {"print", json::array{line(json::object{{"type", "control_response"},
                                                  {"response", json::object{{"subtype", "success"},
                                                                            {"request_id", "{{request_id}}"},
                                                                            {"response", answer}}}})}}};
}

json::object step(std::string when, json::array print) {
  return {{"when", std::move(when)}, {"print", std::move(print)}};
}

std::string resultLine(json::object extra = {}) {
  json::object r{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"total_cost_usd", 0.5}};
  for (auto& kv : extra) r[kv.key()] = kv.value();
  return line(r);
}

class Session : public ::testing::Test {
 protected:
  void start(json::object scenario, StartOptions o = {}) {
    const std::string file = root_ + "/scenario.json";
    testing::WriteFile(file, WriteJson(scenario));
    runner_.clock = &clock_;
    if (o.dir.empty()) o.dir = work_;
    if (o.session_id.empty()) o.session_id = "5b0c2d9e-0000-4000-8000-000000000001";
    if (o.mode.empty()) o.mode = "ask";
    if (o.binary.empty()) o.binary = FAKECLAUDE;
    EnvList env = Environ();
    env.insert(env.end(), {"ANTHROPIC_API_KEY=inherited", "ANTHROPIC_BASE_URL=https://inherited.example"});
    env.push_back("FAKECLAUDE_SCENARIO=" + file);
    env.push_back("FAKECLAUDE_RECORD=" + rec_);
    o.env = env;
    auto s = runner_.Start(Context::Background(), o);
    ASSERT_TRUE(s) << s.error().message();
    s_ = std::move(*s);
    events_ = s_->Events();
  }

  // The next event, waiting up to 30 s.
  Event next() {
    ScopedContext ctx(WithTimeout(Context::Background(), seconds(30)));
    auto e = events_->Pop(ctx);
    EXPECT_TRUE(e) << "no event came: " << e.error().message();
    return e ? *e : Event{};
  }

  // Events up to and including the first of `kind`.
  std::vector<Event> until(std::string_view kind) {
    std::vector<Event> seen;
    for (;;) {
      Event e = next();
      if (e.kind.empty()) return seen;
      seen.push_back(e);
      if (e.kind == kind) return seen;
    }
  }

  // Every event left, until the queue closes.
  std::vector<Event> rest() {
    std::vector<Event> seen;
    ScopedContext ctx(WithTimeout(Context::Background(), seconds(30)));
    for (;;) {
      auto e = events_->Pop(ctx);
      if (!e) {
        EXPECT_TRUE(Is(e.error(), kErrClosed)) << e.error().message();
        return seen;
      }
      seen.push_back(*e);
    }
  }

  std::vector<json::value> input() {
    std::vector<json::value> out;
    std::ifstream in(rec_ + "/stdin.jsonl");
    for (std::string l; std::getline(in, l);) {
      if (auto v = ParseJson(l)) out.push_back(*v);
    }
    return out;
  }

  // Waits until the child has read a line holding `text`.
  bool read(const std::string& text) {
    return testing::WaitUntil([&] {
      std::ifstream in(rec_ + "/stdin.jsonl");
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return all.find(text) != std::string::npos;
    });
  }

  std::string root_ = testing::MakeTempDir("scenario");
  std::string work_ = testing::MakeTempDir("work");
  std::string rec_ = testing::MakeTempDir("rec");
  FakeClock clock_;
  Runner runner_;
  std::unique_ptr<agent::Session> s_;
  std::shared_ptr<EventQueue> events_;
};

std::vector<std::string> kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

TEST_F(Session, TurnWithToolPermissionModeAndInterrupt) {
  json::object init{{"type", "system"},
                    {"subtype", "init"},
                    {"session_id", "sess"},
                    {"model", "opus"},
                    {"permissionMode", "default"},
                    {"slash_commands", json::array{"review"}},
                    {"skills", json::array{}},
                    {"agents", json::array{}},
                    {"plugins", json::array{}},
                    {"mcp_servers", json::array{}}};
  auto delta = [](const char* t) {
    return line(
        json::object{{"type", "stream_event"},
                     {"event", json::object{{"type", "content_block_delta"},
                                            {"delta", json::object{{"type", "text_delta"}, {"text", t}}}}}});
  };
  json::object tool{
      {"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", json::object{{"command", "ls"}}}};
  json::array suggestions{
      json::object{{"type", "addRules"},
                   {"rules", json::array{json::object{{"toolName", "Bash"}, {"ruleContent", "ls"}}}},
                   {"behavior", "allow"},
                   {"destination", "localSettings"}}};
  json::object scenario{
      {"steps",
       json::array{
           initStep(),
           step("\"type\":\"user\"",
                {line(init), delta("Hel"), delta("lo"),
                 line(json::object{{"type", "assistant"},
                                   {"message", json::object{{"content", json::array{tool}}}}}),
                 line(json::object{{"type", "control_request"},
                                   {"request_id", "perm-1"},
                                   {"request", json::object{{"subtype", "can_use_tool"},
                                                            {"tool_name", "Bash"},
                                                            {"input", json::object{{"command", "ls"}}},
                                                            {"tool_use_id", "t1"},
                                                            {"permission_suggestions", suggestions}}}})}),
           step("perm-1",
                {line(json::object{{"type", "user"},
                                   {"message", json::object{{"content", json::array{json::object{
                                                                            {"type", "tool_result"},
                                                                            {"tool_use_id", "t1"},
                                                                            {"content", "file.txt"}}}}}}}),
                 line(json::object{
                     {"type", "assistant"},
                     {"message", json::object{{"content", json::array{json::object{{"type", "text"},
                                                                                   {"text", "Done"}}}}}}}),
                 resultLine()}),
           step("set_permission_mode",
                {line(json::object{
                    {"type", "system"}, {"subtype", "status"}, {"permissionMode", "acceptEdits"}})}),
           step("\"type\":\"user\"", {delta("working")}),
           step("\"interrupt\"", {resultLine({{"subtype", "error_during_execution"}, {"is_error", true}})}),
       }}};
  start(scenario);

  ASSERT_TRUE(s_->Send(Context::Background(), "list the files"));
  auto first = until(kKindPermission);
  EXPECT_EQ(kinds(first), (std::vector<std::string>{"capabilities", "started", "text_delta", "text_delta",
                                                    "tool_call", "permission"}));
  const Capabilities& caps = *first[0].capabilities;
  EXPECT_EQ(caps.model, "opus");
  ASSERT_EQ(caps.commands.size(), 1u);
  EXPECT_EQ(caps.commands[0].description, "Review a diff");
  ASSERT_EQ(caps.models.size(), 1u);
  EXPECT_EQ(caps.models[0].value, "");
  EXPECT_EQ(caps.models[0].efforts, std::vector<std::string>{"low"});
  const Event& perm = first.back();
  EXPECT_EQ(perm.request_id, "perm-1");
  EXPECT_EQ(perm.always, "Bash(ls), in this project on this computer");

  ASSERT_TRUE(s_->Reply(Context::Background(), "perm-1", {.allow = true, .always = true}));
  EXPECT_EQ(ErrText(s_->Reply(Context::Background(), "perm-1", {.allow = true})),
            "claude: no open permission request \"perm-1\"");
  auto second = until(kKindTurnDone);
  EXPECT_EQ(kinds(second), (std::vector<std::string>{"tool_result", "text", "turn_done"}));
  EXPECT_EQ(second[0].output, "file.txt");
  EXPECT_TRUE(second.back().ok);
  EXPECT_FALSE(second.back().more);

  ASSERT_TRUE(s_->SetMode(Context::Background(), "accept_edits"));
  EXPECT_EQ(ErrText(s_->SetMode(Context::Background(), "bogus")), "claude: unknown mode \"bogus\"");
  Event mode = next();
  EXPECT_EQ(mode.kind, "mode");
  EXPECT_EQ(mode.mode, "accept_edits");

  // A typed message that mentions an offered command ends in that command.
  ASSERT_TRUE(s_->Send(WithTyped(Context::Background()), "please $review this"));
  EXPECT_EQ(next().kind, "text_delta");
  ASSERT_TRUE(s_->Interrupt(Context::Background()));
  Event done = next();
  EXPECT_EQ(done.kind, "turn_done");
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.text, "error_during_execution");

  ASSERT_TRUE(s_->Close());
  auto last = rest();
  ASSERT_EQ(kinds(last), std::vector<std::string>{"exited"});
  EXPECT_TRUE(last[0].ok);

  // The usage asks go from a task of their own, at no fixed place.
  auto in = input();
  std::erase_if(in, [](const json::value& v) {
    return WriteJson(v).find(R"("subtype":"get_context_usage")") != std::string::npos;
  });
  ASSERT_GE(in.size(), 7u);
  EXPECT_THAT(WriteJson(in[0]), HasSubstr(R"("request_id":"initialize-)"));
  EXPECT_EQ(WriteJson(in[1].at("request")),
            R"({"subtype":"set_max_thinking_tokens","thinking_display":"summarized"})");
  EXPECT_EQ(WriteJson(in[2].at("message")), R"({"role":"user","content":"list the files"})");
  EXPECT_EQ(
      WriteJson(in[3]),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-1","response":{"behavior":"allow","updatedInput":{"command":"ls"},"updatedPermissions":)" +
          WriteJson(suggestions) + "}}}");
  EXPECT_EQ(WriteJson(in[4].at("request")), R"({"subtype":"set_permission_mode","mode":"acceptEdits"})");
  EXPECT_EQ(WriteJson(in[5].at("message").at("content")),
            R"([{"type":"text","text":"please"},{"type":"text","text":"/review this"}])");
  EXPECT_EQ(WriteJson(in[6].at("request")), R"({"subtype":"interrupt"})");
}

TEST_F(Session, SteersTakenWhileAToolRunsAndOneUnread) {
  json::object tool{{"type", "tool_use"}, {"id", "t1"}, {"name", "Bash"}, {"input", json::object{}}};
  json::object scenario{
      {"steps",
       json::array{
           initStep(),
           step("turn-1", {line(json::object{{"type", "assistant"},
                                             {"message", json::object{{"content", json::array{tool}}}}})}),
           // The tool's result waits for the interrupt that SteerNow sends.
           step("\"interrupt\"",
                {line(json::object{
                     {"type", "user"},
                     {"message", json::object{{"content", json::array{json::object{{"type", "tool_result"},
                                                                                   {"tool_use_id", "t1"},
                                                                                   {"content", "ok"}}}}}}}),
                 line(json::object{
                     {"type", "command_lifecycle"}, {"state", "started"}, {"command_uuid", "steer-a"}}),
                 resultLine({{"user_message_uuids", json::array{"steer-a"}}})}),
           step("turn-2",
                {line(json::object{{"type", "stream_event"},
                                   {"event", json::object{{"type", "content_block_delta"},
                                                          {"delta", json::object{{"type", "text_delta"},
                                                                                 {"text", "x"}}}}}})}),
           step("steer-b", {resultLine({{"subtype", "error_during_execution"},
                                        {"is_error", true},
                                        {"user_message_uuids", json::array{}}})}),
       }}};
  start(scenario);
  auto* turns = s_->abilities().turn_sender;
  auto* steerer = s_->abilities().steerer;
  auto* tools = s_->abilities().tool_steerer;
  ASSERT_TRUE(turns && steerer && tools);

  EXPECT_TRUE(Is(steerer->Steer(Context::Background(), "early", "hi").error(), kErrNoTurn));
  ASSERT_TRUE(turns->SendTurn(Context::Background(), "turn-1", "run the tests"));
  EXPECT_EQ(until(kKindToolCall).back().tool_id, "t1");
  ASSERT_TRUE(steerer->Steer(Context::Background(), "steer-a", "also lint"));
  EXPECT_TRUE(tools->SteerWaits("steer-a"));
  ASSERT_TRUE(read("steer-a"));
  ASSERT_TRUE(tools->SteerNow(Context::Background(), "steer-a"));
  auto a = until(kKindTurnDone);
  EXPECT_EQ(kinds(a), (std::vector<std::string>{"tool_result", "steered", "turn_done"}));
  EXPECT_EQ(a[1].request_id, "steer-a");
  EXPECT_TRUE(a[1].ok);
  EXPECT_FALSE(a[2].more);
  EXPECT_FALSE(tools->SteerWaits("steer-a"));
  EXPECT_TRUE(Is(tools->SteerNow(Context::Background(), "steer-a").error(), kErrSteerGone));

  ASSERT_TRUE(turns->SendTurn(Context::Background(), "turn-2", "next"));
  EXPECT_EQ(next().kind, "text_delta");
  ASSERT_TRUE(steerer->Steer(Context::Background(), "steer-b", "stop and look"));
  Event b = next();
  EXPECT_EQ(b.kind, "turn_done");
  EXPECT_TRUE(b.more);
  EXPECT_TRUE(b.ok);  // the interrupt sent for the steer ended it
  EXPECT_TRUE(b.text.empty());
  // No new turn starts within the steer wait: the steer is reported unread.
  clock_.Advance(seconds(30));
  Event unread = next();
  EXPECT_EQ(unread.kind, "steered");
  EXPECT_EQ(unread.request_id, "steer-b");
  EXPECT_FALSE(unread.ok);
  EXPECT_EQ(unread.text, "Claude Code did not start on this message, so it may not have read it.");
  Event closing = next();
  EXPECT_EQ(closing.kind, "turn_done");
  EXPECT_TRUE(closing.ok);
  EXPECT_TRUE(Is(steerer->Steer(Context::Background(), "late", "hi").error(), kErrNoTurn));

  ASSERT_TRUE(s_->Close());
  EXPECT_EQ(kinds(rest()), std::vector<std::string>{"exited"});
  // The first steer waited for its tool until SteerNow; the second interrupted at once.
  std::vector<std::string> order;
  for (const auto& v : input()) {
    std::string text = WriteJson(v);
    if (text.find("\"interrupt\"") != std::string::npos) order.push_back("interrupt");
    if (text.find("\"uuid\":\"steer-") != std::string::npos)
      order.push_back(std::string(v.at("uuid").as_string()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"steer-a", "interrupt", "interrupt", "steer-b"}));
}

TEST_F(Session, SteerEdges) {
  const std::string noList = resultLine();  // an older Claude Code: no user_message_uuids
  json::object scenario{
      {"steps",
       json::array{
           initStep(), step("turn-1", {}), step("steer-c", {noList, noList}),
           step("/compact",
                {line(json::object{{"type", "system"}, {"subtype", "status"}, {"status", "compacting"}})})}}};
  start(scenario);
  auto* turns = s_->abilities().turn_sender;
  auto* steerer = s_->abilities().steerer;
  ASSERT_TRUE(turns->SendTurn(Context::Background(), "turn-1", "go"));
  ASSERT_TRUE(read("turn-1"));
  ASSERT_TRUE(steerer->Steer(Context::Background(), "steer-c", "and this"));
  Event first = next();
  EXPECT_EQ(first.kind, "turn_done");
  EXPECT_TRUE(first.more);  // one turn end without a read list keeps the steer
  auto second = until(kKindTurnDone);
  ASSERT_EQ(kinds(second), (std::vector<std::string>{"steered", "turn_done"}));
  EXPECT_FALSE(second[0].ok);
  EXPECT_EQ(
      second[0].text,
      "This version of Claude Code does not say which messages it read, so this could not be confirmed.");
  EXPECT_FALSE(second[1].more);

  // A compaction turn takes no steer, from the message on and while it runs.
  ASSERT_TRUE(s_->Send(Context::Background(), "/compact keep the plan"));
  EXPECT_TRUE(Is(steerer->Steer(Context::Background(), "s", "x").error(), kErrTurnClosed));
  EXPECT_EQ(next().kind, "compact");
  EXPECT_TRUE(Is(steerer->Steer(Context::Background(), "s", "x").error(), kErrTurnClosed));
  ASSERT_TRUE(s_->abilities().killer->Kill());
  auto last = rest();
  ASSERT_EQ(kinds(last), std::vector<std::string>{"exited"});
  EXPECT_EQ(last[0].text, "signal: killed");
}

TEST_F(Session, ASteerStillUnreadWhenTheChildEnds) {
  start(json::object{{"steps", json::array{initStep(), json::object{{"when", "steer-d"}, {"crash", true}}}}});
  ASSERT_TRUE(s_->abilities().turn_sender->SendTurn(Context::Background(), "turn-1", "go"));
  ASSERT_TRUE(s_->abilities().steerer->Steer(Context::Background(), "steer-d", "wait"));
  auto last = rest();
  ASSERT_EQ(kinds(last), (std::vector<std::string>{"steered", "exited"}));
  EXPECT_EQ(last[0].request_id, "steer-d");
  EXPECT_FALSE(last[0].ok);
  EXPECT_EQ(last[0].text, "Claude Code ended before it confirmed that it read this message.");
}

// What Claude Code asked about goes back exactly as it wrote it: a tool
// input and suggestions with 1.0, an integer past 64 bits and spacing of
// their own.
TEST_F(Session, PermissionAnswersCarryTheToolInputAndSuggestionsUnchanged) {
  const std::string input = R"({"ratio": 1.0,"id":123456789012345678901234567890,"e":1E+2})";
  const std::string suggestions =
      R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"ls"}],"behavior":"allow","destination":"session","weight":2.50}])";
  const std::string ask =
      R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":)" +
      input + R"(,"permission_suggestions":)" + suggestions + "}}";
  json::object scenario{{"steps", json::array{initStep(), step("\"type\":\"user\"", {ask})}}};
  start(scenario);
  ASSERT_TRUE(s_->Send(Context::Background(), "go"));
  EXPECT_EQ(until(kKindPermission).back().request_id, "r1");
  ASSERT_TRUE(s_->Reply(Context::Background(), "r1", {.allow = true, .always = true}));
  const std::string want =
      R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"behavior":"allow","updatedInput":)" +
      input + R"(,"updatedPermissions":)" + suggestions + "}}}";
  EXPECT_TRUE(read(want)) << testing::ReadFile(rec_ + "/stdin.jsonl");
  ASSERT_TRUE(s_->Close());
}

TEST_F(Session, PermissionAnswers) {
  auto ask = [](const char* id, const char* tool, json::object input) {
    return line(json::object{
        {"type", "control_request"},
        {"request_id", id},
        {"request", json::object{{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", input}}}});
  };
  json::object questions{
      {"questions", json::array{json::object{{"question", "Which?"}}, json::object{{"question", "Why?"}}}}};
  json::object scenario{{"steps", json::array{initStep(), step("\"type\":\"user\"",
                                                               {ask("r1", "Bash", {{"command", "rm -rf x"}}),
                                                                ask("r2", "AskUserQuestion", questions),
                                                                ask("r3", "AskUserQuestion", questions),
                                                                ask("r4", "Edit", {{"path", "a"}}),
                                                                ask("r5", "Edit", {{"path", "b"}})})}}};
  start(scenario);
  ASSERT_TRUE(s_->Send(Context::Background(), "go"));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(until(kKindPermission).back().request_id, "r" + std::to_string(i + 1));
  const Context& bg = Context::Background();
  ASSERT_TRUE(s_->Reply(bg, "r1", {.allow = false}));
  ASSERT_TRUE(s_->Reply(bg, "r2", {.allow = true, .answers = {{"Which?", "the red one"}}}));
  ASSERT_TRUE(s_->Reply(bg, "r3", {.allow = true, .answers = {{"Which?", " "}}}));
  ASSERT_TRUE(s_->Reply(bg, "r4", {.allow = false, .message = "Not that file."}));
  ASSERT_TRUE(s_->Reply(bg, "r5", {.allow = true, .always = true}));  // no suggestions came: a plain allow
  ASSERT_TRUE(read("\"r5\""));
  std::vector<std::string> answers;
  for (const auto& v : input()) {
    if (v.at("type") == "control_response") answers.push_back(WriteJson(v.at("response").at("response")));
  }
  EXPECT_EQ(
      answers,
      (std::vector<std::string>{
          R"({"behavior":"deny","message":"The person said no."})",
          R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?"},{"question":"Why?"}],"answers":{"Which?":"the red one"}}})",
          R"({"behavior":"deny","message":"The person did not answer the question."})",
          R"({"behavior":"deny","message":"Not that file."})",
          R"({"behavior":"allow","updatedInput":{"path":"b"}})"}));
  ASSERT_TRUE(s_->Close());
  EXPECT_EQ(kinds(rest()), std::vector<std::string>{"exited"});
}

TEST_F(Session, BackgroundTaskStopped) {
  auto sys = [](json::object o) {
    o["type"] = "system";
    return line(o);
  };
  json::object task{{"task_id", "bg1"}, {"task_type", "local_bash"}, {"description", "npm run dev"}};
  json::object started = task;
  started["subtype"] = "task_started";
  started["is_backgrounded"] = true;
  json::object scenario{
      {"steps",
       json::array{
           initStep(),
           step("\"type\":\"user\"",
                {sys(started), sys({{"subtype", "background_tasks_changed"}, {"tasks", json::array{task}}})}),
           step("stop_task", {sys({{"subtype", "task_notification"},
                                   {"task_id", "bg1"},
                                   {"status", "killed"},
                                   {"description", "npm run dev"},
                                   {"summary", " npm run dev "}}),
                              sys({{"subtype", "background_tasks_changed"}, {"tasks", json::array{}}})})}}};
  start(scenario);
  ASSERT_TRUE(s_->Send(Context::Background(), "start the server"));
  auto running = until(kKindBackground);
  ASSERT_EQ(kinds(running), (std::vector<std::string>{"task", "background"}));
  EXPECT_EQ(
      EncodeJson(*running[0].task),
      R"({"id":"bg1","type":"shell","description":"npm run dev","status":"running","background":true})");
  ASSERT_EQ(running[1].tasks.size(), 1u);
  ASSERT_TRUE(s_->abilities().task_stopper->StopTask(Context::Background(), "bg1"));
  auto stopped = until(kKindBackground);
  ASSERT_EQ(kinds(stopped), (std::vector<std::string>{"task", "background"}));
  EXPECT_EQ(EncodeJson(*stopped[0].task), R"({"id":"bg1","status":"stopped"})");
  EXPECT_TRUE(stopped[1].tasks.empty());
  ASSERT_TRUE(read("stop_task"));
  bool sent = false;
  for (const auto& v : input()) {
    if (WriteJson(v).find("stop_task") == std::string::npos) continue;
    sent = true;
    EXPECT_THAT(std::string(v.at("request_id").as_string()), ::testing::StartsWith("stop_task-"));
    EXPECT_EQ(WriteJson(v.at("request")), R"({"subtype":"stop_task","task_id":"bg1"})");
  }
  EXPECT_TRUE(sent);
  ASSERT_TRUE(s_->Close());
  EXPECT_EQ(kinds(rest()), std::vector<std::string>{"exited"});
}

json::object answerTo(json::object response, bool success = true) {
  json::object r{{"subtype", success ? "success" : "error"}, {"request_id", "{{request_id}}"}};
  if (success) {
    r["response"] = std::move(response);
  } else {
    r["error"] = response.at("error");
  }
  return {{"type", "control_response"}, {"response", std::move(r)}};
}

TEST_F(Session, UsageAndContextReportsAndALongLine) {
  const std::string big(3 << 20, 'x');  // past the line buffer's first size
  json::object context{{"model", "opus"}, {"maxTokens", 1000}, {"totalTokens", 250}, {"percentage", 25}};
  json::object usage{
      {"rate_limits",
       json::object{{"limits", json::array{json::object{{"kind", "five_hour"}, {"percent", 40}}}}}}};
  json::object scenario{
      {"steps",
       json::array{initStep(), step("get_context_usage", {line(answerTo(context))}),
                   step("\"type\":\"user\"",
                        {line(json::object{
                             {"type", "assistant"},
                             {"message", json::object{{"content", json::array{json::object{
                                                                      {"type", "text"}, {"text", big}}}}}}}),
                         resultLine()}),
                   step("get_usage", {line(answerTo(usage))}), step("\"type\":\"user\"", {resultLine()}),
                   step("set_model", {line(answerTo({{"error", "no such model"}}, false))})}}};
  start(scenario);
  Event ctx = next();
  ASSERT_EQ(ctx.kind, "context");  // asked once the initialize answer came, between turns
  EXPECT_EQ(ctx.context->total_tokens, 250);

  ASSERT_TRUE(s_->Send(Context::Background(), "one"));
  auto turn = until(kKindTurnDone);
  ASSERT_EQ(kinds(turn), (std::vector<std::string>{"text", "turn_done"}));
  EXPECT_EQ(turn[0].text.size(), big.size());
  clock_.Advance(kAskAfter);
  Event limits = next();
  ASSERT_EQ(limits.kind, "limits");
  ASSERT_EQ(limits.plan_limits.size(), 1u);
  EXPECT_EQ(limits.plan_limits[0].percent, 40);

  clock_.Advance(minutes(2));
  ASSERT_TRUE(s_->Send(Context::Background(), "two"));
  EXPECT_EQ(kinds(until(kKindTurnDone)), std::vector<std::string>{"turn_done"});
  clock_.Advance(kAskAfter);
  auto count = [&](const std::string& subtype) {
    int n = 0;
    for (const auto& v : input()) {
      if (v.as_object().contains("request") &&
          v.at("request").at("subtype") == boost::json::string_view(subtype))
        ++n;
    }
    return n;
  };
  // Context after each turn and at the start, plan usage at most every 5 min.
  EXPECT_TRUE(testing::WaitUntil([&] { return count("get_context_usage") == 3; }));
  EXPECT_EQ(count("get_usage"), 1);

  ASSERT_TRUE(s_->SetModel(Context::Background(), "nonesuch", "high"));
  Event refused = next();
  EXPECT_EQ(refused.kind, "progress");
  EXPECT_EQ(refused.text, "Claude Code did not switch the model: no such model");
  ASSERT_TRUE(read("apply_flag_settings"));
  auto in = input();
  EXPECT_EQ(WriteJson(in[in.size() - 2].at("request")), R"({"subtype":"set_model","model":"nonesuch"})");
  EXPECT_EQ(WriteJson(in.back().at("request")),
            R"({"subtype":"apply_flag_settings","settings":{"effortLevel":"high"}})");
  ASSERT_TRUE(s_->Close());
  EXPECT_EQ(kinds(rest()), std::vector<std::string>{"exited"});
}

// True when no process of the group is left but zombies.
bool groupGone(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    long ppid, group;
    rest >> state >> ppid >> group;
    if (group == pgid && state != 'Z') return false;
  }
  return true;
}

TEST_F(Session, CloseKillsAHangingGroupAfterTheGraceAndRemovesItsFiles) {
  start(json::object{{"steps", json::array{json::object{{"spawn", true}, {"hang", true}}}}},
        {.append_system_prompt = "be brief", .extra_env = {{"ANTHROPIC_API_KEY", "given"}}});
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(rec_ + "/spawned"); }));
  const pid_t pgid = s_->abilities().pider->PID();
  ASSERT_GT(pgid, 0);
  std::string files;
  for (const auto& entry : std::filesystem::directory_iterator(std::getenv("TMPDIR"))) {
    if (entry.path().filename().string().starts_with("varnel-claude-")) files = entry.path();
  }
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(testing::ReadFile(files + "/system-prompt.md"), "be brief");
  // The child got the prompt as a file, and its sign-in only from the session.
  EXPECT_THAT(testing::ReadFile(rec_ + "/argv.json"),
              HasSubstr(R"("--append-system-prompt-file",")" + files));
  const std::string env = testing::ReadFile(rec_ + "/env.txt");
  EXPECT_THAT(env, HasSubstr("\nANTHROPIC_API_KEY=given\n"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("inherited")));
  EXPECT_THAT(env, HasSubstr("\nCLAUDE_CODE_ENABLE_TODO_TOOLS=1\n"));

  std::thread closer([&] { (void)s_->Close(); });
  // Close closes the input and waits its grace on the clock; the child
  // ignores the closed input, so nothing ends before the grace is over.
  ASSERT_TRUE(clock_.WaitForPending(1));
  EXPECT_FALSE(groupGone(pgid));
  clock_.Advance(kCloseGrace);
  closer.join();
  auto last = rest();
  ASSERT_EQ(kinds(last), std::vector<std::string>{"exited"});
  EXPECT_FALSE(last[0].ok);
  EXPECT_THAT(last[0].text, HasSubstr("signal: killed"));
  EXPECT_FALSE(std::filesystem::exists(files));
  EXPECT_TRUE(testing::WaitUntil([&] { return groupGone(pgid); }));
  ASSERT_TRUE(s_->Close());  // a second Close returns at once
  EXPECT_TRUE(Is(s_->Send(Context::Background(), "hi").error(), kErrEnded));
}

TEST_F(Session, OneExitedWhateverTheChildDoes) {
  struct Case {
    const char* name;
    json::object scenario;
    bool close;  // the test closes the session; else the child ends by itself
    bool ok;
    std::vector<std::string> in_text, not_in_text;
  } cases[] = {
      {"crash after a secret on stderr",
       {{"stderr", "auth failed: Authorization: Bearer sk-ant-secret123\n"},
        {"steps", json::array{json::object{{"when", "\"type\":\"user\""}, {"crash", true}}}}},
       false,
       false,
       {"signal: segmentation fault", "Bearer [hidden]"},
       {"sk-ant-secret123"}},
      {"too old",
       {{"stderr", "error: unknown option '--append-system-prompt-file'\n"},
        {"steps", json::array{json::object{{"when", "\"initialize\""}, {"exit", 1}}}}},
       false,
       false,
       {"This Claude Code is too old for Varnel: update Claude Code (claude update)", "exit status 1"},
       {}},
      {"closes its output early",
       {{"steps", json::array{json::object{{"close_stdout", true}}}}},
       true,
       true,
       {},
       {}},
      {"exits cleanly with error output",
       {{"stderr", "noise\n"}, {"steps", json::array{json::object{{"when", "\"initialize\""}, {"exit", 0}}}}},
       false,
       true,
       {},
       {"noise"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.scenario);
    if (std::string(c.name).starts_with("crash")) {
      ASSERT_TRUE(s_->Send(Context::Background(), "go"));
    }
    if (c.close) {
      ASSERT_TRUE(s_->Close());
    }
    auto all = rest();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Event& e) { return e.kind == kKindExited; }), 1);
    const Event& exited = all.back();
    EXPECT_EQ(exited.kind, "exited");
    EXPECT_EQ(exited.ok, c.ok);
    for (const auto& t : c.in_text) EXPECT_THAT(exited.text, HasSubstr(t));
    for (const auto& t : c.not_in_text) EXPECT_THAT(exited.text, ::testing::Not(HasSubstr(t)));
    if (c.ok) {
      EXPECT_TRUE(exited.text.empty());
    }
    ASSERT_TRUE(s_->Close());
    EXPECT_TRUE(Is(s_->Send(Context::Background(), "more").error(), kErrEnded));
    s_.reset();
  }
}

TEST_F(Session, ALineLongerThanTheLimitEndsTheReading) {
  start(json::object{
      {"steps",
       json::array{
           step("\"initialize\"", {line(json::object{{"type", "system"}, {"subtype", "thinking_tokens"}})}),
           json::object{{"big_line", (64 << 20) + (1 << 20)}},
           json::object{{"print", json::array{line(json::object{{"type", "system"},
                                                                {"subtype", "thinking_tokens"}})}}}}}});
  EXPECT_EQ(next().kind, "thinking");
  // Nothing past the long line is read; the child stays until Close.
  std::thread closer([&] { (void)s_->Close(); });
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(kCloseGrace);
  closer.join();
  auto last = rest();
  ASSERT_EQ(kinds(last), std::vector<std::string>{"exited"});
}

TEST_F(Session, StartRefusals) {
  EXPECT_EQ(ErrText(runner_.Start(Context::Background(), {.dir = work_})),
            "claude: a folder and a session id are needed");
  auto missing = runner_.Start(Context::Background(), {.dir = work_,
                                                       .session_id = "s",
                                                       .mode = "ask",
                                                       .binary = root_ + "/no-such-claude",
                                                       .append_system_prompt = "x"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("claude: start: "));
  // A failed start leaves no private folder behind.
  for (const auto& entry : std::filesystem::directory_iterator(std::getenv("TMPDIR"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("varnel-claude-")) << entry.path();
  }
}

}  // namespace
}  // namespace varnel::agent::claude
