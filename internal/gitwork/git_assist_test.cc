/*
 * Checks the assist folders on a real file system, with temporary folders as home and clone root.
 * The first test follows assistDir through making, finding again and each refusal. The second ages
 * folders by setting their file times against a fake clock, runs one sweep, and looks at what is
 * left on disk and in the state records.
 */
#include "internal/gitwork/git_assist.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/git/run.h"
#include "internal/runner/state_file.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::WriteFile;

// Sets a file's time from a WallTime, the reverse of the conversion the sweep makes when it reads
// it.
void touch(const fs::path& p, WallTime at) { fs::last_write_time(p, std::chrono::file_clock::from_sys(at)); }

TEST(AssistDir, IsPrivateAndRefusedThroughALinkOrWhereTheAssistantMayNotRead) {
  // Resolved first, since assistDir returns a real path and the comparisons below would fail if
  // the temporary folder lay behind a link.
  const std::string home = *git::realPath(MakeTempDir("home"));
  const std::string root = home + "/Varnel";
  Result<std::string> dir = assistDir(root, "hub/issue-7", home);
  ASSERT_TRUE(dir) << dir.error().message();
  // The thread id holds a slash, yet only one folder level is made: "hub/issue-7" becomes
  // "issue-7".
  EXPECT_EQ(*dir, root + "/.varnel-assist/issue-7");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(assistDir(root, "hub/issue-7", home).value_or(""), *dir);  // made once, found again

  const std::string linked = home + "/Linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(MakeTempDir("elsewhere"), linked + "/.varnel-assist");
  // The base is the link here, so the message names it and not the thread's folder below it.
  EXPECT_EQ(
      assistDir(linked, "t", home).error().message(),
      linked + "/.varnel-assist is a link to elsewhere: Varnel will not run the issue assistant through it.");
  // A projects folder where the read-only rules keep the assistant out.
  Result<std::string> hidden = assistDir(home + "/.config/Varnel", "t", home);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error().message(),
            "Varnel's folder for the issue assistant, " + home +
                "/.config/Varnel/.varnel-assist/t, is one the assistant may not read. "
                "Move Varnel's projects folder elsewhere.");
  EXPECT_EQ(assistDir("", "t", home).error().message(),
            "This machine has no home folder for Varnel's projects.");
}

TEST(AssistDir, TheSweepRemovesOnlyFoldersUnusedFor72Hours) {
  FakeClock clock;
  const WallTime now = clock.Wall();
  const std::string root = MakeTempDir("root");
  const fs::path base = fs::path(root) / ".varnel-assist";
  for (const char* name : {"old", "touched", "live"}) {
    fs::create_directories(base / name / "sub");
    WriteFile((base / name / "sub" / "f").string(), "x");
    // The times are set after everything is made, because adding an entry gives its parent folder
    // a new modification time.
    touch(base / name / "sub" / "f", now - std::chrono::hours(100));
    touch(base / name / "sub", now - std::chrono::hours(100));
    touch(base / name, now - std::chrono::hours(100));
  }
  // Only a file two levels down is younger than 72 hours, so the folder is kept only if the whole
  // tree is looked at.
  touch(base / "touched" / "sub" / "f", now - std::chrono::hours(71));
  WriteFile((base / "stray-file").string(), "kept");
  auto state = StateStore::Load("");
  state->setProject("old", ProjectSession{.read_only = true});
  state->setDir("old", (base / "old").string());
  auto log = Logger::Memory();
  // "live" is as old as "old"; the callback alone saves it.
  sweepAssistDirs(
      root, [](const std::string& id) { return id == "live"; }, state.get(), clock, *log);
  EXPECT_FALSE(fs::exists(base / "old"));
  EXPECT_TRUE(fs::exists(base / "touched"));
  EXPECT_TRUE(fs::exists(base / "live"));
  EXPECT_TRUE(fs::exists(base / "stray-file"));
  // Both records, the project session and the folder, go with the removed folder.
  EXPECT_FALSE(state->project("old"));
  EXPECT_FALSE(state->dir("old"));
}

}  // namespace
}  // namespace varnel::runner
