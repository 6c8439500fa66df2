/*
 * Runs real shell children to check that a Group ends its whole process group and not just the
 * leader. Most tests start a small tree, wait until the expected number of processes is alive, end
 * it by Kill, Close or the context, and then wait for the group to be empty. Wait is called to
 * reap the leader and read its status. The tests of the grace period use a fake clock, so none of
 * them sits through it.
 */
#include "internal/agent/group.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "testing/support.h"

namespace varnel::agent {
namespace {

// A shell that starts a sleeper that starts another: three in the group.
ProcessOptions tree(bool pipe_stdin = false) {
  ProcessOptions o;
  // Four processes once settled: the outer shell, its own sleep, the inner shell turned into a
  // sleep by exec, and the sleep that one started. The tests wait for that 4.
  o.argv = {"sh", "-c", "sh -c 'sleep 600 & exec sleep 600' & sleep 600; wait"};
  o.pipe_stdin = pipe_stdin;
  return o;
}

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphaned grandchildren are reaped by us, not by a slow init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
};

TEST_F(GroupTest, KillEndsTheWholeTree) {
  Group g(tree());
  ASSERT_TRUE(g.Start(Context::Background()));
  // Kept in a variable because the group is still counted after its leader has gone.
  pid_t pgid = g.Pid();
  EXPECT_EQ(g.process()->Pgid(), pgid);
  // Killing before the shells have forked would prove nothing about the descendants.
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 4; }))
      << testing::LiveInGroup(pgid);
  ASSERT_TRUE(g.Kill());
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 0; }));
  EXPECT_EQ(ErrText(g.Wait()), "signal: killed");
  EXPECT_TRUE(g.Waiting());
  ASSERT_TRUE(g.Exit());
  EXPECT_EQ(g.Exit()->signal, SIGKILL);
  // The leader is reaped: killing again signals nothing and succeeds.
  EXPECT_TRUE(g.Kill());
}

TEST_F(GroupTest, CloseWaitsTheGraceThenKills) {
  FakeClock clock;
  ProcessOptions o = tree(true);
  o.clock = &clock;
  Group g(std::move(o));
  ASSERT_TRUE(g.Start(Context::Background()));
  pid_t pgid = g.Pid();
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 4; }));
  // Close blocks until the child leaves or the grace ends, so it needs a thread of its own while
  // this one moves the clock.
  auto closed = std::async(std::launch::async, [&] { return g.Close(); });
  // The timer must be pending before the clock moves; time advanced earlier would not count
  // towards the grace.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(clock.NextIn(), kCloseGrace);
  EXPECT_EQ(testing::LiveInGroup(pgid), 4);  // the shell ignores its input
  clock.Advance(kCloseGrace);
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 0; }));
  // The leader died by SIGKILL, which Wait reports as a failure although Close itself succeeded.
  EXPECT_FALSE(g.Wait());
}

TEST_F(GroupTest, CloseOfAChildThatLeavesOnEndOfInput) {
  FakeClock clock;  // never advanced: the child leaves by itself
  ProcessOptions o;
  o.argv = {"sh", "-c", "sleep 600 & read line; exit 0"};
  o.pipe_stdin = true;
  o.clock = &clock;
  Group g(std::move(o));
  ASSERT_TRUE(g.Start(Context::Background()));
  pid_t pgid = g.Pid();
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 2; }));
  // No Wait is running, so the leader has exited but is not reaped. Its group id is still
  // reserved, and the Kill at the end of Close reaches the sleeper.
  EXPECT_TRUE(g.Close());
  // The sleeper left behind in the group is killed with it.
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 0; }));
  EXPECT_TRUE(g.Wait());
}

TEST_F(GroupTest, CloseWhileTheReaderWaits) {
  // As adapters use it: the reader waits while another worker closes.
  ProcessOptions o;
  // Closing the input ends read, and the explicit exit 0 gives a clean status despite read having
  // failed.
  o.argv = {"sh", "-c", "sleep 600 & read line; exit 0"};
  o.pipe_stdin = true;
  Group g(std::move(o));
  ASSERT_TRUE(g.Start(Context::Background()));
  pid_t pgid = g.Pid();
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 2; }));
  // Either side may see the exit first. If Wait does, Kill in Close signals nothing and Wait kills
  // the sleeper because closing_ is set; otherwise Close kills it. The outcome has to be the same.
  auto waited = std::async(std::launch::async, [&] { return g.Wait(); });
  EXPECT_TRUE(g.Close());
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 0; }));
}

TEST_F(GroupTest, NeverStartedAndExitStatus) {
  Group idle(tree());
  // Before Start there is nothing to end, so Kill and Close succeed without doing anything.
  EXPECT_TRUE(idle.Kill());
  EXPECT_TRUE(idle.Close());
  EXPECT_FALSE(idle.Waiting());
  EXPECT_EQ(idle.Pid(), 0);

  ProcessOptions o;
  o.argv = {"sh", "-c", "exit 3"};
  Group g(std::move(o));
  ASSERT_TRUE(g.Start(Context::Background()));
  EXPECT_EQ(ErrText(g.Wait()), "exit status 3");
  EXPECT_TRUE(g.Waiting());
  EXPECT_EQ(g.Exit()->code, 3);
  EXPECT_TRUE(g.Kill());
  // A Group runs one command in its life: a second Start is refused even after the first has been
  // reaped.
  EXPECT_FALSE(g.Start(Context::Background()));
}

TEST_F(GroupTest, ErrorTailKeepsTheFirst64KiB) {
  ProcessOptions o;
  o.argv = {"sh", "-c", "printf first >&2; head -c 200000 /dev/zero | tr '\\0' a >&2; printf last >&2"};
  Group g(std::move(o));
  ASSERT_TRUE(g.Start(Context::Background()));
  ASSERT_TRUE(g.Wait());
  std::string tail = g.ErrorTail();
  // The child writes 5 + 200000 + 4 = 200009 bytes, and the first 65536 are kept. Exiting normally
  // also shows that the surplus is still read, as a full pipe would block the child.
  EXPECT_EQ(tail.size(), 64u * 1024);
  EXPECT_TRUE(tail.starts_with("firstaaaa"));
  EXPECT_EQ(tail.find("last"), std::string::npos);
}

TEST_F(GroupTest, ContextEndKillsTheGroup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Group g(tree());
  ASSERT_TRUE(g.Start(ctx));
  pid_t pgid = g.Pid();
  ASSERT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 4; }));
  // Neither Kill nor Close is called: ending the context given to Start is enough to take down the
  // tree.
  cancel();
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::LiveInGroup(pgid) == 0; }));
  EXPECT_FALSE(g.Wait());
}

}  // namespace
}  // namespace varnel::agent
