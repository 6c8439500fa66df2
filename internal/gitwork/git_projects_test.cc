/*
 * Drives project starts end to end against a fake hub, real git repositories in temporary folders
 * and a scripted agent. Most tests build a Project, send it a start frame or call the starter's
 * prepare directly, and then check the folders and branches on disk together with the frames left
 * in the runner's outbox. Starts run beside the test, so it waits for a state, a session or a
 * marker file before it looks. Locks held by the test and wrapper scripts around git stop a start
 * at a chosen step.
 */
#include "internal/gitwork/git_projects.h"
#include "internal/gitwork/git_work_test.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/queue.h"
#include "internal/base/scope.h"
#include "internal/git/branches.h"
#include "internal/git/names.h"
#include "internal/git/run.h"
#include "internal/git/space.h"
#include "internal/gitwork/git_points.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using ::varnel::testing::MakeRepo;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::Sh;

// Throws when the path does not exist, so the folder must be made before its path is resolved.
// Resolving matters because the tests compare paths as plain strings, and a temporary folder may
// be reached through a link.
std::string realOf(const std::string& p) { return fs::canonical(p).string(); }

// A hub with three repositories, and a runner with a scripted agent that
// clones under its own clone root.
struct Project {
  // Declared before the runner, so it is destroyed after it: members go in reverse order, and the
  // runner never outlives the hub it talks to.
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  std::string root = realOf(MakeTempDir("proj"));
  std::shared_ptr<testing::ScriptedAgent> agent = std::make_shared<testing::ScriptedAgent>();
  std::unique_ptr<Runner> r;
  // The bare repository's path by name. Tests clone from these paths directly and then point
  // origin at url(name), which gives them a clone in place without a start having made it.
  std::map<std::string, std::string> bares;

  // The tweak runs after every default is set and just before the runner is built, so it can
  // replace any option or read one, such as StatePath, to find the fixture's folders. The Project
  // is still being constructed then, so a tweak must not use it.
  explicit Project(const std::function<void(Options&)>& tweak = {}) {
    for (const char* name : {"app", "lib", "docs"}) {
      bares[name] = hub->Git().MakeBare(name);
      const std::string work = MakeRepo(std::string("w-") + name);
      Sh(work, "git push --quiet " + bares[name] + " main");
      // Only lib gets a second branch. It is one commit ahead of main and serves the tests that
      // need a branch the remote already has.
      if (std::string(name) == "lib") {
        Sh(work,
           "git checkout --quiet -b feature && echo f > f && git add f && git commit --quiet -m f && git push "
           "--quiet " +
               bares[name] + " feature");
      }
    }
    fs::create_directories(root + "/home");
    Options o;
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = Logger::Memory();
    o.HubURL = hub->URL();
    o.Token = "machine-token";
    o.Home = root + "/home";
    o.CloneRoot = root + "/clones";
    o.Agents = {{"claude", agent}};
    o.StatePath = root + "/profile/agent-state.json";
    o.GitProjects = true;
    if (tweak) tweak(o);
    r = Runner::New(std::move(o));
  }
  // The body runs before any member is destroyed, so the runner and the fake hub both still exist
  // during this call.
  ~Project() { git::useHubGit("", ""); }

  std::string url(const std::string& name) const { return hub->GitURL() + name + ".git"; }
  // The order app, lib, docs matters: tests read repos[0], repos[1] and repos[2] by position and
  // expect these three.
  std::string projectData() const {
    return R"({"key":"shop","name":"Shop","repositories":[{"id":"a","name":"app","clone_url":")" +
           url("app") + R"("},{"id":"l","name":"lib","clone_url":")" + url("lib") +
           R"("},{"id":"d","name":"docs","clone_url":")" + url("docs") + R"("}]})";
  }
  // The extra text is pasted in front of the closing brace, so it must be empty or start with a
  // comma, as in ,"worktree":true. The turn is "a" in every start, and a later rewind has to name
  // that same turn.
  void start(const std::string& thread, const std::string& extra) {
    r->handle(Context::Background(),
              Frame{"start", "", thread, "u1",
                    RawJson{R"({"turn":"a","provider":"claude","mode":"auto","session_id":"s1","text":"hi",)"
                            R"("folder":"","project":)" +
                            projectData() + extra + "}"}});
  }
  // Reads the whole outbox afresh on each call and keeps its order, so at(0) is the first state
  // the thread was sent and back() the latest. Frames that do not decode as a State are left out.
  std::vector<State> states(const std::string& thread) {
    std::vector<State> out;
    for (const Frame& f : r->outbox().frames()) {
      if (f.type != "state" || f.thread_id != thread) continue;
      if (Result<State> s = DecodeJson<State>(f.data.text)) out.push_back(*s);
    }
    return out;
  }
  // The progress notes the thread was sent.
  std::vector<std::string> notes(const std::string& thread) {
    std::vector<std::string> out;
    for (const Frame& f : r->outbox().frames()) {
      // Each frame is decoded before its type is known, so a failed decode is normal here and is
      // ruled out in the condition below.
      Result<agent::Event> e = DecodeJson<agent::Event>(f.data.text);
      if (f.type == "event" && f.thread_id == thread && e && e->kind == agent::kKindProgress)
        out.push_back(e->text);
    }
    return out;
  }
  // True once the thread has been sent this state at any time, even if another followed. A
  // short-lived state is therefore not missed, but a second wait for the same state on one thread
  // would return at once.
  bool waitState(const std::string& thread, const std::string& state) {
    return testing::WaitUntil([&] {
      for (const State& s : states(thread)) {
        if (s.state == state) return true;
      }
      return false;
    });
  }
};

// Records what the setup and skills seams were given.
struct Seams : SetupActions, SkillWriter {
  // Guards calls, because the seams may be called from the runner's threads while the test reads
  // the list. The test takes the same lock before comparing.
  std::mutex mu;
  std::vector<std::string> calls;
  void onCreate(const Context&, const std::string& thread_id, const std::string& dir) override {
    std::lock_guard lock(mu);
    calls.push_back("create " + thread_id + " " + dir);
  }
  void setup(const Context&, const std::string& thread_id, const std::string& dir,
             const RawJson& actions) override {
    std::lock_guard lock(mu);
    calls.push_back("setup " + thread_id + " " + dir + " " + actions.text);
  }
  // Reports success without writing anything, so a start goes on as if the skills were in place.
  Status Sync(const std::string& folder, const RawJson& skills) override {
    std::lock_guard lock(mu);
    calls.push_back("skills " + folder + " " + skills.text);
    return OkStatus();
  }
};

// One start covers three ways to get a branch: app takes the start's own varnel/work, lib checks
// out the existing feature, and docs gets a new docs-new cut from main.
TEST(ProjectStarts, MakesAWorktreePerRepositoryAndStartsTheAgentThere) {
  // One object fills both options, so the skills and setup calls land in a single list and their
  // order can be compared.
  auto seams = std::make_shared<Seams>();
  Project p([&](Options& o) {
    o.Setup = seams;
    o.Skills = seams;
  });
  p.start("t1",
          R"(,"worktree":true,"branch":"varnel/work","branches":{"lib":{"branch":"feature","existing":true},)"
          R"("docs":{"from":"main","branch":"docs-new"}},"skills":[{"name":"s"}],"actions":[{"id":"a"}])");
  ASSERT_TRUE(p.agent->WaitSessions(1));
  const std::string pf = p.root + "/clones/shop";
  // A session's worktrees sit together in one folder named by the short id of its thread, and the
  // agent starts in that folder rather than in one of the repositories.
  const std::string sf = pf + "/.sessions/" + git::shortID("t1");
  EXPECT_EQ(p.agent->Sessions()[0]->opts.dir, sf);
  State working = p.states("t1").at(0);
  EXPECT_EQ(working.state, "working");
  EXPECT_EQ(working.work_dir, sf);
  ASSERT_EQ(working.repos.size(), 3u);
  EXPECT_EQ(working.repos[0].name, "app");
  EXPECT_EQ(working.repos[0].branch, "varnel/work");
  EXPECT_EQ(working.repos[0].base, "main");
  EXPECT_EQ(working.repos[1].branch, "feature");
  EXPECT_EQ(working.repos[2].branch, "docs-new");
  // The state also carries one branch for the whole session, which is the start's own and not
  // lib's or docs's choice.
  EXPECT_EQ(working.branch, "varnel/work");
  Context bg = Context::Background();
  EXPECT_EQ(git::branchOf(bg, sf + "/app"), "varnel/work");
  EXPECT_EQ(git::branchOf(bg, sf + "/lib"), "feature");
  EXPECT_EQ(git::branchOf(bg, sf + "/docs"), "docs-new");
  EXPECT_TRUE(fs::exists(pf + "/app/.git"));  // the clones stay in the project folder
  EXPECT_TRUE(p.r->allowed(sf + "/app"));
  // Loaded from the file and not from the runner's memory, which shows the session was already
  // written down by the time its agent started.
  std::optional<ProjectSession> kept = StateStore::Load(p.root + "/profile/agent-state.json")->project("t1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Shop");
  EXPECT_TRUE(kept->worktree);
  EXPECT_EQ(kept->repos->at("lib"), sf + "/lib");
  {
    // The whole list is compared, so this also shows that the skills came before the setup and
    // that onCreate was not called for this start.
    std::lock_guard lock(seams->mu);
    EXPECT_EQ(seams->calls, (std::vector<std::string>{"skills " + sf + "/.claude/skills [{\"name\":\"s\"}]",
                                                      "setup t1 " + sf + " [{\"id\":\"a\"}]"}));
  }
  // The person is told what each long step does.
  std::vector<std::string> notes = p.notes("t1");
  EXPECT_NE(std::find(notes.begin(), notes.end(), "Cloning app into " + pf + "/app…"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "Cloned docs."), notes.end());

  // A second start of the thread finds its worktrees in place.
  Result<ProjectStarter::Prepared> again =
      projectStarter(gitOf(*p.r))
          ->prepare(
              bg, "t1",
              ProjectStart{.project = RawJson{p.projectData()}, .worktree = true, .branch = "varnel/work"});
  ASSERT_TRUE(again) << again.error().message();
  // Nothing new was made. This call passes no branch choices, yet lib still reports feature,
  // because the branch is read from the worktree that is there and not taken from the start's
  // varnel/work.
  EXPECT_FALSE(again->made);
  EXPECT_EQ(again->repos[1].branch, "feature");
}

TEST(ProjectStarts, AStopHalfWayLeavesNothingBehind) {
  Project p;
  // The clones are in place already; the last one's checkout hook hangs.
  const std::string pf = p.root + "/clones/shop";
  for (const char* name : {"app", "lib", "docs"}) {
    // Cloned from the local bare path and then pointed at the hub's address, so the start
    // recognises each folder as the project's own clone and has no cloning left to do.
    Sh(p.root, std::string("git clone --quiet ") + p.bares[name] + " " + pf + "/" + name + " && git -C " +
                   pf + "/" + name + " remote set-url origin " + p.url(name));
  }
  const std::string hung = p.root + "/hung";
  // Git runs post-checkout when it adds a worktree. The hook first leaves a file, which tells the
  // test that the start is in the middle of docs, and then sleeps far longer than the stop should
  // take.
  testing::Hook(pf + "/docs", "post-checkout", "touch " + hung + "; sleep 60");
  p.start("t1", R"(,"worktree":true,"branch":"varnel/work")");
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(hung); }));
  p.r->stopStarting("t1");
  ASSERT_TRUE(p.waitState("t1", "failed"));
  EXPECT_EQ(p.states("t1").back().text,
            "The start was stopped before its agent began. Send a message to try again.");
  EXPECT_FALSE(fs::exists(pf + "/.sessions/" + git::shortID("t1")));
  for (const char* name : {"app", "lib", "docs"}) {
    const std::string clone = pf + "/" + name;
    // Git lists the main checkout as a worktree too, so a count of 1 means that no linked worktree
    // is still registered with the clone.
    EXPECT_EQ(TrimSpace(Sh(clone, "git worktree list --porcelain | grep -c '^worktree'")), "1") << name;
    // The new branch must go as well as the folder. A leftover varnel/work would already exist
    // when the person tries again.
    EXPECT_EQ(TrimSpace(Sh(clone, "git branch --list varnel/work")), "") << name;
  }
  EXPECT_TRUE(p.agent->Sessions().empty());
}

TEST(ProjectStarts, RefusalsAndOneRepository) {
  Project p;
  std::shared_ptr<ProjectStarter> starts = projectStarter(gitOf(*p.r));
  Context bg = Context::Background();
  // Worktree is left off here, so this start is meant to work in the clones themselves.
  ProjectStart st{.project = RawJson{p.projectData()}};
  st.repository_id = "gone";
  EXPECT_EQ(ErrText(starts->prepare(bg, "t1", st)), "That repository is not in the project any more.");
  st.repository_id = "l";
  // The same start with a repository that does exist, but now with a branch choice. It is refused
  // instead of switching the branch of a checkout the person may be using.
  st.branches = RawJson{R"({"lib":{"branch":"x"}})"};
  EXPECT_EQ(
      ErrText(starts->prepare(bg, "t1", st)),
      "Without a new worktree a session works on the branch each checkout is on. Turn on New worktree to "
      "pick a branch, or switch the checkout yourself.");
  st.branches = {};
  Result<ProjectStarter::Prepared> one = starts->prepare(bg, "t1", st);
  ASSERT_TRUE(one) << one.error().message();
  // With one repository and no worktree, the session works right in the clone inside the project
  // folder.
  EXPECT_EQ(one->dir, p.root + "/clones/shop/lib");
  EXPECT_EQ(one->repos.size(), 1u);
  // The test called prepare itself instead of sending a start frame, so it also ends the start
  // itself.
  starts->finished("t1");

  // A clone the person added from elsewhere is used there, and allowed.
  const std::string own = realOf(MakeTempDir("own")) + "/app";
  Sh(p.root, "git clone --quiet " + p.bares["app"] + " " + own);
  ProjectStart from_path{
      .project = RawJson{R"({"key":"k2","name":"K","repositories":[{"id":"a","name":"app","path":")" + own +
                         R"("}]})"}};
  Result<ProjectStarter::Prepared> used = starts->prepare(bg, "t2", from_path);
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(used->repos[0].path, own);
  // The clone lies outside the clone root, so it has to be handed to the agent as an added folder
  // and allowed by the runner.
  EXPECT_EQ(used->session.add_dirs, std::vector<std::string>{own});
  EXPECT_TRUE(p.r->allowed(own));
  starts->finished("t2");
  // The repository has a path that is gone and no clone address, so there is nothing to fall back
  // on. The refusal names the old path to tell the person which entry to add again.
  ProjectStart stale{
      .project =
          RawJson{R"({"key":"k3","name":"K","repositories":[{"id":"a","name":"app","path":"/gone/app"}]})"}};
  EXPECT_EQ(ErrText(starts->prepare(bg, "t3", stale)),
            "app was added from /gone/app, which is not there any more. Add it again from where it is now.");
  // This one has neither a path nor an address, which gets a different refusal from a path that
  // went missing.
  ProjectStart nowhere{.project =
                           RawJson{R"({"key":"k3","name":"K","repositories":[{"id":"z","name":"zed"}]})"}};
  EXPECT_EQ(ErrText(starts->prepare(bg, "t3", nowhere)),
            "zed is not on this machine and Varnel does not know where to clone it from.");
}

// Two starts of one project run in parallel, each choosing a different repository that lives in
// its own outside folder. Both folders must be on the runner's list afterwards.
TEST(ProjectStarts, TwoStartsAtOnceKeepEachOthersFolders) {
  Project p;
  std::vector<std::string> owns;
  for (const char* name : {"app", "lib"}) {
    owns.push_back(realOf(MakeTempDir("own")) + "/" + name);
    Sh(p.root, "git clone --quiet " + p.bares[name] + " " + owns.back());
  }
  const std::string project =
      R"({"key":"shop","name":"Shop","repositories":[{"id":"a","name":"app","path":")" + owns[0] +
      R"("},{"id":"l","name":"lib","path":")" + owns[1] + R"("}]})";
  std::shared_ptr<ProjectStarter> starts = projectStarter(gitOf(*p.r));
  std::vector<std::thread> both;
  for (const char* id : {"a", "l"}) {
    // The id is copied into the thread because the loop variable changes on the next pass.
    // Everything else is taken by reference, which holds because both threads are joined before
    // the test goes on.
    both.emplace_back([&, id] {
      ProjectStart st{.project = RawJson{project}, .repository_id = id, .read_only = true};
      EXPECT_TRUE(starts->prepare(Context::Background(), std::string("t-") + id, st));
    });
  }
  for (std::thread& t : both) t.join();
  // If one start wrote back a list it had read before the other added its folder, one of the two
  // would be missing here.
  std::vector<std::string> folders = p.r->folders();
  for (const std::string& f : owns) {
    EXPECT_NE(std::find(folders.begin(), folders.end(), f), folders.end()) << f;
  }
}

TEST(StartBranches, ListsTheBranchesOfTheClonesFound) {
  Project p;
  // A request without its record is refused before any folder is looked at.
  EXPECT_EQ(startBranchesRequest(gitOf(*p.r), Context::Background(), std::nullopt).error,
            "Say which project's branches to list.");
  const std::string pf = p.root + "/clones/shop";
  // "app" holds another repository, so the clone is found at "app-2".
  Sh(p.root, "mkdir -p " + pf + "/app && git -C " + pf + "/app init --quiet && git clone --quiet " +
                 p.bares["app"] + " " + pf + "/app-2 && git -C " + pf + "/app-2 remote set-url origin " +
                 p.url("app"));
  // The worktree path is relative to the clone, so ../lib-wt lands beside lib in the project
  // folder. It holds feature, while lib itself stays on main.
  Sh(p.root, "git clone --quiet " + p.bares["lib"] + " " + pf + "/lib && git -C " + pf +
                 "/lib remote set-url origin " + p.url("lib") + " && git -C " + pf +
                 "/lib worktree add --quiet ../lib-wt origin/feature -b feature");
  StartBranchesAsk ask{.key = "shop", .dir = "", .repositories = {}};
  // All three repositories are asked about, but docs was never cloned. Listing branches must
  // report it as not found.
  ask.repositories = {ProjectRepo{.id = "a", .name = "app", .clone_url = p.url("app")},
                      ProjectRepo{.id = "l", .name = "lib", .clone_url = p.url("lib")},
                      ProjectRepo{.id = "d", .name = "docs", .clone_url = p.url("docs")}};
  Response r = startBranchesRequest(gitOf(*p.r), Context::Background(), ask);
  Result<StartBranchesAnswer> a = DecodeJson<StartBranchesAnswer>(r.data.text);
  ASSERT_TRUE(a) << r.error;
  ASSERT_EQ(a->repos.size(), 3u);
  EXPECT_TRUE(a->repos[0].found);
  EXPECT_EQ(a->repos[0].current, "main");
  EXPECT_EQ(a->repos[0].default_, "main");
  // Remote branches are listed by their bare names, main and not origin/main.
  EXPECT_EQ(a->repos[0].remote, std::vector<std::string>{"main"});
  // Maps a branch to the folder that has it checked out, so the hub can tell that feature is taken
  // and where.
  EXPECT_EQ(a->repos[1].worktrees.at("feature"), realOf(pf + "/lib-wt"));
  EXPECT_FALSE(a->repos[2].found);
  // Checked as raw text because decoding would hide the shape: a repository not found leaves out
  // its current and default branch, yet still sends both lists as empty arrays.
  EXPECT_NE(r.data.text.find(R"({"id":"d","name":"docs","found":false,"changed":0,"local":[],"remote":[]})"),
            std::string::npos)
      << r.data.text;
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

// A start stopped while it waits for the project's workspace, or while it
// clones, fails with the stop's words and leaves no clone or session folder.
TEST(ProjectStarts, AStopWhileWaitingOrCloningLeavesNothing) {
  const std::string bin = MakeTempDir("bin");
  const std::string hung = bin + "/hung";
  // Looked up before the wrapper is on any path, and as an absolute path, since the wrapper would
  // otherwise find and call itself again.
  const std::string real_git(TrimSpace(Sh("/", "command -v git")));
  // The marker is touched before the sleep, so its presence means a clone is under way. Because of
  // exec the sleep takes over the shell's process, and ending that process leaves no sleep behind.
  testing::WriteFile(bin + "/git", "#!/bin/sh\ncase \"$1\" in clone) touch " + hung +
                                       "; exec sleep 60;; esac\nexec " + real_git + " \"$@\"\n");
  ::chmod((bin + "/git").c_str(), 0755);
  Project p([&](Options& o) {
    o.Env = Environ();
    // The old entry is removed first so that the environment holds a single PATH, with the
    // wrapper's folder in front of the usual ones.
    std::erase_if(o.Env, [](const std::string& e) { return e.starts_with("PATH="); });
    o.Env.push_back("PATH=" + bin + ":" + EnvLookup(Environ(), "PATH").value_or("/usr/bin:/bin"));
  });
  const std::string pf = p.root + "/clones/shop";

  // Another start holds the workspace.
  fs::create_directories(pf);
  // The key has to equal the one the start locks, or the start would not wait at all. The zero
  // byte is added as a single char, because a string literal would end at it and drop it.
  Result<git::Release> held =
      gitOf(*p.r).gitLocks().lockKey(Context::Background(), std::string("workspace") + '\0' + pf);
  ASSERT_TRUE(held);
  p.start("t1", R"(,"worktree":true,"branch":"varnel/w")");
  // The stop is repeated on each try because the start may not have registered itself when the
  // first one comes. The loop ends when the thread has been sent its first state.
  ASSERT_TRUE(testing::WaitUntil([&] {
    p.r->stopStarting("t1");
    return !p.states("t1").empty();
  }));
  EXPECT_EQ(p.states("t1").back().text,
            "The start was stopped before its agent began. Send a message to try again.");
  (*held)();

  // The clone hangs.
  p.start("t2", R"(,"worktree":true,"branch":"varnel/w")");
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(hung); }));
  p.r->stopStarting("t2");
  ASSERT_TRUE(p.waitState("t2", "failed"));
  EXPECT_EQ(p.states("t2").back().text,
            "The start was stopped before its agent began. Send a message to try again.");
  // The clone that was cut off must not leave a partial app folder, which a later start could take
  // for something already there.
  EXPECT_FALSE(fs::exists(pf + "/app"));
  // The stop came during cloning, before any worktree, so not even the parent of the session
  // folders should exist.
  EXPECT_FALSE(fs::exists(pf + "/.sessions"));
  EXPECT_TRUE(p.agent->Sessions().empty());
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

TEST(ProjectStarts, ReadOnlyStaysAndGuestsChooseNoBranch) {
  // The state file has to be in place before the runner is built, and the tweak is the last moment
  // for that. Its folder does not exist yet either, so it is made first.
  Project p([](Options& o) {
    fs::create_directories(fs::path(o.StatePath).parent_path());
    testing::WriteFile(o.StatePath, R"({"projects":{"ro":{"read_only":true,"repos":null}}})");
  });
  std::shared_ptr<ProjectStarter> starts = projectStarter(gitOf(*p.r));
  Context bg = Context::Background();
  // Once read-only, a later start that does not say so is read-only too.
  Result<ProjectStarter::Prepared> ro =
      starts->prepare(bg, "ro", ProjectStart{.project = RawJson{p.projectData()}});
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_TRUE(ro->session.read_only);
  // A read-only session does not run inside the clones. It gets a folder named after its thread
  // under .varnel-assist, and the three clones are passed as added folders.
  EXPECT_EQ(ro->dir, realOf(p.root + "/clones/.varnel-assist/ro"));
  EXPECT_EQ(ro->session.add_dirs.size(), 3u);
  starts->finished("ro");

  // A guest's branch choices are ignored, and its session folder is a
  // guest folder for git.
  ProjectStart guest{.project = RawJson{p.projectData()},
                     .worktree = true,
                     .branch = "varnel/guest",
                     .branches = RawJson{R"({"app":{"branch":"chosen"}})"},
                     .guest = true};
  Result<ProjectStarter::Prepared> g = starts->prepare(bg, "gu", guest);
  ASSERT_TRUE(g) << g.error().message();
  // The choice for app was "chosen", but the guest gets the start's own branch there too.
  EXPECT_EQ(g->repos[0].branch, "varnel/guest");
  EXPECT_TRUE(git::inGuestFolder(g->dir + "/app"));
  EXPECT_TRUE(g->session.guest);
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Clones this machine had already, in the project folder or found
// elsewhere, push and fetch through the hub's copy from then on.
TEST(ProjectStarts, ClonesFoundOnTheMachineMoveToTheHubsOrigin) {
  // The clone root is root/clones, so its parent is the fixture's root and this searches
  // root/elsewhere. The path is worked out from the options because the tweak cannot use p.
  Project p([](Options& o) { o.Roots = {fs::path(o.CloneRoot).parent_path().string() + "/elsewhere"}; });
  const std::string pf = p.root + "/clones/shop";
  const std::string app = pf + "/app", lib = p.root + "/elsewhere/lib";
  for (const auto& [name, dir] : {std::pair{"app", app}, std::pair{"lib", lib}}) {
    // The contents come from the local bare repository and only the recorded address is changed,
    // so the clones look like GitHub ones without the network being used.
    Sh(p.root, "git clone --quiet " + p.bares[name] + " " + dir + " && git -C " + dir +
                   " remote set-url origin https://github.com/acme/" + name + ".git");
  }
  const std::string project = R"({"key":"shop","name":"Shop","repositories":[)"
                              R"({"id":"a","name":"app","clone_url":")" +
                              p.url("app") +
                              R"(","urls":["https://github.com/acme/app.git"]},)"
                              R"({"id":"l","name":"lib","clone_url":")" +
                              p.url("lib") + R"(","urls":["git@github.com:acme/lib.git"]}]})";
  std::shared_ptr<ProjectStarter> starts = projectStarter(gitOf(*p.r));
  Result<ProjectStarter::Prepared> prep =
      starts->prepare(Context::Background(), "t1", ProjectStart{.project = RawJson{project}});
  ASSERT_TRUE(prep) << prep.error().message();
  starts->finished("t1");
  EXPECT_EQ(prep->repos[1].path, lib);  // used where it was found
  for (const auto& [name, dir] : {std::pair{"app", app}, std::pair{"lib", lib}}) {
    // Checked for both clones, since the one in the project folder and the one found elsewhere
    // must end up alike: the hub's address as origin and the old one kept under the name github.
    EXPECT_EQ(TrimSpace(Sh(dir, "git remote get-url origin")), p.url(name)) << name;
    EXPECT_EQ(TrimSpace(Sh(dir, "git remote get-url github")),
              "https://github.com/acme/" + std::string(name) + ".git");
    EXPECT_TRUE(
        has(p.notes("t1"), std::string(name) +
                               " lives in Varnel now: its origin is Varnel's address, and the old one is "
                               "kept as the remote \"github\"."))
        << name;
  }
}

// With spare worktrees on, the first start of a slot makes its worktree
// the usual way and leaves a spare; the next start moves that spare into
// its session folder, on its new branch at the current base, and a new
// spare is made behind it. With them off, no spare is ever made.
TEST(ProjectStarts, ASpareWorktreeServesTheNextStart) {
  // Each pass builds a fresh Project, so the pass with spares off cannot find one left by the pass
  // before.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "spares on" : "spares off");
    Project p([&](Options& o) { o.SpareWorktrees = on; });
    const std::string pf = p.root + "/clones/shop";
    const std::string spare = pf + "/.sessions/.spare/app";
    p.start("t1", R"(,"worktree":true,"branch":"varnel/one")");
    ASSERT_TRUE(p.agent->WaitSessions(1));
    if (on) {
      // The spare may be made after the agent has started, so its appearance has to be waited for.
      ASSERT_TRUE(testing::WaitUntil([&] { return git::linkedWorktree(spare); }));
      // Marks the folder, so the next start shows it got this one.
      testing::WriteFile(spare + "/marker", "spare\n");
      // A guest never takes it.
      Result<ProjectStarter::Prepared> guest = projectStarter(gitOf(*p.r))
                                                   ->prepare(Context::Background(), "gu",
                                                             ProjectStart{.project = RawJson{p.projectData()},
                                                                          .worktree = true,
                                                                          .branch = "varnel/guest",
                                                                          .guest = true});
      ASSERT_TRUE(guest) << guest.error().message();
      // The guest's worktree has no marker and the spare still has it, so the guest was given a
      // newly made worktree and the spare stayed where it was.
      EXPECT_FALSE(fs::exists(guest->dir + "/app/marker"));
      EXPECT_TRUE(fs::exists(spare + "/marker"));
    }
    // The base moves on meanwhile.
    const std::string work = MakeTempDir("push") + "/app";
    // Pushed from a separate clone straight to the bare repository, so the project's own clone and
    // the waiting spare are both one commit behind.
    Sh(p.root, "git clone --quiet " + p.bares["app"] + " " + work);
    Sh(work, std::string(testing::kGitIdentity) +
                 " && echo two > README && git commit --quiet -am two && git push --quiet origin main");
    const std::string head(TrimSpace(Sh(work, "git rev-parse HEAD")));

    p.start("t2", R"(,"worktree":true,"branch":"varnel/two")");
    ASSERT_TRUE(p.agent->WaitSessions(2));
    const std::string wt = pf + "/.sessions/" + git::shortID("t2") + "/app";
    EXPECT_EQ(git::branchOf(Context::Background(), wt), "varnel/two");
    // The spare was made at the older commit, so it has to be moved to the new head and its files
    // updated, not just given a branch. README reading "two" shows the second part.
    EXPECT_EQ(TrimSpace(Sh(wt, "git rev-parse HEAD")), head);
    EXPECT_EQ(testing::ReadFile(wt + "/README"), "two\n");
    // The marker is an untracked file, so it can be in the session's worktree only if the spare
    // folder itself was moved there. With spares off it must be absent.
    EXPECT_EQ(fs::exists(wt + "/marker"), on);
    if (on) {
      // Both conditions are needed: a linked worktree at the spare's path could still be the old
      // one, and the missing marker shows that it is a new one.
      ASSERT_TRUE(
          testing::WaitUntil([&] { return git::linkedWorktree(spare) && !fs::exists(spare + "/marker"); }));
    } else {
      EXPECT_FALSE(fs::exists(pf + "/.sessions/.spare"));
    }
  }
}

// A session named while it starts: its temporary branches take the chosen
// name once the namer answers, and the hub hears the title and each
// repository's branch; a start that fails before its agent began still
// reports the title.
TEST(ProjectStarts, NamedSessionsRenameTheirTemporaryBranches) {
  // Holds back the namer's answer until the test has seen the temporary branch in use. It is
  // shared because the namer keeps its own copy of the pointer.
  auto answer = std::make_shared<Latch>();
  Project p([&](Options& o) {
    o.Namer = [answer](const Context& ctx, const std::string&, const std::string&, const std::string&,
                       const std::string&) -> Result<Naming> {
      // Waiting on the context as well lets the namer return when its task is ended, instead of
      // blocking on a latch nobody closes.
      if (!answer->Wait(ctx)) return Failf("ended");
      return Naming{.title = "Fix the login", .branch = "fix-login"};
    };
  });
  // No branch is given for the session, so app and docs get a temporary one made from the prefix
  // and the thread's short id. The namer's fix-login later becomes team/fix-login in the same way.
  p.start(
      "t1",
      R"(,"worktree":true,"name":true,"branch_prefix":"team","branches":{"lib":{"branch":"feature","existing":true}})");
  // Fails because the repository is not in the project, but its naming has already been asked for
  // and is still waiting on the latch.
  p.start("t2", R"(,"worktree":true,"name":true,"repository_id":"gone")");
  ASSERT_TRUE(p.agent->WaitSessions(1));
  ASSERT_TRUE(p.waitState("t2", "failed"));
  const std::string sf = p.root + "/clones/shop/.sessions/" + git::shortID("t1");
  const std::string temp = "team/" + git::shortID("t1");
  EXPECT_EQ(git::branchOf(Context::Background(), sf + "/app"), temp);
  answer->Close();

  // Finds the first state with a title. States sent before the naming finished have none and are
  // passed over.
  auto titled = [&](const std::string& thread) -> std::optional<State> {
    for (const State& s : p.states(thread)) {
      if (!s.title.empty()) return s;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return titled("t1") && titled("t2"); }));
  EXPECT_EQ(titled("t1")->title, "Fix the login");
  // The app and docs branches took the new name, while lib keeps feature because that branch was
  // chosen and not temporary.
  EXPECT_EQ(titled("t1")->ran_on,
            (std::map<std::string, std::string>{
                {"app", "team/fix-login"}, {"docs", "team/fix-login"}, {"lib", "feature"}}));
  EXPECT_EQ(git::branchOf(Context::Background(), sf + "/app"), "team/fix-login");
  EXPECT_EQ(git::branchOf(Context::Background(), sf + "/lib"), "feature");
  // The temporary branch was renamed and not copied, so its old name must be gone from the
  // repository.
  EXPECT_EQ(TrimSpace(Sh(sf + "/docs", "git branch --list " + temp)), "");
  EXPECT_EQ(titled("t2")->title, "Fix the login");
  // The failed start had no repositories to report branches for, so only its title is sent.
  EXPECT_TRUE(titled("t2")->ran_on.empty());

  // A naming already done when the worktrees are made gives its branch at
  // once, and there is nothing left to rename.
  auto done = std::make_shared<SessionNaming>();
  // The branch is filled in before the latch is closed, so whoever sees the naming as done also
  // finds its result.
  done->branch = "varnel/early";
  done->done.Close();
  std::shared_ptr<ProjectStarter> starts = projectStarter(gitOf(*p.r));
  Result<ProjectStarter::Prepared> early = starts->prepare(
      Context::Background(), "t3",
      ProjectStart{
          .project = RawJson{p.projectData()}, .worktree = true, .branch = "varnel/tmp", .naming = done});
  ASSERT_TRUE(early) << early.error().message();
  // The finished naming wins over the varnel/tmp passed in the same start, and the branch is not
  // marked temporary, so no later rename will touch it.
  EXPECT_EQ(early->repos[0].branch, "varnel/early");
  ASSERT_EQ(early->branches.size(), 3u);
  EXPECT_FALSE(early->branches[0].temp);
}

// Answers the chief conversation's placement as told, and records the asks.
struct Moves : Transcripts {
  std::mutex mu;
  // Set by the test before it sends the start that will read it.
  ChiefPlaced answer;
  std::vector<std::string> asked;
  void endArrival(const std::string&) override {}
  ChiefPlaced placeChief(const Context&, const std::string& thread_id, const std::string& dir,
                         const Start& st) override {
    std::lock_guard lock(mu);
    // Keeps the thread, the folder and the chief record's raw text, so the test can check that the
    // record arrives unchanged.
    asked.push_back(thread_id + " " + dir + " " + st.chief.text);
    return answer;
  }
};

// A start that carries a chief conversation has it placed before its agent
// starts, which then resumes it; one that cannot be brought over is told
// so and the thread goes idle without an agent.
TEST(ProjectStarts, AChiefConversationIsPlacedBeforeTheAgentStarts) {
  // Naming repository a without a worktree makes the session run directly in the app clone, which
  // is the folder placeChief is expected to receive.
  constexpr std::string_view kChief =
      R"(,"repository_id":"a","chief":{"path":"/api/v1/machine-chief/ab","seq":3})";
  auto moves = std::make_shared<Moves>();
  Project p([&](Options& o) { o.Moves = moves; });
  const std::string app = p.root + "/clones/shop/app";
  // The problem text is placed in the middle of the note to the person, after the device's name
  // from Options, here "Test Mac".
  moves->answer = ChiefPlaced{.problem = "Gemini cannot continue a conversation from another device"};
  p.start("t1", std::string(kChief));
  // A conversation that cannot be placed ends in idle and not failed, so the person can simply
  // send the message again.
  ASSERT_TRUE(p.waitState("t1", "idle"));
  EXPECT_TRUE(has(p.notes("t1"),
                  "The conversation could not be brought to Test Mac: Gemini cannot continue a "
                  "conversation from another device. Send your message again."));
  EXPECT_TRUE(p.agent->Sessions().empty());

  moves->answer = ChiefPlaced{.placed = true};
  p.start("t2", std::string(kChief));
  ASSERT_TRUE(p.agent->WaitSessions(1));
  // A placed conversation is continued, so the agent is told to resume instead of opening a new
  // one.
  EXPECT_TRUE(p.agent->Sessions()[0]->opts.resume);
  {
    std::lock_guard lock(moves->mu);
    EXPECT_EQ(moves->asked.back(), "t2 " + app + R"( {"path":"/api/v1/machine-chief/ab","seq":3})");
  }

  // The runner's own chief chats refuse a session id that cannot name a
  // conversation, and a start that names no package begins a new one.
  Project plain;
  // This Project sets no Moves, so the runner's own handling is used, and the session id s1 that
  // start sends is what it turns down.
  plain.start("t3", std::string(kChief));
  ASSERT_TRUE(plain.waitState("t3", "idle"));
  EXPECT_TRUE(has(plain.notes("t3"),
                  "The conversation could not be brought to Test Mac: Claude Code cannot continue a "
                  "conversation from another device. Send your message again."));
  // The chief record has a seq but no path, so there is nothing to bring over and the agent starts
  // without resuming.
  plain.start("t4", R"(,"repository_id":"a","chief":{"seq":3})");
  ASSERT_TRUE(plain.agent->WaitSessions(1));
  EXPECT_FALSE(plain.agent->Sessions()[0]->opts.resume);
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

// A start that waits for a spare worktree another task holds ends as soon
// as the hub stops it, not once the holder lets go.
TEST(ProjectStarts, AStopEndsAStartWaitingForTheSpare) {
  const std::string bin = MakeTempDir("bin");
  // The wrapper runs the real git first and leaves this file afterwards, so once it exists the
  // filter lookup is over. It then exits with git's own code, so the runner sees no difference.
  const std::string looked = bin + "/looked";
  const std::string real_git(TrimSpace(Sh("/", "command -v git")));
  // The base's filters are looked up just before the spare is asked for.
  testing::WriteFile(bin + "/git", "#!/bin/sh\n" + real_git +
                                       " \"$@\"\nrc=$?\ncase \"$*\" in *filter*required*) touch " + looked +
                                       ";; esac\nexit $rc\n");
  ::chmod((bin + "/git").c_str(), 0755);
  Project p([&](Options& o) { o.SpareWorktrees = true; });
  // The runner's git commands take the process's own PATH.
  const std::string path = EnvLookup(Environ(), "PATH").value_or("/usr/bin:/bin");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  // The variable belongs to the whole process, so it is put back even when an assertion ends the
  // test early. Otherwise later tests would run git through a wrapper in a temporary folder.
  ScopeGuard restore([&] { ::setenv("PATH", path.c_str(), 1); });
  const std::string pf = p.root + "/clones/shop";
  // Takes the lock for app's spare under the key the start will ask for, which makes the start
  // wait at that point.
  Result<git::Release> held =
      gitOf(*p.r).gitLocks().lockKey(Context::Background(), "spare:" + pf + "/.sessions/.spare/app");
  ASSERT_TRUE(held);
  // Wrapped in an optional guard so that the lock can be released at a chosen moment with reset,
  // yet is also released if an assertion returns first. It is declared after the Project and so
  // runs before the runner is destroyed.
  std::optional<ScopeGuard<std::function<void()>>> let_go(std::in_place, [&] { (*held)(); });
  p.start("t1", R"(,"worktree":true,"branch":"varnel/w","repository_id":"a")");
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(looked); }));
  // Sent as a stop frame, the way the hub does it, and not by calling stopStarting.
  p.r->handle(Context::Background(), Frame{"stop", "", "t1", "u1", RawJson{"{}"}});
  // The result is taken while the lock is still held, which proves that the stop ended the wait.
  // It is asserted only after the release.
  const bool failed = p.waitState("t1", "failed");
  let_go.reset();
  ASSERT_TRUE(failed);
  EXPECT_EQ(p.states("t1").back().text,
            "The start was stopped before its agent began. Send a message to try again.");
  EXPECT_FALSE(fs::exists(pf + "/.sessions/" + git::shortID("t1")));
  EXPECT_TRUE(p.agent->Sessions().empty());
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

// A read-only project start works in the thread's checked assist folder:
// never through a link, never where the assistant may not read.
TEST(ProjectStarts, ReadOnlyStartsUseTheCheckedAssistFolder) {
  // Each case is built from functions because its paths depend on the fixture's root, which is
  // known only once the Project is being made.
  struct Case {
    std::string name;
    std::function<std::string(const std::string& root)> clone_root;  // under the test's root
    std::function<void(const std::string& clone_root)> arrange;
    std::function<std::string(const std::string& clone_root)> refusal;  // "" when the start goes on
  };
  const std::vector<Case> cases = {
      {"plain", [](const std::string& root) { return root + "/clones"; }, [](const std::string&) {},
       [](const std::string&) { return std::string(); }},
      {"a link", [](const std::string& root) { return root + "/clones"; },
       [](const std::string& cr) {
         // The clone root is made first because the path cr/../elsewhere can only be resolved when
         // cr exists. The link's target is then root/elsewhere.
         fs::create_directories(cr);
         fs::create_directories(cr + "/../elsewhere");
         fs::create_directory_symlink(cr + "/../elsewhere", cr + "/.varnel-assist");
       },
       [](const std::string& cr) {
         return cr +
                "/.varnel-assist is a link to elsewhere: Varnel will not run the issue assistant through it.";
       }},
      {"under .config", [](const std::string& root) { return root + "/home/.config/Varnel"; },
       [](const std::string&) {},
       [](const std::string& cr) {
         return "Varnel's folder for the issue assistant, " + cr +
                "/.varnel-assist/ro, is one the assistant may not read. Move Varnel's projects folder elsewhere.";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string clone_root;
    Project p([&](Options& o) {
      // StatePath is root/profile/agent-state.json, so going up two levels gives the root, from
      // which the case derives its clone root.
      o.CloneRoot = c.clone_root(fs::path(o.StatePath).parent_path().parent_path().string());
      clone_root = o.CloneRoot;
    });
    // Runs after the runner is built but before the start, so the folder's state must be checked
    // at the start and not only when the runner is made.
    c.arrange(clone_root);
    p.start("ro", R"(,"read_only":true)");
    const std::string refusal = c.refusal(clone_root);
    if (refusal.empty()) {
      ASSERT_TRUE(p.agent->WaitSessions(1));
      EXPECT_EQ(p.agent->Sessions()[0]->opts.dir, realOf(clone_root + "/.varnel-assist/ro"));
      continue;
    }
    ASSERT_TRUE(p.waitState("ro", "failed"));
    // The person sees the refusal itself followed by the usual advice, so the case lists only the
    // first part.
    EXPECT_EQ(p.states("ro").back().text, refusal + " Send a message to try again.");
    EXPECT_TRUE(p.agent->Sessions().empty());
    // The link's target must still be empty, which shows that nothing was written through it
    // before the refusal. The folder exists only in the link case.
    EXPECT_TRUE(!fs::exists(p.root + "/elsewhere") || fs::is_empty(p.root + "/elsewhere"));
  }
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

// The one response to a request sent through the dispatch.
std::string askHub(Project& p, const std::string& id, const std::string& thread, const std::string& data) {
  // The outbox keeps earlier responses, so each request on one Project needs its own id. With a
  // reused id the first answer could be taken for the second.
  p.r->handle(Context::Background(), Frame{"request", id, thread, "u1", RawJson{data}});
  std::string got;
  // A failed expectation does not stop the test here, so after a timeout the caller gets an empty
  // string and its own comparison fails too.
  EXPECT_TRUE(testing::WaitUntil([&] {
    for (const Frame& f : p.r->outbox().frames()) {
      if (f.type == "response" && f.id == id) got = f.data.text;
    }
    return !got.empty();
  })) << data;
  return got;
}

// Each repository of a project session keeps its restore point and turn
// baseline when a turn begins, so the turn's diff of one repository, the
// rewind's preview and the rewind itself all see what the agent did there.
TEST(ProjectStarts, EveryRepositoryOfASessionKeepsItsTurnsPoint) {
  Project p;
  // Every message sent to the agent adds a file in app, changes one in lib and leaves docs alone.
  // The turn is ended only after the writes, so they all belong to it.
  p.agent->on_start = [](testing::FakeSession& s) {
    s.on_send = [](testing::FakeSession& fs, const std::string&) {
      testing::WriteFile(fs.opts.dir + "/app/new.txt", "new\n");
      testing::WriteFile(fs.opts.dir + "/lib/README", "changed\n");
      fs.Push(testing::EventOf(agent::kKindTurnDone));
    };
  };
  p.start("t1", R"(,"worktree":true,"branch":"varnel/work")");
  ASSERT_TRUE(p.waitState("t1", "idle"));
  const std::string sf = p.root + "/clones/shop/.sessions/" + git::shortID("t1");
  // Points may still be being written when the thread turns idle. Asking for a diff before they
  // are kept could compare against nothing.
  ASSERT_TRUE(pointsBeingKept().wait("t1", seconds(30)));

  // Names lib alone, so the answer must hold its README and not the new.txt the same turn added to
  // app.
  const std::string diff =
      askHub(p, "d1", "t1", R"({"kind":"diff","scope":"turn","repo":"lib","work_dir":")" + sf + R"("})");
  EXPECT_NE(diff.find(R"("files":[{"path":"README","status":"modified"}])"), std::string::npos) << diff;

  // The shared tail of both requests. It starts with a comma and closes the record, and its turn
  // "a" is the one Project::start sends.
  const std::string rewind = R"(,"work_dir":")" + sf + R"(","rewind":{"turn":"a"}})";
  const std::string preview = askHub(p, "p1", "t1", R"({"kind":"rewind_preview")" + rewind);
  // Repositories come sorted by name and not in project order, and docs is listed with no files
  // although the turn did not touch it.
  EXPECT_EQ(preview,
            R"({"data":{"repos":[{"name":"app","found":true,"files":[{"path":"new.txt","status":"added"}]},)"
            R"({"name":"docs","found":true,"files":[]},)"
            R"({"name":"lib","found":true,"files":[{"path":"README","status":"modified"}]}]}})");
  const std::string done = askHub(p, "w1", "t1", R"({"kind":"rewind")" + rewind);
  EXPECT_EQ(done.find("error"), std::string::npos) << done;
  // Rewinding undoes both kinds of change: the file the turn added is removed, and the one it
  // modified no longer has the agent's text.
  EXPECT_FALSE(fs::exists(sf + "/app/new.txt"));
  EXPECT_NE(testing::ReadFile(sf + "/lib/README"), "changed\n");
}

}  // namespace
}  // namespace varnel::runner
