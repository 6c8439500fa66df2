// The runner drives Claude Code on its own when it is given no agents.
#include <gtest/gtest.h>

#include "internal/runner/runner.h"

namespace varnel::runner {
namespace {

TEST(Runner, RegistersClaudeWhenGivenNoAgents) {
  auto r = Runner::New(Options{});
  const auto& agents = r->options().Agents;
  auto it = agents.find("claude");
  ASSERT_NE(it, agents.end());
  auto* steers = it->second->abilities().steer_runner;
  ASSERT_NE(steers, nullptr);
  EXPECT_TRUE(steers->Steers());
  // Codex is there too, and announces no steering.
  auto codex = agents.find("codex");
  ASSERT_NE(codex, agents.end());
  EXPECT_EQ(codex->second->abilities().steer_runner, nullptr);
}

}  // namespace
}  // namespace varnel::runner
