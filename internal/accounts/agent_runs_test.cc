// The program record's environment, short runs, versions and update
// commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/accounts/agent_runs.h"
#include "internal/accounts/fakes_test.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The program's own variables replace an inherited one of the same name and do not stand beside
// it: A=1 goes, A=new joins after what is left, so the list ends up as B=2, A=new, Z=9.
TEST(ProgramRecord, BaseEnvAndBinary) {
  const EnvList inherited{"CLAUDE_CONFIG_DIR=/c", "CODEX_HOME=/x", "A=1", "B=2"};
  EXPECT_EQ(baseEnv(Program{.no_config_dir = true}, inherited), (EnvList{"A=1", "B=2"}));
  EXPECT_EQ(baseEnv(Program{}, inherited), inherited);
  EXPECT_EQ(baseEnv(Program{.env = {{"Z", "9"}, {"A", "new"}}}, {"A=1", "B=2"}),
            (EnvList{"B=2", "A=new", "Z=9"}));
  // The fallback name counts only when the record has no binary of its own.
  EXPECT_EQ(binaryOf(Program{}, "codex"), "codex");
  EXPECT_EQ(binaryOf(Program{.binary = "/opt/codex"}, "codex"), "/opt/codex");
}

// A word counts when a digit comes first once a leading "v" is gone. In "codex-cli 0.46.0" the
// first word fails and the second fits; in "v  v2" the bare "v" has no digit behind it, so the
// search goes on to "v2".
TEST(ShortRuns, Versions) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"2.1.3 (Claude Code)\n", "2.1.3"},
      {"codex-cli 0.46.0\n", "0.46.0"},
      {"gemini v1.4.5", "1.4.5"},
      {"v  v2", "2"},
      {"  no digits here \n", "no digits here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(version(c.out), c.want) << c.out;
}

TEST(ShortRuns, OutputsFailuresAndTheLimit) {
  const std::string bin = testing::MakeTempDir("bin");
  const std::string ok = script(bin + "/ok", "echo out; echo err >&2\n");
  const std::string bad = script(bin + "/bad", "echo partial; exit 4\n");
  // With exec the sleep takes the shell's place, so ending the started process leaves no child
  // that keeps the output pipes open.
  const std::string hang = script(bin + "/hang", "exec sleep 60\n");
  ShortRun r = run(Context::Background(), ok, std::nullopt, {});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  ShortRun failed = run(Context::Background(), bad, std::nullopt, {});
  ASSERT_FALSE(failed.status);
  // The status carries the exit code in words, and what was printed before the failure is still
  // handed back.
  EXPECT_EQ(failed.status.error().message(), "exit status 4");
  EXPECT_EQ(failed.out, "partial\n");
  ShortRun late = run(Context::Background(), hang, std::nullopt, {}, milliseconds(200));
  EXPECT_FALSE(late.status);
  // A program that cannot be started is reported through the same status as a bad exit.
  EXPECT_FALSE(run(Context::Background(), bin + "/missing", std::nullopt, {}).status);
  EXPECT_EQ(versionOf(Context::Background(), hang, {}, milliseconds(200)), "");
}

TEST(ShortRuns, OneVersionReadPerProgramPath) {
  const std::string bin = testing::MakeTempDir("bin");
  const std::string count = bin + "/count";
  // Each run adds one line to the count file, so a single "run" at the end shows that the second
  // ask was answered from the cache.
  const std::string codex = script(bin + "/codex", "echo run >> '" + count + "'; echo codex-cli 0.46.0\n");
  VersionCache cache;
  auto a = cache.of(Context::Background(), "codex", codex, {});
  auto b = cache.of(Context::Background(), "codex", codex, {});
  EXPECT_EQ(a.first, "0.46.0");
  EXPECT_EQ(b.first, "0.46.0");
  EXPECT_EQ(testing::ReadFile(count), "run\n");
}

TEST(ShortRuns, UpdateCommandsByWhereTheProgramLives) {
  const std::string root = testing::MakeTempDir("places");
  // The program is reached through a link in bin whose own path says nothing about the installer,
  // so the rules have to look at where the link leads. An old link is removed first because
  // create_symlink fails on an existing name.
  auto place = [&](const std::string& name, const std::string& target) {
    const std::string real = script(root + target, "exit 0\n");
    const std::string link = root + "/bin/" + name;
    fs::create_directories(root + "/bin/");
    fs::remove(link);
    fs::create_symlink(real, link);
    return link;
  };
  const std::string cask = place("claude", "/Caskroom/claude-code/2.1/claude");
  const std::string claudeNpm = place("claude-npm", "/lib/node_modules/@anthropic-ai/claude-code/cli.js");
  const std::string claudeCellar = place("claude-cellar", "/Cellar/claude/1/bin/claude");
  const std::string codexCellar = place("codex", "/Cellar/codex/0.46/bin/codex");
  const std::string pnpm =
      place("gemini-pnpm", "/pnpm/global/5/node_modules/@google/gemini-cli/dist/index.js");
  const std::string bun =
      place("gemini-bun", "/.bun/install/global/node_modules/@google/gemini-cli/dist/index.js");
  const std::string npm = place("gemini-npm", "/lib/node_modules/@google/gemini-cli/dist/index.js");
  const std::string plain = place("gemini-plain", "/opt/gemini");
  EXPECT_THAT(updateCommand("claude", cask), ElementsAre("brew", "upgrade", "--cask", "claude-code"));
  // Claude Code updates itself, and the command starts with the path that was asked about, not
  // with the link's target.
  EXPECT_THAT(updateCommand("claude", claudeNpm), ElementsAre(claudeNpm, "update"));
  EXPECT_TRUE(updateCommand("claude", claudeCellar).empty());
  EXPECT_THAT(updateCommand("codex", codexCellar), ElementsAre("brew", "upgrade", "codex"));
  // The pnpm and bun paths contain node_modules too, so their rules have to win over the plain npm
  // one.
  EXPECT_THAT(updateCommand("gemini", pnpm), ElementsAre("pnpm", "add", "-g", "@google/gemini-cli@latest"));
  EXPECT_THAT(updateCommand("gemini", bun), ElementsAre("bun", "add", "-g", "@google/gemini-cli@latest"));
  EXPECT_THAT(updateCommand("gemini", npm), ElementsAre("npm", "install", "-g", "@google/gemini-cli@latest"));
  EXPECT_TRUE(updateCommand("gemini", plain).empty());
  // The path alone would fit npm, but a provider without a package gets no command.
  EXPECT_TRUE(updateCommand("antigravity", npm).empty());
  EXPECT_TRUE(updateCommand("codex", "").empty());
}

}  // namespace
}  // namespace varnel::runner
