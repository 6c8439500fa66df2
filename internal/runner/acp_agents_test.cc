#include <gtest/gtest.h>

#include "internal/link/provider.h"
#include "internal/runner/runner.h"

namespace varnel::runner {
namespace {

// Without agents of its own choosing, the runner drives the ACP agents too.
TEST(Runner, RegistersTheACPAdaptersWhenGivenNoAgents) {
  auto r = Runner::New(Options{});
  const auto& agents = r->options().Agents;
  ASSERT_TRUE(agents.contains("gemini"));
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

}  // namespace
}  // namespace varnel::runner
