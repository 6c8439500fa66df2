/*
 * Opens real files in temporary folders through OpenToolImage and compares the refusal sentence,
 * the picture's name and its first byte with what is expected. One table holds the paths for a
 * session folder, an outside folder and a tool-results folder built by ToolResultDirs, so a change
 * in that layout shows here too. A second test uses the `opened` hook to swap the file between the
 * open and the end of the checks. Tickets are checked apart, on plain strings.
 */
#include "internal/tools/images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/agent/claude/transcript.h"
#include "internal/git/run.h"
#include "testing/support.h"

namespace varnel::tools {
namespace {

using testing::WriteFile;

// Twelve bytes: the eight-byte PNG signature and four digits as filler.
const std::string kPng("\x89PNG\r\n\x1a\n0000", 12);

// An empty text stands for success, so a row with an empty refusal expects an open picture.
std::string refusal(const Result<Picture>& r) { return r ? "" : r.error().message(); }

TEST(ToolImage, WhatIsSentAndWhatIsRefused) {
  // Resolved first, because the temporary folder may itself lie behind a link; mixing the two
  // spellings is left to `via` below.
  const std::string dir = git::realPath(testing::MakeTempDir("session")).value_or("");
  const std::string outside = testing::MakeTempDir("outside");
  const std::string config = testing::MakeTempDir("claude");
  const std::string id = "0123abcd-0000";
  // Only the first id qualifies, so one configuration folder, one session folder and three ids
  // give a single entry.
  std::vector<std::string> tools = ToolResultDirs({config}, {dir}, {id, "short", "-leading-dash"});
  ASSERT_EQ(tools.size(), 1u);
  const std::string results = tools[0];
  EXPECT_EQ(results, config + "/projects/" + agent::claude::ProjectFolder(dir) + "/" + id + "/tool-results");
  std::filesystem::create_directories(results + "/deeper");
  std::filesystem::create_directories(dir + "/a/b");
  WriteFile(dir + "/a/b/shot.png", kPng);
  WriteFile(dir + "/a/b/SHOT.PNG", kPng);
  // The length is given because the zero bytes would otherwise end the string after "RIFF". The
  // name says GIF while the bytes are WebP: the two need not agree.
  WriteFile(dir + "/webp.gif", std::string("RIFF\0\0\0\0WEBPxxxx", 16));
  WriteFile(dir + "/two.jpg", "\xff\xd8");
  WriteFile(dir + "/text.png", "hello, world");
  WriteFile(dir + "/notpng", kPng);
  // 12 bytes and 10485760 - 12 more make exactly kMaxPicture; the next file is one byte longer, so
  // the pair shows that the limit itself still passes.
  WriteFile(dir + "/exact.png", kPng + std::string(kMaxPicture - kPng.size(), '0'));
  WriteFile(dir + "/over.png", kPng + std::string(kMaxPicture + 1 - kPng.size(), '0'));
  WriteFile(outside + "/out.png", kPng);
  ASSERT_EQ(::symlink((outside + "/out.png").c_str(), (dir + "/link.png").c_str()), 0);
  // Nobody writes to this pipe, so a plain blocking open for reading would hang here instead of
  // failing.
  ASSERT_EQ(::mkfifo((dir + "/pipe.png").c_str(), 0600), 0);
  WriteFile(results + "/tool.png", kPng);
  WriteFile(results + "/deeper/tool.png", kPng);
  const std::string via = testing::MakeTempDir("via") + "/link";
  ASSERT_EQ(::symlink(dir.c_str(), via.c_str()), 0);

  const std::string kRefused(kPictureRefused);
  struct Case {
    std::string path, refusal, name;
  } cases[] = {
      {dir + "/a/b/shot.png", "", "shot.png"},
      {dir + "/a/b/SHOT.PNG", "", "SHOT.PNG"},
      {dir + "/a/../a/b/shot.png", "", "shot.png"},
      {dir + "/webp.gif", "", "webp.gif"},
      {dir + "/exact.png", "", "exact.png"},
      {results + "/tool.png", "", "tool.png"},
      {via + "/a/b/shot.png", "", "shot.png"},
      {dir + "/over.png", "That picture is over 10 MB.", ""},
      {dir + "/two.jpg", "That file is not a PNG, JPEG, GIF or WebP picture.", ""},
      {dir + "/text.png", "That file is not a PNG, JPEG, GIF or WebP picture.", ""},
      {dir + "/notpng", "Only PNG, JPEG, GIF and WebP pictures are shown.", ""},
      {dir + "/link.png", kRefused, ""},
      {dir + "/pipe.png", kRefused, ""},
      {dir + "/missing.png", kRefused, ""},
      {results + "/deeper/tool.png", kRefused, ""},
      {outside + "/out.png", kRefused, ""},
      {dir + "/a/b/../../../" + std::filesystem::path(outside).filename().string() + "/out.png", kRefused,
       ""},
      {"a/b/shot.png", kRefused, ""},
      {"", kRefused, ""},
      {"/" + std::string(5000, 'a') + ".png", kRefused, ""},
  };
  for (const Case& c : cases) {
    // The row through the link gets the link as its allowed folder, the others the real path.
    const std::vector<std::string> folders = {c.path.starts_with(via) ? via : dir};
    Result<Picture> got = OpenToolImage(c.path, folders, tools);
    EXPECT_EQ(refusal(got), c.refusal) << c.path;
    if (got) {
      EXPECT_EQ(got->name, c.name);
      // Reading from the descriptor shows that it is at the file's start, even though the
      // signature had to be looked at before.
      char first = 0;
      EXPECT_EQ(::read(got->file.get(), &first, 1), 1);
      EXPECT_EQ(first, testing::ReadFile(c.path)[0]) << c.path;
    }
  }
  // The session's folder itself is no picture, whatever its name.
  const std::string odd = git::realPath(testing::MakeTempDir("x")).value_or("") + "/folder.png";
  std::filesystem::create_directories(odd);
  EXPECT_EQ(refusal(OpenToolImage(odd, {odd}, {})), kRefused);
}

TEST(ToolImage, AFileSwappedAfterTheChecksIsRefused) {
  const std::string dir = git::realPath(testing::MakeTempDir("session")).value_or("");
  WriteFile(dir + "/shot.png", kPng);
  WriteFile(dir + "/other.png", kPng);
  // The file moved in is a valid picture of the same size, so nothing but the swap itself can
  // cause the refusal.
  Result<Picture> swapped = OpenToolImage(dir + "/shot.png", {dir}, {}, [&] {
    ASSERT_EQ(::rename((dir + "/other.png").c_str(), (dir + "/shot.png").c_str()), 0);
  });
  EXPECT_EQ(refusal(swapped), kPictureRefused);
  // Without the hook the same path opens, which shows the moved file was acceptable.
  EXPECT_TRUE(OpenToolImage(dir + "/shot.png", {dir}, {}));
}

TEST(ToolImage, Tickets) {
  EXPECT_TRUE(ValidTicket("0123456789abcdef0123456789abcdef"));
  // The same 32 digits as above, so only their case can fail them.
  EXPECT_FALSE(ValidTicket("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(ValidTicket("0123456789abcdef"));
  EXPECT_FALSE(ValidTicket(""));
}

}  // namespace
}  // namespace varnel::tools
