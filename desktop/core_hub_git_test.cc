// End to end: the built varnel-core paired with the fake hub, its runner
// pulling and pushing with real git through the core's gateway, seen as
// another account of the computer sees it. Every account reads every
// process's command line, so nothing there may open the gateway; the
// environment of git's processes is the person's alone, and even it
// holds no more than its command does: a pull's reads, never writes.
// Behind a person's proxy, git goes straight to the gateway and to every
// other host as the person's no-proxy list says.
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
#include "internal/git/hub_peers_test.h"
#include "internal/net/http.h"
#include "internal/net/server.h"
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
  // `extra`: the core's environment besides the person's own.
  explicit Paired(const EnvList& extra = {}) {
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
    EnvList env = extra;
    env.push_back("VARNEL_HUB=" + hub->URL());
    core = std::make_unique<Core>(home, dir, std::vector<std::string>{}, std::move(env));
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

// A plain git server of another host, on 127.0.0.2 (which Linux routes to
// lo), so a no-proxy list can name it apart from the gateway's 127.0.0.1.
struct OtherHost {
  OtherHost() {
    net::Router router;
    git.Route(router);
    auto s =
        net::HttpServer::Listen("127.0.0.2", 0, std::move(router), net::ServerOptions{.max_body = 64 << 20});
    if (s) server = std::move(*s);
  }
  bool ok() const { return server != nullptr; }
  std::string url(const std::string& name) const {
    return fmt::format("http://127.0.0.2:{}/git/{}.git", server->Port(), name);
  }
  testing::GitHost git{testing::MakeTempDir("other-host"), ""};
  std::unique_ptr<net::HttpServer> server;  // after git, which it serves
};

// The request lines of `heads` from the `from`-th on.
std::vector<std::string> requestLines(const std::vector<std::string>& heads, size_t from) {
  std::vector<std::string> lines;
  for (size_t i = from; i < heads.size(); ++i) lines.push_back(heads[i].substr(0, heads[i].find("\r\n")));
  return lines;
}

// Behind a proxy that lets nothing through, with a no-proxy list for the
// hosts it cannot reach, in either spelling or both: the core's git goes
// straight to the gateway whatever the list says, and to every other host
// as plain git with the core's environment does. A pull that moves a
// submodule kept on another host lands exactly where plain git reaches
// that host, and the proxy hears from the core's git what it hears from
// plain git, never the gateway or its capability.
TEST(CoreHubGit, GitKeepsThePersonsNoProxyListAndGoesStraightToTheGateway) {
  // Only the rows' settings: the test's own git goes straight everywhere.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  git::RecordingPeer proxy(git::RecordingPeer::Forbid{});
  OtherHost other;
  ASSERT_TRUE(proxy.ok() && other.ok());
  const std::string sub_bare = other.git.MakeBare("sub");
  const std::string sub = testing::MakeRepo("sub");
  Sh(sub, "git push --quiet '" + sub_bare + "' main");
  const std::string sub_url = other.url("sub");

  struct Row {
    std::string name;
    EnvList no_proxy;
    bool straight;  // plain git reaches the submodule's host (checked below)
  };
  const std::vector<Row> rows = {
      {"no list", {}, false},
      {"a list naming the host, in lower case", {"no_proxy=example.com,127.0.0.2"}, true},
      {"a list naming the host, in upper case", {"NO_PROXY=example.com,127.0.0.2"}, true},
      {"every host, in lower case", {"no_proxy=*"}, true},
      {"every host, in upper case", {"NO_PROXY=*"}, true},
      {"both spellings, the lower-case one naming the host",
       {"no_proxy=127.0.0.2", "NO_PROXY=example.com"},
       true},
      {"both spellings, the upper-case one naming the host",
       {"no_proxy=example.com", "NO_PROXY=127.0.0.2"},
       false},
      {"an empty lower-case list, the upper-case one naming the host",
       {"no_proxy=", "NO_PROXY=127.0.0.2"},
       false},
      {"a list of blank-separated hosts", {"no_proxy=example.com 127.0.0.2"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnvList env = row.no_proxy;
    env.push_back("http_proxy=" + proxy.url());
    const size_t heard = proxy.heads().size();

    // A checkout of proj with sub checked out from its host, for the core;
    // another whose origin is proj's folder, for plain git.
    Paired p(env);
    ASSERT_TRUE(p.core && p.shell);
    const std::string up = testing::MakeTempDir("up");
    auto upstream = [&](const std::string& steps) {
      Sh(up, "git pull --quiet --ff-only origin main && " + steps + " && git push --quiet origin main");
    };
    Sh(up, "git clone --quiet '" + p.bare + "' . && " + std::string(testing::kGitIdentity));
    upstream("git submodule --quiet add '" + sub_url + "' sub && git commit --quiet -m sub");
    Sh(p.work, "git fetch --quiet '" + p.bare +
                   "' main && git merge --quiet --ff-only FETCH_HEAD && "
                   "git update-ref refs/remotes/origin/main HEAD && git submodule --quiet update --init");
    const std::string plain = testing::MakeTempDir("plain");
    Sh(plain, "git clone --quiet '" + p.bare + "' . && git submodule --quiet update --init");

    // The hub push and pull go straight to the gateway.
    Sh(p.work, "git commit --quiet --allow-empty -m mine");
    p.send("push-1", "push");
    const std::string pushed = p.answer("push-1");
    EXPECT_EQ(pushed.find("error"), std::string::npos) << pushed;
    EXPECT_EQ(p.hubMain(), Sh(p.work, "git rev-parse HEAD"));
    upstream("git commit --quiet --allow-empty -m theirs");
    p.send("pull-1", "pull");
    const std::string pulled = p.answer("pull-1");
    EXPECT_EQ(pulled.find("error"), std::string::npos) << pulled;
    EXPECT_EQ(p.hubMain(), Sh(p.work, "git rev-parse HEAD"));
    EXPECT_EQ(proxy.heads().size(), heard);

    // Someone moves sub. Plain git with the core's environment fetches it
    // from its host or not, and so does the core's pull.
    Sh(sub, "git commit --quiet --allow-empty -m more && git push --quiet '" + sub_bare + "' main");
    const std::string tip = Sh(sub, "git rev-parse HEAD");
    upstream(
        "git -C sub fetch --quiet origin && git -C sub checkout --quiet origin/main && git add sub && "
        "git commit --quiet -m 'sub moves'");
    Result<RunOutput> fetched = ::varnel::Run(
        Context::Background(), {.argv = {"git", "fetch", "--quiet", "origin"},
                                .env = EnvWith(Environ(), EnvWith(env, {"GIT_TERMINAL_PROMPT=0"})),
                                .dir = plain});
    ASSERT_TRUE(fetched);
    const bool reached = fetched->status.Ok();
    EXPECT_EQ(reached, row.straight) << fetched->err;
    if (reached) {
      EXPECT_EQ(Sh(plain + "/sub", "git rev-parse origin/main"), tip);
    }
    const std::vector<std::string> plain_sent = requestLines(proxy.heads(), heard);
    const size_t plain_heard = proxy.heads().size();
    p.send("pull-2", "pull");
    const std::string moved = p.answer("pull-2");
    EXPECT_EQ(moved.find("error") == std::string::npos, reached) << moved;
    if (reached) {
      EXPECT_EQ(p.hubMain(), Sh(p.work, "git rev-parse HEAD"));
      EXPECT_EQ(Sh(p.work + "/sub", "git rev-parse origin/main"), tip);
    } else {
      EXPECT_NE(moved.find("git could not fetch from origin"), std::string::npos) << moved;
    }
    EXPECT_EQ(requestLines(proxy.heads(), plain_heard), plain_sent);
    const std::vector<std::string> heads = proxy.heads();
    for (size_t i = heard; i < heads.size(); ++i) {
      EXPECT_EQ(heads[i].find("127.0.0.1"), std::string::npos) << heads[i];
      EXPECT_EQ(heads[i].find("Authorization"), std::string::npos) << heads[i];
    }
  }
}

}  // namespace
}  // namespace varnel::desktop
