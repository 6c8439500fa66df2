#include "internal/terminal/terminals.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/file.h"
#include "internal/link/terminal.h"
#include "internal/terminal/fixture_test.h"
#include "testing/support.h"

namespace varnel::terminal {
namespace {

using testing::WaitUntil;

TEST(Scrollback, TrimsByLinesAndBytes) {
  Scrollback sb;
  std::int64_t printed = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    EXPECT_EQ(sb.record(line), printed);
    printed += static_cast<std::int64_t>(line.size());
  }
  EXPECT_EQ(sb.lines, 5499);
  EXPECT_EQ(sb.end, printed);
  EXPECT_TRUE(sb.buf.starts_with("line 501\n")) << sb.buf.substr(0, 20);
  EXPECT_EQ(std::count(sb.buf.begin(), sb.buf.end(), '\n'), 5499);

  struct Case {
    std::string name;
    std::vector<std::string> writes;
    size_t size;
    std::int64_t lines;
  } cases[] = {
      {"one long line", {std::string(5 << 20, 'x')}, 4 << 20, 0},
      {"long line after a short one", {"a\n", std::string(5 << 20, 'x')}, 4 << 20, 0},
      // The last 4 MiB begin inside the first line: they start after its
      // line feed.
      {"two long lines",
       {std::string(3 << 20, 'a') + "\n", std::string(2 << 20, 'b') + "\n"},
       (2 << 20) + 1,
       1},
      {"just at the limit", {std::string(4 << 20, 'y')}, 4 << 20, 0},
  };
  for (const Case& c : cases) {
    Scrollback s;
    for (const std::string& w : c.writes) (void)s.record(w);
    EXPECT_EQ(s.buf.size(), c.size) << c.name;
    EXPECT_EQ(s.lines, c.lines) << c.name;
  }
}

TEST(CommandLine, OneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  npm test  ", "npm test"},
      {"npm install\nnpm test", "npm install …"},
      {"npm test\n   \n", "npm test"},
      {std::string(100, 'a'), std::string(79, 'a') + "…"},
      {std::string(79, 'a'), std::string(79, 'a')},
      {std::string(80, 'a'), std::string(79, 'a') + "…"},
      {"é" + std::string(85, 'b'), "é" + std::string(78, 'b') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandLine(c.in), c.want) << c.in;
}

TEST(Terminals, OpenTypeReopenAndClose) {
  Fixture f;
  const std::string key = link::TerminalKey("t1", 1);
  Result<TerminalOpened> opened = f.terms->terminalRequest("t1", f.dir, 0, 0, 0);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->end, 0);

  f.type(key, "stty size; echo $$ > pid\n");
  ASSERT_TRUE(f.saw(key, "30 100"));
  ASSERT_TRUE(WaitUntil([&] { return testing::ReadFile(f.dir + "/pid").size() > 1; }));
  const std::string pid = testing::ReadFile(f.dir + "/pid");

  // Numbers 0, 1 and 12 all name the first terminal: this rejoins it.
  Result<TerminalOpened> again = f.terms->terminalRequest("t1", f.dir, 12, 120, 40);
  ASSERT_TRUE(again);
  EXPECT_GT(again->end, 0);
  EXPECT_NE(std::string(again->scrollback).find("30 100"), std::string::npos);
  f.type(key, "stty size; echo $$ > pid2\n");
  ASSERT_TRUE(f.saw(key, "40 120"));
  ASSERT_TRUE(WaitUntil([&] { return testing::ReadFile(f.dir + "/pid2").size() > 1; }));
  EXPECT_EQ(testing::ReadFile(f.dir + "/pid2"), pid);

  f.terms->input(key, link::TerminalInput{.op = "close"});
  ASSERT_TRUE(WaitUntil([&] { return f.host->exited(key) > 0; }));
  EXPECT_TRUE(f.host->offsetsRunOn(key));
  std::vector<TerminalOutput> out = f.host->outputs(key);
  EXPECT_EQ(f.host->exited(key), 1);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().exited);
  EXPECT_TRUE(std::string(out.back().data).empty());
  EXPECT_EQ(f.terms->live(key), nullptr);
  // A closed terminal ignores what comes for it, and a new one starts at 0.
  f.terms->input(key, link::TerminalInput{.op = "input", .data = Bytes(std::string("echo x\n"))});
  Result<TerminalOpened> fresh = f.terms->terminalRequest("t1", f.dir, 1, 0, 0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->end, 0);
}

TEST(Terminals, BusyAnswers) {
  Fixture f;
  const std::string key = link::TerminalKey("t1", 2);
  EXPECT_EQ(f.terms->terminalBusy("t1", 2).command, "");  // not open
  ASSERT_TRUE(f.terms->terminalRequest("t1", f.dir, 2, 0, 0));
  f.type(key,
         "echo re"
         "ady\n");
  ASSERT_TRUE(f.saw(key, "ready"));
  EXPECT_EQ(f.terms->terminalBusy("t1", 2).command, "");
  EXPECT_EQ(EncodeJson(f.terms->terminalBusy("t1", 2)), "{}");
  f.type(key, "sleep 30\n");
  EXPECT_TRUE(WaitUntil([&] { return f.terms->terminalBusy("t1", 2).command == "sleep 30"; }));
  EXPECT_EQ(f.terms->terminalBusy("t1", 1).command, "");
}

TEST(Terminals, SessionTerminalsGetTheSecretsMachineShellsDoNot) {
  Fixture f;
  f.host->setSecrets("t1", {{"STRIPE_KEY", "sk_1"}});
  ASSERT_TRUE(f.terms->terminalRequest("t1", f.dir, 1, 0, 0));
  f.type("t1", "echo \"k=$STRIPE_KEY t=$TERM c=$COLORTERM\"\n");
  EXPECT_TRUE(f.saw("t1", "k=sk_1 t=xterm-256color c=truecolor"));
  ASSERT_TRUE(f.terms->shellRequest("m1", "", 0, 0));
  f.type("shell:m1", "echo \"k=$STRIPE_KEY. p=$PWD\"\n");
  EXPECT_TRUE(f.saw("shell:m1", "k=. p=" + f.home));
}

TEST(Terminals, ShellRefusals) {
  Fixture f;
  struct Case {
    std::string id, dir, error;
  } cases[] = {
      {"", "", "The request could not be read."},
      {"shell:x", "", "The request could not be read."},
      {"s1", "/", "This folder is not one Varnel may use on this machine."},
  };
  for (const Case& c : cases) {
    Result<TerminalOpened> r = f.terms->shellRequest(c.id, c.dir, 0, 0);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.error);
  }
  f.host->env_ = {"SHELL=/no/such/shell", "PATH=/usr/bin:/bin"};
  Result<TerminalOpened> r = f.terms->shellRequest("s1", f.dir, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("The terminal could not start on this machine: "))
      << r.error().message();
}

TEST(Terminals, MachineShellReportsHiddenInputThroughTheOutbox) {
  Fixture f;
  const std::string key = "shell:m1";
  Result<TerminalOpened> opened = f.terms->shellRequest("m1", f.dir, 0, 0);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->hidden);
  f.type(key, "read -s x; echo got-$x\n");
  ASSERT_TRUE(WaitUntil([&] { return f.host->hiddenStates(key) == std::vector<bool>{true}; }));
  // Rejoining while it waits answers the state; the watcher is not doubled.
  Result<TerminalOpened> again = f.terms->shellRequest("m1", f.dir, 0, 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->hidden);
  f.type(key, "abc\n");
  ASSERT_TRUE(f.saw(key, "got-abc"));
  ASSERT_TRUE(WaitUntil([&] { return f.host->hiddenStates(key) == std::vector<bool>{true, false}; }));
  // Output itself never goes through the outbox.
  for (const TerminalOutput& o : f.host->emitted(key)) EXPECT_TRUE(std::string(o.data).empty());
  EXPECT_EQ(EncodeJson(TerminalOutput{.offset = 7, .hidden = false}), R"({"offset":7,"hidden":false})");
}

TEST(Terminals, CloseThreadLeavesMachineShells) {
  Fixture f;
  ASSERT_TRUE(f.terms->terminalRequest("t1", f.dir, 1, 0, 0));
  ASSERT_TRUE(f.terms->terminalRequest("t1", f.dir, 3, 0, 0));
  ASSERT_TRUE(f.terms->terminalRequest("t2", f.dir, 1, 0, 0));
  ASSERT_TRUE(f.terms->shellRequest("m1", "", 0, 0));
  f.terms->closeThread("t1");
  ASSERT_TRUE(WaitUntil([&] { return f.host->exited("t1") == 1 && f.host->exited("t1#3") == 1; }));
  EXPECT_NE(f.terms->live("t2"), nullptr);
  EXPECT_NE(f.terms->live("shell:m1"), nullptr);
  f.terms->closeWhere([](const std::string& key, const std::string&) { return !key.starts_with("shell:"); });
  ASSERT_TRUE(WaitUntil([&] { return f.host->exited("t2") == 1; }));
  EXPECT_NE(f.terms->live("shell:m1"), nullptr);
}

}  // namespace
}  // namespace varnel::terminal
