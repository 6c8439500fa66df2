/*
 * Runs real programs through Process::Start, Run and StartLetGo and checks how they end, what they
 * inherit, what is captured of their output and which errors a failed start gives. Tests built on
 * Start usually read a line or a pid from the child's pipe first, so that the state they act on
 * exists, then signal, cancel or wait, and judge the ExitStatus. Timeouts run on a FakeClock: a
 * test makes sure the timer is pending, stops one second short of the limit, then crosses it.
 * Signal actions and masks belong to the test process itself, so they are put back before the
 * results are asserted.
 */
#include "internal/base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/env.h"
#include "testing/support.h"

namespace varnel {
namespace {

// Reads `n` lines from fd (blocking).
std::vector<pid_t> readPids(int fd, size_t n) {
  // Single-byte reads take nothing past the n-th newline, so later output stays in the pipe. End
  // of file or a read error returns fewer than n pids, which is why callers check the size before
  // using them.
  std::string text;
  char c;
  std::vector<pid_t> out;
  while (out.size() < n && ::read(fd, &c, 1) == 1) {
    if (c != '\n') {
      text += c;
      continue;
    }
    out.push_back(std::stoi(text));
    text.clear();
  }
  return out;
}

// sh that starts a sleeper and an inner sh that starts another sleeper,
// all in the child's group; prints the three pids.
ProcessOptions treeOptions() {
  // The outer shell prints its sleeper first, but its second line races with the inner shell's, so
  // tests must not rely on the order of the pids. Both shells stay in wait, which keeps four
  // processes alive: the child itself and the three printed.
  return ProcessOptions{
      .argv = {"sh", "-c", "sleep 1000 & echo $!; sh -c 'sleep 1000 & echo $!; wait' & echo $!; wait"},
      .pipe_stdout = true};
}

// Wait reaps only the outer shell. The other three are not children of this process, so their end
// can only be polled for. A failed ASSERT here leaves this helper, not the calling test.
void expectTreeGone(Process& p, const std::vector<pid_t>& pids) {
  auto status = p.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  for (pid_t pid : pids) EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(pid); })) << pid;
}

TEST(Process, KillGroupEndsTheWholeTree) {
  auto p = Process::Start(Context::Background(), treeOptions());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->Pgid(), (*p)->Pid());
  EXPECT_EQ(::getpgid((*p)->Pid()), (*p)->Pid());
  const auto pids = readPids((*p)->StdoutFd(), 3);
  ASSERT_EQ(pids.size(), 3u);
  // A shell without job control leaves its background jobs in its own group, so one signal to the
  // group reaches all four processes.
  for (pid_t pid : pids) EXPECT_EQ(::getpgid(pid), (*p)->Pid());
  (*p)->KillGroup();
  expectTreeGone(**p, pids);
  EXPECT_TRUE((*p)->Signal(SIGTERM)) << "signalling a reaped process does nothing";
}

// No cancel_grace is set, so the end of the context must give SIGKILL to the whole group at once,
// as KillGroup does.
TEST(Process, ContextEndEndsTheWholeTree) {
  ScopedContext ctx(WithCancel(Context::Background()));
  auto p = Process::Start(ctx, treeOptions());
  ASSERT_TRUE(p) << p.error().message();
  const auto pids = readPids((*p)->StdoutFd(), 3);
  ASSERT_EQ(pids.size(), 3u);
  ctx.Cancel();
  expectTreeGone(**p, pids);
}

// The core ignores SIGHUP (and may be started with more ignored); what it
// starts, a terminal's programs among them, must still end on a hang-up or
// an interrupt.
TEST(Process, ChildrenGetTheDefaultsOfSignalsTheParentIgnores) {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    struct sigaction before {};
    struct sigaction ignore {};
    // An ignored signal stays ignored across exec. Without the reset in the child, sleep would
    // outlast the signal and end normally after 30 seconds, with signal 0 in its status.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(sig, &ignore, &before), 0);
    auto p = Process::Start(Context::Background(), ProcessOptions{.argv = {"sleep", "30"}});
    // Restored before p is checked, as a failed ASSERT returns from the test and would leave the
    // signal ignored for the tests after it.
    ASSERT_EQ(::sigaction(sig, &before, nullptr), 0);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE((*p)->SignalProcess(sig));
    auto status = (*p)->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, sig);
  }
}

// A child starts with none of the core's descriptors but its three, even
// one opened without close-on-exec, and with no signal blocked, whatever
// the starting thread blocks.
TEST(Process, ChildrenStartWithoutTheCoresDescriptorsAndSignalMask) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  // Numbers 0 to 2 would prove nothing: the child's own descriptors are placed over them.
  ASSERT_GE(leaky, 3);
  sigset_t block, before;
  // The mask belongs to the thread and passes to what it starts, so SIGUSR1 is blocked only around
  // the two runs.
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);
  // When the descriptor is closed, test fails and echo is skipped, so the output is empty. The
  // shell then exits with 1, which Run reports as a status, not as an error.
  auto fds =
      varnel::Run(Context::Background(),
                  {.argv = {"sh", "-c", fmt::format("test -e /proc/self/fd/{} && echo leaked", leaky)}});
  // The grep reads its own status. Where SIGUSR1 is signal 10, an inherited mask would show bit 9
  // set: 0000000000000200.
  auto mask = varnel::Run(Context::Background(), {.argv = {"grep", "SigBlk", "/proc/self/status"}});
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  ::close(leaky);
  ASSERT_TRUE(fds) << fds.error().message();
  EXPECT_EQ(fds->out, "");
  ASSERT_TRUE(mask) << mask.error().message();
  EXPECT_EQ(mask->out, "SigBlk:\t0000000000000000\n");
}

TEST(Process, TerminateKillsAfterTheGraceWhenTermIsIgnored) {
  FakeClock clock;
  // The empty trap makes the shell ignore SIGTERM, and sleep inherits that through exec under the
  // same pid. Only the kill after the grace can end it.
  ProcessOptions opts{
      .argv = {"sh", "-c", "trap '' TERM; echo 1; exec sleep 1000"}, .pipe_stdout = true, .clock = &clock};
  auto p = Process::Start(Context::Background(), opts);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(readPids((*p)->StdoutFd(), 1).size(), 1u);  // the trap is set
  (*p)->Terminate(seconds(5));
  EXPECT_EQ(clock.Pending(), 1u);
  // Four of the five seconds must leave the process running; the fifth fires the kill timer.
  clock.Advance(seconds(4));
  EXPECT_FALSE((*p)->Exited());
  clock.Advance(seconds(1));
  auto status = (*p)->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(status->String(), "signal: killed");
}

TEST(Process, ContextEndWithGraceSendsTermFirst) {
  FakeClock clock;
  ScopedContext ctx(WithCancel(Context::Background()));
  // The clock is not advanced in this test, so the kill timer cannot fire and SIGTERM alone must
  // end the sleep.
  auto p = Process::Start(ctx, {.argv = {"sleep", "1000"}, .cancel_grace = seconds(5), .clock = &clock});
  ASSERT_TRUE(p) << p.error().message();
  ctx.Cancel();
  auto status = (*p)->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_EQ(status->String(), "signal: terminated");
  EXPECT_EQ(clock.Pending(), 0u) << "the kill timer is dropped once the process is reaped";
}

TEST(Process, ErrorTailKeepsTheFirstBytes) {
  // The child writes 300005 bytes, far more than is kept. It can only finish with success if the
  // rest is still read and dropped, as a full pipe would block it.
  auto p = Process::Start(Context::Background(),
                          {.argv = {"sh", "-c", "yes 0123456789abcdef | head -c 300000 >&2; echo done >&2"}});
  ASSERT_TRUE(p) << p.error().message();
  auto status = (*p)->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Ok()) << status->String();
  // A line is 17 bytes, so the loop stops at 3856 lines, or 65552 bytes, and resize cuts 16. What
  // remains is 3855 whole lines and a single "0"; the final "done" is not in it.
  std::string want;
  while (want.size() < 64 * 1024) want += "0123456789abcdef\n";
  want.resize(64 * 1024);
  EXPECT_EQ((*p)->ErrorTail(), want);
}

// Where the exit shows on a descriptor, the exit and the error tail take one
// thread between them, and the tail is still read, and given up on after
// the wait delay, as it was by a thread of its own.
TEST(Process, OneThreadWatchesTheExitAndReadsTheErrorTail) {
#if !defined(__linux__)
  GTEST_SKIP() << "the thread count is read from /proc";
#endif
  // Each entry of /proc/self/task is one thread of this process.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  FakeClock clock;
  const auto before = threads();
  // The shell exits right after printing the pid, but the background sleep keeps the write end of
  // standard error open, so the tail's reader sees no end of file.
  auto p = Process::Start(Context::Background(), {.argv = {"sh", "-c", "echo err >&2; sleep 1000 & echo $!"},
                                                  .pipe_stdout = true,
                                                  .clock = &clock,
                                                  .wait_delay = seconds(5)});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(threads(), before + 1);
  std::string left;  // the sleep's pid
  for (char c; ::read((*p)->StdoutFd(), &c, 1) == 1 && c != '\n';) left += c;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    (void)(*p)->Wait();
    done = true;
  });
  // The give-up timer starts once the shell has exited; the sleep it left
  // behind still holds the pipe.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(seconds(4));
  // The 50 milliseconds are real time, giving a Wait that returns too early a chance to show
  // itself.
  EXPECT_FALSE(testing::WaitUntil([&] { return done.load(); }, milliseconds(50)));
  clock.Advance(seconds(1));
  waiter.join();
  EXPECT_EQ((*p)->ErrorTail(), "err\n");
  ASSERT_FALSE(left.empty());
  ::kill(std::stoi(left), SIGKILL);
}

// Standard error joins standard output in one pipe, in the order written.
TEST(Process, StderrIntoStdout) {
  auto p =
      Process::Start(Context::Background(), {.argv = {"sh", "-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2"},
                                             .pipe_stdout = true,
                                             .stderr_to_stdout = true});
  ASSERT_TRUE(p) << p.error().message();
  std::string got;
  Communicate(**p, {}, seconds(2), [&](std::string_view piece) { got += piece; });
  ASSERT_TRUE((*p)->Wait());
  EXPECT_EQ(got, "1\n2\n3\n4\n");
  EXPECT_EQ((*p)->ErrorTail(), "");
  // Without pipe_stdout there is no pipe for standard error to join, so the start is refused.
  EXPECT_FALSE(Process::Start(Context::Background(), {.argv = {"true"}, .stderr_to_stdout = true}));
}

TEST(Process, StartFailures) {
  const std::string dir = testing::MakeTempDir();
  // With no execute bit at all, even root is refused by exec, so the case holds for any user
  // running the tests.
  testing::WriteFile(dir + "/plain", "#!/bin/sh\n");
  ::chmod((dir + "/plain").c_str(), 0644);
  struct Case {
    ProcessOptions opts;
    std::string want;
  };
  // A name with a slash skips the PATH search and fails at exec, while a bare name fails in the
  // search. In the chdir case the relative PATH entry is skipped and true is found in a later one,
  // so only the folder can fail. The explicit length 3 keeps the NUL inside the argument; as a
  // plain C string it would end after "a".
  const Case cases[] = {
      {{.argv = {dir + "/missing"}}, "exec " + dir + "/missing: No such file or directory"},
      {{.argv = {dir + "/plain"}}, "exec " + dir + "/plain: Permission denied"},
      {{.argv = {"varnel-no-such-program"}},
       "exec varnel-no-such-program: executable file not found in $PATH"},
      {{.argv = {"sh"}, .env = EnvList{"PATH=/nonexistent"}}, "exec sh: executable file not found in $PATH"},
      {{.argv = {"true"}, .env = EnvList{"PATH=relative/bin:/usr/bin:/bin"}, .dir = dir + "/nope"},
       "chdir " + dir + "/nope: No such file or directory"},
      {{.argv = {}}, "exec: no command"},
      {{.argv = {"sh", std::string("a\0b", 3)}}, "exec sh: an argument holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(Context::Background(), c.opts);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  // The program exists and would run, so only the ended context can make this fail.
  auto ended = Process::Start(done, {.argv = {"true"}});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), kErrCanceled));
}

TEST(Process, RunCapturesOutputAndStatus) {
  const std::string dir = testing::MakeTempDir();
  struct Case {
    ProcessOptions opts;
    std::string input;
    ExitStatus want;
    std::string out, err;
  };
  // At 3145728 bytes this is far more than a pipe holds by default, so the cat case would deadlock
  // if Run wrote all the input before reading any output.
  const std::string big(3 << 20, 'z');
  // A status is the exit code and the signal; a child killed by a signal has code -1. Where env is
  // given, PATH must be in it, since the program is looked up there and not in the test's own
  // environment.
  const Case cases[] = {
      {{.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}}, "", {3, 0}, "out\n", "err\n"},
      {{.argv = {"sh", "-c", "kill -9 $$"}}, "", {-1, SIGKILL}, "", ""},
      {{.argv = {"cat"}}, big, {0, 0}, big, ""},
      {{.argv = {"sh", "-c", "echo $FOO; pwd"}, .env = EnvList{"FOO=bar", "PATH=/usr/bin:/bin"}, .dir = dir},
       "",
       {0, 0},
       "bar\n" + dir + "\n",
       ""},
      {{.argv = {"true"}}, big, {0, 0}, "", ""},  // stops reading: no SIGPIPE, no hang
  };
  for (const auto& c : cases) {
    auto r = varnel::Run(Context::Background(), c.opts, c.input);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, c.want.code) << c.opts.argv.back();
    EXPECT_EQ(r->status.signal, c.want.signal) << c.opts.argv.back();
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not megabytes of text.
    EXPECT_TRUE(r->out == c.out) << c.opts.argv.back() << ": " << r->out.size() << " bytes";
    EXPECT_EQ(r->err, c.err);
  }
  // The limit of 10 bytes keeps five "y" lines of two bytes each. Reaching it does not fail the
  // run or the child.
  auto limited = varnel::Run(Context::Background(), {.argv = {"sh", "-c", "yes | head -c 100000"}}, {}, 10);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->out, "y\ny\ny\ny\ny\n");
  EXPECT_TRUE(limited->status.Ok());
}

// A descendant left holding the pipes is given up on after the wait delay,
// timed on the process's clock.
TEST(Process, RunGivesUpOnHeldPipesOnTheClock) {
  FakeClock clock;
  std::atomic<bool> done{false};
  // Written by the runner thread and read only after join, so it needs no lock.
  Result<RunOutput> r = Fail(Error("not run"));
  std::thread runner([&] {
    r = varnel::Run(Context::Background(), {.argv = {"sh", "-c", "echo out; echo err >&2; sleep 1000 &"},
                                            .clock = &clock,
                                            .wait_delay = seconds(5)});
    done = true;
  });
  // The stdout reader's give-up and the error tail's.
  ASSERT_TRUE(clock.WaitForPending(2));
  // Both timers must be pending before the clock moves: one set after the advance would count its
  // five seconds from the later time and still be waiting at the end.
  clock.Advance(seconds(4));
  EXPECT_FALSE(testing::WaitUntil([&] { return done.load(); }, milliseconds(50)));
  clock.Advance(seconds(1));
  runner.join();
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_TRUE(r->status.Ok());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

// Runs in a child: a user bound by RLIMIT_NPROC, with room for the child
// process but not for the thread that watches it. As root it becomes a
// user of its own that nothing else runs as (not "nobody", which other
// programs on the machine may run as, and whose processes would leave no
// room for the child either).
[[noreturn]] void startWithNoRoomForAThread() {
  // The uid lies between 3000000000 and 3000999999, which fits in 32 bits; pid 12345 gives
  // 3000012345. Leaving root matters too, as root is not held to RLIMIT_NPROC.
  if (::geteuid() == 0 && ::setuid(static_cast<uid_t>(3'000'000'000U + ::getpid() % 1'000'000)) != 0)
    ::_exit(3);
  // The limit counts threads: this process is the first, the child the second, and the watching
  // thread would be the third.
  const rlimit two{2, 2};
  if (::setrlimit(RLIMIT_NPROC, &two) != 0) ::_exit(4);
  auto p = Process::Start(Context::Background(), {.argv = {"/bin/sleep", "1000"}});
  // Each step that goes wrong exits with a code of its own, from 3 to 6, so the death test's
  // report tells which one it was.
  if (p || ErrText(p).find("start a thread") == std::string::npos) ::_exit(5);
  // The child was killed and reaped.
  ::_exit(::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 6);
}

TEST(Process, ARefusedThreadFailsTheStart) {
  // This style runs the test binary anew for the death test, so the changed user and limit stay in
  // that process and no threads of earlier tests count against the limit.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startWithNoRoomForAThread(), ::testing::ExitedWithCode(0), "");
}

TEST(Process, RunEndsWithTheContext) {
  const std::string marker = testing::MakeTempDir() + "/started";
  ScopedContext ctx(WithCancel(Context::Background()));
  std::thread canceller([&] {
    testing::WaitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; });
    ctx.Cancel();
  });
  // The marker path arrives as $0, so it needs no quoting within the script. Cancelling only once
  // the file exists makes sure that a running program is ended, not a start refused.
  auto r = varnel::Run(ctx, {.argv = {"sh", "-c", "touch \"$0\"; exec sleep 1000", marker}});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().message();
}

TEST(Process, WaitNoReapKeepsTheZombie) {
  auto p = Process::Start(Context::Background(), {.argv = {"true"}});
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->WaitNoReap(Context::Background()));
  EXPECT_TRUE((*p)->Exited());
  const pid_t pid = (*p)->Pid();
  // ProcessGone counts a zombie as gone, so the /proc entry is what shows that the process has not
  // been reaped.
  EXPECT_TRUE(testing::ProcessGone(pid));
  EXPECT_EQ(::access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0) << "still waitable, not reaped";
  EXPECT_TRUE((*p)->Signal(SIGKILL)) << "a zombie may still be signalled";
  auto status = (*p)->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Ok());
  EXPECT_TRUE((*p)->Wait().value().Ok()) << "a second Wait gives the same status";

  auto sleeper = Process::Start(Context::Background(), {.argv = {"sleep", "1000"}});
  ASSERT_TRUE(sleeper);
  // This context is only the one waited with. The sleeper was started with Background, so
  // cancelling ends the wait and not the process.
  ScopedContext ctx(WithCancel(Context::Background()));
  std::thread([&] { ctx.Cancel(); }).join();
  auto st = (*sleeper)->WaitNoReap(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrCanceled));
}

TEST(Process, GroupsAndStdin) {
  auto session =
      Process::Start(Context::Background(), {.argv = {"sleep", "1000"}, .group = ProcessGroup::kNewSession});
  ASSERT_TRUE(session);
  EXPECT_EQ(::getsid((*session)->Pid()), (*session)->Pid());
  auto inherit =
      Process::Start(Context::Background(), {.argv = {"sleep", "1000"}, .group = ProcessGroup::kInherit});
  ASSERT_TRUE(inherit);
  EXPECT_EQ(::getpgid((*inherit)->Pid()), ::getpgrp());
  // A child in the caller's group has no group of its own to signal, and Pgid reports that as 0.
  EXPECT_EQ((*inherit)->Pgid(), 0);
  // Copied first, as the Process is gone after the reset.
  const pid_t inherit_pid = (*inherit)->Pid();
  inherit->reset();  // the destructor kills and reaps
  EXPECT_NE(::access(("/proc/" + std::to_string(inherit_pid)).c_str(), F_OK), 0);

  auto cat =
      Process::Start(Context::Background(), {.argv = {"cat"}, .pipe_stdin = true, .pipe_stdout = true});
  ASSERT_TRUE(cat);
  ASSERT_TRUE((*cat)->WriteStdin("hello\n"));
  (*cat)->CloseStdin();
  EXPECT_EQ((*cat)->StdinFd(), -1);
  EXPECT_FALSE((*cat)->WriteStdin("more"));
  char buf[16];
  EXPECT_EQ(::read((*cat)->StdoutFd(), buf, sizeof buf), 6);
  EXPECT_TRUE((*cat)->Wait().value().Ok());

  // Wait returns before the write, so the reader is certain to be gone. A SIGPIPE here would end
  // the whole test program.
  auto quits = Process::Start(Context::Background(), {.argv = {"true"}, .pipe_stdin = true});
  ASSERT_TRUE(quits);
  ASSERT_TRUE((*quits)->Wait());
  auto st = (*quits)->WriteStdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(st) << "a closed reader is an error, not SIGPIPE";
  EXPECT_NE(st.error().message().find("Broken pipe"), std::string::npos) << st.error().message();
}

TEST(StartLetGo, LeadsItsOwnSessionAndIsReaped) {
  const std::string dir = testing::MakeTempDir("letgo");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // Opening the fifo blocks the shell until the test writes to it, which keeps the process alive
  // while its pid and session are checked.
  auto pid = StartLetGo({.argv = {"/bin/sh", "-c", "echo $$ > " + dir + "/p; read x < " + dir + "/fifo"}});
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(testing::WaitUntil([&] { return !testing::ReadFile(dir + "/p").empty(); }));
  EXPECT_EQ(std::stoi(testing::ReadFile(dir + "/p")), *pid);
  EXPECT_EQ(::getsid(*pid), *pid);
  // It ends by itself, and nobody but its reaper waits for it.
  testing::WriteFile(dir + "/fifo", "go\n");
  // Signal 0 still succeeds on a zombie, so a failure means the process was reaped and not merely
  // that it ended.
  EXPECT_TRUE(testing::WaitUntil([&] { return ::kill(*pid, 0) != 0; }));
  EXPECT_FALSE(StartLetGo({.argv = {dir + "/missing"}}));
}

}  // namespace
}  // namespace varnel
