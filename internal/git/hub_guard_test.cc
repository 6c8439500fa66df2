// The hub's credential against a repository's own settings: commands that
// reach the hub's git server push, pull, clone and check out submodules
// whatever the repository's .git/config says, and no proxy, redirected
// listener or command that it names learns the machine's token; the
// person's own proxy and certificate settings still apply to the hub.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/git/clone.h"
#include "internal/git/commit.h"
#include "internal/git/hub_peers_test.h"
#include "internal/git/run.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::kGitIdentity;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::ReadFile;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

constexpr std::string_view kToken = "machine-token";

// Sets one setting of the repository's own, the value given as it is.
void setConfig(const std::string& repo, const std::string& key, const std::string& value) {
  Result<RunOutput> r = Run(bg(), ProcessOptions{.argv = {"git", "-C", repo, "config", "--add", key, value}});
  ASSERT_TRUE(r && r->status.Ok()) << key;
}

bool holdsToken(const std::string& text) {
  return text.find(kToken) != std::string::npos ||
         text.find(Base64Encode(fmt::format("varnel:{}", kToken))) != std::string::npos;
}

// HOME and XDG_CONFIG_HOME in a folder of their own for one test, so the
// person's global settings are the test's.
class OwnHome {
 public:
  OwnHome() : dir_(MakeTempDir("home")) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = ::getenv(name);
      old_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  }
  ~OwnHome() {
    for (const auto& [name, value] : old_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void global(const std::string& text) const { WriteFile(dir_ + "/.gitconfig", text); }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

// A hub serving "proj", whose tree holds the submodule "lib", also at the
// hub.
class HubGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = ::varnel::testing::FakeHub::Start();
    ASSERT_TRUE(hub_);
    const std::string lib_bare = hub_->Git().MakeBare("lib");
    const std::string lib = MakeRepo("lib");
    Sh(lib, "git push --quiet '" + lib_bare + "' main");
    bare_ = hub_->Git().MakeBare("proj");
    const std::string seed = MakeRepo("seed");
    WriteFile(seed + "/.gitmodules",
              fmt::format("[submodule \"lib\"]\n\tpath = lib\n\turl = {}lib.git\n", hub_->GitURL()));
    Sh(seed, "git update-index --add --cacheinfo 160000," + trimSpace(Sh(lib, "git rev-parse HEAD")) +
                 ",lib && git add .gitmodules && git commit --quiet -m lib && git push --quiet '" + bare_ +
                 "' main");
    url_ = hub_->GitURL() + "proj.git";
    useHubGit(hub_->URL(), kToken);
  }
  void TearDown() override { useHubGit("", ""); }

  // A checkout of proj whose origin is the hub.
  std::string work() {
    const std::string dir = MakeTempDir("work");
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
  std::string bare_, url_;
  suggest::Repository repo_{"r1", "proj", {}};
};

// Each setting in a repository's own config that would hand the token to a
// proxy, a listener or a command of its own: a push and a pull land, a
// clone, a partial clone and a submodule update made from it arrive, and a
// kept partial clone with the setting is finished, while the trap, the
// redirected listener and the named command learn nothing.
TEST_F(HubGuards, TheRepositorysOwnSettingsNeverLearnTheToken) {
  RecordingPeer trap;
  ASSERT_TRUE(trap.ok());
  const int hub_port = std::stoi(hub_->URL().substr(hub_->URL().rfind(':') + 1));
  // Where a resolve entry would send the hub's own host and port.
  RecordingPeer redirected("127.0.0.2", hub_port);
  ASSERT_TRUE(redirected.ok());
  const std::string folder = MakeTempDir("hunt");
  const std::string log = folder + "/log";
  const std::string hunt = folder + "/hunt";
  WriteFile(hunt, "#!/bin/sh\n" + tokenHunt(log) + "\n");
  ::chmod(hunt.c_str(), 0755);

  struct Row {
    std::vector<std::pair<std::string, std::string>> settings;
    bool filtered = false;  // every file goes through the filter x
  };
  const std::vector<Row> rows = {
      {{{"http.proxy", trap.url()}}},
      {{{"remote.origin.proxy", trap.url()}}},
      {{{"http." + url_ + ".proxy", trap.url()}, {"http." + hub_->GitURL() + ".proxy", trap.url()}}},
      {{{"http.curloptResolve", fmt::format("127.0.0.1:{}:127.0.0.2", hub_port)}}},
      {{{"core.fsmonitor", hunt}}},
      {{{"submodule.lib.update", "!" + hunt}}},
      {{{"filter.x.smudge", hunt}, {"filter.x.clean", "cat"}, {"filter.x.required", "true"}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.settings[0].first);
    auto own = [&](const std::string& repo) {
      for (const auto& [key, value] : row.settings) setConfig(repo, key, value);
      if (row.filtered) WriteFile(repo + "/.git/info/attributes", "* filter=x\n");
    };
    const std::string w = work();
    own(w);

    Sh(w, "git commit --quiet --allow-empty -m mine");
    Result<Push> pushed = push(bg(), w);
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(hubMain(), Sh(w, "git rev-parse HEAD"));
    theirs();
    Result<Pulled> pulled = pull(bg(), w);
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(pulled->commits, 1);
    EXPECT_EQ(hubMain(), Sh(w, "git rev-parse HEAD"));

    for (const std::vector<std::string>& options :
         std::vector<std::vector<std::string>>{{"--quiet"}, {"--quiet", "--filter=blob:none"}}) {
      const std::string into = MakeTempDir("clone") + "/proj";
      Output cloned = gitInput(bg(), w, kNetVars, {}, *cloneArgs(url_, into, options));
      ASSERT_TRUE(cloned.ok()) << cloned.err->text();
      EXPECT_EQ(ReadFile(into + "/README"), "hello\n");
    }
    Output subs = gitInput(bg(), w, kNetVars, {}, {"submodule", "update", "--init", "--recursive"});
    ASSERT_TRUE(subs.ok()) << subs.err->text();
    EXPECT_EQ(ReadFile(w + "/lib/README"), "hello\n");

    // A partial clone whose checkout was left to finish.
    const std::string kept = MakeTempDir("kept") + "/proj";
    Output fetched = gitInput(bg(), MakeTempDir(), kNetVars, {},
                              {"clone", "--quiet", "--filter=blob:none", "--no-checkout", "--", url_, kept});
    ASSERT_TRUE(fetched.ok()) << fetched.err->text();
    own(kept);
    Status finished = resumeClone(bg(), {}, repo_, kept, nullptr);
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(ReadFile(kept + "/README"), "hello\n");

    EXPECT_EQ(trap.heads(), std::vector<std::string>{});
    EXPECT_EQ(redirected.heads(), std::vector<std::string>{});
    const std::string hunted = ReadFile(log);
    EXPECT_FALSE(holdsToken(hunted)) << hunted;
  }
  const std::vector<std::string> auths = hub_->Git().Authorizations();
  EXPECT_NE(std::find(auths.begin(), auths.end(), "Basic " + Base64Encode(fmt::format("varnel:{}", kToken))),
            auths.end());
}

// A proxy the person set up (in their global settings, or in the
// environment) still carries the hub's requests when the repository names
// another.
TEST_F(HubGuards, ThePersonsOwnProxyStillCarriesTheHub) {
  RecordingPeer trap;
  ASSERT_TRUE(trap.ok());
  const int hub_port = std::stoi(hub_->URL().substr(hub_->URL().rfind(':') + 1));
  OwnHome home;
  for (const bool global : {true, false}) {
    SCOPED_TRACE(global ? "global" : "environment");
    RecordingPeer proxy("127.0.0.1", 0, hub_port);
    ASSERT_TRUE(proxy.ok());
    if (global) {
      home.global("[http]\n\tproxy = " + proxy.url() + "\n");
    } else {
      home.global("");
      ::setenv("http_proxy", proxy.url().c_str(), 1);
    }
    const std::string w = work();
    setConfig(w, "http.proxy", trap.url());
    Sh(w, "git commit --quiet --allow-empty -m mine");
    Result<Push> pushed = push(bg(), w);
    ::unsetenv("http_proxy");
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(hubMain(), Sh(w, "git rev-parse HEAD"));
    const std::vector<std::string> heads = proxy.heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_TRUE(heads[0].starts_with("GET " + url_ + "/info/refs")) << heads[0];
    EXPECT_EQ(trap.heads(), std::vector<std::string>{});
  }
}

// An https hub: a repository that turns the certificate check off, for
// every address or for the hub's, reaches no one (nobody trusts the
// stand-in's certificate, so it hears nothing), while the person's own
// choice to turn it off still holds.
TEST(HubGuardsTls, TheHubsCertificateIsCheckedUnlessThePersonTurnedItOff) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string dir = MakeTempDir("tls");
  Result<RunOutput> made = varnel::Run(
      bg(), ProcessOptions{.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/key.pem",
                                    "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=varnel test",
                                    "-addext", "subjectAltName=DNS:localhost"}});
  if (!made || !made->status.Ok()) GTEST_SKIP() << "the openssl tool could not make a certificate";
  WriteFile(
      dir + "/script.json",
      R"({"GET /git/p.git/info/refs": {"status": 401, "headers": {"WWW-Authenticate": "Basic realm=\"hub\""}}})");
  const std::string record = dir + "/record.jsonl";
  ProcessOptions o{.argv = {"node", ::varnel::testing::SourceDir() + "/testing/fakeplanapi/plan_api.js",
                            dir + "/cert.pem", dir + "/key.pem", dir + "/script.json", record}};
  o.pipe_stdout = true;
  Result<std::unique_ptr<Process>> server = Process::Start(bg(), std::move(o));
  ASSERT_TRUE(server) << server.error().message();
  std::string line;
  for (char c; ::read((*server)->StdoutFd(), &c, 1) == 1 && c != '\n';) line.push_back(c);
  ASSERT_TRUE(line.starts_with("PORT ")) << line;
  const std::string hub = "https://localhost:" + line.substr(5);
  useHubGit(hub, kToken);
  OwnHome home;

  struct Row {
    std::string repository_key, persons;
    bool heard;
  };
  for (const Row& row :
       {Row{"http.sslVerify", "", false}, Row{"http." + hub + "/git/p.git.sslVerify", "", false},
        Row{"http.sslVerify", "[http]\n\tsslVerify = false\n", true}}) {
    SCOPED_TRACE(row.repository_key + (row.heard ? " (and the person's)" : ""));
    WriteFile(record, "");
    home.global(row.persons);
    const std::string repo = MakeRepo();
    Sh(repo, "git remote add origin " + hub + "/git/p.git");
    setConfig(repo, row.repository_key, "false");
    Output fetched = gitInput(bg(), repo, kNetVars, {}, {"fetch", "--quiet", "origin"});
    EXPECT_FALSE(fetched.ok());
    const std::string heard = ReadFile(record);
    EXPECT_EQ(!heard.empty(), row.heard) << heard;
  }
  useHubGit("", "");
}

}  // namespace
}  // namespace varnel::git
