/*
 * Tests snapshots, index copies, status parsing and diff cutting, mostly against real git
 * repositories in temporary folders. The snapshot tests prepare a checkout with shell commands,
 * call snapshotOf, and compare its tree with HEAD's through changes. Two of them also record the
 * state of the person's index beforehand and check it afterwards, over two rounds, because the
 * second round starts from the kept index. The parser and the cutting rule get handmade strings
 * with the edge cases in them.
 */
#include "internal/git/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/git/run.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::bg;
using namespace std::string_literals;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::ReadFile;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

// Every file's modification time below `dir`, the git folder's own index
// included.
std::map<std::string, int64_t> mtimes(const std::string& dir) {
  // Keyed by path, so a file that appears or vanishes makes two maps differ just as a changed date
  // does.
  std::map<std::string, int64_t> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string p = e.path().string();
    // A snapshot does write into the git folder, adding objects and the kept index, so only the
    // person's own index is watched there.
    if (p.ends_with("/.git") || (p.find("/.git/") != std::string::npos && !p.ends_with("/.git/index")))
      continue;
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2,000,000,005.
    out[p] = st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return out;
}

TEST(Snapshot, LeavesStatusIndexAndDatesAsTheyWereAndSeesEveryChange) {
  const std::string repo = MakeRepo();
  // Each file stands for one case: `kept` and `skipped` hide their edits behind index marks,
  // `moved` is a staged rename, `bin` holds a NUL byte so that git treats it as binary,
  // `untracked` was never added, and README has a staged edit. The marks make the first round give
  // up the person's index and start afresh.
  Sh(repo,
     "echo a > kept && echo b > skipped && echo c > moved && printf 'x\\0y' > bin && git add -A && "
     "git commit -qm two && git update-index --assume-unchanged kept && "
     "git update-index --skip-worktree skipped && echo edited >> kept && echo edited >> skipped && "
     "git mv moved renamed && echo new > untracked && printf 'x\\0z' > bin && echo staged >> README && "
     "git add README");
  // Status runs before the index and dates are recorded, since git status may itself refresh and
  // rewrite the index.
  const std::string status = Sh(repo, "git status --porcelain");
  const std::string index = ReadFile(repo + "/.git/index");
  const auto dates = mtimes(repo);

  for (int round = 0; round < 2; ++round) {  // the second one is seeded from the kept index
    Result<Snap> s = snapshotOf(bg(), repo);
    ASSERT_TRUE(s) << s.error().message();
    // The snapshot returns a resolved path, so the expected one is resolved too, in case the
    // temporary folder lies behind a symbolic link.
    EXPECT_EQ(s->top, realPath(repo).value());
    EXPECT_EQ(s->head, trimSpace(Sh(repo, "git rev-parse HEAD")));
    Result<std::vector<ChangedFile>> files = changes(bg(), repo, head(bg(), repo).value_or(""), s->tree);
    ASSERT_TRUE(files);
    // The vectors are compared in order, and git lists the files by path, with the rename under
    // its new name.
    const std::vector<ChangedFile> want = {{"README", "modified"},  {"bin", "modified"},
                                           {"kept", "modified"},    {"renamed", "renamed"},
                                           {"skipped", "modified"}, {"untracked", "added"}};
    EXPECT_EQ(*files, want);
    Result<DiffText> d = diffTrees(bg(), repo, head(bg(), repo).value_or(""), s->tree);
    ASSERT_TRUE(d);
    // Git prints this line in place of the contents of `bin`.
    EXPECT_NE(d->text.find("Binary files"), std::string::npos);
    EXPECT_FALSE(d->truncated);
  }
  // The index and dates are compared before git status runs again, for the same reason as above.
  EXPECT_EQ(ReadFile(repo + "/.git/index"), index);
  EXPECT_EQ(mtimes(repo), dates);
  EXPECT_EQ(Sh(repo, "git status --porcelain"), status);
  EXPECT_TRUE(std::filesystem::exists(repo + "/.git/varnel-snapshot-index"));
}

TEST(Snapshot, ARepositoryWithoutCommitsAndAnUnchangedSecondSnapshot) {
  const std::string repo = MakeTempDir("unborn");
  // Nothing is added, so git has not yet made an index. The check below that .git/index is still
  // absent depends on this.
  Sh(repo, "git init -q && echo a > a && mkdir d && echo b > d/b");
  Result<Snap> s = snapshotOf(bg(), repo);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->head, "");
  EXPECT_EQ(head(bg(), repo), kEmptyTree);
  Result<std::vector<ChangedFile>> files = changes(bg(), repo, std::string(kEmptyTree), s->tree);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<ChangedFile>{{"a", "added"}, {"d/b", "added"}}));
  EXPECT_FALSE(std::filesystem::exists(repo + "/.git/index"));
  Result<Snap> again = snapshotOf(bg(), repo);
  ASSERT_TRUE(again);
  // A tree id is computed from the contents, so an unchanged folder must give the same one. With
  // no commit, the second snapshot also starts from an empty index.
  EXPECT_EQ(again->tree, s->tree);

  Result<Snap> none = snapshotOf(bg(), MakeTempDir("plain"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("This folder is not in a git repository"))
      << none.error().message();
}

// The repository's own split index would make every snapshot leave a new
// shared index file in the git folder; the private index stays whole.
TEST(Snapshot, ARepositorysSplitIndexStaysOutOfThePrivateIndex) {
  const std::string repo = MakeRepo();
  // With maxPercentChange at 0 git writes a new shared index each time it writes a split one, so a
  // single split write by a snapshot would show up as an extra file.
  Sh(repo,
     "mkdir d && for i in 1 2 3 4 5 6; do echo $i > d/f$i; done && git add -A && git commit -qm six && "
     "git config core.splitIndex true && git config splitIndex.maxPercentChange 0 && "
     "git update-index --split-index && echo edited >> d/f1 && git rm -q --cached d/f2 && echo new > d/new");
  auto shared = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(repo + "/.git")) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("sharedindex")) names.push_back(name);
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = shared();
  // Without a shared index to begin with, the comparison at the end would prove nothing.
  ASSERT_FALSE(before.empty());
  const std::string index = ReadFile(repo + "/.git/index");
  for (int round = 0; round < 2; ++round) {  // seeded from the split index, then from the kept one
    Result<Snap> s = snapshotOf(bg(), repo);
    ASSERT_TRUE(s) << s.error().message();
    Result<std::vector<ChangedFile>> files = changes(bg(), repo, head(bg(), repo).value_or(""), s->tree);
    ASSERT_TRUE(files);
    // d/f2 is missing from the list on purpose: it was removed only from the person's index, and
    // the file on disk still matches HEAD.
    EXPECT_EQ(*files, (std::vector<ChangedFile>{{"d/f1", "modified"}, {"d/new", "added"}}));
  }
  EXPECT_EQ(shared(), before);
  EXPECT_EQ(ReadFile(repo + "/.git/index"), index);
}

TEST(Snapshot, CopyIndexKeepsTheBytesAndTheDateAndCutsALongerTarget) {
  const std::string dir = MakeTempDir("copy");
  std::string big;
  // A NUL after each number would expose a copy that stops at the end of a C string.
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i) + '\0';
  // All three texts go to the same target, longest first, so "short" and the empty text each have
  // to cut what the one before left.
  for (const std::string& text : {big, std::string("short"), std::string()}) {
    WriteFile(dir + "/from", text);
    // The access and modification times differ, so swapping them in copyIndex would fail the
    // checks below.
    const struct timespec when[2] = {{1'000'000, 123}, {1'500'000, 456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/from").c_str(), when, 0), 0);
    ASSERT_TRUE(copyIndex(dir + "/from", dir + "/to"));
    EXPECT_EQ(ReadFile(dir + "/to"), text);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 456'789);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The missing source already fails at stat, before the target is opened.
  EXPECT_FALSE(copyIndex(dir + "/missing", dir + "/to"));
}

TEST(NameStatus, StatusWordsAndRenamesAndCopies) {
  // The s suffix keeps the NUL bytes, where a plain literal would end at the first one. The last
  // record, R050, has an old path but no new one, so it adds nothing to the result.
  const std::string out = "A\0a\0M\0m\0D\0d\0R100\0old\0new\0C075\0src\0copy\0T\0t\0X\0x\0R050\0cut\0"s;
  EXPECT_EQ(parseNameStatus(out), (std::vector<ChangedFile>{{"a", "added"},
                                                            {"m", "modified"},
                                                            {"d", "deleted"},
                                                            {"new", "renamed"},
                                                            {"copy", "added"},
                                                            {"t", "modified"},
                                                            {"x", "modified"}}));
  EXPECT_TRUE(parseNameStatus("").empty());
}

TEST(DiffCut, AtTheLimitOnAUtf8Boundary) {
  // A text of exactly the limit is not cut.
  EXPECT_FALSE(cutDiff(std::string(kDiffLimit, 'a')).truncated);
  // "é" is two bytes; its first one is the last byte that fits.
  std::string over(kDiffLimit - 1, 'a');
  // The text is now kDiffLimit + 1 bytes long. The cut leaves \xc3 as the last byte, which is
  // dropped as an incomplete character, so kDiffLimit - 1 bytes remain.
  over += "\xc3\xa9";
  DiffText cut = cutDiff(over);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, std::string(kDiffLimit - 1, 'a'));

  // A real diff past the limit that ends inside a three-byte character.
  const std::string repo = MakeRepo();
  // The added lines alone exceed the limit, so the diff is cut wherever its headers happen to
  // shift the text.
  std::string big;
  while (big.size() < kDiffLimit + 4096) big += "ünïcödé €€€ line\n";
  WriteFile(repo + "/big", big);
  Result<Snap> s = snapshotOf(bg(), repo);
  ASSERT_TRUE(s);
  Result<DiffText> d = diffTrees(bg(), repo, head(bg(), repo).value_or(""), s->tree);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->truncated);
  EXPECT_LE(d->text.size(), kDiffLimit);
  // The longest character here has three bytes, so a cut inside one drops at most two. The bound
  // leaves one byte to spare.
  EXPECT_GE(d->text.size(), kDiffLimit - 3);
  EXPECT_TRUE(ValidUtf8(d->text));
}

}  // namespace
}  // namespace varnel::git
