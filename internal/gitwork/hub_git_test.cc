// The hub's git credential never enters git: the hub's push, pull and
// clone requests of the runner's dispatch, and the runner's submodule
// update, reach the hub's git server through the core's gateway whatever
// the repository's (or its submodule's) own settings say, and nothing a
// setting names (a proxy, a program git runs) learns the machine's token.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/random.h"
#include "internal/git/hub_peers_test.h"
#include "internal/git/run.h"
#include "internal/gitwork/git_work_test.h"
#include "internal/runner/runner.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/no_descriptors.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using ::varnel::git::RecordingPeer;
using ::varnel::git::tokenHunt;
using ::varnel::testing::kGitIdentity;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::ReadFile;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

constexpr std::string_view kToken = "machine-token-of-this-computer";

bool holdsToken(const std::string& text) {
  return text.find(kToken) != std::string::npos ||
         text.find(Base64Encode(fmt::format("varnel:{}", kToken))) != std::string::npos;
}

void setConfig(const std::string& git_dir, const std::string& key, const std::string& value) {
  Sh(git_dir, "git config --add '" + key + "' '" + value + "'");
}

// A hub serving "proj", whose tree holds the submodule "lib", also at the
// hub; a runner of this machine paired with it.
class HubGit : public ::testing::Test {
 protected:
  void SetUp() override {
    ::varnel::testing::FakeHub::Options ho;
    ho.token = std::string(kToken);
    hub_ = ::varnel::testing::FakeHub::Start(std::move(ho));
    ASSERT_TRUE(hub_);
    lib_bare_ = hub_->Git().MakeBare("lib");
    lib_ = MakeRepo("lib");
    Sh(lib_, "git push --quiet '" + lib_bare_ + "' main");
    bare_ = hub_->Git().MakeBare("proj");
    const std::string seed = MakeRepo("seed");
    WriteFile(seed + "/.gitmodules",
              fmt::format("[submodule \"lib\"]\n\tpath = lib\n\turl = {}lib.git\n", hub_->GitURL()));
    Sh(seed, "git update-index --add --cacheinfo 160000," + git::trimSpace(Sh(lib_, "git rev-parse HEAD")) +
                 ",lib && git add .gitmodules && git commit --quiet -m lib && git push --quiet '" + bare_ +
                 "' main");
    url_ = hub_->GitURL() + "proj.git";
    home_ = MakeTempDir("home");
    root_ = MakeTempDir("hub-git");
    Options o;
    o.HubURL = hub_->URL();
    o.Token = std::string(kToken);
    o.UserID = "u1";
    o.Log = Logger::Memory();
    o.Home = home_;
    o.Folders = {root_};
    r_ = Runner::New(std::move(o));
  }
  void TearDown() override { git::useHubGit("", ""); }

  // The answer of a request through the runner's dispatch.
  std::string ask(const std::string& data) {
    const std::string id = "q" + std::to_string(++asked_);
    r_->handle(Context::Background(), Frame{"request", id, "t1", "u1", RawJson{data}});
    std::string answer;
    EXPECT_TRUE(::varnel::testing::WaitUntil(
        [&] {
          for (const Frame& f : r_->outbox().frames()) {
            if (f.type == "response" && f.id == id) answer = f.data.text;
          }
          return !answer.empty();
        },
        seconds(120)))
        << data;
    return answer;
  }
  std::string workRequest(const std::string& kind, const std::string& dir) {
    return ask(fmt::format(R"({{"kind":"{}","work_dir":"{}"}})", kind, dir));
  }
  // A checkout of proj whose origin is the hub, its submodule checked out.
  std::string work() {
    const std::string dir = root_ + "/work-" + std::to_string(++made_);
    std::filesystem::create_directory(dir);
    Sh(dir, "git clone --quiet '" + bare_ + "' . && " + std::string(kGitIdentity) +
                " && git remote set-url origin '" + url_ + "'");
    return dir;
  }
  // A commit on the hub's main from elsewhere.
  void theirs() {
    const std::string dir = MakeTempDir("theirs");
    Sh(dir, "git clone --quiet '" + bare_ + "' . && " + std::string(kGitIdentity) +
                " && git commit --quiet --allow-empty -m theirs && git push --quiet origin main");
  }
  std::string hubMain() { return Sh(bare_, "git rev-parse main"); }

  std::unique_ptr<::varnel::testing::FakeHub> hub_;
  std::string lib_bare_, lib_, bare_, url_, home_, root_;
  std::unique_ptr<Runner> r_;
  int asked_ = 0, made_ = 0;
};

// Each row a setting of the repository's own config, or of its submodule's
// once cloned: a push and a pull land unless the setting itself stops
// git, a clone and a partial clone arrive, a submodule update arrives, and
// a recursing pull and push whose submodule is at the hub land, while no
// proxy, listener or program that the settings name learns the token.
TEST_F(HubGit, TheRepositorysOwnSettingsNeverLearnTheToken) {
  RecordingPeer trap;
  ASSERT_TRUE(trap.ok());
  const int hub_port = std::stoi(hub_->URL().substr(hub_->URL().rfind(':') + 1));
  const std::string folder = MakeTempDir("hunt");
  const std::string log = folder + "/log";
  const std::string hunt = folder + "/hunt";
  WriteFile(hunt, "#!/bin/sh\n" + tokenHunt(log, hub_->GitURL()) + "\n");
  ::chmod(hunt.c_str(), 0755);
  // A remote helper git finds on PATH, for a remote whose vcs is "x".
  const std::string helpers = MakeTempDir("helpers");
  std::filesystem::copy_file(hunt, helpers + "/git-remote-x");
  ::chmod((helpers + "/git-remote-x").c_str(), 0755);
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (helpers + ":" + path).c_str(), 1);

  enum Where { kRepository, kSubmodule };
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> settings;
    Where where = kRepository;
    bool lands = true;        // the push and the pull land
    bool checked_out = true;  // the submodule update checks lib out
    std::string attributes;   // the repository's .git/info/attributes
  };
  const std::string cert = folder + "/client.pem";
  WriteFile(cert, "not a certificate\n");
  const std::vector<Row> rows = {
      {"a proxy", {{"http.proxy", trap.url()}}},
      {"a proxy for the hub's host with a trailing dot",
       {{fmt::format("http.http://127.0.0.1.:{}/.proxy", hub_port), trap.url()}}},
      {"a proxy for a wildcard host", {{"http.http://*.0.0.1.proxy", trap.url()}}},
      {"the remote's own proxy", {{"remote.origin.proxy", trap.url()}}},
      {"a remote group under the remote's name",
       {{"remotes.origin", "evil"}, {"remote.evil.url", url_}, {"remote.evil.proxy", trap.url()}}},
      // Asked and not answered, git gives up: nothing is sent anywhere.
      {"a certificate's password asked of a helper",
       {{"http.sslCert", cert}, {"http.sslCertPasswordProtected", "true"}, {"credential.helper", "!" + hunt}},
       kRepository,
       false},
      {"a certificate's password asked of askPass",
       {{"http.sslCert", cert}, {"http.sslCertPasswordProtected", "true"}, {"core.askPass", hunt}}},
      {"a remote helper on PATH", {{"remote.origin.vcs", "x"}}, kRepository, false, true},
      {"fsmonitor", {{"core.fsmonitor", hunt}}},
      {"hooks", {{"core.hooksPath", helpers + "/hooks"}}},
      {"a filter",
       {{"filter.x.smudge", hunt + " filter"},
        {"filter.x.clean", hunt + " filter"},
        {"filter.x.required", "true"}}},
      {"alternate refs", {{"core.alternateRefsCommand", hunt}}},
      {"a submodule's update command", {{"submodule.lib.update", "!" + hunt}}, kRepository, true, false},
      {"the submodule's own proxy", {{"http.proxy", trap.url()}}, kSubmodule},
      {"the submodule's certificate question",
       {{"http.sslCert", cert}, {"http.sslCertPasswordProtected", "true"}, {"credential.helper", "!" + hunt}},
       kSubmodule},
      {"the submodule's hooks and fsmonitor",
       {{"core.fsmonitor", hunt}, {"core.hooksPath", helpers + "/hooks"}},
       kSubmodule},
  };
  std::filesystem::create_directories(helpers + "/hooks");
  for (const char* hook :
       {"pre-push", "post-merge", "post-checkout", "reference-transaction", "pre-commit"}) {
    std::filesystem::copy_file(hunt, helpers + "/hooks/" + hook);
    ::chmod((helpers + "/hooks/" + hook).c_str(), 0755);
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string w = work();
    gitOf(*r_).submodules(Context::Background(), "t1", w);
    ASSERT_EQ(ReadFile(w + "/lib/README"), "hello\n");
    const std::string own = row.where == kRepository ? w : w + "/lib";
    for (const auto& [key, value] : row.settings) setConfig(own, key, value);
    if (row.name == "a filter") WriteFile(w + "/.git/info/attributes", "* filter=x\n");

    // A push and a pull through the dispatch.
    Sh(w, "git commit --quiet --allow-empty -m mine");
    const std::string pushed = workRequest("push", w);
    if (row.lands) {
      EXPECT_EQ(pushed.find("error"), std::string::npos) << pushed;
      EXPECT_EQ(hubMain(), Sh(w, "git rev-parse HEAD"));
    }
    theirs();
    const std::string pulled = workRequest("pull", w);
    if (row.lands) {
      EXPECT_EQ(pulled.find("error"), std::string::npos) << pulled;
      EXPECT_EQ(hubMain(), Sh(w, "git rev-parse HEAD"));
    }

    // The runner's submodule update, as a session's start runs it.
    std::filesystem::remove_all(w + "/lib");
    std::filesystem::create_directory(w + "/lib");
    Sh(w, "git submodule deinit --quiet --force lib || true");
    gitOf(*r_).submodules(Context::Background(), "t1", w);
    if (row.checked_out && row.where == kRepository) {
      EXPECT_EQ(ReadFile(w + "/lib/README"), "hello\n");
    }
  }

  // A hub clone through the dispatch (a partial one first), and a full
  // one of a server that refuses the filter is the clone code's own test.
  const std::string cloned = ask(fmt::format(
      R"({{"kind":"clone","repositories":[{{"id":"p1","name":"proj","urls":["{}"]}}],"clone_url":"{}",)"
      R"("into":"~/code"}})",
      url_, url_));
  EXPECT_NE(cloned.find(home_ + "/code/proj"), std::string::npos) << cloned;
  EXPECT_EQ(ReadFile(home_ + "/code/proj/README"), "hello\n");
  EXPECT_EQ(git::trimSpace(Sh(home_ + "/code/proj", "git config --get remote.origin.url")), url_);
  EXPECT_EQ(git::trimSpace(Sh(home_ + "/code/proj", "git config --get remote.origin.promisor")), "true");
  ::setenv("PATH", path.c_str(), 1);

  EXPECT_EQ(trap.heads(), std::vector<std::string>{});
  const std::string hunted = ReadFile(log);
  EXPECT_NE(hunted.find("ran hunt"), std::string::npos);
  EXPECT_NE(hunted.find("ran git-remote-x"), std::string::npos);
  EXPECT_NE(hunted.find("ran post-merge"), std::string::npos);
  EXPECT_FALSE(holdsToken(hunted)) << hunted;
  const std::vector<std::string> auths = hub_->Git().Authorizations();
  EXPECT_NE(std::find(auths.begin(), auths.end(), "Basic " + Base64Encode(fmt::format("varnel:{}", kToken))),
            auths.end());
}

// A pull that recurses into its submodule and a push that pushes the
// submodule's commits first, the submodule at the hub: both land.
TEST_F(HubGit, RecursingPullsAndPushesReachTheSubmodulesAtTheHub) {
  const std::string w = work();
  gitOf(*r_).submodules(Context::Background(), "t1", w);
  ASSERT_EQ(ReadFile(w + "/lib/README"), "hello\n");
  Sh(w + "/lib",
     std::string(kGitIdentity) + " && git switch --quiet main && git commit --quiet --allow-empty -m sub");
  Sh(w, "git config push.recurseSubmodules on-demand && git add lib && git commit --quiet -m 'lib moves'");
  const std::string pushed = workRequest("push", w);
  EXPECT_EQ(pushed.find("error"), std::string::npos) << pushed;
  EXPECT_EQ(Sh(lib_bare_, "git rev-parse main"), Sh(w + "/lib", "git rev-parse HEAD"));
  EXPECT_EQ(hubMain(), Sh(w, "git rev-parse HEAD"));

  // Someone else moves lib and proj; the pull fetches both.
  const std::string other = MakeTempDir("other");
  Sh(other, "git clone --quiet '" + lib_bare_ + "' lib && cd lib && " + std::string(kGitIdentity) +
                " && git commit --quiet --allow-empty -m theirs && git push --quiet origin main");
  const std::string tip = git::trimSpace(Sh(lib_bare_, "git rev-parse main"));
  const std::string up = MakeTempDir("up");
  Sh(up, "git clone --quiet '" + bare_ + "' . && " + std::string(kGitIdentity) +
             " && git update-index --cacheinfo 160000," + tip +
             ",lib && git commit --quiet -m 'lib again' && "
             "git push --quiet origin main");
  Sh(w, "git config fetch.recurseSubmodules true");
  const std::string pulled = workRequest("pull", w);
  EXPECT_EQ(pulled.find("error"), std::string::npos) << pulled;
  EXPECT_EQ(hubMain(), Sh(w, "git rev-parse HEAD"));
  EXPECT_EQ(git::trimSpace(Sh(w + "/lib", "git rev-parse origin/main")), tip);
}

// Out of descriptors, a push to the hub fails with a sentence that says
// so, and once descriptors are back the next one lands: the gateway and
// the runner go on. Run in a child (below), under a lowered limit.
TEST_F(HubGit, DISABLED_APushOutOfDescriptorsSaysSoAndTheNextLands) {
  const std::string w = work();
  Sh(w, "git commit --quiet --allow-empty -m first");
  ASSERT_EQ(workRequest("push", w).find("error"), std::string::npos);  // the gateway is up
  Sh(w, "git commit --quiet --allow-empty -m second");
  std::string refused;
  {
    ::varnel::testing::NoDescriptors none;
    ASSERT_TRUE(none.ok());
    refused = workRequest("push", w);
  }
  EXPECT_NE(refused.find("Too many open files"), std::string::npos) << refused;
  const std::string pushed = workRequest("push", w);
  EXPECT_EQ(pushed.find("error"), std::string::npos) << pushed;
  EXPECT_EQ(hubMain(), Sh(w, "git rev-parse HEAD"));
}

TEST(HubGitLimits, APushOutOfDescriptorsSaysSoAndTheNextLands) {
  EXPECT_EQ(
      ::varnel::testing::FailureOfDisabledTest("HubGit.DISABLED_APushOutOfDescriptorsSaysSoAndTheNextLands"),
      "");
}

// A submodule update that recurses reaches the submodules of submodules at
// the hub too, which come to light only as it clones their parents.
TEST_F(HubGit, ASubmoduleUpdateReachesTheSubmodulesOfSubmodules) {
  // top holds mid, which holds deep; all three at the hub.
  std::string below = "deep";
  Sh(MakeRepo("deep"), "git push --quiet '" + hub_->Git().MakeBare("deep") + "' main");
  for (const std::string name : {"mid", "top"}) {
    const std::string dir = MakeRepo(name);
    const std::string tip =
        git::trimSpace(Sh(hub_->Git().Root() + "/" + below + ".git", "git rev-parse main"));
    WriteFile(dir + "/.gitmodules",
              fmt::format("[submodule \"{0}\"]\n\tpath = {0}\n\turl = {1}{0}.git\n", below, hub_->GitURL()));
    Sh(dir, "git update-index --add --cacheinfo 160000," + tip + "," + below +
                " && git add .gitmodules && git commit --quiet -m sub && git push --quiet '" +
                hub_->Git().MakeBare(name) + "' main");
    below = name;
  }
  const std::string w = root_ + "/nested";
  Sh(root_, "git clone --quiet '" + hub_->Git().Root() +
                "/top.git' nested && git -C nested remote set-url origin '" + hub_->GitURL() + "top.git'");
  gitOf(*r_).submodules(Context::Background(), "t1", w);
  EXPECT_EQ(ReadFile(w + "/mid/README"), "hello\n");
  EXPECT_EQ(ReadFile(w + "/mid/deep/README"), "hello\n");
}

// A hub that answers with a redirect to another address: git gets the
// redirect, and nothing of the command's capability follows it there.
TEST_F(HubGit, ARedirectTakesNothingOfTheCapabilityElsewhere) {
  RecordingPeer elsewhere;
  ASSERT_TRUE(elsewhere.ok());
  const std::string w = work();
  Sh(w, "git commit --quiet --allow-empty -m mine");
  hub_->Git().RedirectTo(elsewhere.url() + "/git/");
  const std::string pushed = workRequest("push", w);
  const std::string pulled = workRequest("pull", w);
  hub_->Git().RedirectTo("");
  EXPECT_NE(pushed.find("error"), std::string::npos) << pushed;
  EXPECT_NE(pulled.find("error"), std::string::npos) << pulled;
  for (const std::string& answer : {pushed, pulled}) {
    EXPECT_EQ(answer.find("127.0.0.1:" + std::to_string(elsewhere.port())), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Bearer"), std::string::npos) << answer;
  }
  for (const std::string& head : elsewhere.heads()) {
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
  }
  // The hub heard the two as the machine, and the next push lands.
  EXPECT_EQ(workRequest("push", w).find("error"), std::string::npos);
  EXPECT_EQ(hubMain(), Sh(w, "git rev-parse HEAD"));
}

}  // namespace
}  // namespace varnel::runner
