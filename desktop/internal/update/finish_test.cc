/*
 * Runs Finish, TakeMarker and Start against real processes, with small shell scripts as the
 * bundles' programs. The fixture lays out a new and an old bundle in a temporary folder and builds
 * the Handoff; a test then adjusts it, calls Finish and checks which bundles are left, what was
 * logged and what the scripts wrote. Scripts report back through files in the folder named by
 * FINISH_OUT. The last two tests need no bundles and call TakeMarker and Start directly.
 */
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/internal/update/install.h"
#include "desktop/internal/update/rig_test.h"
#include "internal/base/env.h"
#include "internal/base/text.h"

namespace varnel::desktop::update {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The old app records that it started, and with what environment.
constexpr char kOldApp[] =
    "#!/bin/sh\n# old\nenv > \"$FINISH_OUT/restarted.tmp\"\nmv \"$FINISH_OUT/restarted.tmp\" \"$FINISH_OUT/restarted\"\n";

class FinishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("finish");
    fs::create_directories(dir_ + "/Applications");
    fs::create_directories(dir_ + "/updates");
  }

  // The new app in place and the old one aside, as Swap leaves them.
  Handoff layout(const std::string& new_program) {
    // Both bundles are made under the name "Varnel.app", so the old one is built in a subfolder
    // and then renamed. The subfolder is removed again because beside() would list it.
    const std::string apps = dir_ + "/Applications";
    rig::MakeApp(apps, "Varnel.app", "a.b", new_program, false);
    fs::create_directories(apps + "/aside");
    rig::MakeApp(apps + "/aside", "Varnel.app", "a.b", kOldApp, false);
    fs::rename(apps + "/aside/Varnel.app", apps + "/.Varnel-old-1.app");
    fs::remove(apps + "/aside");
    std::vector<std::string> env = Environ();
    env.push_back("FINISH_OUT=" + dir_);
    // A stale marker value, planted so that the tests can see Finish keep it from the restarted
    // old app.
    env.push_back(std::string(kMarkerVar) + "=/somewhere/else");
    return Handoff{.app = apps + "/Varnel.app",
                   .old = apps + "/.Varnel-old-1.app",
                   .program = "Varnel",
                   .args = {"--from-update"},
                   .marker = dir_ + "/updates/started-1.2.3",
                   .version = "1.2.3+b",
                   .env = env};
  }

  // The log callback holds this fixture's lines_, so the options must not outlive the test.
  FinishOptions options(Duration wait = seconds(20)) {
    return {.marker_wait = wait, .log = [this](const std::string& line) { lines_.push_back(line); }};
  }

  // Names with a leading dot are listed too, so a lone "Varnel.app" proves that neither the old
  // nor a failed bundle was left behind.
  std::vector<std::string> beside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ + "/Applications"))
      names.push_back(e.path().filename().string());
    return names;
  }

  // The shell creates the file before echo fills it. An empty file reads as 0, so the poll goes on
  // until a positive id is there.
  pid_t pidIn(const std::string& file) {
    pid_t pid = 0;
    EXPECT_TRUE(testing::WaitUntil([&] {
      std::error_code ec;
      if (!fs::exists(dir_ + "/" + file, ec)) return false;
      pid = static_cast<pid_t>(std::atoi(testing::ReadFile(dir_ + "/" + file).c_str()));
      return pid > 0;
    }));
    return pid;
  }

  std::string dir_;
  std::vector<std::string> lines_;
};

TEST_F(FinishTest, ANewAppThatSignalsReplacesTheOld) {
  // The arguments are written before the marker, so they are complete by the time Finish returns.
  Handoff h = layout(
      "#!/bin/sh\nprintf '%s' \"$@\" > \"$FINISH_OUT/args\"\nprintf 1.2.3 > \"$VARNEL_UPDATE_MARKER\"\n");
  ASSERT_TRUE(Finish(Context::Background(), h, options()));
  EXPECT_THAT(beside(), ::testing::ElementsAre("Varnel.app"));
  EXPECT_FALSE(fs::exists(h.marker));
  EXPECT_EQ(testing::ReadFile(dir_ + "/args"), "--from-update");
  EXPECT_THAT(lines_, ::testing::ElementsAre("update: Varnel 1.2.3+b started; the old app is removed"));
}

TEST_F(FinishTest, ANewAppThatFailsIsGoneAndTheOldOneRunsAgain) {
  // With exec, sleep takes over the shell's id, so new.pid names the sleeper itself. In the last
  // case sleep is a separate child, which goes only if the whole process group is killed.
  struct Case {
    const char* what;
    std::string program;
    std::string error;
    std::vector<std::string> pid_files;  // processes that must be gone
  } cases[] = {
      {"exits", "#!/bin/sh\nexit 3\n", "it exited: exit status 3", {}},
      {"quits", "#!/bin/sh\nexit 0\n", "it exited: it quit", {}},
      {"hangs",
       "#!/bin/sh\necho $$ > \"$FINISH_OUT/new.pid\"\nexec sleep 600\n",
       "it did not start in time",
       {"new.pid"}},
      {"hangs in a child",
       "#!/bin/sh\nsleep 600 &\necho $! > \"$FINISH_OUT/child.pid\"\necho $$ > \"$FINISH_OUT/new.pid\"\nwait\n",
       "it did not start in time",
       {"new.pid", "child.pid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework calls SetUp once for the whole test; calling it again gives each case a fresh
    // folder. It leaves lines_ alone, so that is cleared by hand.
    SetUp();
    lines_.clear();
    Handoff h = layout(c.program);
    // The two hanging cases use up this wait, so it must also be long enough for their scripts to
    // write the id files.
    Status st = Finish(Context::Background(), h, options(milliseconds(1500)));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    for (const auto& f : c.pid_files) {
      const pid_t pid = pidIn(f);
      EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(pid); })) << f;
    }
    // The old bundle is back under the bundle's name, nothing else is left,
    // and the old app started again without the marker.
    EXPECT_THAT(beside(), ::testing::ElementsAre("Varnel.app"));
    EXPECT_THAT(testing::ReadFile(h.app + "/Contents/MacOS/Varnel"), HasSubstr("# old"));
    // Finish does not wait for the restarted app, so its file may come later. The old script
    // writes to a temporary name and renames it, so the file is whole once it appears.
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(dir_ + "/restarted"); }));
    const std::string env = testing::ReadFile(dir_ + "/restarted");
    EXPECT_THAT(env, HasSubstr("FINISH_OUT="));
    EXPECT_THAT(env, ::testing::Not(HasSubstr(kMarkerVar)));
    EXPECT_THAT(lines_, ::testing::ElementsAre("update: the new app did not start (" + c.error +
                                               "); putting the old one back"));
  }
}

TEST_F(FinishTest, AnOldProcessThatStaysDoesNotStopTheUpdate) {
  Handoff h = layout("#!/bin/sh\nprintf x > \"$VARNEL_UPDATE_MARKER\"\n");
  // The test's own process outlives the call, so Finish spends the full 300 ms on it and then goes
  // on. The ids 0 and -1 are skipped without a wait.
  h.old_pid = ::getpid();  // never ends
  h.wait_pids = {0, -1};
  FinishOptions o = options();
  o.old_wait = milliseconds(300);
  ASSERT_TRUE(Finish(Context::Background(), h, o));
  EXPECT_THAT(beside(), ::testing::ElementsAre("Varnel.app"));
}

TEST_F(FinishTest, WhenRenamesFailBothFailuresAreNamed) {
  Handoff h = layout("#!/bin/sh\nexit 1\n");
  // Moving the new app aside still works; only putting the old one back fails, as nothing has this
  // name. The system's own error text follows, so only the start of the message is compared.
  h.old = dir_ + "/Applications/.Varnel-old-missing.app";
  Status st = Finish(Context::Background(), h, options());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("it exited: exit status 1; and the old app could not be put back: "));
}

TEST(Marker, TakenFromTheEnvironmentAndWritten) {
  const std::string dir = testing::MakeTempDir("marker");
  ::setenv(kMarkerVar, (dir + "/started-1.2.3").c_str(), 1);
  // Taking the marker also clears the variable, so children do not inherit it and the second
  // TakeMarker below finds nothing. The first Marker keeps its path and can still write.
  Marker m = TakeMarker();
  EXPECT_EQ(::getenv(kMarkerVar), nullptr);
  EXPECT_TRUE(m.Asked());
  m.Write("1.2.3+x");
  EXPECT_EQ(testing::ReadFile(dir + "/started-1.2.3"), "1.2.3+x");
  Marker none = TakeMarker();
  EXPECT_FALSE(none.Asked());
  none.Write("ignored");
}

TEST(Start, EndsAndKillsTheWholeGroup) {
  const std::string dir = testing::MakeTempDir("start");
  auto quick = Start("/bin/sh", {"-c", "exit 4"}, Environ());
  ASSERT_TRUE(quick);
  // Two results are nested here: the outer one says the wait worked, the inner one how the process
  // ended.
  auto end = quick->WaitEnd(Context::Background());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->error().message(), "exit status 4");

  // The shell records its child's id and waits on it, so killing the shell alone would leave the
  // sleep running.
  auto slow = Start("/bin/sh", {"-c", "sleep 600 & echo $! > " + dir + "/c; wait"}, Environ());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(
      testing::WaitUntil([&] { return fs::exists(dir + "/c") && !testing::ReadFile(dir + "/c").empty(); }));
  const pid_t child = static_cast<pid_t>(std::atoi(testing::ReadFile(dir + "/c").c_str()));
  slow->kill();
  EXPECT_TRUE(slow->WaitEnd(Context::Background()));
  EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(child); }));
  // A program that does not exist is reported by Start itself, not as a later exit.
  EXPECT_FALSE(Start(dir + "/missing", {}, Environ()));
}

}  // namespace
}  // namespace varnel::desktop::update
