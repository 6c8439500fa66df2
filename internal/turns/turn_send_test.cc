#include "internal/turns/turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "internal/accounts/accounts.h"
#include "internal/turns/turn_fixture_test.h"

namespace varnel::runner {
namespace {

TEST(Turns, CompactThenSend) {
  Turn t;
  t.agent->abilities_to_give.turn_sender = true;
  // Every message but the held one ends its turn at once; "/compact" waits
  // for the test.
  std::atomic<bool> hold_compaction{true};
  t.agent->on_start = [&](FakeSession& s) {
    s.on_send = [&](FakeSession& fs, const std::string& text) {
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
      if (e && e->kind == agent::kKindTurnDone) v.push_back(e->more ? "more" : "done");
    }
    return v;
  };
  // No agent runs: it starts with "/compact" and no turn id; the message
  // names its account, so the working state names none.
  t.hub("send", "t1", sendData("b", "first"));
  ASSERT_TRUE(t.agent->WaitSessions(1));
  std::shared_ptr<FakeSession> s = t.agent->Sessions()[0];
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 1; }));
  EXPECT_EQ(s->Sent()[0], "/compact");
  EXPECT_EQ(t.out("state")[0].data.text, R"({"state":"working"})");
  // The compaction's end lets the message go with its turn id.
  hold_compaction = false;
  s->Push(EventOf(agent::kKindTurnDone));
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 2; }));
  EXPECT_EQ(s->Sent()[1], "first");
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->turns, std::vector<std::string>{"b"});
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return turnDones().size() == 2; }));
  EXPECT_EQ(turnDones(), (std::vector<std::string>{"more", "done"}));
  // The turn's end reaches the hub a moment before the thread is idle.
  ASSERT_TRUE(testing::WaitUntil([&] { return !t.r->options().Sessions->isBusy("t1"); }));

  // An idle agent gets "/compact" as a turn of its own; an interrupt
  // during it drops the held message, and the turn then ends idle.
  hold_compaction = true;
  t.hub("send", "t1", sendData("c", "second"));
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 3; }));
  EXPECT_EQ(s->Sent()[2], "/compact");
  t.hub("interrupt", "t1", "");
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(s->mu);
    return s->interrupts == 1;
  }));
  s->Push(EventOf(agent::kKindTurnDone));
  ASSERT_TRUE(testing::WaitUntil([&] { return turnDones().size() == 3; }));
  EXPECT_EQ(turnDones().back(), "done");
  ASSERT_TRUE(t.waitState("idle"));
  EXPECT_EQ(s->Sent().size(), 3u);
}

// An agent that ends while compacting takes the held message with it: after
// a restart during the compaction the next agent gets only its own message,
// and an agent that ends by itself reports that it ended while compacting.
TEST(Turns, TheHeldMessageEndsWithTheCompactingAgent) {
  Turn t;
  t.agent->abilities_to_give.turn_sender = true;
  t.agent->on_start = [](FakeSession& s) {
    s.on_send = [](FakeSession& fs, const std::string& text) {
      if (text != "/compact") fs.Push(EventOf(agent::kKindTurnDone));
    };
  };
  auto message = [&](const std::string& turn, const std::string& text, bool compact) {
    return R"({"turn":")" + turn + R"(","provider":"claude","session_id":"s1","text":")" + text + "\"" +
           (compact ? R"(,"compact_first":true)" : "") + R"(,"folder":")" + t.root + R"("})";
  };
  auto idles = [&] {
    std::vector<Frame> v = t.out("state");
    return std::count_if(v.begin(), v.end(),
                         [](const Frame& f) { return f.data.text.starts_with(R"({"state":"idle")"); });
  };
  t.hub("send", "t1", message("b", "first", true));
  ASSERT_TRUE(t.agent->WaitSessions(1));
  std::shared_ptr<FakeSession> old = t.agent->Sessions()[0];
  ASSERT_TRUE(testing::WaitUntil([&] { return old->Sent() == std::vector<std::string>{"/compact"}; }));
  t.hub("restart", "t1", "");
  ASSERT_TRUE(testing::WaitUntil([&] { return idles() == 1; }));

  t.hub("send", "t1", message("c", "again", false));
  ASSERT_TRUE(t.agent->WaitSessions(2));
  std::shared_ptr<FakeSession> s = t.agent->Sessions()[1];
  ASSERT_TRUE(testing::WaitUntil([&] { return idles() == 2; }));
  EXPECT_EQ(s->Sent(), std::vector<std::string>{"again"});

  t.hub("send", "t1", message("d", "third", true));
  ASSERT_TRUE(testing::WaitUntil([&] { return s->Sent().size() == 2; }));
  EXPECT_EQ(s->Sent()[1], "/compact");
  s->End(true);
  ASSERT_TRUE(t.waitState("failed"));
  EXPECT_EQ(
      t.out("state").back().data.text,
      R"({"state":"failed","text":"The agent stopped: it ended while compacting. Send a message to start it again."})");
  Result<agent::Event> exited = DecodeJson<agent::Event>(t.out("event").back().data.text);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->kind, agent::kKindExited);
  EXPECT_FALSE(exited->ok);
  EXPECT_EQ(exited->text, "it ended while compacting");
}

// An agent that ends before it took its first message fails its thread
// once, with the reason its end gave when it gave one.
TEST(Turns, AnAgentThatEndsBeforeItsFirstMessageFailsOnce) {
  struct Case {
    bool compact_first;
    bool ok;
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {true, true, "", "The agent stopped: it ended while compacting. Send a message to start it again."},
      {false, false, "exit status 1\nno credit left.",
       "The agent stopped: no credit left. Send a message to start it again."},
      {false, true, "", "The agent stopped before it got the message. Send it again to restart it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Turn t;
    t.agent->abilities_to_give.turn_sender = true;
    t.agent->on_start = [&c](FakeSession& s) {
      s.refuse_send = true;
      s.End(c.ok, c.text);
    };
    t.hub("send", "t1",
          R"({"turn":"b","provider":"claude","session_id":"s1","text":"hello")" +
              std::string(c.compact_first ? R"(,"compact_first":true)" : "") + R"(,"folder":")" + t.root +
              R"("})");
    ASSERT_TRUE(t.waitState("failed"));
    ASSERT_TRUE(testing::WaitUntil([&] { return t.r->settled(); }));
    std::vector<std::string> failed;
    for (const Frame& f : t.out("state")) {
      if (f.data.text.starts_with(R"({"state":"failed")")) failed.push_back(f.data.text);
    }
    EXPECT_EQ(failed, std::vector<std::string>{R"({"state":"failed","text":")" + c.want + R"("})"});
  }
}

// A message that starts an agent reports the login its session runs on:
// for a resumed conversation with no account named, the login holding its
// transcript; none when the message names its account.
TEST(Turns, AMessageReportsTheLoginItsSessionRunsOn) {
  const std::string id = "5b0c2d9e-0000-4000-8000-000000000001";
  Turn t([&](Options& o) {
    const std::string home = o.Folders[0] + "/home";
    std::filesystem::create_directories(home + "/.claude");
    std::filesystem::create_directories(home + "/.claude-b/projects/-work");
    std::ofstream(home + "/.claude-b/projects/-work/" + id + ".jsonl") << "{}\n";
    o.ProgramRecord =
        std::make_shared<AccountBook>(AccountSetup{.Name = o.Name, .Home = home, .Env = {"HOME=" + home}});
  });
  struct Case {
    std::string thread;
    std::string extra;
    std::string account;
  };
  const Case cases[] = {
      {"resumed", R"(,"resume":true)", R"(,"account":".claude-b")"},
      {"fresh", "", R"(,"account":".claude")"},
      {"named", R"(,"resume":true,"account":"work")", ""},
      {"compacting", R"(,"resume":true,"compact_first":true)", R"(,"account":".claude-b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thread);
    t.hub("send", c.thread,
          R"({"turn":"a","provider":"claude","session_id":")" + id + R"(","text":"go on","folder":")" +
              t.root + "\"" + c.extra + "}");
    std::optional<std::string> first;
    ASSERT_TRUE(testing::WaitUntil([&] {
      for (const Frame& f : t.out("state")) {
        if (f.thread_id == c.thread) {
          first = f.data.text;
          return true;
        }
      }
      return false;
    }));
    EXPECT_EQ(*first, R"({"state":"working")" + c.account + "}");
  }
}

// A live idle agent is caught up with a message's mode and model, an empty
// model or effort included; a switch it refuses is logged, and the next
// message tries again.
TEST(Turns, ALiveSessionCatchesUpOnModeAndModel) {
  Turn t;
  t.answerWith({});
  auto message = [&](const std::string& turn, const std::string& settings) {
    return R"({"turn":")" + turn + R"(","provider":"claude","session_id":"s1","text":"hi","folder":")" +
           t.root + "\"" + settings + "}";
  };
  t.hub("send", "t1", message("a", R"(,"mode":"auto","model":"opus","effort":"high")"));
  ASSERT_TRUE(t.agent->WaitSessions(1));
  std::shared_ptr<FakeSession> s = t.agent->Sessions()[0];
  auto idleAfter = [&](size_t sent) {
    return testing::WaitUntil(
        [&] { return s->Sent().size() == sent && !t.r->options().Sessions->isBusy("t1"); });
  };
  ASSERT_TRUE(idleAfter(1));
  t.hub("send", "t1", message("b", R"(,"mode":"plan")"));
  ASSERT_TRUE(idleAfter(2));
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->modes, std::vector<std::string>{"plan"});
    EXPECT_EQ(s->models, std::vector<std::string>{"/"});
  }
  {
    std::lock_guard lock(s->mu);
    s->switch_error = Error("agent: not now");
  }
  t.hub("send", "t1", message("c", R"(,"mode":"ask","model":"sonnet")"));
  ASSERT_TRUE(idleAfter(3));
  auto logged = [&](const std::string& msg) {
    std::vector<std::string> lines = t.log->Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("level=WARN") != std::string::npos &&
             l.find("msg=\"" + msg + "\"") != std::string::npos && l.find("thread=t1") != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("runner: mode"));
  EXPECT_TRUE(logged("runner: model"));
  {
    std::lock_guard lock(s->mu);
    s->switch_error.reset();
  }
  // The refused switches are tried again; then nothing differs.
  for (const char* turn : {"d", "e"}) t.hub("send", "t1", message(turn, R"(,"mode":"ask","model":"sonnet")"));
  ASSERT_TRUE(idleAfter(5));
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->modes, (std::vector<std::string>{"plan", "ask", "ask"}));
  EXPECT_EQ(s->models, (std::vector<std::string>{"/", "sonnet/", "sonnet/"}));
}

// An agent that ends its turn before handing the message over returns
// leaves the thread idle, not working and busy for ever.
TEST(Turns, ATurnThatEndsAtOnceLeavesTheThreadIdle) {
  Turn t;
  auto idles = [&] {
    std::vector<Frame> v = t.out("state");
    return std::count_if(v.begin(), v.end(),
                         [](const Frame& f) { return f.data.text.starts_with(R"({"state":"idle")"); });
  };
  t.agent->on_start = [&](FakeSession& s) {
    s.on_send = [&](FakeSession& fs, const std::string&) {
      auto before = idles();
      fs.Push(EventOf(agent::kKindTurnDone));
      // The pump ends the turn while the agent still holds the message.
      EXPECT_TRUE(testing::WaitUntil([&] { return idles() > before; }));
    };
  };
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.agent->WaitSessions(1));
  std::shared_ptr<FakeSession> s = t.agent->Sessions()[0];
  ASSERT_TRUE(testing::WaitUntil([&] { return idles() == 1; }));
  t.hub("send", "t1",
        R"({"turn":"b","provider":"claude","session_id":"s1","text":"again","folder":")" + t.root + "\"}");
  // A later command of the thread runs once the message's command is over.
  t.hub("model", "t1", R"({"model":"x"})");
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(s->mu);
    return s->models.size() == 1;
  }));
  EXPECT_TRUE(t.out("state").back().data.text.starts_with(R"({"state":"idle")"))
      << t.out("state").back().data.text;
  EXPECT_FALSE(t.r->options().Sessions->isBusy("t1"));
}

}  // namespace
}  // namespace varnel::runner
