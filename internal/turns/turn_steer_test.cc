#include "internal/turns/turns.h"

#include <gtest/gtest.h>

#include "internal/turns/turn_fixture_test.h"

namespace varnel::runner {
namespace {

// A queued steer reaches a steering agent and is answered by what the agent
// said; an agent kind that does not steer, or a message without text, is
// refused.
TEST(Turns, QueuedSteersAreAnswered) {
  Turn t;
  t.agent->abilities_to_give.steerer = true;
  t.agent->steers = true;
  t.agent->on_start = [](FakeSession& s) {
    s.on_send = [](FakeSession& fs, const std::string&) { fs.Push(Delta("working on it")); };
  };
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.agent->WaitSessions(1));
  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  ASSERT_TRUE(testing::WaitUntil([&] { return !s->Sent().empty(); }));
  int n = 0;
  // Steers the text and gives the answer's data, or its error after "!".
  auto steer = [&](const std::string& steer_record) {
    return askOf(t, "r" + std::to_string(++n), "t1", R"({"kind":"steer","steer":)" + steer_record + "}");
  };
  auto set = [&](std::optional<Error> err, bool waits) {
    std::lock_guard lock(s->mu);
    s->steer_error = std::move(err);
    s->steer_waits = waits;
  };
  EXPECT_EQ(steer(R"({"id":"m1","text":"also this"})"), R"({"outcome":"taken"})");
  set(std::nullopt, true);
  EXPECT_EQ(steer(R"({"id":"m2","text":"and this"})"), R"({"outcome":"taken","after_tool":true})");
  set(agent::kErrTurnClosed, false);
  EXPECT_EQ(steer(R"({"id":"m3","text":"x"})"),
            "!The agent cannot take a message at this moment. Queue it, or try again.");
  EXPECT_TRUE(t.log->Has("runner: the agent cannot be steered now"));
  EXPECT_EQ(steer(R"({"id":"m4","text":""})"), "!The message could not be read.");
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->steers, (std::vector<std::string>{"m1:also this", "m2:and this", "m3:x"}));
  }
  // Once the turn has ended, the hub is told to send the message normally.
  s->Push(EventOf(agent::kKindTurnDone));
  ASSERT_TRUE(t.waitState("idle"));
  set(agent::kErrNoTurn, false);
  EXPECT_EQ(steer(R"({"id":"m5","text":"late"})"), R"({"outcome":"no_turn"})");
  t.agent->steers = false;
  EXPECT_EQ(steer(R"({"id":"m6","text":"y"})"),
            "!This agent cannot take a message while it works. Queue it instead.");

  // An error that leaves it open whether the agent has the message gets no
  // answer at all.
  t.agent->steers = true;
  set(Errorf("pipe broke"), false);
  t.r->handle(Context::Background(), Frame{"request", "rx", "t1", "u1",
                                           RawJson{R"({"kind":"steer","steer":{"id":"m7","text":"z"}})"}});
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return t.log->Has("runner: it is not known whether the agent got a steered message"); }));
  for (const Frame& f : t.out("response")) EXPECT_NE(f.id, "rx");
}

TEST(Turns, SteerNowAndStopTaskReachTheRunningSession) {
  Turn t;
  t.agent->abilities_to_give.steerer = true;
  t.agent->abilities_to_give.task_stopper = true;
  const std::string gone = "!The agent has read this message already, or is not running a command any more.";
  EXPECT_EQ(askOf(t, "n0", "t1", R"({"kind":"steer_now","steer_now":{"id":"m1"}})"), gone);
  EXPECT_EQ(askOf(t, "k0", "t1", R"({"kind":"stop_task","task_id":"b1"})"),
            "!The agent is not running, so nothing of it runs in the background.");

  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.agent->WaitSessions(1));
  std::shared_ptr<FakeSession> s = t.agent->Sessions().at(0);
  // The runner lists the thread as soon as its start command is under way,
  // before the started session is the thread's; the first message goes to
  // the session only once it is.
  ASSERT_TRUE(testing::WaitUntil([&] { return !s->Sent().empty(); }));
  EXPECT_EQ(t.r->runningThreads(), std::vector<std::string>{"t1"});
  EXPECT_EQ(askOf(t, "n1", "t1", R"({"kind":"steer_now","steer_now":{"id":"m1"}})"), "{}");
  EXPECT_EQ(askOf(t, "n2", "t1", R"({"kind":"steer_now"})"), "!The message could not be read.");
  {
    std::lock_guard lock(s->mu);
    s->steer_now_error = agent::kErrSteerGone;
  }
  EXPECT_EQ(askOf(t, "n3", "t1", R"({"kind":"steer_now","steer_now":{"id":"m2"}})"), gone);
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
    EXPECT_EQ(s->steer_nows, (std::vector<std::string>{"m1", "m2", "m3"}));
  }
  EXPECT_EQ(askOf(t, "k2", "t1", R"({"kind":"stop_task","task_id":"b2"})"),
            "!The task could not be stopped: no such task");
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->stopped_tasks, (std::vector<std::string>{"b1", "b2"}));
}

}  // namespace
}  // namespace varnel::runner
