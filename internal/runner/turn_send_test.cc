#include "internal/runner/turns.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/runner/turn_fixture_test.h"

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

}  // namespace
}  // namespace varnel::runner
