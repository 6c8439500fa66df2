// End to end: the built varnel-core paired with the fake hub, its runner
// pulling and pushing with real git through the core's gateway, seen as
// another account of the computer sees it. Every account reads every
// process's command line, so nothing there may open the gateway; the
// environment of git's processes is the person's alone, and even it
// holds no more than its command does: a pull's reads, never writes.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "desktop/core_binary_test.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/random.h"
#include "internal/net/http.h"
#include "testing/fakehub/fakehub.h"
#include "testing/fakehub/git_host.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using corebin::Core;
using corebin::Home;
using testing::Sh;
using testing::WaitUntil;

constexpr char kMachine[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kToken[] = "machine-token-of-this-computer";

// The processes below `root`, from /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testing::ReadFile(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // ") <state> <ppid> ..."
    const pid_t parent = std::atoi(stat.c_str() + close + 4);
    children.emplace(parent, std::atoi(name.c_str()));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// The NUL-separated entries of /proc/<pid>/<what> ("cmdline", "environ").
std::vector<std::string> entriesOf(pid_t pid, const char* what) {
  const std::string text = testing::ReadFile("/proc/" + std::to_string(pid) + "/" + what);
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// What another account reads of the core's descendants: every argument of
// every command line, and the words in them.
struct Seen {
  std::set<std::string> args, words;
  std::string gateway;  // "http://127.0.0.1:<port>", from an address git was given
  std::vector<std::vector<std::string>> lines;
};

Seen commandLines(pid_t core) {
  Seen seen;
  for (pid_t p : descendants(core)) {
    std::vector<std::string> line = entriesOf(p, "cmdline");
    seen.lines.push_back(line);
    for (const std::string& arg : line) {
      seen.args.insert(arg);
      size_t at = 0;
      while (at < arg.size()) {
        const size_t end = std::min(
            arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._~-", at),
            arg.size());
        if (end - at >= 4) seen.words.insert(arg.substr(at, end - at));
        at = end + 1;
      }
      if (seen.gateway.empty() && arg.starts_with("http://127.0.0.1:")) {
        seen.gateway = arg.substr(0, arg.find('/', 7));
      }
    }
  }
  return seen;
}

// Each string of `seen` tried against the gateway as an address, a path
// prefix, a bearer and a basic credential, for both of git's services: the
// statuses that were not 403, as "<status> <what was tried>".
std::vector<std::string> triesThatOpened(const Seen& seen, const std::string& repo) {
  net::HttpClient http;
  std::vector<std::string> opened;
  auto ask = [&](const std::string& url, const std::string& auth) {
    for (const char* service : {"git-upload-pack", "git-receive-pack"}) {
      net::HttpRequest req{.url = url + "/info/refs?service=" + service};
      if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
      Result<net::HttpResponse> r = http.Do(Context::Background(), req);
      const int status = r ? r->status : 0;
      if (status != 403 && status != 0) opened.push_back(fmt::format("{} {} {}", status, req.url, auth));
    }
  };
  const std::string at = seen.gateway + "/" + repo;
  for (const std::string& arg : seen.args) {
    if (arg.starts_with("http://127.0.0.1:")) {
      std::string url = arg;
      while (url.ends_with('/')) url.pop_back();
      ask(url, "");
    }
  }
  for (const std::string& word : seen.words) {
    ask(seen.gateway + "/" + word + "/" + repo, "");
    ask(at, "Bearer " + word);
    ask(at, "Basic " + Base64Encode("varnel:" + word));
    ask(at, "Basic " + Base64Encode(word + ":"));
  }
  return opened;
}

// A core paired with a hub that serves "proj", and a checkout of proj in
// one of the person's folders whose origin is the hub.
struct Paired {
  Paired() {
    const std::string root = home.root + "/code";
    std::filesystem::create_directories(root);
    EXPECT_TRUE(MakeDirs(dir, 0700));
    testing::WriteFile(dir + "/settings.json",
                       fmt::format(R"({{"hub_url":"{}","machine_id":"{}","user_id":"user-1",)"
                                   R"("machine_name":"Studio Mac","token_in_file":true,"folders":["{}"]}})",
                                   hub->URL(), kMachine, root) +
                           "\n");
    EXPECT_TRUE(WriteFileAtomic(dir + "/machine-token-" + kMachine, kToken, {.mode = 0600}));
    bare = hub->Git().MakeBare("proj");
    Sh(testing::MakeRepo("seed"), "git push --quiet '" + bare + "' main");
    work = root + "/proj";
    Sh(root, "git clone --quiet '" + bare + "' proj && cd proj && " + std::string(testing::kGitIdentity) +
                 " && git remote set-url origin '" + hub->GitURL() + "proj.git'");
    core = std::make_unique<Core>(home, dir, std::vector<std::string>{}, EnvList{"VARNEL_HUB=" + hub->URL()});
    EXPECT_TRUE(core->started()) << core->log();
    auto s = testing::FakeShell::Attach(dir);
    EXPECT_TRUE(s) << s.error().message();
    if (s) {
      shell = std::move(*s);
      EXPECT_TRUE(shell->Send({.id = "h", .kind = "hello", .data = {R"({"pid":1})"}}));
    }
    EXPECT_TRUE(hub->WaitFrame("hello", seconds(60))) << core->log();
  }
  ~Paired() {
    hub->Git().Release();
    if (core && ::kill(core->proc->Pid(), SIGTERM) == 0) (void)core->exit();
  }
  // Sends the request `kind` for the checkout as the hub does.
  void send(const std::string& id, const std::string& kind) {
    EXPECT_TRUE(hub->SendFrame("request", "t1", fmt::format(R"({{"kind":"{}","work_dir":"{}"}})", kind, work),
                               id, "user-1"));
  }
  // The answer to request `id`.
  std::string answer(const std::string& id) {
    std::string got;
    EXPECT_TRUE(hub->WaitFrames(
        [&](const std::vector<testing::HubFrame>& all) {
          for (const auto& f : all)
            if (f.type == "response" && f.id == id) got = f.data;
          return !got.empty();
        },
        seconds(120)));
    return got;
  }
  std::string hubMain() { return Sh(bare, "git rev-parse main"); }

  Home home;
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start({.token = kToken, .machine_id = kMachine});
  std::string dir = home.root + "/profile";
  std::string bare, work;
  std::unique_ptr<Core> core;
  std::unique_ptr<testing::FakeShell> shell;
};

// The environment of one of the core's git processes that reaches the
// gateway (git, or a program of git's) while it runs.
EnvList gitEnvironment(pid_t core) {
  for (pid_t p : descendants(core)) {
    std::vector<std::string> line = entriesOf(p, "cmdline");
    if (line.empty() || line[0].find("git") == std::string::npos) continue;
    EnvList env = entriesOf(p, "environ");
    for (const std::string& e : env) {
      if (e.find("=Authorization: Bearer ") != std::string::npos) return env;
    }
  }
  return {};
}

TEST(CoreHubGit, NothingOnACommandLineOpensTheGatewayAndAPullsEnvironmentOnlyReads) {
  Paired p;
  ASSERT_TRUE(p.core && p.shell);
  const pid_t core = p.core->proc->Pid();

  // A push, held at the hub while its pack goes up.
  Sh(p.work, "git commit --quiet --allow-empty -m mine");
  p.hub->Git().HoldNext("git-receive-pack");
  p.send("push-1", "push");
  ASSERT_TRUE(p.hub->Git().WaitHeld(seconds(60))) << p.core->log();
  Seen pushing = commandLines(core);
  ASSERT_FALSE(pushing.gateway.empty()) << "no git address on a command line";
  const size_t heard = p.hub->Git().Requests().size();
  EXPECT_EQ(triesThatOpened(pushing, "proj.git"), std::vector<std::string>{});
  EXPECT_EQ(p.hub->Git().Requests().size(), heard);
  p.hub->Git().Release();
  const std::string pushed = p.answer("push-1");
  EXPECT_EQ(pushed.find("error"), std::string::npos) << pushed;
  EXPECT_EQ(p.hubMain(), Sh(p.work, "git rev-parse HEAD"));

  // A pull of someone else's commit, held at the hub likewise.
  const std::string theirs = testing::MakeTempDir("theirs");
  Sh(theirs, "git clone --quiet '" + p.bare + "' . && " + std::string(testing::kGitIdentity) +
                 " && git commit --quiet --allow-empty -m theirs && git push --quiet origin main");
  p.hub->Git().HoldNext("git-upload-pack");
  p.send("pull-1", "pull");
  ASSERT_TRUE(p.hub->Git().WaitHeld(seconds(60))) << p.core->log();
  Seen pulling = commandLines(core);
  ASSERT_FALSE(pulling.gateway.empty());
  EXPECT_EQ(triesThatOpened(pulling, "proj.git"), std::vector<std::string>{});
  for (const auto& line : pulling.lines) {
    for (const std::string& arg : line) EXPECT_EQ(arg.find(kToken), std::string::npos) << arg;
  }

  // With the pull's own environment: the hub's refs are read, a push is
  // refused before it reaches the hub.
  const EnvList env = gitEnvironment(core);
  ASSERT_FALSE(env.empty());
  for (const std::string& e : env) EXPECT_EQ(e.find(kToken), std::string::npos) << e;
  const size_t before = p.hub->Git().Requests().size();
  const std::string elsewhere = testing::MakeTempDir("elsewhere");
  Result<RunOutput> listed = ::varnel::Run(
      Context::Background(),
      {.argv = {"git", "ls-remote", p.hub->GitURL() + "proj.git"}, .env = env, .dir = elsewhere});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->status.Ok()) << listed->err;
  EXPECT_NE(listed->out.find("refs/heads/main"), std::string::npos) << listed->out;
  Result<RunOutput> evil = ::varnel::Run(
      Context::Background(), {.argv = {"git", "push", p.hub->GitURL() + "proj.git", "HEAD:refs/heads/evil"},
                              .env = env,
                              .dir = p.work});
  ASSERT_TRUE(evil);
  EXPECT_FALSE(evil->status.Ok()) << evil->err;
  std::vector<std::string> since = p.hub->Git().Requests();
  since.erase(since.begin(), since.begin() + static_cast<ptrdiff_t>(before));
  for (const std::string& r : since) EXPECT_EQ(r.find("receive-pack"), std::string::npos) << r;
  EXPECT_EQ(Sh(p.bare, "git branch --list evil"), "");

  p.hub->Git().Release();
  const std::string pulled = p.answer("pull-1");
  EXPECT_EQ(pulled.find("error"), std::string::npos) << pulled;
  EXPECT_EQ(p.hubMain(), Sh(p.work, "git rev-parse HEAD"));
}

}  // namespace
}  // namespace varnel::desktop
