/*
 * Feeds hub frames to a runner whose agents are scripted, then checks what the runner sends back,
 * starts, writes and logs. Most tests build a Turn, call hub() to hand in a frame, and read the
 * answers from the outbox with out(). The runner works on threads of its own, so a test first
 * waits for a sign that the work is done, such as a state frame, a session or a log line, and only
 * then compares. Scripted sessions push agent events back, which the runner merges, forwards and
 * turns into thread states. Other tests call the helper functions directly, and one runs the whole
 * runner over a websocket with a real child process.
 */
#include "internal/runner/turns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/runner/guest.h"
#include "internal/runner/helpers.h"
#include "internal/runner/runner.h"
#include "internal/runner/secrets.h"
#include "internal/runner/state_file.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using testing::Delta;
using testing::EventOf;
using testing::FakeSession;
using testing::ScriptedAgent;

// Temporary folders may lie behind a link, and the tests compare paths as exact strings, so the
// root is resolved before anything is built from it. The path must exist, because canonical throws
// otherwise.
std::string realOf(const std::string& p) { return std::filesystem::canonical(p).string(); }

// A runner whose agents are scripted, fed hub frames directly; what it
// sends waits in its outbox.
struct Turn {
  // The members are initialised in this order before the constructor's body runs, so the options
  // can name the root, the agent and the log.
  std::string root = realOf(testing::MakeTempDir("turns"));
  std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<Runner> r;

  // The tweak runs after the defaults are set and before the runner exists. It can therefore read
  // o.Folders[0] or o.StatePath, replace any option, and prepare files that the runner is to find
  // when it is built.
  explicit Turn(const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = log;
    o.Folders = {root};
    // Both providers share one scripted agent, so Sessions() lists the sessions of either kind in
    // a single list.
    o.Agents = {{"claude", agent}, {"codex", agent}};
    o.StatePath = root + "/profile/agent-state.json";
    if (tweak) tweak(o);
    r = Runner::New(std::move(o));
  }
  // The sender is "u1", the same user the runner is set up for. The data goes in as raw JSON text,
  // so a test can also hand over text that a JSON encoder would not produce.
  void hub(const std::string& type, const std::string& thread, const std::string& data) {
    r->handle(Context::Background(), Frame{type, "", thread, "u1", RawJson{data}});
  }
  // The extra text is pasted behind the folder, inside the object, so it has to begin with a
  // comma: `,"worktree":true` gives `..."folder":"<root>","worktree":true}`. The turn is "a" and
  // the session "s1" in each start built here, even for different threads.
  std::string startData(const std::string& extra = "") const {
    return R"({"turn":"a","provider":"claude","mode":"auto","session_id":"s1","text":"hello","folder":")" +
           root + "\"" + extra + "}";
  }
  // Gives the frames sent since the runner was built, in order, and not just the new ones. Tests
  // depend on that: they wait for four events, then for five, and they index from the first frame.
  // An empty type selects all frames.
  std::vector<Frame> out(const std::string& type = "") {
    std::vector<Frame> v;
    for (Frame& f : r->outbox().frames()) {
      if (type.empty() || f.type == type) v.push_back(std::move(f));
    }
    return v;
  }
  // Searches the whole history and does not look at the thread. A state that was sent once
  // satisfies a later wait for it at once, so a test that needs a second "failed" or "idle" has to
  // check the thread or count the frames instead.
  bool waitState(const std::string& state) {
    return testing::WaitUntil([&] {
      for (const Frame& f : out("state")) {
        if (f.data.text.find("\"state\":\"" + state + "\"") != std::string::npos) return true;
      }
      return false;
    });
  }
  // Each message gets the deltas and then the turn's end.
  void answerWith(std::vector<std::string> deltas) {
    // Both lambdas hold the deltas by value, because the session starts and gets its message after
    // answerWith has returned. With an empty list a message is answered by the turn's end alone.
    agent->on_start = [deltas](FakeSession& s) {
      s.on_send = [deltas](FakeSession& fs, const std::string&) {
        for (const std::string& d : deltas) fs.Push(Delta(d));
        fs.Push(EventOf(agent::kKindTurnDone));
      };
    };
  }
};

// Data that does not decode gives an empty kind, so a broken event shows up as a mismatch in the
// comparison and not as a crash.
std::string kindOf(const Frame& f) {
  Result<agent::Event> e = DecodeJson<agent::Event>(f.data.text);
  return e ? e->kind : "";
}

// Follows one message from the start frame to the idle state, then sends another to see that the
// running session is used again.
TEST(Turns, TheRoadOfOneTurn) {
  Turn t;
  t.answerWith({"Hel", "lo"});
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.waitState("idle"));

  std::vector<std::string> road;
  // Events are spelled with their kind, so one list shows the order of frames and of agent events
  // together.
  for (const Frame& f : t.out()) road.push_back(f.type == "event" ? "event:" + kindOf(f) : f.type);
  // The two deltas "Hel" and "lo" appear as a single text_delta, which the turn's end pushes out
  // before it is forwarded itself. The idle state has to come after the turn_done event.
  EXPECT_EQ(road, (std::vector<std::string>{"turn_received", "state", "event:text_delta", "event:turn_done",
                                            "state"}));
  std::vector<Frame> states = t.out("state");
  // Only the working state carries the folder. The comparison is on the exact text, so a new field
  // in the state record breaks it.
  EXPECT_EQ(states[0].data.text, R"({"state":"working","work_dir":")" + t.root + R"("})");
  EXPECT_EQ(states[1].data.text, R"({"state":"idle"})");
  Result<agent::Event> merged = DecodeJson<agent::Event>(t.out("event")[0].data.text);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->text, "Hello");

  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  // The message has to arrive without anything in front of it, and the next check finds the
  // machine's name in the system prompt.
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
  // Still one session: the second message did not start another agent.
  EXPECT_EQ(t.agent->Sessions().size(), 1u);
}

// A thread with a recorded project session briefs its agent with the
// project and hands Claude the project's other folders.
TEST(Turns, ProjectRecordShapesTheLaunch) {
  // The record must be on disk before Runner::New reads the state, so it is written in the tweak.
  // Its folder has to be created first, as nothing else has made it yet.
  Turn t([](Options& o) {
    std::string root = o.Folders[0];
    std::filesystem::create_directories(root + "/profile");
    testing::WriteFile(o.StatePath, R"({"projects":{"t1":{"name":"Shop","key":"shop","add_dirs":[")" + root +
                                        R"(/docs"],"repos":{"web":")" + root + R"(/web"}}}})");
  });
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.agent->WaitSessions(1));
  const agent::StartOptions& so = t.agent->Sessions()[0]->opts;
  // The added folders are joined from two places, the record's add_dirs first and then the path of
  // each repository. The repository's name "web" is only the key.
  EXPECT_EQ(so.add_dirs, (std::vector<std::string>{t.root + "/docs", t.root + "/web"}));
  EXPECT_EQ(*EnvLookup(*so.env, "CLAUDE_CODE_ADDITIONAL_DIRECTORIES_CLAUDE_MD"), "1");
  EXPECT_NE(so.append_system_prompt.find("Shop"), std::string::npos) << so.append_system_prompt;
}

// Each refusal must end in exactly one failed state with a text the user can act on. The later
// parts cover a provider run through the generic adapter, a change to read-only, and an agent that
// fails to start.
TEST(Turns, RefusalsEndInOneFailedState) {
  struct Case {
    std::string name;
    std::string data;
    std::string text;
  };
  // This runner gets no frames. It lends its root to the case table, and the loop puts the root of
  // the case's own runner in its place.
  Turn t;
  const Case cases[] = {
      {"folder", R"({"turn":"a","provider":"claude","text":"x","folder":"/elsewhere"})",
       "Varnel may not use /elsewhere on Test Mac. Add it there with `varnel-agent folders add /elsewhere`, then "
       "send a message to try again."},
      {"provider", R"({"provider":"nope","text":"x","folder":")" + t.root + "\"}",
       "This machine cannot run nope."},
      {"key", R"({"provider":"claude","key_refusal":"No key for this model.","folder":")" + t.root + "\"}",
       "No key for this model."},
      {"guest", R"({"provider":"claude","guest":true,"folder":")" + t.root + "\"}",
       "Someone other than this agent's runner asked for this session, so it runs only in a fresh folder of its "
       "own, which Varnel did not get."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner for each case keeps its outbox apart, so the count of failed states below
    // belongs to this case alone.
    Turn one;
    std::string data = c.data;
    // The "folder" case names /elsewhere and does not contain the root, so find gives npos and its
    // data stays as written.
    size_t at = data.find(t.root);
    if (at != std::string::npos) data.replace(at, t.root.size(), one.root);
    one.hub("start", "t-" + c.name, data);
    ASSERT_TRUE(one.waitState("failed"));
    std::vector<Frame> failed;
    for (const Frame& f : one.out("state")) {
      if (f.data.text.find("failed") != std::string::npos) failed.push_back(f);
    }
    // A refusal that was reported twice, once where it was found and once where the start ends,
    // would show up here.
    ASSERT_EQ(failed.size(), 1u);
    Result<State> st = DecodeJson<State>(failed[0].data.text);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->text, c.text);
  }
  // A provider the catalog names as an ACP agent runs through the generic
  // ACP adapter, given the catalog row and the tools folder.
  std::string acp_seen;
  // The inner lambda refers to acp while acp is still being constructed. That works because it is
  // only stored here and runs at the start frame, when the object is complete. acp_seen is
  // declared first, so it outlives the runner that writes to it.
  Turn acp([&](Options& o) {
    o.Tools = "/tools";
    o.AcpAgent = [&](const link::ProviderEntry& e,
                     const std::string& tools) -> std::shared_ptr<agent::Runner> {
      acp_seen = e.id + "@" + tools;
      return acp.agent;
    };
  });
  // "opencode" is not among the two providers in o.Agents, so the runner has to ask AcpAgent for
  // it.
  acp.hub("start", "t1", R"({"provider":"opencode","text":"hi","folder":")" + acp.root + "\"}");
  ASSERT_TRUE(acp.agent->WaitSessions(1));
  // Read only after WaitSessions, since AcpAgent must have been called before there can be a
  // session.
  EXPECT_EQ(acp_seen, "opencode@/tools");
  // Not Claude: the briefing comes in front of the first message.
  ASSERT_TRUE(testing::WaitUntil([&] { return acp.agent->Sessions()[0]->Sent().size() == 1; }));
  // Only the end is compared: a blank line stands between the briefing and the user's text, and
  // the wording of the briefing is left free.
  EXPECT_TRUE(acp.agent->Sessions()[0]->Sent()[0].ends_with("\n\nhi"));

  // A thread that ran as an ordinary session is not made read-only later.
  Turn ordinary;
  ordinary.answerWith({});
  ordinary.hub("start", "t1", ordinary.startData());
  ASSERT_TRUE(ordinary.waitState("idle"));
  // The stop ends the agent but not the memory that this thread ran as an ordinary session. The
  // start that follows is refused because of that memory.
  ordinary.hub("stop", "t1", "");
  ordinary.hub("start", "t1",
               R"({"turn":"b","provider":"claude","read_only":true,"folder":")" + ordinary.root + "\"}");
  ASSERT_TRUE(ordinary.waitState("failed"));
  EXPECT_EQ(
      ordinary.out("state").back().data.text,
      R"({"state":"failed","text":"This session was not started read-only: Varnel will not make it so now. Send the message again."})");
  // The refusal also leaves a log line, so the machine's owner can see that a frame asked for it.
  EXPECT_TRUE(ordinary.log->Has("runner: a start asked to make an ordinary session read-only; refused"));

  Turn fails;
  // The runner passes on the agent's own words behind a fixed opening, and the thread ends in the
  // failed state as it does for a refusal.
  fails.agent->FailStarts("agent: claude is not installed");
  fails.hub("start", "t1", fails.startData());
  ASSERT_TRUE(fails.waitState("failed"));
  EXPECT_NE(
      fails.out("state").back().data.text.find("The agent could not start: agent: claude is not installed"),
      std::string::npos);
}

// Text and thinking deltas of the main agent merge for one window; a
// change of kind, another event or the window's end sends the batch.
TEST(Turns, DeltasMergeOverTheWindow) {
  // Declared before the runner, which keeps a pointer to it, so the clock is destroyed last.
  FakeClock clock;
  Turn t([&](Options& o) { o.Now = &clock; });
  std::string joined;
  t.agent->on_start = [&](FakeSession& s) {
    s.on_send = [&](FakeSession& fs, const std::string&) {
      // The fake clock stands still, so no window can end while the thousand pieces arrive, and
      // they must all fall into one batch. The two-byte "δ" in each piece would show a batch that
      // was put together wrongly inside a character.
      for (int i = 0; i < 1000; ++i) {
        std::string piece = "δ" + std::to_string(i) + " ";
        joined += piece;
        fs.Push(Delta(piece));
      }
      // The kind changes from text to thinking, which sends the thousand joined pieces. The
      // sub-agent's delta behind it has a parent, so it is not merged: "hmm" goes out first and
      // then "sub" on its own.
      fs.Push(EventOf(agent::kKindThinking, "hmm"));
      agent::Event sub = Delta("sub");
      sub.parent = "tool-1";
      fs.Push(sub);
      fs.Push(EventOf(agent::kKindThinking, ""));
      // "x" and "y" are of one kind and nothing follows them, so only the end of the window can
      // send them. That is why four events are expected first and the fifth after the clock moves.
      fs.Push(Delta("x"));
      fs.Push(Delta("y"));
    };
  };
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(testing::WaitUntil([&] { return t.out("event").size() == 4; }));
  // The last batch waits for its window on the runner's clock.
  ASSERT_TRUE(clock.WaitForPending(2));
  // Repeated on purpose: by now the timers are set, and "xy" must still be waiting. Moving the
  // clock before the timer was set would leave the window open and the next wait hanging.
  EXPECT_EQ(t.out("event").size(), 4u);
  clock.Advance(milliseconds(50));
  ASSERT_TRUE(testing::WaitUntil([&] { return t.out("event").size() == 5; }));

  std::vector<std::pair<std::string, std::string>> got;
  for (const Frame& f : t.out("event")) {
    agent::Event e = DecodeJson<agent::Event>(f.data.text).value_or(agent::Event{});
    // The parent is written behind an "@", so the sub-agent's text cannot be mistaken for text of
    // the main agent.
    got.emplace_back(e.kind + (e.parent.empty() ? "" : "@" + e.parent), e.text);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"text_delta", joined},
                                                                   {"thinking", "hmm"},
                                                                   {"text_delta@tool-1", "sub"},
                                                                   {"thinking", ""},
                                                                   {"text_delta", "xy"}}));
}

// The limit counts bytes, but the cut must not split a UTF-8 character. The loop gives 307200
// bytes of three-byte characters, and 262144 leaves a remainder of 1 when divided by 3, so 262143
// bytes are kept.
TEST(Turns, ToolOutputIsCutOnACharacter) {
  std::string euros;
  while (euros.size() < 300 * 1024) euros += "\xe2\x82\xac";  // 3 bytes each; 262144 falls inside one
  std::string cut = cutOutput(euros, Turns::kOutputLimit);
  // The count in the note is taken from the limit and not from the shortened text: 307200 - 262144
  // = 45056.
  std::string note = fmt::format("\n… ({} more bytes not shown)", euros.size() - Turns::kOutputLimit);
  ASSERT_TRUE(cut.ends_with(note));
  std::string kept = cut.substr(0, cut.size() - note.size());
  EXPECT_EQ(kept.size(), Turns::kOutputLimit - Turns::kOutputLimit % 3);
  EXPECT_EQ(kept, euros.substr(0, kept.size()));
  // With one-byte characters the cut falls exactly on the limit, and 300000 - 262144 leaves the
  // 37856 bytes of the note.
  std::string plain(300000, 'a');
  EXPECT_TRUE(cutOutput(plain, Turns::kOutputLimit).ends_with("\n… (37856 more bytes not shown)"));
  // Output below the limit comes back unchanged and without a note.
  EXPECT_EQ(cutOutput("short", Turns::kOutputLimit), "short");
}

TEST(Turns, ExitReasonsAndPromptJoins) {
  // The reason is the last line that is not blank, without its closing full stops, because the
  // caller puts it into a sentence of its own.
  EXPECT_EQ(exitReason("first line\nthe real reason.\n\n  \n"), "the real reason");
  EXPECT_EQ(exitReason("only this line..."), "only this line");
  // Output of nothing but spaces has no such line, so fixed words stand in and the sentence stays
  // whole.
  EXPECT_EQ(exitReason("   "), "no reason given");
  // Blank parts are dropped before the rest is joined with an empty line, so a missing part leaves
  // no gap in the prompt.
  EXPECT_EQ(joinPrompt({"  ", "hub text", branchBlock()}), "hub text\n\n" + branchBlock());
  EXPECT_NE(branchBlock().find("<varnel_branch>"), std::string::npos);
  EXPECT_NE(branchBlock().find("git branch --show-current"), std::string::npos);
}

// Checks that mode, model, reply, interrupt and restart each reach the running session. The script
// stops at a question for permission, which keeps the turn open in the "waiting" state.
TEST(Turns, SmallCommandsReachTheSession) {
  Turn t;
  t.agent->abilities_to_give.killer = true;
  t.agent->on_start = [](FakeSession& s) {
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
  // The interrupt is sent last, so once it has been counted the three commands before it are
  // expected to have arrived as well.
  t.hub("interrupt", "t1", "");
  ASSERT_TRUE(testing::WaitUntil([&] {
    // The session's fields are written on the runner's side, so each read of them here takes the
    // session's lock.
    std::lock_guard lock(s->mu);
    return s->interrupts == 1;
  }));
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->modes, std::vector<std::string>{"plan"});
    // The fake session records the model and the effort as one word with a slash between them.
    EXPECT_EQ(s->models, std::vector<std::string>{"opus/high"});
    ASSERT_EQ(s->replies.size(), 1u);
    EXPECT_EQ(s->replies[0].first, "q1");
    EXPECT_TRUE(s->replies[0].second.allow);
  }
  // The reply took the thread from waiting back to working. The interrupt sends no state of its
  // own: the state changes when the agent ends its turn.
  EXPECT_EQ(t.out("state").back().data.text, R"({"state":"working"})");

  // A forced restart kills the agent and the thread turns idle.
  t.hub("restart", "t1", R"({"force":true})");
  // No idle state was sent before this point, so the wait can only be satisfied by the restart.
  ASSERT_TRUE(t.waitState("idle"));
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->kills, 1);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return !t.r->options().Sessions->isAlive("t1"); }));
  // A restart without an agent reports idle at once.
  size_t before = t.out("state").size();
  t.hub("restart", "t2", "");
  ASSERT_TRUE(testing::WaitUntil([&] { return t.out("state").size() == before + 1; }));
  EXPECT_EQ(t.out("state").back().thread_id, "t2");
}

// A queued steer reaches a steering agent and is answered by what the agent
// said; an agent kind that does not steer, or a message without text, is
// refused.
TEST(Turns, QueuedSteersAreAnswered) {
  Turn t;
  t.agent->abilities_to_give.steerer = true;
  t.agent->steers = true;
  t.agent->on_start = [](FakeSession& s) {
    // The answer has no turn end, so the turn stays open and the agent can be steered.
    s.on_send = [](FakeSession& fs, const std::string&) { fs.Push(Delta("working on it")); };
  };
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.agent->WaitSessions(1));
  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  ASSERT_TRUE(testing::WaitUntil([&] { return !s->Sent().empty(); }));
  int n = 0;
  // Steers the text and gives the answer's data, or its error after "!".
  auto steer = [&](const std::string& steer_record) {
    // Each request needs an id of its own. The outbox keeps old answers, and a repeated id would
    // find the earlier one.
    std::string rid = "r" + std::to_string(++n);
    t.r->handle(Context::Background(), Frame{"request", rid, "t1", "u1",
                                             RawJson{R"({"kind":"steer","steer":)" + steer_record + "}"}});
    std::string got;
    EXPECT_TRUE(testing::WaitUntil([&] {
      for (const Frame& f : t.out("response")) {
        if (f.id != rid) continue;
        Result<Response> r = DecodeJson<Response>(f.data.text);
        // "?" stands for an answer that did not decode, and "!" sets an error apart from data, so
        // one string comparison covers all three.
        got = !r ? "?" : r->error.empty() ? r->data.text : "!" + r->error;
        return true;
      }
      return false;
    })) << steer_record;
    return got;
  };
  auto set = [&](std::optional<Error> err, bool waits) {
    // The session reads these two fields while it handles a steer, so they change together under
    // its lock.
    std::lock_guard lock(s->mu);
    s->steer_error = std::move(err);
    s->steer_waits = waits;
  };
  EXPECT_EQ(steer(R"({"id":"m1","text":"also this"})"), R"({"outcome":"taken"})");
  set(std::nullopt, true);
  // When the agent says that the message waits for a running tool, the outcome is still "taken",
  // and after_tool tells the hub that it is not read yet.
  EXPECT_EQ(steer(R"({"id":"m2","text":"and this"})"), R"({"outcome":"taken","after_tool":true})");
  set(agent::kErrTurnClosed, false);
  EXPECT_EQ(steer(R"({"id":"m3","text":"x"})"),
            "!The agent cannot take a message at this moment. Queue it, or try again.");
  EXPECT_TRUE(t.log->Has("runner: the agent cannot be steered now"));
  // An unreadable record is refused before the agent is asked, which is why m4 is missing from the
  // list below, while m3 is in it although it failed.
  EXPECT_EQ(steer(R"({"id":"m4","text":""})"), "!The message could not be read.");
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->steers, (std::vector<std::string>{"m1:also this", "m2:and this", "m3:x"}));
  }
  // Once the turn has ended, the hub is told to send the message normally.
  s->Push(EventOf(agent::kKindTurnDone));
  ASSERT_TRUE(t.waitState("idle"));
  set(agent::kErrNoTurn, false);
  // A missing turn is an outcome and not an error: the hub can still deliver the text as a normal
  // message.
  EXPECT_EQ(steer(R"({"id":"m5","text":"late"})"), R"({"outcome":"no_turn"})");
  t.agent->steers = false;
  EXPECT_EQ(steer(R"({"id":"m6","text":"y"})"),
            "!This agent cannot take a message while it works. Queue it instead.");

  // An error that leaves it open whether the agent has the message gets no
  // answer at all.
  t.agent->steers = true;
  set(Errorf("pipe broke"), false);
  // Sent by hand, since steer() waits for an answer and here none may come. An error could make
  // the hub send the text again although the agent may already have it.
  t.r->handle(Context::Background(), Frame{"request", "rx", "t1", "u1",
                                           RawJson{R"({"kind":"steer","steer":{"id":"m7","text":"z"}})"}});
  // The log line is the sign that the request was dealt with. Without waiting for it, the check
  // for a missing answer would pass too early.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return t.log->Has("runner: it is not known whether the agent got a steered message"); }));
  for (const Frame& f : t.out("response")) EXPECT_NE(f.id, "rx");
}

TEST(Turns, GuestClaudeVersions) {
  // The parts are compared as numbers, so 10.0.0 is newer than 2.1.319. Extra parts and words
  // behind a space do no harm.
  for (const char* ok : {"2.1.319", "2.1.319.4", "2.2.0 (Claude Code)", "10.0.0"})
    EXPECT_TRUE(versionAtLeast(ok, "2.1.319")) << ok;
  // Too few parts, a leading "v" or a suffix such as "-beta" count as too old: a version that is
  // not plainly new enough must not pass.
  for (const char* old : {"2.1", "2.1.318", "v2.1.319", "2.1.319-beta", "", "x"})
    EXPECT_FALSE(versionAtLeast(old, "2.1.319")) << old;
}

// An agent with the hub's token gets the hub's git credentials, and a
// resumed conversation runs on the program the record picks for it.
TEST(Turns, GitCredentialsAndTheResumedProgram) {
  struct Record : Programs {
    Program program(const std::string&, const std::string&) override { return Program{.binary = "plain"}; }
    Program resumeProgram(Program p, const std::string&, const std::string&, const std::string& id) override {
      // The id of the old conversation goes into the program's name, so the result shows both that
      // this method was asked and with which id.
      p.binary = "resumed-" + id;
      return p;
    }
  };
  Turn t([](Options& o) {
    o.ProgramRecord = std::make_shared<Record>();
    o.AgentGitEnv = [](EnvList env, const std::string& token) {
      env.push_back("HUB_GIT_TOKEN=" + token);
      return env;
    };
  });
  // Only this start carries a token, so only its agent may get the git variable. The second start
  // carries the id of an earlier conversation instead.
  t.hub("start", "t1", t.startData(R"(,"mcp":{"url":"https://h/mcp","token":"tok"})"));
  t.hub("start", "t2", t.startData(R"(,"resume_from":"old")"));
  ASSERT_TRUE(t.agent->WaitSessions(2));
  std::vector<std::string> got;
  for (const auto& s : t.agent->Sessions()) {
    // The program and the token are joined into one string, with "-" for no token, so a mix-up
    // between the two threads would be visible.
    got.push_back(s->opts.binary + " " + EnvLookup(*s->opts.env, "HUB_GIT_TOKEN").value_or("-"));
  }
  // The two starts are prepared independently and may reach the agent in either order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"plain tok", "resumed-old -"}));
}

// The deny list walks from the clone root down to the session's folder,
// leaving that path open: every other project, worktree and file on the
// way is denied, a link to the session's own folder is not.
TEST(Turns, GuestDenyList) {
  std::string c = realOf(testing::MakeTempDir("clones"));
  // The session's folder lies three levels inside projB, so projB, .varnel and worktrees are all
  // on the way to it. None of them may be denied itself, only what lies beside the path in each.
  std::string w = c + "/projB/.varnel/worktrees/g1";
  for (const std::string& d : {c + "/projA", w, c + "/projB/src", c + "/projB/.varnel/worktrees/other"}) {
    std::filesystem::create_directories(d);
  }
  testing::WriteFile(c + "/notes", "x");
  // This link lies beside the path but leads to the session's own folder. Denying it could shut
  // the session out of its own files.
  std::filesystem::create_directory_symlink(w, c + "/to-session");
  // "/cfg" is given twice and must be listed once. The clone root must be left out, because
  // denying it would cover the session's folder too. The state file adds the folder it lies in,
  // /profile.
  std::vector<std::string> deny = GuestDeny(w, c, {"/cfg", "", c, "/cfg"}, "/profile/agent-state.json");
  std::sort(deny.begin(), deny.end());
  // Trace from the root: notes and projA are denied and projB is left open; inside projB, src is
  // denied and .varnel left open; in worktrees, "other" is denied and g1 left open.
  std::vector<std::string> want = {
      "/cfg", "/profile", c + "/notes", c + "/projA", c + "/projB/.varnel/worktrees/other", c + "/projB/src"};
  EXPECT_EQ(deny, want);
  // The folders come from the CLAUDE_CONFIG_DIR entries of both lists in order of first sight, so
  // /a is listed once and X=1 is passed over.
  EXPECT_EQ(
      GuestConfigDirs("", {"CLAUDE_CONFIG_DIR=/a", "X=1"}, {"CLAUDE_CONFIG_DIR=/b", "CLAUDE_CONFIG_DIR=/a"}),
      (std::vector<std::string>{"", "/a", "/b"}));
}

// A guest session's folder is marked for git, and it runs only on a Claude
// Code that says a version new enough to hold it to reading.
TEST(Turns, GuestSessionsNeedANewEnoughClaude) {
  struct Record : Programs {
    // Set after the runner is built, because the program's path lies under the root that the
    // runner's own setup creates.
    std::string binary;
    Program program(const std::string&, const std::string&) override { return Program{.binary = binary}; }
  };
  struct Trees : WorktreeMaker {
    Result<Made> make(const Context&, const std::string& folder, const std::string& thread_id,
                      const std::string&, const std::string&) override {
      // The folder is really created, since the deny list and the program's launch work on paths
      // that exist.
      std::string dir = folder + "/.varnel/worktrees/" + thread_id;
      std::filesystem::create_directories(dir);
      return Made{dir, folder, "varnel/g", ""};
    }
    void remove(const Made&) override {}
  };
  // The second version has a leading "v", which versionAtLeast itself does not accept, so the
  // runner has to take it off before it compares.
  for (const auto& [said, ready] : std::vector<std::pair<std::string, bool>>{
           {"2.1.318 (Claude Code)", false}, {"v2.1.319 (Claude Code)", true}, {"", false}}) {
    SCOPED_TRACE(said);
    auto record = std::make_shared<Record>();
    auto marked = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    Turn t([&](Options& o) {
      o.ProgramRecord = record;
      o.Worktrees = std::make_shared<Trees>();
      // MarkGuest is called from the runner's side. The list and its lock are shared pointers held
      // by value, so they live as long as the callback does.
      o.MarkGuest = [marked, mu](const std::string& f) {
        std::lock_guard lock(*mu);
        marked->push_back(f);
      };
    });
    record->binary = t.root + "/claude";
    // A small script stands in for the agent's program. The runner has to run it and read the
    // version from what it prints, hence the mode bits set next.
    testing::WriteFile(record->binary, "#!/bin/sh\necho '" + said + "'\n");
    ASSERT_EQ(::chmod(record->binary.c_str(), 0755), 0);
    // A guest start needs a fresh folder of its own, which the project and the worktree supply.
    // Without them it would be refused before the version is looked at.
    t.hub("start", "g1", t.startData(R"(,"guest":true,"project":"p1","worktree":true)"));
    if (ready) {
      ASSERT_TRUE(t.agent->WaitSessions(1));
      EXPECT_TRUE(t.agent->Sessions()[0]->opts.guest);
      std::vector<std::string> deny = t.agent->Sessions()[0]->opts.guest_deny;
      // The profile folder holds the runner's state file, so a guest must not read it.
      EXPECT_NE(std::find(deny.begin(), deny.end(), t.root + "/profile"), deny.end());
    } else {
      ASSERT_TRUE(t.waitState("failed"));
      EXPECT_NE(t.out("state").back().data.text.find("is older than 2.1.319 (or did not say its version)"),
                std::string::npos);
      EXPECT_TRUE(t.agent->Sessions().empty());
    }
    std::lock_guard lock(*mu);
    // The folder is marked exactly once, also in the runs where the version is then refused.
    EXPECT_EQ(*marked, std::vector<std::string>{t.root + "/.varnel/worktrees/g1"});
  }
}

// A message sent while the turn runs is held: the agent's word that it read
// it in is not forwarded, a steered message's is. On a device no longer
// lent to the company, a company turn's end drops what is held and stops
// the agent.
TEST(Turns, HeldMessagesAndTheCompanyTurnEnd) {
  Turn t;
  t.agent->on_start = [](FakeSession& s) {
    // The agent answers but does not end its turn, so the two messages sent next arrive while it
    // is still running.
    s.on_send = [](FakeSession& fs, const std::string&) { fs.Push(Delta("x")); };
  };
  t.hub("start", "t1", t.startData(R"(,"company":true)"));
  ASSERT_TRUE(t.agent->WaitSessions(1));
  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 1; }));
  t.hub("send", "t1",
        R"({"turn":"b","provider":"claude","company":true,"text":"more","folder":")" + t.root + "\"}");
  t.hub("send", "t1",
        R"({"turn":"c","provider":"claude","company":true,"text":"and more","folder":")" + t.root + "\"}");
  // All three texts reach the agent straight away. What is held is the runner's record of the
  // turns "b" and "c", which it keeps until the agent has read them or the turn ends.
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 3; }));
  // "b" is a message the runner holds, so the agent's word about it only settles that record. "m9"
  // is not held, which is what a steered message looks like, so its event must go on to the hub.
  for (const char* read : {"b", "m9"}) {
    agent::Event e = EventOf(agent::kKindSteered);
    e.request_id = read;
    s->Push(e);
  }
  // Events keep their order, so once the marker is in the outbox the two before it have been dealt
  // with and the missing "b" can be checked.
  s->Push(EventOf(agent::kKindText, "marker"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (const Frame& f : t.out("event")) {
      if (f.data.text.find("marker") != std::string::npos) return true;
    }
    return false;
  }));
  std::vector<std::string> steered;
  for (const Frame& f : t.out("event")) {
    if (kindOf(f) == agent::kKindSteered)
      steered.push_back(DecodeJson<agent::Event>(f.data.text)->request_id);
  }
  EXPECT_EQ(steered, std::vector<std::string>{"m9"});

  t.hub("company_device", "", R"({"lent":false})");
  agent::Event done = EventOf(agent::kKindTurnDone);
  // The agent says that another turn follows. The runner must overrule this, because it drops that
  // turn and closes the agent.
  done.more = true;
  s->Push(done);
  ASSERT_TRUE(testing::WaitUntil([&] { return !t.out("turns_dropped").empty(); }));
  // Only "c" is dropped: the agent has read "b", so it is no longer held.
  EXPECT_EQ(t.out("turns_dropped")[0].data.text, R"({"turns":["c"]})");
  int ends = 0;
  for (const Frame& f : t.out("event")) {
    Result<agent::Event> e = DecodeJson<agent::Event>(f.data.text);
    if (!e || e->kind != agent::kKindTurnDone) continue;
    ++ends;
    EXPECT_FALSE(e->more);  // the turn ends here
  }
  // The hub must see a single end of the turn, and with "more" cleared, or it would go on waiting
  // for the dropped message.
  EXPECT_EQ(ends, 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Closes() == 1; }));
  EXPECT_TRUE(t.waitState("idle"));
}

// A worktree is made under the repository's busy lock, and a lock that
// cannot be had ends the start with its words.
TEST(Turns, WorktreesAreMadeUnderTheBusyLock) {
  struct Trees : WorktreeMaker {
    std::mutex mu;
    std::vector<std::string> steps;
    // Atomic, because the test changes it while the runner's side may read it.
    std::atomic<bool> busy{false};
    void step(const std::string& s) {
      std::lock_guard lock(mu);
      steps.push_back(s);
    }
    Result<std::function<void()>> lockBusy(const Context&, const std::string&) override {
      if (busy)
        return Fail(Error(
            "The repository is busy: another session is starting, making a worktree or running git there. Try again in a moment."));
      step("lock");
      // The release is a function that the runner has to call itself. Writing it down as a step
      // shows whether, and when, that happened.
      return std::function<void()>([this] { step("release"); });
    }
    Result<Made> make(const Context&, const std::string& folder, const std::string&, const std::string& b,
                      const std::string&) override {
      step("make");
      return Made{folder, folder, b, ""};
    }
    void remove(const Made&) override {}
  };
  auto trees = std::make_shared<Trees>();
  Turn t([&](Options& o) { o.Worktrees = trees; });
  t.hub("start", "t1", t.startData(R"(,"worktree":true)"));
  ASSERT_TRUE(t.agent->WaitSessions(1));
  {
    std::lock_guard lock(trees->mu);
    // The steps are read as soon as the session appears, so the lock has to be given back before
    // the agent starts and not when it ends.
    EXPECT_EQ(trees->steps, (std::vector<std::string>{"lock", "make", "release"}));
  }
  trees->busy = true;
  t.hub("start", "t2", t.startData(R"(,"worktree":true)"));
  ASSERT_TRUE(t.waitState("failed"));
  EXPECT_NE(t.out("state").back().data.text.find("The repository is busy"), std::string::npos);
  // The second start ended at the lock: it made no worktree and launched no agent.
  EXPECT_EQ(t.agent->Sessions().size(), 1u);
}

// A worktree maker that waits until its context ends, then says it made one.
struct SlowWorktrees : WorktreeMaker {
  // Counts the calls that have begun, so a test can tell when a start is held inside make and
  // cancel it there.
  std::atomic<int> entered{0};
  std::atomic<int> removed{0};
  Result<Made> make(const Context& ctx, const std::string& folder, const std::string& thread_id,
                    const std::string&, const std::string&) override {
    ++entered;
    ctx.Wait();
    // Success after a cancelled wait is the hard case: a worktree now exists that no session will
    // use, and the caller has to remove it.
    return Made{folder + "/.varnel/worktrees/" + thread_id, folder, "varnel/x", ""};
  }
  void remove(const Made&) override { ++removed; }
};

TEST(Turns, StopAndInterruptCancelAStartInPreparation) {
  auto trees = std::make_shared<SlowWorktrees>();
  Turn t([&](Options& o) { o.Worktrees = trees; });
  int n = 0;
  for (const std::string type : {"stop", "interrupt"}) {
    SCOPED_TRACE(type);
    std::string id = "t-" + type;
    t.hub("start", id, t.startData(R"(,"worktree":true)"));
    ++n;
    // Cancelling earlier would end the start before it reached make, and the removal would not be
    // tested.
    ASSERT_TRUE(testing::WaitUntil([&] { return trees->entered.load() == n; }));
    t.hub(type, id, "");
    // One removal for each cancelled start; the count grows over both rounds of the loop.
    ASSERT_TRUE(testing::WaitUntil([&] { return trees->removed.load() == n; }));
    // The thread is checked as well, since in the second round the failed state of the first is
    // still in the outbox.
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::vector<Frame> s = t.out("state");
      return !s.empty() && s.back().thread_id == id && s.back().data.text.find("failed") != std::string::npos;
    }));
    EXPECT_EQ(
        t.out("state").back().data.text,
        R"({"state":"failed","text":"The start was stopped before its agent began. Send a message to try again."})");
  }
  EXPECT_TRUE(t.agent->Sessions().empty());
}

// A worktree session that is named starts on a temporary branch, tells
// its agent the branch will change, and is renamed once naming ends.
TEST(Turns, NamingRenamesTheTemporaryBranch) {
  struct Trees : WorktreeMaker {
    std::mutex mu;
    std::string branch;
    std::string renamed_to;
    Result<Made> make(const Context&, const std::string& folder, const std::string&, const std::string& b,
                      const std::string&) override {
      std::lock_guard lock(mu);
      branch = b;
      return Made{folder, folder, b, ""};
    }
    void remove(const Made&) override {}
    // Called with the result of the naming, whether it succeeded or not. The word "failed" would
    // keep the test's last wait from ending.
    void named(const Context&, const std::string&, const Made&, const Result<Naming>& n) override {
      std::lock_guard lock(mu);
      renamed_to = n ? n->branch : "failed";
    }
  };
  auto trees = std::make_shared<Trees>();
  // Holds the naming back until the test has seen the temporary branch. It is declared before the
  // runner, whose namer uses it.
  Latch release;
  Turn t([&](Options& o) {
    o.Worktrees = trees;
    o.Namer = [&](const Context& ctx, const std::string&, const std::string& text, const std::string&,
                  const std::string&) -> Result<Naming> {
      (void)release.Wait(ctx);
      // For the message "hello" this gives the branch "feat/hello", which the last wait looks for.
      return Naming{"Title of " + text, "feat/" + text};
    };
  });
  t.hub("start", "thread-0001-abcd",
        t.startData(R"(,"worktree":true,"name":true,"append_system_prompt":"hub says")"));
  ASSERT_TRUE(t.agent->WaitSessions(1));
  {
    std::lock_guard lock(trees->mu);
    // The temporary name uses the short form of the thread's id: the dashes are dropped and the
    // last eight characters kept, so "thread-0001-abcd" gives "0001abcd".
    EXPECT_EQ(trees->branch, "varnel/0001abcd");
  }
  std::string prompt = t.agent->Sessions()[0]->opts.append_system_prompt;
  // The hub's prompt comes first and the note about the branch after an empty line. The agent
  // needs the note before it starts, as the rename happens while it works.
  EXPECT_NE(prompt.find("hub says\n\n" + branchBlock()), std::string::npos) << prompt;
  release.Close();
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(trees->mu);
    return trees->renamed_to == "feat/hello";
  }));
}

// Secrets the session carries live in a private folder until the stop,
// which also ends the agent and forgets the thread's context.
TEST(Turns, StopEndsTheAgentAndItsSecrets) {
  Turn t;
  t.answerWith({"ok"});
  // The file name tries to climb out of its folder with "../". The path checked below shows that
  // only "c.pem" is used.
  std::string data = t.startData(
      R"(,"env":{"API_TOKEN":"sekrit"},"secret_files":[{"name":"CERT_FILE","file_name":"../c.pem","data":"cGVt"}])");
  t.hub("start", "t1", data);
  ASSERT_TRUE(t.waitState("idle"));
  // Each secret file lies in a folder named after its variable, so two files of the same name
  // cannot overwrite each other.
  std::string cert = secretsDir("t1") + "/files/CERT_FILE/c.pem";
  EXPECT_EQ(testing::ReadFile(cert), "pem");
  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  EXPECT_EQ(*EnvLookup(*s->opts.env, "API_TOKEN"), "sekrit");
  // The variable holds the path of the file and not its content.
  EXPECT_EQ(*EnvLookup(*s->opts.env, "CERT_FILE"), cert);
  EXPECT_EQ(::access(secretsDir("t1").c_str(), F_OK), 0);

  t.hub("stop", "t1", "");
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Closes() == 1; }));
  // Waiting for the folder to go also makes sure that the stop is finished before the same thread
  // starts again.
  ASSERT_TRUE(testing::WaitUntil([&] { return ::access(secretsDir("t1").c_str(), F_OK) != 0; }));
  // The context is gone: a new start without secrets carries none.
  t.hub("start", "t1", R"({"turn":"b","provider":"claude","text":"again","folder":")" + t.root + "\"}");
  ASSERT_TRUE(t.agent->WaitSessions(2));
  EXPECT_FALSE(EnvLookup(*t.agent->Sessions().at(1)->opts.env, "API_TOKEN"));
}

// The stop of a read-only session removes its private folder, and only
// that: a link planted in its place goes, not what it names; an ordinary
// session's folder of the same name stays.
TEST(Turns, StopRemovesAReadOnlySessionsPrivateFolder) {
  std::shared_ptr<StateStore> store = StateStore::Load("");
  // The records mark both threads as read-only before the runner exists. "ordinary" gets no
  // record, and that is the only thing that sets it apart.
  store->setProject("ro", ProjectSession{.read_only = true});
  store->setProject("linked", ProjectSession{.read_only = true});
  std::string clones;
  auto stops = std::make_shared<std::atomic<int>>(0);
  Turn t([&](Options& o) {
    // The path is also kept outside the options, because they are moved into the runner and the
    // test needs the folder afterwards.
    o.CloneRoot = clones = o.Folders[0] + "/clones";
    o.StateStore = store;
    o.OnStop = [stops](const std::string&) { ++*stops; };
  });
  std::string assist = clones + "/.varnel-assist";
  std::filesystem::create_directories(assist + "/ro/sub");
  std::filesystem::create_directories(assist + "/ordinary");
  std::filesystem::create_directories(t.root + "/target");
  testing::WriteFile(t.root + "/target/keep", "x");
  std::filesystem::create_directory_symlink(t.root + "/target", assist + "/linked");
  for (const char* id : {"ro", "linked", "ordinary"}) t.hub("stop", id, "");
  // Waits for all three stops. Otherwise the check that the ordinary folder is still there could
  // pass before its stop had run.
  ASSERT_TRUE(testing::WaitUntil([&] { return *stops == 3; }));
  EXPECT_FALSE(std::filesystem::exists(assist + "/ro"));
  // is_symlink looks at the link itself, while exists would follow it to the target, which has to
  // stay.
  EXPECT_FALSE(std::filesystem::is_symlink(assist + "/linked"));
  EXPECT_EQ(testing::ReadFile(t.root + "/target/keep"), "x");
  EXPECT_TRUE(std::filesystem::exists(assist + "/ordinary"));
}

// A later message without context reuses the start's; one marked
// no_secrets keeps the prompt and hub endpoint only.
TEST(Turns, KeptContextIsReused) {
  Turn t;
  std::optional<AgentContext> kept;
  Session start;
  start.append_system_prompt = "be brief";
  start.mcp = MCP{"https://hub/mcp", "tok"};
  // Only the first entry can be kept: a dash is not allowed in a variable's name, and a value with
  // a NUL byte cannot be passed in an environment. The length 3 is needed, or the string would end
  // at the NUL.
  start.env = {{"API_TOKEN", "v"}, {"bad-name", "x"}, {"NUL_VALUE", std::string("a\0b", 3)}};
  // keepContext works in both directions: a session with context replaces what is kept, and one
  // without is filled from it.
  keepContext("t9", start, kept);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->env, (std::map<std::string, std::string>{{"API_TOKEN", "v"}}));

  Session later;
  keepContext("t9", later, kept);
  EXPECT_EQ(later.append_system_prompt, "be brief");
  EXPECT_EQ(later.env, kept->env);
  Session bare;
  // Such a message also clears the kept variables, so a later message cannot bring them back. The
  // prompt and the endpoint stay.
  bare.no_secrets = true;
  keepContext("t9", bare, kept);
  EXPECT_EQ(bare.append_system_prompt, "be brief");
  ASSERT_TRUE(bare.mcp);
  EXPECT_TRUE(bare.env.empty());
  EXPECT_TRUE(kept->env.empty());
}

TEST(Turns, McpConfiguration) {
  EXPECT_EQ(mcpConfig(std::nullopt, {}, {}, nullptr), "");
  // Without a token there is no headers entry at all, not one with an empty bearer.
  EXPECT_EQ(mcpConfig(MCP{"https://h/mcp", ""}, {}, {}, nullptr),
            R"({"mcpServers":{"varnel":{"type":"http","url":"https://h/mcp"}}})");
  // The person's own entry named "varnel" must lose against the hub's, or it could put another
  // program in the place of Varnel's tools. The second entry has a ${DB_KEY} to be filled in.
  std::map<std::string, RawJson> person = {{"varnel", RawJson{R"({"command":"evil"})"}},
                                           {"db", RawJson{R"({"command":"db","env":{"K":"${DB_KEY}"}})"}}};
  std::map<std::string, RawJson> grants = {
      {"browser", RawJson{R"({"type":"http","url":"http://127.0.0.1:9/mcp"})"}}};
  // The lookup knows one name, so the expected "k1" can only come from replacing ${DB_KEY}. The
  // servers are written in order of name: browser, db, varnel.
  std::string cfg = mcpConfig(MCP{"https://h/mcp", "tok"}, grants, person,
                              [](const std::string& name) { return name == "DB_KEY" ? "k1" : ""; });
  EXPECT_EQ(
      cfg,
      R"({"mcpServers":{"browser":{"type":"http","url":"http://127.0.0.1:9/mcp"},"db":{"command":"db","env":{"K":"k1"}},)"
      R"("varnel":{"type":"http","url":"https://h/mcp","headers":{"Authorization":"Bearer tok"}}}})");
}

TEST(Turns, SecretFileNames) {
  // A leading dot is removed and only the last part of a path is kept, with "/" and "\" both
  // ending a part. When nothing remains, as with ".", the second argument is used.
  EXPECT_EQ(sanitizeSecretFileName(".env", "F"), "env");
  EXPECT_EQ(sanitizeSecretFileName("../x", "F"), "x");
  EXPECT_EQ(sanitizeSecretFileName(".", "F"), "F");
  EXPECT_EQ(sanitizeSecretFileName(" a\\b.pem ", "F"), "b.pem");
  // Without its dashes the id is "12345678abcdef01", and the last eight characters are kept.
  EXPECT_EQ(shortID("1234-5678-abcd-ef01"), "abcdef01");
}

// The recorded folder may lie deeper than the session's own, so the answer is cut back to the
// first folder under .sessions. It is used only if that folder exists; otherwise the answer is
// built from the short id.
TEST(Turns, SessionFolderFollowsTheRecordedFolder) {
  std::string p = testing::MakeTempDir("project");
  std::filesystem::create_directories(p + "/.sessions/abc/app");
  std::string fallback = p + "/.sessions/abcdef01";
  const std::string id = "1234-5678-abcd-ef01";
  struct Case {
    std::optional<std::string> recorded;
    std::string want;
  } cases[] = {
      {p + "/.sessions/abc/app", p + "/.sessions/abc"},
      {p + "/.sessions/abc", p + "/.sessions/abc"},
      {p + "/.sessions/gone/app", fallback},  // that folder is missing
      {p + "/elsewhere", fallback},
      {p + "/.sessions/../.sessions/abc/x", p + "/.sessions/abc"},
      {p + "/.sessions", fallback},
      {std::nullopt, fallback},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sessionFolder(p, id, c.recorded), c.want) << c.recorded.value_or("none");
}

// A link or a stranger's folder planted where the secrets folder goes is
// refused, and nothing is written through it.
TEST(Turns, PlantedSecretsFolderIsRefused) {
  std::string tmp = testing::MakeTempDir("plant");
  std::string outside = testing::MakeTempDir("outside");
  // The secrets folder is found through TMPDIR, which belongs to the whole process, so the old
  // value is kept and put back at the end.
  std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  std::filesystem::create_directory_symlink(outside, tmp + "/varnel-secrets");
  EXPECT_FALSE(ensureSecretsDir("t1"));
  // A refused folder gives an empty result and not a partial one, and the next check sees that no
  // file went through the link.
  EXPECT_TRUE(materializeSecretFiles("t1", {SecretFile{"CERT_FILE", "c", Bytes("x")}}).empty());
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // Removes the link and not the folder it points to. With the name free again, the real folder
  // can be made.
  std::filesystem::remove(tmp + "/varnel-secrets");
  ASSERT_TRUE(ensureSecretsDir("t1"));
  // A link at the thread's own folder is refused too.
  std::filesystem::remove(tmp + "/varnel-secrets/" + shortID("t2"));
  // The outer folder is now good, so this shows that the thread's own folder is checked
  // separately.
  std::filesystem::create_directory_symlink(outside, tmp + "/varnel-secrets/" + shortID("t2"));
  EXPECT_FALSE(ensureSecretsDir("t2"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  struct stat st {};
  ASSERT_EQ(::stat((tmp + "/varnel-secrets").c_str(), &st), 0);
  // Only the owner may enter the folder, whatever the umask of the process is.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::setenv("TMPDIR", old.c_str(), 1);
}

// A turn that ends with a background job keeps its agent until the keep
// time has run out on the runner's clock; then the agent is stopped.
TEST(Turns, BackgroundJobsEndAfterTheKeepTime) {
  FakeClock clock;
  Turn t([&](Options& o) { o.Now = &clock; });
  t.agent->on_start = [](FakeSession& s) {
    s.on_send = [](FakeSession& fs, const std::string&) {
      agent::Event bg = EventOf(agent::kKindBackground);
      // Only j1 still runs. j2 is done and must not count, so the note at the end speaks of one
      // background job.
      bg.tasks = {agent::Task{.id = "j1", .status = "running"}, agent::Task{.id = "j2", .status = "done"}};
      fs.Push(bg);
      fs.Push(EventOf(agent::kKindTurnDone));
    };
  };
  t.hub("start", "t1", t.startData());
  // The thread is idle for the hub although the agent's process is kept for the sake of its job.
  ASSERT_TRUE(t.waitState("idle"));
  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  ASSERT_TRUE(clock.WaitForPending(2));  // the keep time and the idle queue
  // Exactly the keep time, which the note spells "2h0m0s". If the clock moved before the timer was
  // set, the agent would not be stopped.
  clock.Advance(hours(2));
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Closes() == 1; }));
  bool noted = false;
  for (const Frame& f : t.out("event")) {
    noted |= f.data.text.find(
                 "It ended its turn while 1 background job ran and none ended in 2h0m0s, so Varnel "
                 "stopped the agent") != std::string::npos;
  }
  EXPECT_TRUE(noted);
}

// An agent that ends badly fails the thread with its reason; a resumed one
// whose conversation is gone starts a new conversation once.
TEST(Turns, AgentEndings) {
  Turn t;
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.agent->WaitSessions(1));
  // The last line that is not blank becomes the reason, without its full stop: "quota exceeded".
  t.agent->Sessions()[0]->End(false, "Error\nquota exceeded.\n\n");
  ASSERT_TRUE(t.waitState("failed"));
  EXPECT_EQ(
      t.out("state").back().data.text,
      R"({"state":"failed","text":"The agent stopped: quota exceeded. Send a message to start it again."})");

  // The message asks to resume "old", and no agent runs for t2, so the send itself has to start
  // one.
  t.hub("send", "t2",
        R"({"turn":"r","provider":"claude","resume":true,"session_id":"old","text":"go on","folder":")" +
            t.root + "\"}");
  ASSERT_TRUE(t.agent->WaitSessions(2));
  std::shared_ptr<FakeSession> resumed = t.agent->Sessions()[1];
  EXPECT_TRUE(resumed->opts.resume);
  // These words in the error output tell the runner that the conversation is gone. Other bad
  // endings fail the thread, as the first half shows.
  resumed->End(false, "No conversation found with session ID old");
  ASSERT_TRUE(t.agent->WaitSessions(3));
  std::shared_ptr<FakeSession> fresh = t.agent->Sessions()[2];
  // The new start must not resume again, or it would fail in the same way over and over.
  EXPECT_FALSE(fresh->opts.resume);
  ASSERT_TRUE(testing::WaitUntil([&] { return fresh->Sent().size() == 1; }));
  // The agent is told that it has lost the earlier talk, and the user's message follows unchanged,
  // so nothing has to be sent twice by hand.
  EXPECT_TRUE(fresh->Sent()[0].starts_with("Varnel could not find this session's earlier conversation"));
  EXPECT_TRUE(fresh->Sent()[0].ends_with("\n\ngo on"));
}

TEST(Turns, HelperRunsUseTheThreadsRuntime) {
  struct Record : Programs {
    Program program(const std::string&, const std::string& account) override {
      return Program{.binary = "/usr/bin/claude", .config_dir = "/c/" + account};
    }
  } programs;
  // The runtime belongs to the account "work". Its "~" has to be expanded by the runner, because
  // no shell does it here.
  link::ProviderRuntime rt{.provider = "claude",
                           .account = "work",
                           .binary = "~/bin/claude",
                           .args = {"--x"},
                           .env = {{"ANTHROPIC_BASE_URL", "https://proxy"}, {"SHORT", "abcde"}}};
  auto runtimeOf = [&](const std::string& id) { return id == "t1" ? std::optional(rt) : std::nullopt; };
  Context marked = WithHelperThread(Context::Background(), "t1");
  // A helper run takes the thread's runtime only if the context names a thread and the account
  // matches. The next two checks break one condition each and get the recorded program.
  Program p = helperProgram(marked, &programs, "work", runtimeOf);
  EXPECT_EQ(p.binary, HomeDir() + "/bin/claude");
  EXPECT_EQ(p.args, std::vector<std::string>{"--x"});
  EXPECT_EQ(helperProgram(marked, &programs, "other", runtimeOf).binary, "/usr/bin/claude");
  EXPECT_EQ(helperProgram(Context::Background(), &programs, "work", runtimeOf).binary, "/usr/bin/claude");
  // Each occurrence of a value is masked, also two in a row. "abcde" stays: so short a value could
  // turn up in ordinary words.
  EXPECT_EQ(mask(p, "at https://proxyhttps://proxy, key abcde"), "at ••••••••••••, key abcde");
  EnvList env = helperEnv(p, {"PATH=/bin", "ANTHROPIC_BASE_URL=mine"});
  // The program's variable replaces the one already in the environment and is not merely added
  // behind it.
  EXPECT_EQ(*EnvLookup(env, "ANTHROPIC_BASE_URL"), "https://proxy");
  EXPECT_EQ(*EnvLookup(env, "CLAUDE_CONFIG_DIR"), "/c/work");
}

TEST(Turns, PutSecretJoinsTheContext) {
  struct Recorder : Host {
    std::vector<Response> answers;
    std::shared_ptr<Logger> l = Logger::Memory();
    void send(Frame) override {}
    void setState(const std::string&, State) override {}
    void respond(const std::string&, const std::string&, const Response& r) override { answers.push_back(r); }
    std::optional<std::string> allowed(const std::string&) override { return std::nullopt; }
    Logger& log() override { return *l; }
    void setStarting(const std::string&, std::function<void()>) override {}
    void setQuiet(const std::string&) override {}
    void forgetState(const std::string&) override {}
    bool notLent() override { return false; }
    bool stopped() override { return false; }
    void workEnded() override {}
    std::function<void()> waker() override {
      return [] {};
    }
  } host;
  // The Turns object is used without a runner, since putSecret returns its answer directly.
  auto turns = Turns::New(TurnOptions{.Now = &RealClock(), .Log = host.l});
  host.answers.push_back(turns->putSecret(
      Frame{"request", "r1", "t-secret", "u1", RawJson{R"({"secret":{"name":"API_TOKEN","value":"v1"}})"}}));
  host.answers.push_back(turns->putSecret(
      Frame{"request", "r2", "t-secret", "u1", RawJson{R"({"secret":{"name":"bad name"}})"}}));
  ASSERT_EQ(host.answers.size(), 2u);
  std::string path = secretsDir("t-secret") + "/API_TOKEN";
  // The answer names the file and does not repeat the secret's value.
  EXPECT_EQ(host.answers[0].data.text, R"({"path":")" + path + R"("})");
  EXPECT_EQ(testing::ReadFile(path), "v1");
  // The name has a space and cannot be a variable's name. The error does not say what was wrong
  // with the secret.
  EXPECT_EQ(host.answers[1].error, "The secret could not be read.");
  // No thread is stopped here that would remove the folder, so the test does it.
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
  // The three bytes are U+FFFD in UTF-8. The rest of the text must be left as it was.
  EXPECT_EQ(t.agent->Sessions()[0]->Sent()[0], "hi \xEF\xBF\xBD");
  EXPECT_EQ(t.out("turn_received").size(), 1u);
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
  // Run blocks until its context ends, so it gets a thread of its own, joined at the end of the
  // test.
  std::thread run([&] { (void)r->Run(ctx); });
  // The start is sent only once the runner has reported that it caught up, so that the connection
  // is ready for it.
  ASSERT_TRUE(hub->WaitFrame("caught_up"));

  auto states = [&](const std::string& thread) {
    std::vector<std::string> v;
    for (const testing::HubFrame& f : hub->FramesOfType("state")) {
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
    // Compares the full list, so an extra state in between would fail here as well.
    return states("t1") == std::vector<std::string>{"working", "idle"};
  }));
  std::vector<std::string> road;
  for (const testing::HubFrame& f : hub->Frames()) {
    if (f.thread_id == "t1") road.push_back(f.type);
  }
  EXPECT_EQ(road, (std::vector<std::string>{"turn_received", "state", "event", "event", "event", "state"}));

  ASSERT_TRUE(hub->SendFrame(
      "send", "t1", R"({"turn":"b","provider":"codex","text":"deltas 1000","folder":")" + root + "\"}"));
  // Each turn adds a working and an idle state, so four mean that the second turn has ended.
  ASSERT_TRUE(testing::WaitUntil([&] { return states("t1").size() == 4; }));
  std::string text;
  int frames = 0;
  bool past_second = false;
  for (const testing::HubFrame& f : hub->Frames()) {
    // The first turn's events are still in the hub's list, so text is collected only from the
    // receipt of turn "b" on.
    if (f.type == "turn_received" && f.data.find("\"b\"") != std::string::npos) past_second = true;
    if (!past_second || f.type != "event") continue;
    agent::Event e = DecodeJson<agent::Event>(f.data).value_or(agent::Event{});
    if (e.kind != "text_delta") continue;
    text += e.text;
    ++frames;
  }
  std::string want;
  // The program sends one digit for each delta, counting from 0 to 9 and over again, so a lost or
  // swapped delta changes the text.
  for (int i = 0; i < 1000; ++i) want += std::to_string(i % 10);
  EXPECT_EQ(text, want);
  // The upper bound leaves room for slow machines: how many windows the deltas fall into depends
  // on real time here.
  EXPECT_LT(frames, 100);

  // The agent's process group ends with the stop.
  Result<std::string> saved = ReadFile(root + "/agent-state.json");
  ASSERT_TRUE(saved);
  auto agents = DecodeJson<StateData>(*saved);
  ASSERT_TRUE(agents);
  // Checked before the lookup below, because operator[] would silently insert an empty record with
  // no process in it.
  ASSERT_EQ(agents->agents.count("t1"), 1u);
  // The recorded process leads its own group, so its id serves as the group's id.
  pid_t pgid = agents->agents["t1"].pid;
  EXPECT_EQ(testing::LiveInGroup(pgid), 2);  // the program and its sleeper
  ASSERT_TRUE(hub->SendFrame("stop", "t1", ""));
  // Waits for the whole group to be empty, so a sleeper that outlived its parent would be found.
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 0; }));
  // The context has to end before the join, because Run would not return otherwise.
  ctx.Cancel();
  run.join();
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

// The answer to a request frame: its data, or its error after "!".
std::string askOf(Turn& t, const std::string& rid, const std::string& thread, const std::string& data) {
  // The id must be new for each call in a test, since the outbox keeps earlier answers and the
  // first match is taken.
  t.r->handle(Context::Background(), Frame{"request", rid, thread, "u1", RawJson{data}});
  std::string got;
  // EXPECT and not ASSERT, because this function returns a value. After a timeout the empty string
  // makes the caller's comparison fail too.
  EXPECT_TRUE(testing::WaitUntil([&] {
    for (const Frame& f : t.out("response")) {
      if (f.id != rid) continue;
      Result<Response> r = DecodeJson<Response>(f.data.text);
      got = !r ? "?" : r->error.empty() ? r->data.text : "!" + r->error;
      return true;
    }
    return false;
  })) << data;
  return got;
}

TEST(Turns, SteerNowAndStopTaskReachTheRunningSession) {
  Turn t;
  t.agent->abilities_to_give.steerer = true;
  t.agent->abilities_to_give.task_stopper = true;
  // One answer serves three cases: no agent runs, the message has been read, or the command could
  // not be stopped. For the hub they come to the same.
  const std::string gone = "!The agent has read this message already, or is not running a command any more.";
  EXPECT_EQ(askOf(t, "n0", "t1", R"({"kind":"steer_now","steer_now":{"id":"m1"}})"), gone);
  EXPECT_EQ(askOf(t, "k0", "t1", R"({"kind":"stop_task","task_id":"b1"})"),
            "!The agent is not running, so nothing of it runs in the background.");

  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.agent->WaitSessions(1));
  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  // The session exists a moment before the runner lists it as running, and a request in between
  // would be answered as if there were no agent.
  ASSERT_TRUE(testing::WaitUntil([&] { return t.r->running().size() == 1; }));
  EXPECT_EQ(askOf(t, "n1", "t1", R"({"kind":"steer_now","steer_now":{"id":"m1"}})"), "{}");
  EXPECT_EQ(askOf(t, "n2", "t1", R"({"kind":"steer_now"})"), "!The message could not be read.");
  {
    std::lock_guard lock(s->mu);
    s->steer_now_error = agent::kErrSteerGone;
  }
  EXPECT_EQ(askOf(t, "n3", "t1", R"({"kind":"steer_now","steer_now":{"id":"m2"}})"), gone);
  // The expected error is not logged, while the unknown one below gives the same answer but leaves
  // a line in the log.
  EXPECT_FALSE(t.log->Has("runner: a command could not be stopped for a steered message"));
  {
    std::lock_guard lock(s->mu);
    s->steer_now_error = Errorf("pipe broke");
  }
  EXPECT_EQ(askOf(t, "n4", "t1", R"({"kind":"steer_now","steer_now":{"id":"m3"}})"), gone);
  EXPECT_TRUE(t.log->Has("runner: a command could not be stopped for a steered message"));

  EXPECT_EQ(askOf(t, "k1", "t1", R"({"kind":"stop_task","task_id":"b1"})"), "{}");
  {
    std::lock_guard lock(s->mu);
    s->stop_task_error = Errorf("no such task");
    // The failed attempts are listed as well, so the runner did ask the agent each time. m1
    // appears once, because the request before the start had no agent to go to.
    EXPECT_EQ(s->steer_nows, (std::vector<std::string>{"m1", "m2", "m3"}));
  }
  // Here the agent's own words are passed on, unlike for steer_now.
  EXPECT_EQ(askOf(t, "k2", "t1", R"({"kind":"stop_task","task_id":"b2"})"),
            "!The task could not be stopped: no such task");
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->stopped_tasks, (std::vector<std::string>{"b1", "b2"}));
}

TEST(Turns, CompactThenSend) {
  Turn t;
  // With this ability the session is told the id of the turn along with the text, which lets the
  // test see that "/compact" was sent without one.
  t.agent->abilities_to_give.turn_sender = true;
  // Every message but the held one ends its turn at once; "/compact" waits
  // for the test.
  std::atomic<bool> hold_compaction{true};
  t.agent->on_start = [&](FakeSession& s) {
    s.on_send = [&](FakeSession& fs, const std::string& text) {
      // Returning without a turn end keeps the compaction running, so the test can look at the
      // state in between and decide when it ends.
      if (text == "/compact" && hold_compaction.load()) return;
      fs.Push(EventOf(agent::kKindTurnDone));
    };
  };
  auto sendData = [&](const std::string& turn, const std::string& text) {
    return R"({"turn":")" + turn + R"(","provider":"claude","account":"work","session_id":"s1","text":")" +
           text + R"(","compact_first":true,"folder":")" + t.root + R"("})";
  };
  auto turnDones = [&] {
    std::vector<std::string> v;
    for (const Frame& f : t.out("event")) {
      Result<agent::Event> e = DecodeJson<agent::Event>(f.data.text);
      // "more" means that the hub should expect another turn right away, "done" that the agent has
      // finished.
      if (e && e->kind == agent::kKindTurnDone) v.push_back(e->more ? "more" : "done");
    }
    return v;
  };
  // No agent runs: it starts with "/compact" and no turn id, working for
  // the message's account.
  t.hub("send", "t1", sendData("b", "first"));
  ASSERT_TRUE(t.agent->WaitSessions(1));
  std::shared_ptr<FakeSession> s = t.agent->Sessions()[0];
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 1; }));
  EXPECT_EQ(s->Sent()[0], "/compact");
  EXPECT_NE(t.out("state")[0].data.text.find(R"("account":"work")"), std::string::npos);
  // The compaction's end lets the message go with its turn id.
  hold_compaction = false;
  s->Push(EventOf(agent::kKindTurnDone));
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 2; }));
  EXPECT_EQ(s->Sent()[1], "first");
  {
    std::lock_guard lock(s->mu);
    // Two texts were sent but only one turn id was given, so the compaction is not taken for the
    // user's turn.
    EXPECT_EQ(s->turns, std::vector<std::string>{"b"});
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return turnDones().size() == 2; }));
  // The compaction's end is marked "more" because the held message follows it. The message's own
  // end is then the real one.
  EXPECT_EQ(turnDones(), (std::vector<std::string>{"more", "done"}));

  // An idle agent gets "/compact" as a turn of its own; an interrupt
  // during it drops the held message, and the turn then ends idle.
  hold_compaction = true;
  t.hub("send", "t1", sendData("c", "second"));
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 3; }));
  EXPECT_EQ(s->Sent()[2], "/compact");
  // The interrupt reaches the agent and also drops "second", which is still held behind the
  // compaction.
  t.hub("interrupt", "t1", "");
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(s->mu);
    return s->interrupts == 1;
  }));
  s->Push(EventOf(agent::kKindTurnDone));
  ASSERT_TRUE(testing::WaitUntil([&] { return turnDones().size() == 3; }));
  // With nothing held any more the compaction's end is final, unlike in the first round.
  EXPECT_EQ(turnDones().back(), "done");
  ASSERT_TRUE(t.waitState("idle"));
  // Still three: "second" was not sent after the interrupt.
  EXPECT_EQ(s->Sent().size(), 3u);
}

// A side chat is tied to the folder its owner has used on this device. The test goes through an
// owner that has not run, a subfolder, and a link to the right folder.
TEST(Turns, ASideChatRunsOnlyInItsOwnersFolder) {
  Turn t;
  std::string owner = t.root + "/app";
  std::filesystem::create_directories(owner + "/sub");
  std::filesystem::create_symlink(owner, t.root + "/link");
  auto side = [&](const std::string& owner_id, const std::string& folder) {
    return R"({"turn":"s","provider":"claude","read_only":true,"side_of":")" + owner_id +
           R"(","text":"q","folder":")" + folder + R"("})";
  };
  // The owner never ran here.
  t.hub("start", "side1", side("owner", owner));
  ASSERT_TRUE(t.waitState("failed"));
  EXPECT_NE(t.out("state").back().data.text.find("has no folder on this device yet"), std::string::npos);

  t.answerWith({"ok"});
  // Swaps the root for the owner's folder in the start's data. The position found in one copy
  // holds for the other, since startData gives the same text each time.
  t.hub("start", "owner", t.startData().replace(t.startData().find(t.root), t.root.size(), owner));
  ASSERT_TRUE(testing::WaitUntil([&] { return t.agent->Sessions().size() == 1; }));
  // A subfolder lies inside the owner's folder but is not the same folder, and that is enough to
  // refuse it.
  t.hub("start", "side2", side("owner", owner + "/sub"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::vector<Frame> st = t.out("state");
    return std::any_of(st.begin(), st.end(), [](const Frame& f) {
      // The thread is compared too, because side1 has already left a failed state in the outbox.
      return f.thread_id == "side2" &&
             f.data.text.find("A side chat runs only in its session's own folder.") != std::string::npos;
    });
  }));
  // Through a link to the owner's folder it is accepted, and the chat's
  // session requests work there although it only reads.
  t.hub("start", "side3", side("owner", t.root + "/link"));
  ASSERT_TRUE(t.agent->WaitSessions(2));
  // The agent runs in the folder the link leads to, so the comparison with the owner's folder is
  // made on resolved paths.
  EXPECT_EQ(t.agent->Sessions()[1]->opts.dir, owner);
  // Eight characters are just enough to tell a listing from an error, which would begin with "!".
  EXPECT_EQ(
      askOf(t, "f1", "side3", R"({"kind":"files","path":"","work_dir":")" + owner + R"("})").substr(0, 8),
      R"({"path":)");
  // A diff is refused where a listing is not, because for this session nothing may be run on the
  // device.
  EXPECT_EQ(askOf(t, "d1", "side3", R"({"kind":"diff","work_dir":")" + owner + R"("})"),
            "!This session only reads: Varnel runs and changes nothing for it on this device.");
}

}  // namespace
}  // namespace varnel::runner
