/*
 * Runs the file functions against real temporary folders and checks content, exact modes and
 * leftover names. Failures are provoked by the system itself: a folder in the target's place, a
 * missing parent, or a file size limit. Two tests use threads, one for overlapping saves through a
 * fixed temporary name and one for reading during replacement. Tests that change the umask,
 * limits, signals or environment put them back, since these belong to the whole process.
 */
#include "internal/base/file.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// lstat looks at the name itself and not at a link's target; the mask drops the file type and
// keeps the permission and special bits.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to compare with literal lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(File, WriteAtomicWritesWithModeAndLeavesNothingBehind) {
  const std::string dir = testing::MakeTempDir();
  const std::string path = dir + "/settings.json";
  // This mask would cut 0644 down to 0600 at open, so the 0644 found below must come from the
  // later fchmod.
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "{}\n"));
  ASSERT_TRUE(WriteFileAtomic(dir + "/shared.txt", "x", {.mode = 0644}));
  ::umask(old_mask);
  EXPECT_EQ(testing::ReadFile(path), "{}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir + "/shared.txt"), 0644u) << "the mode is exact, whatever the umask";
  ASSERT_TRUE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(testing::ReadFile(path), "second");
  // Without the flushes a file is put in place the same way.
  ASSERT_TRUE(WriteFileAtomic(path, "third", {.mode = 0600, .flush = Flush::kNone}));
  EXPECT_EQ(testing::ReadFile(path), "third");
  EXPECT_EQ(modeOf(path), 0600u);
  // A temporary file left by one of the four writes would show up here.
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"settings.json", "shared.txt"}));
}

TEST(File, WriteAtomicFailureRemovesTheTempFile) {
  const std::string dir = testing::MakeTempDir();
  // A folder where the file should be: the rename fails after the write.
  fs::create_directories(dir + "/core.json");
  auto st = WriteFileAtomic(dir + "/core.json", "data");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"core.json"}));

  // This one fails earlier, when the temporary file is opened in a folder that does not exist.
  auto missing = WriteFileAtomic(dir + "/nowhere/x.json", "data");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotExist)) << missing.error().message();
}

// The name of the temporary file, read from the error of a write that a
// file size limit makes fail.
std::string tempNameOfAFailedWrite(const std::string& path, const WriteOptions& opts) {
  struct sigaction ignore {
  }, old{};
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets write fail with an error instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit drops to one byte; keeping the hard limit is what allows the old value to
  // be restored.
  const rlimit tiny{1, saved.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  Status st = WriteFileAtomic(path, "more than one byte", opts);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_FALSE(st);
  const std::string msg = ErrText(st);
  // The message reads "write <temp>: <reason>", so the name lies between the first space and the
  // next colon. The path itself must therefore hold no space or colon.
  const size_t start = msg.find(' ') + 1, end = msg.find(':', start);
  return msg.substr(start, end - start);
}

TEST(File, WriteAtomicTempNames) {
  const std::string dir = testing::MakeTempDir();
  EXPECT_TRUE(RE2::FullMatch(
      tempNameOfAFailedWrite(dir + "/core.json", {.temp_prefix = ".core-", .temp_suffix = ".json"}),
      dir + R"(/\.core-[0-9a-f]{16}\.json)"));
  EXPECT_EQ(tempNameOfAFailedWrite(dir + "/state.json", {.temp_name = TempName::kFixed}),
            dir + "/state.json.tmp");
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{}) << "a failed write leaves nothing";

  // A fixed name left by a killed save is truncated and reused.
  testing::WriteFile(dir + "/state.json.tmp", std::string(1000, 'x'));
  // The old 1000-byte file is unlinked and a new one created, so just the two new bytes end up in
  // state.json.
  ASSERT_TRUE(WriteFileAtomic(dir + "/state.json", "{}", {.temp_name = TempName::kFixed}));
  EXPECT_EQ(testing::ReadFile(dir + "/state.json"), "{}");
  EXPECT_EQ(modeOf(dir + "/state.json"), 0600u);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"state.json"});

  // Links planted under the fixed name are not written through.
  testing::WriteFile(dir + "/other", "keep");
  fs::create_symlink(dir + "/other", dir + "/state.json.tmp");
  // Removing the name removes the link, not the file it points to.
  ASSERT_TRUE(WriteFileAtomic(dir + "/state.json", "[1]", {.temp_name = TempName::kFixed}));
  // A hard link is the same file under a second name, so truncating it would empty "other";
  // unlinking drops just this name.
  fs::create_hard_link(dir + "/other", dir + "/state.json.tmp");
  ASSERT_TRUE(WriteFileAtomic(dir + "/state.json", "[2]", {.temp_name = TempName::kFixed}));
  EXPECT_EQ(testing::ReadFile(dir + "/other"), "keep");
  EXPECT_EQ(testing::ReadFile(dir + "/state.json"), "[2]");

  // A fixed name with a suffix of the caller's, under the same rules.
  EXPECT_EQ(
      tempNameOfAFailedWrite(dir + "/a.jsonl", {.temp_suffix = ".varnel-tmp", .temp_name = TempName::kFixed}),
      dir + "/a.jsonl.varnel-tmp");
  fs::create_symlink(dir + "/other", dir + "/a.jsonl.varnel-tmp");
  ASSERT_TRUE(WriteFileAtomic(dir + "/a.jsonl", "{}\n",
                              {.temp_suffix = ".varnel-tmp", .temp_name = TempName::kFixed}));
  EXPECT_EQ(testing::ReadFile(dir + "/other"), "keep");
  EXPECT_EQ(testing::ReadFile(dir + "/a.jsonl"), "{}\n");
  // symlink_status does not follow links, so a leftover link would be found even if its target
  // were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/a.jsonl.varnel-tmp")));
}

// Overlapping saves through one fixed name leave one whole text.
TEST(File, WriteAtomicFixedNameSavesDoNotMix) {
  const std::string path = testing::MakeTempDir() + "/state.json";
  // Different letters and lengths make a mix visible: 32 KiB of b written over the start of a
  // would equal neither text.
  const std::string a(64 * 1024, 'a'), b(32 * 1024, 'b');
  std::thread other([&] {
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(WriteFileAtomic(path, a, {.temp_name = TempName::kFixed}));
  });
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(WriteFileAtomic(path, b, {.temp_name = TempName::kFixed}));
  other.join();
  const std::string got = testing::ReadFile(path);
  // Which save comes last is left open, so either text is right as long as it is whole.
  EXPECT_TRUE(got == a || got == b) << got.size();
}

TEST(File, WriteAtomicReplacesWithoutTornReads) {
  const std::string dir = testing::MakeTempDir();
  const std::string path = dir + "/settings.json";
  // Both sizes exceed ReadFile's 64 KiB buffer, so a read takes several calls and a rename can
  // fall between them. The open descriptor still shows the old file, so the text stays whole.
  const std::string a(100000, 'a'), b(150000, 'b');
  // The file must exist before the reader starts, because a failed read counts as a bad one.
  ASSERT_TRUE(WriteFileAtomic(path, a));
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::atomic<bool> bad_name{false};
  std::thread reader([&] {
    while (!stop) {
      auto got = ReadFile(path);
      if (!got || (*got != a && *got != b)) ++bad_reads;
      ++reads;
      // Only the target and names that begin with ".settings-" may appear; rfind from position 0
      // tests just the beginning.
      for (const auto& name : namesIn(dir))
        if (name != "settings.json" && name.rfind(".settings-", 0) != 0) bad_name = true;
    }
  });
  // Half of the writes do not wait for the disk: readers see no difference.
  for (int i = 0; i < 300; ++i) {
    // Four rounds cover each pairing: 0 writes b and 1 writes a with flushes, then 2 writes b and
    // 3 writes a without.
    ASSERT_TRUE(WriteFileAtomic(path, i % 2 ? a : b, {.flush = i % 4 < 2 ? Flush::kToDisk : Flush::kNone}));
  }
  // Without this wait the writes could finish before the reader had done much, and zero bad reads
  // would prove little.
  testing::WaitUntil([&] { return reads > 10; });
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_FALSE(bad_name) << "temporary files are named \".settings-\" plus random text";
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"settings.json"}));
}

TEST(File, ReadFileLimitAndMissing) {
  const std::string dir = testing::MakeTempDir();
  testing::WriteFile(dir + "/f", "12345");
  // The limit is inclusive: five bytes pass at 5 and fail at 4.
  EXPECT_EQ(ReadFile(dir + "/f", 5).value(), "12345");
  EXPECT_FALSE(ReadFile(dir + "/f", 4));
  auto missing = ReadFile(dir + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
  EXPECT_NE(missing.error().message().find(dir + "/nope"), std::string::npos);
  // A folder can be opened for reading but not read, so the error comes from read and is not a
  // missing file.
  auto folder = ReadFile(dir);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(Is(folder.error(), kErrNotExist));
}

TEST(File, MakeDirs) {
  const std::string dir = testing::MakeTempDir();
  ASSERT_TRUE(MakeDirs(dir + "/a/b/c"));
  EXPECT_EQ(modeOf(dir + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir + "/a/b/c"), 0700u);
  EXPECT_TRUE(MakeDirs(dir + "/a/b/c")) << "an existing folder is fine";
  EXPECT_TRUE(MakeDirs(dir + "/a/b/c/"));
  testing::WriteFile(dir + "/file", "");
  EXPECT_FALSE(MakeDirs(dir + "/file"));
  // The parent is checked by the recursive call, which finds a plain file, and TRY hands that
  // error up.
  EXPECT_FALSE(MakeDirs(dir + "/file/sub"));
}

TEST(File, PrivateTempDirAndHome) {
  auto a = MakePrivateTempDir("varnel-secrets-");
  auto b = MakePrivateTempDir("varnel-secrets-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Needs TMPDIR to be set and to have no trailing slash, since MakePrivateTempDir cuts those
  // before joining.
  const std::string tmp = ::getenv("TMPDIR");
  EXPECT_EQ(a->rfind(tmp + "/varnel-secrets-", 0), 0u) << *a;
  EXPECT_EQ(modeOf(*a), 0700u);
  EXPECT_FALSE(MakePrivateTempDir("../escape"));
  EXPECT_EQ(HomeDir(), ::getenv("HOME"));
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

TEST(File, UserConfigDir) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv may invalidate the pointer from getenv; old is later only
  // tested for null.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
#if defined(__APPLE__)
  EXPECT_EQ(UserConfigDir(), HomeDir() + "/Library/Application Support");
#else
  EXPECT_EQ(UserConfigDir(), "/x/conf");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // The relative value is passed over, not joined to some folder.
  EXPECT_EQ(UserConfigDir(), HomeDir() + "/.config");
#endif
  // Unset and empty are different states, so a variable that was not there is removed again.
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace varnel

namespace varnel {
namespace {

TEST(File, SortedNames) {
  const std::string dir = testing::MakeTempDir();
  for (const char* n : {"b", "a-b", "a", ".h"}) testing::WriteFile(dir + "/" + n, "");
  // Byte order puts "." before the letters, and "a" before the longer "a-b".
  EXPECT_EQ(SortedNames(dir), (std::vector<std::string>{".h", "a", "a-b", "b"}));
  // A folder that cannot be opened gives an empty list, not an error.
  EXPECT_EQ(SortedNames(dir + "/none"), std::vector<std::string>{});

  EXPECT_EQ(FreePath(dir + "/c"), dir + "/c");
  EXPECT_EQ(FreePath(dir + "/a"), dir + "/a-2");
  fs::create_symlink(dir + "/nowhere", dir + "/a-2");
  EXPECT_EQ(FreePath(dir + "/a"), dir + "/a-3") << "a dangling link takes its name";
}

}  // namespace
}  // namespace varnel
