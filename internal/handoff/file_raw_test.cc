// A file of the session's folder sent to the hub as its raw bytes.
#include <gtest/gtest.h>

#include "internal/handoff/handoff_test.h"

namespace varnel::handoff {
namespace {

using namespace test;

TEST(FileRaw, AnswersTheSpanThenUploadsExactlyIt) {
  auto hub = testing::FakeHub::Start();
  const std::string folder = realOf(MakeTempDir("raw"));
  std::string fifty(50, 'x');
  for (size_t i = 0; i < fifty.size(); ++i) fifty[i] = static_cast<char>('a' + i % 26);
  testing::WriteFile(folder + "/fifty.txt", fifty);
  testing::WriteFile(folder + "/hundred.txt", std::string(100, 'h'));
  testing::WriteFile(folder + "/four.txt", "1234");
  testing::WriteFile(folder + "/empty.txt", "");
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
  fs::create_symlink("/etc/hostname", folder + "/out");
  Device d({folder}, hub->URL());
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  auto ask = [&](const std::string& path, const std::string& range, const std::string& t) {
    return d.askRaw(
        "t1", fmt::format(R"({{"kind":"file_raw","work_dir":"{}","path":"{}","raw":{{"ticket":"{}"{}}}}})",
                          folder, path, t, range.empty() ? "" : R"(,"range":")" + range + "\""));
  };
  struct Case {
    std::string path, range;
    int64_t start, length;
    bool partial, unsatisfiable;
    std::string body;  // what goes up; none when empty
  };
  const std::vector<Case> cases = {
      {"fifty.txt", "bytes=0-99", 0, 50, true, false, fifty},
      {"fifty.txt", "bytes=10-19", 10, 10, true, false, fifty.substr(10, 10)},
      {"fifty.txt", "bytes=0-4,10-14", 0, 50, false, false, fifty},
      {"hundred.txt", "bytes=100-", 0, 0, false, true, ""},
      {"four.txt", "bytes=-10", 0, 4, true, false, "1234"},
      {"empty.txt", "", 0, 0, false, false, ""},
  };
  size_t uploads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    FileRawInfo info = d.answer<FileRawInfo>(ask(c.path, c.range, ticket));
    EXPECT_EQ(info.path, c.path);
    EXPECT_EQ(info.size, static_cast<int64_t>(fs::file_size(folder + "/" + c.path)));
    EXPECT_EQ(info.start, c.start);
    EXPECT_EQ(info.length, c.length);
    EXPECT_EQ(info.partial, c.partial);
    EXPECT_EQ(info.unsatisfiable, c.unsatisfiable);
    EXPECT_GT(info.mod_time, 0);
    if (c.body.empty()) continue;
    ASSERT_TRUE(hub->WaitRawUploads(++uploads));
    const testing::FakeHub::RawUpload up = hub->RawUploads().back();
    EXPECT_EQ(up.ticket, ticket);
    EXPECT_EQ(up.body, c.body);
    EXPECT_EQ(up.content_length, std::to_string(c.body.size()));
  }
  EXPECT_EQ(errorOf(ask("pipe", "", ticket)), "Only a file can be sent.");
  EXPECT_EQ(errorOf(ask("fifty.txt", "", "0123456789ABCDEF0123456789ABCDEF")), "The file could not be sent.");
  EXPECT_EQ(errorOf(ask("missing.txt", "", ticket)), "There is no missing.txt in this thread's folder.");
  EXPECT_EQ(errorOf(ask("out", "", ticket)), "That path is outside the thread's folder.");
  EXPECT_EQ(hub->RawUploads().size(), uploads) << "nothing more went up";

  // A tool's picture goes up the same way, whole.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture bytes";
  testing::WriteFile(folder + "/shot.png", png);
  std::string shot =
      d.askRaw("t1", fmt::format(R"({{"kind":"tool_image","work_dir":"{}","path":"{}/shot.png",)"
                                 R"("raw":{{"ticket":"{}","range":"bytes=0-1"}}}})",
                                 folder, folder, ticket));
  EXPECT_EQ(d.answer<FileRawInfo>(shot).length, static_cast<int64_t>(png.size()));
  ASSERT_TRUE(hub->WaitRawUploads(++uploads));
  EXPECT_EQ(hub->RawUploads().back().body, png);
}

// A span larger than any buffer goes up read from the file as it is sent:
// a sparse file of 80 MiB, from byte 1000 to its end, arrives byte for byte
// with its Content-Length.
TEST(FileRaw, ASpanOverSixtyFourMiBGoesUpStreamedFromTheFile) {
  auto hub = testing::FakeHub::Start({.max_body = 128 << 20});
  const std::string folder = realOf(MakeTempDir("raw"));
  const int64_t size = (int64_t{80} << 20) + 5;
  const std::vector<std::pair<int64_t, std::string>> marks = {{0, "before the span"},
                                                              {1000, "first"},
                                                              {(int64_t{64} << 20) - 3, "across 64 MiB"},
                                                              {size - 4, "last"}};
  {
    UniqueFd fd(::open((folder + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
    for (const auto& [at, text] : marks)
      ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
  }
  Device d({folder}, hub->URL());
  const std::string ticket = "fedcba9876543210fedcba9876543210";
  FileRawInfo info = d.answer<FileRawInfo>(d.askRaw(
      "t1", fmt::format(R"({{"kind":"file_raw","work_dir":"{}","path":"big.bin","raw":{{"ticket":"{}",)"
                        R"("range":"bytes=1000-"}}}})",
                        folder, ticket)));
  EXPECT_EQ(info.size, size);
  EXPECT_EQ(info.start, 1000);
  EXPECT_EQ(info.length, size - 1000);
  EXPECT_TRUE(info.partial);
  ASSERT_TRUE(hub->WaitRawUploads(1, minutes(5)));
  const std::vector<testing::FakeHub::RawUpload> ups = hub->RawUploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].ticket, ticket);
  EXPECT_EQ(ups[0].content_length, std::to_string(size - 1000));
  std::string want(static_cast<size_t>(size - 1000), '\0');
  for (const auto& [at, text] : marks) {
    for (size_t i = 0; i < text.size(); ++i)
      if (at + static_cast<int64_t>(i) >= 1000) want[static_cast<size_t>(at - 1000) + i] = text[i];
  }
  ASSERT_EQ(ups[0].body.size(), want.size());
  EXPECT_TRUE(ups[0].body == want) << "the bytes differ from the file's";
  EXPECT_FALSE(d.log->Has("runner: a file could not be sent to the hub"));
}

}  // namespace
}  // namespace varnel::handoff
