/*
 * Runs rewinds against real repositories in temporary folders, mostly through a fixture with a
 * fake agent and a fake set of sessions. Tests keep a restore point, change files as an agent
 * would, call rewindAnswer and then look at the files, the answer and the sessions that were
 * stopped. The rest covers the refusals, projects of several repositories, the search for the
 * conversation, once with the real Claude adapter, and a checkout that stays locked.
 */
#include "internal/gitwork/git_rewind.h"
#include "internal/gitwork/git_work_test.h"

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/claude/claude.h"
#include "internal/agent/contract.h"
#include "internal/base/json.h"
#include "internal/git/points.h"
#include "internal/git/run.h"
#include "internal/gitwork/git_points.h"
#include "internal/gitwork/git_test_threads.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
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

using Sessions = GitTestThreads;

// An agent whose conversations live in folders: one folder has none, the
// other holds the conversation "conv" whose first prompt is "m1".
struct CuttingAgent : agent::Runner, agent::Cutter {
  std::vector<std::string> asked;
  // The one folder where `conv` is found; a test sets it to a folder that the search is expected
  // to visit.
  std::string holder;
  Result<std::unique_ptr<agent::Session>> Start(const Context&, const agent::StartOptions&) override {
    return Failf("not started here");
  }
  // The agent is its own cutter, so the pointer is good only while the agent lives. The fixture
  // and the runner's options share it.
  agent::RunnerAbilities abilities() override { return {.cutter = this}; }
  Result<agent::CutPoint> CutBefore(const std::string& dir, const std::string& session_id,
                                    const std::string& message_id) override {
    asked.push_back(dir);
    // This very error is what makes the search go on to the next folder; another one would end it.
    if (dir != holder || session_id != "conv") return Fail(agent::kErrNoConversation);
    // Before the first prompt there is nothing to resume from, so resume_at is empty and only
    // `found` tells this from a lost conversation.
    if (message_id == "m1") return agent::CutPoint{.resume_at = "", .found = true};
    return agent::CutPoint{.resume_at = "a1", .found = true};
  }
};

// Keeps its own pointers to the agent, the sessions and the state given to the runner, so a test
// can steer them after the runner is built.
class Rewind : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("rewind");
    repo_ = MakeRepo("app");
    agent_ = std::make_shared<CuttingAgent>();
    sessions_ = std::make_shared<Sessions>();
    state_ = StateStore::Load("");
    Options o;
    o.Name = "Studio";
    o.Log = Logger::Memory();
    o.Folders = {repo_, root_};
    o.Sessions = sessions_;
    o.StateStore = state_;
    o.Home = MakeTempDir("home");
    // Makes root_/conf the configuration folder that the search takes from the environment.
    o.Env = {"CLAUDE_CONFIG_DIR=" + root_ + "/conf"};
    o.Agents = {{"claude", agent_}};
    o.Now = &RealClock();
    r_ = Runner::New(std::move(o));
  }
  // Calls rewindAnswer without the dispatch. A refusal comes back as an empty Rewound with its
  // sentence in `error`, so a test that expects success should pass `error` and check that it is
  // empty.
  Rewound ask(const std::string& thread, const std::string& dir, const std::string& sub, bool preview,
              std::string* error = nullptr) {
    Response got = rewindAnswer(gitOf(*r_), bg(), thread, dir, RawJson{sub}, preview);
    if (error) *error = got.error;
    if (!got.error.empty()) return {};
    Result<Rewound> out = DecodeJson<Rewound>(got.data.text);
    EXPECT_TRUE(out) << got.data.text;
    return out ? *out : Rewound{};
  }

  std::string root_, repo_;
  std::shared_ptr<CuttingAgent> agent_;
  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<StateStore> state_;
  std::unique_ptr<Runner> r_;
};

TEST_F(Rewind, PutsTheTurnBackKeepingTheStateLeftAndCanReturnToIt) {
  // Written before the point is kept, so the file belongs to the point and must survive the
  // rewind, while build/ is ignored and stays out of it.
  WriteFile(repo_ + "/.gitignore", "build/\n");
  ASSERT_TRUE(git::keepNow(bg(), repo_, git::turnRef("T", "turn1")));
  WriteFile(repo_ + "/README", "changed by the agent\n");
  WriteFile(repo_ + "/new.txt", "made after the point\n");
  std::filesystem::create_directories(repo_ + "/build");
  WriteFile(repo_ + "/build/out", "ignored\n");
  // One change is staged, so the test also shows that the index is reset and not just the files.
  Sh(repo_, "git add README");

  Rewound preview = ask("T", repo_, R"({"turn":"turn1"})", true);
  ASSERT_EQ(preview.repos.size(), 1u);
  // The thread's own folder has an empty name in the answer; only sentences for people use the
  // folder's last element.
  EXPECT_EQ(preview.repos[0].name, "");
  EXPECT_TRUE(preview.repos[0].found);
  EXPECT_EQ(preview.repos[0].files,
            (std::vector<git::ChangedFile>{{"README", "modified"}, {"new.txt", "added"}}));
  EXPECT_EQ(ReadFile(repo_ + "/README"), "changed by the agent\n");  // a preview changes nothing

  std::string error;
  // Keeps the agent's version as s1 before turn1 is put back; the request with saved s1 below
  // brings it back.
  ask("T", repo_, R"({"turn":"turn1","save":"s1"})", false, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(ReadFile(repo_ + "/README"), "hello\n");
  EXPECT_FALSE(std::filesystem::exists(repo_ + "/new.txt"));
  // Ignored files are neither removed nor put back.
  EXPECT_EQ(ReadFile(repo_ + "/build/out"), "ignored\n");
  EXPECT_EQ(Sh(repo_, "git diff --cached --name-only"), "");  // the index is HEAD's
  // README equals HEAD again and new.txt is gone. The .gitignore is in the point but in no commit,
  // so it alone shows as untracked.
  EXPECT_EQ(Sh(repo_, "git status --porcelain"), "?? .gitignore\n");

  ask("T", repo_, R"({"saved":"s1"})", false, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(ReadFile(repo_ + "/README"), "changed by the agent\n");
  EXPECT_EQ(ReadFile(repo_ + "/new.txt"), "made after the point\n");
}

TEST_F(Rewind, RefusalsComeBeforeAnythingIsTouched) {
  ASSERT_TRUE(git::keepNow(bg(), repo_, git::turnRef("T", "turn1")));
  WriteFile(repo_ + "/README", "agent\n");
  std::string error;
  sessions_->live = {"T"};
  // A live thread that is also busy is refused, whereas a live idle one would be stopped and
  // rewound.
  sessions_->busy = {"T"};
  ask("T", repo_, R"({"turn":"turn1"})", false, &error);
  EXPECT_EQ(error, "The agent is working. Stop it or wait until it is idle, then rewind.");
  EXPECT_EQ(ReadFile(repo_ + "/README"), "agent\n");
  // The refusal must come before the stop, or a working agent would be cut off for nothing.
  EXPECT_TRUE(sessions_->stopped.empty());

  // T is still marked busy here, yet each row gets its own sentence, which shows that these checks
  // come before the busy check. The turn `other` has no ref in the only repository, so all points
  // are missing and not just some.
  struct Case {
    std::string thread, dir, sub, error;
  } cases[] = {
      {"", repo_, R"({"turn":"turn1"})", "Say what to rewind to."},
      {"T", repo_, "", "Say what to rewind to."},
      {"T", repo_, R"({"turn":"other"})",
       "This turn's restore point is not on this machine, so its files cannot be put back."},
      {"T", MakeTempDir("elsewhere"), R"({"turn":"turn1"})",
       "This thread's folder is not one Varnel may use on this machine any more."},
  };
  for (const Case& c : cases) {
    ask(c.thread, c.dir, c.sub, false, &error);
    EXPECT_EQ(error, c.error) << c.sub;
  }
  // The point of turn1 does exist, so the recorded failure alone causes this refusal. The empty
  // name stands for the thread's own folder and is shown as its last element.
  pointsBeingKept().fail("T", "turn1", "");
  ask("T", repo_, R"({"turn":"turn1"})", false, &error);
  EXPECT_EQ(error, "This turn has no restore point in " + std::filesystem::path(repo_).filename().string() +
                       ": it could not be kept when the turn began, so nothing was put back.");
  EXPECT_EQ(ReadFile(repo_ + "/README"), "agent\n");
  // A preview still tells what it would put back.
  EXPECT_TRUE(ask("T", repo_, R"({"turn":"turn1"})", true).repos.at(0).found);
}

TEST_F(Rewind, EveryRepositoryOfAProjectGoesBackAndAMissingPointStopsAll) {
  const std::string web = MakeRepo("web");
  const std::string api = MakeRepo("api");
  const std::string plain = MakeTempDir("notes");  // in no checkout: left out
  // Each folder of the project must be allowed, even the one outside git, because a single refused
  // folder stops the whole request.
  r_->SetFolders({repo_, root_, web, api, plain});
  state_->setProject("P", ProjectSession{.repos = std::map<std::string, std::string>{
                                             {"web", web}, {"api", api}, {"notes", plain}}});
  // Only web has the point at first. One of two missing gives the sentence that names api; both
  // missing would give the one about this machine.
  ASSERT_TRUE(git::keepNow(bg(), web, git::turnRef("P", "t1")));
  std::string error;
  // The folder is empty because the stored repositories of P are used in its place.
  ask("P", "", R"({"turn":"t1"})", false, &error);
  EXPECT_EQ(
      error,
      "There is no restore point for this in api, so nothing was put back: the session's repositories would "
      "no longer match.");
  ASSERT_TRUE(git::keepNow(bg(), api, git::turnRef("P", "t1")));
  WriteFile(web + "/README", "w\n");
  WriteFile(api + "/README", "a\n");
  // Live but not busy, so the rewind stops the session and goes on.
  sessions_->live = {"P"};
  Rewound done = ask("P", "", R"({"turn":"t1"})", false, &error);
  ASSERT_EQ(error, "");
  // Three folders are stored, but notes lies in no checkout. The others come sorted by name, api
  // before web.
  ASSERT_EQ(done.repos.size(), 2u);
  EXPECT_EQ(done.repos[0].name, "api");
  EXPECT_EQ(done.repos[1].name, "web");
  EXPECT_EQ(ReadFile(web + "/README"), "hello\n");
  EXPECT_EQ(ReadFile(api + "/README"), "hello\n");
  EXPECT_EQ(sessions_->stopped, std::set<std::string>{"P"});
}

TEST_F(Rewind, ACutAloneFindsWhereTheConversationGoesOn) {
  // The same folder that SetUp names in the environment, so the search reaches the conversation
  // there.
  agent_->holder = root_ + "/conf";
  WriteFile(repo_ + "/README", "kept\n");
  sessions_->live = {"T"};
  std::string error;
  Rewound first = ask("T", repo_, R"({"cut":"m1","provider":"claude","session_id":"conv"})", false, &error);
  ASSERT_EQ(error, "");
  EXPECT_TRUE(first.cut_found);
  EXPECT_EQ(first.at, "");
  // The agent is stopped even when no file goes back.
  EXPECT_EQ(sessions_->stopped, std::set<std::string>{"T"});
  EXPECT_EQ(ReadFile(repo_ + "/README"), "kept\n");
  Rewound later = ask("T", repo_, R"({"cut":"m2","provider":"claude","session_id":"conv"})", false);
  EXPECT_TRUE(later.cut_found);
  EXPECT_EQ(later.at, "a1");
  // An unknown conversation is not a refusal: the repository is still listed and only cut_found
  // stays false.
  Rewound lost = ask("T", repo_, R"({"cut":"m2","provider":"claude","session_id":"gone"})", false);
  EXPECT_FALSE(lost.cut_found);
  EXPECT_EQ(lost.repos.size(), 1u);
}

// A session that names no account: its conversation lies in the second of
// two Claude logins of the home folder, and the real adapter finds it there.
TEST(RewindCut, ASessionWithoutAnAccountIsLookedForInEveryClaudeLogin) {
  const std::string id = "0b4c9a3e-5f1d-4e2a-9c7b-00000000000a";
  const std::string home = *git::realPath(MakeTempDir("home"));
  const std::string repo = MakeRepo("app");
  std::filesystem::create_directories(home + "/.claude/projects/-elsewhere");
  // The first login holds just another conversation, so the search has to pass over it and go on
  // to this second one.
  std::filesystem::create_directories(home + "/.claude-work/projects/-app");
  WriteFile(home + "/.claude/projects/-elsewhere/other.jsonl", "{}\n");
  WriteFile(home + "/.claude-work/projects/-app/" + id + ".jsonl",
            R"({"type":"user","uuid":"u1","parentUuid":null,"message":{"content":"first"}})"
            "\n"
            R"({"type":"assistant","uuid":"a1","parentUuid":"u1","message":{"content":"done"}})"
            "\n"
            R"({"type":"user","uuid":"u2","parentUuid":"a1","message":{"content":"second"}})"
            "\n");
  Options o;
  o.Log = Logger::Memory();
  o.Folders = {repo};
  o.StateStore = StateStore::Load("");
  o.Home = home;
  // Names no CLAUDE_CONFIG_DIR, so the environment gives the search no folder.
  o.Env = {"PATH=/usr/bin:/bin", "HOME=" + home};
  o.Agents = {{"claude", std::make_shared<agent::claude::Runner>()}};
  o.Now = &RealClock();
  auto r = Runner::New(std::move(o));
  auto cut = [&](const std::string& account) {
    Response got = rewindAnswer(gitOf(*r), bg(), "T", repo,
                                RawJson{R"({"cut":"u2","provider":"claude","session_id":")" + id +
                                        R"(","account":")" + account + "\"}"},
                                false);
    EXPECT_EQ(got.error, "");
    return DecodeJson<Rewound>(got.data.text).value_or(Rewound{});
  };
  Rewound found = cut("");
  EXPECT_TRUE(found.cut_found);
  // The parent of u2 is a1, so a cut before u2 goes on at a1.
  EXPECT_EQ(found.at, "a1");
  // A session on a named login is looked for on that login only.
  Rewound named = cut(".claude");
  EXPECT_FALSE(named.cut_found);
  EXPECT_EQ(named.at, "");
}

TEST_F(Rewind, ABusyCheckoutFailsThatRepositoryAfterTheOnesBefore) {
  // The waits for the lock and for git run on this clock, so their time passes only when the test
  // advances it.
  FakeClock clock;
  Options o;
  o.Log = Logger::Memory();
  const std::string a = MakeRepo("a"), b = MakeRepo("b");
  o.Folders = {a, b};
  o.StateStore = state_;
  o.Now = &clock;
  auto r = Runner::New(std::move(o));
  state_->setProject("P", ProjectSession{.repos = std::map<std::string, std::string>{{"a", a}, {"b", b}}});
  for (const auto& d : {a, b}) {
    ASSERT_TRUE(git::keepNow(bg(), d, git::turnRef("P", "t")));
    WriteFile(d + "/README", "x\n");
  }
  // The test itself holds the lock of b. The rewind takes a first, as names are sorted, and then
  // has to wait at b.
  Result<git::Release> held = gitOf(*r).lockBusy(bg(), b);
  ASSERT_TRUE(held);
  Response got;
  // rewindAnswer blocks until the clock moves, so it needs a thread of its own.
  std::thread asking(
      [&] { got = rewindAnswer(gitOf(*r), bg(), "P", "", RawJson{R"({"turn":"t"})"}, false); });
  // Once a is back, b's lock wait runs beside the rewind's own deadline.
  MonoTime end = std::chrono::steady_clock::now() + seconds(60);
  // This bound is real time: if a is never put back, the loop ends after 60 seconds instead of
  // hanging.
  while (ReadFile(a + "/README") != "hello\n" && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  // Advancing before both waits are pending could move the clock before the lock wait has begun,
  // and that wait would then never run out.
  ASSERT_TRUE(clock.WaitForPending(2));
  // Ten seconds end the wait for the lock but not the 30 seconds for git, so the error speaks of a
  // busy repository.
  clock.Advance(seconds(10));
  asking.join();
  (*held)();
  EXPECT_TRUE(got.error.starts_with("b could not be rewound: The repository is busy")) << got.error;
  // What was put back before the failure stays so, and b keeps its changes.
  EXPECT_EQ(ReadFile(a + "/README"), "hello\n");
  EXPECT_EQ(ReadFile(b + "/README"), "x\n");
}

}  // namespace
}  // namespace varnel::runner
