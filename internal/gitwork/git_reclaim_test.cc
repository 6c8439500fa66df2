/*
 * Exercises listing, removal and remaking against real git repositories in temporary folders. The
 * fixture builds a clone, a state store and a runner; the tests add worktrees, call the answer
 * functions directly, and then check the reply, the disk and the state records together. The last
 * test instead sends a message through a runner of its own, to show that the remake comes before
 * the agent starts.
 */
#include "internal/gitwork/git_reclaim.h"
#include "internal/gitwork/git_work_test.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "internal/agent/event.h"
#include "internal/base/json.h"
#include "internal/git/branches.h"
#include "internal/git/names.h"
#include "internal/git/run.h"
#include "internal/gitwork/git_test_threads.h"
#include "internal/link/policy.h"
#include "internal/link/terminal.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using ::varnel::testing::bg;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

using Sessions = GitTestThreads;

// The state store is shared with the runner, so a test can register sessions and read back records
// without going through a request.
class Reclaim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved up front because git reports real paths; a temporary folder behind a symlink would
    // otherwise break the path comparisons.
    clone_ = *git::realPath(MakeRepo("app"));
    sessions_ = std::make_shared<Sessions>();
    state_ = StateStore::Load(MakeTempDir("state") + "/state.json");
    Options o;
    o.Log = Logger::Memory();
    o.Folders = {clone_};
    o.Sessions = sessions_;
    o.StateStore = state_;
    o.Now = &RealClock();
    r_ = Runner::New(std::move(o));
  }
  // A plain-folder session's worktree on a new branch.
  std::string worktree(const std::string& thread, const std::string& branch) {
    // Creates the worktree on disk and records it in the state. Both are needed: sessionPlaces
    // starts from the record and then checks with git that the folder is a linked worktree.
    std::string dir = clone_ + "/.varnel/worktrees/" + thread;
    Sh(clone_, "git worktree add --quiet -b " + branch + " '" + dir + "'");
    state_->addWorktree(thread, dir, clone_);
    return dir;
  }
  // A refused or unreadable answer fails the test but still returns an empty T, so callers assert
  // sizes before indexing.
  template <typename T>
  T decode(const Response& got) {
    EXPECT_EQ(got.error, "");
    Result<T> out = DecodeJson<T>(got.data.text);
    EXPECT_TRUE(out) << got.data.text;
    return out ? *out : T{};
  }
  // Collects the progress texts sent for one thread, in outbox order; other frames and event kinds
  // are dropped.
  std::vector<std::string> notes(const std::string& thread_id) {
    std::vector<std::string> out;
    for (const Frame& f : r_->outbox().frames()) {
      if (f.type != "event" || f.thread_id != thread_id) continue;
      Result<agent::Event> e = DecodeJson<agent::Event>(f.data.text);
      if (e && e->kind == agent::kKindProgress) out.push_back(e->text);
    }
    return out;
  }

  std::string clone_;
  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<StateStore> state_;
  std::unique_ptr<Runner> r_;
};

// Sets up one session for each outcome: A is idle, B has an edited file, C has a commit of its
// own, and D is in a turn.
TEST_F(Reclaim, IdleWorktreesGoAndTheRestAreHeldWithTheirReason) {
  EXPECT_EQ(worktreesAnswer(gitOf(*r_), bg()).data.text, R"({"items":[]})");
  const std::string a = worktree("A", "s-a");
  const std::string b = worktree("B", "s-b");
  const std::string c = worktree("C", "s-c");
  const std::string d = worktree("D", "s-d");
  state_->addWorktree("M", clone_, clone_);  // the main checkout itself: never listed
  WriteFile(b + "/README", "changed\n");
  // An empty commit leaves the working tree unchanged, so C is held for the unpushed commit alone.
  Sh(c, std::string(testing::kGitIdentity) + " && git commit --quiet --allow-empty -m mine");
  const std::string c_tip = git::trimSpace(Sh(c, "git rev-parse HEAD"));
  // D must be in both lists, as atWork asks for a thread that is alive and busy.
  sessions_->live = {"D"};
  sessions_->busy = {"D"};

  Worktrees listed = decode<Worktrees>(worktreesAnswer(gitOf(*r_), bg()));
  // Four of the five recorded sessions: M points at the main checkout and is filtered out.
  ASSERT_EQ(listed.items.size(), 4u);
  std::vector<std::string> held;
  for (const SessionWorktree& w : listed.items) held.emplace_back(link::Held(w));
  // Items come sorted by id, so the reasons line up with A, B, C, D. The empty string means
  // nothing holds A.
  EXPECT_EQ(held, (std::vector<std::string>{"", "changes", "unpushed", "busy"}));
  EXPECT_EQ(listed.items[0].repos.at(0).branch, "s-a");
  EXPECT_GT(listed.items[0].bytes, 0);

  // C was held in the listing. Naming its tip under heads makes the commit count as kept, so C may
  // go now. "nobody" has no worktree and should leave no trace in the answer.
  Reclaimed gone = decode<Reclaimed>(worktreesRemoveAnswer(
      gitOf(*r_), bg(),
      RawJson{R"({"threads":["A","B","C","D","nobody"],"deleted":["C"],"heads":{"C":[")" + c_tip +
              R"(","0123456789abcdef0123456789abcdef01234567"]}})"}));
  EXPECT_EQ(gone.removed, (std::vector<std::string>{"A", "C"}));  // C's commit is kept elsewhere
  EXPECT_GT(gone.bytes, 0);
  ASSERT_EQ(gone.skipped.size(), 2u);
  EXPECT_EQ(gone.skipped[0].thread_id, "B");
  // The second skipped entry is D, again by id order.
  EXPECT_TRUE(gone.skipped[1].busy);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_TRUE(fs::exists(b));
  // The branches stay; the deleted session leaves no trace, the other is
  // remembered as reclaimed, also in the file.
  EXPECT_NE(Sh(clone_, "git branch --list s-a s-c"), "");
  // A was not in `deleted`, so its record must survive for the remake below; C was, so both of its
  // entries must be gone.
  EXPECT_TRUE(state_->reclaimed("A"));
  EXPECT_FALSE(state_->snapshot().worktrees.contains("C"));
  EXPECT_FALSE(state_->snapshot().reclaimed.contains("C"));
  // B and D are left. A's folder entry may remain in the state, but sessionPlaces passes over
  // reclaimed ids.
  EXPECT_EQ(decode<Worktrees>(worktreesAnswer(gitOf(*r_), bg())).items.size(), 2u);  // A is reclaimed now

  // The next message makes it again on its branch.
  ASSERT_TRUE(restoreWorktrees(gitOf(*r_), bg(), "A"));
  EXPECT_EQ(git::currentBranch(bg(), a), "s-a");
  EXPECT_FALSE(state_->reclaimed("A"));
  EXPECT_EQ(
      notes("A"),
      (std::vector<std::string>{"Making this session's worktree again: it was removed to save space."}));
  // The record was cleared by the first call, so this one returns before the progress note, and
  // the count stays at 1.
  ASSERT_TRUE(restoreWorktrees(gitOf(*r_), bg(), "A"));  // nothing to do any more
  EXPECT_EQ(notes("A").size(), 1u);
}

// The runner's own terminals: a shell open in a session's worktree keeps
// it, one that has ended does not.
TEST_F(Reclaim, AnOpenTerminalKeepsTheSessionBusy) {
  const std::string t = worktree("T", "s-t");
  const std::string u = worktree("U", "s-u");
  const std::string x = worktree("X", "s-x");
  const std::shared_ptr<Terminals>& terms = r_->options().Terms;
  ASSERT_TRUE(terms->open("T", t, 0, 0)) << "a login shell in the worktree";
  // Opened under a numbered key, not the bare thread id; openFor("X") must find it all the same.
  ASSERT_TRUE(terms->open(link::TerminalKey("X", 2), x, 0, 0));
  ASSERT_TRUE(terms->openFor("X"));
  terms->input(link::TerminalKey("X", 2), TerminalInput{.op = "close"});
  // The shell ends some time after the close is sent, so the test waits; listing at once could
  // still find X busy.
  ASSERT_TRUE(testing::WaitUntil([&] { return !terms->openFor("X"); }));

  Worktrees listed = decode<Worktrees>(worktreesAnswer(gitOf(*r_), bg()));
  ASSERT_EQ(listed.items.size(), 3u);
  // By id order these are T with an open shell, U that never had one, and X whose shell has ended.
  EXPECT_TRUE(listed.items[0].busy);
  EXPECT_FALSE(listed.items[1].busy);
  EXPECT_FALSE(listed.items[2].busy);

  Reclaimed gone =
      decode<Reclaimed>(worktreesRemoveAnswer(gitOf(*r_), bg(), RawJson{R"({"threads":["T","U","X"]})"}));
  EXPECT_EQ(gone.removed, (std::vector<std::string>{"U", "X"}));
  ASSERT_EQ(gone.skipped.size(), 1u);
  EXPECT_EQ(gone.skipped[0].thread_id, "T");
  EXPECT_EQ(link::Held(gone.skipped[0]), "busy");
  EXPECT_TRUE(fs::exists(t));
  EXPECT_FALSE(fs::exists(u));
  EXPECT_TRUE(terms->openFor("T"));  // the shell goes on where it was
}

TEST_F(Reclaim, AProjectSessionFolderWithStrayFilesIsHeldAndAFailedRemakeKeepsTheRecord) {
  // The folder must sit under .sessions and carry the thread's short id, or sessionPlaces would
  // not accept it as a session folder.
  const std::string session = *git::realPath(MakeTempDir("proj")) + "/.sessions/" + git::shortID("P-1");
  fs::create_directories(session);
  const std::string web = session + "/web";
  Sh(clone_, "git worktree add --quiet -b p-web '" + web + "'");
  // Only a project is recorded and no worktree folder, which sends P-1 through the second loop of
  // sessionPlaces.
  state_->setProject("P-1", ProjectSession{.repos = std::map<std::string, std::string>{{"web", web}}});
  // CLAUDE.md is one of the session's own entries and must not count; stray.txt must. The expected
  // count is therefore 1, not 2.
  WriteFile(session + "/CLAUDE.md", "notes\n");
  WriteFile(session + "/stray.txt", "mine\n");
  Worktrees listed = decode<Worktrees>(worktreesAnswer(gitOf(*r_), bg()));
  ASSERT_EQ(listed.items.size(), 1u);
  // One entry for the web repo, followed by the pseudo repo that stands for the loose file.
  ASSERT_EQ(listed.items[0].repos.size(), 2u);
  EXPECT_EQ(listed.items[0].dir, session);
  EXPECT_EQ(listed.items[0].repos[1].name, "session folder");
  EXPECT_EQ(listed.items[0].repos[1].changes, 1);
  EXPECT_EQ(link::Held(listed.items[0]), "changes");

  // With the stray file gone only CLAUDE.md and web remain, so nothing holds the session and the
  // whole folder goes.
  fs::remove(session + "/stray.txt");
  Reclaimed gone =
      decode<Reclaimed>(worktreesRemoveAnswer(gitOf(*r_), bg(), RawJson{R"({"threads":["P-1"]})"}));
  ASSERT_EQ(gone.removed, std::vector<std::string>{"P-1"});
  EXPECT_FALSE(fs::exists(session));
  // With its branch gone the worktree cannot be made again; the record stays.
  Sh(clone_, "git branch -D p-web");
  // The add names a branch that no longer exists, so git refuses and restoreWorktrees returns
  // before it clears the record.
  Status made = restoreWorktrees(gitOf(*r_), bg(), "P-1");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("The worktree on p-web could not be made again: "))
      << made.error().message();
  EXPECT_TRUE(state_->reclaimed("P-1"));
}

TEST_F(Reclaim, TheNextMessageMakesTheWorktreeAgainBeforeTheAgentGetsIt) {
  auto agent = std::make_shared<testing::ScriptedAgent>();
  // The scripted agent ends its turn as soon as it is sent a message, so the session doesn't stay
  // in a turn.
  agent->on_start = [](testing::FakeSession& s) {
    s.on_send = [](testing::FakeSession& fs, const std::string&) {
      fs.Push(testing::EventOf(agent::kKindTurnDone));
    };
  };
  Options o;
  o.UserID = "u1";
  o.Log = Logger::Memory();
  o.Folders = {clone_};
  // The same store as the fixture's, so the worktree recorded through the helper is visible to
  // this second runner.
  o.StateStore = state_;
  o.Agents = {{"claude", agent}};
  auto r = Runner::New(std::move(o));
  const std::string dir = worktree("Z", "s-z");
  ASSERT_EQ(
      decode<Reclaimed>(worktreesRemoveAnswer(gitOf(*r), bg(), RawJson{R"({"threads":["Z"]})"})).removed,
      std::vector<std::string>{"Z"});
  ASSERT_FALSE(fs::exists(dir));
  // The message names a folder that doesn't exist at this point; only a remake before the agent
  // starts can make it usable.
  r->handle(Context::Background(),
            Frame{"send", "", "Z", "u1",
                  RawJson{R"({"turn":"b","provider":"claude","text":"go on","folder":")" + dir + "\"}"}});
  // The agent's start is waited for, not assumed to have happened when handle returns. Once a
  // session exists, the checks below can look at the folder it was given.
  ASSERT_TRUE(testing::WaitUntil([&] { return !agent->Sessions().empty(); }));
  EXPECT_EQ(agent->Sessions().at(0)->opts.dir, *git::realPath(dir));
  // The remade worktree is on its old branch, not on a new one or a detached commit.
  EXPECT_EQ(git::currentBranch(bg(), dir), "s-z");
  EXPECT_FALSE(state_->reclaimed("Z"));
}

}  // namespace
}  // namespace varnel::runner
