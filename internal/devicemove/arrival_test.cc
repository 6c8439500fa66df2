// Putting received files in place, and where the session goes on.
#include "internal/devicemove/arrival.h"
#include "internal/devicemove/pack.h"
#include "internal/devicemove/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/support.h"

namespace varnel::devicemove {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link is not followed, and masks off the file type bits. If the path is
// missing, the zeroed struct makes the result 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PlaceFiles, ReplacesWhatStandsRemovesTheDeletedAndKeepsModesAndLinks) {
  const std::string src = testing::MakeTempDir("src");
  const std::string dest = testing::MakeTempDir("dest");
  fs::create_directories(src + "/a/b");
  testing::WriteFile(src + "/a/b/run.sh", "#!/bin/sh\n");
  ::chmod((src + "/a/b/run.sh").c_str(), 0700);
  testing::WriteFile(src + "/plain", "new");
  ::chmod((src + "/plain").c_str(), 0600);
  fs::create_symlink("a/b/run.sh", src + "/link");
  // A non-empty folder stands where the file "plain" has to go, so placing it only works if the
  // whole folder is removed first.
  fs::create_directories(dest + "/plain/was-a-folder");
  testing::WriteFile(dest + "/old", "old");
  fs::create_directories(dest + "/gone/deep");

  // A strict mask makes the difference visible: with creation modes alone, run.sh would end as
  // 0700 and plain as 0600. It is put back before the assertions, so that a failing one cannot
  // leave it set for later tests.
  const mode_t mask = ::umask(077);
  // "never-was" does not exist in dest, which shows that deleting a missing name is no error.
  auto st = placeFiles(dest, src, {"a/b/run.sh", "plain", "link"}, {"old", "gone", "never-was"},
                       {"files/a/b/run.sh", "files/plain", "files/link"}, "files/", false);
  ::umask(mask);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::ReadFile(dest + "/plain"), "new");
  EXPECT_EQ(modeOf(dest + "/plain"), 0644u);
  EXPECT_EQ(modeOf(dest + "/a/b/run.sh"), 0755u) << "the creation mask takes nothing";
  // 0755 without the bits of 077 is 0700: folders, unlike files, get no explicit chmod afterwards.
  EXPECT_EQ(modeOf(dest + "/a"), 0755u & ~077u) << "folders are made under the mask";
  EXPECT_EQ(fs::read_symlink(dest + "/link"), "a/b/run.sh");
  EXPECT_FALSE(fs::exists(dest + "/old"));
  EXPECT_FALSE(fs::exists(dest + "/gone"));
}

TEST(PlaceFiles, RefusesNamesItWasNotToldOfAndNeverWritesThroughALink) {
  const std::string outside = testing::MakeTempDir("outside");
  const std::string src = testing::MakeTempDir("src");
  testing::WriteFile(src + "/CLAUDE.md", "x");
  fs::create_directories(src + "/lib");
  testing::WriteFile(src + "/lib/f", "x");
  testing::WriteFile(src + "/f", "x");
  const std::string dest = testing::MakeTempDir("dest");
  // "lib" in the destination leads out of it, so any write or removal under lib/ would land in
  // `outside` if links were followed.
  fs::create_directory_symlink(outside, dest + "/lib");

  // Each case is meant to meet a different check, and an empty `want` is the one that goes
  // through. All cases share one destination, so the "f" placed by the first is still there for
  // the rest.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> deleted;
    bool check;
    std::string want;
  } cases[] = {
      {{"f"}, {}, false, ""},
      {{"CLAUDE.md"}, {}, true, "CLAUDE.md did not come as it should"},
      {{"unlisted"}, {}, false, "unlisted did not come as it should"},
      {{"../f"}, {}, false, "../f did not come as it should"},
      {{}, {"../f"}, false, "../f did not come as it should"},
      {{"lib/f"}, {}, false, "lib/f: lib is a link or not a folder"},
      {{}, {"lib/f"}, false, "lib/f: lib is a link or not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = placeFiles(dest, src, c.files, c.deleted,
                         {"root/f", "root/CLAUDE.md", "root/lib/f", "root/../f"}, "root/", c.check);
    EXPECT_EQ(ErrText(st), c.want);
    // Checked after every case, since an error text alone would not show that nothing was written
    // or removed first.
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

TEST(Arrival, WorkDirAndThePairsForTheConversation) {
  const std::string wt = testing::MakeTempDir("wt");
  const std::string outside = testing::MakeTempDir("outside");
  fs::create_directories(wt + "/src/app");
  fs::create_directory_symlink(outside, wt + "/out");
  std::vector<placeRepo> one{{.dir = wt}};
  EXPECT_EQ(workDirFor(false, false, one, "", "src/app"), wt + "/src/app");
  // Each of these falls back to the worktree itself. "missing" has no real path and "out" resolves
  // to a folder outside. "src/app/" is a real folder inside the worktree, so only cleanRel can be
  // what turns it down, for its trailing slash.
  for (const char* sub : {"", "../x", "src/../..", "missing", "out", "src/app/"}) {
    EXPECT_EQ(workDirFor(false, false, one, "", sub), wt) << sub;
  }
  std::vector<placeRepo> two{{.dir = "/s/a"}, {.dir = "/s/b"}};
  // With a project, `sub` plays no part: one place gives its worktree. The next two lines show the
  // session folder being chosen, once because there are two places and once because `one` is
  // false.
  EXPECT_EQ(workDirFor(true, true, one, "/s", "src"), wt);
  EXPECT_EQ(workDirFor(true, true, two, "/s", ""), "/s");
  EXPECT_EQ(workDirFor(true, false, one, "/s", ""), "/s");

  manifest man{.from_dir = "/Users/a/ws/.sessions/x",
               .session = "/Users/a/ws/.sessions/x",
               .repos = {{.path = "/Users/a/ws/.sessions/x/a"}, {.path = "/Users/a/ws/.sessions/x/b"}}};
  // The work folder equals the session folder here, so the first and fourth pairs are the same.
  // arrivalPairs keeps both and keeps their order.
  const auto pairs = arrivalPairs(man, "/h/ws/.sessions/y", two, "/h/ws/.sessions/y", "/h/ws");
  std::vector<std::string> got;
  for (const auto& p : pairs) got.push_back(p.From + " -> " + p.To);
  EXPECT_THAT(got,
              ::testing::ElementsAre("/Users/a/ws/.sessions/x -> /h/ws/.sessions/y",
                                     "/Users/a/ws/.sessions/x/a -> /s/a", "/Users/a/ws/.sessions/x/b -> /s/b",
                                     "/Users/a/ws/.sessions/x -> /h/ws/.sessions/y", "/Users/a/ws -> /h/ws"));
  // The manifest has two repositories but only one place is given, so the result is the sender's
  // folder plus one repository. The empty session argument leaves out the other two pairs.
  EXPECT_EQ(arrivalPairs(man, "/w", one, "", "").size(), 2u) << "no session folder made: no session pairs";
}

TEST(Arrival, TheSessionFolderMustBeNew) {
  const std::string ws = testing::MakeTempDir("ws");
  // .sessions does not exist yet either, so this also covers the making of parents.
  ASSERT_TRUE(makeSessionFolder(ws + "/.sessions/abcd1234"));
  EXPECT_TRUE(fs::is_directory(ws + "/.sessions/abcd1234"));
  // The parent is there by now and causes no error; the text comes from the final mkdir failing
  // with EEXIST.
  EXPECT_EQ(ErrText(makeSessionFolder(ws + "/.sessions/abcd1234")),
            ws + "/.sessions/abcd1234 could not be made here: File exists");
}

TEST(Spool, LivesUnderTheCloneRootOrTheTemporaryFolderAndGoesWithEverythingInIt) {
  const std::string root = testing::MakeTempDir("clones");
  std::string dir;
  {
    auto spool = spoolDir(root);
    ASSERT_TRUE(spool);
    dir = spool->dir();
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(root + "/.varnel-handoff"));
    EXPECT_EQ(modeOf(root + "/.varnel-handoff"), 0700u);
    EXPECT_EQ(modeOf(dir), 0700u);
    fs::create_directories(dir + "/x/deep");
    // A link back to the clone root: a removal that followed it would delete the root along with
    // the spool.
    fs::create_directory_symlink(root, dir + "/x/link");
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(root)) << "a link inside is not followed";

  const std::string planted = testing::MakeTempDir("planted");
  const std::string other = testing::MakeTempDir("clones2");
  // The spool's usual parent is a link to another folder here. spoolDir must still succeed, but
  // elsewhere, and leave the link's target empty.
  fs::create_directory_symlink(planted, other + "/.varnel-handoff");
  auto spool = spoolDir(other);
  ASSERT_TRUE(spool);
  EXPECT_THAT(fs::path(spool->dir()).filename().string(), ::testing::StartsWith("varnel-handoff-"));
  EXPECT_TRUE(fs::is_empty(planted));
}

TEST(MoveTables, AKeyIsUsedOnceAndADropTakesOnlyItsOwnMove) {
  MoveTables t;
  auto k1 = NewKey();
  auto k2 = NewKey();
  ASSERT_TRUE(k1 && k2);
  // Read before the key is moved into the table, because k2 must not be relied on afterwards.
  const std::string second = k2->Public();
  t.putKey("m1", std::move(*k1));
  t.putKey("m1", std::move(*k2));  // a second ready replaces the key
  auto taken = t.takeKey("m1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Public(), second);
  EXPECT_FALSE(t.takeKey("m1")) << "a second unpack finds no key";

  t.putArrival("m1", arrival{.thread = "t1", .dir = "/a"});
  t.putArrival("m2", arrival{.thread = "t2", .dir = "/b"});
  t.putArrival("m3", arrival{.thread = "t1", .dir = "/c"});
  EXPECT_FALSE(t.drop("none"));
  // Disarming goes by thread, not by move: m1 and m3 both belong to t1 and can no longer be
  // dropped, while m2 of t2 is untouched.
  t.disarm("t1");
  EXPECT_FALSE(t.drop("m1"));
  EXPECT_FALSE(t.drop("m3"));
  auto m2 = t.drop("m2");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->dir, "/b");
  // A drop hands the arrival over and removes it, so the same move cannot be undone twice.
  EXPECT_FALSE(t.drop("m2"));
}

}  // namespace
}  // namespace varnel::devicemove
