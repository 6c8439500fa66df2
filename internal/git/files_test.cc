/*
 * Checks path resolution and reading on real temporary folders. The fixture builds a session
 * folder and a second folder beyond it, and the tests reach for the second one through links and
 * "..".
 */
#include "internal/git/files.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/git/run.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::MakeTempDir;
using ::varnel::testing::WriteFile;

struct FilesTest : ::testing::Test {
  void SetUp() override {
    // resolveInside compares real paths, so the folder must be in its real form too; a temporary
    // folder that sits behind a link would make its own files look outside.
    dir = realPath(MakeTempDir("session")).value();
    outside = realPath(MakeTempDir("outside")).value();
    WriteFile(outside + "/secret", "no");
    std::filesystem::create_directories(dir + "/src/.git");
    WriteFile(dir + "/src/b.txt", "bb");
    WriteFile(dir + "/src/a.txt", "a");
    std::filesystem::create_directories(dir + "/src/zdir");
    ::symlink((outside + "/secret").c_str(), (dir + "/out").c_str());
    ::symlink(outside.c_str(), (dir + "/outdir").c_str());
    ::symlink("src/a.txt", (dir + "/in").c_str());
  }
  std::string dir, outside;
};

TEST_F(FilesTest, PathsAreKeptInsideTheFolder) {
  struct Case {
    std::string path;
    std::string rel;    // when resolved
    std::string error;  // when refused
    bool not_found = false;
  };
  const std::string kOut = "That path is outside the thread's folder.";
  // "../no/such/place" expects the outside sentence, not "There is no …", which shows that a
  // climbing path is refused before it is looked up.
  for (const Case& c : std::vector<Case>{
           {"/", "", "", false},
           {"", "", "", false},
           {"./src/", "src", "", false},
           {"/src/../in", "in", "", false},
           {"out", "", kOut, false},
           {"outdir/secret", "", kOut, false},
           {"../" + std::filesystem::path(outside).filename().string() + "/secret", "", kOut, false},
           {"../no/such/place", "", kOut, false},
           {"nothing/here", "", "There is no nothing/here in this thread's folder.", true},
       }) {
    auto r = resolveInside(dir, c.path);
    // An empty `error` marks a case that must resolve; otherwise both the sentence and not_found
    // have to match.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().error;
      EXPECT_EQ(r->rel, c.rel) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().error, c.error) << c.path;
      EXPECT_EQ(r.error().not_found, c.not_found) << c.path;
    }
  }
  auto link = readFiles(dir, "out");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().error, kOut);
}

TEST_F(FilesTest, FoldersListFoldersFirstWithoutGitAndFilesCarryTextOrNot) {
  auto listing = readFiles(dir, "src");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->dir);
  std::vector<std::string> names;
  for (const Entry& e : listing->entries)
    names.push_back(e.name + (e.dir ? "/" : ":" + std::to_string(e.size)));
  // zdir comes first although its name sorts last, and the .git folder made in src is absent.
  EXPECT_EQ(names, (std::vector<std::string>{"zdir/", "a.txt:1", "b.txt:2"}));

  // `in` is a link to src/a.txt, so a link that stays inside the folder is followed and its
  // target's text is returned.
  auto text = readFiles(dir, "in");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text, "a");
  EXPECT_EQ(text->hash, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");

  // One file exactly at the limit and one a single byte over it pin down the comparison in
  // readFiles.
  WriteFile(dir + "/limit", std::string(kReadLimit, 'x'));
  WriteFile(dir + "/over", std::string(kReadLimit + 1, 'x'));
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "a".
  WriteFile(dir + "/nul", std::string("a\0b", 3));
  // The byte 0xE9 opens a longer UTF-8 sequence that never follows, so this file counts as binary
  // without holding a NUL.
  WriteFile(dir + "/latin", "caf\xe9");
  EXPECT_EQ(readFiles(dir, "limit")->text.size(), static_cast<size_t>(kReadLimit));
  EXPECT_TRUE(readFiles(dir, "over")->too_large);
  EXPECT_TRUE(readFiles(dir, "over")->text.empty());
  for (const char* bin : {"nul", "latin"}) {
    auto f = readFiles(dir, bin);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->binary) << bin;
    EXPECT_EQ(f->text, "") << bin;
    EXPECT_EQ(f->hash, "") << bin;
  }
}

}  // namespace
}  // namespace varnel::git
