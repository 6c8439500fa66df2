// A bench built on the tests' helpers (their Chromium, their temporary
// folders) runs them under a private folder of its own, as the tests' main
// does, removed when the bench ends. Without one those folders land under
// "/", stay there, and two benches at once share one browser profile.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace varnel::testing {
void SetTestRoot(const std::string& root);
}

namespace varnel::bench {

class TestRoot {
 public:
  TestRoot() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/varnel-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    testing::SetTestRoot(root_);
  }
  ~TestRoot() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

 private:
  std::string root_;
};

}  // namespace varnel::bench
