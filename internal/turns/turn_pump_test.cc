#include "internal/turns/turns.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/turns/turn_fixture_test.h"
#include "testing/git_repo.h"

namespace varnel::runner {
namespace {

// Text and thinking deltas of the main agent merge for one window; a
// change of kind, another event or the window's end sends the batch.
TEST(Turns, DeltasMergeOverTheWindow) {
  FakeClock clock;
  Turn t([&](Options& o) { o.Now = &clock; });
  std::string joined;
  t.agent->on_start = [&](FakeSession& s) {
    s.on_send = [&](FakeSession& fs, const std::string&) {
      for (int i = 0; i < 1000; ++i) {
        std::string piece = "δ" + std::to_string(i) + " ";
        joined += piece;
        fs.Push(Delta(piece));
      }
      fs.Push(EventOf(agent::kKindThinking, "hmm"));
      agent::Event sub = Delta("sub");
      sub.parent = "tool-1";
      fs.Push(sub);
      fs.Push(EventOf(agent::kKindThinking, ""));
      fs.Push(Delta("x"));
      fs.Push(Delta("y"));
    };
  };
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(testing::WaitUntil([&] { return t.out("event").size() == 4; }));
  // The last batch waits for its window on the runner's clock.
  ASSERT_TRUE(clock.WaitForPending(2));
  EXPECT_EQ(t.out("event").size(), 4u);
  clock.Advance(milliseconds(50));
  ASSERT_TRUE(testing::WaitUntil([&] { return t.out("event").size() == 5; }));

  std::vector<std::pair<std::string, std::string>> got;
  for (const Frame& f : t.out("event")) {
    agent::Event e = DecodeJson<agent::Event>(f.data.text).value_or(agent::Event{});
    got.emplace_back(e.kind + (e.parent.empty() ? "" : "@" + e.parent), e.text);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"text_delta", joined},
                                                                   {"thinking", "hmm"},
                                                                   {"text_delta@tool-1", "sub"},
                                                                   {"thinking", ""},
                                                                   {"text_delta", "xy"}}));
}

TEST(Turns, ToolOutputIsCutOnACharacter) {
  std::string euros;
  while (euros.size() < 300 * 1024) euros += "\xe2\x82\xac";  // 3 bytes each; 262144 falls inside one
  std::string cut = cutOutput(euros, Turns::kOutputLimit);
  std::string note = fmt::format("\n… ({} more bytes not shown)", euros.size() - Turns::kOutputLimit);
  ASSERT_TRUE(cut.ends_with(note));
  std::string kept = cut.substr(0, cut.size() - note.size());
  EXPECT_EQ(kept.size(), Turns::kOutputLimit - Turns::kOutputLimit % 3);
  EXPECT_EQ(kept, euros.substr(0, kept.size()));
  std::string plain(300000, 'a');
  EXPECT_TRUE(cutOutput(plain, Turns::kOutputLimit).ends_with("\n… (37856 more bytes not shown)"));
  EXPECT_EQ(cutOutput("short", Turns::kOutputLimit), "short");
}

TEST(Turns, ExitReasonsAndPromptJoins) {
  EXPECT_EQ(exitReason("first line\nthe real reason.\n\n  \n"), "the real reason");
  EXPECT_EQ(exitReason("only this line..."), "only this line");
  EXPECT_EQ(exitReason("   "), "no reason given");
  EXPECT_EQ(joinPrompt({"  ", "hub text", branchBlock()}), "hub text\n\n" + branchBlock());
  EXPECT_NE(branchBlock().find("<varnel_branch>"), std::string::npos);
  EXPECT_NE(branchBlock().find("git branch --show-current"), std::string::npos);
}

// A message sent while the turn runs is held: the agent's word that it read
// it in is not forwarded, a steered message's is. On a device no longer
// lent to the company, a company turn's end drops what is held and stops
// the agent.
TEST(Turns, HeldMessagesAndTheCompanyTurnEnd) {
  Turn t;
  t.agent->on_start = [](FakeSession& s) {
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
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 3; }));
  for (const char* read : {"b", "m9"}) {
    agent::Event e = EventOf(agent::kKindSteered);
    e.request_id = read;
    s->Push(e);
  }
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
  done.more = true;
  s->Push(done);
  ASSERT_TRUE(testing::WaitUntil([&] { return !t.out("turns_dropped").empty(); }));
  EXPECT_EQ(t.out("turns_dropped")[0].data.text, R"({"turns":["c"]})");
  int ends = 0;
  for (const Frame& f : t.out("event")) {
    Result<agent::Event> e = DecodeJson<agent::Event>(f.data.text);
    if (!e || e->kind != agent::kKindTurnDone) continue;
    ++ends;
    EXPECT_FALSE(e->more);  // the turn ends here
  }
  EXPECT_EQ(ends, 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Closes() == 1; }));
  EXPECT_TRUE(t.waitState("idle"));
}

// Once the device no longer works for the company, a company start, message
// or chief turn launches nothing: the hub learns which turn was dropped, and
// the thread fails unless its agent is busy in a turn, which ends by the
// company rule. Other sessions, and company ones once lent again, run.
TEST(Turns, CompanyCommandsAreRefusedOnceTheDeviceIsNotLent) {
  Turn t;
  auto statesOf = [&](const std::string& thread) {
    std::vector<std::string> v;
    for (const Frame& f : t.out("state")) {
      if (f.thread_id == thread) v.push_back(f.data.text);
    }
    return v;
  };
  const std::string refused =
      R"({"state":"failed","text":"This device no longer works for the company, so Varnel starts nothing more )"
      R"(here for the company's agents."})";
  // A company agent busy in its turn while the device is still lent.
  t.hub("start", "busy", t.startData(R"(,"company":true)"));
  ASSERT_TRUE(t.agent->WaitSessions(1));
  std::shared_ptr<FakeSession> s = t.agent->Sessions()[0];
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 1; }));

  t.hub("company_device", "", R"({"lent":false})");
  for (const char* type : {"start", "send", "chief_turn_start"}) {
    SCOPED_TRACE(type);
    t.hub(type, type, t.startData(R"(,"company":true)"));
    ASSERT_TRUE(testing::WaitUntil([&] { return !statesOf(type).empty(); }));
    EXPECT_EQ(statesOf(type), std::vector<std::string>{refused});
  }
  t.hub("send", "busy",
        R"({"turn":"b","provider":"claude","company":true,"text":"more","folder":")" + t.root + "\"}");
  ASSERT_TRUE(testing::WaitUntil([&] { return t.out("turns_dropped").size() == 4; }));
  std::vector<std::pair<std::string, std::string>> dropped;
  for (const Frame& f : t.out("turns_dropped")) dropped.emplace_back(f.thread_id, f.data.text);
  EXPECT_EQ(dropped,
            (std::vector<std::pair<std::string, std::string>>{{"start", R"({"turns":["a"]})"},
                                                              {"send", R"({"turns":["a"]})"},
                                                              {"chief_turn_start", R"({"turns":["a"]})"},
                                                              {"busy", R"({"turns":["b"]})"}}));
  // The busy agent got nothing more and its thread kept its state.
  EXPECT_EQ(t.agent->Sessions().size(), 1u);
  EXPECT_EQ(s->Sent().size(), 1u);
  EXPECT_EQ(statesOf("busy").size(), 1u);
  EXPECT_TRUE(t.log->Has("runner: refused a company turn: this device no longer works for the company"));

  // A session that is not the company's runs whatever the mark says, and a
  // company one runs again once the device is lent again.
  t.hub("start", "own", t.startData());
  ASSERT_TRUE(t.agent->WaitSessions(2));
  t.hub("company_device", "", R"({"lent":true})");
  t.hub("start", "again", t.startData(R"(,"company":true)"));
  ASSERT_TRUE(t.agent->WaitSessions(3));
}

// The idle state names the branch of every repository of a project
// session, the session's own folder under the empty name.
TEST(Turns, IdleNamesTheBranchOfEveryRepository) {
  const std::string own = testing::MakeRepo("own"), web = testing::MakeRepo("web");
  testing::Sh(web, "git switch --quiet -c topic");
  Turn t([&](Options& o) { o.Folders.push_back(own); });
  t.answerWith({});
  ProjectSession p;
  p.repos = std::map<std::string, std::string>{{"web", web}};
  t.r->options().StateStore->setProject("t1", p);
  t.hub("start", "t1",
        R"({"turn":"a","provider":"claude","mode":"auto","text":"hello","folder":")" + realOf(own) + "\"}");
  ASSERT_TRUE(t.waitState("idle"));
  EXPECT_EQ(t.out("state").back().data.text, R"({"state":"idle","ran_on":{"":"main","web":"topic"}})");
}

// A turn that ends with a background job keeps its agent until the keep
// time has run out on the runner's clock; then the agent is stopped.
TEST(Turns, BackgroundJobsEndAfterTheKeepTime) {
  FakeClock clock;
  Turn t([&](Options& o) { o.Now = &clock; });
  t.agent->on_start = [](FakeSession& s) {
    s.on_send = [](FakeSession& fs, const std::string&) {
      agent::Event bg = EventOf(agent::kKindBackground);
      bg.tasks = {agent::Task{.id = "j1", .status = "running"}, agent::Task{.id = "j2", .status = "done"}};
      fs.Push(bg);
      fs.Push(EventOf(agent::kKindTurnDone));
    };
  };
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.waitState("idle"));
  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  ASSERT_TRUE(clock.WaitForPending(2));  // the keep time and the idle queue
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
  t.agent->Sessions()[0]->End(false, "Error\nquota exceeded.\n\n");
  ASSERT_TRUE(t.waitState("failed"));
  EXPECT_EQ(
      t.out("state").back().data.text,
      R"({"state":"failed","text":"The agent stopped: quota exceeded. Send a message to start it again."})");

  t.hub("send", "t2",
        R"({"turn":"r","provider":"claude","resume":true,"session_id":"old","text":"go on","folder":")" +
            t.root + "\"}");
  ASSERT_TRUE(t.agent->WaitSessions(2));
  std::shared_ptr<FakeSession> resumed = t.agent->Sessions()[1];
  EXPECT_TRUE(resumed->opts.resume);
  resumed->End(false, "No conversation found with session ID old");
  ASSERT_TRUE(t.agent->WaitSessions(3));
  std::shared_ptr<FakeSession> fresh = t.agent->Sessions()[2];
  EXPECT_FALSE(fresh->opts.resume);
  ASSERT_TRUE(testing::WaitUntil([&] { return fresh->Sent().size() == 1; }));
  EXPECT_TRUE(fresh->Sent()[0].starts_with("Varnel could not find this session's earlier conversation"));
  EXPECT_TRUE(fresh->Sent()[0].ends_with("\n\ngo on"));
}

// An idle agent's pump holds no thread: three idle threads' pumps share one
// waiter (beside it, at most the clock's timer thread, which the process
// starts at its first timer), and a message to one of them runs its pump
// again.
TEST(Turns, IdleAgentsShareOneWaiter) {
  Turn t;
  t.answerWith({"hi"});
  auto threads = [&] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator()) -
           t.r->queueWorkers();
  };
  auto idleOf = [&](const std::string& id) {
    int n = 0;
    for (const Frame& f : t.out("state"))
      if (f.thread_id == id && f.data.text.find(R"("state":"idle")") != std::string::npos) ++n;
    return n;
  };
  auto deltasOf = [&](const std::string& id) {
    int n = 0;
    for (const Frame& f : t.out("event"))
      if (f.thread_id == id && kindOf(f) == agent::kKindTextDelta) ++n;
    return n;
  };
  const auto before = threads();
  for (const char* id : {"a", "b", "c"}) t.hub("start", id, t.startData());
  ASSERT_TRUE(testing::WaitUntil([&] { return idleOf("a") == 1 && idleOf("b") == 1 && idleOf("c") == 1; }));
  EXPECT_TRUE(testing::WaitUntil([&] { return threads() - before <= 2; })) << threads() - before;
  t.hub("send", "b", R"({"turn":"b2","provider":"claude","text":"more","folder":")" + t.root + "\"}");
  ASSERT_TRUE(testing::WaitUntil([&] { return idleOf("b") == 2; }));
  EXPECT_EQ(deltasOf("b"), 2);
  EXPECT_EQ(deltasOf("a"), 1);
  EXPECT_TRUE(testing::WaitUntil([&] { return threads() - before <= 2; })) << threads() - before;
}

}  // namespace
}  // namespace varnel::runner
