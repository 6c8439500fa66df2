// The package's rules for names and branches, and the words for sizes.
#include "internal/devicemove/package.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support.h"

namespace varnel::devicemove {
namespace {

namespace fs = std::filesystem;

// Rows such as ".git../x" and "a/.GIT /config" matter because Windows drops trailing dots and
// spaces, so both would land in ".git". The NUL row gives its length, since a bare literal would
// end at "a", which is accepted.
TEST(Package, CleanRelAcceptsOnlyPlainRelativePaths) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"a", true},
      {"src/a.txt", true},
      {"x.git", true},
      {"a/.gitignore", true},
      {".github/ci", true},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"a\\b", false},
      {".git", false},
      {"a/.GIT /config", false},
      {".git../x", false},
      {"c:", false},
      {"d:x/y", false},
      {"a/c:b", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanRel(c.path), c.ok) << c.path;
}

// Many of these are names git would read as something else: "-f" as an option, "@" as HEAD, "a~1",
// "a^" and "a@{1}" as revisions, "a:b" as a refspec, "a*" as a pattern.
TEST(Package, BranchNamesFromAPackageThatGitMustNeverSee) {
  struct Case {
    std::string name;
    bool refused;
  } cases[] = {
      {"main", false},
      {"feature/login", false},
      {"v1.2", false},
      {"", true},
      {"-f", true},
      {"HEAD", true},
      {"@", true},
      {"FETCH_HEAD", true},
      {"refs/heads/x", true},
      {"a@{1}", true},
      {"a b", true},
      {"a~1", true},
      {"a^", true},
      {"a:b", true},
      {"a?", true},
      {"a*", true},
      {"a[b", true},
      {"a\\b", true},
      {"a\nb", true},
      {std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(branchNameRefused(c.name), c.refused) << c.name;
}

TEST(Package, AgentFilesAndCommitNames) {
  for (const char* n : {".claude", ".claude-work", "CLAUDE.md", "claude.md. ", ".Codex", ".gemini", ".varnel",
                        "GEMINI.md", ".mcp.json", "AGENTS.md", "CLAUDE.local.md"}) {
    EXPECT_TRUE(agentFile(n)) << n;
  }
  // "claude" lacks the dot and ".codexrc" runs past a listed name: just ".claude" is matched as a
  // prefix, the listed names must fit whole.
  for (const char* n : {"notes.md", "claude", "src", ".codexrc"}) EXPECT_FALSE(agentFile(n)) << n;
  EXPECT_TRUE(commitName(std::string(40, 'a')));
  EXPECT_TRUE(commitName(std::string(64, '0')));
  EXPECT_FALSE(commitName(std::string(40, 'A')));
  EXPECT_FALSE(commitName(std::string(39, 'a')));
  EXPECT_FALSE(commitName(std::string(40, 'g')));
}

TEST(Package, SizesAsPeopleReadThem) {
  struct Case {
    int64_t n;
    std::string text;
  } cases[] = {
      {0, "0 bytes"},       {1023, "1023 bytes"},   {1024, "1 KB"},
      {1048575, "1023 KB"}, {1048576, "1 MB"},      {1572864, "2 MB"},
      {1073741824, "1 GB"}, {1610612736, "1.5 GB"}, {2147483648, "2 GB"},
  };
  // MB round to the nearest and KB are cut off: 1572864 plus half a MB is 2097152, exactly 2 MB,
  // while 1048575 / 1024 gives 1023.
  for (const Case& c : cases) EXPECT_EQ(Human(c.n), c.text) << c.n;
  EXPECT_EQ(
      TooLarge(3221225472, "repo/big.iso (3 GB)"),
      "This handoff is about 3 GB, more than the 2 GB a handoff carries. The largest: repo/big.iso (3 GB). "
      "Commit and push the large files first (or add them to .gitignore if they are generated), then try "
      "again.");
  EXPECT_EQ(
      TooLarge(3221225472, ""),
      "This handoff is about 3 GB, more than the 2 GB a handoff carries. Commit and push the large files "
      "first (or add them to .gitignore if they are generated), then try again.");
}

TEST(Package, TheTallyCountsRegularFilesAndKeepsTheFirstLargest) {
  const std::string dir = testing::MakeTempDir();
  testing::WriteFile(dir + "/a", std::string(2000, 'a'));
  testing::WriteFile(dir + "/b", std::string(2000, 'b'));
  testing::WriteFile(dir + "/c", "c");
  fs::create_symlink(dir + "/a", dir + "/link");
  SizeTally tally;
  EXPECT_EQ(tally.largest(), "");
  // "a" and "b" tie at 2000 bytes, so the order of this list decides that "a" is kept. The total
  // is 2000 + 2000 + 1; the link and the missing file add nothing, and 2000 / 1024 is cut to 1 KB.
  for (const char* n : {"a", "b", "c", "link", "missing"}) tally.add(dir + "/" + n, std::string("file ") + n);
  EXPECT_EQ(tally.total(), 4001);
  EXPECT_EQ(tally.largest(), "file a (1 KB)");
}

TEST(Package, FreeDirTakesTheFirstNameNothingStandsAt) {
  const std::string dir = testing::MakeTempDir();
  EXPECT_EQ(freeDir(dir + "/w"), dir + "/w");
  fs::create_directory(dir + "/w");
  EXPECT_EQ(freeDir(dir + "/w"), dir + "/w-2");
  fs::create_symlink(dir + "/nowhere", dir + "/w-2");  // a dangling link counts
  testing::WriteFile(dir + "/w-3", "");
  // A folder, a dangling link and an empty file hold the first three names, so the kind of entry
  // makes no difference and the search goes on to 4.
  EXPECT_EQ(freeDir(dir + "/w"), dir + "/w-4");
}

}  // namespace
}  // namespace varnel::devicemove
