/*
 * Runs the filter check against a real repository whose branch carries filter attributes, and the
 * command parser against plain strings. The fixture leaves main checked out and asks about
 * `assets` by its ref, so the attributes must come from the branch and not from the working tree.
 * Each test then changes the git configuration or the attributes and looks at whether a refusal
 * comes and how it reads.
 */
#include "internal/git/filters.h"

#include <gtest/gtest.h>

#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::MakeRepo;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

// A repository on main with a branch "assets" whose data.bin goes through
// the lfs filter and secret.sec through crypt; both filters are required
// and name programs this machine lacks.
class RequiredFilters : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the files are committed and main is checked out again before filter.lfs
    // is configured, because a required filter that can't run would make `git add` fail. Only
    // filter.lfs is set here; crypt is just an attribute value until a test configures it.
    repo_ = MakeRepo("filters");
    Sh(repo_,
       "git switch --quiet -c assets && printf '*.bin filter=lfs\\n*.sec filter=crypt\\n' > .gitattributes && "
       "echo pointer > data.bin && echo plain > other.txt && echo s > secret.sec && git add . && "
       "git commit --quiet -m assets && git switch --quiet main && "
       "git config filter.lfs.process 'git lfs filter-process' && git config filter.lfs.required true");
  }
  std::optional<Error> problem(std::optional<std::vector<std::string>> paths = std::nullopt,
                               LocalAttributes local = LocalAttributes::kNo) {
    return filterProblem(Context::Background(), repo_, "refs/heads/assets", paths, local);
  }
  std::string repo_;
};

// Git before 2.40 has no check-attr --source; the refusal still comes.
TEST_F(RequiredFilters, RefusesABranchWhoseFilterProgramIsMissing) {
  std::optional<Error> refusal = problem();
  ASSERT_TRUE(refusal);
  // Callers recognise the refusal by its cause, while the message is the sentence alone.
  EXPECT_TRUE(Is(*refusal, kFilterRefusal));
  EXPECT_EQ(refusal->message(),
            "This branch needs git-lfs, which Varnel can't run on this device: git cannot find git-lfs there "
            "(data.bin goes through it). Install git-lfs (for example `brew install git-lfs`, then `git lfs "
            "install`), then try again.");
  // other.txt matches neither pattern in .gitattributes, so the missing filter doesn't concern it.
  EXPECT_FALSE(problem(std::vector<std::string>{"other.txt"}));
}

TEST_F(RequiredFilters, NeverRefusesWithoutARequiredJudgeableFilter) {
  // The cases stop at different steps. Without a true `required` the filter is never considered; a
  // relative path or "$(" makes plainProgram give "". With "env X=1 git-lfs" the program looked
  // for is env, and like sh it is found.
  for (const char* setup :
       {"git config filter.lfs.required false", "git config --unset filter.lfs.required",
        "git config filter.lfs.process 'env X=1 git-lfs'", "git config filter.lfs.process 'tools/lfs filter'",
        "git config filter.lfs.process 'git-lfs $(x)'", "git config filter.lfs.process sh"}) {
    Sh(repo_, setup);
    EXPECT_FALSE(problem()) << setup;
    // Puts the fixture's settings back, so that each case changes just one thing.
    Sh(repo_,
       "git config filter.lfs.process 'git lfs filter-process' && git config filter.lfs.required true");
  }
}

TEST_F(RequiredFilters, OtherFiltersGetTheGeneralSentence) {
  // lfs has to stop being required first: data.bin is listed before secret.sec, so its refusal
  // would come instead. With no `process` set for crypt, the program is taken from `smudge`.
  Sh(repo_,
     "git config --unset filter.lfs.required && git config filter.crypt.smudge 'crypt-tool --decrypt' && "
     "git config filter.crypt.required true");
  std::optional<Error> refusal = problem();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(
      refusal->message(),
      "This branch's files go through the git filter \"crypt\", which Varnel can't run on this device: git "
      "cannot find crypt-tool there (secret.sec goes through it). Set it up there, then try again.");
}

TEST_F(RequiredFilters, AnUntrackedAttributesFileCountsWhenAsked) {
  // The file is written but not committed, so the branch's own attributes still leave other.txt
  // without a filter. Only kYes makes the working tree count.
  WriteFile(repo_ + "/.gitattributes", "*.txt filter=lfs\n");
  EXPECT_FALSE(problem(std::vector<std::string>{"other.txt"}));
  std::optional<Error> refusal = problem(std::vector<std::string>{"other.txt"}, LocalAttributes::kYes);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->message().find("(other.txt goes through it)"), std::string::npos);
}

TEST(PlainProgram, OnlyWhatCanBeToldSafely) {
  struct Case {
    const char* command;
    const char* want;
  } cases[] = {
      {"git lfs filter-process", "git-lfs"},
      {"git-lfs smudge -- %f", "git-lfs"},
      {"/opt/bin/tool x", "/opt/bin/tool"},
      {"git", ""},
      {"git --version", ""},
      {"A=1 tool", ""},
      {"tool | other", ""},
      {"tool ~/x", ""},
      {"./tool", ""},
      {"bin/tool", ""},
      {"", ""},
      {"tool 'a'", ""},
  };
  // An empty `want` means the command can't be judged, which missingFilters treats as no missing
  // filter.
  for (const Case& c : cases) EXPECT_EQ(plainProgram(c.command), c.want) << c.command;
}

}  // namespace
}  // namespace varnel::git
