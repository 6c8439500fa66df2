#include "internal/git/clone.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/git/places.h"
#include "internal/git/run.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

namespace fs = std::filesystem;
using testing::MakeTempDir;
using testing::ReadFile;
using testing::Sh;
using testing::WriteFile;

// A hub serving one repository with a few commits under "/git/".
class CloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = testing::FakeHub::Start();
    const std::string bare = hub_->Git().MakeBare("proj");
    const std::string work = testing::MakeRepo("work");
    Sh(work, "echo more > two && git add two && git commit --quiet -m second && git push --quiet " + bare +
                 " main");
    useHubGit(hub_->URL(), "machine-token");
    url_ = hub_->GitURL() + "proj.git";
    real_git_ = TrimSpace(Sh("/", "command -v git"));
  }
  void TearDown() override { useHubGit("", ""); }

  // A `git` on PATH that runs `body` (sh) with the real git as $REAL.
  EnvList Wrapped(const std::string& body) {
    const std::string bin = MakeTempDir("bin");
    WriteFile(bin + "/git", "#!/bin/sh\nREAL=" + real_git_ + "\n" + body + "\n");
    ::chmod((bin + "/git").c_str(), 0755);
    EnvList env = Environ();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("PATH="); });
    env.push_back("PATH=" + bin + ":" + EnvLookup(Environ(), "PATH").value_or("/usr/bin:/bin"));
    return env;
  }

  std::unique_ptr<testing::FakeHub> hub_;
  std::string url_;
  std::string real_git_;
  suggest::Repository repo_{"r1", "proj", {}};
};

TEST_F(CloneTest, ClonesFromTheHubWithoutContentsFirst) {
  const std::string target = MakeTempDir("c") + "/proj";
  std::vector<std::string> said;
  Status st = gitCloneSaying(Context::Background(), {}, repo_, url_, target,
                             [&](const std::string& s) { said.push_back(s); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(target + "/two"), "more\n");
  EXPECT_FALSE(isPartialClone(target));
}

// A hub that serves partial clones: the checkout fetches the blobs it
// lacks in a run of its own, which asks for the credential again.
TEST_F(CloneTest, APartialCloneFromTheHubGetsItsBlobsToo) {
  Sh(hub_->Git().Root() + "/proj.git", "git config uploadpack.allowFilter true");
  const std::string target = MakeTempDir("c") + "/proj";
  Status st = gitCloneSaying(Context::Background(), {}, repo_, url_, target, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(target + "/two"), "more\n");
  EXPECT_EQ(TrimSpace(Sh(target, "git config remote.origin.partialclonefilter")), "blob:none");
}

TEST_F(CloneTest, AServerThatRefusesTheFilterGetsAFullClone) {
  const std::string log = MakeTempDir("log") + "/calls";
  EnvList env =
      Wrapped("echo \"$*\" >> " + log +
              "\ncase \"$*\" in *--filter=blob:none*) for last; do :; done; mkdir -p \"$last\"; echo "
              "\"fatal: filter 'blob:none' not supported\" >&2; exit 128;; esac\nexec $REAL \"$@\"");
  const std::string target = MakeTempDir("c") + "/proj";
  Status st = gitCloneSaying(Context::Background(), {.env = env}, repo_, url_, target, nullptr);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(target + "/two"), "more\n");
  std::string calls = ReadFile(log);
  EXPECT_NE(calls.find("--filter=blob:none"), std::string::npos);
  EXPECT_NE(calls.find("clone --progress -- " + url_), std::string::npos) << calls;
}

TEST_F(CloneTest, AStalledCloneIsKeptAndFinishedNextTime) {
  // The download finishes, then git hangs before checking out.
  const std::string stall = MakeTempDir("flag") + "/stall";
  WriteFile(stall, "");
  const std::string hung = stall + "-hung";
  EnvList env = Wrapped("case \"$1\" in clone) if [ -e " + stall +
                        " ]; then $REAL clone --quiet --no-checkout \"$5\" \"$6\" && touch " + hung +
                        " && exec sleep 600; fi;; esac\nexec $REAL \"$@\"");
  FakeClock clock;
  CloneOptions opts{.env = env, .clock = &clock};
  const std::string target = MakeTempDir("c") + "/proj";
  auto done = std::async(std::launch::async, [&] {
    return gitCloneSaying(Context::Background(), opts, repo_, url_, target, nullptr);
  });
  // The watchdog looks every 15 s; nothing moves once git hangs.
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(hung); }));
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (clock.WaitForPending(1, milliseconds(200))) clock.Advance(seconds(15));
  }
  Status st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "proj could not be cloned: it made no progress for 5 minutes What was fetched is kept; ask again to "
      "finish it.");
  EXPECT_TRUE(isPartialClone(target));
  EXPECT_FALSE(fs::exists(target + "/two"));

  // The next request finishes the checkout.
  fs::remove(stall);
  ClonePlaces places{.home = "", .clone_root = fs::path(target).parent_path().string(), .allowed = {}};
  std::vector<std::string> said;
  Result<std::string> again = cloneInto(Context::Background(), {.env = env}, places, repo_, url_, "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, fs::canonical(target).string());
  EXPECT_EQ(ReadFile(target + "/two"), "more\n");
  EXPECT_FALSE(isPartialClone(target));
}

TEST_F(CloneTest, ASignInFailureIsShownWithoutItsSecret) {
  EnvList env = Wrapped(
      "echo \"remote: Invalid username or password.\" >&2\necho \"fatal: Authentication failed for "
      "'https://user:secret@example.com/o/r.git/'\" >&2\nexit 128");
  const std::string target = MakeTempDir("c") + "/r";
  Status st = gitCloneSaying(Context::Background(), {.env = env}, repo_,
                             "https://user:secret@example.com/o/r.git", target, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "proj could not be cloned: fatal: Authentication failed for 'https://example.com/o/r.git/'. Sign in "
      "on this device: run `gh auth login`, then `gh auth setup-git`, and ask again.");
  EXPECT_FALSE(fs::exists(target));
  // The hub's own address carries the runner's credentials: no hint.
  Status hub = gitCloneSaying(Context::Background(), {.env = env}, repo_, url_, target, nullptr);
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().message().find("gh auth"), std::string::npos);
  // An address git must never be handed.
  Status bad = gitCloneSaying(Context::Background(), {}, repo_, "ext::sh -c touch% /tmp/x", target, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("only https and ssh"), std::string::npos);
}

TEST(Progress, SaysAtMostOnceEveryInterval) {
  FakeClock clock;
  std::vector<std::string> said;
  int touched = 0;
  ProgressWriter w(
      "app", [&](const std::string& s) { said.push_back(s); }, seconds(3), clock, [&] { ++touched; });
  w.write("remote: Enumerating objects: 5\nReceiving objects:  10% (1/10), 1.50 MiB | 2.00 MiB/s\r");
  w.write("Receiving objects:  50% (5/10), 3.00 MiB | 2.00 MiB/s\r");
  clock.Advance(seconds(3));
  w.write("Receiving objects: 100% (10/10), 1.5 GiB\rResolving deltas:  40% (2/5)\nfatal: early EOF\npart");
  EXPECT_EQ(said, (std::vector<std::string>{"Cloning app… the server is preparing it",
                                            "Cloning app… 100%, 1.5 GB so far"}));
  EXPECT_EQ(touched, 3);
  EXPECT_EQ(w.tail(), "fatal: early EOF\npart");
  ProgressWriter only("app", nullptr, seconds(3), clock, nullptr);
  only.write("Updating files:  20% (1/5)\rUpdating files:  40% (2/5)\r");
  EXPECT_EQ(lastLine(only.tail()), "Updating files:  40% (2/5)");
}

TEST(Progress, Lines) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Receiving objects:  45% (450/1000), 12.00 MiB | 3.50 MiB/s", "Cloning a… 45%, 12 MB so far (3 MB/s)"},
      {"Receiving objects:   1% (1/100), 512.00 KiB", "Cloning a… 1%, 0 MB so far"},
      {"Resolving deltas:  12% (1/8)", "Cloning a… unpacking, 12%"},
      {"Updating files:  99% (99/100)", "Cloning a… writing files, 99%"},
      {"remote: Compressing objects:  30% (3/10)", "Cloning a… the server is preparing it, 30%"},
      {"warning: something", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cloneProgress(c.in, "a").value_or(""), c.want) << c.in;
  EXPECT_TRUE(filterRefused("fatal: Filter 'blob:none' NOT SUPPORTED"));
  EXPECT_FALSE(filterRefused("fatal: not supported"));
  EXPECT_TRUE(authFailed("remote: Repository not found."));
  EXPECT_EQ(idleWords(seconds(300)), "5 minutes");
  EXPECT_EQ(idleWords(seconds(45)), "45s");
  EXPECT_EQ(idleWords(milliseconds(300)), "300ms");
}

}  // namespace
}  // namespace varnel::git
