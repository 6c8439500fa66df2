// The small Claude runs and the plan client that New fills in.
#include <gtest/gtest.h>

#include "internal/agent/claude/claude.h"
#include "internal/runner/runner.h"

namespace varnel::runner {
namespace {

TEST(Runner, FillsTheSmallClaudeRunsOnlyWithItsOwnAgents) {
  auto own = Runner::New(Options{});
  EXPECT_TRUE(own->options().Namer);
  EXPECT_TRUE(own->options().CommitWriter);
  EXPECT_TRUE(own->options().SideAsker);

  Options given;
  given.Agents["claude"] = std::make_shared<agent::claude::Runner>();
  auto theirs = Runner::New(std::move(given));
  EXPECT_FALSE(theirs->options().Namer);
  EXPECT_FALSE(theirs->options().CommitWriter);
  EXPECT_FALSE(theirs->options().SideAsker);
}

TEST(Runner, WithLimitsOffBankedResetsAreLeftToTheApp) {
  Options o;
  o.ReadLimits = false;
  auto r = Runner::New(std::move(o));
  ASSERT_TRUE(r->options().ClaudeAPI);
  const agent::claude::Login login = agent::claude::LoginOf(EnvList{"HOME=/nowhere"}, "");
  auto grants = r->options().ClaudeAPI->ResetGrants(Context::Background(), login);
  ASSERT_FALSE(grants);
  EXPECT_EQ(grants.error().message(), "Banked resets are read by the Varnel app on the device.");
  EXPECT_TRUE(Is(grants.error(), kErrResetsOnDevice));
  auto reset = r->options().ClaudeAPI->Reset(Context::Background(), login, "g1", "req-1");
  ASSERT_FALSE(reset);
  EXPECT_TRUE(Is(reset.error(), kErrResetsOnDevice));

  // A client of the caller's own stays, and with limits on none is made.
  Options mine;
  auto api = std::make_shared<agent::claude::PlanAPI>();
  mine.ClaudeAPI = api;
  EXPECT_EQ(Runner::New(std::move(mine))->options().ClaudeAPI, api);
  Options on;
  on.ReadLimits = true;
  EXPECT_FALSE(Runner::New(std::move(on))->options().ClaudeAPI);
}

}  // namespace
}  // namespace varnel::runner
