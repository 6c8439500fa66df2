// Restore points kept by the turn engine itself, and the worktree maker's
// busy lock shared with the runner's checkout lock.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/git/review.h"
#include "internal/gitwork/git_points.h"
#include "internal/gitwork/git_worktrees.h"
#include "internal/runner/runner.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using testing::EventOf;
using testing::FakeSession;
using testing::ScriptedAgent;

// Resolves links in the path, since a temporary folder may lie behind one and the paths compared
// must be spelled alike. It throws when the path does not exist.
std::string realOf(const std::string& p) { return std::filesystem::canonical(p).string(); }

// A runner on a folder the test chooses, with one scripted agent. Frames go straight into handle
// and replies are read from the outbox. No state path is set unless the tweak sets one, and the
// tweak runs before the runner is built.
struct Engine {
  std::shared_ptr<ScriptedAgent> agent = std::make_shared<ScriptedAgent>();
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<Runner> r;

  Engine(const std::string& folder, const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = log;
    o.Folders = {folder};
    o.Agents = {{"claude", agent}};
    if (tweak) tweak(o);
    r = Runner::New(std::move(o));
  }
  void hub(const std::string& type, const std::string& thread, const std::string& data) {
    r->handle(Context::Background(), Frame{type, "", thread, "u1", RawJson{data}});
  }
  // Counts over the whole outbox and searches the raw JSON text, so the number covers all threads
  // and turns so far, not just the latest.
  size_t count(const std::string& type, const std::string& text) {
    size_t n = 0;
    for (const Frame& f : r->outbox().frames()) {
      if (f.type == type && f.data.text.find(text) != std::string::npos) ++n;
    }
    return n;
  }
};

// The values are pasted in without escaping, so they must hold no quotes or backslashes. An extra
// part has to begin with its own comma.
std::string message(const std::string& turn, const std::string& text, const std::string& folder,
                    const std::string& extra = "") {
  return R"({"turn":")" + turn + R"(","provider":"claude","mode":"auto","session_id":"s1","text":")" + text +
         R"(","folder":")" + folder + "\"" + extra + "}";
}

// Joins path and status, as in "README modified", so that one comparison checks both and a
// mismatch prints readably.
std::vector<std::string> paths(const std::vector<git::ChangedFile>& files) {
  std::vector<std::string> out;
  for (const git::ChangedFile& f : files) out.push_back(f.path + " " + f.status);
  return out;
}

// The agent edits its folder in each turn; the turn engine keeps a restore
// point when each turn begins, so each turn's span shows its own changes.
TEST(TurnPoints, TwoTurnsOfTheEngineAndTheSpanOfEach) {
  const std::string repo = realOf(testing::MakeRepo());
  Engine e(repo);
  e.agent->on_start = [](FakeSession& s) {
    s.on_send = [](FakeSession& fs, const std::string& text) {
      const std::string dir = fs.opts.dir;
      // The exact match works because Claude gets its briefing as a system prompt; for some other
      // providers the launch would put it in front of this text.
      if (text == "one") {
        testing::WriteFile(dir + "/README", "hello\nfirst\n");
        testing::WriteFile(dir + "/notes.txt", "notes\n");
      } else {
        std::filesystem::remove(dir + "/notes.txt");
        testing::WriteFile(dir + "/second.txt", "second\n");
      }
      // Sent after the edits, so a test that has seen turn_done knows the files are written.
      fs.Push(EventOf(agent::kKindTurnDone));
    };
  };
  e.hub("start", "th-1", message("turn-1", "one", repo));
  // The second message must wait for this, or it would arrive while the first turn is still
  // editing the folder.
  ASSERT_TRUE(testing::WaitUntil([&] { return e.count("event", "turn_done") == 1; }));
  e.hub("send", "th-1", message("turn-2", "two", repo));
  ASSERT_TRUE(testing::WaitUntil([&] { return e.count("event", "turn_done") == 2; }));

  // Points may still be in the making when turn_done is seen. The review gets this function so
  // that it can wait for them before it compares.
  auto wait = [](const std::string& id, Duration limit) { return pointsBeingKept().wait(id, limit); };
  // The span runs from the point of turn-1 to the point of turn-2, so edits of the second turn
  // stay out: notes.txt counts as added although it is gone from the folder by now.
  Result<git::Diff> first =
      git::reviewDiff(Context::Background(), repo, "th-1",
                      git::Review{.source = "turn_at", .turn = "turn-1", .next = "turn-2"}, wait);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(paths(first->files), (std::vector<std::string>{"README modified", "notes.txt added"}));
  // Without a next turn the span ends at the folder as it is now. README was changed before the
  // point of turn-2 and so is not listed.
  Result<git::Diff> second = git::reviewDiff(Context::Background(), repo, "th-1",
                                             git::Review{.source = "turn_at", .turn = "turn-2"}, wait);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(paths(second->files), (std::vector<std::string>{"notes.txt deleted", "second.txt added"}));
}

// A session folder outside any checkout keeps no point and says nothing of
// it.
TEST(TurnPoints, AFolderThatIsNoRepositoryKeepsNothingQuietly) {
  const std::string dir = realOf(testing::MakeTempDir("plain"));
  Engine e(dir);
  e.agent->on_start = [](FakeSession& s) {
    s.on_send = [](FakeSession& fs, const std::string&) { fs.Push(EventOf(agent::kKindTurnDone)); };
  };
  e.hub("start", "th-2", message("turn-1", "hi", dir));
  ASSERT_TRUE(testing::WaitUntil([&] { return e.count("event", "turn_done") == 1; }));
  // The wait comes first, since a failure could be noted or logged after turn_done; the checks
  // below would otherwise pass too early.
  EXPECT_TRUE(pointsBeingKept().wait("th-2", seconds(30)));
  EXPECT_TRUE(pointsBeingKept().failedFor("th-2", "turn-1").empty());
  for (const std::string& line : e.log->Lines()) {
    EXPECT_EQ(line.find("restore point"), std::string::npos) << line;
    EXPECT_EQ(line.find("git"), std::string::npos) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/.git"));
}

// A side chat reads its owner's checkout and keeps no point there; the
// owner's own turns do.
TEST(TurnPoints, ASideChatKeepsNoRestorePoint) {
  const std::string repo = realOf(testing::MakeRepo());
  const std::string profile = testing::MakeTempDir("profile");
  // The state file lies outside the checkout, so it does not turn up there as a change.
  Engine e(repo, [&](Options& o) { o.StatePath = profile + "/agent-state.json"; });
  e.agent->on_start = [](FakeSession& s) {
    s.on_send = [](FakeSession& fs, const std::string&) { fs.Push(EventOf(agent::kKindTurnDone)); };
  };
  e.hub("start", "owner", message("turn-1", "hi", repo));
  ASSERT_TRUE(testing::WaitUntil([&] { return e.count("event", "turn_done") == 1; }));
  e.hub("start", "side",
        R"({"turn":"s","provider":"claude","read_only":true,"side_of":"owner","text":"q","folder":")" + repo +
            R"("})");
  // Two in all: the owner's turn and the side chat's.
  ASSERT_TRUE(testing::WaitUntil([&] { return e.count("event", "turn_done") == 2; }));
  // Both threads are waited for before the refs are read. An empty list for the side chat would
  // prove nothing if a point were still being written.
  EXPECT_TRUE(pointsBeingKept().wait("owner", seconds(30)));
  EXPECT_TRUE(pointsBeingKept().wait("side", seconds(30)));
  EXPECT_NE(testing::Sh(repo, "git for-each-ref refs/varnel/turns/owner"), "");
  EXPECT_EQ(testing::Sh(repo, "git for-each-ref refs/varnel/turns/side"), "");
}

// Two starts that want a worktree of one checkout take the runner's own
// checkout lock through the git maker: the second waits, and is turned away
// once the lock stays held for 10 s, or goes on once it is let go.
TEST(TurnPoints, WorktreeStartsWaitForTheRunnersCheckoutLock) {
  const std::string repo = realOf(testing::MakeRepo());
  // Time moves only when the test advances it, so the limit of 10 s costs no real waiting.
  FakeClock clock;
  auto locks = std::make_shared<git::CopyLocks>();
  std::shared_ptr<WorktreeMaker> maker = GitWorktrees(locks, &clock);
  // The test holds the lock as the runner would, through the same CopyLocks object that the maker
  // was given.
  Result<git::Release> held = lockBusyIn(*locks, Context::Background(), repo, clock);
  ASSERT_TRUE(held) << held.error().message();

  // Starts as an error so that the variable has a value; the thread overwrites it, and it is read
  // only after the join.
  Result<std::function<void()>> late = Fail(Error("not yet"));
  std::thread turned([&] { late = maker->lockBusy(Context::Background(), repo); });
  // Makes sure the other thread is already waiting on the clock. Advancing earlier would start its
  // 10 s after the jump, and the join would hang.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(seconds(10));
  turned.join();
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("The repository is busy"), std::string::npos);

  Result<std::function<void()>> next = Fail(Error("not yet"));
  std::thread waits([&] { next = maker->lockBusy(Context::Background(), repo); });
  // Shows that the second start really waits before the lock is let go.
  ASSERT_TRUE(clock.WaitForPending(1));
  (*held)();
  // The clock is not advanced this time, so the waiting thread can finish only because the lock
  // was released.
  waits.join();
  ASSERT_TRUE(next) << next.error().message();
  (*next)();
}

}  // namespace
}  // namespace varnel::runner
