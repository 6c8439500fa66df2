// Packages from outside, hostile ones sealed in the test: each is refused
// with its own words and leaves nothing outside the folder it was unpacked
// into.
#include "internal/devicemove/unpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/devicemove/handoff_test.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::devicemove {
namespace {

using namespace test;
using testing::Entry;
using testing::File;
using testing::HardLink;
using testing::Link;
using varnel::testing::bg;

constexpr char kMove[] = "move-7";
// Forty hex digits, a form that complete accepts as a commit name.
const std::string kHead(40, 'a');

// The extras are spliced in as raw JSON and so must start with a comma: repo_extra lands inside
// the one repo, extra beside the repos list.
std::string manifestJSON(const std::string& repo_extra = "", const std::string& extra = "", int version = 2) {
  return fmt::format(
      R"({{"version":{},"from_os":"darwin","from_home":"/Users/a","from_dir":"/Users/a/r","repos":[{{"name":"","path":"/Users/a/r","head":"{}","changed":1{}}}]{}}})",
      version, kHead, repo_extra, extra);
}

Entry manifestEntry(const std::string& repo_extra = "", const std::string& extra = "") {
  return File("manifest.json", manifestJSON(repo_extra, extra), 0600);
}

// Sound gzip around any bytes, for packages whose inside is no tar. The gzip command replaces p
// with p.gz, which is what gets read back.
std::string gzipped(const std::string& plain) {
  const std::string dir = testing::MakeTempDir("gz");
  testing::WriteFile(dir + "/p", plain);
  Sh(dir, "gzip -1 p");
  return testing::ReadFile(dir + "/p.gz");
}

struct Unpacked {
  Result<Received> got;
  std::string target;
};

// The target x does not exist yet, so receiveStream has to make it. Its parent is a new folder for
// each call, so no case meets the files of another.
Unpacked unpack(const Key& key, const std::string& sealed) {
  const std::string spool = testing::MakeTempDir("spool");
  StringReader in(sealed);
  Unpacked u{receiveStream(in, key, kMove, spool + "/x"), spool + "/x"};
  return u;
}

// Sends one of each thing that is accepted: listed files, a link, a root file, and a conversation
// file that the manifest does not list.
TEST(Receive, APackageArrivesWhole) {
  auto key = NewKey();
  ASSERT_TRUE(key);
  const std::string pkg =
      TarGz({manifestEntry(R"(,"files":["src/a.txt","l"],"deleted":["old"])", R"(,"root":["notes.md"])"),
             File("repos/0/files/src/a.txt", "one\n", 0755), Link("repos/0/files/l", "../../etc"),
             File("root/notes.md", "n", 0600), File("conversation/projects/p/x.jsonl", "{}\n")});
  auto u = unpack(*key, Sealed(*key, kMove, pkg));
  ASSERT_TRUE(u.got) << u.got.error().message();
  // The names are an ordered set, so they are expected in sorted order. The manifest is not among
  // them, as it is read and never made as a file.
  EXPECT_THAT(u.got->names, ::testing::ElementsAre("conversation/projects/p/x.jsonl", "repos/0/files/l",
                                                   "repos/0/files/src/a.txt", "root/notes.md"));
  EXPECT_EQ(u.got->man.repos.at(0).files, (std::vector<std::string>{"src/a.txt", "l"}));
  EXPECT_EQ(testing::ReadFile(u.target + "/repos/0/files/src/a.txt"), "one\n");
  // The mode holds under any umask, because makeFile sets it again after creating the file.
  EXPECT_EQ(fs::status(u.target + "/repos/0/files/src/a.txt").permissions() & fs::perms::all,
            fs::perms(0755));
  // The package has no entry for this folder; its mode is the one receiveStream gives to
  // MakeParents.
  EXPECT_EQ(fs::status(u.target + "/repos/0/files/src").permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::read_symlink(u.target + "/repos/0/files/l"), "../../etc") << "a link's target as it came";
}

// Each case is sealed with the right key and wrapped in sound gzip, so the refusal has to come
// from the rules on entries and manifest, and the words are the same for all.
TEST(Receive, HostilePackagesAreRefusedAndReachNothingOutside) {
  auto key = NewKey();
  ASSERT_TRUE(key);
  // Used below both as a link's target and in an absolute name, so whatever got through would show
  // up in this folder.
  const std::string outside = testing::MakeTempDir("outside");
  const std::string files = R"(,"files":["a"])";
  // Some cases fail on the entry at hand, in the loop of receiveStream. Others, such as a listed
  // file that did not come, send only acceptable entries and are refused by complete at the end.
  // The oversized manifest is good JSON followed by kManifestMax spaces, so its size alone is what
  // gets it refused.
  struct Case {
    std::string what;
    std::vector<Entry> entries;
  } cases[] = {
      {"no manifest first", {File("repos/0/files/a", "x"), manifestEntry()}},
      {"no entries at all", {}},
      {"manifest of version 1", {File("manifest.json", manifestJSON("", "", 1))}},
      {"manifest not JSON", {File("manifest.json", "{not json")}},
      {"a manifest over 64 MiB", {File("manifest.json", manifestJSON() + std::string(kManifestMax, ' '))}},
      {"a folder entry", {manifestEntry(), testing::Dir("root")}},
      {"a hard link",
       {manifestEntry(files), File("repos/0/files/a", "x"), HardLink("repos/0/files/b", "repos/0/files/a")}},
      {"a FIFO", {manifestEntry(), Entry{Entry::kFifo, "root/fifo", "", 0644}}},
      {"a name with ..", {manifestEntry(), File("repos/0/files/../../../escape", "x")}},
      {"an absolute name", {manifestEntry(), File(outside + "/abs", "x")}},
      {"a doubled slash", {manifestEntry(), File("repos//0/x", "x")}},
      {"a .git element", {manifestEntry(), File("repos/0/files/.GIT /config", "x")}},
      {"a name given twice",
       {manifestEntry(files), File("repos/0/files/a", "x"), File("repos/0/files/a", "y")}},
      {"manifest.json again", {manifestEntry(), File("manifest.json", manifestJSON())}},
      {"a link then a file through it",
       {manifestEntry(), Link("repos/0/files/l", outside), File("repos/0/files/l/planted", "x")}},
      {"a link then a folder through it",
       {manifestEntry(), Link("root/d", outside), File("root/d/sub/planted", "x")}},
      {"a file then a file below it", {manifestEntry(), File("root/f", "x"), File("root/f/g", "y")}},
      {"a listed file that did not come", {manifestEntry(files)}},
      {"a bundle the manifest does not name", {manifestEntry(), File("repos/0/bundle", "b")}},
      {"a bundle named that did not come", {manifestEntry(R"(,"bundle":true)")}},
      {"a staged patch named that did not come", {manifestEntry(R"(,"staged":true)")}},
      {"a root file of the agent's",
       {manifestEntry("", R"(,"root":["CLAUDE.md"])"), File("root/CLAUDE.md", "x")}},
      {"a root file in .claude",
       {manifestEntry("", R"(,"root":[".claude/settings.json"])"), File("root/.claude/settings.json", "x")}},
      {"a deleted name that climbs", {manifestEntry(R"(,"deleted":["../x"])")}},
      {"a refused branch", {manifestEntry(R"(,"branch":"-f")")}},
      {"a head that is no commit", {File("manifest.json", R"({"version":2,"repos":[{"head":"HEAD"}]})")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With no entries, gzip of zero bytes is sent instead of a tar. It must read as an archive
    // that ends at once, so it is a refused package and not a broken stream.
    auto u = unpack(*key, Sealed(*key, kMove, c.entries.empty() ? gzipped("") : TarGz(c.entries)));
    ASSERT_FALSE(u.got);
    EXPECT_EQ(u.got.error().message(), kRefusedPackage);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(fs::path(u.target).parent_path().parent_path() / "escape"));
  }
}

// Breaks one layer at a time, from the seal inwards, and checks that the message names the layer
// that failed.
TEST(Receive, EachBrokenLayerSaysWhatBroke) {
  auto key = NewKey();
  auto other = NewKey();
  ASSERT_TRUE(key && other);
  const std::string good = Sealed(*key, kMove, TarGz({manifestEntry()}));
  // Shows that the package unpacks as it is, so the failures of its altered copies come from the
  // alteration.
  ASSERT_TRUE(unpack(*key, good).got);

  std::string flipped = good;
  // One bit in the middle of the sealed bytes. The words expected are those for a wrong key.
  flipped[flipped.size() / 2] ^= 0x10;
  // Only the last five bytes go and all before them is unchanged, so the error must be about the
  // missing end.
  const std::string cut = good.substr(0, good.size() - 5);
  std::string plain_tar;
  {
    const std::string path = testing::MakeTempDir("pkg") + "/p.tar";
    testing::WriteArchive(path, {manifestEntry()}, "tar");
    plain_tar = testing::ReadFile(path);
  }
  // Words that begin with kNotWhole mean a layer failed while it was read. A stream with no seal
  // fails earlier, in key.Open, and gets the other prefix; an inside that is no gzip gets
  // kNotGzipped with no detail. The first 30 bytes of a gzip file still hold its header, so that
  // case is taken for gzip and fails on its missing end.
  struct Case {
    std::string what;
    std::string sealed;
    const Key* key;
    std::string want;
  } cases[] = {
      {"a changed byte", flipped, &*key, std::string(kNotWhole) + std::string(kNotForUs)},
      {"a cut stream", cut, &*key, std::string(kNotWhole) + std::string(kCutOff)},
      {"sealed for another device", good, &*other, std::string(kNotWhole) + std::string(kNotForUs)},
      {"not sealed at all", "PK\x03\x04 and so on, well past the length of a header", &*key,
       "The session could not be received: " + std::string(kNotOurs)},
      {"no gzip inside", Sealed(*key, kMove, plain_tar), &*key, std::string(kNotGzipped)},
      {"nothing inside", Sealed(*key, kMove, ""), &*key, std::string(kNotGzipped)},
      {"gzip of something else", Sealed(*key, kMove, gzipped(std::string(2000, 'z'))), &*key,
       std::string(kNotWhole) + "tar: Unrecognized archive format"},
      {"gzip cut short inside", Sealed(*key, kMove, TarGz({manifestEntry()}).substr(0, 30)), &*key,
       std::string(kNotWhole) + "gzip: unexpected end of the compressed data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto u = unpack(*c.key, c.sealed);
    ASSERT_FALSE(u.got);
    EXPECT_EQ(u.got.error().message(), c.want);
  }
}

// Runs receive against a fake hub: once for a package it holds, once for a name it does not know,
// and once for a path that is no handoff's.
TEST(Receive, ThePackageComesFromTheHubWhole) {
  auto key = NewKey();
  ASSERT_TRUE(key);
  auto hub = varnel::testing::FakeHub::Start();
  const std::string path = "/api/v1/machine-moves/move-7";
  hub->SetMove(path, Sealed(*key, kMove, TarGz({manifestEntry(), File("root/x", "x")})));
  const Hub h{hub->URL(), "machine-token"};
  const std::string spool = testing::MakeTempDir("spool");
  auto got = receive(bg(), h, path, *key, kMove, spool + "/x");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->names.contains("root/x"));

  // The hub's 404 reaches the caller in the message, and the last check of this test shows that
  // spool/y was never made.
  auto missing = receive(bg(), h, "/api/v1/machine-moves/other", *key, kMove, spool + "/y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "The session could not be received: the hub answered 404 Not Found: no such handoff");
  auto refused = receive(bg(), h, "/api/v1/machine-files/x", *key, kMove, spool + "/z");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kNotAHandoffs);
  EXPECT_FALSE(fs::exists(spool + "/y"));
}

}  // namespace
}  // namespace varnel::devicemove
