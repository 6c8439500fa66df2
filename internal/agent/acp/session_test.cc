// Sessions against two real peers: the scripted agent of
// testing/peers/acp_agent.mjs, built on the protocol's own SDK and checking
// every line we send against the SDK's schema, and the raw fake of
// testing/fakeacp for the faults an SDK agent never makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/agent/acp/acp.h"
#include "internal/base/env.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "testing/support.h"

namespace varnel::agent::acp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A mapper like an adapter's: ask and plan pick their mode, full picks the
// bypass mode, auto sets none and answers every permission itself.
Result<ModeChoice> testModes(const Mode& m, const std::vector<std::string>&) {
  // The second value makes the session answer permissions itself, so auto needs no mode id and
  // leaves it empty.
  if (m == "ask") return ModeChoice{"default", false};
  if (m == "plan") return ModeChoice{"plan", false};
  if (m == "full") return ModeChoice{"Bypass Permissions", false};
  if (m == "auto") return ModeChoice{"", true};
  // This is the text the tests for a refused mode expect, both from Start and from SetMode.
  return Failf("test: unknown mode {}", m);
}

std::vector<std::string> lines(const std::string& file) {
  std::vector<std::string> out;
  // An agent that never ran leaves no log; that reads as no lines, so a check that nothing was
  // sent does not fail on a missing file.
  if (!std::filesystem::exists(file)) return out;
  std::istringstream in(testing::ReadFile(file));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Skips the test, with the reason, when the ACP SDK peer is not installed.
// A macro: a skip inside a helper function would leave only the helper,
// and the test would go on to a session that never started.
#define NEED_SDK()                                                                       \
  do {                                                                                   \
    if (!haveSDK()) GTEST_SKIP() << "the ACP SDK test peer is not installed (make npm)"; \
  } while (0)

class Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testing::MakeTempDir("work");
    // Kept outside the working folder, so the log is never among the files of the folder the agent
    // is started in.
    log_ = testing::MakeTempDir("log") + "/frames.log";
  }
  void TearDown() override {
    // Closed before the log is read, so that the agent has ended and written its last lines.
    if (s_) (void)s_->Close();
    // Every line the client sent validates against the protocol's schema.
    for (const auto& l : lines(log_)) EXPECT_THAT(l, Not(HasSubstr("SCHEMA"))) << l;
  }

  Spec sdkSpec(bool config = false) {
    Spec spec{.Name = "sdk", .Agent = "Test Agent", .Mode = testModes};
    spec.Cmd.argv = {"node", testing::SourceDir() + "/testing/peers/acp_agent.mjs", testing::NodeModules()};
    // The whole environment is copied and added to, because the child gets just this list and
    // still needs PATH to find node.
    EnvList env = Environ();
    env.push_back("ACP_LOG=" + log_);
    if (config) env.push_back("ACP_CONFIG=1");
    spec.Cmd.env = env;
    // The peer offers configuration options and the spec accepts them through the same flag, so
    // both sides agree in each test.
    spec.ConfigOptions = config;
    return spec;
  }

  Spec rawSpec(const std::string& scenario) {
    Spec spec{.Name = "raw", .Agent = "Raw", .Mode = testModes};
    spec.Cmd.argv = {FAKEACP, scenario};
    EnvList env = Environ();
    env.push_back("FAKEACP_LOG=" + log_);
    spec.Cmd.env = env;
    return spec;
  }

  StartOptions opts(Mode mode = "ask") {
    StartOptions o;
    o.dir = work_;
    o.mode = mode;
    return o;
  }

  void start(Spec spec, StartOptions o) {
    auto s = Start(Context::Background(), std::move(spec), o);
    // A fatal assertion only leaves this helper, and the test goes on with s_ empty; next() checks
    // for that.
    ASSERT_TRUE(s) << s.error().message();
    s_ = std::move(*s);
  }

  Event next() {
    if (!s_) {
      ADD_FAILURE() << "no session was started";
      return Event{};
    }
    // Bounds each wait for an event, so a session that falls silent fails the test instead of
    // hanging it.
    ScopedContext ctx(WithTimeout(Context::Background(), seconds(30)));
    auto e = s_->Events()->Pop(ctx);
    EXPECT_TRUE(e) << "no event came: " << e.error().message();
    return e ? *e : Event{};
  }
  // Events up to and including the first of `kind`.
  std::vector<Event> until(std::string_view kind) {
    std::vector<Event> out;
    for (;;) {
      Event e = next();
      out.push_back(e);
      // An empty kind is what next() returns on failure. Stopping there and on exited keeps the
      // loop from running on when the wanted event can no longer come; callers therefore check the
      // kind of the last event.
      if (e.kind == kind || e.kind.empty() || e.kind == kKindExited) return out;
    }
  }
  std::vector<std::string> kinds(const std::vector<Event>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.kind);
    return out;
  }
  // The lines the agent read whose method is `method`.
  std::vector<boost::json::value> sent(const std::string& method) {
    std::vector<boost::json::value> out;
    for (auto l : lines(log_)) {
      // The two peers log differently, so the prefix is removed only where present. Lines that are
      // then no JSON object with a method are skipped.
      if (l.starts_with("IN ")) l = l.substr(3);
      auto v = ParseJson(l);
      if (v && v->is_object() && v->get_object().contains("method") && v->at("method") == method.c_str())
        out.push_back(*v);
    }
    return out;
  }

  static bool haveSDK() {
    return testing::HaveNodeModule("@agentclientprotocol/sdk") && testing::HaveNodeModule("ajv");
  }

  std::string work_, log_;
  std::unique_ptr<Session> s_;
};

TEST_F(Peer, TurnMergesTextDeltasAndEndsWithTheWholeText) {
  NEED_SDK();
  start(sdkSpec(), opts());
  auto first = until(kKindCapabilities);
  // Start emits both events before it returns, so they are waiting in the queue in this order with
  // nothing between them.
  ASSERT_EQ(kinds(first), (std::vector<std::string>{"started", "capabilities"}));
  EXPECT_EQ(first[0].session_id, "sdk-1");
  EXPECT_EQ(first[0].model, "m-medium");
  ASSERT_TRUE(s_->Send(Context::Background(), "hello"));
  auto turn = until(kKindTurnDone);
  ASSERT_EQ(kinds(turn),
            (std::vector<std::string>{"text_delta", "text_delta", "thinking", "text", "turn_done"}));
  // The deltas carry only the new piece, "Hel" and then "lo"; the text event that closes the
  // message carries both joined.
  EXPECT_EQ(turn[0].text, "Hel");
  EXPECT_EQ(turn[1].text, "lo");
  EXPECT_EQ(turn[2].text, "");
  EXPECT_EQ(turn[3].text, "Hello");
  EXPECT_TRUE(turn[4].ok);
  ASSERT_TRUE(turn[4].usage);
  EXPECT_EQ(turn[4].usage->input_tokens, 5);
  EXPECT_EQ(turn[4].usage->output_tokens, 7);

  ASSERT_TRUE(s_->Send(Context::Background(), "refuse"));
  auto refused = until(kKindTurnDone);
  EXPECT_FALSE(refused.back().ok);
  // The sentence is built with the spec's Agent name and not with Name, which is used for error
  // prefixes.
  EXPECT_EQ(refused.back().text, "Test Agent refused to go on.");

  // The handshake's ids count from 1 in the order the requests were made.
  auto init = sent("initialize");
  ASSERT_EQ(init.size(), 1u);
  // Ids come from ++nextID_, so initialize is 1 and, as no AuthMethod is set, session/new follows
  // as 2.
  EXPECT_EQ(init[0].at("id"), 1);
  EXPECT_EQ(sent("session/new")[0].at("id"), 2);
  EXPECT_EQ(sent("session/set_mode")[0].at("params").at("modeId"), "default");
}

TEST_F(Peer, ToolCallsAreNamedAndSplitTheText) {
  NEED_SDK();
  start(sdkSpec(), opts());
  (void)until(kKindCapabilities);
  ASSERT_TRUE(s_->Send(Context::Background(), "tool"));
  auto turn = until(kKindTurnDone);
  // The tool call ends the running text, so "Looking." is given out whole before it and "Done."
  // forms a text of its own after it.
  ASSERT_EQ(kinds(turn), (std::vector<std::string>{"text_delta", "text", "tool_call", "tool_result",
                                                   "text_delta", "text", "turn_done"}));
  EXPECT_EQ(turn[1].text, "Looking.");
  EXPECT_EQ(turn[2].tool_id, "t1");
  EXPECT_EQ(turn[2].tool, "command");
  EXPECT_EQ(turn[2].input.text, R"({"command":"ls -la"})");
  EXPECT_TRUE(turn[3].ok);
  EXPECT_EQ(turn[3].output, "a.txt");
  EXPECT_EQ(turn[5].text, "Done.");

  ASSERT_TRUE(s_->Send(Context::Background(), "edit"));
  auto edit = until(kKindTurnDone);
  // No text came before this call, so no empty text event is given out either.
  ASSERT_EQ(kinds(edit), (std::vector<std::string>{"tool_call", "tool_result", "turn_done"}));
  EXPECT_EQ(edit[0].tool, "Edit");
  // An edit is shown in the same field names whatever the agent called them; the order of the keys
  // is compared too, as the input is plain text.
  EXPECT_EQ(edit[0].input.text, R"({"file_path":"/w/a.txt","old_string":"x","new_string":"y"})");
}

TEST_F(Peer, PermissionsAreAnsweredByOptionKind) {
  NEED_SDK();
  start(sdkSpec(), opts());
  (void)until(kKindCapabilities);
  struct Case {
    Answer answer;
    std::string chose;
  };
  // Each answer has to pick a different option of the same request: always, once and no. The agent
  // says which one it got, so the check covers the whole way there and back.
  for (const auto& c : {Case{{.allow = true, .always = true}, "chose always"},
                        Case{{.allow = true}, "chose yes"}, Case{{.allow = false}, "chose no"}}) {
    ASSERT_TRUE(s_->Send(Context::Background(), "perm"));
    auto asked = until(kKindPermission);
    const Event& p = asked.back();
    ASSERT_EQ(p.kind, kKindPermission);
    // The first half has eight hex digits, like the session's tag_, which is made from four random
    // bytes.
    EXPECT_THAT(p.request_id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9]+"));
    EXPECT_EQ(p.tool, "command");
    EXPECT_EQ(p.tool_id, "t3");
    EXPECT_EQ(p.text, "Run rm");
    ASSERT_TRUE(s_->Reply(Context::Background(), p.request_id, c.answer));
    auto done = until(kKindTurnDone);
    // The last event is turn_done, so the one before it is the text with the agent's reply.
    EXPECT_EQ(done[done.size() - 2].text, c.chose);
    // An answered request is closed at once; a second answer must fail here and not reach the
    // agent.
    auto again = s_->Reply(Context::Background(), p.request_id, c.answer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "sdk: no open permission request \"" + p.request_id + "\"");
  }
}

TEST_F(Peer, InterruptCancelsThePendingPermission) {
  NEED_SDK();
  start(sdkSpec(), opts());
  (void)until(kKindCapabilities);
  ASSERT_TRUE(s_->Send(Context::Background(), "perm"));
  // Copied, not held by reference, because the vector returned by until is gone at the end of this
  // line.
  const Event p = until(kKindPermission).back();
  ASSERT_TRUE(s_->Interrupt(Context::Background()));
  auto done = until(kKindTurnDone);
  // Interrupt has to answer the open request itself, or the agent would go on waiting for it and
  // the turn could not end.
  EXPECT_EQ(done[done.size() - 2].text, "chose cancelled");
  EXPECT_FALSE(done.back().ok);
  EXPECT_EQ(done.back().text, "interrupted");
  EXPECT_FALSE(s_->Reply(Context::Background(), p.request_id, {.allow = true}));
  // The request was answered before the cancel went out.
  auto l = lines(log_);
  auto answered = std::find_if(
      l.begin(), l.end(), [](const std::string& x) { return x.find("\"cancelled\"") != std::string::npos; });
  auto cancel = std::find_if(
      l.begin(), l.end(), [](const std::string& x) { return x.find("session/cancel") != std::string::npos; });
  // Both are positions in the same log, so smaller means sent earlier. If no answer was found the
  // position is the end, and this fails.
  EXPECT_LT(answered, cancel);
  // Needed as well: with no cancel line at all its position would be the end, and the comparison
  // above would still pass.
  EXPECT_NE(cancel, l.end());
}

TEST_F(Peer, AllowAllAnswersWithoutAsking) {
  NEED_SDK();
  start(sdkSpec(), opts("auto"));
  (void)until(kKindCapabilities);
  ASSERT_TRUE(s_->Send(Context::Background(), "perm"));
  auto done = until(kKindTurnDone);
  // No permission event appears: the request was answered inside the session with the one-time
  // option, as "chose yes" below shows.
  EXPECT_EQ(kinds(done), (std::vector<std::string>{"text_delta", "text", "turn_done"}));
  EXPECT_EQ(done[1].text, "chose yes");
  // No mode id was set for auto.
  EXPECT_TRUE(sent("session/set_mode").empty());
}

TEST_F(Peer, ModesAndModelsSwitch) {
  NEED_SDK();
  Spec spec = sdkSpec();
  spec.Efforts = true;
  start(std::move(spec), opts());
  auto first = until(kKindCapabilities);
  // With Efforts set, the agent's id m-medium is split into model and effort, so m is reported;
  // the first test leaves it unset and sees m-medium whole.
  EXPECT_EQ(first[0].model, "m");
  const auto& caps = first.back().capabilities;
  ASSERT_TRUE(caps);
  ASSERT_EQ(caps->models.size(), 2u);
  // The empty value marks the default entry, whose real model is named beside it; the other entry
  // is chosen by its own id.
  EXPECT_EQ(caps->models[0].value, "");
  EXPECT_EQ(caps->models[0].model, "m");
  EXPECT_EQ(caps->models[0].efforts, (std::vector<std::string>{"low", "medium", "high"}));
  EXPECT_EQ(caps->models[1].value, "other");

  ASSERT_TRUE(s_->SetMode(Context::Background(), "plan"));
  Event mode = next();
  EXPECT_EQ(mode.kind, kKindMode);
  EXPECT_EQ(mode.mode, "plan");
  EXPECT_EQ(sent("session/set_mode").back().at("params").at("modeId"), "plan");
  auto refused = s_->SetMode(Context::Background(), "sideways");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "test: unknown mode sideways");

  ASSERT_TRUE(s_->SetModel(Context::Background(), "m", "high"));
  // Model and effort are joined again into the one id the agent knows, the reverse of the split
  // seen in the capabilities.
  EXPECT_EQ(sent("session/set_model").back().at("params").at("modelId"), "m-high");
  // The same model and effort again sends nothing.
  ASSERT_TRUE(s_->SetModel(Context::Background(), "m", "high"));
  EXPECT_EQ(sent("session/set_model").size(), 1u);
  ASSERT_TRUE(s_->SetModel(Context::Background(), "other", ""));
  EXPECT_EQ(sent("session/set_model").back().at("params").at("modelId"), "other");
}

TEST_F(Peer, AModelWithoutAnEffortGetsTheMiddleOne) {
  NEED_SDK();
  Spec spec = sdkSpec();
  spec.Efforts = true;
  spec.Cmd.env->push_back("ACP_CURRENT_MODEL=other");
  start(std::move(spec), opts());
  EXPECT_EQ(until(kKindCapabilities)[0].model, "other");
  ASSERT_TRUE(s_->SetModel(Context::Background(), "m", ""));
  // The agent starts on other, so there is no effort to carry over. Of low, medium and high the
  // middle one is taken.
  EXPECT_EQ(sent("session/set_model").back().at("params").at("modelId"), "m-medium");
  // The session now counts m at medium as current: asking again sends nothing.
  ASSERT_TRUE(s_->SetModel(Context::Background(), "m", "medium"));
  EXPECT_EQ(sent("session/set_model").size(), 1u);
}

TEST_F(Peer, ConfigurationOptionsCarryModesModelsAndEfforts) {
  NEED_SDK();
  start(sdkSpec(true), opts());
  auto first = until(kKindCapabilities);
  EXPECT_EQ(first[0].model, "smart");
  const auto& caps = first.back().capabilities;
  ASSERT_TRUE(caps);
  ASSERT_EQ(caps->models.size(), 2u);
  EXPECT_EQ(caps->models[0].model, "smart");
  EXPECT_EQ(caps->models[1].value, "fast");
  EXPECT_EQ(caps->models[1].efforts, (std::vector<std::string>{"low", "medium", "high"}));
  // The starting mode went through the mode option, not session/set_mode.
  EXPECT_TRUE(sent("session/set_mode").empty());
  auto set = sent("session/set_config_option");
  // One call so far, for the starting mode. The switch below adds two, first the model and then
  // the effort, which makes three.
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].at("params").at("configId"), "mode-opt");

  // The order matters to the checks below: entry 1 must be the model and entry 2 the effort.
  ASSERT_TRUE(s_->SetModel(Context::Background(), "fast", "high"));
  set = sent("session/set_config_option");
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set[1].at("params").at("value"), "fast");
  EXPECT_EQ(set[2].at("params").at("configId"), "thought-opt");
  EXPECT_EQ(set[2].at("params").at("value"), "high");
}

TEST_F(Peer, CostsCountPerTurnAndAResumeKeepsItsBase) {
  NEED_SDK();
  start(sdkSpec(), opts());
  (void)until(kKindCapabilities);
  std::vector<double> got;
  for (const char* t : {"cost 0.10", "cost 0.25", "cost 0.05"}) {
    ASSERT_TRUE(s_->Send(Context::Background(), t));
    got.push_back(until(kKindTurnDone).back().cost_usd);
  }
  EXPECT_NEAR(got[0], 0.10, 1e-9);
  // Agents report a running total and the turn gets the difference: 0.25 - 0.10 = 0.15.
  EXPECT_NEAR(got[1], 0.15, 1e-9);
  EXPECT_NEAR(got[2], 0.05, 1e-9);  // a total that fell back counts from 0
  (void)s_->Close();
  // The first session goes before the second starts, as both write to the same log and share s_.
  s_.reset();

  StartOptions o = opts();
  o.resume = true;
  o.session_id = "sdk-1";
  start(sdkSpec(), o);
  auto first = until(kKindCapabilities);
  // The replayed conversation does not reach people again.
  EXPECT_EQ(kinds(first), (std::vector<std::string>{"started", "capabilities"}));
  EXPECT_EQ(first[0].session_id, "sdk-1");
  ASSERT_EQ(sent("session/load").size(), 1u);
  ASSERT_TRUE(s_->Send(Context::Background(), "cost 3.40"));
  Event done = until(kKindTurnDone).back();
  // A turn at 3.40 that costs 0.40 means a base of 3.00 was taken over during the load; without it
  // the whole 3.40 would be charged to this turn.
  EXPECT_NEAR(done.cost_usd, 0.40, 1e-9);
  ASSERT_EQ(done.models.size(), 1u);
  EXPECT_NEAR(done.models[0].cost_usd, 0.40, 1e-9);
}

TEST_F(Peer, ContextUseAndTheMCPServersGoOut) {
  NEED_SDK();
  Spec spec = sdkSpec();
  auto mcp = MCPServers(
      R"({"mcpServers":{"varnel":{"type":"http","url":"https://hub.example/mcp","headers":{"Authorization":"Bearer tok"}}}})");
  ASSERT_TRUE(mcp);
  spec.MCPServers = mcp->servers;
  start(std::move(spec), opts());
  (void)until(kKindCapabilities);
  ASSERT_TRUE(s_->Send(Context::Background(), "context"));
  auto turn = until(kKindTurnDone);
  ASSERT_EQ(turn[0].kind, kKindContext);
  ASSERT_TRUE(turn[0].context);
  // The share is passed on as it comes out and not capped at 100, while the free part in the
  // second category stops at 0 instead of going negative.
  EXPECT_EQ(turn[0].context->percentage, 150);
  EXPECT_EQ(turn[0].context->categories[1].tokens, 0);
  auto created = sent("session/new");
  EXPECT_EQ(
      WriteJson(created[0].at("params").at("mcpServers")),
      R"([{"type":"http","name":"varnel","url":"https://hub.example/mcp","headers":[{"name":"Authorization","value":"Bearer tok"}]}])");
}

// ---- the raw fake ----

TEST_F(Peer, RawLinesAnswersAndIds) {
  for (const char* scenario : {"malformed", "string-ids"}) {
    SCOPED_TRACE(scenario);
    // The checks below read the first two lines of the log, so the frames of the scenario before
    // must be gone.
    std::filesystem::remove(log_);
    start(rawSpec(scenario), opts());
    (void)until(kKindCapabilities);
    ASSERT_TRUE(s_->Send(Context::Background(), "go"));
    // A finished turn shows that each answer found its call, the handshake's included, also when
    // ids come back as strings or bad lines lie between.
    EXPECT_TRUE(until(kKindTurnDone).back().ok);
    (void)s_->Close();
    auto l = lines(log_);
    ASSERT_GE(l.size(), 2u);
    EXPECT_THAT(l[0], HasSubstr(R"("id":1,"method":"initialize")"));
    EXPECT_THAT(l[1], HasSubstr(R"("id":2,"method":"session/new")"));
    s_.reset();
  }
}

TEST_F(Peer, StartFailures) {
  struct Case {
    std::string scenario;
    std::string not_signed_in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"notsigned", "Raw is not signed in.", "Raw is not signed in."},
      {"notsigned", "", "raw: session/new: Authentication required"},
      {"nosession", "", "raw: session/new: no session in the answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Spec spec = rawSpec(c.scenario);
    spec.NotSignedIn = c.not_signed_in;
    auto s = Start(Context::Background(), std::move(spec), opts());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  Spec silent = rawSpec("silent");
  // Short, so that the test does not wait for the default limit; the peer never answers.
  silent.CallLimit = milliseconds(100);
  auto s = Start(Context::Background(), std::move(silent), opts());
  ASSERT_FALSE(s);
  // The prefix stands twice because callFor names the call in its timeout and handshake wraps the
  // error once more.
  EXPECT_EQ(s.error().message(), "raw: initialize: raw: initialize: no answer in 100ms");
}

TEST_F(Peer, NothingRunsWhenTheOptionsAreWrong) {
  StartOptions resume = opts();
  resume.resume = true;
  StartOptions nodir = opts();
  nodir.dir.clear();
  struct Case {
    StartOptions o;
    std::string want;
  };
  for (const auto& c :
       {Case{nodir, "raw: a folder is needed"}, Case{resume, "raw: a session id is needed to resume"},
        Case{opts("sideways"), "test: unknown mode sideways"}}) {
    auto s = Start(Context::Background(), rawSpec("plain"), c.o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  // The peer writes this log when it runs, so its absence shows that no process was started for
  // any of the three.
  EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(Peer, SignInLinksAreReportedOnceEach) {
  // The callback runs on a thread of the session while the test reads the list, so both sides take
  // this lock.
  Mutex mu;
  std::vector<std::string> links;
  Spec spec = rawSpec("signin");
  spec.SignIn = [&](const std::string& l) {
    MutexLock lock(mu);
    links.push_back(l);
  };
  start(std::move(spec), opts());
  ASSERT_TRUE(testing::WaitUntil([&] {
    MutexLock lock(mu);
    return links.size() >= 2;
  }));
  MutexLock lock(mu);
  // Compared as a whole: a link that was reported again while unchanged would show up as an extra
  // entry.
  EXPECT_EQ(links,
            (std::vector<std::string>{"https://accounts.google.com/o/a", "https://accounts.google.com/o/b"}));

  // Without anyone to open the link, authenticate gives up at once.
  Spec alone = rawSpec("signin");
  // Makes the handshake call authenticate. As SignIn is unset, the watcher cancels that call once
  // a link has been seen.
  alone.AuthMethod = "oauth-personal";
  alone.NotSignedIn = "Sign in on that computer.";
  auto s = Start(Context::Background(), std::move(alone), opts());
  ASSERT_FALSE(s);
  // The spec's text replaces the cancelled call's own error, because a link was seen and
  // NotSignedIn is set.
  EXPECT_EQ(s.error().message(), "Sign in on that computer.");
}

TEST_F(Peer, ANoisyDeathShowsItsScrubbedTail) {
  Spec spec = rawSpec("plain");
  spec.MCPSecret = "secret-mcp-token";
  start(std::move(spec), opts());
  (void)until(kKindCapabilities);
  ASSERT_TRUE(s_->Send(Context::Background(), "die"));
  Event exited = until(kKindExited).back();
  ASSERT_EQ(exited.kind, kKindExited);
  EXPECT_FALSE(exited.ok);
  EXPECT_TRUE(exited.text.starts_with("exit status 1\n")) << exited.text;
  // The tail has at most 20 lines joined by 19 newlines, and one more follows the exit status,
  // which makes 20.
  EXPECT_LE(std::count(exited.text.begin(), exited.text.end(), '\n'), 20);
  EXPECT_THAT(exited.text, HasSubstr("Bearer [hidden]"));
  EXPECT_THAT(exited.text, Not(HasSubstr("tok-")));
  EXPECT_THAT(exited.text, Not(HasSubstr("secret-mcp-token")));
  // Only the first 64 KiB are kept: the last lines are those near its end.
  EXPECT_THAT(exited.text, Not(HasSubstr("line 1999 ")));
  auto after = s_->Send(Context::Background(), "again");
  ASSERT_FALSE(after);
  // The session marks itself closed before it gives out the exited event, so a Send after that
  // event can no longer reach the child.
  EXPECT_TRUE(after.error().Is(kErrEnded));
  auto closed = s_->Events()->Pop(Context::Background());
  // The queue is closed right after the exited event, so this Pop needs no time limit: it fails at
  // once instead of waiting.
  EXPECT_FALSE(closed);
}

TEST_F(Peer, CloseKillsAnAgentThatIgnoresItsInput) {
  start(rawSpec("ignore-eof"), opts());
  // Read before Close, while the process is known to run, to look for the same one afterwards.
  const int pid = s_->abilities().pider->PID();
  ASSERT_GT(pid, 0);
  // Closing the input does not move this agent, so Close waits out its grace time and then kills
  // the group; it reports success either way.
  ASSERT_TRUE(s_->Close());
  EXPECT_TRUE(testing::ProcessGone(pid));
  ASSERT_TRUE(s_->Close());  // at once the second time
}

}  // namespace
}  // namespace varnel::agent::acp
