// The package's gzip and tar layers against Debian's own tar and gzip, both
// ways.
#include "internal/devicemove/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/devicemove/handoff_test.h"

namespace varnel::devicemove {
namespace {

using namespace test;

// The name is 120 + 1 + 90 = 211 bytes, more than the 100 bytes of tar's plain name field, so both
// tests depend on the longer forms of a name being written and read whole.
const std::string kLong = std::string(120, 'd') + "/" + std::string(90, 'f');

TEST(Archive, DebiansTarReadsWhatWeWrite) {
  const std::string src = testing::MakeTempDir("src");
  fs::create_directories(src + "/" + std::string(120, 'd'));
  testing::WriteFile(src + "/" + kLong, "long");
  testing::WriteFile(src + "/caf\xc3\xa9", "accent");
  testing::WriteFile(src + "/run", "#!/bin/sh\n");
  // Only the owner's execute bit is set, so the 0755 found after extraction shows that addFile
  // settles the mode itself and does not copy 0700.
  fs::permissions(src + "/run", fs::perms(0700));
  fs::create_symlink("caf\xc3\xa9", src + "/link");

  StringWriter out;
  {
    GzipWriter gz(out);
    auto tar = TarWriter::Open(gz);
    ASSERT_TRUE(tar);
    ASSERT_TRUE((*tar)->addBytes("manifest.json", "{}"));
    for (const std::string& n :
         {kLong, std::string("caf\xc3\xa9"), std::string("run"), std::string("link")}) {
      ASSERT_TRUE((*tar)->addFile("x/" + n, src + "/" + n)) << n;
    }
    // The tar must end first: its closing blocks still have to pass through the gzip member, which
    // gz.Close then finishes.
    ASSERT_TRUE((*tar)->Close());
    ASSERT_TRUE(gz.Close());
  }
  const std::string dir = testing::MakeTempDir("out");
  testing::WriteFile(dir + "/p.tgz", out.out);
  Sh(dir, "mkdir t && tar -xzf p.tgz -C t");
  EXPECT_EQ(Sh(dir, "tar -tzf p.tgz | head -1"), "manifest.json\n");
  // Any execute bit stores 0755.
  fs::permissions(src + "/run", fs::perms(0755));
  EXPECT_EQ(Files(dir + "/t/x"), Files(src));
}

TEST(Archive, WeReadWhatDebiansTarAndGzipWrite) {
  const std::string dir = testing::MakeTempDir("gnu");
  Sh(dir, "mkdir -p in/" + std::string(120, 'd') + " && echo long > in/" + kLong +
              " && echo accent > 'in/caf\xc3\xa9' && ln -s 'caf\xc3\xa9' in/link && "
              "tar --format=pax -cf - -C in . | gzip -1 > p.tgz");
  StringReader in(testing::ReadFile(dir + "/p.tgz"));
  GzipReader gz(in);
  auto tar = TarReader::Open(gz);
  ASSERT_TRUE(tar) << tar.error().message();
  // Keyed by the name as stored. Packing "." puts "./" before each name, and folders land here as
  // well, with empty text, because they are neither kFile nor kLink.
  std::map<std::string, std::string> got;
  for (;;) {
    auto e = (*tar)->Next();
    ASSERT_TRUE(e) << e.error().message();
    if (!*e) break;
    // The files hold a few bytes each, so a single read into 4096 bytes is enough here.
    std::string data(4096, '\0');
    size_t n = 0;
    if ((*e)->kind == TarReader::Entry::kFile) n = *(*tar)->Read(std::span<char>(data));
    got[(*e)->name] = (*e)->kind == TarReader::Entry::kLink ? "-> " + (*e)->link : data.substr(0, n);
  }
  EXPECT_EQ(got["./" + kLong], "long\n");
  EXPECT_EQ(got["./caf\xc3\xa9"], "accent\n");
  EXPECT_EQ(got["./link"], "-> caf\xc3\xa9");
}

}  // namespace
}  // namespace varnel::devicemove
