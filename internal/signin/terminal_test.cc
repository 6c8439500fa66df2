/*
 * Runs a shell script on a real pseudo-terminal through RunTerminal and plays the person at the
 * other end. RunTerminal blocks until the command ends, so the tests that get a command going call
 * it on a second thread, poll the flow's snapshot for the expected text and then type or cancel.
 * They read the result after the join, when no thread writes it any more.
 */
#include "internal/signin/terminal.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "testing/support.h"

namespace varnel::signin {
namespace {

// A login command that reports its terminal's size, prints more than the
// tail keeps (with BIG set) and asks for a code in colour, leaving a child behind.
struct TerminalLogin : ::testing::Test {
  std::string dir = varnel::testing::MakeTempDir("tty");
  std::string prog = dir + "/login";
  void SetUp() override {
    // The child's process id is on file before the prompt appears, so a test that saw the prompt
    // can read it. A code other than "good" ends in exit status 3.
    varnel::testing::WriteFile(prog,
                               "#!/bin/sh\n"
                               "sleep 300 &\n"
                               "echo $! > '" +
                                   dir +
                                   "/child'\n"
                                   "echo \"size $(stty size)\"\n"
                                   "[ -n \"$BIG\" ] && { head -c 20000 /dev/zero | tr '\\000' x; echo; }\n"
                                   "printf '\\033[1;32mEnter the code:\\033[0m '\n"
                                   "IFS= read -r code\n"
                                   "[ \"$code\" = good ] && { echo ok; exit 0; }\n"
                                   "echo one; echo 'two https://x.example/y'; echo three; exit 3\n");
    ASSERT_EQ(::chmod(prog.c_str(), 0700), 0);
  }
  TerminalCommand command(bool big = false) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (big) env.push_back("BIG=1");
    return TerminalCommand{.argv = {prog}, .env = env, .dir = dir};
  }
  static Flow newFlow() { return Flow("f1", "acp-local:test", "", WallTime{}); }
  static std::string output(const Flow& f) {
    AuthFlow s = f.snapshot();
    // Empty until RunTerminal has set the interaction, so a wait may start before that.
    return s.interaction ? s.interaction->output : "";
  }
};

TEST_F(TerminalLogin, ThePromptShowsCleanAndTheTypedTextReachesTheCommand) {
  // A carriage return is what the Enter key sends; the terminal turns it into the line feed that
  // read waits for.
  for (const std::string typed : {"good\r", "bad\r"}) {
    Flow f = newFlow();
    Status result;
    std::thread run([&] { result = RunTerminal(Context::Background(), f, command(true), RealClock()); });
    // The 20000 x's overflow the 16384-byte tail, so the prompt shows only if the newest bytes are
    // kept.
    ASSERT_TRUE(varnel::testing::WaitUntil([&] { return output(f).ends_with("Enter the code: "); }))
        << output(f).substr(0, 200);
    const std::string shown = output(f);
    EXPECT_EQ(f.snapshot().interaction->kind, "terminal");
    EXPECT_LE(shown.size(), 16384u);
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find('\r'), std::string::npos);
    ASSERT_TRUE(f.put(AuthInput{.flow = "f1", .terminal = typed}));
    run.join();
    const pid_t child = std::stoi(varnel::testing::ReadFile(dir + "/child"));
    EXPECT_TRUE(varnel::testing::WaitUntil([&] { return varnel::testing::ProcessGone(child); }));
    if (typed == "good\r") {
      EXPECT_TRUE(result) << result.error().message();
      // The terminal echoes the typed code and ends lines with CR LF, of which Plain leaves the
      // line feed.
      EXPECT_NE(output(f).find("good\nok"), std::string::npos) << output(f);
    } else {
      ASSERT_FALSE(result);
      // Unlike Proc's lastLines, LastLines leaves links readable.
      EXPECT_EQ(AuthText(result.error()),
                "The agent's login command did not finish successfully. one\ntwo https://x.example/y\nthree");
    }
  }
}

TEST_F(TerminalLogin, RunsOnAHundredByThirtyTerminal) {
  Flow f = newFlow();
  ScopedContext ctx(WithCancel(Context::Background()));
  Status result;
  std::thread run([&] { result = RunTerminal(ctx, f, command(), RealClock()); });
  // stty gives rows before columns.
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return output(f).find("size 30 100\n") == 0; })) << output(f);
  // The flow's end takes the command and what it left with it.
  ASSERT_TRUE(varnel::testing::WaitUntil([&] { return output(f).ends_with("code: "); }));
  ctx.Cancel();
  run.join();
  ASSERT_FALSE(result);
  // RunTerminal checks the context before the exit status, so the killed command counts as
  // cancelled and not as a failed login.
  EXPECT_TRUE(result.error().Is(kErrCanceled));
  const pid_t child = std::stoi(varnel::testing::ReadFile(dir + "/child"));
  EXPECT_TRUE(varnel::testing::WaitUntil([&] { return varnel::testing::ProcessGone(child); }));
}

TEST_F(TerminalLogin, ACommandThatCannotStartSaysSo) {
  Flow f = newFlow();
  // No second thread is needed, as a failed start returns before the relay loop.
  Status result =
      RunTerminal(Context::Background(), f,
                  TerminalCommand{.argv = {dir + "/missing"}, .env = {"PATH=/usr/bin:/bin"}}, RealClock());
  ASSERT_FALSE(result);
  ASSERT_TRUE(AuthText(result.error()));
  EXPECT_TRUE(AuthText(result.error())->starts_with("The agent's login command could not be started: "))
      << *AuthText(result.error());
}

}  // namespace
}  // namespace varnel::signin
