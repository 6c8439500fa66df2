// The entry of every test binary. Tests never touch the real home: HOME,
// XDG_* and TMPDIR point into a private folder that is removed at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace varnel::testing {
void SetTestRoot(const std::string& root);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  std::string base = std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/varnel-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return 2;
  std::string root = tmpl;
  for (const char* sub : {"home", "config", "cache", "data", "tmp"}) {
    std::filesystem::create_directories(root + "/" + sub);
  }
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  varnel::testing::SetTestRoot(root);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (getenv("VARNEL_KEEP_TEST_ROOT") == nullptr) std::filesystem::remove_all(root, ec);
  return rc;
}
