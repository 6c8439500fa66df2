/*
 * Checks which transcript copy wins, where it lands and in what order copies are listed, on real
 * files in a temporary home with two login folders. Ages are set by hand on each file, so the
 * outcome does not depend on how fast the test writes. The config folder rules are checked apart,
 * on plain lists without a disk.
 */
#include "internal/chiefpkg/resume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/agent/claude/transcript.h"
#include "testing/support.h"

namespace varnel::chiefpkg {
namespace {

namespace fs = std::filesystem;

const std::string kID = "0c9d8e7f-6a5b-4c3d-8e2f-1a0b9c8d7e6f";

// Writes a file whose modification time is exactly `secs`, the value ensureTranscript compares.
// The time is set after the writing, which would otherwise replace it with the present.
void put(const std::string& path, const std::string& text, long secs) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteFile(path, text);
  const timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

struct Logins : ::testing::Test {
  void SetUp() override {
    home = testing::MakeTempDir();
    main = home + "/.claude";
    work = home + "/.claude-work";
    folder = home + "/code/new-tree";
    fs::create_directories(folder);
    // canonical matches what ensureTranscript does with the work folder; a temporary folder
    // reached through a link would otherwise give another project name.
    target = main + "/projects/" + agent::claude::ProjectFolder(fs::canonical(folder).string()) + "/" + kID +
             ".jsonl";
    log = Logger::Memory();
  }
  std::string home, main, work, folder, target;
  std::shared_ptr<Logger> log;
};

TEST_F(Logins, NewestCopyFromAnotherLoginReplacesAnOlderOne) {
  put(target, "old\n", 100);
  put(work + "/projects/-elsewhere/" + kID + ".jsonl", "newer\n", 200);
  put(work + "/projects/-elsewhere/" + kID + "/tool-results/a.txt", "side", 200);
  EXPECT_TRUE(ensureTranscript(main, folder, kID, {main, work}, *log));
  EXPECT_EQ(testing::ReadFile(target), "newer\n");
  // The 100 in the name equals the modification time given to the old file above.
  EXPECT_EQ(testing::ReadFile(target + ".replaced-100"), "old\n") << "the older copy is kept aside";
  EXPECT_TRUE(fs::exists(fs::path(target).parent_path() / kID / "tool-results/a.txt"));
  EXPECT_TRUE(log->Has("runner: a session's newest conversation was copied to where it resumes"));

  // In place and newest: nothing more is done.
  auto quiet = Logger::Memory();
  EXPECT_TRUE(ensureTranscript(main, folder, kID, {main, work}, *quiet));
  EXPECT_TRUE(quiet->Lines().empty());
}

TEST_F(Logins, HandedOffCopyIsResumed) {
  put(main + "/projects/-old-folder/" + kID + ".jsonl.handed-off-m1", "handed\n", 300);
  // At 400 this copy is newer than the one at 300, but its size of zero rules it out.
  put(main + "/projects/-old-folder/" + kID + ".jsonl.handed-off-m0", "", 400);
  EXPECT_TRUE(ensureTranscript(main, folder, kID, {main}, *log));
  EXPECT_EQ(testing::ReadFile(target), "handed\n") << "the empty copy is never chosen";
}

TEST_F(Logins, NothingToResume) {
  put(work + "/projects/-x/" + kID + ".jsonl", "", 500);
  EXPECT_FALSE(ensureTranscript(main, folder, kID, {main, work}, *log));
  EXPECT_FALSE(fs::exists(target));
  // An unusable session id and an empty config folder both answer true without a search.
  EXPECT_TRUE(ensureTranscript(main, folder, "not a session", {main, work}, *log));
  EXPECT_TRUE(ensureTranscript("", folder, kID, {main, work}, *log));
  EXPECT_TRUE(log->Lines().empty());
}

TEST_F(Logins, CopiesInOrder) {
  put(main + "/projects/b/" + kID + ".jsonl", "", 1);
  put(main + "/projects/a/" + kID + ".jsonl.handed-off-x", "", 1);
  put(main + "/projects/c/" + kID + ".jsonl", "", 1);
  put(main + "/projects/c/other.jsonl", "", 1);
  put(work + "/projects/a/" + kID + ".jsonl", "", 1);
  // `main` with a slash added is the config folder again, so its copies appear once. The plain
  // copies in b and c come before the handed-off one in a, although a sorts first, and other.jsonl
  // is left out.
  EXPECT_EQ(
      transcriptCopies(main, kID, {main + "/", work}),
      (std::vector<std::string>{
          main + "/projects/b/" + kID + ".jsonl", main + "/projects/c/" + kID + ".jsonl",
          main + "/projects/a/" + kID + ".jsonl.handed-off-x", work + "/projects/a/" + kID + ".jsonl"}));
}

TEST(Resume, ConfigDir) {
  EXPECT_EQ(resumeConfigDir({"A=1"}, "/h"), "/h/.claude");
  EXPECT_EQ(resumeConfigDir({"CLAUDE_CONFIG_DIR=/a", "CLAUDE_CONFIG_DIR=/b"}, "/h"), "/b");
  // The empty last value is passed over, so /a counts; in the next case "(none)" stops the search
  // before /a is reached.
  EXPECT_EQ(resumeConfigDir({"CLAUDE_CONFIG_DIR=/a", "CLAUDE_CONFIG_DIR="}, "/h"), "/a");
  EXPECT_EQ(resumeConfigDir({"CLAUDE_CONFIG_DIR=/a", "CLAUDE_CONFIG_DIR=(none)"}, "/h"), "/h/.claude");
  EXPECT_EQ(resumeConfigDir({}, ""), "");
}

}  // namespace
}  // namespace varnel::chiefpkg
