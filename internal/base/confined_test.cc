/*
 * Runs ConfinedRoot on real temporary folders and checks the disk through std::filesystem, so a
 * wrong side effect shows as well as a wrong return value. The escape and removal tests keep a
 * second folder outside the root, aim symbolic links at it, and then look there to see that
 * nothing was added or lost.
 */
#include "internal/base/confined.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

TEST(ConfinedRoot, MakesFilesExclusivelyAndLinksWithoutFollowingThem) {
  const std::string dir = testing::MakeTempDir();
  auto root = ConfinedRoot::Open(dir);
  ASSERT_TRUE(root) << root.error().message();
  // The last element is left alone, so c.txt is not made as a folder and stays free for the
  // exclusive Create below.
  ASSERT_TRUE(root->MakeParents("a/b/c.txt", 0700));
  EXPECT_EQ(fs::status(dir + "/a/b").permissions() & fs::perms::all, fs::perms::owner_all);
  auto fd = root->Create("a/b/c.txt", 0600);
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_EQ(::write(fd->get(), "hi", 2), 2);
  fd->reset();
  EXPECT_EQ(testing::ReadFile(dir + "/a/b/c.txt"), "hi");
  EXPECT_FALSE(root->Create("a/b/c.txt", 0600)) << "a second create of one name";

  ASSERT_TRUE(root->Symlink("a/up", "../../.."));
  EXPECT_EQ(fs::read_symlink(dir + "/a/up"), "../../..");
  EXPECT_TRUE(S_ISLNK(root->Stat("a/up")->st_mode));
}

TEST(ConfinedRoot, NoNameLeadsOutOfTheFolder) {
  const std::string outside = testing::MakeTempDir("outside");
  const std::string dir = testing::MakeTempDir();
  auto root = ConfinedRoot::Open(dir);
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->Symlink("out", outside));
  ASSERT_TRUE(root->Symlink("file", outside + "/victim"));
  for (const char* name : {"out/x", "../x", "/etc/x", "a/../../x", "./x", "a//x", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(root->Create(name, 0600));
    // With "/y" added the bad element is now a parent: "" becomes the absolute "/y", and "out/x/y"
    // would need the link "out" as a folder.
    EXPECT_FALSE(root->MakeParents(std::string(name) + "/y", 0700));
    EXPECT_FALSE(root->Symlink(name, "/"));
  }
  // A create through a link at the last element does not write its target.
  EXPECT_FALSE(root->Create("file", 0600));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(outside + "/victim"));
}

TEST(ConfinedRoot, RemovesFilesLinksAndFoldersButNothingALinkPointsAt) {
  const std::string outside = testing::MakeTempDir("outside");
  testing::WriteFile(outside + "/keep", "k");
  const std::string dir = testing::MakeTempDir();
  fs::create_directories(dir + "/tree/deep");
  testing::WriteFile(dir + "/tree/deep/f", "f");
  // This link sits inside the removed tree, so a removal that descended through it would delete
  // "keep" outside.
  fs::create_directory_symlink(outside, dir + "/tree/link");
  fs::create_directory_symlink(outside, dir + "/top");
  auto root = ConfinedRoot::Open(dir);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->Remove("top"));
  EXPECT_TRUE(root->Remove("tree"));
  EXPECT_TRUE(root->Remove("missing"));
  // Here the walk already stops at the first parent, which must count as not there, just like a
  // missing last element.
  EXPECT_TRUE(root->Remove("missing/folder/name"));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(testing::ReadFile(outside + "/keep"), "k");
  // Removing below a link is refused, not done in the link's target.
  fs::create_directory_symlink(outside, dir + "/via");
  // Unlike "missing/folder/name", the parent exists but is a link, so this has to be an error and
  // not a quiet success.
  EXPECT_FALSE(root->Remove("via/keep"));
  EXPECT_TRUE(fs::exists(outside + "/keep"));
}

}  // namespace
}  // namespace varnel
