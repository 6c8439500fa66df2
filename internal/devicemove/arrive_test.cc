// A project session of two repositories with session files, sent and
// placed; and a place that fails half-way, which leaves nothing behind.
#include "internal/devicemove/arrive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/devicemove/handoff_test.h"
#include "internal/devicemove/pack.h"
#include "testing/fakehub/fakehub.h"

namespace varnel::devicemove {
namespace {

using namespace test;
using varnel::testing::bg;
using varnel::testing::FakeHub;

// The upload path ends in the same move id, and packing and receiving are both given this pair.
constexpr char kMove[] = "move-p";
constexpr char kUpload[] = "/api/v1/machine-moves/move-p";
constexpr char kThread[] = "thread-project-1";

// Knows no agent and has no home. That is enough here: the packed manifest names no conversation
// files, so placeConversation returns the manifest's own reason before it asks this host anything.
class NoAgents : public ConversationHost {
 public:
  AgentProgram program(const std::string&, const std::string&) const override { return {}; }
  Result<std::string> home() const override { return Failf("no home"); }
  std::vector<std::string> environment() const override { return {}; }
  bool hasAgent(const std::string&) const override { return false; }
  std::string osName() const override { return "darwin"; }
};

// Records what arrive asks of the runner, so the tests can check the order of the clone locks and
// what was forgotten.
class Host : public UnpackHost {
 public:
  void progress(const std::string& text) override { notes.push_back(text); }
  void submodules(const Context&, const std::string&) override {}
  std::function<void()> lockClone(const Context&, const std::string& clone) override {
    locked.push_back(clone);
    // Nothing is really locked. Counting the releases and comparing with the clones in locked
    // shows whether each lock was let go.
    return [this] { ++released; };
  }
  void forget(const arrival& a) override { forgot.push_back(a.dir); }
  const ConversationHost& conversations() const override { return agents; }

  NoAgents agents;
  std::vector<std::string> notes, locked, forgot;
  int released = 0;
};

struct Project {
  Repos a, b;
  std::string session;  // the sender's session folder
};

// Builds the sender's side: two repositories, each with a worktree inside one session folder.
// Between them they hold several kinds of unfinished work that must survive the move.
Project sendingProject() {
  Project p{MakeRepos(), MakeRepos(), testing::MakeTempDir("ws") + "/.sessions/s1"};
  Sh(p.a.sender, "git worktree add --quiet -b sa " + p.session + "/a");
  Sh(p.b.sender, "git worktree add --quiet -b sb " + p.session + "/b");
  // Repository a has an unstaged edit to a tracked file and a new file that is staged.
  Sh(p.session + "/a", "echo edit >> README && echo new > added.txt && git add added.txt");
  // Repository b has a commit that exists only in the sender's clone, and an untracked file beside
  // it. The commit needs the git identity given on the command line.
  Sh(p.session + "/b",
     std::string(testing::kGitIdentity) +
         " && echo more >> src/a.txt && git commit --quiet -am unpushed && echo loose > loose.txt");
  // These files lie in the session folder but in neither worktree, so they can only travel as the
  // package's root files.
  Sh(p.session, "echo notes > notes.md && mkdir docs && echo plan > docs/plan.md");
  return p;
}

// Packs the project and receives it; the spool and what came.
struct Inbox {
  // Kept together with what came, because the tests hand arrive the unpacked files under this
  // spool's folder.
  Spool spool;
  Received got;
};

// Runs the real pack and receive against a fake hub, with one key pair: the public half seals the
// request and the whole key opens what comes back.
Result<Inbox> sendProject(const Project& p) {
  auto key = NewKey();
  if (!key) return Fail(key.error());
  auto hub = FakeHub::Start();
  PackRequest req{
      .move_id = kMove,
      .key = key->Public(),
      .upload = kUpload,
      .to_name = "Studio",
      .tips = {{"a", {trimmed(Sh(p.a.receiver, "git rev-parse HEAD"))}},
               {"b", {trimmed(Sh(p.b.receiver, "git rev-parse HEAD"))}}},
      .man = {.from_os = "darwin", .from_dir = p.session, .session = p.session},
      .root = {{"docs/plan.md", p.session + "/docs/plan.md"}, {"notes.md", p.session + "/notes.md"}},
      .conversation = {.reason = "the agent had not started a conversation yet"},
      .clone_root = testing::MakeTempDir("root")};
  for (const char* name : {"a", "b"}) {
    // The name set here has to match the keys in tips above and the folder names under the
    // session.
    RepoFacts f = factsOf(p.session + "/" + name, "");
    f.name = f.display = name;
    req.repos.push_back(std::move(f));
  }
  (void)TRY(packSession(bg(), req, Hub{hub->URL(), "machine-token"}, nullptr));
  Spool spool = TRY(spoolDir(""));
  Received got =
      TRY(receive(bg(), Hub{hub->URL(), "machine-token"}, kUpload, *key, kMove, spool.dir() + "/x"));
  return Inbox{std::move(spool), std::move(got)};
}

// Plays the runner's part of choosing places. The branch is left unset on both, yet the answer
// must name "sa" and "sb", so arriveRepo has to fill it in. The repositories are taken by
// position, a first and b second, as they were packed.
Placing placingFor(const Project& p, const Received& got, const std::string& workspace) {
  const std::string session = workspace + "/.sessions/abcd1234";
  Placing placing{.thread_id = kThread,
                  .project = true,
                  .workspace = workspace,
                  .session = session,
                  .move = {.provider = "claude"}};
  placing.places.push_back(
      {.man = got.man.repos.at(0), .name = "a", .clone = p.a.receiver, .dir = session + "/a"});
  placing.places.push_back(
      {.man = got.man.repos.at(1), .name = "b", .clone = p.b.receiver, .dir = session + "/b"});
  return placing;
}

// Follows the whole way from the sender's worktrees to the receiver's, then checks that the
// returned arrival record is enough to remove everything again.
TEST(Arrive, AProjectOfTwoRepositoriesWithItsSessionFiles) {
  const Project p = sendingProject();
  auto inbox = sendProject(p);
  ASSERT_TRUE(inbox) << inbox.error().message();
  const std::string workspace = testing::MakeTempDir("receiving-ws");
  Host host;
  auto landed =
      arrive(bg(), host, placingFor(p, inbox->got, workspace), inbox->got, inbox->spool.dir() + "/x");
  ASSERT_TRUE(landed) << landed.error().message();
  const std::string session = workspace + "/.sessions/abcd1234";
  const DeviceMoveUnpacked& u = landed->answer;
  EXPECT_EQ(u.work_dir, session);
  // Empty because the move has a project; only a move without one names the clone as its folder.
  EXPECT_EQ(u.folder, "");
  // With several repositories the answer's branch is that of the first place.
  EXPECT_EQ(u.branch, "sa");
  // The answer adds up the changed counts of both manifests, which must equal what the sender's
  // own worktrees show.
  EXPECT_EQ(u.files, statusCount(p.session + "/a") + statusCount(p.session + "/b"));
  EXPECT_EQ(u.conversation, "summary");
  EXPECT_EQ(u.why, "the agent had not started a conversation yet");
  EXPECT_EQ(EncodeJson(u.repos), R"([{"name":"a","path":")" + session +
                                     R"(/a","branch":"sa","base":"main"},)" + R"({"name":"b","path":")" +
                                     session + R"(/b","branch":"sb","base":"main"}])");
  // Compares the receiver's worktrees with the sender's, staged, loose and unpushed work included.
  EXPECT_EQ(State(session + "/a"), State(p.session + "/a"));
  EXPECT_EQ(State(session + "/b"), State(p.session + "/b"));
  EXPECT_EQ(testing::ReadFile(session + "/notes.md"), "notes\n");
  EXPECT_EQ(testing::ReadFile(session + "/docs/plan.md"), "plan\n");
  // Each clone is locked once, in the order of the places.
  EXPECT_THAT(host.locked, ::testing::ElementsAre(p.a.receiver, p.b.receiver));
  EXPECT_EQ(host.released, 2);
  EXPECT_EQ(landed->made.dir, session);
  EXPECT_EQ(landed->made.session, session);
  EXPECT_EQ(landed->made.worktrees.size(), 2u);

  // A drop later takes it all away again.
  undoArrival(bg(), landed->made, [&](const arrival& a) { host.forget(a); });
  // The folder is known to forget because arrive records it in made.dir as its last step.
  EXPECT_THAT(host.forgot, ::testing::ElementsAre(session));
  EXPECT_FALSE(fs::exists(session));
  EXPECT_EQ(Sh(p.a.receiver, "git branch --list sa"), "");
  EXPECT_EQ(Sh(p.b.receiver, "git branch --list sb"), "");
}

// The first repository lands completely before the second is refused, so the undo has a real
// worktree and a new branch to take away.
TEST(Arrive, APlaceThatFailsHalfWayUndoesTheOnesBefore) {
  const Project p = sendingProject();
  auto inbox = sendProject(p);
  ASSERT_TRUE(inbox) << inbox.error().message();
  // The second repository's branch is checked out here at another commit.
  Sh(p.b.receiver, "git checkout --quiet -b sb && echo mine >> README && git commit --quiet -am mine");
  const std::string workspace = testing::MakeTempDir("receiving-ws");
  Host host;
  auto landed =
      arrive(bg(), host, placingFor(p, inbox->got, workspace), inbox->got, inbox->spool.dir() + "/x");
  ASSERT_FALSE(landed);
  EXPECT_EQ(
      landed.error().message(),
      "The branch sb of b is checked out on this device at another commit. Switch that checkout to another "
      "branch (or bring it to the same commit), then try again.");
  EXPECT_FALSE(fs::exists(workspace + "/.sessions/abcd1234"));
  EXPECT_EQ(Sh(p.a.receiver, "git branch --list sa"), "") << "the first place's new branch went too";
  // Git prints one such line per checkout, so a count of 1 means only the clone's own checkout is
  // left.
  EXPECT_EQ(Sh(p.a.receiver, "git worktree list --porcelain | grep -c '^worktree'"), "1\n");
  EXPECT_EQ(host.released, 2) << "each clone's lock is let go";
  EXPECT_TRUE(host.forgot.empty()) << "no work folder was recorded yet";
}

}  // namespace
}  // namespace varnel::devicemove
