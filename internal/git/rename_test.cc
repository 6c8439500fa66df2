/*
 * Runs the rename against real repositories built in temporary folders. A Session supplies a
 * worktree on a temporary branch; the tests call the rename from inside that worktree and then ask
 * git itself where the branches and HEAD ended up. Refusals are checked by comparing a full
 * listing of refs taken before and after. The last test drives a prepared transaction directly,
 * with no rename on top.
 */
#include "internal/git/rename.h"

#include <gtest/gtest.h>

#include "internal/git/branches.h"
#include "internal/git/run.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;

// A repository with a session worktree on a temporary branch that carries
// a setting of its own.
struct Session {
  std::string repo = MakeRepo();
  // The worktree goes into a folder that does not exist yet inside the temporary one; git worktree
  // add creates it.
  std::string wt = MakeTempDir("wt") + "/session";
  explicit Session(const std::string& temp = "varnel/abcd1234") {
    // The description lives in the config under the branch's name, not in a ref, so a rename that
    // moved only refs would leave it behind.
    Sh(repo, "git worktree add --quiet -b " + temp + " '" + wt + "' && git config branch." + temp +
                 ".description 'the session'");
  }
  // Every branch with its commit, and the worktree's HEAD.
  std::string refs() {
    // Commit ids are listed too, so a branch that kept its name but moved would still show. HEAD
    // is read in the worktree because a linked worktree has a HEAD of its own.
    return Sh(repo, "git for-each-ref --format='%(refname) %(objectname)' refs/heads/") +
           Sh(wt, "git symbolic-ref HEAD");
  }
};

// Names the command in a transaction that ends in abort, so the probe writes no ref; git fails on
// a command it does not know.
bool gitHasSymrefUpdate() {
  const std::string repo = MakeRepo("probe");
  Output o = gitInput(bg(), repo, {}, "start\nsymref-update refs/probe refs/heads/main\nabort\n",
                      {"update-ref", "--no-deref", "--stdin"});
  return o.ok();
}

// Git 2.39 knows no symref-update: the rename takes the older path and ends
// with the branch moved, the worktree's HEAD on it and its settings along.
TEST(RenameBranch, MovesTheBranchAndTheWorktreesHead) {
  Session s;
  // Read before the rename, as the old name resolves to nothing afterwards.
  const std::string tip = trimSpace(Sh(s.repo, "git rev-parse varnel/abcd1234"));
  Result<std::string> got = renameBranch(bg(), s.wt, "varnel/abcd1234", "varnel/fix-login");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "varnel/fix-login");
  EXPECT_EQ(currentBranch(bg(), s.wt), "varnel/fix-login");
  EXPECT_EQ(trimSpace(Sh(s.repo, "git rev-parse varnel/fix-login")), tip);
  // Holds only for an answered false: a Result carrying an error equals neither true nor false.
  EXPECT_EQ(isCommit(bg(), s.repo, "refs/heads/varnel/abcd1234"), false);
  EXPECT_EQ(trimSpace(Sh(s.repo, "git config branch.varnel/fix-login.description")), "the session");
  // The main folder has its own HEAD, which the rename must leave alone.
  EXPECT_EQ(currentBranch(bg(), s.repo), "main");

  // A taken name gets "-2"; the same name renames nothing.
  Session t("varnel/t2");
  Sh(t.repo, "git branch wanted");
  EXPECT_EQ(renameBranch(bg(), t.wt, "varnel/t2", "wanted").value_or(""), "wanted-2");
  // Counts on the call above having left the worktree on wanted-2.
  EXPECT_EQ(renameBranch(bg(), t.wt, "wanted-2", "wanted-2").value_or(""), "wanted-2");
}

TEST(RenameBranch, BothPathsEndWithTheSameRefs) {
  // Two separate sessions, since a move uses up the temporary branch it starts from.
  Session older, newer;
  // In a linked worktree the common dir is the main repository's git folder, where the branches
  // live; the absolute form holds whatever folder git is started in.
  ASSERT_TRUE(
      moveBranchOlderGit(bg(), older.wt, "varnel/abcd1234", "named",
                         trimSpace(Sh(older.wt, "git rev-parse --path-format=absolute --git-common-dir"))));
  ASSERT_TRUE(moveBranch(bg(), newer.wt, "varnel/abcd1234", "named"));
  EXPECT_EQ(currentBranch(bg(), older.wt), "named");
  EXPECT_EQ(currentBranch(bg(), newer.wt), "named");
  // Names only: the repositories are created separately, so their commit ids need not agree.
  auto names = [](Session& s) { return Sh(s.repo, "git for-each-ref --format='%(refname)' refs/heads/"); };
  EXPECT_EQ(names(older), names(newer));
  EXPECT_EQ(names(older), "refs/heads/main\nrefs/heads/named\n");
  // Without symref-update the comparison above sets the older path against itself, which is worth
  // a note in the log but no failure.
  if (!gitHasSymrefUpdate()) GTEST_LOG_(INFO) << "this git has no symref-update: both ran the older path";
}

TEST(RenameBranch, RefusalsKeepTheName) {
  struct Case {
    std::string setup;  // in the worktree
    std::string wanted;
    std::string error;
    // True when the error must wrap kKeepsName. An invalid name is a bad request and no refusal,
    // so its case says false.
    bool refusal;
  } cases[] = {
      {"git config branch.varnel/abcd1234.remote origin", "x",
       "the branch keeps its name: varnel/abcd1234 was pushed", true},
      {"git update-ref refs/remotes/origin/varnel/abcd1234 HEAD", "x",
       "the branch keeps its name: varnel/abcd1234 was pushed", true},
      {"git switch --quiet -c other", "x",
       "the branch keeps its name: the worktree is not on varnel/abcd1234", true},
      {"true", "bad..name", "\"bad..name\" is not a branch name git accepts", false},
  };
  for (const Case& c : cases) {
    Session s;
    Sh(s.wt, c.setup);
    // Taken after the setup, which may itself add a branch or switch HEAD, as the third case does.
    const std::string before = s.refs();
    Result<std::string> got = renameBranch(bg(), s.wt, "varnel/abcd1234", c.wanted);
    ASSERT_FALSE(got) << c.setup;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(Is(got.error(), kKeepsName), c.refusal) << c.setup;
    EXPECT_EQ(s.refs(), before) << c.setup;
  }

  // The repository's main folder on the branch itself.
  const std::string repo = MakeRepo();
  Sh(repo, "git switch --quiet -c varnel/main-too");
  // Calls moveBranch itself, so the refusal is shown to come from there and not from a check in
  // renameBranch.
  Status moved = moveBranch(bg(), repo, "varnel/main-too", "y");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "the branch keeps its name: the repository's main folder is on varnel/main-too too");
}

TEST(RefTx, AFailedPrepareNamesUpdateRefWithGitsWords) {
  const std::string repo = MakeRepo();
  // create demands that the ref does not exist yet. main does, so git gives up before the
  // transaction is ever handed out.
  Result<std::unique_ptr<RefTx>> tx = prepareRefs(bg(), repo, "", {"create refs/heads/main HEAD"});
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().message().starts_with("git update-ref --no-deref --stdin: "))
      << tx.error().message();
  EXPECT_NE(tx.error().message().find("fatal:"), std::string::npos) << tx.error().message();
  // An aborted transaction changes nothing.
  Result<std::unique_ptr<RefTx>> ok = prepareRefs(bg(), repo, "", {"delete refs/heads/main"});
  ASSERT_TRUE(ok) << ok.error().message();
  // A prepared delete has only locked the ref; the branch would go at commit, which never comes
  // here.
  ASSERT_TRUE((*ok)->end("abort"));
  EXPECT_EQ(isCommit(bg(), repo, "refs/heads/main"), true);
}

}  // namespace
}  // namespace varnel::git
