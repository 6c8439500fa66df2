/*
 * Tests the git answers against real repositories in temporary folders. The fixture builds a
 * Runner with a fake session list and an in-memory log; tests call the answer functions on
 * gitOf(*r_), or send whole request frames through handle, then compare the Response, the
 * repository's state and the frames left in the outbox. Some tests call make again with other
 * options, which replaces the runner, the sessions and the state store together.
 */
#include "internal/gitwork/git_requests.h"
#include "internal/gitwork/git_work_test.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/event.h"
#include "internal/git/branches.h"
#include "internal/git/run.h"
#include "internal/gitwork/git_worktrees.h"
#include "internal/helperruns/helpers.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::Hook;
using ::varnel::testing::kGitIdentity;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;
using ::varnel::testing::WriteFile;

// Session list that a test fills by hand. A session counts as alive when it has an entry in dirs,
// while busy is independent, so a test can set either one without the other.
struct Sessions : Threads {
  std::map<std::string, std::string> dirs;
  std::set<std::string> busy;
  std::vector<std::string> alive() override {
    std::vector<std::string> out;
    for (const auto& [id, d] : dirs) out.push_back(id);
    return out;
  }
  bool isAlive(const std::string& id) override { return dirs.contains(id); }
  void stopAll() override {}
  std::map<std::string, std::string> workDirs() override { return dirs; }
  bool isBusy(const std::string& id) override { return busy.contains(id); }
};

class GitRequests : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  // Builds the runner together with new sessions_ and state_, so a test that calls it again must
  // do so before filling those. The name "Studio" is the one the expected messages carry.
  void make(Options o) {
    sessions_ = std::make_shared<Sessions>();
    state_ = StateStore::Load("");
    o.Name = "Studio";
    o.Log = Logger::Memory();
    o.Sessions = sessions_;
    o.StateStore = state_;
    // A test that passes its own clock keeps it; the others run on real time.
    if (!o.Now) o.Now = &RealClock();
    r_ = Runner::New(std::move(o));
  }
  // The hub's git is set through a free function and not on the runner, so the setting outlasts r_
  // and has to be put back after each test.
  void TearDown() override { git::useHubGit("", ""); }

  // Frames come back in outbox order, and earlier ones stay in the outbox, so counts cover
  // everything the current runner has sent.
  std::vector<Frame> frames(const std::string& type, const std::string& thread_id) {
    std::vector<Frame> out;
    for (const Frame& f : r_->outbox().frames()) {
      if (f.type == type && f.thread_id == thread_id) out.push_back(f);
    }
    return out;
  }
  // Texts of the progress events only; events of other kinds and data that does not decode are
  // skipped.
  std::vector<std::string> notes(const std::string& thread_id) {
    std::vector<std::string> out;
    for (const Frame& f : frames("event", thread_id)) {
      Result<agent::Event> e = DecodeJson<agent::Event>(f.data.text);
      if (e && e->kind == agent::kKindProgress) out.push_back(e->text);
    }
    return out;
  }

  FakeClock fake_;  // outlives the runner that may run on it
  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<StateStore> state_;
  // Declared last, so it is destroyed first, while the clock, sessions and store it was given
  // still exist.
  std::unique_ptr<Runner> r_;
};

// Walks the guards in the order branchAnswer applies them: busy agent, other session in the
// folder, then the switch itself.
TEST_F(GitRequests, CheckoutIsGuardedAndAnswersTheBranchList) {
  const std::string repo = MakeRepo("app");
  Sh(repo, "git branch feature");
  const git::CheckoutAsk to_feature{.branch = "feature"};

  sessions_->dirs = {{"t1", repo}};
  sessions_->busy = {"t1"};
  EXPECT_EQ(branchAnswer(gitOf(*r_), bg(), "t1", repo, true, to_feature).error,
            "The agent is working. Stop it or wait until it is idle, then switch branches.");
  sessions_->busy.clear();
  // Another live session works in the same checkout.
  EXPECT_EQ(branchAnswer(gitOf(*r_), bg(), "t2", repo, true, to_feature).error,
            "Another session works in " + repo + " (session t1). Switch branches when it is done.");
  // Neither refusal may have touched the checkout.
  EXPECT_EQ(git::currentBranch(bg(), repo), "main");

  // Git runs post-checkout after the branch has changed, so exit code 3 makes the command fail
  // although the repository is already on feature. The answer must be the list, with the failure
  // told as progress.
  Hook(repo, "post-checkout", "echo 'lint failed' >&2; exit 3");
  Response ok = branchAnswer(gitOf(*r_), bg(), "t1", repo, true, to_feature);
  ASSERT_EQ(ok.error, "");
  Result<git::Branches> list = DecodeJson<git::Branches>(ok.data.text);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->current, "feature");
  // The folder is named by its resolved path, which can differ from repo when the temporary
  // directory is reached through a symbolic link.
  EXPECT_EQ(notes("t1"), (std::vector<std::string>{
                             std::filesystem::path(*git::realPath(repo)).filename().string() +
                             " is on feature, but the repository's post-checkout hook failed: lint failed"}));

  // Without ask_checkout the same function only lists, and a plain folder gets git's reason as the
  // error.
  Response listed = branchAnswer(gitOf(*r_), bg(), "t1", repo, false, std::nullopt);
  EXPECT_NE(listed.data.text.find("\"local\":["), std::string::npos) << listed.data.text;
  EXPECT_EQ(branchAnswer(gitOf(*r_), bg(), "t1", MakeTempDir("plain"), false, std::nullopt).error,
            "This folder is not in a git repository, so it has no branches.");
}

// Runs on the fake clock, so the wait for a held lock ends when the test advances the time and not
// after real seconds.
TEST_F(GitRequests, PullsRunUnderTheCheckoutLock) {
  FakeClock& clock = fake_;
  make(Options{.Now = &clock});
  const std::string bare = MakeTempDir("origin") + "/o.git";
  Sh(MakeRepo("seed"), "git clone --quiet --bare . '" + bare + "'");
  const std::string clone = MakeTempDir("clone");
  Sh(clone, "git clone --quiet '" + bare + "' . && " + std::string(kGitIdentity));
  const std::string other = MakeTempDir("other");
  // This commit is pushed after the first clone was made, which leaves that clone exactly one
  // commit behind: the 1 expected from the pull below.
  Sh(other, "git clone --quiet '" + bare + "' . && " + std::string(kGitIdentity) +
                " && git commit --quiet --allow-empty -m theirs && git push --quiet origin main");

  // The test itself holds the lock, so the pull in the thread cannot get it.
  Result<git::Release> held = gitOf(*r_).lockBusy(bg(), clone);
  ASSERT_TRUE(held);
  Response busy;
  std::thread waiting([&] { busy = pullAnswer(gitOf(*r_), bg(), clone); });
  // The time may only move once the pull has its timer pending. Advancing earlier would pass
  // before the wait began, and the join would never return.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(seconds(10));
  // busy is written by the thread, so it is read only after the join.
  waiting.join();
  EXPECT_TRUE(busy.error.starts_with("The repository is busy")) << busy.error;
  (*held)();

  // With the lock released the same call goes through, which shows that the refused pull left
  // nothing held.
  Response pulled = pullAnswer(gitOf(*r_), bg(), clone);
  ASSERT_EQ(pulled.error, "") << pulled.error;
  Result<git::Pulled> p = DecodeJson<git::Pulled>(pulled.data.text);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->commits, 1);
  EXPECT_TRUE(p->upstream);
}

// The handlers New registers read their sub-records from the request.
TEST_F(GitRequests, TheHandlersReadTheirRequests) {
  const std::string repo = MakeRepo("app");
  Sh(repo, "git branch feature");
  // Taken straight from GitHandlers, so each lambda runs here on the test's thread and returns its
  // Response directly.
  Handlers h = GitHandlers(gitOf(*r_));
  for (const char* kind : {"branches", "checkout", "pull", "commit_message"})
    EXPECT_TRUE(h.contains(kind)) << kind;
  Frame f;
  f.thread_id = "t1";
  link::Request req;
  req.kind = "checkout";
  // The sub-record arrives as raw JSON inside the request; the handler decodes it to CheckoutAsk.
  req.checkout = RawJson{R"({"branch":"feature"})"};
  Response r = h["checkout"](bg(), Ask{.frame = f, .req = req, .folder = repo});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(git::currentBranch(bg(), repo), "feature");
  // An empty sub-record reaches git::checkout as no ask, and the error is that function's own
  // wording.
  req.checkout = RawJson{};
  EXPECT_EQ(h["checkout"](bg(), Ask{.frame = f, .req = req, .folder = repo}).error,
            "Say which branch to switch to.");

  // The operations are called directly, without the lock that the handlers take around them.
  GitOps ops = GitOperations();
  Sh(repo, "echo x > x.txt");
  Result<link::Commit> c = ops.commit(bg(), repo, "add x");
  ASSERT_TRUE(c) << c.error().message();
  // The checkout above left the repository on feature, so the commit lands there.
  EXPECT_EQ(c->branch, "feature");
  Result<git::Remote> facts = ops.remote(bg(), repo);
  ASSERT_TRUE(facts);
  // This repository was made locally and no remote was added.
  EXPECT_FALSE(facts->has_origin);
}

// The status answer reads the branch and the remote facts beside the
// snapshot: all of them reach the answer, and a folder that is not a
// repository is refused whatever the other commands gave.
TEST_F(GitRequests, StatusCarriesWhatRanBesideTheSnapshot) {
  const std::string bare = MakeTempDir("origin") + "/o.git";
  Sh(MakeRepo("seed"), "git clone --quiet --bare . '" + bare + "'");
  const std::string clone = MakeTempDir("clone");
  // The unpushed commit gives "ahead":1, and the untracked file gives the single "added" entry in
  // the expected answer.
  Sh(clone, "git clone --quiet '" + bare + "' . && " + std::string(kGitIdentity) +
                " && git commit --quiet --allow-empty -m mine && echo x > new.txt");
  const std::string plain = MakeTempDir("plain");
  Options o;
  o.UserID = "u1";
  // The requests below come from the same user id and name one of these folders as their work_dir.
  o.Folders = {clone, plain};
  make(std::move(o));
  // Sends a request frame and polls the outbox for the response with the same id, because the
  // answer can come from a worker thread. Each call needs its own id, or it would find an earlier
  // answer.
  auto status = [&](const std::string& id, const std::string& dir) {
    r_->handle(bg(),
               Frame{"request", id, "t1", "u1", RawJson{R"({"kind":"status","work_dir":")" + dir + R"("})"}});
    std::string text;
    EXPECT_TRUE(testing::WaitUntil([&] {
      for (const Frame& f : r_->outbox().frames())
        if (f.type == "response" && f.id == id) text = f.data.text;
      return !text.empty();
    }));
    return text;
  };
  // Compares the whole text, so a change in field names, their order or which empty fields are
  // left out shows up here.
  EXPECT_EQ(status("s1", clone),
            R"({"data":{"branch":"main","files":[{"path":"new.txt","status":"added"}],"has_origin":true,)"
            R"("base":"main","upstream":true,"ahead":1}})");
  EXPECT_EQ(status("s2", plain),
            R"({"error":"This thread's folder is not a git repository, so there are no changes to show."})");
}

// Out of descriptors, a push and the status say so: git could not run,
// which says nothing about whether the folder is a repository. The table is
// filled in a child, under a lowered limit.
// Sets an environment variable until it goes, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) kept_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (kept_) {
      ::setenv(name_, kept_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the uses here pass literals.
  const char* name_;
  // Empty means the variable was not set before, which the destructor answers with unsetenv
  // instead of an empty value.
  std::optional<std::string> kept_;
};

TEST_F(GitRequests, ADescriptorErrorNamesItselfNotAMissingRepository) {
  const std::string repo = MakeRepo("app");
  Options o;
  o.UserID = "u1";
  o.Folders = {repo};
  make(std::move(o));
  // Runs in the child only and leaves through _exit: 0 when both answers name the error, 1 when
  // one does not, 3 when the limit could not be lowered.
  auto atTheLimit = [&] {
    rlimit lim{};
    int top = 0;
    // Finds the highest descriptor in use, so that the lowered limit still lies above those
    // already open.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      top = std::max(top, std::atoi(e.path().filename().c_str()));
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // The limit is one past the highest number allowed. With top at 9 it becomes 25, which leaves
    // 10 to 24 for the loop below to fill.
    lim.rlim_cur = static_cast<rlim_t>(top) + 16;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    // dup returns -1 once no number is free, so from here on nothing can open a pipe or file
    // unless something is closed first.
    while (::dup(0) >= 0) {
    }
    bool named = true;
    for (const char* kind : {"status", "push"}) {
      const std::string id = std::string("r-") + kind;
      r_->handle(bg(),
                 Frame{"request", id, "t1", "u1",
                       RawJson{std::string(R"({"kind":")") + kind + R"(","work_dir":")" + repo + R"("})"}});
      std::string text;
      testing::WaitUntil([&] {
        for (const Frame& f : r_->outbox().frames())
          if (f.type == "response" && f.id == id) text = f.data.text;
        return !text.empty();
      });
      // Written to the child's stderr, so a failing run shows which answer was wrong.
      std::fprintf(stderr, "%s: %s\n", kind, text.c_str());
      // Both halves are needed: the answer names the descriptor error and does not blame the
      // folder. The leading named keeps a failure of status from being hidden by a good push.
      named = named && text.find("Too many open files") != std::string::npos &&
              text.find("not a git repository") == std::string::npos;
    }
    ::_exit(named ? 0 : 1);
  };
  // The child is the test binary run again, which reads these at its start.
  // It ends with _exit while the runner's workers still run, which
  // ThreadSanitizer would report as leaked threads.
  const std::string given = testing::AtTheDescriptorLimit();
  // The helper's text has the form NAME=value, and only the part after the first '=' is the value.
  ScopedEnv ubsan("UBSAN_OPTIONS", given.substr(given.find('=') + 1));
  // Appends to options that are already set, so settings given to the test run stay in force.
  ScopedEnv tsan("TSAN_OPTIONS", std::string(std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "") +
                                     " report_thread_leaks=0");
  // The threadsafe style starts the binary anew up to this statement instead of only forking,
  // which matters because the runner already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(atTheLimit(), ::testing::ExitedWithCode(0), "");
}

// Covers the outcomes of commitMessageAnswer in turn: no writer, a written message, a failing
// writer, and no changes.
TEST_F(GitRequests, CommitMessages) {
  const std::string repo = MakeRepo();
  WriteFile(repo + "/new.txt", "hello\n");
  // Adapters of the caller's own and no writer: the feature is off.
  make(Options{.Agents = {{"none", nullptr}}});
  EXPECT_EQ(commitMessageAnswer(gitOf(*r_), bg(), "t1", repo, "").error,
            "Writing commit messages is off on Studio.");

  // Filled by the writer, to show what reached it through the context and the arguments.
  std::string seen_thread, seen_account, seen_changes;
  Options o;
  o.CommitWriter = [&](const Context& ctx, const std::string& account,
                       const std::string& changes) -> Result<std::string> {
    seen_thread = HelperThread(ctx);
    seen_account = account;
    seen_changes = changes;
    // The detail in this error must not appear in the answer, which the fixed sentence expected
    // below proves.
    if (account == "broken") return Fail(Error("claude: not signed in (token abc)"));
    return std::string("Add new.txt");
  };
  make(std::move(o));
  Response ok = commitMessageAnswer(gitOf(*r_), bg(), "t1", repo, "work");
  ASSERT_EQ(ok.error, "");
  EXPECT_EQ(ok.data.text, R"({"message":"Add new.txt"})");
  EXPECT_EQ(seen_thread, "t1");
  EXPECT_EQ(seen_account, "work");
  // The writer is given the content of the untracked file as added lines, not just its name.
  EXPECT_NE(seen_changes.find("+hello"), std::string::npos);

  Response failed = commitMessageAnswer(gitOf(*r_), bg(), "t1", repo, "broken");
  EXPECT_EQ(
      failed.error,
      "Claude could not write the message on Studio. Check that Claude Code is signed in there, or write it "
      "yourself.");
  // Removes the untracked new.txt, the only change, so the call now fails before it reaches the
  // writer.
  Sh(repo, "git clean -fdq");
  EXPECT_EQ(commitMessageAnswer(gitOf(*r_), bg(), "t1", repo, "work").error,
            "There is nothing to commit: the working copy has no changes.");
}

// Goes through each path of toVarnelOrigin: rename and add, nothing to do, set-url, and an address
// that is not the hub's.
TEST_F(GitRequests, ClonesOfHubRepositoriesMoveToTheHubsOrigin) {
  make(Options{.HubURL = "https://hub.example", .Token = "tok"});
  const std::string url = "https://hub.example/git/acme/app.git";
  const std::string clone = MakeRepo("app");
  Sh(clone, "git remote add origin https://github.com/acme/app.git");
  gitOf(*r_).toVarnelOrigin(bg(), "t1", clone, "app", url);
  EXPECT_EQ(git::trimSpace(Sh(clone, "git remote get-url origin")), url);
  EXPECT_EQ(git::trimSpace(Sh(clone, "git remote get-url github")), "https://github.com/acme/app.git");
  const std::string line =
      "app lives in Varnel now: its origin is Varnel's address, and the old one is kept as the remote \"github\".";
  EXPECT_EQ(notes("t1"), std::vector<std::string>{line});
  gitOf(*r_).toVarnelOrigin(bg(), "t1", clone, "app", url);  // origin is the hub's already
  // Still one line: the second call found origin in place and ended before reporting.
  EXPECT_EQ(notes("t1").size(), 1u);

  // With a "github" remote already, only origin's address changes.
  Sh(clone, "git remote set-url origin https://elsewhere.example/app.git");
  gitOf(*r_).toVarnelOrigin(bg(), "t2", clone, "app", url);
  EXPECT_EQ(git::trimSpace(Sh(clone, "git remote get-url origin")), url);
  EXPECT_EQ(git::trimSpace(Sh(clone, "git remote get-url github")), "https://github.com/acme/app.git");
  // An address outside the hub's git is left alone.
  gitOf(*r_).toVarnelOrigin(bg(), "t3", clone, "app", "https://other.example/git/app.git");
  // The method returned at the prefix check, before it ran git or told the thread.
  EXPECT_TRUE(notes("t3").empty());
}

// A clone of a public host moved to the hub's git pushes there as this
// machine.
TEST_F(GitRequests, AMovedClonePushesToTheHub) {
  auto hub = ::varnel::testing::FakeHub::Start();
  ASSERT_TRUE(hub);
  const std::string bare = hub->Git().MakeBare("app");
  make(Options{.HubURL = hub->URL(), .Token = "machine-token"});
  const std::string clone = MakeRepo("app");
  // The work branch has a commit that the hub's repository lacks, so the push has something to
  // deliver.
  Sh(clone,
     "git remote add origin https://github.com/acme/app.git && git switch --quiet -c work && "
     "git commit --quiet --allow-empty -m work");
  // Only the clone's remote settings change here; the old GitHub address is renamed and never
  // contacted.
  gitOf(*r_).toVarnelOrigin(bg(), "t1", clone, "app", hub->GitURL() + "app.git");
  Result<link::Push> pushed = GitOperations().push(bg(), clone);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_TRUE(pushed->upstream);
  // Equal ids in the bare repository and the clone show that the commit itself arrived.
  EXPECT_EQ(Sh(bare, "git rev-parse work"), Sh(clone, "git rev-parse work"));
}

TEST_F(GitRequests, NamedSessionsRenameTheirTemporaryBranches) {
  const std::string repo = MakeRepo("web");
  const std::string wt = MakeTempDir("session") + "/web";
  // The worktree stands on the temporary branch that the naming is to replace.
  Sh(repo, "git worktree add --quiet -b varnel/t1short '" + wt + "'");
  const std::string kept = MakeRepo("api");
  auto naming = std::make_shared<SessionNaming>();
  naming->title = "Fix the login";
  naming->branch = "varnel/fix-login";
  // Closing done from another thread lets renameWhenNamed be called before or after the name is
  // ready; both orders must give the same result.
  std::thread named([naming] { naming->done.Close(); });
  // Only the entry marked temp is renamed. "api" stays on main, yet it is still listed in ran_on
  // with that branch.
  gitOf(*r_).renameWhenNamed(bg(), "t1", naming,
                             {MadeBranch{.key = "web", .dir = wt, .branch = "varnel/t1short", .temp = true},
                              MadeBranch{.key = "api", .dir = kept, .branch = "main"}});
  named.join();
  EXPECT_EQ(git::currentBranch(bg(), wt), "varnel/fix-login");
  std::vector<Frame> states = frames("state", "t1");
  ASSERT_EQ(states.size(), 1u);
  Result<State> st = DecodeJson<State>(states[0].data.text);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->title, "Fix the login");
  EXPECT_EQ(st->ran_on, (std::map<std::string, std::string>{{"api", "main"}, {"web", "varnel/fix-login"}}));

  // A start that ended before the name came renames nothing and says nothing.
  auto [ended, cancel] = WithCancel(bg());
  cancel();
  // done is never closed for this naming, so only the ended context can finish the wait.
  gitOf(*r_).renameWhenNamed(ended, "t2", std::make_shared<SessionNaming>(), {});
  EXPECT_TRUE(frames("state", "t2").empty());
}

// Uses the maker without a runner: the state that renameWhenNamed would emit as a frame arrives
// here through the function bound to reports.
TEST_F(GitRequests, ThePlainFolderMakerRenamesAndReports) {
  auto locks = std::make_shared<git::CopyLocks>();
  auto reports = std::make_shared<NameReports>();
  std::vector<std::pair<std::string, State>> got;
  reports->bind([&](const std::string& thread_id, const State& s) { got.emplace_back(thread_id, s); });
  std::shared_ptr<WorktreeMaker> maker = GitWorktrees(locks, nullptr, reports, Logger::Memory());
  const std::string repo = MakeRepo("plain");
  Result<WorktreeMaker::Made> made = maker->make(bg(), repo, "t1", "varnel/tmp12345", "");
  ASSERT_TRUE(made) << made.error().message();
  maker->named(bg(), "t1", *made, Naming{.title = "Tidy up", .branch = "varnel/tidy-up"});
  EXPECT_EQ(maker->branchOf(made->dir), "varnel/tidy-up");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.title, "Tidy up");
  // A plain folder is a single repository and is reported under the empty key.
  EXPECT_EQ(got[0].second.ran_on, (std::map<std::string, std::string>{{"", "varnel/tidy-up"}}));
  reports->bind(nullptr);
  maker->named(bg(), "t1", *made, Naming{.title = "Again"});
  EXPECT_EQ(got.size(), 1u);  // unbound: no one is told
}

TEST_F(GitRequests, RanOnNamesEveryRepositorysBranch) {
  const std::string own = MakeRepo("own"), web = MakeRepo("web");
  Sh(web, "git switch --quiet -c topic");
  // The session's own folder comes from the live sessions, the project's other repository from the
  // state store; ranOn has to join both.
  sessions_->dirs = {{"t1", own}};
  ProjectSession p;
  p.repos = std::map<std::string, std::string>{{"web", web}};
  state_->setProject("t1", p);
  EXPECT_EQ(gitOf(*r_).ranOn("t1"), (std::map<std::string, std::string>{{"", "main"}, {"web", "topic"}}));
}

}  // namespace
}  // namespace varnel::runner
