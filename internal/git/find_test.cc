/*
 * Checks file listing and text search against real folders on disk, inside a git work tree and
 * outside one, plus the two helpers that shape a single match. Each listing or search case builds
 * its folder first, then calls the function with a limit and checks both the results and the cut
 * flag, which tells a complete answer from one stopped early. The helper cases need no folder and
 * pass bytes directly.
 */
#include "internal/git/find.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

namespace fs = std::filesystem;
using testing::MakeTempDir;
using testing::Sh;
using testing::WriteFile;

TEST(FileList, StopsAtItsLimitInAndOutsideGit) {
  const std::string repo = testing::MakeRepo("list");  // README
  WriteFile(repo + "/b.txt", "b");
  WriteFile(repo + "/.gitignore", "ignored\n");
  WriteFile(repo + "/ignored", "x");
  // README, b.txt and .gitignore make exactly 3, as the ignored file does not count. Reaching the
  // limit with nothing left over is not a cut; the fourth file, c.txt, makes it one.
  Result<Listed> whole = listFilesUpTo(Context::Background(), repo, 3);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->paths.size(), 3u);
  EXPECT_FALSE(whole->cut);
  WriteFile(repo + "/c.txt", "c");
  Result<Listed> cut = listFilesUpTo(Context::Background(), repo, 3);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->paths.size(), 3u);
  EXPECT_TRUE(cut->cut);

  // Outside git: skipped folders below the top, but a top named build.
  const std::string top = MakeTempDir("plain") + "/build";
  fs::create_directories(top + "/node_modules/x");
  fs::create_directories(top + "/src");
  WriteFile(top + "/node_modules/x/i.js", "");
  WriteFile(top + "/src/a.c", "");
  WriteFile(top + "/z", "");
  // The link's target does not exist, yet the link is listed under its own name.
  fs::create_symlink("/nowhere", top + "/link");
  Result<Listed> plain = listFilesUpTo(Context::Background(), top, kMaxFiles);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->paths, (std::vector<std::string>{"link", "src/a.c", "z"}));
  // A missing folder is an error, not an empty list.
  EXPECT_FALSE(listFilesUpTo(Context::Background(), top + "/missing", 5));
}

TEST(Search, AnswersWithinItsLimitsOverManyFiles) {
  const std::string repo = MakeTempDir("big");
  Sh(repo, "git init --quiet");
  // One matching line per file, 1000 files to a folder (file 1234 is d1/f1234.txt), so 50000
  // exceeds both kMaxMatches and kMaxFiles.
  for (int i = 0; i < 50000; ++i) {
    if (i % 1000 == 0) fs::create_directories(fmt::format("{}/d{}", repo, i / 1000));
    WriteFile(fmt::format("{}/d{}/f{}.txt", repo, i / 1000, i), "a needle here\n");
  }
  Result<Searched> s =
      searchFilesUpTo(Context::Background(), repo, "NEEDLE", false, false, false, kMaxMatches);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->matches.size(), kMaxMatches);
  EXPECT_TRUE(s->cut);
  EXPECT_EQ(s->matches[0].line, 1);
  // Columns count from 1: "a" is 1, the space 2, "needle" starts at 3.
  EXPECT_EQ(s->matches[0].column, 3);
  EXPECT_EQ(s->matches[0].text, "a needle here");
  Result<Listed> l = listFilesUpTo(Context::Background(), repo, kMaxFiles);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->paths.size(), kMaxFiles);
  EXPECT_TRUE(l->cut);
}

TEST(Search, PatternsAndEmptyAnswers) {
  const std::string repo = testing::MakeRepo("search");
  WriteFile(repo + "/a.txt", "one (two\r\nWord words\n");
  Result<Searched> none = searchFilesUpTo(Context::Background(), repo, "absent", false, false, false, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->matches.empty());
  // As a regular expression "(two" has an unclosed group; as fixed text below, it matches, and the
  // text comes back without the line's "\r".
  Result<Searched> bad = searchFilesUpTo(Context::Background(), repo, "(two", false, false, true, 10);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrBadPattern));
  Result<Searched> fixed = searchFilesUpTo(Context::Background(), repo, "(two", false, false, false, 10);
  ASSERT_TRUE(fixed);
  ASSERT_EQ(fixed->matches.size(), 1u);
  EXPECT_EQ(fixed->matches[0].text, "one (two");
  Result<Searched> word = searchFilesUpTo(Context::Background(), repo, "Word", true, true, false, 10);
  ASSERT_TRUE(word);
  EXPECT_EQ(word->matches.size(), 1u);
  // Outside git too.
  const std::string plain = MakeTempDir("plain");
  WriteFile(plain + "/x", "needle\n");
  Result<Searched> outside = searchFilesUpTo(Context::Background(), plain, "needle", false, false, false, 10);
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_EQ(outside->matches.size(), 1u);
}

TEST(Search, MatchLines) {
  // "é" takes bytes 400 and 401, so a cut at kMaxMatchText would split it; the whole character
  // goes, leaving 399 bytes.
  std::string long_line = std::string(399, 'a') + "é and more";
  EXPECT_EQ(cutText(long_line), std::string(399, 'a'));
  EXPECT_EQ(cutText("ok\xff!\r\r"), "ok!");
  // The length is explicit because the text holds NULs. The literals are split since "\0" followed
  // by "12" in one literal would read as the octal escape \012. Only the first three NULs separate
  // fields; a later one stays in the text.
  std::optional<SearchMatch> m =
      parseMatch(std::string_view("p/q\0"
                                  "12\0"
                                  "3\0"
                                  "te\0xt",
                                  14));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, "p/q");
  EXPECT_EQ(m->line, 12);
  EXPECT_EQ(m->text, std::string("te\0xt", 5));
  // "x" stands where the line number belongs, so nothing is parsed.
  EXPECT_FALSE(
      parseMatch(std::string_view("p\0x\0"
                                  "3\0t",
                                  7)));
  EXPECT_FALSE(parseMatch("no separators"));
}

}  // namespace
}  // namespace varnel::git
