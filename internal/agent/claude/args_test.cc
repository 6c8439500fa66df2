/*
 * Pins down the launch of a `claude` child: the exact argument list for each kind of session, the
 * values moved into files, and the environment. Most cases start from one minimal set of options
 * and change a few fields, so a difference in the result points to those fields. Argument lists
 * are compared in order and in full where possible, which means a new or moved flag in Args needs
 * a change here too. The file test works in a real temporary folder and reads back contents and
 * permission bits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/agent/claude/claude.h"
#include "internal/base/json.h"
#include "testing/support.h"

namespace varnel::agent::claude {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using Strings = std::vector<std::string>;

// The part that every launch shares. It has twelve elements and ends in a flag without its value,
// so the mode lands at index 12, where the guest and read-only tests look for it.
const Strings kHead = {"-p",
                       "--input-format",
                       "stream-json",
                       "--output-format",
                       "stream-json",
                       "--verbose",
                       "--include-partial-messages",
                       "--permission-prompts",
                       "host",
                       "--permission-prompt-tool",
                       "stdio",
                       "--permission-mode"};

// Takes the first list by value, so kHead itself stays unchanged from case to case.
Strings with(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The smallest ordinary session: new, without a model, and in mode "ask", which comes out as
// "default".
StartOptions plain() { return {.dir = "/w", .session_id = "s1", .mode = "ask"}; }

TEST(Args, Orders) {
  struct Case {
    const char* name;
    StartOptions o;
    Strings want;
  };
  // Sets every optional part of an ordinary new session at once, to fix the order of the parts.
  // The padded fallback also shows the trimming.
  StartOptions full = plain();
  full.mode = "full";
  full.model = "opus";
  full.effort = "high";
  full.fallback_model = "  sonnet ";
  full.add_dirs = {"/a", "/b"};
  full.append_system_prompt = "be kind";
  full.mcp_config = "/p/mcp.json";
  full.auto_compact = {.mode = "at", .tokens = 200000};
  full.extra_args = {"--debug"};
  // Sets both `resume` and `resume_from`, so the case fails if Args ever asks about `resume`
  // first.
  StartOptions fork = plain();
  fork.resume = true;
  fork.resume_from = "old";
  fork.resume_at = "m9";
  StartOptions resume = plain();
  resume.resume = true;
  StartOptions same = plain();
  same.model = "opus";
  same.fallback_model = "opus";
  StartOptions blank = plain();
  blank.fallback_model = "   ";
  Case cases[] = {
      {"plain", plain(),
       with(kHead, {"default", "--allow-dangerously-skip-permissions", "--session-id", "s1"})},
      {"full", full,
       with(kHead, {"bypassPermissions",
                    "--allow-dangerously-skip-permissions",
                    "--session-id",
                    "s1",
                    "--model",
                    "opus",
                    "--effort",
                    "high",
                    "--fallback-model",
                    "sonnet",
                    "--add-dir",
                    "/a",
                    "--add-dir",
                    "/b",
                    "--append-system-prompt",
                    "be kind",
                    "--mcp-config",
                    "/p/mcp.json",
                    "--settings",
                    R"({"autoCompactEnabled":true,"autoCompactWindow":200000})",
                    "--debug"})},
      {"fork wins over resume", fork,
       with(kHead, {"default", "--allow-dangerously-skip-permissions", "--resume", "old", "--fork-session",
                    "--session-id", "s1", "--resume-session-at", "m9"})},
      {"resume", resume, with(kHead, {"default", "--allow-dangerously-skip-permissions", "--resume", "s1"})},
      {"fallback equal to model", same,
       with(kHead,
            {"default", "--allow-dangerously-skip-permissions", "--session-id", "s1", "--model", "opus"})},
      {"blank fallback", blank,
       with(kHead, {"default", "--allow-dangerously-skip-permissions", "--session-id", "s1"})},
  };
  // ASSERT_TRUE leaves the test on an error, so the result is read only when it holds a value. The
  // case name goes into each message because the loop shares its lines.
  for (const auto& c : cases) {
    auto got = Args(c.o);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_THAT(*got, ElementsAreArray(c.want)) << c.name;
  }
}

TEST(Args, Refusals) {
  StartOptions bad = plain();
  bad.mode = "sideways";
  EXPECT_EQ(ErrText(Args(bad)), "claude: unknown mode \"sideways\"");
  bad.read_only = true;  // the mode is checked for read-only sessions too
  EXPECT_EQ(ErrText(Args(bad)), "claude: unknown mode \"sideways\"");
  StartOptions reserved = plain();
  // The joined form "--model=x" has to be caught as well as the bare flag.
  reserved.extra_args = {"--model=x"};
  EXPECT_THAT(ErrText(Args(reserved)), HasSubstr("--model"));
  // This flag isn't in kReserved; the refusal comes from CheckLaunchArgs with a wording of its
  // own, hence the different text to look for.
  reserved.extra_args = {"--permission-mode=plan"};
  EXPECT_THAT(ErrText(Args(reserved)), HasSubstr("it follows the session's mode"));
}

TEST(Args, GuestAndReadOnlyTails) {
  // Fills in folders and extra arguments on purpose: a guest launch has to drop both without an
  // error.
  StartOptions guest = plain();
  guest.guest = true;
  guest.add_dirs = {"/extra"};
  guest.extra_args = {"--debug"};
  auto g = Args(guest);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_THAT(*g, ::testing::Not(::testing::Contains("--add-dir")));
  EXPECT_THAT(*g, ::testing::Not(::testing::Contains("--debug")));
  EXPECT_THAT(*g, ::testing::Not(::testing::Contains("--allow-dangerously-skip-permissions")));
  EXPECT_EQ((*g)[12], "default");
  // The last six elements are the whole guest tail, so this also shows that nothing is added after
  // it.
  Strings tail(g->end() - 6, g->end());
  EXPECT_THAT(tail, ElementsAre("--strict-mcp-config", "--setting-sources", "", "--tools", "Read",
                                "--disable-slash-commands"));

  StartOptions ro = plain();
  ro.read_only = true;
  // A valid mode other than the default, to show that it is replaced and not just passed on.
  ro.mode = "plan";
  ro.add_dirs = {"/p", "rel"};
  ro.config_dir = "/home/u/.claude-work";
  ro.extra_args = {"--debug"};
  auto r = Args(ro);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[12], "dontAsk");
  // Absolute folders appear in rules with a second slash in front: "/p" becomes "//p". Only a
  // sample of the rules is checked, so the list can grow without touching this test.
  EXPECT_THAT(*r, IsSupersetOf({"Read(//home/u/.claude-work/**)", "Read(//p/**/.env*)",
                                "mcp__varnel__get_issue", "Read(~/.ssh/**)"}));
  EXPECT_THAT(*r, ::testing::Not(::testing::Contains("--debug")));
  EXPECT_THAT(*r, ::testing::Not(::testing::Contains(HasSubstr("rel/"))));  // a relative folder gets no rules
  auto settings = std::find(r->begin(), r->end(), "--settings");
  ASSERT_NE(settings, r->end());
  // The text is compared as written, so the order in which sessionSettings adds its keys matters.
  // No compaction keys appear because this session sets no compaction mode.
  EXPECT_EQ(
      *(settings + 1),
      R"({"permissions":{"blockReadsOutsideWorkingDirectories":true},"autoMemoryEnabled":false,"claudeMdExcludes":["**"]})");
  EXPECT_THAT(Strings(r->end() - 3, r->end()), ElementsAre("--strict-mcp-config", "--setting-sources", ""));
}

TEST(ArgFiles, MovesInlineValues) {
  // One list covers four cases: a prompt that always moves, inline JSON behind a space, a path
  // that stays, and a last flag without a value. The second --mcp-config creates no file, so it
  // doesn't clash with the first.
  const std::string dir = testing::MakeTempDir("files");
  auto got = ArgFiles({"--append-system-prompt", "be kind", "--mcp-config", " {\"mcpServers\":{}}",
                       "--settings", "/my/settings.json", "--mcp-config"},
                      dir);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(*got, ElementsAre("--append-system-prompt-file", dir + "/system-prompt.md", "--mcp-config",
                                dir + "/mcp.json", "--settings", "/my/settings.json", "--mcp-config"));
  EXPECT_EQ(testing::ReadFile(dir + "/system-prompt.md"), "be kind");
  // The leading space is still there: trimming decides whether to move the value but doesn't
  // change it.
  EXPECT_EQ(testing::ReadFile(dir + "/mcp.json"), " {\"mcpServers\":{}}");
  struct stat st;
  ASSERT_EQ(stat((dir + "/mcp.json").c_str(), &st), 0);
  // The mask leaves only the permission bits, as st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second move into the same folder refuses to overwrite.
  EXPECT_FALSE(ArgFiles({"--append-system-prompt", "again"}, dir));
}

TEST(Env, StripsAndSets) {
  // The lower-case name has to survive, since variable names are matched with their case.
  EnvList base = {"PATH=/bin", "ANTHROPIC_API_KEY=k", "CLAUDE_CONFIG_DIR=/old", "ANTHROPIC_BASE_URL=u",
                  "anthropic_api_key=lower"};
  EXPECT_THAT(Env(base, "/cfg"), ElementsAre("PATH=/bin", "anthropic_api_key=lower", "CLAUDE_CONFIG_DIR=/cfg",
                                             "CLAUDE_CODE_ENABLE_TODO_TOOLS=1"));
  // Without a config folder the inherited one stays, and a to-do setting already present is
  // neither changed nor added twice.
  EXPECT_THAT(Env({"CLAUDE_CONFIG_DIR=/old", "CLAUDE_CODE_ENABLE_TODO_TOOLS=0"}, ""),
              ElementsAre("CLAUDE_CONFIG_DIR=/old", "CLAUDE_CODE_ENABLE_TODO_TOOLS=0"));
  StartOptions guest = plain();
  guest.guest = true;
  guest.extra_env = {{"ANTHROPIC_API_KEY", "given"}};
  // The same variable comes from two sides: the inherited value is stripped, and the session's own
  // arrives afterwards. The guest switches come last.
  EXPECT_THAT(commandEnv({"ANTHROPIC_API_KEY=inherited"}, guest),
              ElementsAre("CLAUDE_CODE_ENABLE_TODO_TOOLS=1", "ANTHROPIC_API_KEY=given",
                          "CLAUDE_CODE_DISABLE_AUTO_MEMORY=1", "CLAUDE_CODE_DISABLE_CLAUDE_MDS=1"));
}

}  // namespace
}  // namespace varnel::agent::claude
