/*
 * Checks how names and ids for a thread's secret files are cut down, which session folder a
 * recorded path leads to, and how the secrets folder under TMPDIR is made. The first two groups
 * compare returned strings. The last works on real folders and changes TMPDIR for the whole
 * process, so its steps depend on their order and the old value is put back at its end.
 */
#include "internal/turns/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/turns/turn_fixture_test.h"

namespace varnel::runner {
namespace {

TEST(Turns, SecretFileNames) {
  EXPECT_EQ(sanitizeSecretFileName(".env", "F"), "env");
  EXPECT_EQ(sanitizeSecretFileName("../x", "F"), "x");
  // Nothing is left of a lone dot, so the fallback given as the second argument is used.
  EXPECT_EQ(sanitizeSecretFileName(".", "F"), "F");
  EXPECT_EQ(sanitizeSecretFileName(" a\\b.pem ", "F"), "b.pem");
  // The dashes go and the last eight characters stay: 12345678abcdef01 gives abcdef01.
  EXPECT_EQ(shortID("1234-5678-abcd-ef01"), "abcdef01");
}

TEST(Turns, SessionFolderFollowsTheRecordedFolder) {
  std::string p = testing::MakeTempDir("project");
  std::filesystem::create_directories(p + "/.sessions/abc/app");
  std::string fallback = p + "/.sessions/abcdef01";
  const std::string id = "1234-5678-abcd-ef01";
  struct Case {
    std::optional<std::string> recorded;
    std::string want;
  } cases[] = {
      {p + "/.sessions/abc/app", p + "/.sessions/abc"},
      {p + "/.sessions/abc", p + "/.sessions/abc"},
      {p + "/.sessions/gone/app", fallback},  // that folder is missing
      {p + "/elsewhere", fallback},
      {p + "/.sessions/../.sessions/abc/x", p + "/.sessions/abc"},
      {p + "/.sessions", fallback},
      {std::nullopt, fallback},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sessionFolder(p, id, c.recorded), c.want) << c.recorded.value_or("none");
}

// A link or a stranger's folder planted where the secrets folder goes is
// refused, and nothing is written through it.
TEST(Turns, PlantedSecretsFolderIsRefused) {
  std::string tmp = testing::MakeTempDir("plant");
  std::string outside = testing::MakeTempDir("outside");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  std::filesystem::create_directory_symlink(outside, tmp + "/varnel-secrets");
  EXPECT_FALSE(ensureSecretsDir("t1"));
  EXPECT_TRUE(materializeSecretFiles("t1", {SecretFile{"CERT_FILE", "c", Bytes("x")}}).empty());
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // Removes the link itself and not the folder it points to, so the next call can make a real one.
  std::filesystem::remove(tmp + "/varnel-secrets");
  ASSERT_TRUE(ensureSecretsDir("t1"));
  // A link at the thread's own folder is refused too.
  std::filesystem::remove(tmp + "/varnel-secrets/" + shortID("t2"));
  std::filesystem::create_directory_symlink(outside, tmp + "/varnel-secrets/" + shortID("t2"));
  EXPECT_FALSE(ensureSecretsDir("t2"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  struct stat st {};
  ASSERT_EQ(::stat((tmp + "/varnel-secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::setenv("TMPDIR", old.c_str(), 1);
}

}  // namespace
}  // namespace varnel::runner
