/*
 * Checks the login-shell reading in layers. Parse and mergePath are pure and run through tables;
 * Apply and AddKnownPlaces are judged by the environment of the test process itself, so their
 * tests restore with SavedEnv what they change; Read runs small scripts that play the shell. The
 * scripts that hang create a file once they have printed, which tells the test that the shell has
 * come that far. The time limit runs on a FakeClock, so the test of it does not sit through the
 * real five seconds.
 */
#include "desktop/internal/shellenv/shellenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "testing/support.h"

namespace varnel::desktop::shellenv {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Keeps a variable as it was before the test.
class SavedEnv {
 public:
  // Copies the value, since a later setenv may invalidate the pointer getenv returned. The name is
  // kept as a bare pointer and must outlive the object, as a string literal does.
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = ::getenv(name)) value_ = v;
  }
  // Runs also when a failed ASSERT leaves the test early. A variable that was unset is removed
  // again and not set to "", because Apply treats the two differently.
  ~SavedEnv() {
    if (value_) {
      ::setenv(name_, value_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

// Gives an unset variable a text of its own, so that it cannot pass for one set to "".
std::string env(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "<unset>";
}

TEST(ShellEnvParse, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<Table> want;
  };
  // Fifteen characters, the closing NUL included.
  const std::string m(kMarker);
  // The s suffix keeps the NULs inside the literals, which a conversion from const char* would cut
  // at the first one. "C=3" also shows that a last entry without its NUL still counts.
  const Case cases[] = {
      {"no marker", "A=1\0B=2\0"s, std::nullopt},
      {"marker without its NUL", "__VARNEL_ENV__A=1\0"s, std::nullopt},
      {"nothing after the marker", m, Table{}},
      {"banner before the marker is ignored", "Welcome!\nA=banner\0"s + m + "A=1\0"s, Table{{"A", "1"}}},
      {"only the first = splits; line breaks stay", m + "A=x=y\nz\0B=\0"s, Table{{"A", "x=y\nz"}, {"B", ""}}},
      {"entries without = or name are skipped", m + "junk\0=v\0C=3"s, Table{{"C", "3"}}},
      {"later replaces earlier", m + "A=1\0A=2\0"s, Table{{"A", "2"}}},
      {"the session's own names are never taken",
       m + "SHLVL=2\0PWD=/x\0OLDPWD=/y\0TERM=xterm\0TERM_PROGRAM=t\0TERM_SESSION_ID=s\0PS1=$\0_=/bin/env\0"s
           "VARNEL_READING_ENV=1\0HOME=/h\0"s,
       Table{{"HOME", "/h"}}},
      {"a second marker is an entry without \"=\"", m + "A=1\0"s + m + "B=2\0"s,
       Table{{"A", "1"}, {"B", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.output), c.want) << c.name;
}

TEST(ShellEnvMergePath, Table) {
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  };
  // Entries are compared as text, so "/a" and "/a/" both stay. ":/x:" with "/y::/x" joins to
  // ":/x::/y::/x"; dropping the empty entries and the second /x leaves "/x:/y".
  const Case cases[] = {
      {"/a:/b", "/b:/c", "/a:/b:/c"}, {"/a::/a", "", "/a"},    {"", "", ""},
      {":/x:", "/y::/x", "/x:/y"},    {"/a", "/a/", "/a:/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(mergePath(c.first, c.second), c.want) << c.first << " + " << c.second;
}

TEST(ShellEnvApply, FillsWhatIsMissingAndPutsTheShellsPathFirst) {
  SavedEnv path("PATH"), a("VARNEL_T_NEW"), b("VARNEL_T_HAVE"), c("VARNEL_T_EMPTY");
  ::setenv("PATH", "/b:/c", 1);
  ::unsetenv("VARNEL_T_NEW");
  ::setenv("VARNEL_T_HAVE", "core", 1);
  ::setenv("VARNEL_T_EMPTY", "", 1);
  // The shell's /a and /b go first; our own /b is then a repeat and only /c is added. The variable
  // set to "" counts as present and keeps its value.
  Apply(Table{
      {"PATH", "/a:/b"}, {"VARNEL_T_NEW", "shell"}, {"VARNEL_T_HAVE", "shell"}, {"VARNEL_T_EMPTY", "shell"}});
  EXPECT_EQ(env("PATH"), "/a:/b:/c");
  EXPECT_EQ(env("VARNEL_T_NEW"), "shell");
  EXPECT_EQ(env("VARNEL_T_HAVE"), "core");
  EXPECT_EQ(env("VARNEL_T_EMPTY"), "");

  Apply(Table{{"PATH", ""}});
  EXPECT_EQ(env("PATH"), "/a:/b:/c") << "an empty PATH changes nothing";
  Apply(std::nullopt);
  EXPECT_EQ(env("PATH"), "/a:/b:/c");
}

TEST(ShellEnvKnownPlaces, OnlyFoldersThatExistGoLast) {
  SavedEnv path("PATH");
  std::string home = testing::MakeTempDir("home");
  fs::create_directories(home + "/.cargo/bin");
  fs::create_directories(home + "/.local/bin");
  fs::create_directories(home + "/.bun");
  // The name is right but it is no folder, so it must not reach PATH.
  testing::WriteFile(home + "/.bun/bin", "a file, not a folder");
  fs::create_directories(home + "/real-volta");
  fs::create_directories(home + "/.volta");
  // stat follows the link, so this place counts as a folder and is added under its own name, not
  // under that of its target.
  fs::create_directory_symlink(home + "/real-volta", home + "/.volta/bin");
  ::setenv("PATH", ("/usr/bin:" + home + "/.cargo/bin").c_str(), 1);
  AddKnownPlaces(home);

  // .cargo/bin was in PATH already and keeps its earlier position, although it is the last of the
  // known places. The rest follow in the order of that list, with the system folders only where
  // this machine has them.
  std::string want = "/usr/bin:" + home + "/.cargo/bin:" + home + "/.local/bin";
  for (const char* sys : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    if (fs::is_directory(sys)) want += ":"s + sys;
  }
  want += ":" + home + "/.volta/bin";
  EXPECT_EQ(env("PATH"), want);
}

TEST(ShellEnvKnownPlaces, WithoutAHomeOnlyTheSystemPlaces) {
  SavedEnv path("PATH");
  ::setenv("PATH", "/nowhere", 1);
  AddKnownPlaces("");
  std::string want = "/nowhere";
  for (const char* sys : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    if (fs::is_directory(sys)) want += ":"s + sys;
  }
  EXPECT_EQ(env("PATH"), want);
}

// A stand-in login shell: a script given as SHELL.
class ShellEnvRead : public ::testing::Test {
 protected:
  // Each call writes a new file, so one test can hold several scripts at once. The execute
  // permission is needed because Read starts the file as a program.
  std::string shell(const std::string& body) {
    std::string path = dir_ + "/shell" + std::to_string(++n_);
    testing::WriteFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string dir_ = testing::MakeTempDir("shellenv");
  int n_ = 0;
};

TEST_F(ShellEnvRead, ReadsWhatTheLoginShellEndsUpWith) {
  SavedEnv shell_var("SHELL");
  std::string args = dir_ + "/args";
  // Like start-up files: a banner, a variable and a PATH of its own; then
  // it runs the command it was given as a real shell would.
  ::setenv("SHELL",
           shell("printf '%s|' \"$@\" > " + args +
                 "\n"
                 "echo 'Last login: today'\n"
                 "export FROM_PROFILE='a=b\nc'\n"
                 "export PATH=/login/bin:$PATH\n"
                 "echo \"reading=$VARNEL_READING_ENV\" >> " +
                 args +
                 "\n"
                 "exec /bin/sh -c \"$4\"\n")
               .c_str(),
           1);
  // No shell is named, so Read has to take the script from SHELL.
  auto table = Read(Context::Background());
  ASSERT_TRUE(table);
  // printf repeats its format for each argument, which records the exact command line. The last
  // part shows that the script did see VARNEL_READING_ENV, so its absence from the table is
  // Parse's doing.
  EXPECT_EQ(testing::ReadFile(args), "-l|-i|-c|printf '__VARNEL_ENV__\\0'; env -0|reading=1\n");
  EXPECT_EQ(table->at("FROM_PROFILE"), "a=b\nc");
  EXPECT_EQ(table->at("PATH").rfind("/login/bin:", 0), 0u);
  EXPECT_FALSE(table->contains("VARNEL_READING_ENV"));
  EXPECT_FALSE(table->contains("PWD"));
  EXPECT_EQ(table->at("HOME"), env("HOME"));
}

TEST_F(ShellEnvRead, RealShell) {
  if (!fs::exists("/bin/sh")) GTEST_SKIP() << "no /bin/sh";
  auto table = Read(Context::Background(), ReadOptions{.shell = "/bin/sh"});
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->contains("PATH"));
}

TEST_F(ShellEnvRead, ShellsThatGiveNothing) {
  struct Case {
    const char* name;
    std::string shell;
  };
  // Three ways to nothing: no program to run, a failure without any output, and a clean exit whose
  // output Parse rejects for want of the marker.
  const Case cases[] = {
      {"missing shell", dir_ + "/no-such-shell"},
      {"failing shell that prints nothing", shell("exit 3\n")},
      {"no marker", shell("echo A=1\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(Context::Background(), ReadOptions{.shell = c.shell}), std::nullopt) << c.name;
  }
}

TEST_F(ShellEnvRead, FailingShellAfterPrintingStillCounts) {
  // The exit status 1 alone does not spoil the read; Read gives up early only if the output is
  // empty as well.
  auto table =
      Read(Context::Background(), ReadOptions{.shell = shell("printf '__VARNEL_ENV__\\0A=1\\0'; exit 1\n")});
  EXPECT_EQ(table, (Table{{"A", "1"}}));
}

TEST_F(ShellEnvRead, HangingShellIsKilledAtTheLimit) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<Table> want;
  };
  const std::string ready = dir_ + "/ready";
  const Case cases[] = {
      {"prints nothing", "touch " + ready + "\nsleep 1000\n", std::nullopt},
      {"prints the marker, then hangs",
       "printf '__VARNEL_ENV__\\0A=1\\0B=2\\0'\ntouch " + ready + "\nsleep 1000\n",
       Table{{"A", "1"}, {"B", "2"}}},
  };
  for (const auto& c : cases) {
    // Left over from the first round, the file would let the second go on before its shell has
    // printed.
    fs::remove(ready);
    FakeClock clock;
    // A value no script here produces, so it shows that Read has not returned yet.
    std::optional<Table> got = Table{{"not", "run"}};
    std::jthread reader(
        [&] { got = Read(Context::Background(), ReadOptions{.shell = shell(c.body), .clock = &clock}); });
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(ready); })) << c.name;
    // The clock may move only once the limit is waiting on it; a limit set after the jump would
    // start counting from the later time.
    ASSERT_TRUE(clock.WaitForPending(1));
    // Stops at 4999 ms, then the last millisecond reaches the limit of five seconds exactly.
    clock.Advance(kReadLimit - milliseconds(1));
    EXPECT_EQ(got, (Table{{"not", "run"}})) << c.name << ": not before the limit";
    clock.Advance(milliseconds(1));
    reader.join();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(ShellEnvRead, CallersContextEndsTheRead) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const std::string ready = dir_ + "/ready";
  std::optional<Table> got = Table{};
  std::jthread reader([&] {
    got = Read(ctx, ReadOptions{.shell = shell("printf '__VARNEL_ENV__\\0A=1\\0'\ntouch " + ready +
                                               "\nsleep 1000\n")});
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(ready); }));
  // The script has printed and now sleeps, so cancelling the caller's context is what ends the
  // read here. What came before counts just as it does at the time limit.
  cancel();
  reader.join();
  EXPECT_EQ(got, (Table{{"A", "1"}}));
}

}  // namespace
}  // namespace varnel::desktop::shellenv
