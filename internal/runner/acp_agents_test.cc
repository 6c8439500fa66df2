#include <gtest/gtest.h>

#include "internal/runner/runner.h"

namespace varnel::runner {
namespace {

// Without agents of its own choosing, the runner drives the ACP agents too.
TEST(Runner, RegistersTheACPAdaptersWhenGivenNoAgents) {
  auto r = Runner::New(Options{});
  const auto& agents = r->options().Agents;
  ASSERT_TRUE(agents.contains("gemini"));
  EXPECT_EQ(agents.at("gemini")->abilities().steer_runner, nullptr);
}

}  // namespace
}  // namespace varnel::runner
