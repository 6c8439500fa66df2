/*
 * Runs restore points on real repositories: one with commits, a branch and ignored files, and one
 * without a first commit. Each test keeps a point, changes the working copy, restores it, and then
 * looks at files, index and refs.
 */
#include "internal/git/points.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/git/run.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::ReadFile;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

TEST(RestorePoints, KeptThenPutBackWhileHeadAndIgnoredFilesStay) {
  const std::string repo = MakeRepo();
  Sh(repo,
     "echo '*.log' > .gitignore && echo gone > gone && git add -A && git commit -qm two && "
     "echo dirty >> README && echo mine > untracked_before");
  const std::string head_before = Sh(repo, "git rev-parse HEAD");
  ASSERT_TRUE(keepNow(bg(), repo, "refs/varnel/turns/t1/a"));
  // The point's parent is HEAD; head_before carries the newline that also ends this output.
  EXPECT_EQ(Sh(repo, "git log -1 --format='%s|%an|%ae|%P' refs/varnel/turns/t1/a"),
            "Varnel restore point|Varnel|restore-points@varnel.invalid|" + head_before);

  // Makes a new, a changed, a deleted and an ignored file, with the new one staged.
  Sh(repo, "echo new > added && echo more >> README && rm gone && echo keep > x.log && git add added");
  Result<Since> since = changedSince(bg(), repo, "refs/varnel/turns/t1/a");
  ASSERT_TRUE(since);
  EXPECT_TRUE(since->exists);
  // x.log is ignored, so it is not among the changes.
  EXPECT_EQ(since->files,
            (std::vector<ChangedFile>{{"README", "modified"}, {"added", "added"}, {"gone", "deleted"}}));

  ASSERT_TRUE(restoreFiles(bg(), repo, "refs/varnel/turns/t1/a"));
  // The uncommitted line from before the point survives, the later one is gone.
  EXPECT_EQ(ReadFile(repo + "/README"), "hello\ndirty\n");
  EXPECT_FALSE(std::filesystem::exists(repo + "/added"));
  EXPECT_EQ(ReadFile(repo + "/gone"), "gone\n");
  EXPECT_EQ(ReadFile(repo + "/untracked_before"), "mine\n");
  EXPECT_EQ(ReadFile(repo + "/x.log"), "keep\n");
  EXPECT_EQ(Sh(repo, "git rev-parse HEAD"), head_before);
  EXPECT_EQ(Sh(repo, "git diff --cached --name-only"), "");  // the index equals HEAD
  EXPECT_EQ(Sh(repo, "git symbolic-ref HEAD"), "refs/heads/main\n");

  // A second point under the same ref replaces the first.
  ASSERT_TRUE(keepNow(bg(), repo, "refs/varnel/turns/t1/a"));
  // The first commit, "two" and the point itself make 3. The parent is HEAD and not the replaced
  // point, which would give 4.
  EXPECT_EQ(Sh(repo, "git rev-list --count refs/varnel/turns/t1/a"), "3\n");
  EXPECT_EQ(refTree(bg(), repo, "refs/varnel/turns/t1/a"), snapshotOf(bg(), repo)->tree);
}

TEST(RestorePoints, WithoutCommitsAndWithoutAPoint) {
  const std::string repo = MakeTempDir("unborn");
  Sh(repo, "git init -q && echo a > a");
  ASSERT_TRUE(keepNow(bg(), repo, "refs/varnel/turns/t/1"));
  // There is no HEAD and so no parent: the output is an empty line.
  EXPECT_EQ(Sh(repo, "git log -1 --format=%P refs/varnel/turns/t/1"), "\n");
  Sh(repo, "echo b > b && git add b");
  ASSERT_TRUE(restoreFiles(bg(), repo, "refs/varnel/turns/t/1"));
  // b was staged but is not in the point, so its file is removed.
  EXPECT_FALSE(std::filesystem::exists(repo + "/b"));
  EXPECT_EQ(Sh(repo, "git ls-files"), "");  // the person's index is emptied

  Result<Since> none = changedSince(bg(), repo, "refs/varnel/turns/t/2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->exists);
  Status st = restoreFiles(bg(), repo, "refs/varnel/turns/t/2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "This turn's restore point is not on this machine, so its files cannot be put back.");
  // The missing point is found out before any file is touched.
  EXPECT_TRUE(std::filesystem::exists(repo + "/a"));
}

}  // namespace
}  // namespace varnel::git
