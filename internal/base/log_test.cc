/*
 * Tests the logger through its public calls: the exact line text, hidden secrets, file rotation
 * and modes, the fallback to standard error, concurrent writers and the replaceable default. Tests
 * of text use a memory logger, and tests of files use a fresh temporary folder. Standard error is
 * captured where a file logger writes, because such a logger writes there too. Two tests change
 * process-wide state, the umask and the default logger, and put it back.
 */
#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/clock.h"
#include "testing/support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

TEST(Log, LineFormat) {
  FakeClock clock;  // wall time 2026-01-01T00:00:00Z
  // 5 h, 37 min and 15,123 ms past midnight, which prints as 05:37:15.123.
  clock.Advance(milliseconds(5 * 3600 * 1000 + 37 * 60 * 1000 + 15123));
  auto log = Logger::Memory();
  log->SetClock(&clock);
  // The values go through different LogAttr constructors, and the strings cover the quoting rule:
  // a space, an equals sign, a quote, a newline and empty text force quotes, while the colon and
  // slashes of the hub address do not. The last value, 2^40, does not fit in 32 bits.
  log->Info("runner: connected to the hub", {{"hub", "wss://hub.example"},
                                             {"count", 3},
                                             {"ok", true},
                                             {"note", "two words"},
                                             {"empty", ""},
                                             {"eq", "a=b"},
                                             {"quote", "say \"hi\""},
                                             {"err", Errorf("dial: refused")},
                                             {"in", milliseconds(1500)},
                                             {"ratio", 0.5},
                                             {"line", "a\nb"},
                                             {"big", uint64_t{1} << 40}});
  log->Warn("desktop:x");
  log->Error("runner: failed", {{"thread", std::string("t1")}, {"dir", std::string_view("/tmp/a b")}});
  log->Debug("runner: noise");
  const auto lines = log->Lines();
  // Four calls but three lines, since the debug entry is dropped.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "time=2026-01-01T05:37:15.123Z level=INFO msg=\"runner: connected to the hub\" "
            "hub=wss://hub.example count=3 ok=true note=\"two words\" empty=\"\" eq=\"a=b\" "
            "quote=\"say \\\"hi\\\"\" err=\"dial: refused\" in=1.5s ratio=0.5 line=\"a\\nb\" "
            "big=1099511627776");
  EXPECT_EQ(lines[1], "time=2026-01-01T05:37:15.123Z level=WARN msg=desktop:x");
  EXPECT_EQ(lines[2],
            "time=2026-01-01T05:37:15.123Z level=ERROR msg=\"runner: failed\" thread=t1 dir=\"/tmp/a b\"");
  EXPECT_TRUE(log->Has("connected to"));
  EXPECT_FALSE(log->Has("noise")) << "debug entries are dropped";
}

TEST(Log, SecretsAreHidden) {
  auto log = Logger::Memory();
  // One token sits in the message and one in an attribute, because FormatLine hides them in
  // separate steps.
  log->Info("hub: sent Authorization: Bearer abc.def-123", {{"err", "401 for Bearer xyz987"}});
  const std::string line = log->Lines().at(0);
  EXPECT_EQ(line.find("abc.def-123"), std::string::npos) << line;
  EXPECT_EQ(line.find("xyz987"), std::string::npos) << line;
  EXPECT_NE(line.find("[hidden]"), std::string::npos) << line;
}

// Gives -1 when the file cannot be examined, so a missing file is not mistaken for an empty one.
off_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(Log, OpenRotatesOnlyPastFiveMiB) {
  // 5 * 1024 * 1024 is 5242880, so the two sizes are the limit itself and one byte past it.
  for (const off_t size : {off_t{5242880}, off_t{5242881}}) {
    const std::string dir = testing::MakeTempDir();
    const std::string path = dir + "/varnel.log";
    // An existing .old file shows both outcomes: it keeps its text when nothing rotates and is
    // replaced when the log moves.
    testing::WriteFile(path + ".old", "older");
    testing::WriteFile(path, "");
    // Sets the length without the test having to write five megabytes; the added bytes read as
    // zeros.
    fs::resize_file(path, static_cast<uintmax_t>(size));
    ::testing::internal::CaptureStderr();
    {
      // The inner scope drops the last reference, which closes the file before its size and text
      // are examined.
      auto log = Logger::Open(path);
      ASSERT_TRUE(log->HasFile());
      log->Info("desktop: the core started", {{"pid", 42}});
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("msg=\"desktop: the core started\" pid=42\n"), std::string::npos) << err;
    const std::string line_end = "pid=42\n";
    if (size == 5242880) {
      EXPECT_EQ(testing::ReadFile(path + ".old"), "older") << "exactly 5 MiB stays";
      // The file grew past its old size, so the line was appended and the earlier content was not
      // cut off.
      EXPECT_GT(sizeOf(path), size);
    } else {
      EXPECT_EQ(sizeOf(path + ".old"), size) << "past 5 MiB the log moves to .old";
      const std::string now = testing::ReadFile(path);
      // The fresh log begins with the new line, so none of the old zero bytes were carried over.
      EXPECT_EQ(now.rfind("time=", 0), 0u);
      EXPECT_EQ(now.substr(now.size() - line_end.size()), line_end);
    }
  }
}

TEST(Log, OpenMakesPrivateFolderAndFile) {
  const std::string dir = testing::MakeTempDir() + "/profile";
  // With no mask, the modes seen below are those the logger asked for; a strict mask could hide a
  // request that was too wide. The mask belongs to the whole process, so it is restored right
  // after Open.
  const mode_t old_mask = ::umask(0);
  auto log = Logger::Open(dir + "/varnel.log");
  ::umask(old_mask);
  ASSERT_TRUE(log->HasFile());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask 0777 removes the file-type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/varnel.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, UnopenableFileFallsBackToStderr) {
  const std::string dir = testing::MakeTempDir();
  // With a regular file in the folder's place, neither the folder nor the log inside it can be
  // created, whatever rights the test runs with.
  testing::WriteFile(dir + "/blocker", "");  // a file where the folder should be
  ::testing::internal::CaptureStderr();
  auto log = Logger::Open(dir + "/blocker/varnel.log");
  EXPECT_FALSE(log->HasFile());
  log->Warn("desktop: still here");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("level=WARN msg=\"desktop: still here\""), std::string::npos) << err;
}

TEST(Log, ConcurrentLinesStayWhole) {
  const std::string path = testing::MakeTempDir() + "/varnel.log";
  ::testing::internal::CaptureStderr();
  {
    auto log = Logger::Open(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        // The padding comes last, so a whole line ends in 300 x's and a line broken into by
        // another thread would not.
        for (int i = 0; i < 200; ++i) log->Info("runner: line", {{"t", t}, {"pad", std::string(300, 'x')}});
      });
    // The threads use log by reference, so they must finish before the scope ends and the logger
    // goes away.
    for (auto& th : threads) th.join();
  }
  (void)::testing::internal::GetCapturedStderr();
  const std::string text = testing::ReadFile(path);
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // Text without a final newline would mean that the last line was cut short.
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.rfind("time=", 0), 0u);
    EXPECT_EQ(line.substr(line.size() - 300), std::string(300, 'x'));
    start = end + 1;
    ++lines;
  }
  // 8 threads times 200 lines; a lost or split line would change the count.
  EXPECT_EQ(lines, 1600u);
}

TEST(Log, DefaultCanBeReplaced) {
  auto mem = Logger::Memory();
  // Kept so that the default can be put back, since later tests in the process share it.
  auto before = Logger::Default();
  Logger::SetDefault(mem);
  Logger::Default()->Info("desktop: through the default");
  Logger::SetDefault(before);
  EXPECT_TRUE(mem->Has("through the default"));
  // Compares pointers: the very same logger must be back, not an equivalent new one.
  EXPECT_EQ(Logger::Default(), before);
}

}  // namespace
}  // namespace varnel
