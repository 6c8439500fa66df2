/*
 * Runs real `/bin/sh` scripts through `OS` and checks what comes back: output, error text, exit
 * state and which processes are still alive. The `sh` helper covers the collected runs of
 * `Output`, while the `Spawn` and `Start` cases call `OS` directly. Two tests leave a process
 * running on purpose, so they learn its pid from a file in a temporary directory and kill it
 * themselves.
 */
#include "internal/devices/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "internal/base/file.h"

namespace varnel::devices {
namespace {

CmdOutput sh(const Context& ctx, const std::string& script, std::optional<std::string> input = std::nullopt) {
  OS os;
  return os.Output(ctx, input, "/bin/sh", {"-c", script});
}

TEST(ExecTest, OutputReportsTheLastThreeErrorLinesOrTheExitStatus) {
  auto ok = sh(Context::Background(), "cat; echo done", std::string("in\n"));
  EXPECT_TRUE(ok.status) << ErrText(ok.status);
  EXPECT_EQ(ok.out, "in\ndone\n");

  auto five = sh(Context::Background(), "echo partial; for i in 1 2 3 4 5; do echo line$i >&2; done; exit 1");
  EXPECT_EQ(ErrText(five.status), "line3\nline4\nline5");
  EXPECT_EQ(five.out, "partial\n") << "the output so far comes with the error";

  // Standard error that is blank after trimming counts as empty, so the exit status becomes the
  // error text.
  EXPECT_EQ(ErrText(sh(Context::Background(), "echo '  ' >&2; exit 3").status), "exit status 3");
  EXPECT_EQ(ErrText(sh(Context::Background(), "kill -9 $$").status), "signal: killed");

  OS os;
  auto missing = os.Output(Context::Background(), std::nullopt, "/no/such/program", {});
  EXPECT_FALSE(missing.status);
}

TEST(ExecTest, ADaemonHoldingTheErrorPipeIsLeftRunning) {
  auto dir = *MakePrivateTempDir("daemon-");
  const std::string pidfile = dir + "/pid";
  // The program starts a descendant that keeps its standard error, then
  // fails; Output returns once the drain after its end passed, with what the
  // program said, and the descendant goes on.
  auto r = sh(Context::Background(), "sleep 30 2>&2 & echo $! > " + pidfile + "; echo gone >&2; exit 4");
  EXPECT_EQ(ErrText(r.status), "gone");
  const pid_t pid = std::stoi(*ReadFile(pidfile));
  // Signal 0 delivers nothing and only asks whether the pid still exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the descendant is not ours to stop";
  ::kill(pid, SIGKILL);
}

TEST(ExecTest, ACancelledContextEndsTheChild) {
  ScopedContext ctx(WithCancel(Context::Background()));
  std::thread cancel([&] {
    ctx.ctx().WaitFor(milliseconds(50));
    ctx.Cancel();
  });
  auto r = sh(ctx, "sleep 60");
  // The thread uses `ctx` by reference, so it is joined before that goes out of scope.
  cancel.join();
  EXPECT_TRUE(Is(r.status.error(), kErrCanceled)) << ErrText(r.status);
}

TEST(ExecTest, SpawnRunsOnAloneAndStartPipes) {
  OS os;
  auto dir = *MakePrivateTempDir("spawn-");
  // The script writes to a `.tmp` name and renames it, so once `mark` exists it holds the whole
  // pid and `stoi` can't meet an empty file.
  const std::string mark = dir + "/pid";
  // The program outlives the call: it writes its pid after we returned.
  ASSERT_TRUE(os.Spawn("/bin/sh",
                       {"-c", "echo $$ > " + mark + ".tmp && mv " + mark + ".tmp " + mark + "; sleep 30"}));
  const auto until = std::chrono::steady_clock::now() + seconds(30);
  while (!os.Exists(mark) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(os.Exists(mark));
  const pid_t pid = std::stoi(*ReadFile(mark));
  EXPECT_EQ(::kill(pid, 0), 0) << "still running";
  // A process whose group id equals its own pid leads that group.
  EXPECT_EQ(::getpgid(pid), pid) << "in a group of its own";
  ::kill(pid, SIGKILL);

  auto p = os.Start("/bin/sh", {"-c", "read x; echo got $x; echo err >&2; exit 2"});
  ASSERT_TRUE(p);
  ASSERT_EQ(::write((*p)->In(), "hi\n", 3), 3);
  (*p)->CloseIn();
  // Reading one pipe to its end before the other can't stall here, because the few bytes on
  // standard error fit in the pipe's buffer.
  EXPECT_EQ(*ReadOpen((*p)->Out(), "out"), "got hi\n");
  EXPECT_EQ(*ReadOpen((*p)->Err(), "err"), "err\n");
  EXPECT_EQ(ErrText((*p)->Wait()), "exit status 2");
  EXPECT_TRUE((*p)->Closed().Closed());

  auto killed = os.Start("/bin/sh", {"-c", "sleep 60"});
  ASSERT_TRUE(killed);
  (*killed)->Kill();
  EXPECT_EQ(ErrText((*killed)->Wait()), "signal: killed");

  EXPECT_TRUE(os.LookPath("sh"));
  EXPECT_FALSE(os.LookPath("no-such-program-here"));
  EXPECT_TRUE(os.Exists("/bin"));
}

TEST(ExecTest, LastLines) {
  EXPECT_EQ(lastLines("a\nb\nc\nd", 3), "b\nc\nd");
  EXPECT_EQ(lastLines("a", 3), "a");
  EXPECT_EQ(lastLines("", 3), "");
}

}  // namespace
}  // namespace varnel::devices
