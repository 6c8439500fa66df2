/*
 * Tests the clone places on real folders, links and git repositories under temporary folders.
 * Remotes are written with git and read back from the config, and the tests expect no clone to
 * run, so they need no network.
 */
#include "internal/git/places.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

namespace fs = std::filesystem;
using testing::MakeTempDir;
using testing::Sh;

TEST(Places, CloneOfAndOriginIsMatchByRemoteKey) {
  const std::string repo = testing::MakeRepo("clone");
  Sh(repo, "git remote add origin git@github.com:Owner/App.git");
  // The repository is known by a lower-case https URL while the remote is in ssh form with
  // capitals and .git; only their keys agree.
  suggest::Repository app{"id", "App", {"https://github.com/owner/app"}};
  Result<std::string> got = cloneOf(repo, app);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, fs::canonical(repo).string());
  EXPECT_TRUE(originIs(repo, "https://github.com/owner/app.git"));
  EXPECT_TRUE(originIs(repo, "git@github.com:Owner/App.git"));
  EXPECT_FALSE(originIs(repo, "https://github.com/owner/other"));
  // A linked worktree of the right repository is no clone.
  const std::string wt = MakeTempDir("wt") + "/linked";
  // Its .git is a file, not a folder, so there is no .git/config below it.
  Sh(repo, "git worktree add --quiet " + wt);
  EXPECT_EQ(ErrText(cloneOf(wt, app)), "That folder is not a clone of App on this machine.");
  EXPECT_EQ(ErrText(cloneOf("relative", app)), "That folder is not a clone of App on this machine.");
  EXPECT_FALSE(cloneOf(repo, suggest::Repository{"id", "App", {"https://github.com/owner/else"}}));
}

TEST(Places, CloneParentStaysInsideTheAllowedPlaces) {
  const std::string home = MakeTempDir("home");
  const std::string real = MakeTempDir("real");
  const std::string outside = MakeTempDir("outside");
  fs::create_directories(home + "/code");
  // One link in the home folder leads to an allowed folder, the other to one that is not allowed.
  fs::create_directory_symlink(real, home + "/code/linked");
  fs::create_directory_symlink(outside, home + "/out");
  ClonePlaces places{.home = home, .clone_root = home + "/Varnel", .allowed = {real}};
  // Not there yet, two levels below a link inside the home folder.
  Result<std::string> p = cloneParent(places, "~/code/linked/a/b");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, fs::canonical(real).string() + "/a/b");
  // An empty choice gives the clone root as text, although that folder does not exist yet.
  EXPECT_EQ(*cloneParent(places, ""), home + "/Varnel");
  EXPECT_EQ(ErrText(cloneParent(places, "code")), "Give the folder as a full path, like " + home + "/Code.");
  EXPECT_EQ(ErrText(cloneParent(places, "~/out/x")),
            "Varnel clones only into your home folder or a folder it may use, not " + home + "/out/x.");
  // Without a home the tilde cannot be filled in, so this fails before any path is looked up.
  EXPECT_EQ(ErrText(cloneParent(ClonePlaces{}, "~/x")), "This machine has no home folder.");
}

TEST(Places, ACloneOfTheSameRepositoryIsAnsweredWithoutCloning) {
  const std::string root = MakeTempDir("root");
  const std::string there = root + "/App";
  fs::create_directories(there);
  // No commit is needed: cloneInto looks at the remotes and at whether the clone is partial.
  Sh(there, "git init --quiet && git remote add origin https://github.com/owner/app.git");
  // Another repository holds the first name's neighbour; nothing clones
  // because the address never resolves.
  ClonePlaces places{.home = root, .clone_root = root, .allowed = {}};
  // The remote is https and the address ssh, so the match is by key.
  suggest::Repository app{"id", "App", {"https://github.com/owner/app"}};
  Result<std::string> got =
      cloneInto(Context::Background(), {}, places, app, "git@github.com:owner/app.git", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, fs::canonical(there).string());
  // An empty configured list brings the usual folders first and the clone root last.
  EXPECT_EQ(roots({}, "/h", "/h/Varnel").front(), "/h/Developer");
  EXPECT_EQ(roots({}, "/h", "/h/Varnel").back(), "/h/Varnel");
  EXPECT_EQ(cloneRoot("", "/h"), "/h/Varnel");
  EXPECT_EQ(cloneRoot("", ""), "");
}

}  // namespace
}  // namespace varnel::git
