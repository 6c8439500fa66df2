/*
 * Checks the review answers against small repositories built with shell commands, comparing file
 * lists, diff text and the exact sentences people see on refusal. Later steps in a test often
 * build on the repository state left by earlier ones, so their order matters. Where no restore
 * points are involved, the wait function is passed empty.
 */
#include "internal/git/review.h"

#include <gtest/gtest.h>

#include "internal/git/points.h"
#include "internal/git/run.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;

// Gives an empty string on success, so comparing it with an expected sentence also fails when the
// call unexpectedly worked.
std::string errorOf(const Result<Diff>& d) { return d ? "" : d.error().message(); }

// Joins path and status, as in "README added", so one comparison covers names, statuses and order.
std::vector<std::string> paths(const std::vector<ChangedFile>& files) {
  std::vector<std::string> out;
  for (const ChangedFile& f : files) out.push_back(f.path + " " + f.status);
  return out;
}

TEST(ReviewDiff, SpansByCommitAndBranchAndTheirRefusals) {
  const std::string repo = MakeRepo();
  // Read before the work branch exists, so it names the repository's first commit.
  const std::string root = trimSpace(Sh(repo, "git rev-parse HEAD"));
  // Sets up three kinds of change at once: a committed file, an uncommitted edit that differs only
  // in leading spaces, and an untracked file.
  Sh(repo,
     "git checkout -qb work && echo two > two && git add two && git commit -qm two && echo '  hello' > README"
     " && echo new > untracked");
  Result<Diff> c = reviewDiff(bg(), repo, "t", Review{.source = "commit", .commit = root}, {});
  ASSERT_TRUE(c) << errorOf(c);
  // The first commit has no parent and is compared with the empty tree, so README counts as added,
  // not modified.
  EXPECT_EQ(paths(c->files), std::vector<std::string>{"README added"});
  // The branch is the one checked out now, even though the commit was made on main.
  EXPECT_EQ(c->branch, "work");
  EXPECT_EQ(c->scope, "commit");

  Result<Diff> b = reviewDiff(bg(), repo, "t", Review{.source = "branch"}, {});
  ASSERT_TRUE(b) << errorOf(b);
  // There is no origin here, so the origin candidates fail and the local main is taken.
  EXPECT_EQ(b->against, "main");
  // Committed, edited and untracked files appear together because a branch span ends at a snapshot
  // of the working copy.
  EXPECT_EQ(paths(b->files), (std::vector<std::string>{"README modified", "two added", "untracked added"}));
  EXPECT_NE(b->diff.find("+two"), std::string::npos);

  // Shows that the line is there by default, so its absence below is the work of ignore_space.
  EXPECT_NE(b->diff.find("+  hello"), std::string::npos);
  Result<Diff> quiet = reviewDiff(bg(), repo, "t", Review{.source = "branch", .ignore_space = true}, {});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->diff.find("+  hello"), std::string::npos);
  Result<Diff> names = reviewDiff(bg(), repo, "t", Review{.source = "branch", .names_only = true}, {});
  ASSERT_TRUE(names);
  // names_only drops the text but must leave the file list as it was.
  EXPECT_EQ(names->files, b->files);
  EXPECT_EQ(names->diff, "");

  struct Case {
    Review review;
    std::string error;
  };
  // Some cases share a sentence but fail at different steps. "HEAD" is refused by its shape, while
  // "1234567" looks like an id and only git can say it is missing. Likewise "../x" is no valid
  // turn id, and "gone" is valid but has no ref.
  for (const Case& k : std::vector<Case>{
           {{}, "Pick what to compare: a turn, the branch or a commit."},
           {{.source = "commit", .commit = "HEAD"}, "That is not a commit id."},
           {{.source = "commit", .commit = "1234567"}, "There is no such commit in this repository."},
           {{.source = "branch", .base = "--output=x"},
            "There is no branch \"--output=x\" here to compare with."},
           {{.source = "branch", .base = "nope"}, "There is no branch \"nope\" here to compare with."},
           {{.source = "turn_at", .turn = "../x"},
            "This turn's restore point is not on this machine, so its changes cannot be shown."},
           {{.source = "turn_at", .turn = "gone"},
            "This turn's restore point is not on this machine, so its changes cannot be shown."},
       }) {
    EXPECT_EQ(errorOf(reviewDiff(bg(), repo, "t", k.review, {})), k.error) << k.review.source;
  }
  EXPECT_EQ(errorOf(reviewDiff(bg(), MakeTempDir("plain"), "t", Review{.source = "branch"}, {})),
            "This folder is not a git repository, so there are no changes to show.");
  // A turn whose restore points are still being written.
  auto never = [](const std::string&, Duration) { return false; };
  // Turn "a" has no restore point either, so getting this sentence shows that the wait comes
  // before the lookup.
  EXPECT_EQ(errorOf(reviewDiff(bg(), repo, "t", Review{.source = "turn_at", .turn = "a"}, never)),
            "This turn's restore point is still being written. Try again in a moment.");
}

TEST(BaseRef, OriginsDefaultBranchComesFirst) {
  const std::string origin = MakeRepo("origin");
  // Moves origin's default to dev while main stays, so the clone has both and the answer cannot
  // come from the fixed names.
  Sh(origin, "git branch dev && git symbolic-ref HEAD refs/heads/dev");
  const std::string clone = MakeTempDir("clone");
  Sh(clone, "git clone -q " + origin + " c");
  const std::string top = clone + "/c";
  EXPECT_EQ(baseRef(bg(), top, "").value_or("?"), "origin/dev");
  // The clone checked out dev and has no local main; the name is found under origin.
  EXPECT_EQ(baseRef(bg(), top, "main").value_or("?"), "origin/main");
  const std::string lone = MakeRepo("lone");
  // trunk is none of the names tried and there is no origin, so nothing is left to compare with.
  Sh(lone, "git branch -m trunk");
  EXPECT_EQ(baseRef(bg(), lone, "").error().message(), "This repository has no main branch to compare with.");
}

TEST(ListCommits, AtMostAHundredBeyondTheBase) {
  const std::string repo = MakeRepo();
  // Exactly as many commits as the limit allows, the last count at which more must stay false.
  // Being empty, they need no file changes.
  Sh(repo, "git checkout -qb work && for i in $(seq 1 100); do git commit -q --allow-empty -m c$i; done");
  Result<Commits> hundred = listCommits(bg(), repo, "");
  ASSERT_TRUE(hundred);
  EXPECT_EQ(hundred->against, "main");
  EXPECT_EQ(hundred->commits.size(), 100u);
  EXPECT_FALSE(hundred->more);
  // The log runs from newest to oldest, so the last commit made comes first.
  EXPECT_EQ(hundred->commits[0].summary, "c100");
  EXPECT_EQ(hundred->commits[0].author, "Tester");
  EXPECT_GT(hundred->commits[0].when, 0);
  EXPECT_EQ(hundred->commits[0].sha, trimSpace(Sh(repo, "git rev-parse HEAD")));

  // One commit past the limit: the list stays at 100 and more turns true.
  Sh(repo, "git commit -q --allow-empty -m c101");
  Result<Commits> more = listCommits(bg(), repo, "");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->commits.size(), 100u);
  EXPECT_TRUE(more->more);

  Result<Commits> whole = listCommits(bg(), repo, "nope");  // no such base: the history from HEAD
  ASSERT_TRUE(whole);
  // An empty against tells the caller that no base was applied.
  EXPECT_EQ(whole->against, "");
  EXPECT_TRUE(whole->more);

  const std::string unborn = MakeTempDir("unborn");
  // HEAD names a branch that has no commit yet, so the log fails, yet the answer is an empty list
  // and not an error.
  Sh(unborn, "git init -q -b main");
  Result<Commits> none = listCommits(bg(), unborn, "");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->commits.empty());
  EXPECT_EQ(listCommits(bg(), MakeTempDir("plain"), "").error().message(),
            "This folder is not a git repository, so there are no commits to show.");
}

TEST(StatusAndDiff, UncommittedAndTurnScopes) {
  const std::string repo = MakeRepo();
  Sh(repo, "echo more >> README && echo n > new");
  Result<StatusAnswer> st = statusOf(bg(), repo, std::nullopt);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->branch, "main");
  EXPECT_EQ(paths(st->files), (std::vector<std::string>{"README modified", "new added"}));
  // An empty scope is answered as "uncommitted".
  Result<Diff> d = diffOf(bg(), repo, "", std::nullopt, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->scope, "uncommitted");
  EXPECT_NE(d->diff.find("+more"), std::string::npos);
  // The turn scope without a recorded tree must not fall back to HEAD, which would pass off older
  // changes as the turn's.
  EXPECT_EQ(
      errorOf(diffOf(bg(), repo, "turn", std::nullopt, std::nullopt)),
      "Varnel on this machine restarted since the last turn began, so that turn's changes are not known. Ask "
      "for the uncommitted changes instead.");
  // This tree already holds the README edit and the new file, so only what is written after it
  // counts as the turn's change, though all three are uncommitted.
  const std::string base = snapshotOf(bg(), repo)->tree;
  Sh(repo, "echo later > later");
  Result<Diff> turn = diffOf(bg(), repo, "turn", std::nullopt, base);
  ASSERT_TRUE(turn);
  EXPECT_EQ(paths(turn->files), std::vector<std::string>{"later added"});
  // No change is an empty list, never null.
  Sh(repo, "git add -A && git commit -qm all");
  Result<StatusAnswer> clean = statusOf(bg(), repo, std::nullopt);
  ASSERT_TRUE(clean);
  // The empty github and base are left out, while files, the flags and the zero count are still
  // written.
  EXPECT_EQ(TryEncodeJson(*clean).value_or(""),
            R"({"branch":"main","files":[],"has_origin":false,"upstream":false,"ahead":0})");
  EXPECT_EQ(statusOf(bg(), MakeTempDir("plain"), std::nullopt).error().message(),
            "This thread's folder is not a git repository, so there are no changes to show.");
}

}  // namespace
}  // namespace varnel::git
