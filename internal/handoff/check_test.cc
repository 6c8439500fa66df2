// The sender's check, the receiver's probe and ready, and the left and drop
// that end a handoff, as the hub asks them through Runner::handle.
#include <gtest/gtest.h>

#include "internal/handoff/handoff_test.h"

namespace varnel::handoff {
namespace {

using namespace test;

TEST(SafeRemoteTest, AcceptsOnlyAServersAddress) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"https://user:secret@github.com/a/b.git", "https://github.com/a/b.git"},
      {"  git://host.example/x  ", "git://host.example/x"},
      {"ssh://me:pw@host.example/x.git", "ssh://me@host.example/x.git"},
      {"ssh://-me@host.example/x.git", "ssh://host.example/x.git"},
      {"git+ssh://host.example/x", "git+ssh://host.example/x"},
      {"git@github.com:a/b.git", "git@github.com:a/b.git"},
      {"http://github.com/a/b.git", std::nullopt},
      {"file:///tmp/x", std::nullopt},
      {"ssh://-oProxyCommand=x/y", std::nullopt},
      {"c:\\repos\\x", std::nullopt},
      {"C:/repos/x", std::nullopt},
      {"host.example:", std::nullopt},
      {"a/b:c", std::nullopt},
      {"-u:x", std::nullopt},
      {"ext::sh -c x", std::nullopt},
      {"https://host example/x", std::nullopt},
      {"", std::nullopt},
      {"/srv/git/x.git", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(devicemove::SafeRemote(c.in), c.out) << c.in;
}

// The origin as the check reports it: a URL in its standard form (scheme
// and host in lower case, the password, or for https any user, left out);
// the short form as it stands.
TEST(Check, ReportsTheOriginInItsStandardForm) {
  const std::string repo = realOf(MakeRepo("sender"));
  Sh(repo, "git remote add origin https://git.example.com/a.git");
  Device d({repo});
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://example.org/a.git", "https://example.org/a.git"},
      {"HTTPS://Me:pw@Git.Example.ORG:8443/Team/A.git", "https://git.example.org:8443/Team/A.git"},
      {"Git+SSH://Me:pw@Host.Example/X.git", "git+ssh://Me@host.example/X.git"},
      {"git@Host.Example:Team/A.git", "git@Host.Example:Team/A.git"},
  };
  for (const auto& [origin, want] : cases) {
    Sh(repo, "git remote set-url origin '" + origin + "'");
    DeviceMoveCheck c = d.answer<DeviceMoveCheck>(
        d.ask("t1", "device_move_check", R"({"move_id":"m1","provider":"claude"})", repo));
    EXPECT_EQ(c.refused, "") << origin;
    ASSERT_EQ(c.repos.size(), 1u) << origin;
    EXPECT_EQ(c.repos[0].remote, want) << origin;
  }
}

TEST(CheckParts, StatusFilesAndProjectNames) {
  using std::string_literals::operator""s;
  const std::string out = "?? new.txt\0 M a.txt\0R  b.txt\0old-b.txt\0 D gone\0A  added\0MM\0"s;
  std::vector<git::ChangedFile> got = statusFiles(out);
  const std::vector<git::ChangedFile> want = {{"new.txt", "untracked"},
                                              {"a.txt", "modified"},
                                              {"b.txt", "renamed"},
                                              {"gone", "deleted"},
                                              {"added", "added"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(projectNames({{.name = "app"}, {.name = "app"}, {.name = "my repo!"}, {.name = "app"}}),
            (std::vector<std::string>{"app", "app-2", "my-repo", "app-3"}));
}

TEST(Check, AnswersWhatWouldTravelAndRefusesWhatCannot) {
  const std::string repo = realOf(MakeRepo("sender"));
  httpsOrigin(repo, "app");
  Sh(repo,
     "echo changed >> README && echo new > new.txt && git add new.txt && echo local > notes.txt && "
     "echo 'build/' > .gitignore && mkdir -p build && echo x > build/out && git add .gitignore && "
     "git commit --quiet -m ignore -- .gitignore && echo more > extra.txt");
  Device d({repo});
  // The conversation the session had, in the login's folder.
  const std::string transcript = d.root + "/home/.claude/projects/-x/" + kSession + ".jsonl";
  fs::create_directories(fs::path(transcript).parent_path());
  testing::WriteFile(transcript, R"({"type":"user"})"
                                 "\n");
  const std::string move =
      fmt::format(R"({{"move_id":"m1","provider":"claude","session_id":"{}"}})", kSession);
  DeviceMoveCheck c = d.answer<DeviceMoveCheck>(d.ask("t1", "device_move_check", move, repo));
  EXPECT_EQ(c.refused, "");
  EXPECT_EQ(c.os, "darwin");
  EXPECT_EQ(c.home, d.root + "/home");
  EXPECT_EQ(c.dir, repo);
  ASSERT_EQ(c.repos.size(), 1u);
  const MoveRepoCheck& r = c.repos[0];
  EXPECT_EQ(r.name, fs::path(repo).filename().string());
  EXPECT_EQ(r.remote, "https://git.example.com/team/app.git");
  EXPECT_EQ(r.branch, "main");
  EXPECT_EQ(r.unpushed, 1);
  EXPECT_EQ(r.ignored, std::vector<std::string>{"build/"});
  std::vector<git::ChangedFile> want = {
      {"README", "modified"}, {"new.txt", "added"}, {"extra.txt", "untracked"}, {"notes.txt", "untracked"}};
  EXPECT_EQ(r.changed, want);
  EXPECT_EQ(c.conversation, "exact");
  EXPECT_GT(c.bytes, 0);

  // Another agent on the other side: the conversation goes as a summary.
  const std::string other = fmt::format(
      R"({{"move_id":"m1","provider":"claude","to_provider":"codex","session_id":"{}"}})", kSession);
  DeviceMoveCheck summary = d.answer<DeviceMoveCheck>(d.ask("t1", "device_move_check", other, repo));
  EXPECT_EQ(summary.conversation, "summary");
  EXPECT_EQ(summary.why, "the other device runs another agent");

  // What refuses, each in a fresh repository.
  struct Refusal {
    std::string what;
    std::function<void(const std::string&)> make;
    std::string refused;
  };
  const std::vector<Refusal> refusals = {
      {"rebase",
       [](const std::string& at) {
         Sh(at,
            "git checkout --quiet -b side && echo s > s.txt && git add s.txt && git commit --quiet -m s && "
            "git checkout --quiet main && echo m > m.txt && git add m.txt && git commit --quiet -m m && "
            "git checkout --quiet side && GIT_SEQUENCE_EDITOR='sed -i 1s/^pick/edit/' git rebase -i --quiet "
            "main >/dev/null 2>&1 || true");
       },
       "A merge, rebase or cherry-pick is under way in {}. Finish or abort it first."},
      {"conflict",
       [](const std::string& at) {
         Sh(at,
            "git checkout --quiet -b side && echo a > c.txt && git add c.txt && git commit --quiet -m a && "
            "git checkout --quiet main && echo b > c.txt && git add c.txt && git commit --quiet -m b && "
            "(git merge --quiet side >/dev/null 2>&1 || true) && rm -f .git/MERGE_HEAD");
       },
       "{} has files with merge conflicts. Resolve them first."},
      {"http origin",
       [](const std::string& at) { Sh(at, "git remote set-url origin http://git.example.com/team/app.git"); },
       "{} has no remote the other device can fetch from. Push it to a server first."},
      {"over the cap", [](const std::string& at) { Sh(at, "truncate -s 3G big.bin"); },
       "This handoff is about 3 GB, more than the 2 GB a handoff carries. The largest: big.bin (3 GB). Commit "
       "and push the large files first (or add them to .gitignore if they are generated), then try again."},
  };
  for (const Refusal& ref : refusals) {
    const std::string at = realOf(MakeRepo("refused"));
    httpsOrigin(at, "app");
    ref.make(at);
    Device dev({at});
    DeviceMoveCheck got = dev.answer<DeviceMoveCheck>(dev.ask("t1", "device_move_check", move, at));
    const std::string shown = fs::path(at).filename().string();
    EXPECT_EQ(got.refused, fmt::format(fmt::runtime(ref.refused), shown)) << ref.what;
    ASSERT_EQ(got.repos.size(), 1u) << ref.what;
    EXPECT_EQ(got.repos[0].path, at) << ref.what;
  }

  // A folder outside the allowed ones, and one outside git.
  const std::string plain = realOf(MakeTempDir("plain"));
  Device outside({plain});
  EXPECT_EQ(outside.answer<DeviceMoveCheck>(outside.ask("t1", "device_move_check", move, repo)).refused,
            "This session's folder is not one Varnel may use on this device any more.");
  EXPECT_EQ(outside.answer<DeviceMoveCheck>(outside.ask("t1", "device_move_check", move, plain)).refused,
            "Only a session in a git repository can be handed off to another device.");
}

TEST(Requests, BadAsksGetTheirWordsAndChangeNothing) {
  Device d({});
  EXPECT_EQ(errorOf(d.ask("t1", "device_move_check", "")), "Say which session to hand off.");
  EXPECT_EQ(errorOf(d.ask("", "device_move_check", R"({"move_id":"m"})")), "Say which session to hand off.");
  EXPECT_EQ(errorOf(d.ask("t1", "device_move_sideways", R"({"move_id":"m"})")),
            "This request is not one Varnel knows.");
  EXPECT_EQ(errorOf(d.ask("t1", "device_move_check", R"({"move_id":7})")), "The request could not be read.");
  // A drop of a move this device never heard of.
  EXPECT_EQ(d.ask("t1", "device_move_drop", R"({"move_id":"nothing"})"), R"({"data":{}})");
}

TEST(Probe, ProbeChangesNothingAndReadyClonesAndAnswersTipsAndAKey) {
  ProjectHub ph;
  Device d({}, ph.hub->URL());
  const std::vector<std::string> before = tree(d.root);
  DeviceMoveProbe probe = d.answer<DeviceMoveProbe>(d.ask("t1", "device_move_probe", ph.move("m1")));
  EXPECT_EQ(tree(d.root), before);
  EXPECT_EQ(probe.refused, "");
  EXPECT_TRUE(probe.key.empty());
  EXPECT_TRUE(probe.exact);
  ASSERT_EQ(probe.repos.size(), 2u);
  EXPECT_FALSE(probe.repos[0].present);
  EXPECT_EQ(probe.repos[0].clone, ph.url("app"));
  EXPECT_TRUE(probe.repos[0].tips.empty());

  DeviceMoveProbe ready = d.answer<DeviceMoveProbe>(d.ask("t1", "device_move_ready", ph.move("m1")));
  EXPECT_EQ(ready.refused, "");
  EXPECT_EQ(ready.key.size(), 32u);
  ASSERT_EQ(ready.repos.size(), 2u);
  const std::string ws = d.root + "/clones/Shop-Work";
  for (size_t i = 0; i < 2; ++i) {
    const MoveRepoProbe& e = ready.repos[i];
    EXPECT_TRUE(e.present) << e.name;
    EXPECT_EQ(e.path, ws + "/" + e.name);
    const std::string tips =
        Sh(e.path, "git for-each-ref --format='%(objectname)' refs/remotes refs/heads | sort -u");
    std::vector<std::string> sorted = e.tips;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(fmt::format("{}\n", fmt::join(sorted, "\n")), tips) << e.name;
  }
  EXPECT_TRUE(ready.repos[0].remote_branch);
  EXPECT_FALSE(ready.repos[1].remote_branch);

  // Once there, a probe finds the clones and tells no tips.
  DeviceMoveProbe again = d.answer<DeviceMoveProbe>(d.ask("t1", "device_move_probe", ph.move("m1")));
  EXPECT_TRUE(again.repos[0].present);
  EXPECT_TRUE(again.repos[0].tips.empty());
  EXPECT_TRUE(again.repos[0].remote_branch);
}

TEST(Probe, ARefusedRepositoryGetsNoKey) {
  Device d({});
  const std::string move =
      R"({"move_id":"m2","provider":"codex","repositories":[{"id":"x","name":"app","clone_url":"http://git.example.com/app.git"}]})";
  DeviceMoveProbe ready = d.answer<DeviceMoveProbe>(d.ask("t1", "device_move_ready", move));
  EXPECT_EQ(
      ready.refused,
      "This device cannot clone app from \"http://git.example.com/app.git\": only a server's address is used.");
  EXPECT_TRUE(ready.key.empty());
  EXPECT_FALSE(fs::exists(d.root + "/clones"));
}

// A project session with worktrees on a branch of their own, as the
// project start leaves it.
TEST(Left, DetachesTheWorktreesFreesTheBranchAndRenamesTheTranscript) {
  const std::string clone = realOf(MakeRepo("clone"));
  const std::string session = realOf(MakeTempDir("session"));
  Sh(clone, "git worktree add --quiet -b varnel/t1 " + session + "/app");
  const std::string head = Sh(session + "/app", "git rev-parse HEAD");
  Device d({clone});
  runner::ProjectSession p{.name = "Shop", .key = "shop", .worktree = true};
  p.folders.push_back({.name = "app", .path = session + "/app", .base = clone});
  d.state->setProject("t1", p);
  d.state->setDir("t1", session);
  const std::string transcript = d.root + "/home/.claude/projects/-x/" + kSession + ".jsonl";
  fs::create_directories(fs::path(transcript).parent_path());
  testing::WriteFile(transcript, "{}\n");
  const std::string move = fmt::format(
      R"({{"move_id":"m/1 x","provider":"claude","session_id":"{}","to_name":"Laptop"}})", kSession);

  // A left for a session that moved on in the meantime changes nothing.
  EXPECT_EQ(d.ask("t1", "device_move_left", move, "/somewhere/else"), R"({"data":{}})");
  EXPECT_EQ(d.state->dirOf("t1"), session);
  EXPECT_TRUE(fs::exists(transcript));
  EXPECT_EQ(Sh(session + "/app", "git symbolic-ref --short HEAD"), "varnel/t1\n");

  EXPECT_EQ(d.ask("t1", "device_move_left", move, session), R"({"data":{}})");
  EXPECT_FALSE(d.state->project("t1"));
  EXPECT_EQ(d.state->dirOf("t1"), "");
  EXPECT_EQ(Sh(session + "/app", "git rev-parse HEAD"), head);
  EXPECT_NE(Sh(session + "/app", "git symbolic-ref -q HEAD || echo detached"), "refs/heads/varnel/t1\n");
  // The branch is free: the main clone can check it out.
  Sh(clone, "git checkout --quiet varnel/t1");
  EXPECT_FALSE(fs::exists(transcript));
  EXPECT_TRUE(fs::exists(transcript + ".handed-off-" + git::safeName("m/1 x")));
  EXPECT_TRUE(d.log->Has("runner: a session was handed off to another device; its folders stay here"));
}

// An arrival the test puts in for another thread.
TEST(Drop, AnArrivalOfAnotherThreadIsForgottenNotUndone) {
  const std::string clone = realOf(MakeRepo("arrived"));
  const std::string made = clone + "/.varnel/worktrees/t2";
  Sh(clone, "git worktree add --quiet -b arrived " + made);
  HeldDevice held({clone}, "");
  held.make(HandoffParts{});
  Device& d = held.d;
  Handoff& h = held.h();
  devicemove::arrival a{.thread = "t2", .worktrees = {{clone, made}}, .dir = made};
  h.tables().putArrival("m3", a);
  h.tables().putKey("m3", *devicemove::NewKey());
  EXPECT_EQ(d.ask("t1", "device_move_drop", R"({"move_id":"m3"})"), R"({"data":{}})");
  EXPECT_FALSE(h.tables().hasKey("m3"));
  EXPECT_TRUE(fs::exists(made)) << "another thread's arrival stays";
  // Dropped again, for its own thread: there is nothing left to undo.
  EXPECT_EQ(d.ask("t2", "device_move_drop", R"({"move_id":"m3"})"), R"({"data":{}})");
  EXPECT_TRUE(fs::exists(made));

  // The drop of its own thread undoes it; one disarmed by a send stays.
  h.tables().putArrival("m4", a);
  h.disarmMoves("t2");
  EXPECT_EQ(d.ask("t2", "device_move_drop", R"({"move_id":"m4"})"), R"({"data":{}})");
  EXPECT_TRUE(fs::exists(made));
  h.tables().putArrival("m5", a);
  EXPECT_EQ(d.ask("t2", "device_move_drop", R"({"move_id":"m5"})"), R"({"data":{}})");
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
}  // namespace varnel::handoff
