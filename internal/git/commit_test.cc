/*
 * Runs the git commands against real repositories in temporary folders, with a bare repository on
 * disk as origin, so no network is needed. Most tests change a clone through the shell, call one
 * function, then compare its answer with what git itself reports in the clone or in the bare
 * origin. A second clone plays the other person whose commits make histories diverge. Refusals are
 * compared word for word, so changing a sentence in the code means changing it here too.
 */
#include "internal/git/commit.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/git/run.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::git {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::kGitIdentity;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

// A bare origin with main, and a clone of it with an identity.
struct Origin {
  // The o.git folder does not exist yet; the clone in the constructor creates it. The working
  // clone goes into an existing empty folder instead.
  std::string bare = MakeTempDir("origin") + "/o.git";
  std::string clone = MakeTempDir("clone");
  Origin() {
    const std::string seed = MakeRepo("seed");
    Sh(seed, "git clone --quiet --bare . '" + bare + "'");
    Sh(clone, "git clone --quiet '" + bare + "' . && " + std::string(kGitIdentity));
  }
  // A commit on origin's `branch` made from a second clone.
  void commitThere(const std::string& branch, const std::string& file) {
    // A new clone each time starts at origin's current tip, so its push is a fast-forward. The
    // file must be new to the branch: writing the same x again would leave nothing to commit and
    // break the command chain.
    const std::string other = MakeTempDir("other");
    Sh(other, "git clone --quiet '" + bare + "' . && " + std::string(kGitIdentity) +
                  " && git switch --quiet " + branch + " && echo x > " + file +
                  " && git add . && git commit --quiet -m " + file + " && git push --quiet origin " + branch);
  }
  // Reads the bare repository itself, since the clone's origin/ refs show only what was last
  // fetched or pushed.
  std::string originSha(const std::string& branch) {
    return trimSpace(Sh(bare, "git rev-parse refs/heads/" + branch));
  }
};

TEST(Commit, CommitPushAndMergeAgainstABareOrigin) {
  Origin o;
  WriteFile(o.clone + "/new.txt", "new\n");
  // The padding shows that the message is trimmed, and the body that summary holds the subject
  // line alone.
  Result<Commit> c = commit(bg(), o.clone, "  Add new.txt\n\nWith a body.  ");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->branch, "main");
  EXPECT_EQ(c->summary, "Add new.txt");
  EXPECT_EQ(c->sha, trimSpace(Sh(o.clone, "git rev-parse HEAD")));
  EXPECT_TRUE(c->has_origin);
  EXPECT_TRUE(c->upstream);
  // The clone already tracks origin/main, and the new commit has not been pushed, so it is one
  // ahead.
  EXPECT_EQ(c->ahead, 1);
  EXPECT_EQ(c->base, "main");

  // Feature starts from the unpushed commit on main, so the merge below moves origin's main
  // forward by two commits.
  Sh(o.clone, "git switch --quiet -c feature && echo f > f.txt");
  ASSERT_TRUE(commit(bg(), o.clone, "feature work"));
  Result<Push> p = push(bg(), o.clone);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->branch, "feature");
  EXPECT_TRUE(p->upstream);
  EXPECT_EQ(p->ahead, 0);
  // Kept to prove that the merge leaves the local main where it was, although origin's main moves.
  const std::string local_main = trimSpace(Sh(o.clone, "git rev-parse main"));

  Result<Merged> m = merge(bg(), o.clone, "feature", "main");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->sha, trimSpace(Sh(o.clone, "git rev-parse feature")));
  EXPECT_EQ(o.originSha("main"), m->sha);
  EXPECT_EQ(trimSpace(Sh(o.clone, "git rev-parse main")), local_main);  // the local base is not touched
  // Holds because merge leaves the tracking ref up to date after moving base.
  EXPECT_EQ(trimSpace(Sh(o.clone, "git rev-parse origin/main")), m->sha);
}

TEST(Commit, AMergeThatCannotFastForwardChangesNothing) {
  Origin o;
  // Together with the commit made on origin next, this gives each side one commit the other lacks,
  // so no fast-forward is possible.
  Sh(o.clone, "git switch --quiet -c feature && echo f > f.txt && git add . && git commit --quiet -m f");
  o.commitThere("main", "theirs.txt");
  const std::string before = o.originSha("main");
  Result<Merged> m = merge(bg(), o.clone, "feature", "main");
  ASSERT_FALSE(m);
  EXPECT_EQ(
      m.error().message(),
      "main has moved on since feature left it, so it cannot simply be moved forward. Bring main into the "
      "branch first (ask the agent, or merge it in the terminal), push, then merge again.");
  EXPECT_EQ(o.originSha("main"), before);
  // The refusal must come before the first push, so origin has not even gained the feature branch.
  EXPECT_EQ(Sh(o.bare, "git for-each-ref refs/heads/feature"), "");  // nothing was pushed
}

TEST(Commit, Refusals) {
  Origin o;
  const std::string plain = MakeTempDir("plain");
  // The ignored a.log is the only uncommitted file, so the copy is not empty of new files and yet
  // has nothing to stage.
  Sh(o.clone,
     "echo '*.log' > .gitignore && git add .gitignore && git commit --quiet -m ignore && echo x > a.log");
  EXPECT_EQ(commit(bg(), o.clone, " \n ").error().message(), "Write a commit message.");
  EXPECT_EQ(commit(bg(), o.clone, "m").error().message(),
            "There is nothing to commit: the working copy has no changes.");
  EXPECT_EQ(commit(bg(), plain, "m").error().message(),
            "This thread's folder is not in a git repository, so there is nothing to commit.");
  EXPECT_EQ(merge(bg(), o.clone, "main", "main").error().message(), "main cannot be merged into itself.");
  // This sentence quotes the name, unlike the one for a missing branch below.
  EXPECT_EQ(merge(bg(), o.clone, "-x", "main").error().message(), "\"-x\" is not a branch name git accepts.");
  EXPECT_EQ(merge(bg(), o.clone, "gone", "main").error().message(),
            "This working copy has no branch called gone.");
  EXPECT_EQ(pull(bg(), plain).error().message(),
            "This thread's folder is not in a git repository, so there is nothing to pull.");
  // Detaching comes after the checks that need a branch; push and pull must now both stop before
  // they look at origin.
  Sh(o.clone, "git switch --quiet --detach");
  EXPECT_EQ(push(bg(), o.clone).error().message(),
            "The working copy is not on a branch (detached HEAD). Check out a branch there first.");
  EXPECT_EQ(pull(bg(), o.clone).error().message(),
            "The working copy is not on a branch (detached HEAD). Check out a branch there first.");
  const std::string lonely = MakeRepo("lonely");
  EXPECT_EQ(
      push(bg(), lonely).error().message(),
      "This repository has no remote called origin, so there is nowhere to push. Add one there with `git "
      "remote add origin <address>`.");
  // Main exists here, so the check for the branch passes and the missing origin is what refuses.
  // Base "dev" need not exist to get this far.
  EXPECT_EQ(merge(bg(), lonely, "main", "dev").error().message(),
            "This repository has no remote called origin, so there is nowhere to merge.");
  EXPECT_EQ(pull(bg(), lonely).error().message(),
            "This repository has no remote called origin, so there is nothing to pull from.");
}

// Sets an environment variable for one test, and puts it back.
class EnvFor {
 public:
  // A null value removes the variable for the test. The old value is copied into a string because
  // the pointer from getenv may not survive the change.
  EnvFor(const char* name, const char* value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvFor() {
    if (was_) {
      ::setenv(name_, was_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  // Empty means the variable was not set, which differs from being set to an empty string; the
  // destructor unsets it in the first case and restores it in the second.
  std::optional<std::string> was_;
};

TEST(Commit, NoIdentityGetsTheIdentitySentence) {
  const std::string repo = MakeTempDir("anon");
  const std::string empty = MakeTempDir("cfg") + "/gitconfig";
  WriteFile(empty, "");
  // useConfigOnly stops git from making up an address out of the user and host names, which could
  // let the commit succeed.
  Sh(repo, "git init --quiet -b main && git config user.useConfigOnly true && echo x > a");
  // The empty global file and the skipped system file hide the identity of the machine running the
  // test. The e-mail variables are removed next because git would accept an address from them as
  // well.
  EnvFor global("GIT_CONFIG_GLOBAL", empty.c_str()), nosystem("GIT_CONFIG_NOSYSTEM", "1");
  EnvFor email("EMAIL", nullptr), author("GIT_AUTHOR_EMAIL", nullptr),
      committer("GIT_COMMITTER_EMAIL", nullptr);
  Result<Commit> c = commit(bg(), repo, "first");
  ASSERT_FALSE(c);
  EXPECT_EQ(
      c.error().message(),
      "git does not know your name and email on this machine. Run `git config --global user.name \"Your "
      "Name\"` and `git config --global user.email you@example.com` there, then commit again.");
}

TEST(Pull, FastForwardOnly) {
  Origin o;
  for (const char* f : {"a", "b", "c"}) o.commitThere("main", f);
  Result<Pulled> p = pull(bg(), o.clone);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->branch, "main");
  EXPECT_EQ(p->commits, 3);
  EXPECT_EQ(p->ahead, 0);

  // Local commits alone do not block a pull: with nothing new on origin it succeeds, brings in 0
  // and reports 2 ahead.
  Sh(o.clone, "git commit --quiet --allow-empty -m l1 && git commit --quiet --allow-empty -m l2");
  p = pull(bg(), o.clone);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->commits, 0);
  EXPECT_EQ(p->ahead, 2);

  // The reset drops l1 and l2, so "mine" is the one commit here against d and e there.
  Sh(o.clone, "git reset --quiet --hard origin/main && git commit --quiet --allow-empty -m mine");
  o.commitThere("main", "d");
  o.commitThere("main", "e");
  const std::string head = Sh(o.clone, "git rev-parse HEAD");
  p = pull(bg(), o.clone);
  ASSERT_FALSE(p);
  EXPECT_EQ(
      p.error().message(),
      "main and origin's copy have both moved on (1 commits here, 2 there), so Varnel cannot simply bring "
      "them in. Merge or rebase in the terminal, or ask the agent to.");
  EXPECT_EQ(Sh(o.clone, "git rev-parse HEAD"), head);

  // No upstream: origin's branch of the same name, or the push hint.
  Sh(o.clone, "git reset --quiet --hard origin/main && git branch --unset-upstream");
  // The refused pull had already fetched d and e, and the reset moved main onto them, so only f is
  // new and the count is 1.
  o.commitThere("main", "f");
  p = pull(bg(), o.clone);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->commits, 1);
  EXPECT_FALSE(p->upstream);
  Sh(o.clone, "git switch --quiet -c only-here");
  EXPECT_EQ(pull(bg(), o.clone).error().message(),
            "only-here is not on origin yet, so there is nothing to pull. Push it first.");

  // Local changes the new commits touch stop the fast-forward.
  Sh(o.clone, "git switch --quiet main && echo mine > g");
  // The clone has an untracked g, and this commit adds a file of that name, so the fast-forward
  // would overwrite it.
  o.commitThere("main", "g");
  p = pull(bg(), o.clone);
  ASSERT_FALSE(p);
  // Only the start is compared because the rest is git's own wording.
  EXPECT_TRUE(p.error().message().starts_with("git could not bring origin's commits in: "))
      << p.error().message();
}

TEST(Remote, GitHubAddresses) {
  struct Case {
    std::string address, slug;
  } cases[] = {
      {"git@github.com:owner/repo.git", "owner/repo"},
      {"https://github.com/owner/repo", "owner/repo"},
      {"https://user:pw@github.com/o-1/r.name.git/", "o-1/r.name"},
      {"ssh://git@github.com:22/owner/repo.git", "owner/repo"},
      {"  https://github.com/owner/repo.git\n", "owner/repo"},
      {"https://gitlab.com/owner/repo.git", ""},
      {"https://github.com/owner", ""},
      {"https://github.com.evil/owner/repo", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GitHubSlug(c.address), c.slug) << c.address;

  const std::string repo = MakeRepo();
  Result<Remote> none = remoteOf(bg(), repo);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_origin);
  Sh(repo, "git remote add origin git@github.com:owner/name.git");
  Remote r = remoteOf(bg(), repo).value_or(Remote{});
  EXPECT_TRUE(r.has_origin);
  EXPECT_EQ(r.github, "owner/name");
  EXPECT_FALSE(r.upstream);
  // Origin was added but not fetched, so there are no refs of it to subtract and the single commit
  // counts as ahead.
  EXPECT_EQ(r.ahead, 1);
}

TEST(CommitMessage, TheChangeTextHoldsSubjectsAndEveryChange) {
  const std::string repo = MakeRepo();
  EXPECT_EQ(changesForMessage(bg(), repo).error().message(),
            "There is nothing to commit: the working copy has no changes.");
  WriteFile(repo + "/only-new.txt", "fresh\n");
  Result<std::string> text = changesForMessage(bg(), repo);
  ASSERT_TRUE(text) << text.error().message();
  // "first" is the subject of the commit that MakeRepo makes.
  EXPECT_TRUE(text->starts_with("Recent commit subjects:\nfirst\n\nThe changes:\ndiff --git")) << *text;
  EXPECT_NE(text->find("+fresh"), std::string::npos);

  // Without any commit there is no log to read and no parent to compare with, and the text must
  // still hold the file as new.
  const std::string unborn = MakeTempDir("unborn");
  Sh(unborn, "git init --quiet && echo a > a.txt");
  text = changesForMessage(bg(), unborn);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("new file mode"), std::string::npos);
  EXPECT_EQ(changesForMessage(bg(), MakeTempDir("plain")).error().message(),
            "This thread's folder is not a git repository, so there is nothing to write a message for.");
}

}  // namespace
}  // namespace varnel::git
