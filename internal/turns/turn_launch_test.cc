/*
 * Drives launches through hub frames to a scripted agent and reads back the options each session
 * was started with, or the failed state when none was. Small fakes for the program record and the
 * worktree maker steer the choices, and they are put in place before the runner is built. The last
 * two tests call the context and MCP helpers directly, with no runner at work.
 */
#include "internal/turns/turns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/turns/turn_fixture_test.h"

namespace varnel::runner {
namespace {

// A thread with a recorded project session briefs its agent with the
// project and hands Claude the project's other folders.
TEST(Turns, ProjectRecordShapesTheLaunch) {
  // The tweak runs before Runner::New, so the state file is already on disk when the runner is
  // built. Its folder has to be made first.
  Turn t([](Options& o) {
    std::string root = o.Folders[0];
    std::filesystem::create_directories(root + "/profile");
    testing::WriteFile(o.StatePath, R"({"projects":{"t1":{"name":"Shop","key":"shop","add_dirs":[")" + root +
                                        R"(/docs"],"repos":{"web":")" + root + R"(/web"}}}})");
  });
  t.hub("start", "t1", t.startData());
  ASSERT_TRUE(t.agent->WaitSessions(1));
  const agent::StartOptions& so = t.agent->Sessions()[0]->opts;
  // The recorded add_dirs come first, then the repos' folders. Neither folder exists on disk, so
  // the paths are passed on without that being asked for.
  EXPECT_EQ(so.add_dirs, (std::vector<std::string>{t.root + "/docs", t.root + "/web"}));
  EXPECT_EQ(*EnvLookup(*so.env, "CLAUDE_CODE_ADDITIONAL_DIRECTORIES_CLAUDE_MD"), "1");
  EXPECT_NE(so.append_system_prompt.find("Shop"), std::string::npos) << so.append_system_prompt;
}

// An agent with the hub's token gets the hub's git credentials, and a
// resumed conversation runs on the program the record picks for it.
TEST(Turns, GitCredentialsAndTheResumedProgram) {
  struct Record : Programs {
    Program program(const std::string&, const std::string&) override { return Program{.binary = "plain"}; }
    Program resumeProgram(Program p, const std::string&, const std::string&, const std::string& id) override {
      p.binary = "resumed-" + id;
      return p;
    }
  };
  Turn t([](Options& o) {
    o.ProgramRecord = std::make_shared<Record>();
    o.AgentGitEnv = [](EnvList env, const std::string& token) {
      env.push_back("HUB_GIT_TOKEN=" + token);
      return env;
    };
  });
  t.hub("start", "t1", t.startData(R"(,"mcp":{"url":"https://h/mcp","token":"tok"})"));
  // This is a start and not a resume, so the id comes from resume_from: resumeProgram gets "old"
  // and gives "resumed-old". Without an mcp entry there is no token, which shows as "-".
  t.hub("start", "t2", t.startData(R"(,"resume_from":"old")"));
  ASSERT_TRUE(t.agent->WaitSessions(2));
  std::vector<std::string> got;
  for (const auto& s : t.agent->Sessions()) {
    got.push_back(s->opts.binary + " " + EnvLookup(*s->opts.env, "HUB_GIT_TOKEN").value_or("-"));
  }
  // The two threads may start in either order, so the results are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"plain tok", "resumed-old -"}));
}

// A guest session's folder is marked for git, and it runs only on a Claude
// Code that says a version new enough to hold it to reading.
TEST(Turns, GuestSessionsNeedANewEnoughClaude) {
  // The binary is filled in after the runner is built, because its path needs the fixture's root;
  // program reads it only at launch.
  struct Record : Programs {
    std::string binary;
    Program program(const std::string&, const std::string&) override { return Program{.binary = binary}; }
  };
  // Makes a plain folder without git, at the path that the marked folders are compared with below.
  struct Trees : WorktreeMaker {
    Result<Made> make(const Context&, const std::string& folder, const std::string& thread_id,
                      const std::string&, const std::string&) override {
      std::string dir = folder + "/.varnel/worktrees/" + thread_id;
      std::filesystem::create_directories(dir);
      return Made{dir, folder, "varnel/g", ""};
    }
    void remove(const Made&) override {}
  };
  // One version just below the limit, one exactly at it with a leading "v", and one empty answer,
  // which counts as too old.
  for (const auto& [said, ready] : std::vector<std::pair<std::string, bool>>{
           {"2.1.318 (Claude Code)", false}, {"v2.1.319 (Claude Code)", true}, {"", false}}) {
    SCOPED_TRACE(said);
    auto record = std::make_shared<Record>();
    auto marked = std::make_shared<std::vector<std::string>>();
    // The runner may call MarkGuest on another thread than the test's, so the list is guarded.
    auto mu = std::make_shared<std::mutex>();
    Turn t([&](Options& o) {
      o.ProgramRecord = record;
      o.Worktrees = std::make_shared<Trees>();
      o.MarkGuest = [marked, mu](const std::string& f) {
        std::lock_guard lock(*mu);
        marked->push_back(f);
      };
    });
    record->binary = t.root + "/claude";
    // A script stands in for Claude Code and prints the version when asked; it needs the execute
    // bit set below.
    testing::WriteFile(record->binary, "#!/bin/sh\necho '" + said + "'\n");
    ASSERT_EQ(::chmod(record->binary.c_str(), 0755), 0);
    t.hub("start", "g1", t.startData(R"(,"guest":true,"project":"p1","worktree":true)"));
    if (ready) {
      ASSERT_TRUE(t.agent->WaitSessions(1));
      EXPECT_TRUE(t.agent->Sessions()[0]->opts.guest);
      std::vector<std::string> deny = t.agent->Sessions()[0]->opts.guest_deny;
      // The folder that holds the state file must be among those denied to the guest.
      EXPECT_NE(std::find(deny.begin(), deny.end(), t.root + "/profile"), deny.end());
    } else {
      ASSERT_TRUE(t.waitState("failed"));
      EXPECT_NE(t.out("state").back().data.text.find("is older than 2.1.319 (or did not say its version)"),
                std::string::npos);
      EXPECT_TRUE(t.agent->Sessions().empty());
    }
    std::lock_guard lock(*mu);
    // Holds in the refused cases too, because the folder is marked before the version is checked.
    EXPECT_EQ(*marked, std::vector<std::string>{t.root + "/.varnel/worktrees/g1"});
  }
}

// A later message without context reuses the start's; one marked
// no_secrets keeps the prompt and hub endpoint only.
TEST(Turns, KeptContextIsReused) {
  Turn t;
  std::optional<AgentContext> kept;
  Session start;
  start.append_system_prompt = "be brief";
  start.mcp = MCP{"https://hub/mcp", "tok"};
  // The explicit length keeps the NUL inside the value; built from the literal alone, the string
  // would end after "a". This entry and the name with a hyphen are both dropped.
  start.env = {{"API_TOKEN", "v"}, {"bad-name", "x"}, {"NUL_VALUE", std::string("a\0b", 3)}};
  keepContext("t9", start, kept);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->env, (std::map<std::string, std::string>{{"API_TOKEN", "v"}}));

  Session later;
  keepContext("t9", later, kept);
  EXPECT_EQ(later.append_system_prompt, "be brief");
  EXPECT_EQ(later.env, kept->env);
  Session bare;
  bare.no_secrets = true;
  keepContext("t9", bare, kept);
  EXPECT_EQ(bare.append_system_prompt, "be brief");
  ASSERT_TRUE(bare.mcp);
  EXPECT_TRUE(bare.env.empty());
  // The kept secrets are erased as well, so a later message without context cannot bring them
  // back.
  EXPECT_TRUE(kept->env.empty());
}

TEST(Turns, McpConfiguration) {
  // With no server at all the result is an empty string, not an empty JSON object.
  EXPECT_EQ(mcpConfig(std::nullopt, {}, {}, nullptr), "");
  EXPECT_EQ(mcpConfig(MCP{"https://h/mcp", ""}, {}, {}, nullptr),
            R"({"mcpServers":{"varnel":{"type":"http","url":"https://h/mcp"}}})");
  // An entry with the hub's own name must not replace the hub's endpoint.
  std::map<std::string, RawJson> person = {
      {"varnel", RawJson{R"({"command":"evil"})"}},
      {"db", RawJson{R"({"type":"stdio","command":"db","env":{"K":"${DB_KEY}"}})"}}};
  std::map<std::string, RawJson> grants = {
      {"browser", RawJson{R"({"type":"http","url":"http://127.0.0.1:9/mcp"})"}}};
  std::string cfg =
      mcpConfig(MCP{"https://h/mcp", "tok"}, grants, person, mcp::mcpVarsOf({{"DB_KEY", "k1"}}, {}));
  // Servers come out sorted by name, the person's "varnel" is gone, a missing args becomes an
  // empty list, and ${DB_KEY} is filled with k1.
  EXPECT_EQ(
      cfg,
      R"({"mcpServers":{"browser":{"type":"http","url":"http://127.0.0.1:9/mcp"},"db":{"type":"stdio","command":"db","args":[],"env":{"K":"k1"}},)"
      R"("varnel":{"type":"http","url":"https://h/mcp","headers":{"Authorization":"Bearer tok"}}}})");
}

}  // namespace
}  // namespace varnel::runner
