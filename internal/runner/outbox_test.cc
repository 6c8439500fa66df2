/*
 * Exercises the outbox through its public methods, mostly by pushing small recognizable frames and
 * comparing what frames() or a recording writer reports. Tests that need a concurrent writer run
 * drain on a thread and stop it by cancelling its context before the join. The last test replays
 * random operations against a plain vector that follows the same trimming rule.
 */
#include "internal/runner/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "testing/support.h"

namespace varnel::runner {
namespace {

// The number lands in the text, so a test can tell which frame survived.
Frame state(int n) {
  return Frame{.type = "state",
               .thread_id = "t",
               .data = RawJson{R"({"state":"working","text":")" + std::to_string(n) + "\"}"}};
}
Frame delta() {
  return Frame{.type = "event", .thread_id = "t", .data = RawJson{R"({"kind":"text_delta","text":"x"})"}};
}
Frame ack(int n) {
  return Frame{
      .type = "turn_received", .thread_id = "t", .data = RawJson{R"({"turn":")" + std::to_string(n) + "\"}"}};
}
// Unlike delta(), each one is distinct, so keeping the wrong delta shows up in a comparison.
Frame numberedDelta(int n) {
  return Frame{.type = "event",
               .thread_id = "t",
               .data = RawJson{R"({"kind":"text_delta","text":")" + std::to_string(n) + "\"}"}};
}
Frame caughtUp() { return Frame{.type = "caught_up", .data = RawJson{"{}"}}; }

// A writer whose first write waits until released, so tests can hold a
// frame "in flight".
struct HeldWriter {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Atomic because the test polls it without taking mu.
  std::atomic<bool> writing{false};
  std::vector<Frame> written;
  Status operator()(const Context&, const Frame& f) {
    std::unique_lock lock(mu);
    // Set before the wait: once a test sees it, drain has already chosen its head frame and let go
    // of the outbox lock.
    writing = true;
    // Waiting gives up mu, which lets Release take it. The flag stays true, so later writes pass
    // straight through.
    cv.wait(lock, [&] { return release; });
    written.push_back(f);
    return OkStatus();
  }
  void Release() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
};

TEST(Outbox, DeltaTest) {
  struct Case {
    std::string type, data;
    bool want;
  };
  // The escaped "text" case guards against matching a kind quoted inside a message, and the
  // "state" case shows that the frame type is tested before the text.
  const Case cases[] = {
      {"event", R"({"kind":"text_delta","text":"a"})", true},
      {"event", R"({"kind":"thinking","text":"a"})", true},
      {"event", R"({"kind":"task_progress"})", true},
      {"event", R"({"kind":"compact","status":"running"})", true},
      {"event", R"({"kind":"compact","status":"done"})", false},
      {"event", R"({"kind":"text","text":"\"kind\":\"text_delta\""})", false},
      {"event", R"({"kind":"tool_call"})", false},
      {"state", R"({"kind":"text_delta"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outbox::isDelta(Frame{.type = c.type, .data = RawJson{c.data}}), c.want) << c.data;
  }
}

TEST(Outbox, FullDropsDeltasButNotTheOneInFlight) {
  Outbox box;
  box.push(delta());  // becomes the head, held in flight below
  // Fills the box exactly to the limit, so no push here trims. Multiples of 3 up to 9999 add 3333
  // deltas behind the head one.
  for (size_t i = 1; i < Outbox::kLimit; ++i) box.push(i % 3 == 0 ? delta() : state(static_cast<int>(i)));
  ASSERT_EQ(box.size(), Outbox::kLimit);

  HeldWriter w;
  ScopedContext ctx(WithCancel(Context::Background()));
  // std::ref is needed because HeldWriter contains a mutex and cannot be copied into the
  // std::function, and the test must release the same object.
  std::thread writer([&] { (void)box.drain(ctx, std::ref(w)); });
  ASSERT_TRUE(testing::WaitUntil([&] { return w.writing.load(); }));

  // This push finds the box full and trims while the head delta is in flight.
  box.push(state(-1));
  std::vector<Frame> left = box.frames();
  size_t deltas = 0;
  for (const Frame& f : left) deltas += Outbox::isDelta(f) ? 1 : 0;
  EXPECT_EQ(deltas, 1u);
  EXPECT_TRUE(Outbox::isDelta(left.front()));
  EXPECT_EQ(left.back().data, state(-1).data);
  // 10000 - 3333 + 1 = 6668: the held delta, 6666 states and the new state. Dropping deltas made
  // enough room, so no state was lost.
  EXPECT_EQ(left.size(), Outbox::kLimit - (Outbox::kLimit - 1) / 3 + 1);

  // Release has to come before the join, or the writer would stay blocked inside its first write.
  // The cancel then ends drain once the queue is empty.
  w.Release();
  ctx.Cancel();
  writer.join();
}

TEST(Outbox, FullOfStatesDropsTheOldest) {
  Outbox box;
  for (size_t i = 0; i < Outbox::kLimit; ++i) box.push(state(static_cast<int>(i)));
  // With no deltas to give up, one push costs exactly one frame, state(0).
  box.push(state(-1));
  std::vector<Frame> left = box.frames();
  ASSERT_EQ(left.size(), Outbox::kLimit);
  EXPECT_EQ(left.front().data, state(1).data);
  EXPECT_EQ(left.back().data, state(-1).data);
}

TEST(Outbox, AcksAndCaughtUpSurviveTrimming) {
  Outbox box(4);
  box.push(ack(1));
  box.push(caughtUp());
  box.push(ack(2));
  box.push(ack(3));
  box.push(state(1));  // every frame protected: nothing goes, the box grows
  ASSERT_EQ(box.size(), 5u);
  // Each push drops the one state present, going from 5 to 4, then appends its own. Trimming
  // removes a single frame per push and does not shrink the box back to 4.
  for (int i = 2; i < 50; ++i) box.push(state(i));
  std::vector<Frame> left = box.frames();
  ASSERT_EQ(left.size(), 5u);
  EXPECT_EQ(left[0].type, "turn_received");
  EXPECT_EQ(left[1].type, "caught_up");
  EXPECT_EQ(left[2].type, "turn_received");
  EXPECT_EQ(left[3].type, "turn_received");
  EXPECT_EQ(left[4].data, state(49).data);
}

TEST(Outbox, FailedWriteKeepsTheHeadForTheNextConnection) {
  Outbox box;
  box.push(state(1));
  box.push(state(2));
  int calls = 0;
  Status st = box.drain(Context::Background(), [&](const Context&, const Frame&) -> Status {
    ++calls;
    return Failf("broken pipe");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
  // One call shows that drain returns on the first error instead of retrying.
  EXPECT_EQ(calls, 1);

  // Plays the part of a new connection: the mark queues behind the two frames left by the failed
  // write.
  box.mark(caughtUp());
  std::vector<Frame> written;
  ScopedContext ctx(WithCancel(Context::Background()));
  st = box.drain(ctx, [&](const Context&, const Frame& f) -> Status {
    written.push_back(f);
    // Cancelling inside the write does not undo it: the write returns success, the frame is
    // removed, and only the next wait reports the cancellation. That is why the box ends up empty.
    if (f.type == "caught_up") ctx.Cancel();
    return OkStatus();
  });
  EXPECT_TRUE(Is(st.error(), kErrCanceled));
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].data, state(1).data);
  EXPECT_EQ(written[1].data, state(2).data);
  EXPECT_EQ(written[2].type, "caught_up");
  EXPECT_EQ(box.size(), 0u);
}

TEST(Outbox, MarkLeavesOneCaughtUpAtTheEnd) {
  Outbox box;
  box.mark(caughtUp());
  box.push(state(1));
  // The earlier mark sits at the head, before state(1), and must go from there rather than be kept
  // in place.
  box.mark(caughtUp());
  std::vector<Frame> left = box.frames();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].type, "state");
  EXPECT_EQ(left[1].type, "caught_up");
}

TEST(Outbox, DrainWakesForLaterPushes) {
  Outbox box;
  ScopedContext ctx(WithCancel(Context::Background()));
  // Guards got, which the writer thread fills while the test thread polls its size.
  std::mutex mu;
  std::vector<std::string> got;
  std::thread writer([&] {
    (void)box.drain(ctx, [&](const Context&, const Frame& f) -> Status {
      std::lock_guard lock(mu);
      got.push_back(f.data.text);
      return OkStatus();
    });
  });
  // Pushes race with the drain, so some frames may be written at once and others after a wait; the
  // order must hold either way.
  for (int i = 0; i < 100; ++i) box.push(state(i));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return got.size() == 100;
  }));
  ctx.Cancel();
  writer.join();
  // The writer has been joined, so got can be read without the lock.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], state(i).data.text);
}

// A batch that goes out in part leaves the rest at the head, in order.
TEST(Outbox, BatchWrittenInPartKeepsTheRest) {
  Outbox box;
  for (int i = 0; i < 5; ++i) box.push(state(i));
  Status st =
      box.drainBatches(Context::Background(),
                       [&](const Context&, std::span<const Frame* const> frames, size_t& written) -> Status {
                         EXPECT_EQ(frames.size(), 5u);
                         // Reports progress together with an error: states 0 and 1 count as sent,
                         // while 2, 3 and 4 must remain.
                         written = 2;
                         return Failf("broken pipe");
                       });
  ASSERT_FALSE(st);
  std::vector<Frame> left = box.frames();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].data, state(2).data);
  EXPECT_EQ(left[2].data, state(4).data);
}

// Random pushes and marks into a small outbox leave exactly what the rule
// says, checked against the rule written out plainly: drop every delta,
// then the oldest frame that is not an acknowledgement or the caught-up
// mark.
TEST(Outbox, TrimmingMatchesTheRuleOverManyPushes) {
  // A small limit makes trimming happen all through the run.
  constexpr size_t kLimit = 50;
  Outbox box(kLimit);
  std::vector<Frame> model;
  auto kept = [](const Frame& f) { return f.type == "turn_received" || f.type == "caught_up"; };
  auto modelPush = [&](Frame f) {
    if (model.size() >= kLimit) {
      std::erase_if(model, [](const Frame& g) { return Outbox::isDelta(g); });
      // Checked again because dropping deltas may already have made room, in which case no other
      // frame goes.
      if (model.size() >= kLimit) {
        auto it = std::find_if(model.begin(), model.end(), [&](const Frame& g) { return !kept(g); });
        // When every frame is protected nothing is erased and the model grows, as the box does.
        if (it != model.end()) model.erase(it);
      }
    }
    model.push_back(std::move(f));
  };
  // A fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 rnd(11);
  for (int i = 0; i < 20000; ++i) {
    int pick = static_cast<int>(rnd() % 100);
    if (pick == 0) {
      // Old marks leave before the size check in modelPush, matching mark, where the freed slot
      // can spare another frame.
      std::erase_if(model, [](const Frame& f) { return f.type == "caught_up"; });
      modelPush(caughtUp());
      box.mark(caughtUp());
      continue;
    }
    // Out of 100 picks, 1 is a mark, 39 are deltas, 3 are acks and 57 are states. Some 600 acks
    // over the run far exceed the limit of 50, so the box also works beyond it, and tombstones
    // behind an ack at the head can go only through compaction.
    Frame f = pick < 40 ? numberedDelta(i) : pick < 43 ? ack(i) : state(i);
    box.push(f);
    modelPush(std::move(f));
  }
  std::vector<Frame> left = box.frames();
  // Sizes are asserted first because the loop indexes both vectors together.
  ASSERT_EQ(left.size(), model.size());
  ASSERT_EQ(box.size(), model.size());
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].type, model[i].type) << i;
    EXPECT_EQ(left[i].data, model[i].data) << i;
  }
}

}  // namespace
}  // namespace varnel::runner
