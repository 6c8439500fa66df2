// The real Claude Code from npm, offline and without an account: it must
// take the adapter's argument lists and answer the initialize request in a
// form the adapter reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/agent/claude/claude.h"
#include "testing/support.h"

namespace varnel::agent::claude {
namespace {

// An empty result means there is no executable at that path, and the test below then skips itself.
std::string realClaude() {
  const std::string path = testing::NodeModules() + "/@anthropic-ai/claude-code/bin/claude.exe";
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Runs the whole path through Runner for each kind of session: start, one message, then events
// until the queue ends. It passes without an account because it checks the capabilities and the
// clean order of events, not the reply.
TEST(RealClaude, TakesTheArgumentListsAndAnswersInitialize) {
  const std::string program = realClaude();
  if (program.empty()) {
    GTEST_SKIP()
        << "@anthropic-ai/claude-code is not installed (make npm could not fetch it), so the real Claude "
           "Code cannot be checked";
  }
  struct Case {
    const char* name;
    bool guest, read_only;
  } cases[] = {{"ordinary", false, false}, {"read-only", false, true}, {"guest", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = testing::MakeTempDir("work");
    EnvList env = Environ();
    // As root Claude Code refuses to skip permissions outside a sandbox;
    // offline it must not wait on updates or reports.
    env.insert(env.end(),
               {"IS_SANDBOX=1", "DISABLE_AUTOUPDATER=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"});
    // Each case has its own session id and work folder, so the three runs do not share a session.
    StartOptions o{.guest = c.guest,
                   .dir = work,
                   .session_id = "0b4c9a3e-5f1d-4e2a-9c7b-" + std::string(c.guest       ? "000000000001"
                                                                          : c.read_only ? "000000000002"
                                                                                        : "000000000003"),
                   .model = c.guest ? "" : "opus",
                   .mode = c.read_only ? "plan" : "ask",
                   .config_dir = testing::TestRoot() + "/home/.claude",
                   .binary = program,
                   .env = env,
                   .add_dirs = {work},
                   .append_system_prompt = "Answer briefly.",
                   .mcp_config = R"({"mcpServers":{}})",
                   .auto_compact = {.mode = "off"},
                   .read_only = c.read_only};
    Runner runner;
    auto started = runner.Start(Context::Background(), o);
    ASSERT_TRUE(started) << started.error().message();
    std::unique_ptr<Session> s = std::move(*started);
    ASSERT_TRUE(s->Send(Context::Background(), "hello"));
    // The session sends this event once, after it has seen both the initialize answer and the init
    // line.
    std::optional<Capabilities> caps;
    std::vector<Event> all;
    // One limit of 60 seconds for all events of a case, not for each Pop.
    ScopedContext ctx(WithTimeout(Context::Background(), seconds(60)));
    for (;;) {
      auto e = s->Events()->Pop(ctx);
      // The only way out of the loop: the queue was closed after "exited", or the time ran out.
      if (!e) break;
      all.push_back(*e);
      if (e->kind == kKindCapabilities) caps = e->capabilities;
      // Close waits until the reader has finished, so later Pops hand out what is still queued,
      // "exited" included, and then fail.
      if (e->kind == kKindTurnDone) (void)s->Close();
    }
    ASSERT_TRUE(caps) << "no capabilities; last event "
                      << (all.empty() ? "none" : all.back().kind + ": " + all.back().text);
    EXPECT_FALSE(caps->models.empty());
    if (!c.guest) {
      EXPECT_FALSE(caps->commands.empty());
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().kind, "exited");
    // Together with the check above, this shows that "exited" comes once and that nothing follows
    // it.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Event& e) { return e.kind == kKindExited; }), 1);
    // When the child fails, this text includes its error output, where a refused argument would
    // show up.
    EXPECT_THAT(all.back().text, ::testing::Not(::testing::HasSubstr("unknown option")));
    // A second Close must still succeed; it finds the session marked as closed and returns at
    // once.
    ASSERT_TRUE(s->Close());
  }
}

}  // namespace
}  // namespace varnel::agent::claude
