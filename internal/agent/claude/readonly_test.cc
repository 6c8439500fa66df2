/*
 * Checks the rule matcher, the read-only arguments and environment, the guest settings and the
 * path helpers, all on plain values without starting a process. The expected counts and positions
 * depend on the lists in readonly.cc, so adding an entry there means changing the numbers here.
 * Home is a made-up "/home/u", and no folder named in a case has to exist.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/claude/claude.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace varnel::agent::claude {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The cases come in near pairs that differ at one boundary, such as "/data/x" against "/database",
// or ".ssh" against ".sshx". The last one puts four unusable rules together to show that each is
// skipped.
TEST(DeniedBy, Rules) {
  struct Case {
    std::vector<std::string> rules;
    std::string path;
    bool want;
  } cases[] = {
      {HomeDeny, "/home/u/.ssh/config", true},
      {HomeDeny, "/home/u/.sshx/config", false},
      {HomeDeny, "/home/u/./.aws/../.aws/credentials", true},
      {HomeDeny, "/home/u/.claude.json", true},
      {HomeDeny, "/home/u/Library/Application Support/Varnel/x", true},
      {HomeDeny, "/home/u/code/a.txt", false},
      {{"Read(//data/**)"}, "/data", true},
      {{"Read(//data/**)"}, "/data/x", true},
      {{"Read(//data/**)"}, "/database", false},
      {{"Read(//p/**/.env*)"}, "/p/a/b/.env.local", true},
      {{"Read(//p/**/.env*)"}, "/p/a/.envrc/file", false},
      {{"Read(//p/**/.sessions/**)"}, "/p/x/.sessions/y/z", true},
      {{"Read(//p/**/.git/config)"}, "/p/sub/.git/config", true},
      {{"Read(//p/**/*.pem)"}, "/q/a.pem", false},
      {{"Read(//p/[a-c]*)"}, "/p/beta", true},
      {{"Read(//p/[a-c]*)"}, "/p/delta", false},
      {{"Read(//p/[a-)"}, "/p/a", false},  // malformed: matches nothing
      {{"Read(relative/**)", "Bash(rm)", "Read()", "Read(//x"}, "/x", false},
  };
  // The failure text prints the first rule, so each case needs at least one.
  for (const auto& c : cases)
    EXPECT_EQ(DeniedBy(c.rules, c.path, "/home/u"), c.want) << c.path << " " << c.rules[0];
}

TEST(ReadOnlyArgs, RulesAndRefusals) {
  // Three kinds of folder: a plain one, a relative one that adds no rules, and one with spaces and
  // a trailing slash that must come out as "//q".
  auto a = ReadOnlyArgs("/home/u/.claude-2", {"/p", "rel/dir", " /q/ "});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_THAT(std::vector<std::string>(a->begin(), a->begin() + 4),
              ElementsAre("--tools", "Read,Grep,Glob", "--allowedTools", "mcp__varnel__whoami"));
  EXPECT_THAT(*a, Contains("mcp__varnel__file_info"));
  EXPECT_THAT(*a, Contains("Read(//home/u/.claude-2/**)"));
  EXPECT_THAT(*a, Contains("Read(//p/**/.git/config)"));
  EXPECT_THAT(*a, Contains("Read(//q/**/.env*)"));
  EXPECT_THAT(*a, Not(Contains(::testing::HasSubstr("rel/dir"))));
  // Three leading arguments, ten hub tools, the deny flag, thirteen home rules, one for the config
  // folder, fourteen secret patterns for each of the two absolute folders, and three closing
  // arguments: 59 in all.
  EXPECT_EQ(a->size(), 3 + 10 + 1 + 13 + 1 + 14 * 2 + 3);
  EXPECT_THAT(std::vector<std::string>(a->end() - 3, a->end()),
              ElementsAre("--strict-mcp-config", "--setting-sources", ""));
  // The config folder is empty here, so the refusal can only come from the folder under test.
  for (const char* bad : {"/p,q", "/p/(x)", "/p/*", "/a\nb", "/p/\\x", "/p/!x"}) {
    EXPECT_EQ(
        ErrText(ReadOnlyArgs("", {bad})),
        "the folder " + Quote(bad) +
            " has a character Varnel cannot write into a read rule; rename it to start the issue assistant there")
        << bad;
  }
  EXPECT_FALSE(ReadOnlyArgs("/home/u/[cfg]", {}));
}

TEST(ReadOnlyEnv, KeepsOnlyTheSignInVariables) {
  // The inherited "=0" must be gone, not just followed by "=1", and GITHUB_TOKEN must not get
  // through from the extras.
  auto env = ReadOnlyEnv({"PATH=/bin", "NODE_OPTIONS=--require x", "CLAUDE_CODE_DISABLE_CLAUDE_MDS=0"},
                         {{"ANTHROPIC_API_KEY", "k"}, {"GITHUB_TOKEN", "t"}, {"HTTPS_PROXY", "p"}});
  EXPECT_THAT(env, ElementsAre("PATH=/bin", "ANTHROPIC_API_KEY=k", "HTTPS_PROXY=p",
                               "CLAUDE_CODE_DISABLE_CLAUDE_MDS=1"));
}

TEST(GuestSettings, RulesFollowTheWorkingFolder) {
  StartOptions o{.guest = true, .guest_deny = {"/srv/secret", ""}, .dir = "/home/u/proj"};
  auto s = withGuestSettings(boost::json::object{{"autoCompactEnabled", false}}, o);
  ASSERT_TRUE(s) << s.error().message();
  const auto& perms = s->at("permissions").as_object();
  EXPECT_EQ(WriteJson(perms.at("allow")), R"j(["Read(//home/u/proj/**)","mcp__varnel__*"])j");
  const auto& deny = perms.at("deny").as_array();
  // Seventeen home folders, fifteen home files, and two rules for each of eight paths: the seven
  // system paths and "/srv/secret". The empty entry in guest_deny adds nothing.
  EXPECT_EQ(deny.size(), 17u + 15u + 8u * 2u);
  EXPECT_EQ(deny[0], "Read(~/.ssh/**)");
  // Folder rules take positions 0 to 16, so the first file rule is at 17.
  EXPECT_EQ(deny[17], "Read(~/.claude.json)");
  EXPECT_THAT(
      WriteJson(perms.at("deny")),
      ::testing::HasSubstr(
          R"j("Read(//Library)","Read(//Library/**)","Read(//srv/secret)","Read(//srv/secret/**)"])j"));
  EXPECT_EQ(s->at("autoCompactEnabled"), false);
  EXPECT_EQ(s->at("disableAllHooks"), true);
  EXPECT_EQ(s->at("claudeMdExcludes").as_array().size(), 6u);

  // Working inside /Library leaves out the rules that would fence it off.
  o.dir = "/Library/work";
  auto lib = withGuestSettings(std::nullopt, o);
  ASSERT_TRUE(lib);
  EXPECT_THAT(WriteJson(lib->at("permissions").at("deny")), Not(::testing::HasSubstr("//Library")));

  o.dir.clear();
  auto none = withGuestSettings(std::nullopt, o);
  ASSERT_TRUE(none);
  EXPECT_EQ(WriteJson(none->at("permissions").at("allow")), R"(["mcp__varnel__*"])");
}

TEST(GuestSettings, FolderNamesCannotWidenOrBreakRules) {
  // A working folder named with a pattern character would allow reading
  // every sibling; a denied path with one would no longer deny itself.
  for (StartOptions o :
       {StartOptions{.guest = true, .dir = "/home/u/*"}, StartOptions{.guest = true, .dir = "/p/a,b"},
        StartOptions{.guest = true, .guest_deny = {"/srv/(x)"}, .dir = "/home/u/proj"}}) {
    // In the third case the working folder is fine and only the denied path is bad, so both
    // sources of paths are covered.
    auto s = withGuestSettings(std::nullopt, o);
    ASSERT_FALSE(s) << o.dir;
    EXPECT_THAT(s.error().message(), ::testing::HasSubstr("rename it to start a guest session there"));
  }
  // The same refusal has to reach the caller through Args, which session::start calls before it
  // makes a folder or a process.
  StartOptions args{.guest = true, .dir = "/home/u/[x]", .session_id = "s", .mode = "ask"};
  EXPECT_FALSE(Args(args));
}

TEST(Paths, CleanAndCover) {
  // Covers a doubled slash, a ".", a ".." that removes "c", and a trailing slash in one path.
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  EXPECT_EQ(absRule("/data/"), "//data");
  EXPECT_TRUE(coversDir("/Library", "/Library/work"));
  EXPECT_TRUE(coversDir("/p", "/p"));
  EXPECT_FALSE(coversDir("/p", "/pq"));
  EXPECT_FALSE(coversDir("/p", ""));
  EXPECT_FALSE(coversDir("/p", "rel"));
  EXPECT_TRUE(coversDir("/", "/x"));
}

}  // namespace
}  // namespace varnel::agent::claude
