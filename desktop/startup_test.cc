/*
 * Exercises the start-up steps that stand on their own against real files, real flock calls and
 * loopback HTTP servers, together with the version rule that CheckVersion, ValidVersion and
 * AboutText share. The lock tests set a second open file against LockFolder, on the real clock for
 * the plain path and on a FakeClock moved by hand where the exact retry counts. The tests share no
 * state: those that write to disk work under a new temporary folder.
 */
#include "desktop/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "desktop/app.h"
#include "desktop/updates.h"
#include "internal/net/server.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

// Holds core.lock the way another core would: its own open file.
struct OtherCore {
  // flock locks belong to the open file, not to the process, so this second open of core.lock
  // conflicts with LockFolder's even though both run in one process.
  explicit OtherCore(const std::string& dir) {
    std::filesystem::create_directories(dir);
    fd = ::open((dir + "/core.lock").c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~OtherCore() { release(); }
  // Closing the only descriptor drops the lock. Setting fd to -1 lets the destructor call this
  // again after an early release without closing a descriptor number that may since have been
  // reused.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
};

// The core starts with "dev" or a release version, by the rule the about
// text and the updater use: a version it starts with is shown as itself,
// and one they would call a development build keeps it from starting.
TEST(DesktopVersion, OnlyReleaseNumbersOrDev) {
  // The longest build part accepted is 64 characters; the refused list puts one more "a" in front
  // of it to make 65.
  const std::string build64(64, 'a');
  for (const std::string& good : std::vector<std::string>{"dev", "0.0.0", "1.2.3", "10.0.12", "999999999.0.0",
                                                          "1.2.3+45", "1.2.3+ci.7-a", "1.2.3+" + build64}) {
    EXPECT_TRUE(ValidVersion(good)) << good;
    if (good != "dev") {
      EXPECT_TRUE(AboutText(good).starts_with("Version ")) << good;
    }
  }
  // Near misses of the rule: 1000000000 has ten digits where 999999999 has nine, and "1.2.3\n"
  // catches a matcher that overlooks a final line break.
  for (const std::string& bad : std::vector<std::string>{
           "", "Dev", "1.2", "1.2.3.4", "1.2.x", "v1.2.3", "1.2.3+", "1.2.3-rc1", "1.2.3+a b", "1..3",
           "1.2.3\n", "01.2.3", "1.02.3", "1000000000.0.0", "1.2.3+a_b", "1.2.3+a" + build64}) {
    EXPECT_FALSE(ValidVersion(bad)) << bad;
    EXPECT_TRUE(AboutText(bad).starts_with("Development build")) << bad;
  }
}

// The start's refusal of its version says which rule the text breaks, as
// the configure step's does.
TEST(DesktopVersion, TheRefusalNamesTheRuleBroken) {
  const std::string build65(65, 'a');
  struct Case {
    std::string v;
    std::string broken;
  } cases[] = {
      {"01.2.3", "a number has a leading zero"},
      {"1000000000.0.0", "a number has more than 9 digits"},
      {"1.2.3+" + build65, "the build part is longer than 64 characters"},
      {"Dev", "it is not three numbers joined by single dots"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(CheckVersion(c.v)),
              "the build's version \"" + c.v + "\" is not MAJOR.MINOR.PATCH[+build] or dev: " + c.broken);
  }
  // A lone 0 is a whole number here, not a leading zero, so "0.2635.0" passes where "01.2.3"
  // fails.
  EXPECT_TRUE(CheckVersion("dev"));
  EXPECT_TRUE(CheckVersion("0.2635.0+4d2e8a071"));
}

TEST(DesktopLock, TakesReleasesAndGivesUpAtTheDeadline) {
  // The "profile" folder does not exist yet, so LockFolder has to make it, which lets the 0700
  // mode be checked below.
  std::string dir = testing::MakeTempDir("lock") + "/profile";
  auto unlock = LockFolder(seconds(1), dir);
  ASSERT_TRUE(unlock) << unlock.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/core.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second taker on the same folder waits, then gives up.
  auto second = LockFolder(milliseconds(200), dir);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrDeadlineExceeded)) << second.error().message();
  (*unlock)();
  // Succeeds only if the unlock function really closed the first file, and if the second taker's
  // failed try left no lock behind.
  auto third = LockFolder(milliseconds(200), dir);
  ASSERT_TRUE(third);
  (*third)();
  EXPECT_TRUE(std::filesystem::exists(dir + "/core.lock"));  // never removed
}

TEST(DesktopLock, RetriesEvery50msOnTheClock) {
  std::string dir = testing::MakeTempDir("lock");
  OtherCore other(dir);
  FakeClock clock;
  // Written by the taker thread and read here only after join, so it needs no lock of its own.
  std::optional<Result<Unlock>> got;
  std::jthread taker([&] { got = LockFolder(kLockDeadline, dir, clock); });
  // Held for 19.9 s of the 20: the try at 19.95 s takes it.
  for (int i = 0; i < 398; ++i) {
    // Without this wait the clock could move before the taker has gone to sleep, and its retries
    // would no longer fall on the 50 ms steps being counted.
    ASSERT_TRUE(clock.WaitForPending(2));  // the deadline and the 50 ms retry
    clock.Advance(kLockRetry);
  }
  ASSERT_TRUE(clock.WaitForPending(2));  // asleep again before the lock comes free
  other.release();
  clock.Advance(kLockRetry);
  taker.join();
  ASSERT_TRUE(got && *got);
  (**got)();

  // Locks the folder once more, which works because the unlock just above released it; the
  // constructor's own check would fail otherwise.
  OtherCore again(dir);
  std::jthread loser([&] { got = LockFolder(kLockDeadline, dir, clock); });
  ASSERT_TRUE(clock.WaitForPending(2));
  // One jump over the whole deadline wakes the loser at once. Whether it tries the lock again or
  // sees the deadline first, it ends with an error, as the lock is still held.
  clock.Advance(kLockDeadline);
  loser.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(DesktopLog, RotatesOnlyPastFiveMiB) {
  // 5 MiB is 5 * 1024 * 1024 = 5242880 bytes: the first size sits on the limit and stays, the
  // second is one byte past it and is moved.
  for (long long size : {5242880LL, 5242881LL}) {
    std::string dir = testing::MakeTempDir("log");
    { std::ofstream create(dir + "/varnel.log"); }
    std::filesystem::resize_file(dir + "/varnel.log", size);
    auto log = OpenLog(dir);
    log->Info("desktop: x");
    bool moved = std::filesystem::exists(dir + "/varnel.log.old");
    EXPECT_EQ(moved, size > 5242880LL) << size;
    // An unmoved log has grown by the new line, so it is larger than before; after a move
    // varnel.log starts again and holds far less.
    EXPECT_EQ(std::filesystem::file_size(dir + "/varnel.log") > static_cast<uintmax_t>(size), !moved);
  }
  // The folder is made when missing.
  std::string fresh = testing::MakeTempDir("log") + "/new";
  OpenLog(fresh)->Info("desktop: y");
  EXPECT_NE(testing::ReadFile(fresh + "/varnel.log").find("desktop: y"), std::string::npos);
}

TEST(DesktopFirstApp, AnswersOnlyTheWindowsOwnRefusal) {
  struct Case {
    int status;
    std::string body;
    bool older;
  };
  // Both the 403 status and the window's words are needed, and the words may sit anywhere in the
  // body, plain or inside JSON.
  const Case cases[] = {
      {403, "This is only for the Varnel app's own window.\n", true},
      {403, "{\"error\":{\"message\":\"This is only for the Varnel app's own window.\"}}", true},
      {403, "Forbidden", false},
      {200, "This is only for the Varnel app's own window.", false},
  };
  for (const Case& c : cases) {
    net::Router router;
    // Filled by the handler through a reference, so it is declared before the server and outlives
    // it.
    std::string path;
    router.HandlePrefix("GET", "/", [&](const net::ServerRequest& req) {
      path = req.path;
      return net::ServerResponse{.status = c.status, .body = c.body};
    });
    auto srv = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
    ASSERT_TRUE(srv);
    EXPECT_EQ(FirstAppRuns((*srv)->Port()), c.older) << c.status << " " << c.body;
    EXPECT_EQ(path, "/desktop/api/state");
  }
  EXPECT_FALSE(FirstAppRuns(0));
  EXPECT_FALSE(FirstAppRuns(-1));
  // Binding port 0 and then closing the server yields a port number that was just free, for the
  // case where the connection is refused.
  auto srv = net::HttpServer::Listen("127.0.0.1", 0, net::Router());
  int closed_port = (*srv)->Port();
  srv->reset();
  EXPECT_FALSE(FirstAppRuns(closed_port));
}

TEST(DesktopSwitches, KeptInTheKeychainExceptForADevelopmentProfile) {
  EXPECT_FALSE(SwitchStoreFor(true, "Varnel", "devices", "devices-host"));
  SwitchStore devices = SwitchStoreFor(false, "Varnel", "devices", "devices-host");
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->service, "Varnel devices");
  EXPECT_EQ(devices->account, "devices-host");
  SwitchStore screen = SwitchStoreFor(false, "Varnel-x", "remote desktop", "remote-desktop");
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->service, "Varnel-x remote desktop");
  EXPECT_EQ(screen->account, "remote-desktop");
}

// Holds with or without scutil, since a missing tool, a failed run or a blank answer falls back to
// the host name.
TEST(DesktopName, NeverEmpty) { EXPECT_FALSE(ComputerName().empty()); }

}  // namespace
}  // namespace varnel::desktop
