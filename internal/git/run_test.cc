#include "internal/git/run.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/base/random.h"
#include "internal/git/hub_peers_test.h"
#include "internal/net/http.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::Hook;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::ReadFile;
using ::varnel::testing::Sh;
using ::varnel::testing::WaitUntil;

bool has(const EnvList& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

bool anyStarts(const EnvList& env, const std::string& prefix) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
}

// A process that is gone or only a zombie waiting to be reaped.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

class GitRunner : public ::testing::Test {
 protected:
  void TearDown() override { useHubGit("", ""); }
};

TEST_F(GitRunner, EnvironmentHasEnglishMessagesOnly) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  Command c =
      gitCommand(Context::Background(), "/tmp", {"LC_MESSAGES=fr_FR.UTF-8", "GIT_INDEX_FILE=/x"}, {"status"});
  ::unsetenv("LC_ALL");
  EXPECT_FALSE(anyStarts(c.env, "LC_ALL="));
  EXPECT_EQ(std::count_if(c.env.begin(), c.env.end(), [](auto& e) { return e.starts_with("LC_MESSAGES="); }),
            1);
  EXPECT_EQ(c.env.back(), "LC_MESSAGES=C");
  EXPECT_TRUE(has(c.env, "GIT_INDEX_FILE=/x"));
  EXPECT_EQ(c.argv, (std::vector<std::string>{"git", "status"}));
}

TEST_F(GitRunner, CredentialEntriesContinueTheCount) {
  const std::string header = "Authorization: Basic " + Base64Encode("varnel:tok");
  EnvList with2 = withGitAuth({"A=1", "GIT_CONFIG_COUNT=2", "B=2"}, "http://h/git/", "tok");
  EXPECT_EQ(with2, (EnvList{"A=1", "B=2", "GIT_CONFIG_KEY_2=credential.http://h/git/.helper",
                            "GIT_CONFIG_VALUE_2=", "GIT_CONFIG_KEY_3=http.http://h/git/.extraHeader",
                            "GIT_CONFIG_VALUE_3=" + header, "GIT_CONFIG_COUNT=4"}));
  EnvList none = withGitAuth({"A=1"}, "http://h/git/", "tok");
  EXPECT_TRUE(has(none, "GIT_CONFIG_KEY_0=credential.http://h/git/.helper"));
  EXPECT_TRUE(has(none, "GIT_CONFIG_KEY_1=http.http://h/git/.extraHeader"));
  EXPECT_EQ(none.back(), "GIT_CONFIG_COUNT=2");
  EXPECT_EQ(withGitAuth({"A=1"}, "http://h/git/", ""), EnvList{"A=1"});
  std::shared_ptr<const HubPass> pass;
  EXPECT_EQ(*deviceGitEnv(Context::Background(), "/tmp", {"A=1"}, HubReach{.hub = true}, &pass),
            EnvList{"A=1"});  // no hub set
  EXPECT_FALSE(pass);
  EXPECT_EQ(withGitAuth({"GIT_CONFIG_COUNT=x"}, "p", "t").back(), "GIT_CONFIG_COUNT=2");

  useHubGit("https://hub.example/", "tok");
  EXPECT_EQ(hubGitPrefix(), "https://hub.example/git/");
  EXPECT_EQ(agentGitEnv({}, ""), EnvList{});
  EXPECT_TRUE(has(agentGitEnv({}, "agent-tok"),
                  "GIT_CONFIG_VALUE_1=Authorization: Basic " + Base64Encode("varnel:agent-tok")));
  useHubGit("https://hub.example", "");
  EXPECT_EQ(hubGitPrefix(), "");
}

// Only commands that talk to the hub go through the gateway: commit,
// switch, checkout and worktree add run hooks with nothing of the hub's.
// The gateway's address is git's for the hub's prefix, straight and with
// no credential helper; the token is nowhere in what git is given.
TEST_F(GitRunner, OnlyCommandsThatReachTheHubGoThroughTheGateway) {
  useHubGit("https://hub.example", "tok-of-the-machine");
  const std::string repo = MakeRepo();
  Sh(repo, "git remote add origin https://hub.example/git/p.git");
  ::setenv("no_proxy", "example.org", 1);
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"push", "origin"},
                                             {"fetch"},
                                             {"clone", "--", "https://hub.example/git/p.git", "x"},
                                             {"-c", "a=b", "pull"},
                                             {"ls-remote"},
                                             {"submodule", "update", "--init"}}) {
    SCOPED_TRACE(args[0]);
    Command c = gitCommand(Context::Background(), repo, {}, args);
    ASSERT_TRUE(c.pass);
    EXPECT_TRUE(c.pass->base().starts_with("http://127.0.0.1:")) << c.pass->base();
    EXPECT_TRUE(has(c.env, "GIT_CONFIG_KEY_0=url." + c.pass->base() + ".insteadOf"));
    EXPECT_TRUE(has(c.env, "GIT_CONFIG_VALUE_0=https://hub.example/git/"));
    EXPECT_TRUE(has(c.env, "GIT_CONFIG_KEY_1=credential." + c.pass->base() + ".helper"));
    EXPECT_TRUE(has(c.env, "GIT_CONFIG_VALUE_1="));
    // The capability is in the environment alone, never in the address.
    EXPECT_EQ(c.pass->base().find(c.pass->Credential().substr(7)), std::string::npos);
    EXPECT_TRUE(has(c.env, "GIT_CONFIG_KEY_2=http." + c.pass->base() + ".extraHeader"));
    EXPECT_TRUE(has(c.env, "GIT_CONFIG_VALUE_2=Authorization: " + c.pass->Credential()));
    EXPECT_TRUE(has(c.env, "GIT_CONFIG_KEY_3=http." + c.pass->base() + ".followRedirects"));
    EXPECT_TRUE(has(c.env, "GIT_CONFIG_VALUE_3=false"));
    for (const std::string& a : c.argv) EXPECT_EQ(a.find(c.pass->Credential().substr(7)), std::string::npos);
    EXPECT_TRUE(has(c.env, "no_proxy=127.0.0.1,example.org"));
    EXPECT_TRUE(has(c.env, "NO_PROXY=127.0.0.1,example.org"));
    for (const std::string& e : c.env) EXPECT_EQ(e.find("tok-of-the-machine"), std::string::npos) << e;
    EXPECT_EQ(c.pass->Unmask("To " + c.pass->base() + "p.git\n"), "To https://hub.example/git/p.git\n");
  }
  ::unsetenv("no_proxy");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"commit", "-m", "x"},
                                                                             {"switch", "b"},
                                                                             {"checkout", "b"},
                                                                             {"worktree", "add", "x"},
                                                                             {"-c", "push=x", "status"}}) {
    Command c = gitCommand(Context::Background(), repo, {}, args);
    EXPECT_FALSE(c.pass) << args[0];
    EXPECT_FALSE(anyStarts(c.env, "GIT_CONFIG_")) << args[0];
  }
}

// git reaches the gateway straight, and every other host as the person's
// no-proxy list says: the list git would have read (the lower-case
// spelling when the environment holds it, even empty, else the upper-case
// one) with the gateway's host in front, in both spellings. Real git reads
// them so in the core's own tests.
TEST_F(GitRunner, TheGatewayJoinsTheNoProxyListGitWouldHaveRead) {
  useHubGit("https://hub.example", "tok");
  struct Row {
    EnvList env;
    std::string list;
  };
  const std::vector<Row> rows = {
      {{}, "127.0.0.1"},
      {{"no_proxy=example.com,127.0.0.2"}, "127.0.0.1,example.com,127.0.0.2"},
      {{"NO_PROXY=example.com,127.0.0.2"}, "127.0.0.1,example.com,127.0.0.2"},
      {{"NO_PROXY=example.org", "no_proxy=example.com"}, "127.0.0.1,example.com"},
      {{"no_proxy=example.com", "NO_PROXY=*"}, "127.0.0.1,example.com"},
      // No proxy for any host, the gateway's included; "127.0.0.1,*" would
      // be a host named "*".
      {{"no_proxy=*"}, "*"},
      {{"NO_PROXY=*"}, "*"},
      {{"NO_PROXY=example.com", "no_proxy=*"}, "*"},
      // Only a list of "*" alone means every host.
      {{"no_proxy= *"}, "127.0.0.1, *"},
      {{"no_proxy=*,example.com"}, "127.0.0.1,*,example.com"},
      // An empty lower-case list is the one git reads: no host goes
      // straight but the gateway.
      {{"no_proxy=", "NO_PROXY=127.0.0.2"}, "127.0.0.1"},
      {{"NO_PROXY="}, "127.0.0.1"},
      // Blanks separate entries as commas do; first, the gateway's host
      // counts whatever follows.
      {{"no_proxy=example.com 127.0.0.2"}, "127.0.0.1,example.com 127.0.0.2"},
      {{"no_proxy=127.0.0.1,example.com"}, "127.0.0.1,127.0.0.1,example.com"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(row.env, " ")));
    EnvList env = row.env;
    env.insert(env.begin(), "A=1");
    std::shared_ptr<const HubPass> pass;
    Result<EnvList> got = deviceGitEnv(Context::Background(), "/tmp", env, HubReach{.hub = true}, &pass);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(pass);
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      EXPECT_EQ(
          std::count_if(got->begin(), got->end(), [&](const std::string& e) { return EnvName(e) == name; }),
          1)
          << name;
      EXPECT_EQ(EnvLookup(*got, name), row.list) << name;
    }
    EXPECT_EQ(got->front(), "A=1");
  }
}

TEST_F(GitRunner, PushReachesTheHubWithItsCredentialAndHooksNeverSeeIt) {
  auto hub = ::varnel::testing::FakeHub::Start();
  ASSERT_TRUE(hub);
  const std::string bare = hub->Git().MakeBare("proj");
  const std::string repo = MakeRepo();
  const std::string dump = repo + "/../hook-env-" + std::filesystem::path(repo).filename().string();
  Hook(repo, "pre-commit", "env > '" + dump + "'");
  Hook(repo, "post-checkout", "env >> '" + dump + "'");
  // The push's own hook runs while git holds the hub's credential.
  const std::string pushed_env = dump + "-push";
  Hook(repo, "pre-push", "env > '" + pushed_env + "'");

  // Without the hub's credential git refuses at once, never asking.
  Output refused =
      gitInput(Context::Background(), repo, kNetVars, {}, {"push", hub->GitURL() + "proj.git", "main"});
  ASSERT_FALSE(refused.ok());

  useHubGit(hub->URL(), "machine-token");
  Output commit = gitRun(Context::Background(), repo, {"commit", "--allow-empty", "-m", "second"});
  ASSERT_TRUE(commit.ok()) << commit.err->text();
  Output sw = gitRun(Context::Background(), repo, {"switch", "-c", "other"});
  ASSERT_TRUE(sw.ok()) << sw.err->text();
  const std::string env = ReadFile(dump);
  ASSERT_NE(env.find("LC_MESSAGES=C"), std::string::npos);
  EXPECT_EQ(env.find(Base64Encode("varnel:machine-token")), std::string::npos);
  EXPECT_EQ(env.find("extraHeader"), std::string::npos);

  Output push =
      gitInput(Context::Background(), repo, kNetVars, {}, {"push", hub->GitURL() + "proj.git", "main"});
  ASSERT_TRUE(push.ok()) << push.err->text();
  EXPECT_EQ(Sh(bare, "git rev-parse main"), Sh(repo, "git rev-parse main"));
  const std::vector<std::string> auths = hub->Git().Authorizations();
  EXPECT_NE(std::find(auths.begin(), auths.end(), "Basic " + Base64Encode("varnel:machine-token")),
            auths.end());
  const std::string push_env = ReadFile(pushed_env);
  ASSERT_NE(push_env.find("LC_MESSAGES=C"), std::string::npos);
  EXPECT_EQ(push_env.find("machine-token"), std::string::npos);
  EXPECT_EQ(push_env.find(Base64Encode("varnel:machine-token")), std::string::npos);
  // What the hook could see of the gateway's address and the push's
  // capability opens nothing once the push ended, and reaches no one.
  const size_t key = push_env.find("GIT_CONFIG_KEY_0=url.");
  ASSERT_NE(key, std::string::npos) << push_env;
  const size_t from = key + std::string_view("GIT_CONFIG_KEY_0=url.").size();
  const std::string base = push_env.substr(from, push_env.find(".insteadOf", from) - from);
  const size_t field = push_env.find("=Authorization: Bearer ");
  ASSERT_NE(field, std::string::npos) << push_env;
  const std::string bearer =
      push_env.substr(field + 16, push_env.find('\n', field) - field - 16);  // "Bearer <capability>"
  const size_t heard = hub->Git().Authorizations().size();
  net::HttpClient http;
  for (const char* path : {"proj.git/info/refs?service=git-receive-pack", "proj.git/HEAD"}) {
    Result<net::HttpResponse> late =
        http.Do(Context::Background(), {.url = base + path, .headers = {{"Authorization", bearer}}});
    ASSERT_TRUE(late) << late.error().message();
    EXPECT_EQ(late->status, 403) << path;
  }
  EXPECT_EQ(hub->Git().Authorizations().size(), heard);

  // A clone and a fetch of the hub's address, after "--".
  const std::string into = MakeTempDir("cloned") + "/proj";
  Result<std::vector<std::string>> clone = cloneArgs(hub->GitURL() + "proj.git", into, {"--quiet"});
  ASSERT_TRUE(clone);
  EXPECT_EQ(*clone, (std::vector<std::string>{"clone", "--quiet", "--", hub->GitURL() + "proj.git", into}));
  Output cloned = gitInput(Context::Background(), repo, kNetVars, {}, *clone);
  ASSERT_TRUE(cloned.ok()) << cloned.err->text();
  EXPECT_EQ(Sh(into, "git rev-parse HEAD"), Sh(repo, "git rev-parse main"));
  Result<std::vector<std::string>> fetch = fetchArgs(hub->GitURL() + "proj.git", {"main"}, {"--quiet"});
  ASSERT_TRUE(fetch);
  Output fetched = gitInput(Context::Background(), into, kNetVars, {}, *fetch);
  EXPECT_TRUE(fetched.ok()) << fetched.err->text();
  EXPECT_FALSE(cloneArgs("--upload-pack=touch /tmp/x", into).has_value());
  EXPECT_FALSE(fetchArgs("ext::sh -c id", {}).has_value());
}

// The hub's answer goes only to a command that pushes to the hub, and only
// to git's first question: the repository's hooks that run later find it
// nowhere, whether the push goes to the hub or to an origin elsewhere.
TEST_F(GitRunner, HooksFindNoTokenWhetherThePushGoesToTheHubOrElsewhere) {
  auto hub = ::varnel::testing::FakeHub::Start();
  ASSERT_TRUE(hub);
  const std::string at_hub = hub->Git().MakeBare("proj");
  const std::string elsewhere = MakeTempDir("elsewhere") + "/proj.git";
  Sh("/", "git init --quiet --bare '" + elsewhere + "'");
  useHubGit(hub->URL(), "machine-token");
  struct Case {
    std::string origin, bare;
    bool hub;
  };
  for (const Case& c : {Case{hub->GitURL() + "proj.git", at_hub, true}, Case{elsewhere, elsewhere, false}}) {
    SCOPED_TRACE(c.origin);
    const std::string repo = MakeRepo();
    const std::string log = repo + "/../hunt-" + std::filesystem::path(repo).filename().string();
    Hook(repo, "pre-push", tokenHunt(log));
    Hook(repo, "reference-transaction", tokenHunt(log));
    Sh(repo, "git remote add origin '" + c.origin + "'");
    const size_t asked = hub->Git().Authorizations().size();

    Output push =
        gitInput(Context::Background(), repo, kNetVars, {}, {"push", "--quiet", "-u", "origin", "main"});
    ASSERT_TRUE(push.ok()) << push.err->text();
    EXPECT_EQ(Sh(c.bare, "git rev-parse main"), Sh(repo, "git rev-parse main"));
    const std::string hunted = ReadFile(log);
    EXPECT_NE(hunted.find("ran pre-push"), std::string::npos);
    EXPECT_NE(hunted.find("ran reference-transaction"), std::string::npos);
    EXPECT_EQ(hunted.find("machine-token"), std::string::npos) << hunted;
    EXPECT_EQ(hunted.find(Base64Encode("varnel:machine-token")), std::string::npos);
    const std::vector<std::string> auths = hub->Git().Authorizations();
    const bool sent = std::find(auths.begin() + static_cast<std::ptrdiff_t>(asked), auths.end(),
                                "Basic " + Base64Encode("varnel:machine-token")) != auths.end();
    EXPECT_EQ(sent, c.hub);
  }
}

// Which commands go through the gateway, from the address git would
// really use: names and rewrites resolved, one address.
TEST_F(GitRunner, TheGatewayServesOnlyCommandsThatReachTheHub) {
  useHubGit("http://127.0.0.1:9", "tok");
  const std::string hub = "http://127.0.0.1:9/git/";
  const std::string repo = MakeRepo();
  Sh(repo, "git remote add origin " + hub +
               "p.git && git remote add other https://elsewhere.example/p.git && "
               "git remote add both " +
               hub + "p.git && git remote set-url --add --push both " + hub +
               "p.git && git remote set-url --add --push both https://elsewhere.example/p.git && "
               "git config url." +
               hub +
               ".insteadOf short: && "
               "git config url.https://elsewhere.example/.insteadOf " +
               hub + "away/");
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"push", "--quiet", "-u", "origin", "HEAD:refs/heads/x"}, true},
      {{"push", hub + "p.git", "main"}, true},
      {{"push", "other", "main"}, false},
      {{"push", "both", "main"}, false},  // two addresses, one of them elsewhere
      {{"fetch", "--quiet", "origin"}, true},
      {{"fetch"}, true},  // the branch's remote, else origin
      {{"fetch", "--quiet", "--", hub + "p.git", "main"}, true},
      {{"fetch", "short:p.git"}, true},
      {{"fetch", hub + "away/p.git"}, false},  // rewritten to elsewhere
      {{"fetch", "--quiet", "other"}, false},
      {{"fetch", "--quiet", "/some/bundle", "+HEAD:refs/x"}, false},
      {{"-c", "a=b", "pull", "origin"}, true},
      {{"ls-remote", "origin"}, true},
      {{"remote", "set-head", "origin", "--auto"}, true},
      {{"remote", "get-url", "origin"}, false},
      {{"clone", "--progress", "--", hub + "p.git", "/tmp/x"}, true},
      {{"clone", "--progress", "--filter=blob:none", "--", hub + "p.git", "/tmp/x"}, true},
      {{"clone", "--", "https://elsewhere.example/p.git", "/tmp/x"}, false},
      {{"submodule", "update", "--init", "--recursive"}, true},
      {{"submodule", "foreach", "--recursive", "git status"}, false},
      {{"commit", "-m", "x"}, false},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(hubReach(Context::Background(), repo, Environ(), args)->hub, want)
        << fmt::format("{}", fmt::join(args, " "));
  }
}

// A submodule update clones each submodule in a run of its own, each asking
// for the credential: two of them at the hub both arrive.
TEST_F(GitRunner, SubmodulesAtTheHubAllArrive) {
  auto hub = ::varnel::testing::FakeHub::Start();
  ASSERT_TRUE(hub);
  const std::string repo = MakeRepo();
  std::string gitmodules;
  for (const std::string name : {"a", "b"}) {
    const std::string bare = hub->Git().MakeBare(name);
    const std::string work = MakeRepo(name);
    Sh(work, "git push --quiet '" + bare + "' main");
    const std::string tip = trimSpace(Sh(work, "git rev-parse HEAD"));
    Sh(repo, "git update-index --add --cacheinfo 160000," + tip + "," + name);
    gitmodules += fmt::format("[submodule \"{0}\"]\n\tpath = {0}\n\turl = {1}{0}.git\n", name, hub->GitURL());
  }
  ::varnel::testing::WriteFile(repo + "/.gitmodules", gitmodules);
  Sh(repo, "git add .gitmodules && git commit --quiet -m subs");
  useHubGit(hub->URL(), "machine-token");
  Output o =
      gitInput(Context::Background(), repo, kNetVars, {}, {"submodule", "update", "--init", "--recursive"});
  ASSERT_TRUE(o.ok()) << o.err->text();
  EXPECT_EQ(ReadFile(repo + "/a/README"), "hello\n");
  EXPECT_EQ(ReadFile(repo + "/b/README"), "hello\n");
}

TEST_F(GitRunner, GuestFoldersRunWithoutHooksOrCredentials) {
  useHubGit("https://hub.example", "tok");
  const std::string base = MakeTempDir("guest");
  std::filesystem::create_directories(base + "/real/session");
  std::filesystem::create_directory_symlink(base + "/real", base + "/link");
  markGuestFolder(base + "/link/session");
  EXPECT_TRUE(inGuestFolder(base + "/real/session"));
  EXPECT_TRUE(inGuestFolder(base + "/link/session/sub"));
  EXPECT_TRUE(inGuestFolder(base + "/real/session/not-yet/there"));
  EXPECT_FALSE(inGuestFolder(base + "/real"));
  EXPECT_FALSE(inGuestFolder(base + "/real/session-2"));

  Command c = gitCommand(Context::Background(), base + "/real/session", {}, {"fetch"});
  std::vector<std::string> want = {"git"};
  want.insert(want.end(), kGuestArgs.begin(), kGuestArgs.end());
  want.push_back("fetch");
  EXPECT_EQ(c.argv, want);
  EXPECT_EQ(c.args, std::vector<std::string>{"fetch"});
  EXPECT_TRUE(has(c.env, "GIT_TERMINAL_PROMPT=0"));
  EXPECT_TRUE(has(c.env, "GCM_INTERACTIVE=never"));
  EXPECT_FALSE(anyStarts(c.env, "GIT_CONFIG_"));
  EXPECT_EQ(guestGit(base + "/real/session", {"x"}).size(), kGuestArgs.size() + 1);
  EXPECT_EQ(guestGit(base, {"x"}).size(), 1u);
}

TEST_F(GitRunner, CancelledGitAndItsHookChildrenAreGone) {
  const std::string repo = MakeRepo();
  const std::string pid_file = repo + "/../sleeper-" + std::filesystem::path(repo).filename().string();
  Hook(repo, "pre-commit", "sleep 300 & echo $! > '" + pid_file + "'; wait");
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    WaitUntil([&] { return !ReadFile(pid_file).empty(); });
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Output o = gitRun(ctx, repo, {"commit", "--allow-empty", "-m", "x"});
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWaitDelay * 2 + seconds(5));
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(Is(o.err->err, kErrCanceled));
  EXPECT_EQ(o.err->args, (std::vector<std::string>{"commit", "--allow-empty", "-m", "x"}));
  const pid_t sleeper = std::atoi(ReadFile(pid_file).c_str());
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(WaitUntil([&] { return gone(sleeper); }));
}

// A hook's child that keeps git's output open does not turn a finished git
// into a failure.
TEST_F(GitRunner, OutputHeldOpenAfterASuccessfulExitCountsAsSuccess) {
  const std::string repo = MakeRepo();
  const std::string pid_file = repo + "/../holder-" + std::filesystem::path(repo).filename().string();
  Hook(repo, "post-commit", "sleep 60 & echo $! > '" + pid_file + "'");
  Output o = gitRun(Context::Background(), repo, {"commit", "--allow-empty", "-m", "held"});
  EXPECT_TRUE(o.ok()) << o.err->text();
  EXPECT_NE(o.out.find("held"), std::string::npos);
  if (pid_t holder = std::atoi(ReadFile(pid_file).c_str()); holder > 0) ::kill(holder, SIGKILL);

  // What such a program writes within the 5 s the pipes are waited for
  // still counts; it then holds them well past that.
  Output late = gitRun(Context::Background(), repo,
                       {"-c",
                        "alias.late=!sh -c 'sleep 3; echo late-output; exec sleep 60' & echo $! > '" +
                            pid_file + "'; echo early",
                        "late"});
  EXPECT_TRUE(late.ok()) << late.err->text();
  EXPECT_EQ(late.out, "early\nlate-output\n");
  if (pid_t holder = std::atoi(ReadFile(pid_file).c_str()); holder > 0) ::kill(holder, SIGKILL);
}

TEST_F(GitRunner, FailuresKeepGitsWords) {
  const std::string dir = MakeTempDir("plain");
  Output o = gitRun(Context::Background(), dir, {"rev-parse", "--show-toplevel"});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.err->err.message(), "exit status 128");
  EXPECT_TRUE(o.err->stderr_text.starts_with("fatal: not a git repository"));
  EXPECT_EQ(o.err->text(), "git rev-parse --show-toplevel: exit status 128: " + o.err->stderr_text);
  EXPECT_TRUE(gitSays(*o.err).starts_with("not a git repository"));
  EXPECT_FALSE(repoTop(Context::Background(), dir).has_value());
  const std::string repo = MakeRepo();
  std::filesystem::create_directories(repo + "/a/b");
  EXPECT_EQ(repoTop(Context::Background(), repo + "/a/b").value_or(""), *realPath(repo));
}

TEST(GitSays, ReasonsForPeople) {
  GitError push{
      .args = {"push"},
      .err = Error("exit status 128"),
      .stderr_text = "remote: nope\nfatal: unable to access 'https://bob:s3cret@example.com/r.git/': 403"};
  EXPECT_EQ(gitSays(push), "unable to access 'https://example.com/r.git/': 403");
  EXPECT_EQ(gitReason(push), "unable to access 'https://example.com/r.git/': 403");
  GitError two{
      .args = {"x"}, .err = Error("exit status 1"), .stderr_text = "error: first\nhint: later\nlast line"};
  EXPECT_EQ(gitSays(two), "last line");
  EXPECT_EQ(gitReason(two), "first");
  GitError quiet{.args = {"x"}, .err = Error("exit status 1")};
  EXPECT_EQ(gitReason(quiet), "it printed nothing (exit status 1)");
  EXPECT_EQ(gitSays(Error("one\nfatal: two at ssh://u:p@h/x")), "two at ssh://h/x");
  EXPECT_EQ(gitSays(Failure(two)), "last line");
  EXPECT_EQ(gitReason(Error("a\nb")), "b");
}

TEST(Paths, InsideAndRealAbove) {
  EXPECT_TRUE(inside("/a/b", "/a/b"));
  EXPECT_TRUE(inside("/a/b/c", "/a/b"));
  EXPECT_FALSE(inside("/a", "/a/b"));
  EXPECT_FALSE(inside("/a/bc", "/a/b"));
  EXPECT_FALSE(inside("a/b", "/a"));
  EXPECT_EQ(lastLine("  one\ntwo \n"), "two");
  const std::string base = MakeTempDir("above");
  std::filesystem::create_directory(base + "/real");
  std::filesystem::create_directory_symlink(base + "/real", base + "/link");
  EXPECT_EQ(realAbove(base + "/link/x/y"), *realPath(base + "/real") + "/x/y");
  EXPECT_EQ(realAbove(base + "/link"), *realPath(base + "/real"));
}

TEST_F(GitRunner, RemoteAddressesFromTheHub) {
  useHubGit("http://127.0.0.1:9", "tok");
  for (const char* ok : {"https://github.com/a/b.git", "ssh://git@host/x", "git@github.com:a/b.git",
                         "http://127.0.0.1:9/git/p.git"}) {
    EXPECT_TRUE(checkRemoteAddress(ok).has_value()) << ok;
  }
  for (const char* bad : {"ext::sh -c touch% /tmp/pwned", "file:///etc", "-uhelp", "--upload-pack=x",
                          "-o@host:x", "user@-oProxyCommand=x:y", "ssh://-oProxyCommand=x/y",
                          "ssh://u@-oProxyCommand=x/y", "http://example.com/x", "/local/path", "host::x"}) {
    Status st = checkRemoteAddress(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().message().starts_with("Varnel clones and fetches only https and ssh")) << bad;
  }
}

TEST_F(GitRunner, NetworkEnvironmentKeepsAPersonsSshCommand) {
  const std::string repo = MakeRepo();
  EXPECT_TRUE(has(netEnv(Context::Background(), repo), "GIT_SSH_COMMAND=ssh -o BatchMode=yes"));
  Sh(repo, "git config core.sshCommand 'ssh -i key'");
  EXPECT_EQ(netEnv(Context::Background(), repo), kNetVars);
}

}  // namespace
}  // namespace varnel::git
