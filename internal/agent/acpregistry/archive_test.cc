// Hostile and good archives, made in the tests, unpacked into their folder
// only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/base/format.h"
#include "testing/files_peer.h"
#include "testing/support.h"

namespace varnel::agent::acpregistry {
namespace {

namespace fs = std::filesystem;
using testing::Dir;
using testing::Entry;
using testing::File;
using testing::HardLink;
using testing::Link;

struct Unpacked {
  std::string root;  // holds "in" (the destination) and nothing else at first
  std::string dest;
  Status status;
};

Unpacked run(const std::vector<Entry>& entries, const std::string& kind, std::int64_t budget = 1 << 20) {
  Unpacked u;
  u.root = testing::MakeTempDir("un");
  u.dest = u.root + "/in";
  fs::create_directories(u.dest);
  const std::string file = testing::MakeTempDir("ar") + "/a." + kind;
  testing::WriteArchive(file, entries, kind);
  u.status = unpack(file, "/dl/agent." + kind, u.dest, "bin/agent", budget);
  return u;
}

// Everything under `root` but the destination folder itself.
std::vector<std::string> outside(const Unpacked& u) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(u.root)) {
    if (e.path() != u.dest) out.push_back(e.path().string());
  }
  return out;
}

TEST(Unpack, HostileArchivesAreRefusedAndWriteNothingOutside) {
  struct Case {
    std::string kind;
    std::vector<Entry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tar", {File("../x", "boom")}, R"("../x" leaves the folder)"},
      {"tar", {File("/x", "boom")}, R"("/x" leaves the folder)"},
      {"tar", {File("C:\\x", "boom")}, R"("C:\\x" leaves the folder)"},
      {"zip", {File("a/../../x", "boom")}, R"("a/../../x" leaves the folder)"},
      {"tar", {Link("a", "b/../../x")}, R"("a" is a link to "b/../../x", outside the folder)"},
      {"tar", {Link("a", "/etc")}, R"("a" is a link to "/etc", outside the folder)"},
      {"zip", {Link("a", "../x")}, R"("a" is a link to "../x", outside the folder)"},
      {"tar", {Link("y", "."), Link("x", "y/..")}, R"("x" is a link outside the folder)"},
      {"tar", {Link("y", "."), Link("x", "y/.."), File("x/f", "boom")}, R"("x/f" is written through a link)"},
      {"tar",
       {Link("y", "."), Link("x", "y/.."), File("x/new/f", "boom")},
       R"("x/new/f" is written through a link)"},
      {"tar", {Link("y", "."), Link("x", "y/.."), Dir("x/made")}, R"("x/made/" is made through a link)"},
      {"tar", {HardLink("h", "../etc/passwd")}, R"("h" is a link to "../etc/passwd", outside the folder)"},
      {"tar", {File("big", std::string(1025, 'b'))}, "it unpacks to more than Varnel takes"},
      {"tar",
       {File("a", "1"), HardLink("b", "a"), File("c", std::string(1023, 'c'))},
       "it unpacks to more than Varnel takes"},
      {"tar", {File("twice", "1"), File("twice", "2")}, "File exists"},
      {"tar", {{Entry::kFifo, "pipe", "", 0644}}, R"("pipe" is a kind of file Varnel does not unpack)"},
      {"zip", {Link("l", std::string(4097, 'a'))}, "a link is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Unpacked u = run(c.entries, c.kind, 1024);
    ASSERT_FALSE(u.status);
    EXPECT_THAT(u.status.error().message(), ::testing::HasSubstr(c.error));
    EXPECT_THAT(outside(u), ::testing::IsEmpty());
  }
}

TEST(Unpack, GoodArchivesKeepTheirShape) {
  for (const char* kind : {"tar.gz", "zip"}) {
    SCOPED_TRACE(kind);
    Unpacked u =
        run({Dir("bin"), File("bin/agent", "#!/bin/sh\n", 0777), File("./doc/readme", "hi", 0400),
             Link("latest", "bin/agent"), Link("later", "sub/not-yet"), Link("y", "."), File("y/f", "via y")},
            kind);
    ASSERT_TRUE(u.status) << u.status.error().message();
    struct stat st;
    ASSERT_EQ(::stat((u.dest + "/bin/agent").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755);
    ASSERT_EQ(::stat((u.dest + "/doc/readme").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600);
    EXPECT_EQ(testing::ReadFile(u.dest + "/latest"), "#!/bin/sh\n");
    EXPECT_EQ(testing::ReadFile(u.dest + "/f"), "via y");
  }
  // A hard link becomes a copy of a file placed earlier.
  Unpacked h = run({File("a", "same"), HardLink("b", "a")}, "tar");
  ASSERT_TRUE(h.status) << h.status.error().message();
  EXPECT_EQ(testing::ReadFile(h.dest + "/b"), "same");
  struct stat sa, sb;
  ::stat((h.dest + "/a").c_str(), &sa);
  ::stat((h.dest + "/b").c_str(), &sb);
  EXPECT_NE(sa.st_ino, sb.st_ino);
}

TEST(Unpack, TheEntryLimitCountsFilesNotFolders) {
  std::vector<Entry> entries = {Dir("d")};
  for (size_t i = 0; i < kMaxEntries; i++) entries.push_back(File("d/" + std::to_string(i), ""));
  Unpacked ok = run(entries, "tar");
  EXPECT_TRUE(ok.status) << ok.status.error().message();
  entries.push_back(File("one-more", ""));
  Unpacked over = run(entries, "tar");
  ASSERT_FALSE(over.status);
  EXPECT_EQ(over.status.error().message(), "it holds too many files");
}

TEST(Unpack, KindsByName) {
  const std::string dest = testing::MakeTempDir("kind");
  const std::string file = testing::MakeTempDir("dl") + "/x";
  testing::WriteFile(file, "#!/bin/sh\necho hi\n");
  auto xz = unpack(file, "/a/agent.tar.xz", dest, "bin/agent", 1 << 20);
  ASSERT_FALSE(xz);
  EXPECT_EQ(xz.error().message(), "its archive format is not one Varnel unpacks");
  auto notgz = unpack(file, "/a/agent.tgz", dest, "bin/agent", 1 << 20);
  ASSERT_FALSE(notgz);
  EXPECT_THAT(notgz.error().message(), ::testing::StartsWith("the archive cannot be read: "));
  ASSERT_TRUE(unpack(file, "/a/agent.zst", dest, "bin/agent", 1 << 20));
  struct stat st;
  ASSERT_EQ(::stat((dest + "/bin/agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
}

TEST(Paths, CleanRelAndWithin) {
  EXPECT_EQ(*cleanRel("a//./b/../c/"), "a/c");
  EXPECT_EQ(*cleanRel("a\\b"), "a/b");
  for (const char* bad : {"", "/a", "C:x", "..", "a/../..", "../a", "."}) {
    auto r = cleanRel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), Quote(bad) + " is not a path inside the folder");
  }
  EXPECT_TRUE(within("/r", "/r"));
  EXPECT_TRUE(within("/r", "/r/a/../b"));
  EXPECT_FALSE(within("/r", "/r/.."));
  EXPECT_FALSE(within("/r", "/rx"));
}

}  // namespace
}  // namespace varnel::agent::acpregistry
