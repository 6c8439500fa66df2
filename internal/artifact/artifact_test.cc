/*
 * Runs the artifact functions on real files in temporary folders and compares refusals by their
 * full message. The two message helpers turn success into empty text, so one table can hold
 * accepted and refused cases side by side. The packing test follows one app the whole way: makeApp
 * builds it, Pack zips it, Hash reads the zip, UnpackApp restores it and cleanup removes the
 * packing folder. The refusal tests also look at what is left on disk, since a failed call must
 * leave no partial file behind.
 */
#include "internal/artifact/artifact.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/env.h"
#include "internal/base/random.h"
#include "testing/support.h"
#include "testing/zip_fixtures.h"

namespace varnel::artifact {
namespace {

namespace fs = std::filesystem;
using varnel::testing::MakeTempDir;
using varnel::testing::ReadFile;
using varnel::testing::WriteFile;

std::string message(const Status& st) { return st ? "" : st.error().message(); }
template <typename T>
std::string message(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// A built simulator app: Info.plist, a program and a folder of resources.
std::string makeApp(const std::string& parent, const std::string& name) {
  const std::string app = parent + "/" + name;
  fs::create_directories(app + "/Assets");
  // zipApp refuses a folder without Info.plist, so apps made here need it to get as far as the
  // later checks.
  WriteFile(app + "/Info.plist", "<plist/>");
  WriteFile(app + "/Program",
            "\x7f"
            "ELF program");
  ::chmod((app + "/Program").c_str(), 0755);
  WriteFile(app + "/Assets/icon.png", std::string(100000, 'i'));
  return app;
}

// Counts files and folders at every depth but not `dir` itself, so 0 means that not even an empty
// folder was left.
size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

TEST(ArtifactTest, Names) {
  // The cases also fix which check speaks first: a slash is outside the allowed characters too,
  // yet "dir/a.apk" gets kErrName and not kErrNameChars. The 201 letters are one more than
  // kMostName.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My_App.app.zip", ""},
      {"a.apk", ""},
      {"", std::string(kErrName)},
      {std::string(201, 'a'), std::string(kErrName)},
      {"dir/a.apk", std::string(kErrName)},
      {".a.apk", std::string(kErrName)},
      {"-a.apk", std::string(kErrName)},
      {"a b.apk", std::string(kErrNameChars)},
      {"a.ipa", std::string(kErrKind)},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(message(Name(name)), want) << name;
  // The leading dot and dash are dropped and the space becomes an underscore.
  EXPECT_EQ(cleanName(".-My App.app"), "My_App.app");
  EXPECT_EQ(cleanName(".hidden.apk"), "hidden.apk");
  // The accented letter is two bytes in UTF-8 but must give a single underscore.
  EXPECT_EQ(cleanName("caf\xc3\xa9.apk"), "caf_.apk");
  EXPECT_TRUE(inside("/a/b", "/a/b"));
  EXPECT_TRUE(inside("/a/b", "/a/b/c"));
  // "/a/bc" starts with the text "/a/b", so a plain prefix comparison would wrongly accept it.
  EXPECT_FALSE(inside("/a/b", "/a/bc"));
  // The path begins with "/a/b/" but comes down to "/a/c" once the ".." is worked out.
  EXPECT_FALSE(inside("/a/b", "/a/b/../c"));
}

TEST(ArtifactTest, InDirsResolvesLinks) {
  const std::string root = MakeTempDir("artifact");
  fs::create_directories(root + "/session");
  fs::create_directories(root + "/elsewhere");
  WriteFile(root + "/elsewhere/a.apk", "PK\x03\x04");
  WriteFile(root + "/session/b.apk", "PK\x03\x04");
  fs::create_symlink(root + "/elsewhere/a.apk", root + "/session/a.apk");
  // The empty and the relative entry must neither match nor stop the search before it reaches the
  // real folder.
  const std::vector<std::string> dirs = {"", "relative", root + "/session"};
  EXPECT_EQ(message(InDirs("session/b.apk", dirs)), kErrWholePath);
  EXPECT_EQ(message(InDirs(root + "/session/none.apk", dirs)), kErrNoFile);
  // The link itself lies in the session folder; the answer depends on where it leads.
  EXPECT_EQ(message(InDirs(root + "/session/a.apk", dirs)), kErrOutside);
  auto ok = InDirs(root + "/session/b.apk", dirs);
  ASSERT_TRUE(ok) << message(ok);
  // Compared with the canonical path because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(*ok, fs::canonical(root + "/session/b.apk").string());
}

TEST(ArtifactTest, PackingAndUnpackingAnApp) {
  const std::string root = MakeTempDir("artifact");
  // The space tests two names at once: the zip's file name gets an underscore, while the folder
  // inside the zip keeps its space.
  const std::string app = makeApp(root, "My App.app");
  auto p = Pack(app, "ios");
  ASSERT_TRUE(p) << message(p);
  EXPECT_EQ(p->name, "My_App.app.zip");
  EXPECT_TRUE(startsWith(p->file, kZipSignature));
  struct stat st;
  ASSERT_EQ(::stat(p->file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto h = Hash(p->file);
  ASSERT_TRUE(h) << message(h);
  // The digest of the file read in one go is the independent check on the one Hash computes.
  EXPECT_EQ(h->sha256, Sha256Hex(ReadFile(p->file)));
  EXPECT_EQ(h->bytes, static_cast<int64_t>(ReadFile(p->file).size()));

  const std::string out = MakeTempDir("unpack");
  auto unpacked = UnpackApp(p->file, out);
  ASSERT_TRUE(unpacked) << message(unpacked);
  EXPECT_EQ(*unpacked, out + "/My App.app");
  EXPECT_EQ(ReadFile(*unpacked + "/Assets/icon.png"), std::string(100000, 'i'));
  ASSERT_EQ(::stat((*unpacked + "/Program").c_str(), &st), 0);
  // Program went in as 0755: the owner's execute bit survives the trip, and the rights of group
  // and others do not. Info.plist, which is not executable, comes out as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*unpacked + "/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The zip sits in a folder made for it, so cleanup has to take that folder away and not just the
  // zip.
  const std::string folder = fs::path(p->file).parent_path().string();
  p->cleanup();
  EXPECT_FALSE(fs::exists(folder));
}

TEST(ArtifactTest, PackRefusals) {
  const std::string root = MakeTempDir("artifact");
  fs::create_directories(root + "/folder.apk");
  WriteFile(root + "/text.apk", "not a zip");
  WriteFile(root + "/.hidden.apk", "PK\x03\x04rest");
  fs::create_directories(root + "/Bare.app");
  const std::string linked = makeApp(root, "Linked.app");
  fs::create_symlink("/etc/passwd", linked + "/passwd");

  // The name ends in .apk, but a folder is still the wrong kind; text.apk is a file and fails only
  // on its contents.
  EXPECT_EQ(message(Pack(root + "/folder.apk", "android")), kErrAndroidKind);
  EXPECT_EQ(message(Pack(root + "/text.apk", "android")), kErrNotApk);
  // The same file gets another message here, because the platform's kind is judged before the
  // contents.
  EXPECT_EQ(message(Pack(root + "/text.apk", "ios")), kErrIOSKind);
  EXPECT_EQ(message(Pack(root + "/text.apk", "tv")), kErrKind);
  EXPECT_EQ(message(Pack(root + "/none.apk", "android")), kErrNoFile);
  auto hidden = Pack(root + "/.hidden.apk", "android");
  ASSERT_TRUE(hidden) << message(hidden);
  EXPECT_EQ(hidden->name, "hidden.apk");
  // Only the name to send is cleaned; `file` still points at the original, so no copy was made.
  EXPECT_EQ(hidden->file, root + "/.hidden.apk");

  EXPECT_EQ(message(zipApp(root + "/Bare.app", root + "/bare.zip")), kErrNoPlist);
  EXPECT_FALSE(fs::exists(root + "/bare.zip"));
  EXPECT_EQ(message(zipApp(linked, root + "/linked.zip")), kErrLink);
  EXPECT_FALSE(fs::exists(root + "/linked.zip"));
  // A zip that exists already is never written over.
  WriteFile(root + "/taken.zip", "mine");
  EXPECT_EQ(message(zipApp(makeApp(root, "Fine.app"), root + "/taken.zip")), kErrPack);
  EXPECT_EQ(ReadFile(root + "/taken.zip"), "mine");
}

TEST(ArtifactTest, SaveChecksSizeAndDigestExactly) {
  const std::string root = MakeTempDir("artifact");
  const std::string body(300000, 'b');
  // Each call makes a fresh body. The text left is held by a shared pointer, so copies of the
  // returned function continue from the same place. 300000 bytes come as four pieces of 65536 and
  // one of 37856, then "" marks the end.
  auto pieces = [&](std::string data) {
    auto left = std::make_shared<std::string>(std::move(data));
    return [left]() -> Result<std::string> {
      std::string piece = left->substr(0, 65536);
      left->erase(0, piece.size());
      return piece;
    };
  };
  const std::string digest = Sha256Hex(body);
  std::string upper = digest;
  // The cast to unsigned char matters because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(message(Save(root + "/zero.apk", pieces(body), 0, digest)), sizeMessage());
  EXPECT_EQ(message(Save(root + "/big.apk", pieces(body), kMostBytes + 1, digest)), sizeMessage());
  // The digest is right apart from its letter case, which shows that the text is compared exactly.
  EXPECT_EQ(message(Save(root + "/upper.apk", pieces(body), 300000, upper)), kErrNotWhole);
  EXPECT_EQ(message(Save(root + "/short.apk", pieces(body), 300001, digest)), kErrNotWhole);
  // The digest matches the first 300000 bytes, so a reader that stopped at the stated size would
  // miss the extra byte.
  EXPECT_EQ(message(Save(root + "/long.apk", pieces(body + "x"), 300000, digest)), kErrNotWhole);
  // One count covers the five refusals above, as they all wrote to this folder.
  EXPECT_EQ(entriesIn(root), 0u);
  EXPECT_EQ(sizeMessage(), "The app is larger than 256 MB.");

  ASSERT_TRUE(Save(root + "/ok.apk", pieces(body), 300000, digest));
  EXPECT_EQ(ReadFile(root + "/ok.apk"), body);
  // Even the same body may not replace a file that exists.
  EXPECT_EQ(message(Save(root + "/ok.apk", pieces(body), 300000, digest)), kErrSave);
}

TEST(ArtifactTest, UnpackRefusesBadZipsBeforeWritingAnything) {
  const std::string root = MakeTempDir("artifact");
  varnel::testing::MakeBadZips(root);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two.zip", std::string(kErrNotOneApp)},      {"climb.zip", std::string(kErrLeaves)},
      {"link.zip", std::string(kErrSpecial)},       {"many.zip", std::string(kErrNotOneApp)},
      {"short.zip", std::string(kErrNotOneApp)},    {"large.zip", sizeMessage()},
      {"plain.zip", std::string(kErrNotZippedApp)}, {"empty.zip", std::string(kErrNotOneApp)},
  };
  for (const auto& [zip, want] : cases) {
    // A new folder for each zip, so the count below speaks for that zip alone.
    const std::string out = MakeTempDir("unpack");
    EXPECT_EQ(message(UnpackApp(root + "/" + zip, out)), want) << zip;
    EXPECT_EQ(entriesIn(out), 0u) << zip;
  }
}

}  // namespace
}  // namespace varnel::artifact
