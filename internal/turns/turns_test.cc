/*
 * Drives the thread commands and their event pump and checks what the hub and the agent each see.
 * Four tests run in process: commands go in through a fixture whose fake agent records calls, or a
 * function is called directly and its answer compared. The last one starts a whole runner against
 * a fake hub, with a real child process as agent. Commands finish on other threads, so the tests
 * first wait for a state, a count or a recorded call, and only then compare; a check made straight
 * after a command could run too early.
 */
#include "internal/turns/turns.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/file.h"
#include "internal/helperruns/helpers.h"
#include "internal/host/state_file.h"
#include "internal/turns/secrets.h"
#include "internal/turns/turn_fixture_test.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::runner {
namespace {

// Pins the exact order of frames for one turn, then checks that a second message reuses the
// running session.
TEST(Turns, TheRoadOfOneTurn) {
  Turn t;
  t.answerWith({"Hel", "lo"});
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.waitState("idle"));

  std::vector<std::string> road;
  // Event frames carry their kind into the list, so the comparison below also fixes where the text
  // and the turn's end fall between the two states.
  for (const Frame& f : t.out()) road.push_back(f.type == "event" ? "event:" + kindOf(f) : f.type);
  // The agent answers in two pieces, "Hel" and "lo", yet one text_delta is expected: the pieces
  // are merged before they leave, and the merged text must go out ahead of turn_done.
  EXPECT_EQ(road, (std::vector<std::string>{"turn_received", "state", "event:text_delta", "event:turn_done",
                                            "state"}));
  std::vector<Frame> states = t.out("state");
  EXPECT_EQ(states[0].data.text, R"({"state":"working","work_dir":")" + t.root + R"("})");
  // The folder is no git repository: it is on no branch.
  EXPECT_EQ(states[1].data.text, R"({"state":"idle","ran_on":{"":""}})");
  Result<agent::Event> merged = DecodeJson<agent::Event>(t.out("event")[0].data.text);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->text, "Hello");

  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  EXPECT_EQ(s->Sent(), std::vector<std::string>{"hello"});  // Claude gets the briefing as its system prompt
  EXPECT_NE(s->opts.append_system_prompt.find("Test Mac"), std::string::npos);
  EXPECT_EQ(s->opts.dir, t.root);
  EXPECT_EQ(s->opts.mode, "auto");
  // The state file keeps the thread's folder.
  EXPECT_NE(testing::ReadFile(t.root + "/profile/agent-state.json").find("\"t1\": \"" + t.root + "\""),
            std::string::npos);

  // A later message reaches the same session.
  t.hub("send", "t1", R"({"turn":"b","provider":"claude","text":"more","folder":")" + t.root + "\"}");
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 2; }));
  // The count is checked only after the second text has arrived; a second launch would have made
  // it 2.
  EXPECT_EQ(t.agent->Sessions().size(), 1u);
}

TEST(Turns, SmallCommandsReachTheSession) {
  Turn t;
  t.agent->abilities_to_give.killer = true;
  t.agent->on_start = [](FakeSession& s) {
    // The fake answers a message with a permission request and never ends the turn, which holds
    // the thread in "waiting" while the commands below are sent.
    s.on_send = [](FakeSession& fs, const std::string&) {
      agent::Event p = EventOf(agent::kKindPermission);
      p.request_id = "q1";
      fs.Push(p);
    };
  };
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.waitState("waiting"));
  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  t.hub("mode", "t1", R"({"mode":"plan"})");
  t.hub("model", "t1", R"({"model":"opus","effort":"high"})");
  t.hub("reply", "t1", R"({"request_id":"q1","allow":true})");
  t.hub("interrupt", "t1", "");
  // The interrupt was sent last and a thread's commands run through its queue in order, so once it
  // is seen the mode, model and reply calls have been recorded too.
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(s->mu);
    return s->interrupts == 1;
  }));
  {
    // The session's records are written from the runner's threads, so they are read under its
    // lock.
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->modes, std::vector<std::string>{"plan"});
    EXPECT_EQ(s->models, std::vector<std::string>{"opus/high"});
    ASSERT_EQ(s->replies.size(), 1u);
    EXPECT_EQ(s->replies[0].first, "q1");
    EXPECT_TRUE(s->replies[0].second.allow);
  }
  // The answered request takes the thread from "waiting" back to "working"; it is not idle,
  // because the fake has pushed no end of turn.
  EXPECT_EQ(t.out("state").back().data.text, R"({"state":"working"})");

  // A forced restart kills the agent and the thread turns idle.
  t.hub("restart", "t1", R"({"force":true})");
  ASSERT_TRUE(t.waitState("idle"));
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->kills, 1);
  }
  // The idle report and the end of the agent's record are separate steps, so this waits for the
  // second as well. It also keeps late frames of t1 out of the count taken next.
  ASSERT_TRUE(testing::WaitUntil([&] { return !t.r->options().Sessions->isAlive("t1"); }));
  // A restart without an agent reports idle at once.
  size_t before = t.out("state").size();
  t.hub("restart", "t2", "");
  ASSERT_TRUE(testing::WaitUntil([&] { return t.out("state").size() == before + 1; }));
  EXPECT_EQ(t.out("state").back().thread_id, "t2");
}

// Calls putSecret directly, without a queue or an agent. The Host here is a stub that lends its
// log and collects the answers; its spawn fails, so nothing in this test can depend on a worker.
TEST(Turns, PutSecretJoinsTheContext) {
  struct Recorder : Host {
    std::vector<Response> answers;
    std::shared_ptr<Logger> l = Logger::Memory();
    void send(Frame) override {}
    void sendFrameNow(const Frame&) override {}
    void sendQueued(Frame) override {}
    const Clock& clock() const override { return RealClock(); }
    Status spawn(std::function<void()>) override { return Failf("no workers here"); }
    StateFile* stateFile() override { return nullptr; }
    void setState(const std::string&, State) override {}
    void respond(const std::string&, const std::string&, const Response& r) override { answers.push_back(r); }
    std::optional<std::string> allowed(const std::string&) override { return std::nullopt; }
    Logger& log() override { return *l; }
    void setStarting(const std::string&, std::function<void()>) override {}
    void setQuiet(const std::string&) override {}
    void forgetState(const std::string&) override {}
    bool notLent() override { return false; }
    void allow(const std::string&) override {}
    void allowAll(const std::vector<std::string>&) override {}
    std::vector<std::string> folders() override { return {}; }
    std::vector<std::string> allowedFolders() override { return {}; }
    bool isReadOnly(const std::string&) override { return false; }
    std::string cloneRoot() const override { return ""; }
    Result<std::string> assistDir(const std::string&) override { return Failf("no folders here"); }
    bool stopped() override { return false; }
    void workEnded() override {}
    std::function<void()> waker() override {
      return [] {};
    }
  } host;
  auto turns = Turns::New(TurnOptions{.Now = &RealClock(), .Log = host.l});
  host.answers.push_back(turns->putSecret(
      Frame{"request", "r1", "t-secret", "u1", RawJson{R"({"secret":{"name":"API_TOKEN","value":"v1"}})"}}));
  // This request has a space in the name and no value; the answer must be an error, not a path.
  host.answers.push_back(turns->putSecret(
      Frame{"request", "r2", "t-secret", "u1", RawJson{R"({"secret":{"name":"bad name"}})"}}));
  ASSERT_EQ(host.answers.size(), 2u);
  std::string path = secretsDir("t-secret") + "/API_TOKEN";
  EXPECT_EQ(host.answers[0].data.text, R"({"path":")" + path + R"("})");
  // The file holds exactly the value, with no newline added.
  EXPECT_EQ(testing::ReadFile(path), "v1");
  EXPECT_EQ(host.answers[1].error, "The secret could not be read.");
  dropSecrets("t-secret");
}

// A start whose text ends in half a surrogate pair, as a browser sends when
// it cuts text, is acknowledged and reaches the agent with U+FFFD.
TEST(Turns, LoneSurrogateReachesTheAgentReplaced) {
  Turn t;
  std::string data = t.startData();
  data.replace(data.find(R"("text":"hello")"), 14, R"("text":"hi \ud83d")");
  t.hub("start", "t1", data);
  ASSERT_TRUE(t.agent->WaitSessions(1));
  ASSERT_TRUE(testing::WaitUntil([&] { return t.agent->Sessions()[0]->Sent().size() == 1; }));
  EXPECT_EQ(t.agent->Sessions()[0]->Sent()[0], "hi \xEF\xBF\xBD");
  EXPECT_EQ(t.out("turn_received").size(), 1u);
}

TEST(Turns, HelperRunsUseTheThreadsRuntime) {
  struct Record : Programs {
    Program program(const std::string&, const std::string& account) override {
      return Program{.binary = "/usr/bin/claude", .config_dir = "/c/" + account};
    }
  } programs;
  link::ProviderRuntime rt{.provider = "claude",
                           .account = "work",
                           .binary = "~/bin/claude",
                           .args = {"--x"},
                           .env = {{"ANTHROPIC_BASE_URL", "https://proxy"}, {"SHORT", "abcde"}}};
  // Only t1 has a kept runtime; another thread id yields nullopt.
  auto runtimeOf = [&](const std::string& id) { return id == "t1" ? std::optional(rt) : std::nullopt; };
  Context marked = WithHelperThread(Context::Background(), "t1");
  // The context names t1 and the account matches the runtime's "work", so the runtime's binary and
  // arguments win, with ~ expanded to the home folder.
  Program p = helperProgram(marked, &programs, "work", runtimeOf);
  EXPECT_EQ(p.binary, HomeDir() + "/bin/claude");
  EXPECT_EQ(p.args, std::vector<std::string>{"--x"});
  // Either mismatch, another account here or a context without a thread below, falls back to the
  // recorded program.
  EXPECT_EQ(helperProgram(marked, &programs, "other", runtimeOf).binary, "/usr/bin/claude");
  EXPECT_EQ(helperProgram(Context::Background(), &programs, "work", runtimeOf).binary, "/usr/bin/claude");
  // Both adjacent copies of the proxy address are hidden, while the five-character value "abcde"
  // stays readable.
  EXPECT_EQ(mask(p, "at https://proxyhttps://proxy, key abcde"), "at ••••••••••••, key abcde");
  EnvList env = helperEnv(p, {"PATH=/bin", "ANTHROPIC_BASE_URL=mine"});
  // The runtime's variable replaces the inherited "mine". The config folder comes from the
  // recorded program, as the runtime names none.
  EXPECT_EQ(*EnvLookup(env, "ANTHROPIC_BASE_URL"), "https://proxy");
  EXPECT_EQ(*EnvLookup(env, "CLAUDE_CONFIG_DIR"), "/c/work");
}

// End to end over the fake hub's websocket, with the fake agent program as
// a real child process: the road of one turn, 1,000 deltas merged into far
// fewer frames, and a stop that ends the program's whole process group.
TEST(Turns, EndToEndWithAFakeAgentProgram) {
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  std::string root = realOf(testing::MakeTempDir("e2e"));
  Options o;
  o.HubURL = hub->URL();
  o.Token = "machine-token";
  o.UserID = "user-1";
  o.Name = "Test Mac";
  o.Log = Logger::Memory();
  o.Folders = {root};
  o.StatePath = root + "/agent-state.json";
  o.Agents = {{"codex", std::make_shared<testing::ProgramAgent>()}};
  auto r = Runner::New(std::move(o));
  ScopedContext ctx(WithCancel(Context::Background()));
  // Run blocks until its context is cancelled, so it gets a thread of its own.
  std::thread run([&] { (void)r->Run(ctx); });
  ASSERT_TRUE(hub->WaitFrame("caught_up"));

  auto states = [&](const std::string& thread) {
    std::vector<std::string> v;
    for (const testing::HubFrame& f : hub->FramesOfType("state")) {
      // A state frame that cannot be decoded adds an empty string instead of being skipped, so it
      // makes the comparison fail.
      if (f.thread_id == thread) v.push_back(DecodeJson<State>(f.data).value_or(State{}).state);
    }
    return v;
  };
  ASSERT_TRUE(hub->SendFrame(
      "start", "t1",
      R"({"turn":"a","provider":"codex","mode":"auto","text":"/deltas 1000","folder":")" + root + "\"}"));
  // The program takes "/deltas" as an unknown message and echoes it; the
  // briefing stays out of a message that starts with "/".
  ASSERT_TRUE(testing::WaitUntil([&] {
    return states("t1") == std::vector<std::string>{"working", "idle"};
  }));
  std::vector<std::string> road;
  for (const testing::HubFrame& f : hub->Frames()) {
    if (f.thread_id == "t1") road.push_back(f.type);
  }
  EXPECT_EQ(road, (std::vector<std::string>{"turn_received", "state", "event", "event", "event", "state"}));

  ASSERT_TRUE(hub->SendFrame(
      "send", "t1", R"({"turn":"b","provider":"codex","text":"deltas 1000","folder":")" + root + "\"}"));
  // Two states from the first turn and two from this one make 4.
  ASSERT_TRUE(testing::WaitUntil([&] { return states("t1").size() == 4; }));
  std::string text;
  int frames = 0;
  bool past_second = false;
  for (const testing::HubFrame& f : hub->Frames()) {
    // Events count only from the acknowledgement of turn "b" on, which leaves out the first turn's
    // echoed text.
    if (f.type == "turn_received" && f.data.find("\"b\"") != std::string::npos) past_second = true;
    if (!past_second || f.type != "event") continue;
    agent::Event e = DecodeJson<agent::Event>(f.data).value_or(agent::Event{});
    if (e.kind != "text_delta") continue;
    text += e.text;
    ++frames;
  }
  // The expected text is 0123456789 repeated 100 times, so a lost, doubled or reordered delta
  // shows up as a difference.
  std::string want;
  for (int i = 0; i < 1000; ++i) want += std::to_string(i % 10);
  EXPECT_EQ(text, want);
  // Fewer than 100 frames for 1,000 deltas means more than ten deltas a frame on average.
  EXPECT_LT(frames, 100);

  // The agent's process group ends with the stop.
  Result<std::string> saved = ReadFile(root + "/agent-state.json");
  ASSERT_TRUE(saved);
  auto agents = DecodeJson<StateData>(*saved);
  ASSERT_TRUE(agents);
  // Checked before the lookup by key, which would otherwise insert an empty entry for a missing
  // thread.
  ASSERT_EQ(agents->agents.count("t1"), 1u);
  // The recorded pid serves as the process group id. It is read before the stop, while the agent
  // is still running.
  pid_t pgid = agents->agents["t1"].pid;
  EXPECT_EQ(testing::LiveInGroup(pgid), 2);  // the program and its sleeper
  ASSERT_TRUE(hub->SendFrame("stop", "t1", ""));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 0; }));
  // Cancelling comes first: join would wait forever while Run is still serving.
  ctx.Cancel();
  run.join();
}

}  // namespace
}  // namespace varnel::runner
