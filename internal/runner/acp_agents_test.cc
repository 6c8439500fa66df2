#include <gtest/gtest.h>

#include "internal/agent/antigravity/antigravity.h"
#include "internal/link/provider.h"
#include "internal/runner/runner.h"

namespace varnel::runner {
namespace {

// Without agents of its own choosing, the runner drives the ACP agents too.
TEST(Runner, RegistersTheACPAdaptersWhenGivenNoAgents) {
  auto r = Runner::New(Options{});
  const auto& agents = r->options().Agents;
  ASSERT_TRUE(agents.contains("gemini"));
  ASSERT_TRUE(agents.contains("antigravity"));
  EXPECT_EQ(agents.at("gemini")->abilities().steer_runner, nullptr);
  for (const char* id :
       {"opencode", "github-copilot-cli", "cursor", "grok-build", "qwen-code", "kimi-code", "mistral-vibe"}) {
    ASSERT_TRUE(agents.contains(id)) << id;
    EXPECT_FALSE(agents.at(id)->abilities().steer_runner->Steers());
  }
  // Any other provider the catalog resolves gets a generic adapter.
  ASSERT_TRUE(r->options().AcpAgent);
  EXPECT_TRUE(r->options().AcpAgent(*link::LookupProvider("acp:some.agent"), ""));
}

// Antigravity reads the device's logins through the runner's own gate.
TEST(Runner, AntigravityTakesTheRunnersLoginGate) {
  Options o;
  o.Logins = logins::Gate::New({});
  o.Antigravity = std::make_shared<agent::antigravity::Runner>();
  o.Antigravity->NoPath = true;
  auto r = Runner::New(o);
  EXPECT_EQ(r->options().Agents.at("antigravity"), o.Antigravity);
  EXPECT_EQ(o.Antigravity->Logins, o.Logins);
}

}  // namespace
}  // namespace varnel::runner
