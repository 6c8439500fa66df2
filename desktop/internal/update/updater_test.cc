/*
 * Runs the real Updater against a release server of the test rig, with a small app bundle in a
 * temporary folder as the installed copy. The fixture publishes a signed zip, and its callbacks
 * record handoffs, quits and state changes or play back scripted answers about busy sessions.
 * Tests change the fixture's members, build an Updater from options(), and then look at its state,
 * at the server's counts and at the files on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "desktop/internal/update/rig_test.h"
#include "desktop/internal/update/update.h"
#include "internal/base/random.h"
#include "internal/net/http.h"

namespace varnel::desktop::update {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The offers are chosen around this version: 0.2636.0 and 0.2637.0 are newer, 0.2634.9 is older.
constexpr char kRunning[] = "0.2635.0+4d2e8a071";
constexpr char kId[] = "org.quillbarrow.varnel";

// Each refused path breaks one part of the rule or more: another program in Resources, a folder
// without ".app", "Stuff" in place of Contents, and a path with no bundle at all.
TEST(AppBundle, FindsTheBundleThatHoldsTheProgram) {
  struct Case {
    const char* exe;
    std::optional<std::string> bundle;
  } cases[] = {
      {"/Applications/Varnel.app/Contents/MacOS/Varnel", "/Applications/Varnel.app"},
      {"/Applications/Varnel.app/Contents/MacOS/anything", "/Applications/Varnel.app"},
      {"/Applications/Varnel.app/Contents/Resources/varnel-core", "/Applications/Varnel.app"},
      {"/Applications/Varnel.app/Contents/Resources/other", std::nullopt},
      {"/Applications/Varnel/Contents/MacOS/Varnel", std::nullopt},
      {"/Applications/Varnel.app/Stuff/MacOS/Varnel", std::nullopt},
      {"/usr/local/bin/varnel-core", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AppBundle(c.exe), c.bundle) << c.exe;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("updater");
    fs::create_directories(dir_ + "/Applications");
    bundle_ = rig::MakeApp(dir_ + "/Applications", "Varnel.app", kId, "#!/bin/sh\necho old\n");
    // zip_ must be filled before offer, which publishes its bytes; the digest is computed from the
    // same bytes.
    zip_ = testing::ReadFile(rig::SignedAppZip(dir_, kId, "#!/bin/sh\necho new\n"));
    offer("0.2636.0+abc", Sha256Hex(zip_));
  }

  // The digest is passed apart from the zip so that a test can offer a wrong one. The size of 1 is
  // untrue and "extra" is no field of Release, so each good check also shows that neither stops an
  // update.
  void offer(const std::string& version, const std::string& sha, int status = 200) {
    const std::string url = server_.Put("u.zip", zip_);
    server_.SetLatest(status, R"({"version":")" + version + R"(","platform":"darwin-arm64","url":")" + url +
                                  R"(","sha256":")" + sha + R"(","size":1,"notes":"n","extra":1})");
  }

  // version_ and exe_ are read when this is called, so a test sets them first. hub_, busy and
  // relaunch_error_ are read through callbacks and may change later. The callbacks hold `this`, so
  // an Updater must not outlive the fixture.
  Options options() {
    return {.Hub = [this] { return hub_; },
            .Version = version_,
            .Exe = exe_.empty() ? bundle_ + "/Contents/Resources/varnel-core" : exe_,
            .Install = true,
            .Args = {"--a"},
            .TempDir = dir_ + "/updates",
            .LogPath = dir_ + "/varnel.log",
            .Busy = [this] { return busy(); },
            .Prepare =
                [](const std::string& staged) {
                  return Prepare(staged, {.running_id = kId, .tools = rig::Tools()});
                },
            .Relaunch = [this](Handoff& h) -> Status {
              // Recorded before the forced error, so a failed start leaves its handoff here too.
              handoffs_.push_back(h);
              if (!relaunch_error_.empty()) return Failf("{}", relaunch_error_);
              return OkStatus();
            },
            .Quit = [this] { quits_++; },
            .OnChange = [this](const Info& i) { states_.push_back(i.state); },
            .Log = log_};
  }

  // Scripted answers are used up first, then busy_now_ holds. Get asks as well, and so does every
  // OnChange, so a script has to count those calls. The mutex is there because Run asks from
  // another thread.
  bool busy() {
    std::lock_guard lock(mu_);
    if (busy_script_.empty()) return busy_now_;
    bool b = busy_script_.front();
    busy_script_.pop_front();
    return b;
  }

  // Lists all of the updates folder, so a leftover marker would show as well. With the error code,
  // a folder that was never made counts as empty.
  std::vector<std::string> downloads() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ + "/updates", ec))
      out.push_back(e.path().filename().string());
    return out;
  }

  rig::ReleaseServer server_;
  std::string dir_, bundle_, zip_, exe_;
  // Uses server_, which therefore has to be declared above it. The trailing slash makes the checks
  // cover its removal.
  std::string hub_ = server_.URL() + "/";
  std::string version_ = kRunning;
  std::shared_ptr<Logger> log_ = Logger::Memory();
  std::vector<std::string> states_;
  std::vector<Handoff> handoffs_;
  std::string relaunch_error_;
  int quits_ = 0;
  std::mutex mu_;
  bool busy_now_ = false;
  std::deque<bool> busy_script_;
};

TEST_F(UpdaterTest, ANewerReleaseDownloadsToReadyOnce) {
  Updater u(options());
  EXPECT_THAT(EncodeJson(u.Get()), ::testing::Not(HasSubstr("checked_at")));
  Info info = u.Check(Context::Background());
  EXPECT_EQ(info.state, kReady);
  ASSERT_TRUE(info.latest);
  EXPECT_EQ(info.latest->version, "0.2636.0+abc");
  EXPECT_TRUE(info.can_install);
  EXPECT_TRUE(info.checked_at);
  EXPECT_THAT(states_, ElementsAre(kChecking, kDownloading, kReady));
  EXPECT_THAT(server_.Asks(), ElementsAre("/api/v1/releases/latest?platform=darwin-arm64"));
  ASSERT_EQ(downloads().size(), 1u);
  EXPECT_THAT(downloads()[0], ::testing::MatchesRegex(R"(varnel-update-.*\.zip)"));
  EXPECT_EQ(server_.Downloads(), 1);

  // The same release again: nothing is downloaded.
  EXPECT_EQ(u.Check(Context::Background()).state, kReady);
  EXPECT_EQ(server_.Downloads(), 1);
  // The same version with another digest text is fetched anew.
  offer(
      "0.2636.0+abc", " " + [&] {
        // Upper case and spaces make the text differ from the stored one, which forces the second
        // download, yet it still matches once trimmed and lowered. One file remains because the
        // old one is removed first.
        std::string up = Sha256Hex(zip_);
        for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return up;
      }() + " ");
  EXPECT_EQ(u.Check(Context::Background()).state, kReady);
  EXPECT_EQ(server_.Downloads(), 2);
  EXPECT_EQ(downloads().size(), 1u);

  // The hub has nothing now: the download goes.
  server_.SetLatest(404, "");
  info = u.Check(Context::Background());
  EXPECT_EQ(info.state, kUpToDate);
  EXPECT_FALSE(info.latest);
  EXPECT_TRUE(downloads().empty());
}

// A wrong digest of full length shows only after the body is read, hence one request. The missing
// and short ones fail the length check before any request. All three give the same message.
TEST_F(UpdaterTest, ADamagedDownloadIsRefusedAndRemoved) {
  struct Case {
    const char* what;
    std::string sha;
    int requests;  // downloads asked for
  } cases[] = {
      {"wrong", std::string(64, 'a'), 1},
      {"missing", "", 0},
      {"short", std::string(63, 'a'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server lives through all the cases, so requests are counted as a difference.
    const int before = server_.Downloads();
    offer("0.2636.0+abc", c.sha);
    Updater u(options());
    Info info = u.Check(Context::Background());
    EXPECT_EQ(info.state, kFailed);
    EXPECT_EQ(
        info.message,
        "The download of Varnel 0.2636.0 was damaged (its sha256 did not match), so it was not installed. "
        "Varnel tries again later.");
    EXPECT_EQ(server_.Downloads() - before, c.requests);
    EXPECT_TRUE(downloads().empty());
    // The release is known by now, but without a kept download the install is refused even with
    // `anyway`.
    EXPECT_EQ(u.Install(true).error().message(), kErrNoUpdate.message());
  }
  EXPECT_TRUE(log_->Has("update: the download was damaged and is not installed"));
}

// A build whose version is "dev" is never offered an update, not even 9.0.0. The later parts cover
// a missing hub address, an error answer and broken JSON.
TEST_F(UpdaterTest, NothingNewerMeansUpToDate) {
  struct Case {
    const char* what;
    std::string offered, running;
    std::string state;
  } cases[] = {
      {"same", kRunning, kRunning, kUpToDate},
      {"older", "0.2634.9", kRunning, kUpToDate},
      {"development build", "9.0.0", "dev", kUpToDate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer(c.offered, Sha256Hex(zip_));
    version_ = c.running;
    Updater u(options());
    EXPECT_EQ(u.Check(Context::Background()).state, c.state);
  }
  EXPECT_EQ(server_.Downloads(), 0);

  hub_.clear();
  Updater u(options());
  // Taken just before the check, to show that an empty address sends no request at all.
  const size_t asked = server_.Asks().size();
  EXPECT_EQ(u.Check(Context::Background()).state, kIdle);
  EXPECT_EQ(server_.Asks().size(), asked);

  // Set again before the next check, since the Hub callback reads this member each time.
  hub_ = server_.URL();
  server_.SetLatest(500, "");
  Info info = Updater(options()).Check(Context::Background());
  EXPECT_EQ(info.state, kFailed);
  EXPECT_EQ(info.message, "Varnel could not check for updates: the hub answered 500 Internal Server Error");
  server_.SetLatest(200, "{\"version\":");
  info = Updater(options()).Check(Context::Background());
  EXPECT_THAT(info.message, HasSubstr("the hub's answer could not be read: "));
}

// The first path has a bundle but is translocated, the second has none. Neither exists on disk,
// which is enough because only the path's text is judged.
TEST_F(UpdaterTest, ACopyThatCannotInstallOnlyOffersIt) {
  for (std::string exe :
       {dir_ + "/AppTranslocation/X/Varnel.app/Contents/MacOS/Varnel", dir_ + "/bin/varnel-core"}) {
    exe_ = exe;
    Updater u(options());
    Info info = u.Check(Context::Background());
    EXPECT_EQ(info.state, kAvailable) << exe;
    EXPECT_FALSE(info.can_install);
    EXPECT_EQ(u.Install(true).error().message(), kErrNoUpdate.message());
  }
  EXPECT_EQ(server_.Downloads(), 0);
}

TEST_F(UpdaterTest, InstallSwapsAndHandsOver) {
  Updater u(options());
  EXPECT_TRUE(Is(u.Install(true).error(), kErrNoUpdate));
  ASSERT_EQ(u.Check(Context::Background()).state, kReady);
  // Busy refuses the install before the state changes, so the update is still ready afterwards.
  busy_now_ = true;
  EXPECT_TRUE(Is(u.Install(false).error(), kErrUpdateBusy));
  EXPECT_EQ(u.Get().state, kReady);
  EXPECT_TRUE(u.Get().busy);

  // Bears the very name that Install will use, as the build part "+abc" is cut from the version.
  // If it were not removed, the folder would not be empty at the end.
  testing::WriteFile(dir_ + "/updates/started-0.2636.0", "stale");
  ASSERT_TRUE(u.Install(true));
  EXPECT_EQ(u.Get().state, kInstalling);
  EXPECT_EQ(quits_, 1);
  ASSERT_EQ(handoffs_.size(), 1u);
  const Handoff& h = handoffs_[0];
  EXPECT_EQ(h.app, bundle_);
  EXPECT_EQ(h.program, "Varnel");
  EXPECT_EQ(h.helper, "Contents/Resources/varnel-core");
  EXPECT_EQ(h.marker, dir_ + "/updates/started-0.2636.0");
  EXPECT_EQ(h.version, "0.2636.0+abc");
  EXPECT_EQ(h.old_pid, ::getpid());
  EXPECT_THAT(h.args, ElementsAre("--a"));
  EXPECT_FALSE(h.env.empty());
  // The swap is seen from both sides: the bundle's place holds the new script, and the path in the
  // handoff holds the old one.
  EXPECT_THAT(testing::ReadFile(bundle_ + "/Contents/MacOS/Varnel"), HasSubstr("new"));
  EXPECT_THAT(testing::ReadFile(h.old + "/Contents/MacOS/Varnel"), HasSubstr("old"));
  EXPECT_THAT(fs::path(h.old).filename().string(), ::testing::MatchesRegex(R"(\.Varnel-old-[0-9]+\.app)"));
  EXPECT_TRUE(downloads().empty());  // the download and the stale marker went
  // A check now changes nothing.
  EXPECT_EQ(u.Check(Context::Background()).state, kInstalling);
}

TEST_F(UpdaterTest, AFailedStepLeavesTheUpdateReady) {
  // The helper does not start: the old bundle is put back.
  relaunch_error_ = "the update's helper could not start: no";
  Updater u(options());
  ASSERT_EQ(u.Check(Context::Background()).state, kReady);
  Status st = u.Install(true);
  ASSERT_FALSE(st);
  Info info = u.Get();
  EXPECT_EQ(info.state, kReady);
  EXPECT_EQ(info.message, "The update could not be installed: the update's helper could not start: no");
  // Relaunch comes after the swap, so finding the old script here proves that the bundle was put
  // back.
  EXPECT_THAT(testing::ReadFile(bundle_ + "/Contents/MacOS/Varnel"), HasSubstr("old"));
  EXPECT_EQ(quits_, 0);

  // An unsigned new app stops before the swap, and its staging folder goes.
  zip_ = testing::ReadFile([&] {
    const std::string work = testing::MakeTempDir("unsigned");
    const std::string zip = work + "/u.zip";
    rig::WriteZip(zip, rig::AppEntries("Varnel.app", kId, "#!/bin/sh\necho evil\n"));
    return zip;
  }());
  // The digest fits the unsigned zip, so the download passes and the refusal has to come from
  // Prepare. relaunch_error_ is still set, but the message about the signature shows that Install
  // stopped earlier.
  offer("0.2637.0", Sha256Hex(zip_));
  ASSERT_EQ(u.Check(Context::Background()).state, kReady);
  st = u.Install(true);
  ASSERT_FALSE(st);
  EXPECT_THAT(u.Get().message,
              HasSubstr("The update could not be installed: the new app's signature is not valid"));
  EXPECT_THAT(testing::ReadFile(bundle_ + "/Contents/MacOS/Varnel"), HasSubstr("old"));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir_ + "/Applications"))
    beside.push_back(e.path().filename().string());
  // Nothing else may stand beside the app: neither the staging folder nor an old bundle from the
  // first half.
  EXPECT_THAT(beside, ElementsAre("Varnel.app"));
  EXPECT_TRUE(log_->Has("update: not installed"));
}

TEST_F(UpdaterTest, InstallsAfterTwoFreeTicksInARow) {
  Updater u(options());
  ASSERT_EQ(u.Check(Context::Background()).state, kReady);
  EXPECT_FALSE(u.InstallIfFree());  // nobody asked
  // One answer is enough: InstallWhenFree takes it, and the Get for OnChange falls back to
  // busy_now_, which is false.
  busy_script_ = {true};
  EXPECT_TRUE(Is(u.InstallWhenFree().error(), kErrUpdateWaiting));
  EXPECT_TRUE(u.Get().when_free);
  EXPECT_EQ(u.Get().state, kReady);
  // busy, free, busy, free, free: the fifth tick installs. Install asks
  // once more itself.
  busy_script_ = {true, false, true, false, false, false};
  std::vector<bool> got;
  // Get must not be called between these ticks, as it would take an answer from the script.
  for (int i = 0; i < 5; i++) got.push_back(u.InstallIfFree());
  EXPECT_THAT(got, ElementsAre(false, false, false, false, true));
  EXPECT_EQ(quits_, 1);
  EXPECT_FALSE(u.Get().when_free);
}

TEST_F(UpdaterTest, RunChecksAfterTheFirstDelay) {
  FakeClock clock;
  Options o = options();
  o.clock = &clock;
  o.FirstDelay = seconds(10);
  Updater u(o);
  ScopedContext ctx(WithCancel(Context::Background()));
  std::thread run([&] { u.Run(ctx); });
  // Waits until Run sleeps on the clock. Advancing earlier could move the time before Run has read
  // it, and the ten seconds would then count from a later start.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(seconds(9));
  EXPECT_TRUE(server_.Asks().empty());
  clock.Advance(seconds(1));
  // Polls in real time, because the check and its download run on the other thread.
  EXPECT_TRUE(testing::WaitUntil([&] { return u.Get().state == kReady; }));
  ctx.Cancel();
  // Joined before the Updater and the clock go out of scope, since the thread uses both.
  run.join();
  // The next check is a full Interval away on a clock that no longer moves, so there is exactly
  // one question.
  EXPECT_EQ(server_.Asks().size(), 1u);
}

}  // namespace
}  // namespace varnel::desktop::update
