/*
 * Checks how restore points are kept at the beginning of an agent's turn, using real git
 * repositories in temporary folders. A turn begins, a fake agent edits files, and the tests then
 * read refs, diffs and logs to see what was kept. With workers in the deps the keeping runs in the
 * background, so a test waits on the shared pointsBeingKept() registry or joins the workers before
 * it looks at a ref. Timeouts of the registry and of the runner's stop are driven by a fake clock,
 * which moves only when a test advances it.
 */
#include "internal/gitwork/git_points.h"
#include "internal/gitwork/git_work_test.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/process.h"
#include "internal/git/points.h"
#include "internal/git/review.h"
#include "internal/git/run.h"
#include "internal/runner/runner.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::ReadFile;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

// With --verify --quiet a missing ref is a plain nonzero exit, so absence reads as false rather
// than as an error.
bool hasRef(const std::string& repo, const std::string& ref) {
  return git::gitRun(bg(), repo, {"rev-parse", "--verify", "--quiet", ref}).ok();
}

std::vector<std::string> paths(const std::vector<git::ChangedFile>& files) {
  std::vector<std::string> out;
  for (const git::ChangedFile& f : files) out.push_back(f.path + " " + f.status);
  return out;
}

TEST(PointsBeingKept, WaitsCoverEveryOpenMarkerWithinTheLimit) {
  FakeClock clock;
  PointsBeingKept points;
  PointMarker a = points.begin("t");
  PointMarker b = points.begin("t");
  PointMarker other = points.begin("u");
  bool done = false;
  // The thread may enter wait before or after the two ends. Both orders give true, since the clock
  // stands still and "u" does not count towards "t".
  std::thread waiter([&] { done = points.wait("t", seconds(5), clock); });
  points.end("t", a);
  EXPECT_FALSE(b->Closed());  // ended by identity: the other stays open
  points.end("t", b);
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(points.wait("t", seconds(5), clock));  // none open: at once

  // WaitForPending must come before Advance: time moved before the thread has set its timer would
  // not count towards its limit, and join would hang. `done` is still true from above, so the
  // false below comes from this call.
  std::thread all([&] { done = points.waitAll(seconds(5), clock); });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(seconds(5));
  all.join();
  EXPECT_FALSE(done);  // "u" never ended
  points.end("u", other);
  EXPECT_TRUE(points.waitAll(seconds(5), clock));

  // Failures are kept per turn and come back sorted: "web" then "" are recorded for turn "1" and
  // read as "", "web", without the "api" of turn "2".
  points.fail("t", "1", "web");
  points.fail("t", "1", "");
  points.fail("t", "2", "api");
  EXPECT_EQ(points.failedFor("t", "1"), (std::vector<std::string>{"", "web"}));
  EXPECT_TRUE(points.failedFor("t", "3").empty());
}

// A fake agent: a real program that edits the files of its folder. The
// script is handed to sh rather than run itself: a git child forked by the
// turn's background worker could still hold the script's write descriptor,
// and exec would then fail with "Text file busy".
void agentTurn(const std::string& dir, const std::string& script) {
  const std::string program = MakeTempDir("agent") + "/agent";
  WriteFile(program, "set -e\n" + script + "\n");
  Result<RunOutput> r = Run(bg(), ProcessOptions{.argv = {"/bin/sh", program}, .dir = dir});
  ASSERT_TRUE(r && r->status.Ok());
}

TEST(TurnBegins, TwoTurnsOfAnAgentAndTheSpanOfEach) {
  const std::string repo = MakeRepo();
  const std::string head = Sh(repo, "git rev-parse HEAD");
  Workers workers;
  std::map<std::string, std::string> baselines;
  // The empty name is the thread's main folder, and the baselines come back under the same key.
  TurnThread thread{
      .id = "th-1", .repos = {{"", repo}}, .set_baselines = [&](auto b) { baselines = std::move(b); }};
  TurnDeps deps{.log = Logger::Memory(), .workers = &workers};

  // The agent edits as soon as turnBegins returns, so the expectations below hold only if the
  // files were captured by then. Just the keeping is left to the workers.
  turnBegins(bg(), thread, "turn-1", deps);
  EXPECT_FALSE(baselines[""].empty());
  agentTurn(repo, "echo first >> README && echo notes > notes.txt");
  turnBegins(bg(), thread, "turn-2", deps);
  agentTurn(repo, "rm notes.txt && echo second > second.txt && echo again >> README");
  // Both points must be written before their refs are compared below.
  ASSERT_TRUE(pointsBeingKept().wait("th-1", seconds(30)));
  workers.Reap();

  auto wait = [](const std::string& id, Duration limit) { return pointsBeingKept().wait(id, limit); };
  // With `next` set the span ends at the point of turn-2. Without it, as in the second diff, it
  // ends at the files as they are now.
  Result<git::Diff> first = git::reviewDiff(
      bg(), repo, "th-1", git::Review{.source = "turn_at", .turn = "turn-1", .next = "turn-2"}, wait);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(paths(first->files), (std::vector<std::string>{"README modified", "notes.txt added"}));
  EXPECT_NE(first->diff.find("+first"), std::string::npos);
  Result<git::Diff> second =
      git::reviewDiff(bg(), repo, "th-1", git::Review{.source = "turn_at", .turn = "turn-2"}, wait);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(paths(second->files),
            (std::vector<std::string>{"README modified", "notes.txt deleted", "second.txt added"}));
  // "first" was already in README when turn-2 began, so it is no added line of that turn.
  EXPECT_EQ(second->diff.find("+first"), std::string::npos);

  // Back to where the first turn began: files only, HEAD and the branch stay.
  ASSERT_TRUE(git::restoreFiles(bg(), repo, git::turnRef("th-1", "turn-1")));
  EXPECT_EQ(ReadFile(repo + "/README"), "hello\n");
  EXPECT_FALSE(std::filesystem::exists(repo + "/notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(repo + "/second.txt"));
  EXPECT_EQ(Sh(repo, "git rev-parse HEAD"), head);
  EXPECT_EQ(Sh(repo, "git symbolic-ref HEAD"), "refs/heads/main\n");
  // The first point was taken on a clean checkout, so restoring it leaves nothing for git to
  // report.
  EXPECT_EQ(Sh(repo, "git status --porcelain"), "");
}

TEST(TurnBegins, SideChatsCompactionsAndFailuresKeepNoPoint) {
  const std::string repo = MakeRepo();
  const std::string plain = MakeTempDir("plain");
  auto logger = Logger::Memory();
  std::map<std::string, std::string> baselines;
  TurnThread side{.id = "side", .side_chat = true, .repos = {{"", repo}}};
  turnBegins(bg(), side, "1", {});
  EXPECT_FALSE(hasRef(repo, "refs/varnel/turns/side/1"));

  TurnThread thread{.id = "th-2", .repos = {{"", repo}, {"plain", plain}}, .set_baselines = [&](auto b) {
                      baselines = std::move(b);
                    }};
  turnBegins(bg(), thread, "", {});  // a compaction: baselines only
  EXPECT_FALSE(baselines[""].empty());
  EXPECT_EQ(baselines["plain"], "");
  EXPECT_EQ(Sh(repo, "git for-each-ref refs/varnel/turns/th-2"), "");

  // A replaced `keep` fails after the files were captured. The failure is recorded under the
  // repository's name, here "", and the folder without git adds no second log line.
  TurnDeps failing{.keep =
                       [](const Context&, const git::Snap&, const std::string&) {
                         return Status(Fail(Error("git commit-tree: exit status 128: fatal: broken")));
                       },
                   .log = logger};
  turnBegins(bg(), thread, "9", failing);
  EXPECT_EQ(pointsBeingKept().failedFor("th-2", "9"), std::vector<std::string>{""});
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_NE(logger->Lines()[0].find("runner: a turn's restore point could not be kept"), std::string::npos);
  EXPECT_NE(logger->Lines()[0].find("repo=\"\""), std::string::npos) << logger->Lines()[0];

  // A turn in a checkout without commits gets a point without parents.
  const std::string unborn = MakeTempDir("unborn");
  Sh(unborn, "git init -q && echo a > a");
  // Without workers in the deps the point is written before turnBegins returns, so the ref can be
  // read at once. A commit without parents prints an empty %P, leaving just the newline.
  turnBegins(bg(), TurnThread{.id = "th-3", .repos = {{"", unborn}}}, "1", {});
  EXPECT_EQ(Sh(unborn, "git log -1 --format=%P refs/varnel/turns/th-3/1"), "\n");
}

TEST(TurnBegins, AStopWaitsBoundedForPointsStillBeingWrittenAndTurnsAfterItKeepNone) {
  const std::string repo = MakeRepo();
  FakeClock clock;
  Options o;
  o.Now = &clock;
  o.Log = Logger::Memory();
  std::unique_ptr<Runner> r = Runner::New(std::move(o));
  Latch release;
  Workers workers;
  // Points are begun through the runner, so its stop knows of them, while `keep` blocks on the
  // latch to hold one open past the limit.
  TurnDeps held{.begin = [&](const std::string& id) { return gitOf(*r).beginPoints(id); },
                .keep =
                    [&](const Context& ctx, const git::Snap& s, const std::string& ref) {
                      (void)release.Wait(bg());  // always closed below
                      return git::keepPoint(ctx, s, ref);
                    },
                .workers = &workers};
  turnBegins(bg(), TurnThread{.id = "th-4", .repos = {{"", repo}}}, "1", held);

  std::thread stop([&] { r->stopAll(); });
  // The stop has to be waiting on the clock before time moves, or it would not see its limit pass.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(stopWaitLimit());
  stop.join();
  std::vector<std::string> lines = r->log().Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("runner: stopped while a turn's restore point was still being written"),
            std::string::npos);

  // A value set beforehand shows that set_baselines is not called once the runner has stopped.
  std::map<std::string, std::string> baselines = {{"", "before"}};
  turnBegins(bg(),
             TurnThread{.id = "th-5", .repos = {{"", repo}}, .set_baselines = [&](auto b) { baselines = b; }},
             "1", held);
  EXPECT_EQ(baselines[""], "before");
  // The latch must open before JoinAll, which would otherwise wait for a blocked worker. The th-4
  // point is still written, though the stop gave up waiting for it.
  release.Close();
  EXPECT_TRUE(workers.JoinAll());
  EXPECT_TRUE(hasRef(repo, "refs/varnel/turns/th-4/1"));
  EXPECT_FALSE(hasRef(repo, "refs/varnel/turns/th-5/1"));
}

}  // namespace
}  // namespace varnel::runner
