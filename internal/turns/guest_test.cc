#include "internal/turns/guest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/turns/turn_fixture_test.h"

namespace varnel::runner {
namespace {

TEST(Turns, GuestClaudeVersions) {
  for (const char* ok : {"2.1.319", "2.1.319.4", "2.2.0 (Claude Code)", "10.0.0"})
    EXPECT_TRUE(versionAtLeast(ok, "2.1.319")) << ok;
  for (const char* old : {"2.1", "2.1.318", "v2.1.319", "2.1.319-beta", "", "x"})
    EXPECT_FALSE(versionAtLeast(old, "2.1.319")) << old;
}

// The deny list walks from the clone root down to the session's folder,
// leaving that path open: every other project, worktree and file on the
// way is denied, a link to the session's own folder is not.
TEST(Turns, GuestDenyList) {
  std::string c = realOf(testing::MakeTempDir("clones"));
  std::string w = c + "/projB/.varnel/worktrees/g1";
  for (const std::string& d : {c + "/projA", w, c + "/projB/src", c + "/projB/.varnel/worktrees/other"}) {
    std::filesystem::create_directories(d);
  }
  testing::WriteFile(c + "/notes", "x");
  std::filesystem::create_directory_symlink(w, c + "/to-session");
  std::vector<std::string> deny = GuestDeny(w, c, {"/cfg", "", c, "/cfg"}, "/profile/agent-state.json");
  std::sort(deny.begin(), deny.end());
  std::vector<std::string> want = {
      "/cfg", "/profile", c + "/notes", c + "/projA", c + "/projB/.varnel/worktrees/other", c + "/projB/src"};
  EXPECT_EQ(deny, want);
  EXPECT_EQ(
      GuestConfigDirs("", {"CLAUDE_CONFIG_DIR=/a", "X=1"}, {"CLAUDE_CONFIG_DIR=/b", "CLAUDE_CONFIG_DIR=/a"}),
      (std::vector<std::string>{"", "/a", "/b"}));
}

}  // namespace
}  // namespace varnel::runner
