#include "internal/terminal/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "testing/support.h"

namespace varnel::terminal {
namespace {

using testing::ProcessGone;
using testing::WaitUntil;

// A process in a terminal and everything it printed so far.
class Running {
 public:
  explicit Running(std::shared_ptr<PtyProcess> p) : p_(std::move(p)) {
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        Result<size_t> n = p_->Read(buf, sizeof buf);
        if (!n) break;
        std::lock_guard held(mu_);
        out_.append(buf, *n);
      }
      std::lock_guard held(mu_);
      ended_ = true;
    });
  }
  ~Running() {
    p_->Close();
    reader_.join();
  }
  std::string out() {
    std::lock_guard held(mu_);
    return out_;
  }
  bool saw(const std::string& text) {
    return WaitUntil([&] { return out().find(text) != std::string::npos; });
  }
  bool ended() {
    std::lock_guard held(mu_);
    return ended_;
  }
  PtyProcess& p() { return *p_; }
  UnixPty& unix() { return static_cast<UnixPty&>(*p_); }

 private:
  std::shared_ptr<PtyProcess> p_;
  std::mutex mu_;
  std::string out_;
  bool ended_ = false;
  std::thread reader_;
};

PtyStart startIn(const std::string& shell) {
  return PtyStart{.dir = testing::MakeTempDir(),
                  .env = {"SHELL=" + shell, "HOME=" + testing::MakeTempDir("home"), "PATH=/usr/bin:/bin",
                          "PS1=$ ", "TERM=dumb"},
                  .cols = 100,
                  .rows = 30};
}

TEST(LoginShell, AnAbsoluteShellElseBinSh) {
  EXPECT_EQ(LoginShell({"SHELL=/bin/bash"}), "/bin/bash");
  EXPECT_EQ(LoginShell({"SHELL=bash"}), "/bin/sh");
  EXPECT_EQ(LoginShell({}), "/bin/sh");
}

TEST(UnixPty, ExitCodesOfCommands) {
  struct Case {
    std::string command;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", -1}};
  for (const Case& c : cases) {
    Result<std::shared_ptr<PtyProcess>> p = StartCommand(startIn("/bin/dash"), c.command);
    ASSERT_TRUE(p) << p.error().message();
    Running r(*p);
    EXPECT_EQ(r.p().abilities().waiter->wait(), c.code) << c.command;
    EXPECT_TRUE(WaitUntil([&] { return r.ended(); }));
  }
}

TEST(UnixPty, TheChildHoldsNoDescriptorOfOurs) {
  // Opened without close-on-exec, as a library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaky, 2);
  Result<std::shared_ptr<PtyProcess>> p = StartCommand(startIn("/bin/dash"), "exec ls -1 /proc/self/fd");
  ::close(leaky);
  ASSERT_TRUE(p) << p.error().message();
  Running r(*p);
  EXPECT_EQ(r.p().abilities().waiter->wait(), 0);
  ASSERT_TRUE(WaitUntil([&] { return r.ended(); }));
  // 3 is the folder ls reads.
  EXPECT_EQ(r.out(), "0\r\n1\r\n2\r\n3\r\n");
}

TEST(UnixPty, AStartErrorLeavesNothing) {
  PtyStart s = startIn("/bin/dash");
  s.dir = "/no/such/folder";
  EXPECT_FALSE(StartShell(s));
  s = startIn("/no/such/shell");
  EXPECT_FALSE(StartShell(s));
}

TEST(UnixPty, BusyRunningHiddenAndSize) {
  for (const std::string shell : {"/bin/bash", "/bin/dash"}) {
    SCOPED_TRACE(shell);
    Result<std::shared_ptr<PtyProcess>> p = StartShell(startIn(shell));
    ASSERT_TRUE(p) << p.error().message();
    Running r(*p);
    ASSERT_TRUE(
        r.p().Write("echo rea"
                    "dy\n"));
    ASSERT_TRUE(r.saw("ready"));
    EXPECT_FALSE(r.unix().busy());
    EXPECT_EQ(r.unix().running(), "");

    ASSERT_TRUE(r.p().Resize(120, 40));
    ASSERT_TRUE(r.p().Write("stty size\n"));
    EXPECT_TRUE(r.saw("40 120"));

    ASSERT_TRUE(r.p().Write("sleep 30\n"));
    ASSERT_TRUE(WaitUntil([&] { return r.unix().busy(); }));
    EXPECT_TRUE(WaitUntil([&] { return r.unix().running() == "sleep 30"; })) << r.unix().running();
    ASSERT_TRUE(r.p().Write("\x03"));
    ASSERT_TRUE(WaitUntil([&] { return !r.unix().busy(); }));

    // dash's read has no -s: stty does the same to the terminal.
    ASSERT_TRUE(r.p().Write(shell == "/bin/bash" ? "read -s x; echo got-$x\n"
                                                 : "stty -echo; read x; stty echo; echo got-$x\n"));
    ASSERT_TRUE(WaitUntil([&] { return r.unix().hidden(); }));
    ASSERT_TRUE(r.p().Write("abc\n"));
    EXPECT_TRUE(r.saw("got-abc"));
    EXPECT_TRUE(WaitUntil([&] { return !r.unix().hidden(); }));
  }
}

TEST(UnixPty, CloseHangsUpShellAndForegroundProgram) {
  Result<std::shared_ptr<PtyProcess>> p = StartShell(startIn("/bin/bash"));
  ASSERT_TRUE(p) << p.error().message();
  auto r = std::make_unique<Running>(*p);
  const int shell = r->unix().pid();
  ASSERT_TRUE(r->p().Write("sleep 30\n"));
  // Busy comes as soon as the shell's child takes the terminal; the hang-up
  // is meant for sleep itself, so wait until the child has become it.
  ASSERT_TRUE(WaitUntil([&] { return r->unix().running() == "sleep 30"; })) << r->unix().running();
  const int sleeper = r->unix().foreground();
  ASSERT_GT(sleeper, 0);
  r->p().Close();
  r->p().Close();  // once is all it does
  EXPECT_TRUE(WaitUntil([&] { return r->ended(); }));
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(shell) && ProcessGone(sleeper); }));
  EXPECT_FALSE(r->unix().busy());
  EXPECT_FALSE(r->unix().hidden());
  EXPECT_FALSE(r->p().Write("x"));
  EXPECT_FALSE(r->p().Resize(10, 10));
}

TEST(UnixPty, AShellThatIgnoresHangUpIsKilledAfterTheGrace) {
  FakeClock clock;
  PtyStart s = startIn("/bin/dash");
  s.clock = &clock;
  Result<std::shared_ptr<PtyProcess>> p =
      StartCommand(s, "trap '' HUP; echo armed; while :; do sleep 1; done");
  ASSERT_TRUE(p) << p.error().message();
  Running r(*p);
  ASSERT_TRUE(r.saw("armed"));
  r.p().Close();
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(UnixPty::kKillAfter);
  EXPECT_EQ(r.p().abilities().waiter->wait(), -1);
}

}  // namespace
}  // namespace varnel::terminal
