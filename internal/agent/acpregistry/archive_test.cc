// Hostile and good archives, made in the tests, unpacked into their folder
// only.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <thread>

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

// The destination sits one level below a fresh root, so a write that climbs out with ".." lands in
// a folder the test can list.
struct Unpacked {
  std::string root;  // holds "in" (the destination) and nothing else at first
  std::string dest;
  Status status;
};

// The archive goes into a temporary folder of its own, because anything beside the destination
// would be reported by outside(). The same kind selects the format written and the name ending
// that unpack sees.
Unpacked run(const std::vector<Entry>& entries, const std::string& kind, std::int64_t budget = 1 << 20) {
  Unpacked u;
  u.root = testing::MakeTempDir("un");
  u.dest = u.root + "/in";
  fs::create_directories(u.dest);
  const std::string file = testing::MakeTempDir("ar") + "/a." + kind;
  testing::WriteArchive(file, entries, kind);
  u.status = unpack(Context::Background(), file, "/dl/agent." + kind, u.dest, "bin/agent", budget);
  return u;
}

// Everything under `root` but the destination folder itself.
std::vector<std::string> outside(const Unpacked& u) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(u.root)) {
    // Only direct children of the root are compared, which is enough to notice a file, link or
    // folder made one level up.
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
  // Two of the traps need the file system to show. With "y" linking to ".", the text "y/.." looks
  // like the folder itself, yet followed through "y" it is the folder's parent. The expected
  // messages differ by what comes next: alone, the link "x" is refused, but with a later entry
  // beneath "x" that entry is refused by its own name. The hard link case counts the copy too: 1 +
  // 1 + 1023 is 1025 bytes, one over the budget.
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
    // A budget of 1024 makes the 1025-byte file too large by a single byte.
    Unpacked u = run(c.entries, c.kind, 1024);
    ASSERT_FALSE(u.status);
    EXPECT_THAT(u.status.error().message(), ::testing::HasSubstr(c.error));
    EXPECT_THAT(outside(u), ::testing::IsEmpty());
  }
}

TEST(Unpack, GoodArchivesKeepTheirShape) {
  for (const char* kind : {"tar.gz", "zip"}) {
    SCOPED_TRACE(kind);
    // Links may stay when they lead inside: "later" names something that does not exist, and "y"
    // leads back to the folder itself, so "y/f" must appear as "f" at the top.
    Unpacked u =
        run({Dir("bin"), File("bin/agent", "#!/bin/sh\n", 0777), File("./doc/readme", "hi", 0400),
             Link("latest", "bin/agent"), Link("later", "sub/not-yet"), Link("y", "."), File("y/f", "via y")},
            kind);
    ASSERT_TRUE(u.status) << u.status.error().message();
    struct stat st;
    ASSERT_EQ(::stat((u.dest + "/bin/agent").c_str(), &st), 0);
    // The stored mode is not copied: 0777 becomes 0755 for the program and 0400 becomes 0600 for
    // the plain file. The mask 07777 also takes in the setuid, setgid and sticky bits, so a stray
    // one fails the test.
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
  // Different inodes show that the two names do not share one file, so a later change to one
  // leaves the other alone.
  EXPECT_NE(sa.st_ino, sb.st_ino);
}

TEST(Unpack, TheEntryLimitCountsFilesNotFolders) {
  // The folder comes on top of kMaxEntries files. If folders counted, the first run would already
  // be one over the limit.
  std::vector<Entry> entries = {Dir("d")};
  for (size_t i = 0; i < kMaxEntries; i++) entries.push_back(File("d/" + std::to_string(i), ""));
  Unpacked ok = run(entries, "tar");
  EXPECT_TRUE(ok.status) << ok.status.error().message();
  entries.push_back(File("one-more", ""));
  Unpacked over = run(entries, "tar");
  ASSERT_FALSE(over.status);
  EXPECT_EQ(over.status.error().message(), "it holds too many files");
}

// One plain script is offered under three names, so the differing results come from the name given
// to unpack and not from the file's own path, which has no ending.
TEST(Unpack, KindsByName) {
  const std::string dest = testing::MakeTempDir("kind");
  const std::string file = testing::MakeTempDir("dl") + "/x";
  testing::WriteFile(file, "#!/bin/sh\necho hi\n");
  auto xz = unpack(Context::Background(), file, "/a/agent.tar.xz", dest, "bin/agent", 1 << 20);
  ASSERT_FALSE(xz);
  EXPECT_EQ(xz.error().message(), "its archive format is not one Varnel unpacks");
  // The ending promises a gzip archive, so the failure comes from reading the content and not from
  // choosing the format.
  auto notgz = unpack(Context::Background(), file, "/a/agent.tgz", dest, "bin/agent", 1 << 20);
  ASSERT_FALSE(notgz);
  EXPECT_THAT(notgz.error().message(), ::testing::StartsWith("the archive cannot be read: "));
  // This ending is not taken as an archive: the file itself becomes the program at the given path,
  // its folder is made and it is executable.
  ASSERT_TRUE(unpack(Context::Background(), file, "/a/agent.zst", dest, "bin/agent", 1 << 20));
  struct stat st;
  ASSERT_EQ(::stat((dest + "/bin/agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
}

// A folder path of `depth` one-letter folders.
std::string deep(int depth) {
  // Each level adds two characters, so deep(2) is "a/a/" and the result can be joined straight to
  // a file name.
  std::string p;
  for (int i = 0; i < depth; i++) p += "a/";
  return p;
}

// Each folder of an entry is made and checked once, from the one before it,
// so a deep entry costs time in proportion to its depth; one deeper than the
// system can name is refused, quickly, with nothing made outside.
TEST(Unpack, DeepEntriesAreWalkedOneFolderAtATime) {
  std::vector<Entry> many;
  for (int i = 0; i < 20; i++) many.push_back(File(deep(1000) + std::to_string(i), "x"));
  Unpacked wide = run(many, "tar.gz");
  ASSERT_TRUE(wide.status) << wide.status.error().message();
  EXPECT_EQ(testing::ReadFile(wide.dest + "/" + deep(1000) + "19"), "x");

  // 1800 levels take 3600 characters, which with a short destination still fits the 4096 bytes
  // Linux allows for a path, so ReadFile can open it by its full name.
  Unpacked ok = run({File(deep(1800) + "f", "deep")}, "tar.gz");
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  EXPECT_EQ(testing::ReadFile(ok.dest + "/" + deep(1800) + "f"), "deep");

  // 4000 levels take 8000 characters, past that limit, so the system's own error is expected.
  Unpacked refused = run({File(deep(4000) + "f", "too deep")}, "tar.gz");
  ASSERT_FALSE(refused.status);
  EXPECT_THAT(refused.status.error().message(), ::testing::HasSubstr("File name too long"));
  EXPECT_THAT(outside(refused), ::testing::IsEmpty());
}

// A zip made by hand: libarchive's writer refuses to store special files,
// which is what a hostile zip holds. Each entry is empty and stored, with
// the Unix mode in its external attributes.
std::string zipOf(const std::vector<std::pair<std::string, uint32_t>>& entries) {
  // Both parts grow side by side, since each central record repeats the entry's name and points
  // back at its local header.
  std::string local, central;
  // Zip numbers are little-endian, so the low byte goes first; u32 builds on this by writing the
  // low half first.
  auto u16 = [](std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  auto u32 = [&](std::string& out, uint32_t v) {
    u16(out, v & 0xffff);
    u16(out, v >> 16);
  };
  for (const auto& [name, mode] : entries) {
    // The offset must be taken before this entry's header is added. The first is 0; after "plain",
    // with a 30-byte header and 5 bytes of name, the next is 35.
    const uint32_t offset = static_cast<uint32_t>(local.size());
    const uint32_t len = static_cast<uint32_t>(name.size());
    u32(local, 0x04034b50);
    for (uint32_t v : {10u, 0u, 0u, 0u, 0x21u}) u16(local, v);  // version, flags, stored, time, date
    // Zeros are true values here: empty content has a CRC-32 of 0 and both sizes are 0.
    for (int i = 0; i < 3; i++) u32(local, 0);                  // crc, sizes
    u16(local, len);
    u16(local, 0);
    local += name;
    u32(central, 0x02014b50);
    for (uint32_t v : {(3u << 8) | 20u, 10u, 0u, 0u, 0u, 0x21u}) u16(central, v);  // made on Unix
    for (int i = 0; i < 3; i++) u32(central, 0);
    for (uint32_t v : {len, 0u, 0u, 0u, 0u}) u16(central, v);
    // The Unix mode fills the upper 16 bits: a FIFO with 0644 is 0x11a4 and is stored as
    // 0x11a40000.
    u32(central, mode << 16);
    u32(central, offset);
    central += name;
  }
  std::string out = local + central;
  u32(out, 0x06054b50);
  for (uint32_t v : {0u, 0u, static_cast<uint32_t>(entries.size()), static_cast<uint32_t>(entries.size())})
    u16(out, v);
  // The central directory follows the local part directly, so its offset equals the local part's
  // size.
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, static_cast<uint32_t>(local.size()));
  u16(out, 0);
  return out;
}

TEST(Unpack, SpecialFilesInAZipAreRefused) {
  for (uint32_t kind : {S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK}) {
    SCOPED_TRACE(kind);
    const std::string dest = testing::MakeTempDir("special");
    const std::string file = testing::MakeTempDir("zip") + "/a.zip";
    // The ordinary file comes first to show that a refusal does not undo entries already placed;
    // clearing the folder is left to the caller.
    testing::WriteFile(file, zipOf({{"plain", S_IFREG | 0644}, {"odd", kind | 0644}}));
    Status st = unpack(Context::Background(), file, "/dl/agent.zip", dest, "bin/agent", 1 << 20);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), R"("odd" is a kind of file Varnel does not unpack)");
    EXPECT_TRUE(fs::is_regular_file(dest + "/plain"));
    // symlink_status does not follow links, so even a dangling link named "odd" would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest + "/odd")));
  }
}

// The archive arrives through a pipe, so the test decides how far the
// unpack can read: the first entry is written, the unpack is cancelled,
// and the entry after it is never written.
TEST(Unpack, ACancelledUnpackStopsBetweenEntries) {
  const std::string dir = testing::MakeTempDir("cancel");
  const std::string whole = dir + "/whole.tar";
  testing::WriteArchive(whole, {File("one", "1"), File("two", "2"), File("three", "3")}, "tar");
  const std::string bytes = testing::ReadFile(whole);
  ASSERT_GT(bytes.size(), 1024u);
  const std::string pipe = dir + "/pipe.tar";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string dest = dir + "/in";
  fs::create_directories(dest);

  ScopedContext ctx(WithCancel(Context::Background()));
  Status st = OkStatus();
  // The thread writes st through a reference, so the test must not read it before the join.
  std::thread unpacking([&] { st = unpack(ctx, pipe, "/dl/agent.tar", dest, "bin/agent", 1 << 20); });
  // Opening a FIFO for writing waits until a reader has opened it, so the unpacking thread has to
  // be started first.
  UniqueFd w(::open(pipe.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(w);
  // "one" is a header and one block of content.
  ASSERT_EQ(::write(w.get(), bytes.data(), 1024), 1024);
  // The content is awaited as well as the name, since a file can exist before its bytes are in it.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return fs::exists(dest + "/one") && testing::ReadFile(dest + "/one") == "1"; }));
  // The cancel must come before the remaining bytes are written, or the unpack could read "two"
  // while its context is still live.
  ctx.Cancel();
  const std::string rest = bytes.substr(1024);
  ASSERT_EQ(::write(w.get(), rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  // Closing the only writer lets the reader meet the end of the file, so the join cannot wait on a
  // read for more bytes.
  w.reset();
  unpacking.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrCanceled)) << st.error().message();
  EXPECT_FALSE(fs::exists(dest + "/two"));
  EXPECT_FALSE(fs::exists(dest + "/three"));
}

TEST(Paths, CleanRelAndWithin) {
  EXPECT_EQ(*cleanRel("a//./b/../c/"), "a/c");
  EXPECT_EQ(*cleanRel("a\\b"), "a/b");
  // A path that comes down to nothing, such as ".", is refused like one that climbs out, because
  // it names no file in the folder.
  for (const char* bad : {"", "/a", "C:x", "..", "a/../..", "../a", "."}) {
    auto r = cleanRel(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), Quote(bad) + " is not a path inside the folder");
  }
  EXPECT_TRUE(within("/r", "/r"));
  EXPECT_TRUE(within("/r", "/r/a/../b"));
  EXPECT_FALSE(within("/r", "/r/.."));
  // "/rx" begins with the same text as "/r" but is a sibling, so a bare prefix comparison would be
  // wrong.
  EXPECT_FALSE(within("/r", "/rx"));
}

}  // namespace
}  // namespace varnel::agent::acpregistry
