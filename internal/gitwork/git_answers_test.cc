// A git question that cannot run is no answer: when descriptors run out in
// the middle of a request (a port full of idle connections, say), the git
// run that cannot start fails the request with its own error, never read
// as git's "no" (no origin, no such branch, no upstream, no branches).
// Each row runs a request of the runner's dispatch whose git runs find no
// descriptor left from one chosen run on; once descriptors are back the
// same request answers as before.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/git/run.h"
#include "internal/runner/runner.h"
#include "testing/git_repo.h"
#include "testing/no_descriptors.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using ::varnel::testing::kGitIdentity;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

// A git on PATH that, for the one run whose arguments hold the armed
// words, waits before it starts the real git until the test has taken
// every free descriptor away. That run still answers (its own process
// keeps its limit); every later run of the request finds none.
constexpr std::string_view kGitStandIn = R"(#!/bin/sh
if [ -n "$VARNEL_TEST_ARM" ] && mv "$VARNEL_TEST_ARM" "$VARNEL_TEST_ARM.taken" 2>/dev/null; then
  words=$(cat "$VARNEL_TEST_ARM.taken")
  case " $* " in
    *" $words "*) echo go > "$VARNEL_TEST_GO"; read -r _ < "$VARNEL_TEST_ACK" ;;
    *) mv "$VARNEL_TEST_ARM.taken" "$VARNEL_TEST_ARM" ;;
  esac
fi
exec {} "$@"
)";

class GitAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("answers");
    bare_ = root_ + "/origin.git";
    Sh(MakeRepo("seed"), "git clone --quiet --bare . '" + bare_ + "'");
    Options o;
    o.Name = "Studio";
    o.UserID = "u1";
    o.Log = Logger::Memory();
    o.Folders = {root_};
    r_ = Runner::New(std::move(o));
  }

  // A clone of origin on main with a commit of its own, a branch "feature"
  // at that commit and a new file.
  std::string work() {
    const std::string dir = root_ + "/work-" + std::to_string(++made_);
    std::filesystem::create_directory(dir);
    Sh(dir, "git clone --quiet '" + bare_ + "' . && " + std::string(kGitIdentity) +
                " && git commit --quiet --allow-empty -m mine && git branch feature && echo x > x.txt");
    return dir;
  }

  // Sends the request; its answer, or "" when none came in time.
  std::string send(const std::string& data) {
    sent_ = "q" + std::to_string(++asked_);
    r_->handle(Context::Background(), Frame{"request", sent_, "t1", "u1", RawJson{data}});
    return answer(std::chrono::seconds(120));
  }
  std::string answer(std::chrono::milliseconds within) {
    std::string text;
    (void)::varnel::testing::WaitUntil(
        [&] {
          for (const Frame& f : r_->outbox().frames()) {
            if (f.type == "response" && f.id == sent_) text = f.data.text;
          }
          return !text.empty();
        },
        within);
    return text;
  }

  std::string root_, bare_, sent_;
  std::unique_ptr<Runner> r_;
  int made_ = 0, asked_ = 0;
};

struct Row {
  std::string name;
  std::string request;                // JSON with {dir} for the work folder
  std::string after;                  // the git run after which no descriptor is left
  std::string wrong;                  // what the old reading answered
  std::string again;                  // the answer once descriptors are back holds this
  std::string before_again = "true";  // a shell line in the work folder first
};

TEST_F(GitAnswers, DISABLED_AGitThatCannotStartFailsTheRequestAsItself) {
  const std::string real = git::trimSpace(Sh(root_, "command -v git"));
  const std::string bin = MakeTempDir("bin");
  WriteFile(bin + "/git", fmt::format(fmt::runtime(kGitStandIn), real));
  ::chmod((bin + "/git").c_str(), 0755);
  const std::string go = bin + "/go", ack = bin + "/ack", arm = bin + "/arm";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(ack.c_str(), 0600), 0);
  // Both ends held here, so neither side's open waits for the other.
  const int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  const int ack_fd = ::open(ack.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(go_fd, 0);
  ASSERT_GE(ack_fd, 0);
  ::setenv("PATH", (bin + ":" + ::getenv("PATH")).c_str(), 1);
  ::setenv("VARNEL_TEST_GO", go.c_str(), 1);
  ::setenv("VARNEL_TEST_ACK", ack.c_str(), 1);

  const std::vector<Row> rows = {
      {"a push asks for origin", R"({"kind":"push","work_dir":"{dir}"})", "symbolic-ref --quiet HEAD",
       "no remote called origin", R"("has_origin":true)"},
      {"a push that landed reads the remote facts", R"({"kind":"push","work_dir":"{dir}"})",
       "push --quiet -u origin", R"("has_origin":false)", R"("has_origin":true)"},
      {"a commit that landed reads its commit and the remote facts",
       R"({"kind":"commit","work_dir":"{dir}","message":"add x"})", "commit --quiet -m",
       R"("has_origin":false)", R"("has_origin":true)", "echo y > y.txt"},
      {"a merge asks for the branch",
       R"({"kind":"merge","work_dir":"{dir}","merge":{"branch":"feature","base":"main"}})",
       "check-ref-format --branch main", "no branch called feature", R"("branch":"feature")"},
      {"a pull asks for the upstream", R"({"kind":"pull","work_dir":"{dir}"})", "fetch --quiet origin",
       "not on origin yet", R"("upstream":true)"},
      {"the branches are listed", R"({"kind":"branches","work_dir":"{dir}"})", "symbolic-ref --quiet HEAD",
       R"("local":[])", R"("current":"main")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = work();
    std::string request = row.request;
    request.replace(request.find("{dir}"), 5, dir);

    WriteFile(arm, row.after);
    ::setenv("VARNEL_TEST_ARM", arm.c_str(), 1);
    // The descriptors free now stay the only ones: every one below the
    // lowest free is held for the whole request.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit was{};
    ::getrlimit(RLIMIT_NOFILE, &was);
    sent_ = "q" + std::to_string(++asked_);
    r_->handle(Context::Background(), Frame{"request", sent_, "t1", "u1", RawJson{request}});
    std::string refused;
    bool armed = false;
    for (int waited = 0; waited < 1200 && !armed && refused.empty(); ++waited) {
      pollfd p{.fd = go_fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) == 1) {
        char buf[8];
        (void)::read(go_fd, buf, sizeof buf);
        rlimit none = was;
        none.rlim_cur = static_cast<rlim_t>(lowest);
        armed = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
        (void)::write(ack_fd, "ok\n", 3);
      } else {
        refused = answer(std::chrono::milliseconds(0));
      }
    }
    if (armed) refused = answer(std::chrono::seconds(120));
    ::setrlimit(RLIMIT_NOFILE, &was);
    ::unsetenv("VARNEL_TEST_ARM");
    ASSERT_TRUE(armed) << "the run after which descriptors go never came: " << refused;
    EXPECT_NE(refused.find("Too many open files"), std::string::npos) << refused;
    EXPECT_NE(refused.find(R"("error")"), std::string::npos) << refused;
    EXPECT_EQ(refused.find(row.wrong), std::string::npos) << refused;

    Sh(dir, row.before_again);
    const std::string again = send(request);
    EXPECT_EQ(again.find(R"("error")"), std::string::npos) << again;
    EXPECT_NE(again.find(row.again), std::string::npos) << again;
  }
  ::close(go_fd);
  ::close(ack_fd);
}

TEST(GitAnswersLimits, AGitThatCannotStartFailsTheRequestAsItself) {
  EXPECT_EQ(::varnel::testing::FailureOfDisabledTest(
                "GitAnswers.DISABLED_AGitThatCannotStartFailsTheRequestAsItself"),
            "");
}

}  // namespace
}  // namespace varnel::runner
