#include "internal/runner/git_worktrees.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/runner/runner.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using testing::MakeRepo;
using testing::Sh;

// A start that asks for a worktree runs its agent in one of its own, made by
// real git on a branch of its own, and a stopped start leaves no trace.
TEST(GitWorktrees, AStartRunsInAWorktreeOfItsOwnAndAnUndoLeavesNone) {
  const std::string repo = std::filesystem::canonical(MakeRepo()).string();
  auto agent = std::make_shared<testing::ScriptedAgent>();
  Options o;
  o.UserID = "u1";
  o.Name = "Test Mac";
  o.Log = Logger::Memory();
  o.Folders = {repo};
  o.Agents = {{"claude", agent}};
  o.Worktrees = GitWorktrees();
  auto r = Runner::New(std::move(o));
  const std::string start =
      R"({"turn":"a","provider":"claude","mode":"auto","session_id":"s1","text":"hello",)"
      R"("worktree":true,"branch":"feature","folder":")" +
      repo + "\"}";
  r->handle(Context::Background(), Frame{"start", "", "th-1", "u1", RawJson{start}});
  ASSERT_TRUE(agent->WaitSessions(1));
  const std::string dir = agent->Sessions()[0]->opts.dir;
  EXPECT_EQ(dir, repo + "/.varnel/worktrees/th-1");
  EXPECT_TRUE(std::filesystem::exists(dir + "/README"));
  EXPECT_EQ(Sh(dir, "git rev-parse --abbrev-ref HEAD"), "feature\n");
  EXPECT_EQ(Sh(repo, "git rev-parse --abbrev-ref HEAD"), "main\n");  // the person's checkout stays

  // The undo removes the worktree and its branch again.
  auto maker = GitWorktrees();
  auto made = maker->make(Context::Background(), repo, "th-2", "feature", "");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->branch, "feature-2");
  EXPECT_EQ(maker->branchOf(made->dir), "feature-2");
  maker->remove(*made);
  EXPECT_FALSE(std::filesystem::exists(repo + "/.varnel/worktrees/th-2"));
  EXPECT_EQ(Sh(repo, "git branch --list feature-2"), "");
}

}  // namespace
}  // namespace varnel::runner
