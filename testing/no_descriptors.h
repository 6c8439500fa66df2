// Tests of what a process does once it has no descriptor to spare, run in
// the process itself: a scope in which no descriptor can be made, and the
// child process such a test runs in.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "internal/base/env.h"
#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::testing {

// While it lives no descriptor can be made: the soft limit of open files is
// put at the lowest free descriptor, so the next open meets EMFILE. Checks
// belong after it, as a failed one may need a descriptor to report.
class NoDescriptors {
 public:
  NoDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &was_);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) return;
    ::close(lowest);
    rlimit now = was_;
    now.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &now) == 0;
  }
  ~NoDescriptors() { ::setrlimit(RLIMIT_NOFILE, &was_); }
  NoDescriptors(const NoDescriptors&) = delete;
  NoDescriptors& operator=(const NoDescriptors&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit was_{};
  bool ok_ = false;
};

// Runs the disabled test `name` ("Suite.DISABLED_Name") of this binary in a
// child process that goes on past the sanitizers' type check, which
// reports any object it has not met lately once no descriptor is left for
// its pipe (see AtTheDescriptorLimit). Empty when the test passed, else
// what the child printed.
inline std::string FailureOfDisabledTest(const std::string& name) {
  auto run = Run(Context::Background(),
                 {.argv = {"/proc/self/exe", "--gtest_filter=" + name, "--gtest_also_run_disabled_tests"},
                  .env = EnvWith(Environ(), {AtTheDescriptorLimit()}),
                  .pipe_stdout = true,
                  .stderr_to_stdout = true});
  if (!run) return run.error().message();
  if (run->status.Ok() && run->out.find("[  PASSED  ] 1 test.") != std::string::npos) return "";
  return run->status.String() + "\n" + run->out;
}

}  // namespace varnel::testing
