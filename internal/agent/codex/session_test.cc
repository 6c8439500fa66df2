// Sessions against the stand-in app-server of testing/fakecodex, which
// answers by a scripted scenario and records every line it read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/agent/codex/codex.h"
#include "internal/agent/codex/fake_test.h"
#include "internal/base/json.h"
#include "testing/support.h"

namespace varnel::agent::codex {
namespace {

using ::testing::HasSubstr;

// The start every scenario shares: an unasked notification and a late
// answer around the handshake, as the real app-server writes them.
constexpr std::string_view kHandshake = R"(
  "initialize": [{"print": ["{\"method\":\"configWarning\",\"params\":{\"summary\":\"no sandbox\"}}"],
                  "result": {"userAgent": "fake"}}],
  "thread/start": [{"print": ["{\"method\":\"remoteControl/status/changed\",\"params\":{}}", "not json"],
                    "result": {"thread": {"id": "th-1"}, "model": "gpt-5-codex"},
                    "after": ["{\"method\":\"thread/started\",\"params\":{\"thread\":{\"id\":\"th-1\"}}}"]}],
  "thread/resume": [{"result": {"thread": {"id": "th-old"}, "model": "gpt-5-codex"}}])";

// Builds the fake's script as text. The handshake goes first inside "on", `methods` joins it in
// the same object, and `rest` becomes a sibling of "on", such as "on_answer". An empty part also
// drops its comma, so that `scenario("")` is still valid JSON.
std::string scenario(std::string_view methods, std::string_view rest = "") {
  std::string s = "{\"on\": {" + std::string(kHandshake);
  if (!methods.empty()) s += ",\n" + std::string(methods);
  s += "}";
  if (!rest.empty()) s += ",\n" + std::string(rest);
  return s + "}";
}

// Each test gets a fresh fixture with its own work folder, runner and event log. The sessions are
// locals of the tests, so they are destroyed before the fake and the runner they were started
// with.
class Sessions : public ::testing::Test {
 protected:
  // Fills in what a test left out: folder, mode and environment are defaults, while the binary is
  // replaced in every case. A failed start is recorded and gives null, which is why callers assert
  // on the pointer before using it.
  std::unique_ptr<Session> start(const std::string& text, StartOptions o = {}) {
    // The fake has to exist before the options are completed, because the default environment
    // below is taken from it.
    fake_ = std::make_unique<FakeServer>(text);
    if (o.dir.empty()) o.dir = work_;
    if (o.mode.empty()) o.mode = "ask";
    o.binary = FAKECODEX;
    if (!o.env) o.env = fake_->env();
    auto s = runner_.Start(Context::Background(), o);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // The next event of that kind; the ones before it are kept in `seen_`.
  Event next(Session& s, std::string_view kind) {
    // One limit covers the whole search rather than each Pop, so a steady run of other events
    // cannot stretch the wait beyond 30 seconds.
    ScopedContext limit(WithTimeout(Context::Background(), seconds(30)));
    for (;;) {
      auto e = s.Events()->Pop(limit);
      // Reached when the limit runs out and also when the queue has closed. The empty event lets
      // the caller's own expectations fail in turn instead of ending the process.
      if (!e) {
        ADD_FAILURE() << "no event " << kind;
        return {};
      }
      // Copied before the match is moved out below, so `seen_` holds the returned event as well as
      // those before it.
      seen_.push_back(*e);
      if (e->kind == kind) return std::move(*e);
    }
  }

  std::string work_ = testing::MakeTempDir("work");
  Runner runner_;
  std::unique_ptr<FakeServer> fake_;
  // Grows over the whole test, in order of arrival; events that no call of `next` has popped are
  // not in it.
  std::vector<Event> seen_;
};

// Walks one session through its whole life. The fake's two requests differ on purpose: id 90 is a
// number on a method that gets refused, "req-1" is a string on one that becomes a permission
// event.
TEST_F(Sessions, ATurnWithDeltasAnApprovalASteerAndAnInterrupt) {
  auto s = start(scenario(R"(
    "turn/start": [{"print": [
        "{\"method\":\"turn/started\",\"params\":{\"turn\":{\"id\":\"u-1\"}}}",
        "{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"Look\"}}",
        "{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"ing.\"}}",
        "{\"id\":90,\"method\":\"item/tool/requestUserInput\",\"params\":{}}",
        "{\"id\":\"req-1\",\"method\":\"item/commandExecution/requestApproval\",\"params\":{\"itemId\":\"c-1\",\"command\":[\"rm\",\"-rf\",\"build\"],\"cwd\":\"/w\"}}"],
      "result": {"turn": {"id": "u-1"}}}],
    "turn/steer": [{"result": {"turnId": "u-1"}}],
    "turn/interrupt": [{"result": {},
      "after": ["{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"id\":\"u-1\",\"status\":\"interrupted\"}}}"]}],
    "account/rateLimits/read": [{"result": {"rateLimits": {"primary": {"usedPercent": 42, "windowDurationMins": 300}},
                                            "rateLimitResetCredits": {"availableCount": 1}}}])",
                          R"("on_answer": [{"print": [
        "{\"method\":\"item/completed\",\"params\":{\"item\":{\"type\":\"agentMessage\",\"id\":\"m-1\",\"text\":\"Looking.\"}}}"]}])"));
  ASSERT_TRUE(s);
  Event started = next(*s, "started");
  EXPECT_EQ(started.session_id, "th-1");
  EXPECT_EQ(started.model, "gpt-5-codex");
  EXPECT_EQ(started.mode, "ask");

  ASSERT_TRUE(s->Send(Context::Background(), "clean up"));
  // The two deltas arrive as two events, in order and not joined; the full text comes later with
  // the completed item.
  EXPECT_EQ(next(*s, "text_delta").text, "Look");
  EXPECT_EQ(next(*s, "text_delta").text, "ing.");
  Event ask = next(*s, "permission");
  EXPECT_EQ(ask.request_id, "req-1");
  EXPECT_EQ(ask.tool, "command");
  EXPECT_EQ(ask.tool_id, "c-1");
  // The scenario gives the command as an array of three strings. It reaches the event as one
  // string joined with spaces, both in the input and in the line shown to people.
  EXPECT_EQ(ask.input.text, R"({"command":"rm -rf build","cwd":"/w"})");
  EXPECT_EQ(ask.text, "Run rm -rf build");
  EXPECT_EQ(ask.always, "this command again, in this session");
  // The request this adapter does not handle was refused, without an event.
  EXPECT_TRUE(testing::WaitUntil([&] { return !fake_->sent(R"("id":90)").empty(); }));
  // The id goes back as the bare number it came as, and -32601 is JSON-RPC's code for a method
  // that is not found.
  EXPECT_EQ(
      fake_->sent(R"("id":90)"),
      R"({"id":90,"error":{"code":-32601,"message":"Varnel does not handle item/tool/requestUserInput"}})");

  // Allowing with `always` set becomes "acceptForSession". The fake prints the completed message
  // when it reads an answer, so the text event also shows that the reply arrived.
  ASSERT_TRUE(s->Reply(Context::Background(), "req-1", {.allow = true, .always = true}));
  EXPECT_EQ(next(*s, "text").text, "Looking.");
  // The fake logs what it read on its own time.
  EXPECT_TRUE(testing::WaitUntil([&] { return !fake_->sent(R"("req-1")").empty(); }));
  EXPECT_EQ(fake_->sent(R"("req-1")"), R"({"id":"req-1","result":{"decision":"acceptForSession"}})");
  // An answered request is no longer open, so a second reply to the same id is an error and not a
  // second line to the child.
  auto again = s->Reply(Context::Background(), "req-1", {.allow = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), R"(codex: no open permission request "req-1")");

  auto* steer = s->abilities().steerer;
  ASSERT_NE(steer, nullptr);
  ASSERT_TRUE(steer->Steer(Context::Background(), "msg-7", "also the cache"));
  Event steered = next(*s, "steered");
  EXPECT_EQ(steered.request_id, "msg-7");
  EXPECT_TRUE(steered.ok);
  // The id comes from the turn under way, u-1, so that Codex can refuse a steer meant for another
  // turn.
  EXPECT_THAT(fake_->sent("turn/steer"), HasSubstr(R"("expectedTurnId":"u-1")"));

  ASSERT_TRUE(s->Interrupt(Context::Background()));
  // The end is reported by the turn/completed notification that follows the answer to the
  // interrupt. That turn has no error member, so the event's text falls back to the status word.
  Event done = next(*s, "turn_done");
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.text, "interrupted");
  // Nobody in the test asks for limits: the session requests them itself once the turn is over.
  // The 300-minute window in the scenario is what becomes "five_hour".
  Event limits = next(*s, "limits");
  ASSERT_EQ(limits.plan_limits.size(), 1u);
  EXPECT_EQ(limits.plan_limits[0].kind, "five_hour");
  // This percent stays on the scale of 0 to 100 used by Codex.
  EXPECT_EQ(limits.plan_limits[0].percent, 42);
  ASSERT_TRUE(limits.plan_extras && limits.plan_extras->reset_credits);
  EXPECT_EQ(limits.plan_extras->reset_credits->available, 1);

  // The turn is over: a steer is refused without asking Codex.
  auto late = steer->Steer(Context::Background(), "msg-8", "more");
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kErrNoTurn));
  EXPECT_EQ(fake_->sent("msg-8"), "");
  EXPECT_NE(s->abilities().pider->PID(), 0);

  ASSERT_TRUE(s->Close());
  ASSERT_TRUE(s->Close());  // a second Close returns at once
  // An exit brought about by Close counts as a good one, unlike the exit with status 3 in a later
  // test.
  EXPECT_TRUE(next(*s, "exited").ok);

  // The handshake, then the requests, each id once and in order.
  const auto lines = fake_->read();
  // An assertion and not an expectation, because the checks below index the first three lines.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      lines[0],
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"varnel","title":"Varnel","version":"1"}}})");
  // A notification has no id, so it uses up no number and the next request is 2.
  EXPECT_EQ(lines[1], R"({"method":"initialized"})");
  // Mode "ask" gives the policy "untrusted" with a writable workspace. The sandbox is the plain
  // word "workspace-write" here but an object of type "workspaceWrite" in turn/start, so the two
  // spellings cannot be shared.
  EXPECT_EQ(lines[2], R"({"id":2,"method":"thread/start","params":{"cwd":")" + work_ +
                          R"(","approvalPolicy":"untrusted","sandbox":"workspace-write"}})");
  EXPECT_EQ(
      fake_->sent("turn/start"),
      R"({"id":3,"method":"turn/start","params":{"threadId":"th-1","input":[{"type":"text","text":"clean up"}],"approvalPolicy":"untrusted","sandboxPolicy":{"type":"workspaceWrite"}}})");
  // The numbering runs over every request: initialize 1, thread/start 2, turn/start 3, steer 4,
  // interrupt 5, limits 6. Replies to the child's own requests carry the child's ids and take no
  // number.
  EXPECT_EQ(fake_->sent("rateLimits"), R"({"id":6,"method":"account/rateLimits/read"})");
}

// The fake reports the start and the end of u-1 before it answers turn/start, which names u-1
// again. Were that answer to set the turn id anew, the interrupt and the steer below would be
// written for a turn that is gone.
TEST_F(Sessions, ALateTurnAnswerDoesNotBringBackAnEndedTurn) {
  auto s = start(scenario(R"(
    "turn/start": [{"print": [
        "{\"method\":\"turn/started\",\"params\":{\"turn\":{\"id\":\"u-1\"}}}",
        "{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"id\":\"u-1\",\"status\":\"completed\"}}}"],
      "result": {"turn": {"id": "u-1"}}}])"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Send(Context::Background(), "quick"));
  EXPECT_TRUE(next(*s, "turn_done").ok);
  ASSERT_TRUE(s->Interrupt(Context::Background()));  // nothing under way: nothing written
  auto steered = s->abilities().steerer->Steer(Context::Background(), "m", "more");
  ASSERT_FALSE(steered);
  EXPECT_TRUE(Is(steered.error(), kErrNoTurn));
  EXPECT_EQ(fake_->sent("turn/interrupt"), "");
  EXPECT_EQ(fake_->sent("turn/steer"), "");
}

TEST_F(Sessions, ModeModelAndEffortGoWithTheNextTurn) {
  auto s = start(
      scenario(R"("turn/start": [{"result": {"turn": {"id": "u-1"}}}, {"result": {"turn": {"id": "u-2"}}}])"),
      {.model = "gpt-5", .effort = "low", .mode = "plan"});
  ASSERT_TRUE(s);
  // Mode "plan" asks for approval on request in a read-only sandbox. "auto" below keeps the same
  // approval policy, so it is the sandbox that shows the change of mode.
  EXPECT_THAT(fake_->sent("thread/start"),
              HasSubstr(R"("approvalPolicy":"on-request","sandbox":"read-only","model":"gpt-5")"));
  ASSERT_TRUE(s->SetMode(Context::Background(), "auto"));
  // The event comes at once, before any turn has carried the new mode to Codex.
  EXPECT_EQ(next(*s, "mode").mode, "auto");
  // A refused mode leaves the earlier one in force: the turn below still goes out with the policy
  // and sandbox of "auto".
  auto bad = s->SetMode(Context::Background(), "yolo");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(codex: unknown mode "yolo")");
  ASSERT_TRUE(s->SetModel(Context::Background(), "gpt-5.1", "high"));
  // The empty effort means no change. The model moves from gpt-5.1 to gpt-5.2 while "high" from
  // the call before stays, as the turn's parameters show.
  ASSERT_TRUE(s->SetModel(Context::Background(), "gpt-5.2", ""));
  ASSERT_TRUE(s->Send(Context::Background(), "go"));
  EXPECT_THAT(
      fake_->sent("turn/start"),
      HasSubstr(
          R"("approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite"},"model":"gpt-5.2","effort":"high")"));
  // A steer in reply to the app-server's refusal keeps the contract's error.
  (void)s->Close();
}

// Both refusals have the code -32600, so only the wording separates them: "no active turn to
// steer" becomes kErrNoTurn, the other one kErrTurnClosed.
TEST_F(Sessions, ASteerCodexRefusesKeepsTheContractsError) {
  auto s = start(scenario(R"(
    "turn/start": [{"result": {"turn": {"id": "u-1"}}}],
    "turn/steer": [{"error": {"code": -32600, "message": "turn is compacting"}},
                   {"error": {"code": -32600, "message": "no active turn to steer"}}])"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Send(Context::Background(), "go"));
  auto* steer = s->abilities().steerer;
  auto closed = steer->Steer(Context::Background(), "m1", "x");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), kErrTurnClosed));
  // The contract's own text comes first and Codex's reason after it, so callers can match the
  // error and people can still read the cause.
  EXPECT_EQ(closed.error().message(), "agent: this turn cannot take a message: turn is compacting");
  auto gone = steer->Steer(Context::Background(), "m2", "x");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), kErrNoTurn));
  (void)s->Close();
  for (const auto& e : seen_) EXPECT_NE(e.kind, "steered");
}

// The id is a JSON string with a space in it. Callers see it without quotes, and the reply has to
// put the quotes back for Codex to recognise its request.
TEST_F(Sessions, AFileApprovalAndAStringIdAreAnsweredAsWritten) {
  auto s = start(scenario(R"(
    "turn/start": [{"print": [
        "{\"id\":\"a b\",\"method\":\"item/fileChange/requestApproval\",\"params\":{\"itemId\":\"f-1\"}}"],
      "result": {"turn": {"id": "u-1"}}}])"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Send(Context::Background(), "edit"));
  Event ask = next(*s, "permission");
  EXPECT_EQ(ask.request_id, "a b");
  EXPECT_EQ(ask.tool, "file_change");
  // The request has neither a command nor changes, and the input is then an empty object rather
  // than an empty text.
  EXPECT_EQ(ask.input.text, "{}");
  EXPECT_EQ(ask.text, "Change files");
  EXPECT_EQ(ask.always, "changes like these again, in this session");
  ASSERT_TRUE(s->Reply(Context::Background(), "a b", {.allow = false, .message = "not now"}));
  EXPECT_TRUE(testing::WaitUntil([&] { return !fake_->sent("decline").empty(); }));
  // Only the decision is written; the message "not now" given with the reply does not appear in
  // the line.
  EXPECT_EQ(fake_->sent("decline"), R"({"id":"a b","result":{"decision":"decline"}})");
  (void)s->Close();
}

TEST_F(Sessions, TheChildsEnvironmentAndArguments) {
  // Made by hand and not by `start`, because the fake's environment has to be extended before the
  // session starts.
  fake_ = std::make_unique<FakeServer>(scenario(""));
  EnvList env = fake_->env();
  // The variables meant to vanish or be replaced stand next to KEEP, which must pass through, and
  // OVER, which `extra_env` sets again.
  env.insert(env.end(), {"OPENAI_API_KEY=sk-1", "CODEX_API_KEY=k", "OPENAI_BASE_URL=http://x",
                         "CODEX_HOME=/old", "KEEP=1", "OVER=base"});
  auto started = runner_.Start(Context::Background(), {.dir = work_,
                                                       .session_id = "th-old",
                                                       .resume = true,
                                                       .mode = "ask",
                                                       .config_dir = "/logins/.codex-b",
                                                       .binary = FAKECODEX,
                                                       .env = env,
                                                       .extra_args = {"-c", "model_reasoning_summary=auto"},
                                                       .extra_env = {{"OVER", "extra"}}});
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<Session> s = std::move(*started);
  ASSERT_TRUE(s);
  EXPECT_EQ(next(*s, "started").session_id, "th-old");
  EXPECT_THAT(fake_->sent("thread/resume"), HasSubstr(R"("threadId":"th-old")"));
  (void)s->Close();
  const std::string vars = testing::ReadFile(fake_->record + "/env.txt");
  // The first three are searched by name, so that no value of theirs may remain. CODEX_HOME and
  // OVER stay set with new values, so for them the old value is part of the search.
  for (const char* gone :
       {"OPENAI_API_KEY=", "CODEX_API_KEY=", "OPENAI_BASE_URL=", "CODEX_HOME=/old", "OVER=base"})
    EXPECT_THAT(vars, ::testing::Not(HasSubstr(gone)));
  // The line breaks on both sides make the match a whole line, so a longer name or value does not
  // pass.
  for (const char* kept : {"\nKEEP=1\n", "\nCODEX_HOME=/logins/.codex-b\n", "\nOVER=extra\n"})
    EXPECT_THAT(vars, HasSubstr(kept));
  // The extra arguments go before the subcommand "app-server".
  EXPECT_EQ(testing::ReadFile(fake_->record + "/argv.json"),
            "[\"-c\",\"model_reasoning_summary=auto\",\"app-server\"]\n");
}

TEST_F(Sessions, StartsThatAreRefused) {
  struct Case {
    const char* name;
    StartOptions o;
    // Looked for as a part of the message; the last two cases only require that the refused
    // argument is named.
    std::string want;
  } cases[] = {
      {"no folder", {.mode = "ask"}, "codex: a folder is needed"},
      {"resume without an id",
       {.dir = "/x", .resume = true, .mode = "ask"},
       "codex: a session id is needed to resume"},
      {"an unknown mode", {.dir = "/x", .mode = "wild"}, R"(codex: unknown mode "wild")"},
      {"--cd", {.dir = "/x", .mode = "ask", .extra_args = {"--cd", "/"}}, "--cd"},
      {"exec", {.dir = "/x", .mode = "ask", .extra_args = {"exec"}}, "exec"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path names no program, so each refusal has to come about without a running child.
    c.o.binary = "/nonexistent/codex";
    auto s = runner_.Start(Context::Background(), c.o);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(c.want));
  }
}

TEST_F(Sessions, AThreadCodexRefusesClosesTheChild) {
  fake_ = std::make_unique<FakeServer>(
      R"({"on": {"thread/start": [{"error": {"code": 5, "message": "no model"}}]}})");
  auto s = runner_.Start(Context::Background(),
                         {.dir = work_, .mode = "full", .binary = FAKECODEX, .env = fake_->env()});
  ASSERT_FALSE(s);
  // The error is built from the method, the message and the code in brackets, here "no model" and
  // 5.
  EXPECT_EQ(s.error().message(), "codex: thread/start: no model (5)");
  const pid_t pid = std::stoi(testing::ReadFile(fake_->record + "/pids"));
  // A failed Start hands no session to the caller, so nobody else could end the child; it has to
  // be gone without further calls.
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(pid); }));

  // The second case is an answer without an error whose thread has no id. It must fail too, since
  // later requests name the thread.
  FakeServer empty(R"({"on": {"thread/start": [{"result": {"thread": {}}}]}})");
  auto none = runner_.Start(Context::Background(),
                            {.dir = work_, .mode = "full", .binary = FAKECODEX, .env = empty.env()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "codex: thread/start: no thread in the answer");
}

TEST_F(Sessions, AnUnansweredRequestGivesUpAfterTheWait) {
  // Declared before the session, so it is destroyed after it; the session goes on using the
  // runner's clock.
  FakeClock clock;
  runner_.clock = &clock;
  auto s = start(scenario(R"("turn/start": [{"silent": true}])"));
  ASSERT_TRUE(s);
  Status sent;
  // Send blocks until the fake clock moves, so it needs a thread of its own. `sent` is read only
  // after the join.
  std::thread t([&] { sent = s->Send(Context::Background(), "hello"); });
  // The wait must be registered before the clock moves; an Advance that came first would not count
  // towards it.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(seconds(60));
  t.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "codex: turn/start: no answer in 1m0s");
  (void)s->Close();
}

TEST_F(Sessions, AChildThatDiesEndsTheSessionWithItsErrorOutput) {
  auto s = start(
      scenario(R"("turn/start": [{"silent": true, "stderr": "panic: the model went away\n", "exit": 3}])"));
  ASSERT_TRUE(s);
  // The request is never answered, yet Send returns as soon as the child has ended instead of
  // waiting out the full time.
  auto sent = s->Send(Context::Background(), "hello");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), kErrEnded));
  Event exited = next(*s, "exited");
  EXPECT_FALSE(exited.ok);
  // The exit status comes first and the child's error output after it, without its final line
  // break.
  EXPECT_EQ(exited.text, "exit status 3\npanic: the model went away");
  EXPECT_FALSE(s->Events()->Pop(Context::Background()));  // closed after "exited"
  auto more = s->Send(Context::Background(), "again");
  ASSERT_FALSE(more);
  EXPECT_TRUE(Is(more.error(), kErrEnded));
}

}  // namespace
}  // namespace varnel::agent::codex
