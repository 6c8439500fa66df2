// Generic ACP agents: modes by name, where the program is found, and a
// registry agent installed from a local npm package running a turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/agent/acpagent/acpagent.h"
#include "internal/agent/acpregistry/acpregistry.h"
#include "internal/base/json.h"
#include "testing/files_peer.h"
#include "testing/support.h"

namespace varnel::agent::acpagent {
namespace {

namespace fs = std::filesystem;

// Writes a stub script that is looked up but not run. The mode is set by chmod, so 0644 gives a
// file with the right name that a search must pass over.
std::string program(const std::string& dir, const std::string& name, int mode = 0755) {
  fs::create_directories(dir);
  const std::string p = dir + "/" + name;
  testing::WriteFile(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), mode);
  return p;
}

TEST(Modes, MatchTheAgentsOwnNames) {
  // `id` is expected in the agent's own spelling, not the normalised one, and `all` is the
  // expected allow_all flag.
  struct Case {
    std::vector<std::string> offered;
    std::string mode, id;
    bool all;
  };
  const std::vector<Case> cases = {
      {{"Default", "Plan", "Bypass Permissions"}, "full", "Bypass Permissions", false},
      {{"Default", "Plan", "Bypass Permissions"}, "plan", "Plan", false},
      {{"Default", "Plan", "Bypass Permissions"}, "auto", "Default", false},
      {{"code", "architect"}, "ask", "code", false},
      {{"code", "architect"}, "plan", "architect", false},
      {{"code", "architect"}, "full", "", true},
      {{"code", "auto_edit"}, "accept_edits", "auto_edit", false},
      {{}, "plan", "", false},
  };
  for (const auto& c : cases) {
    auto got = modeFor(c.mode, c.offered);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, c.id) << c.mode;
    EXPECT_EQ(got->allow_all, c.all) << c.mode;
  }
  // A mode outside the known five is the one case that fails; a known mode with nothing offered,
  // such as "plan" above, still succeeds with an empty id.
  EXPECT_EQ(modeFor("sideways", {}).error().message(), "unknown mode \"sideways\"");
}

TEST(Find, LoginThenRegistryThenPath) {
  const std::string bin = testing::MakeTempDir("bin");
  const std::string tools = testing::MakeTempDir("tools");
  program(bin, "opencode");
  program(bin + "/noexec", "opencode", 0644);
  // The search has to step over two empty PATH elements and a file without an execute bit before
  // it reaches the runnable one.
  const EnvList env = {"PATH=:" + bin + "/noexec::" + bin};

  Runner r;
  r.Entry = *link::LookupProvider("opencode");
  // An empty tools folder of its own keeps installs in this machine's default folder out of the
  // result.
  r.Tools = tools;
  auto path = r.Find("", env);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(path->Command, bin + "/opencode");
  EXPECT_EQ(path->Args, (std::vector<std::string>{"acp"}));
  EXPECT_EQ(path->Source, "path");

  // A registry install wins over PATH.
  const std::string v = tools + "/opencode/1.0.0";
  // A registry install is a version folder holding a record, whose command is relative to that
  // folder, plus an active.json that names the version in use. The argument "serve" differs from
  // the catalog's "acp", so the check on Args shows which source supplied them.
  program(v + "/bin", "oc");
  testing::WriteFile(
      v + "/.varnel-install.json",
      R"({"id":"opencode","version":"1.0.0","kind":"binary","command":"bin/oc","args":["serve"]})");
  testing::WriteFile(tools + "/opencode/active.json", R"({"version":"1.0.0"})");
  auto reg = r.Find("", env);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Source, "varnel");
  EXPECT_EQ(reg->Args, (std::vector<std::string>{"serve"}));
  // A login program wins over both, with the catalog's arguments.
  auto login = r.Find("/opt/oc", env);
  // Nothing exists at /opt/oc in this test's setup, and Find does not check, so the path comes
  // back unchanged.
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Command, "/opt/oc");
  EXPECT_EQ(login->Args, (std::vector<std::string>{"acp"}));
  EXPECT_EQ(login->Source, "login");

  auto none = r.Find("", {"PATH=/nowhere"});
  // Moving to an empty tools folder hides the install made above; with nothing on PATH either,
  // every source is exhausted.
  r.Tools = testing::MakeTempDir("empty");
  none = r.Find("", {"PATH=/nowhere"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNotInstalled));
  EXPECT_EQ(
      none.error().message(),
      "not installed: OpenCode is not installed on this device. Install it from Varnel's providers page, or by "
      "hand with: " +
          r.Entry.install + ".");

  // This entry has a registry id but no install command, so the sentence ends after the providers
  // page, without the "by hand" part.
  Runner reg_only;
  reg_only.Entry = *link::LookupProvider("acp:some.agent");
  reg_only.Tools = r.Tools;
  EXPECT_EQ(
      reg_only.Find("", {}).error().message(),
      "not installed: some.agent is not installed on this device. Install it from Varnel's providers page.");

  // A local entry returns before the registry and PATH are tried, so its message carries no "not
  // installed" prefix.
  Runner local;
  local.Entry = *link::LookupProvider("acp-local:mine");
  EXPECT_EQ(
      local.Find("", {}).error().message(),
      "mine has no program set on this device. Set the command that starts it in the agent's login, then send "
      "the message again.");
  auto set = local.Find("/opt/mine", {});
  ASSERT_TRUE(set);
  // The command set in the login stands alone for a local entry; no catalog arguments are added.
  EXPECT_TRUE(set->Args.empty());
}

TEST(Start, RefusesTheCatalogsOwnOptionsAndSaysWhatIsMissing) {
  Runner r;
  r.Entry = *link::LookupProvider("grok-build");  // args: agent, stdio, --no-auto-update
  r.Tools = testing::MakeTempDir("tools");
  StartOptions o;
  o.dir = testing::MakeTempDir("work");
  o.mode = "ask";
  // Naming a program makes Find succeed, so Start gets as far as the argument check and is refused
  // there, before anything is launched.
  o.binary = "/bin/true";
  o.extra_args = {"--no-auto-update"};
  auto refused = r.Start(Context::Background(), o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "grok-build: Varnel sets --no-auto-update itself");
  // Without a login program Find fails first. Start looks for the program before it checks
  // arguments, so extra_args plays no part in this error.
  o.binary.clear();
  o.extra_args = {"stdio"};
  o.env = EnvList{"PATH=/nowhere"};
  auto missing = r.Start(Context::Background(), o);
  ASSERT_FALSE(missing);
  // The message starts with the agent's name: Start has removed the "not installed: " prefix and,
  // unlike the refusal above, adds no id.
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("Grok Build is not installed on this device."));
  // New judges the catalog entry alone: "claude" is not of the ACP kind and gives null, while
  // "acp:x.y" gives a runner though nothing is installed for it.
  EXPECT_FALSE(New("claude", ""));
  EXPECT_TRUE(New("acp:x.y", ""));
}

TEST(Registry, AnAgentInstalledFromNpmRunsATurn) {
  if (!testing::HaveNodeModule("@agentclientprotocol/sdk") || !testing::HaveNodeModule("ajv"))
    GTEST_SKIP() << "the ACP SDK test peer is not installed (make npm)";
  // Without an environment given, LookPath searches the PATH of the test process itself.
  auto npm = LookPath(std::nullopt, "npm");
  if (!npm) GTEST_SKIP() << "npm is not on this machine";
  const std::string pkg = testing::MakeTempDir("pkg") + "/fake-acp-agent-1.0.0.tgz";
  // The package's program only passes its arguments to node, so the registry entry's args decide
  // what runs: first the peer script, then the node_modules folder handed to it.
  testing::WriteArchive(
      pkg,
      {testing::File("package/package.json",
                     R"({"name":"fake-acp-agent","version":"1.0.0","bin":{"fake-acp-agent":"agent.sh"}})"),
       testing::File("package/agent.sh", "#!/bin/sh\nexec node \"$@\"\n", 0755)},
      "tar.gz");
  const std::string tools = testing::MakeTempDir("tools");
  // The "@file:" form points npm at the archive just written, so the agent package itself needs no
  // published copy.
  boost::json::object doc{
      {"version", "1"},
      {"agents",
       boost::json::array{boost::json::object{
           {"id", "fake-acp-agent"},
           {"name", "Fake Agent"},
           {"version", "1.0.0"},
           {"distribution",
            boost::json::object{
                {"npx", boost::json::object{
                            {"package", "fake-acp-agent@file:" + pkg},
                            {"args", boost::json::array{
                                         (testing::SourceDir() + "/testing/peers/acp_agent.mjs").c_str(),
                                         testing::NodeModules().c_str()}}}}}}}}}};
  acpregistry::Installer in;
  in.Tools = tools;
  const std::string text = WriteJson(doc);
  // Stands in for the network fetch but still decodes JSON text, so the registry's record
  // definitions are exercised too. The text is captured by value and does not depend on the local
  // variable.
  in.Fetcher = [text](const Context&) { return DecodeJson<acpregistry::Registry>(text); };
  auto installed = in.Install(Context::Background(), "fake-acp-agent");
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(acpregistry::InstalledIDs(tools), (std::vector<std::string>{"fake-acp-agent"}));

  // The same tools folder must be passed here as to the installer, since Find looks for the active
  // install there. No login program is set, so the install is what Start uses.
  auto r = New("acp:fake-acp-agent", tools);
  ASSERT_TRUE(r);
  StartOptions o;
  o.dir = testing::MakeTempDir("work");
  o.mode = "ask";
  auto s = r->Start(Context::Background(), o);
  ASSERT_TRUE(s) << s.error().message();
  auto events = (*s)->Events();
  ASSERT_TRUE((*s)->Send(Context::Background(), "hello"));
  std::string text_seen;
  for (;;) {
    // The 30 seconds are counted anew for each event, not for the whole turn, so a silent agent
    // fails the test instead of hanging it.
    ScopedContext ctx(WithTimeout(Context::Background(), seconds(30)));
    auto e = events->Pop(ctx);
    ASSERT_TRUE(e);
    // Assigned, not appended: the last text event by itself has to read "Hello".
    if (e->kind == kKindText) text_seen = e->text;
    if (e->kind == kKindTurnDone) {
      EXPECT_TRUE(e->ok);
      break;
    }
  }
  EXPECT_EQ(text_seen, "Hello");
  ASSERT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace varnel::agent::acpagent
