// The agent probe: stand-in programs that count their runs, the real
// Claude Code and Codex from npm, ACP agents from the catalog, the registry
// and the hub's runtimes, and the hello a desktop runner sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/accounts/accounts.h"
#include "internal/accounts/fakes_test.h"
#include "internal/accounts/probe.h"
#include "internal/runner/runner.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Shortens the list to ids in order, with a plus for installed ones, so one ElementsAre checks
// both order and presence: "claude+" was found, "gemini" was not.
std::vector<std::string> providers(const std::vector<Agent>& agents) {
  std::vector<std::string> out;
  for (const auto& a : agents) out.push_back(a.provider + (a.installed ? "+" : ""));
  return out;
}

// The pointer leads into the given vector, so it goes stale once that vector is assigned again;
// look the agent up anew after a second probe.
const Agent* find(const std::vector<Agent>& agents, const std::string& id) {
  for (const auto& a : agents) {
    if (a.provider == id) return &a;
  }
  return nullptr;
}

// The gate of a process whose home is the real one: every login may be read.
std::shared_ptr<const logins::Gate> openGate() {
  return std::make_shared<logins::Gate>(logins::Config{.real_home = std::getenv("HOME")},
                                        logins::Decision{true, false, ""});
}

class Probing : public ::testing::Test {
 protected:
  void SetUp() override {
    script(bin_ + "/claude", "echo \"claude $*\" >> '" + runs_ +
                                 "'\ncase \"$1\" in --version) echo '2.1.3 (Claude Code)';; auth) echo "
                                 "'{\"loggedIn\":true,\"subscriptionType\":\"pro\"}';; esac\n");
    // Codex exits 1 on `login`, which the probe reads as signed out.
    script(bin_ + "/codex",
           "echo \"codex $*\" >> '" + runs_ +
               "'\ncase \"$1\" in --version) echo 'codex-cli 0.46.0';; login) exit 1;; esac\n");
  }
  EnvList env() const {
    return {"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + std::string(std::getenv("HOME"))};
  }

  std::string bin_ = testing::MakeTempDir("bin");
  // Built from bin_, so it must stay declared after it: members are initialized in order of
  // declaration.
  std::string runs_ = bin_ + "/runs";
};

// The first four places are fixed; the ACP rows after them are listed although none is installed.
TEST_F(Probing, BuiltInAgentsInOrderThenTheCatalogsACPAgents) {
  auto agents = Probe(Context::Background(), openGate().get(), {}, env(), "", {});
  EXPECT_THAT(providers(agents),
              ElementsAre("claude+", "codex+", "gemini", "antigravity", "opencode", "github-copilot-cli",
                          "cursor", "grok-build", "qwen-code", "kimi-code", "mistral-vibe"));
  // The version is cut out of '2.1.3 (Claude Code)', and a false unchecked does not show in the
  // JSON.
  EXPECT_EQ(EncodeJson(agents[0]),
            R"({"provider":"claude","installed":true,"signed_in":true,"version":"2.1.3","update":[")" + bin_ +
                R"(/claude","update"]})");
  EXPECT_EQ(EncodeJson(agents[1]),
            R"({"provider":"codex","installed":true,"signed_in":false,"version":"0.46.0"})");
  EXPECT_EQ(EncodeJson(agents[2]), R"({"provider":"gemini","installed":false,"signed_in":false})");
  EXPECT_THAT(testing::ReadFile(runs_), HasSubstr("codex login status"));

  // With the gate closed both are signed in and unchecked, and no status
  // program runs.
  fs::remove(runs_);
  // A null gate counts as closed here.
  auto closed = Probe(Context::Background(), nullptr, {}, env(), "", {});
  for (int i : {0, 1}) {
    EXPECT_TRUE(closed[i].signed_in && closed[i].unchecked) << closed[i].provider;
    EXPECT_FALSE(closed[i].version.empty());
  }
  // The exact match proves that no status program ran, and also that claude is probed before
  // codex.
  EXPECT_EQ(testing::ReadFile(runs_), "claude --version\ncodex --version\n");
}

TEST_F(Probing, RegistryCopiesRuntimesKeysAndVerifiedSignIns) {
  const std::string tools = testing::MakeTempDir("tools");
  const std::string qwen = script(tools + "/qwen-code/1.0.0/bin/qwen", "exit 0\n");  // prints no version
  // The program prints 2.0.1 while its registry record says 2.0.0, so the version found below
  // tells which of the two wins.
  const std::string foo = script(tools + "/foo/2.0.0/foo", "echo foo 2.0.1\n");
  const std::string local = script(bin_ + "/mine", "echo mine v0.3\n");
  script(bin_ + "/cursor-agent", "echo 1.7\n");
  ProbeParts parts{
      .installed_ids =
          [](const std::string&) {
            // These ids come without a prefix; Probe turns "foo" into "acp:foo" before it looks up
            // the row.
            return std::vector<std::string>{"foo", "bar"};
          },
      .active = [&](const std::string& where, const std::string& id) -> std::optional<RegistryCopy> {
        EXPECT_EQ(where, tools);
        // This id is missing from installed_ids, yet its copy is found, because the catalog row
        // names its registry id itself.
        if (id == "qwen-code") return RegistryCopy{"1.0.0", qwen};
        if (id == "foo") return RegistryCopy{"2.0.0", foo};
        return std::nullopt;
      },
  };
  EnvList e = env();
  e.push_back("CURSOR_API_KEY=ck");
  AccountSetup setup{.Env = e, .Gate = openGate(), .Tools = tools, .Parts = parts};
  AccountBook book(setup);
  // A runtime carries its own binary, so the probe finds it through the configured program and not
  // through a registry copy or the row's command.
  book.setRuntimes({{.provider = "acp-local:mine", .binary = local}});
  book.verifiedSignIn("opencode");  // not installed: nothing to mark
  book.verifiedSignIn("kimi-code");
  book.verifiedSignIn("claude");  // built-in agents are left to the probe
  auto agents = book.probe(Context::Background());
  const Agent* q = find(agents, "qwen-code");
  ASSERT_TRUE(q);
  // The program printed nothing, so 1.0.0 comes from the registry copy; no key is set for it, so
  // it stays unchecked.
  EXPECT_EQ(
      EncodeJson(*q),
      R"({"provider":"qwen-code","installed":true,"signed_in":true,"version":"1.0.0","unchecked":true})");
  const Agent* c = find(agents, "cursor");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->installed);
  EXPECT_FALSE(c->unchecked);  // its key is in the environment
  EXPECT_EQ(c->version, "1.7");
  const Agent* f = find(agents, "acp:foo");
  ASSERT_TRUE(f);
  // What the program prints goes before the 2.0.0 on record.
  EXPECT_EQ(f->version, "2.0.1");
  EXPECT_TRUE(f->update.empty());
  // Without an active copy it is not installed, and being outside the catalog it is dropped from
  // the list.
  EXPECT_FALSE(find(agents, "acp:bar"));  // no program there
  const Agent* m = find(agents, "acp-local:mine");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "0.3");
  // As a catalog row it stays listed, and the sign-in noted above does not make a missing program
  // signed in.
  EXPECT_FALSE(find(agents, "opencode")->installed);
  EXPECT_FALSE(find(agents, "opencode")->signed_in);

  // The sign-in of kimi-code was noted before its program existed. The book still holds it on this
  // second probe, which now finds the program and reports it signed in and checked.
  script(bin_ + "/kimi", "echo kimi 1\n");
  agents = book.probe(Context::Background());
  const Agent* k = find(agents, "kimi-code");
  ASSERT_TRUE(k && k->installed);
  EXPECT_TRUE(k->signed_in);
  EXPECT_FALSE(k->unchecked);
  EXPECT_TRUE(find(agents, "claude")->signed_in);  // from its own status answer
}

// The real programs from npm, in a folder of their own on PATH, each run
// written to a file.
struct RealAgents {
  std::string bin = testing::MakeTempDir("real-bin");
  std::string runs = bin + "/runs";
  bool ok = false;
  RealAgents() {
    const std::string claude = testing::NodeModules() + "/@anthropic-ai/claude-code/bin/claude.exe";
    const std::string codex = testing::NodeModules() + "/@openai/codex/bin/codex.js";
    // Either package missing leaves ok false, and the tests skip. Codex is handed to node, so
    // being readable is enough, while claude must be executable.
    if (::access(claude.c_str(), X_OK) != 0 || ::access(codex.c_str(), R_OK) != 0) return;
    // The wrapper writes down the run and then becomes the real program through exec, so output
    // and exit status reach the probe unchanged.
    script(bin + "/claude", "echo \"claude $*\" >> '" + runs + "'\nexec '" + claude + "' \"$@\"\n");
    script(bin + "/codex", "echo \"codex $*\" >> '" + runs + "'\nexec node '" + codex + "' \"$@\"\n");
    ok = true;
  }
  EnvList env() const {
    // The last two variables keep Claude Code from updating itself or making side requests during
    // a run, which could shift the version the tests expect.
    return {"PATH=" + bin + ":/usr/bin:/bin", "HOME=" + std::string(std::getenv("HOME")),
            "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
  }
};

TEST(RealAgentsProbe, VersionsAndTheSignedOutState) {
  RealAgents real;
  if (!real.ok) GTEST_SKIP() << "the npm packages of Claude Code and Codex are not installed (make npm)";
  auto agents = Probe(Context::Background(), openGate().get(), {}, real.env(), "", {});
  // These versions match the installed npm packages, so they must change together with them, here
  // and in the hello test.
  EXPECT_EQ(agents[0].version, "2.1.358");
  EXPECT_EQ(agents[1].version, "0.177.3");
  EXPECT_FALSE(agents[0].signed_in);
  EXPECT_FALSE(agents[1].signed_in);
  // With the gate open both answers come from the status programs, so signed out is a finding and
  // not an assumption.
  EXPECT_FALSE(agents[0].unchecked || agents[1].unchecked);
  const std::string runs = testing::ReadFile(real.runs);
  EXPECT_THAT(runs, HasSubstr("claude auth status --json"));
  EXPECT_THAT(runs, HasSubstr("codex login status"));
}

TEST(RealAgentsProbe, HelloListsTheAgentsInOrderAndAClosedGateRunsNoStatus) {
  RealAgents real;
  if (!real.ok) GTEST_SKIP() << "the npm packages of Claude Code and Codex are not installed (make npm)";
  auto hub = testing::FakeHub::Start();
  Options o;
  o.HubURL = hub->URL();
  o.Token = "machine-token";
  o.UserID = "user-1";
  o.Name = "Test Mac";
  o.OS = "darwin";
  o.Env = real.env();
  o.Home = testing::MakeTempDir("login-home");
  auto r = Runner::New(std::move(o));
  ScopedContext ctx(WithCancel(Context::Background()));
  // Run blocks until its context is cancelled, so it gets a thread. The join comes before the
  // checks and before r goes away.
  std::thread t([&] { (void)r->Run(ctx); });
  ASSERT_TRUE(hub->WaitFrame("hello", seconds(60)));
  ctx.Cancel();
  t.join();
  auto hello = DecodeJson<Hello>(hub->FramesOfType("hello")[0].data);
  ASSERT_TRUE(hello);
  EXPECT_THAT(providers(hello->agents),
              ElementsAre("claude+", "codex+", "gemini", "antigravity", "opencode", "github-copilot-cli",
                          "cursor", "grok-build", "qwen-code", "kimi-code", "mistral-vibe"));
  EXPECT_EQ(hello->agents[0].version, "2.1.358");
  EXPECT_TRUE(hello->agents[0].steers);
  EXPECT_EQ(hello->agents[1].version, "0.177.3");
  EXPECT_FALSE(hello->agents[1].steers);
  // This pair is what the probe gives for Codex when it may not run `login status`.
  EXPECT_TRUE(hello->agents[1].signed_in && hello->agents[1].unchecked);
  // The accounts: the default logins, listed once per program version read.
  ASSERT_EQ(hello->accounts.size(), 2u);
  EXPECT_EQ(hello->accounts[0].id, ".claude");
  EXPECT_EQ(hello->accounts[1].id, ".codex");
  EXPECT_TRUE(hello->accounts[1].unchecked);
  const std::string runs = testing::ReadFile(real.runs);
  // Searching for these two words covers both status commands, `claude auth status` and `codex
  // login status`; the --version runs contain neither.
  EXPECT_THAT(runs, ::testing::Not(HasSubstr("auth")));
  EXPECT_THAT(runs, ::testing::Not(HasSubstr("login")));
}

}  // namespace
}  // namespace varnel::runner
