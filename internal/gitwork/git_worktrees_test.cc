#include "internal/gitwork/git_worktrees.h"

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

// A runner with the folder allowed, sent a start that wants a worktree of
// it.
std::unique_ptr<Runner> startInWorktree(const std::string& folder,
                                        const std::shared_ptr<testing::ScriptedAgent>& agent) {
  Options o;
  o.UserID = "u1";
  o.Name = "Test Mac";
  o.Log = Logger::Memory();
  o.Folders = {folder};
  o.Agents = {{"claude", agent}};
  o.Worktrees = GitWorktrees();
  auto r = Runner::New(std::move(o));
  const std::string start =
      R"({"turn":"a","provider":"claude","mode":"auto","session_id":"s1","text":"hello",)"
      R"("worktree":true,"branch":"feature","folder":")" +
      folder + "\"}";
  r->handle(Context::Background(), Frame{"start", "", "th-1", "u1", RawJson{start}});
  return r;
}

// A start that asks for a worktree runs its agent in one of its own, made by
// real git on a branch of its own, and a stopped start leaves no trace.
TEST(GitWorktrees, AStartRunsInAWorktreeOfItsOwnAndAnUndoLeavesNone) {
  const std::string repo = std::filesystem::canonical(MakeRepo()).string();
  auto agent = std::make_shared<testing::ScriptedAgent>();
  auto r = startInWorktree(repo, agent);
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

// A worktree asked for in a folder that no repository holds is refused for
// that reason, not for a repository without commits.
TEST(GitWorktrees, AStartOutsideAnyRepositorySaysSo) {
  const std::string plain = std::filesystem::canonical(testing::MakeTempDir("plain")).string();
  auto agent = std::make_shared<testing::ScriptedAgent>();
  auto r = startInWorktree(plain, agent);
  std::string failed;
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (const Frame& f : r->outbox().frames()) {
      Result<State> s = DecodeJson<State>(f.data.text);
      if (f.type == "state" && s && s->state == "failed") failed = s->text;
    }
    return !failed.empty();
  }));
  EXPECT_TRUE(
      failed.starts_with("This folder is not in a git repository, so no worktree can be made. Start the "
                         "thread in the folder itself, or run `git init` there."))
      << failed;
  EXPECT_TRUE(agent->Sessions().empty());
}

}  // namespace
}  // namespace varnel::runner
