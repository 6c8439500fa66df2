/*
 * These tests run the runner's git work against real repositories in temporary folders: checking
 * out submodules, continuing a branch in a worktree, and allowing folders from two threads at
 * once. Each test builds its repositories with shell commands, calls the runner directly, and then
 * checks the returned value, the files on disk or the progress texts. Those texts are read back
 * from the frames in the runner's outbox, filtered by thread id, so one runner can serve several
 * cases under different ids.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/git/run.h"
#include "internal/gitwork/git_work_test.h"
#include "internal/runner/runner.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;

// Replaces whatever logger the caller put in the options with an in-memory one; the other options
// pass through unchanged.
std::unique_ptr<Runner> makeRunner(Options o = {}) {
  o.Log = Logger::Memory();
  return Runner::New(std::move(o));
}

// The texts of the thread's progress events, in order.
std::vector<std::string> notes(Runner& r, const std::string& thread_id) {
  std::vector<std::string> out;
  for (const Frame& f : r.outbox().frames()) {
    if (f.type != "event" || f.thread_id != thread_id) continue;
    // An event that does not decode is skipped silently, so an empty result means that no readable
    // progress event was found for the thread.
    Result<agent::Event> e = DecodeJson<agent::Event>(f.data.text);
    if (e && e->kind == agent::kKindProgress) out.push_back(e->text);
  }
  return out;
}

// A clone of a repository with one submodule, not yet checked out.
std::string cloneWithSubmodule() {
  const std::string sub = MakeRepo("sub");
  const std::string super = MakeRepo("super");
  // Git refuses local paths as submodule sources by default. The -c setting covers this one
  // command and is not stored in the repository, which is why the later clone needs a setting of
  // its own.
  Sh(super, "git -c protocol.file.allow=always submodule --quiet add '" + sub +
                "' lib && git commit --quiet -m lib");
  const std::string clone = MakeTempDir("clone");
  // Submodule clones read only the user's own configuration (HOME is the test's).
  // Submodule clones read only the person's own configuration (HOME is the
  // test's own folder).
  Sh(clone, "git clone --quiet '" + super + "' . && git config --global protocol.file.allow always");
  return clone;
}

TEST(Submodules, CheckedOutWithNotes) {
  auto r = makeRunner();
  const std::string clone = cloneWithSubmodule();
  gitOf(*r).submodules(Context::Background(), "t1", clone);
  EXPECT_EQ(notes(*r, "t1"),
            (std::vector<std::string>{"Checking out submodules…", "Submodules checked out."}));
  EXPECT_TRUE(std::filesystem::exists(clone + "/lib/README"));

  // A repository without submodules must produce no notes at all, not even the opening one.
  const std::string plain = MakeRepo();
  gitOf(*r).submodules(Context::Background(), "t2", plain);
  EXPECT_TRUE(notes(*r, "t2").empty());

  // This clone does have a submodule, so the missing notes and the missing lib/README both come
  // from the guest mark.
  const std::string guest = cloneWithSubmodule();
  git::markGuestFolder(guest);
  gitOf(*r).submodules(Context::Background(), "t3", guest);
  EXPECT_TRUE(notes(*r, "t3").empty());
  EXPECT_FALSE(std::filesystem::exists(guest + "/lib/README"));
}

TEST(Submodules, AFailureIsANoteWithoutCredentials) {
  auto hub = ::varnel::testing::FakeHub::Start();
  ASSERT_TRUE(hub);
  auto r = makeRunner();
  const std::string clone = cloneWithSubmodule();
  std::string url = hub->GitURL() + "missing.git";
  // The offset of 3 skips "://", which puts the user and password directly before the host, where
  // a URL carries them.
  url.replace(url.find("://") + 3, 0, "someone:s3cret@");
  // The url in the clone's own configuration wins over the one in .gitmodules, so the checkout
  // goes to the missing repository.
  Sh(clone, "git config submodule.lib.url '" + url + "'");
  gitOf(*r).submodules(Context::Background(), "t1", clone);
  std::vector<std::string> got = notes(*r, "t1");
  // Must stop the test on a mismatch, because got[1] is read next: one opening note, then one
  // failure note.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].starts_with("The submodules could not all be checked out: ")) << got[1];
  EXPECT_EQ(got[1].find("s3cret"), std::string::npos) << got[1];
}

TEST(ContinueWorktree, OriginsBranchThenARepeatedStart) {
  auto r = makeRunner();
  const std::string origin = MakeRepo("origin");
  Sh(origin, "git branch feature");
  const std::string clone = MakeTempDir("clone");
  Sh(clone, "git clone --quiet '" + origin + "' .");
  // The branch arrives on origin after the clone: the fetch brings it.
  Sh(origin, "git branch later");
  const GitPlace place{.repo = "r", .name = "r", .base = "main", .clone = clone};
  // Only the parent folder exists; the call itself has to make "r" in it.
  const std::string target = MakeTempDir("session") + "/r";

  Result<ContinuedWorktree> first =
      gitOf(*r).continueWorktree(Context::Background(), "t1", target, "later", place);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->branch, "later");
  EXPECT_EQ(first->base, "main");
  EXPECT_TRUE(first->made);
  EXPECT_FALSE(first->keep_branch);  // made from origin's copy: an undo deletes it
  EXPECT_FALSE(first->tip.empty());

  // The same target and branch again: the worktree is found rather than made, and keep_branch
  // turns true so that undoing this call does not delete a branch it did not create.
  Result<ContinuedWorktree> again =
      gitOf(*r).continueWorktree(Context::Background(), "t1", target, "later", place);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->made);
  EXPECT_TRUE(again->keep_branch);
  EXPECT_EQ(again->branch, "later");

  // A fresh target makes the unknown branch the only reason for the failure.
  Result<ContinuedWorktree> missing =
      gitOf(*r).continueWorktree(Context::Background(), "t1", MakeTempDir("s") + "/r", "nowhere", place);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "r has no branch nowhere. Pick another branch to work on.");
}

// Two project starts allowing folders at once both keep their folders.
TEST(AllowAll, ConcurrentStartsKeepEachOthersFolders) {
  const std::string root = MakeTempDir("allow");
  std::filesystem::create_directories(root + "/known/inner");
  std::mutex mu;
  std::vector<std::vector<std::string>> told;
  Options o;
  o.Folders = {root + "/known"};
  o.OnFolders = [&](const std::vector<std::string>& list) {
    // The callback can run on either of the two threads below, so the list is guarded.
    std::lock_guard lock(mu);
    told.push_back(list);
  };
  auto r = makeRunner(std::move(o));
  // Both folders are already covered, one as a child of an allowed folder and one as that folder
  // itself, so no new list is reported.
  r->allowAll({root + "/known/inner", root + "/known"});
  EXPECT_TRUE(told.empty());

  std::vector<std::string> all = {root + "/known"};
  for (int round = 0; round < 10; ++round) {
    std::vector<std::string> mine;
    for (int side = 0; side < 2; ++side) {
      mine.push_back(root + "/p" + std::to_string(round) + "-" + std::to_string(side));
      std::filesystem::create_directories(mine.back());
      all.push_back(mine.back());
    }
    // Both names are in place before the threads start, and the joins come before "mine" leaves
    // scope, so capturing by reference holds.
    std::thread a([&] { r->allowAll({mine[0]}); });
    std::thread b([&] { r->allowAll({mine[1]}); });
    a.join();
    b.join();
  }
  // No thread is left running, so reading without the mutex is fine. The last list must hold all
  // 21 folders, "known" plus 10 rounds of 2; a start that overwrote its neighbour's folder would
  // leave one out.
  std::vector<std::string> last = told.back();
  std::sort(last.begin(), last.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(last, all);
  EXPECT_EQ(told.size(), 20u);
  EXPECT_TRUE(r->allowed(root + "/p9-1").has_value());
}

}  // namespace
}  // namespace varnel::runner
