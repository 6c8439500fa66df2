/*
 * Pins down what the status functions and SessionsFile must produce, comparing whole strings so
 * that a changed wording fails. The tables feed hand-built inputs to the pure functions, and their
 * rows also fix which condition wins when several hold at once. The last test works on a real
 * folder, because there the order of calls matters: a write, then the removal, then a write that
 * must leave nothing behind.
 */
#include "desktop/internal/core/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/support.h"

namespace varnel::desktop::core {
namespace {

// The prefixes w and q keep the keys of the two groups apart, so threads(2, 3) holds exactly five
// entries and neither group overwrites the other.
std::map<std::string, std::string> threads(int working, int waiting) {
  std::map<std::string, std::string> t;
  for (int i = 0; i < working; ++i) t["w" + std::to_string(i)] = "working";
  for (int i = 0; i < waiting; ++i) t["q" + std::to_string(i)] = "waiting";
  return t;
}

TEST(CoreStatus, PhasesLinesAndCounts) {
  // StatusInput holds only a pointer to its map, so these maps are named locals that outlive the
  // table.
  const auto none = threads(0, 0);
  const auto some = threads(2, 3);
  const auto waitingOnly = threads(0, 3);
  // Rows set several conditions together to fix their precedence: pairing beats paused, paused
  // beats connected, and a connection without pairing still asks for sign-in. A problem replaces
  // the paused line but not the connected one. A count of zero is left out of the line, and no
  // counts appear while connecting.
  struct Case {
    StatusInput in;
    std::string phase, line;
  } cases[] = {
      {{.pairing_now = true, .paused = true, .threads = &none}, "pairing", "Connecting this computer\u2026"},
      {{.paused = true, .paired = true, .connected = true, .threads = &some}, "paused", "Paused"},
      {{.paused = true, .problem = "The key went.", .threads = &none}, "paused", "The key went."},
      {{.connected = true, .threads = &none}, "sign_in", "Sign in to Varnel to connect this computer"},
      {{.paired = true, .connected = true, .problem = "ignored", .threads = &none}, "connected", "Connected"},
      {{.paired = true, .connected = true, .threads = &some},
       "connected",
       "Connected \u00b7 2 working \u00b7 3 waiting"},
      {{.paired = true, .connected = true, .threads = &waitingOnly},
       "connected",
       "Connected \u00b7 3 waiting"},
      {{.paired = true, .threads = &some}, "connecting", "Not connected. Trying again\u2026"},
  };
  for (const Case& c : cases) {
    Status st = MakeStatus(c.in);
    EXPECT_EQ(st.phase, c.phase) << c.line;
    EXPECT_EQ(st.line, c.line);
  }
  // The same five threads again: the badge is "3" because it counts the waiting ones, not all
  // five.
  Status st = MakeStatus({.paired = true, .connected = true, .hub = "http://h", .threads = &some});
  EXPECT_EQ(st.working, 2);
  EXPECT_EQ(st.waiting, 3);
  EXPECT_EQ(st.badge, "3");
  EXPECT_EQ(st.hub, "http://h");
  EXPECT_TRUE(Busy(st));
}

TEST(CoreStatus, BadgeAndBusy) {
  EXPECT_EQ(Badge(false, 0), "");
  EXPECT_EQ(Badge(false, 99), "99");
  EXPECT_EQ(Badge(false, 100), "99+");
  EXPECT_EQ(Badge(true, 100), "");
  // A pause outweighs work in progress, so one working thread does not make a paused status busy.
  EXPECT_FALSE(Busy(Status{.working = 1, .paused = true}));
  EXPECT_FALSE(Busy(Status{}));
  EXPECT_TRUE(Busy(Status{.waiting = 1}));
}

TEST(CoreStatus, NotificationBodies) {
  struct Case {
    std::string previous, word;
    bool quiet;
    std::string text, want;
  } cases[] = {
      {"working", "waiting", false, "", "Waiting for your answer."},
      {"waiting", "waiting", false, "", ""},
      {"working", "idle", false, "", "Finished."},
      {"waiting", "idle", false, "", "Finished."},
      {"working", "idle", true, "", ""},
      {"", "idle", false, "", ""},
      {"working", "failed", false, "  The agent stopped.\nMore lines\n", "Failed: The agent stopped."},
      {"", "failed", true, " \n ", "Failed: no reason was given."},
      {"", "working", false, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NotificationBody(c.previous, c.word, c.quiet, c.text), c.want)
        << c.previous << " -> " << c.word;
  }
}

TEST(CoreStatus, SessionsFileFollowsAndEndsForGood) {
  const std::string dir = testing::MakeTempDir("sessions");
  SessionsFile f(dir, Logger::Memory());
  // Here busy is true although the status is paused, where Busy() gives false for a paused status
  // with one working thread. The pid is a parameter, so the expected text can be fixed.
  EXPECT_EQ(SessionsFile::Text(Status{.working = 1, .waiting = 2, .paused = true}, 7),
            R"({"working":1,"waiting":2,"busy":true,"pid":7})");
  f.Write(Status{.working = 1});
  // Write puts this process's own pid into the file, hence getpid() in the expected text.
  EXPECT_EQ(testing::ReadFile(dir + "/sessions.json"), SessionsFile::Text(Status{.working = 1}, getpid()));
  f.Remove();
  // A write after the removal must not bring the file back.
  f.Write(Status{.waiting = 1});
  EXPECT_FALSE(std::filesystem::exists(dir + "/sessions.json"));
}

}  // namespace
}  // namespace varnel::desktop::core
