// The handoff's runner side as the hub reaches it: every step goes through
// Runner::handle of a composed runner, with real git repositories, bare
// origins behind https addresses, and project clones from the fake hub.
#include "internal/handoff/handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/transcript.h"
#include "internal/base/fd.h"
#include "internal/base/record.h"
#include "internal/devicemove/handoff_test.h"
#include "internal/devicemove/remote.h"
#include "internal/devicemove/stream.h"
#include "internal/devicemove/unpack.h"
#include "internal/git/names.h"
#include "internal/git/run.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
#include "testing/claude_offline.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/fakehub/fakehub.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::handoff {
namespace {

namespace fs = std::filesystem;
using runner::Frame;
using runner::Options;
using runner::Runner;
using testing::MakeRepo;
using testing::MakeTempDir;
using testing::Sh;

constexpr char kSession[] = "5b0c2f4e-1a2b-4c3d-8e9f-0123456789ab";

std::string realOf(const std::string& p) { return fs::canonical(p).string(); }

// One composed runner with a state file in memory and its own home.
struct Device {
  std::string root = realOf(MakeTempDir("device"));
  std::shared_ptr<runner::StateStore> state = runner::StateStore::Load("");
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<Runner> r;
  int asked = 0;

  explicit Device(std::vector<std::string> folders, const std::string& hub_url = "",
                  const std::function<void(Options&)>& tweak = {}) {
    fs::create_directories(root + "/home");
    Options o;
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = log;
    o.HubURL = hub_url;
    o.Token = "machine-token";
    o.Home = root + "/home";
    o.CloneRoot = root + "/clones";
    o.Roots = {root + "/code"};
    o.Folders = std::move(folders);
    o.StateStore = state;
    o.Agents = {{"claude", std::make_shared<testing::ScriptedAgent>()}};
    o.GitProjects = true;
    if (tweak) tweak(o);
    r = Runner::New(std::move(o));
  }
  ~Device() { git::useHubGit("", ""); }

  // Asks one request of the thread and returns the answer's data.
  std::string ask(const std::string& thread, const std::string& kind, const std::string& move,
                  const std::string& work_dir = "") {
    std::string data = fmt::format(R"({{"kind":"{}","work_dir":"{}")", kind, work_dir);
    if (!move.empty()) data += R"(,"device_move":)" + move;
    return askRaw(thread, data + "}");
  }
  // The same for the request data as it is.
  std::string askRaw(const std::string& thread, const std::string& data) {
    const std::string id = "q" + std::to_string(++asked);
    r->handle(Context::Background(), Frame{"request", id, thread, "u1", RawJson{data}});
    std::string got;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          for (const Frame& f : r->outbox().frames()) {
            if (f.type == "response" && f.id == id) {
              got = f.data.text;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(120)))
        << data;
    return got;
  }
  template <typename T>
  T answer(const std::string& text) {
    Result<runner::Response> resp = DecodeJson<runner::Response>(text);
    EXPECT_TRUE(resp && resp->error.empty()) << text;
    if (!resp || resp->data.empty()) return T{};
    Result<T> got = DecodeJson<T>(resp->data.text);
    EXPECT_TRUE(got) << text;
    return got ? *got : T{};
  }
};

std::string transcriptIn(const std::string& config, const std::string& work_dir) {
  return config + "/projects/" + agent::claude::ProjectFolder(work_dir) + "/" + kSession + ".jsonl";
}

std::string errorOf(const std::string& text) {
  Result<runner::Response> resp = DecodeJson<runner::Response>(text);
  return resp ? resp->error : "unreadable: " + text;
}

// A repository whose origin is an https address that git reaches through a
// bare repository on disk.
struct Origin {
  std::string bare;
  std::string url;
};
Origin httpsOrigin(const std::string& repo, const std::string& name) {
  Origin o{.bare = MakeTempDir("bare") + "/" + name + ".git",
           .url = "https://git.example.com/team/" + name + ".git"};
  Sh(repo, "git clone --quiet --bare . " + o.bare);
  Sh(repo, "git remote add origin " + o.url + " && git config url." + o.bare + ".insteadOf " + o.url +
               " && git fetch --quiet origin");
  return o;
}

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

// A hub with two repositories of a project, and a device that has neither.
struct ProjectHub {
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  std::map<std::string, std::string> bares;
  ProjectHub() {
    for (const char* name : {"app", "lib"}) {
      bares[name] = hub->Git().MakeBare(name);
      const std::string work = MakeRepo(std::string("w-") + name);
      Sh(work, "git push --quiet " + bares[name] +
                   " main && git checkout --quiet -b topic && "
                   "git push --quiet " +
                   bares[name] + " topic");
    }
  }
  std::string url(const std::string& name) const { return hub->GitURL() + name + ".git"; }
  std::string move(const std::string& id) const {
    return fmt::format(
        R"({{"move_id":"{}","provider":"claude","project":{{"key":"shop","name":"Shop","dir":"Shop Work",)"
        R"("repositories":[{{"id":"a","name":"app","clone_url":"{}"}},{{"id":"l","name":"lib","clone_url":"{}"}}]}},)"
        R"("branches":{{"app":"topic","lib":"gone"}}}})",
        id, url("app"), url("lib"));
  }
};

std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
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

// A device whose handoff handler the test holds, to reach its tables.
struct HeldDevice {
  std::shared_ptr<std::shared_ptr<Handoff>> slot = std::make_shared<std::shared_ptr<Handoff>>();
  Device d;
  HeldDevice(std::vector<std::string> folders, const std::string& hub_url)
      : d(std::move(folders), hub_url, [this](Options& o) {
          o.Handlers[std::string(runner::kDeviceMovePrefix)] = [slot = slot](const Context& ctx,
                                                                             const runner::Ask& a) {
            return (*slot)->handlers()[std::string(runner::kDeviceMovePrefix)](ctx, a);
          };
        }) {}
  void make(HandoffParts parts) {
    if (!parts.locks) parts.locks = std::make_shared<git::CopyLocks>();
    *slot = std::make_shared<Handoff>(*d.r, std::move(parts));
  }
  Handoff& h() { return **slot; }
};

// An arrival the test puts in for another thread.
TEST(Drop, AnArrivalOfAnotherThreadIsForgottenNotUndone) {
  const std::string clone = realOf(MakeRepo("arrived"));
  const std::string made = clone + "/.varnel/worktrees/t2";
  Sh(clone, "git worktree add --quiet -b arrived " + made);
  HeldDevice held({clone}, "");
  held.make(HandoffParts{.name = "Test Mac"});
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

TEST(Pack, ASessionGoesUpSealedToTheReadyDevicesKey) {
  auto hub = testing::FakeHub::Start();
  const std::string sender = realOf(MakeRepo("sender"));
  Origin origin = httpsOrigin(sender, "app");
  Sh(sender,
     "git push --quiet origin main && echo one > committed.txt && git add committed.txt && "
     "git commit --quiet -m unpushed && echo staged > staged.txt && git add staged.txt && "
     "echo loose >> README && ln -s README link");
  Device from({sender}, hub->URL());

  // The receiving device has a clone of the same origin among its code folders.
  HeldDevice to({}, hub->URL());
  const std::string code = to.d.root + "/code";
  fs::create_directories(code);
  Sh(code, "git clone --quiet " + origin.bare + " app && cd app && git remote set-url origin " + origin.url +
               " && git config url." + origin.bare + ".insteadOf " + origin.url);
  to.make(HandoffParts{.name = "Laptop", .roots = {code}, .agents = {"claude"}});
  const std::string ask =
      R"({"move_id":"m1","provider":"claude","repositories":[{"id":"r","name":"app","clone_url":")" +
      origin.url + R"("}]})";
  DeviceMoveProbe ready = to.d.answer<DeviceMoveProbe>(to.d.ask("t9", "device_move_ready", ask));
  ASSERT_EQ(ready.refused, "");
  ASSERT_EQ(ready.repos.size(), 1u);
  EXPECT_EQ(ready.repos[0].path, code + "/app");
  ASSERT_EQ(ready.key.size(), 32u);

  // Without the key nothing goes up.
  EXPECT_EQ(errorOf(from.ask("t1", "device_move_pack", R"({"move_id":"m1","provider":"claude"})", sender)),
            "The other device sent no key, so nothing was sent.");
  EXPECT_TRUE(hub->MoveParts().empty());

  const std::string upload = "/api/v1/machine-moves/m1";
  DeviceMove pack{
      .move_id = "m1", .provider = "claude", .to_name = "Laptop", .key = ready.key, .upload = upload};
  pack.tips[fs::path(sender).filename().string()] = ready.repos[0].tips;
  devicemove::DeviceMovePacked packed =
      from.answer<devicemove::DeviceMovePacked>(from.ask("t1", "device_move_pack", EncodeJson(pack), sender));
  EXPECT_EQ(packed.bytes, static_cast<int64_t>(hub->Move(upload).size()));
  EXPECT_EQ(packed.files, 3);
  EXPECT_EQ(packed.conversation, "summary");
  EXPECT_TRUE(from.log->Has("runner: sent a session to another device"));

  // The ready device's key opens it; the bundle holds the unpushed commit.
  std::optional<devicemove::Key> key = to.h().tables().takeKey("m1");
  ASSERT_TRUE(key);
  const std::string target = MakeTempDir("opened") + "/x";
  Result<devicemove::Received> got = devicemove::receive(
      Context::Background(), devicemove::Hub{hub->URL(), "machine-token"}, upload, *key, "m1", target);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->man.repos.size(), 1u);
  const devicemove::manifestRepo& m = got->man.repos[0];
  EXPECT_EQ(m.head + "\n", Sh(sender, "git rev-parse HEAD"));
  EXPECT_TRUE(m.bundle);
  EXPECT_TRUE(m.staged);
  EXPECT_EQ(m.remote, origin.url);
  EXPECT_EQ(m.files, (std::vector<std::string>{"README", "staged.txt", "link"}));
  EXPECT_EQ(got->man.from_dir, sender);
}

// The hub's order between two composed devices: check, ready, pack,
// unpack, then a drop that takes everything back.
TEST(Unpack, AWorktreeArrivesAsThePersonLeftItAndADropTakesItBack) {
  auto hub = testing::FakeHub::Start();
  const std::string sender = realOf(MakeRepo("sender"));
  Origin origin = httpsOrigin(sender, "app");
  Sh(sender,
     "echo gone > gone.txt && echo run > run.sh && git add -A && git commit --quiet -m base && "
     "git push --quiet origin main && git checkout --quiet -b feature && echo one > committed.txt && "
     "git add committed.txt && git commit --quiet -m unpushed && echo staged > staged.txt && git add staged.txt && "
     "echo loose >> README && rm gone.txt && chmod +x run.sh && ln -s README link && echo new > untracked.txt");
  Device from({sender}, hub->URL());
  Device to({}, hub->URL());
  const std::string code = to.root + "/code";
  fs::create_directories(code);
  Sh(code, "git clone --quiet " + origin.bare + " app && cd app && git remote set-url origin " + origin.url +
               " && git config url." + origin.bare + ".insteadOf " + origin.url);
  const std::string clone = code + "/app";

  // The session's conversation, which names the sender's folder: a prompt
  // line as Claude Code writes it, so the real program can resume it.
  auto prompt = [](const std::string& dir) {
    return R"({"type":"user","uuid":"1b4c9a3e-5f1d-4e2a-9c7b-000000000001","parentUuid":null,"sessionId":")" +
           std::string(kSession) + R"(","cwd":")" + dir +
           R"(","timestamp":"2026-12-27T00:00:00.000Z","message":{"role":"user","content":"first prompt"}})"
           "\n";
  };
  const std::string transcript = transcriptIn(from.root + "/home/.claude", sender);
  fs::create_directories(fs::path(transcript).parent_path());
  testing::WriteFile(transcript, prompt(sender));

  DeviceMove move{.move_id = "m7", .provider = "claude", .session_id = kSession};
  move.repositories.push_back({.id = "r", .name = "app", .clone_url = origin.url});
  DeviceMoveCheck check =
      from.answer<DeviceMoveCheck>(from.ask("t1", "device_move_check", EncodeJson(move), sender));
  ASSERT_EQ(check.refused, "");
  DeviceMoveProbe ready = to.answer<DeviceMoveProbe>(to.ask("t1", "device_move_ready", EncodeJson(move)));
  ASSERT_EQ(ready.refused, "");
  move.key = ready.key;
  move.upload = "/api/v1/machine-moves/m7";
  move.tips[check.repos[0].name] = ready.repos[0].tips;
  devicemove::DeviceMovePacked packed =
      from.answer<devicemove::DeviceMovePacked>(from.ask("t1", "device_move_pack", EncodeJson(move), sender));
  ASSERT_GT(packed.bytes, 0);

  devicemove::DeviceMoveUnpacked got =
      to.answer<devicemove::DeviceMoveUnpacked>(to.ask("t1", "device_move_unpack", EncodeJson(move)));
  const std::string made = clone + "/.varnel/worktrees/" + git::shortID("t1");
  EXPECT_EQ(got.work_dir, made);
  EXPECT_EQ(got.folder, clone);
  EXPECT_EQ(got.branch, "feature");
  EXPECT_EQ(got.files, packed.files);
  EXPECT_TRUE(got.repos.empty());
  EXPECT_EQ(devicemove::test::State(made), devicemove::test::State(sender));
  // The conversation lands where Claude Code looks for the new folder, with
  // the folder's new name in it.
  EXPECT_EQ(got.conversation, "exact") << got.why;
  const std::string placed = transcriptIn(to.root + "/home/.claude", made);
  EXPECT_EQ(testing::ReadFile(placed), prompt(made));
  // The real Claude Code, run in the new folder, finds the conversation
  // there and resumes it.
  if (const std::string program = testing::ClaudeCodeProgram(); !program.empty()) {
    const std::string out = testing::ResumeOffline(program, to.root + "/home/.claude", made, kSession);
    EXPECT_EQ(out.find("No conversation found"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("\"session_id\":\"") + kSession + "\""), std::string::npos) << out;
  } else {
    std::cout << "[   NOTE   ] @anthropic-ai/claude-code is not installed: the resume was not tried\n";
  }
  EXPECT_EQ(to.state->dirOf("t1"), made);
  EXPECT_TRUE(to.log->Has("runner: a session was handed off to this device"));
  // The handoff's own ref is gone again; the key was used.
  EXPECT_EQ(Sh(clone, "git for-each-ref refs/varnel"), "");
  EXPECT_EQ(errorOf(to.ask("t1", "device_move_unpack", EncodeJson(move))),
            "This device has no key for this handoff (it was stopped, or Varnel restarted here). Try again.");

  EXPECT_EQ(to.ask("t1", "device_move_drop", R"({"move_id":"m7"})"), R"({"data":{}})");
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(Sh(clone, "git branch --list feature"), "");
  EXPECT_FALSE(fs::exists(placed));
  EXPECT_EQ(to.state->dirOf("t1"), "");
}

// Config folders by account, as the account book would give them.
struct Logins : runner::Programs {
  std::map<std::string, std::string> dirs;
  runner::Program program(const std::string&, const std::string& account) override {
    auto it = dirs.find(account);
    if (it == dirs.end()) return runner::Program{.error = "There is no login " + account + " here."};
    return runner::Program{.config_dir = it->second};
  }
};

TEST(MoveWorktree, CarriesEveryChangeUnderTheRefAndTheConversationFollows) {
  const std::string repo = realOf(MakeRepo("folder"));
  Sh(repo, "echo staged > staged.txt && git add staged.txt && echo edit >> README && echo u > untracked.txt");
  const std::string head = Sh(repo, "git rev-parse HEAD");
  auto logins = std::make_shared<Logins>();
  Device d({repo}, "", [&](Options& o) {
    o.Agents = {{"claude", std::make_shared<agent::claude::Runner>()},
                {"codex", std::make_shared<testing::ScriptedAgent>()}};
    o.ProgramRecord = logins;
  });
  logins->dirs[""] = d.root + "/home/.claude";
  const std::string old_transcript = transcriptIn(d.root + "/home/.claude", repo);
  fs::create_directories(fs::path(old_transcript).parent_path());
  testing::WriteFile(old_transcript, R"({"type":"user","cwd":")" + repo + "\"}\n");

  auto ask = [&](const std::string& thread, const std::string& move) {
    return d.askRaw(thread, R"({"kind":"move_worktree","work_dir":")" + repo + R"(","move":)" + move + "}");
  };
  EXPECT_EQ(errorOf(ask("t1", R"({"branch":"a..b","session_id":"x","provider":"claude"})")),
            R"("a..b" is not a branch name git accepts. Pick another.)");
  EXPECT_EQ(errorOf(ask("t1", "null")), "Say where to move the session.");

  devicemove::MovedWorktree moved = d.answer<devicemove::MovedWorktree>(
      ask("t1", fmt::format(R"({{"branch":"feat","session_id":"{}","provider":"claude"}})", kSession)));
  const std::string dir = repo + "/.varnel/worktrees/t1";
  EXPECT_EQ(moved.work_dir, dir);
  EXPECT_EQ(moved.branch, "feat");
  EXPECT_EQ(moved.files, 3);
  EXPECT_TRUE(moved.exact) << moved.why;
  EXPECT_EQ(moved.saved, "refs/varnel/moved/feat");
  // The worktree has the three changes, unstaged; the folder is back at HEAD.
  EXPECT_EQ(Sh(dir, "git status --porcelain=v1 --untracked-files=all"),
            " M README\n?? staged.txt\n?? untracked.txt\n");
  EXPECT_EQ(Sh(repo, "git status --porcelain=v1 --untracked-files=all"), "");
  EXPECT_EQ(Sh(repo, "git rev-parse HEAD"), head);
  EXPECT_EQ(Sh(repo, "git rev-parse refs/varnel/moved/feat^"), head);
  EXPECT_TRUE(fs::exists(transcriptIn(d.root + "/home/.claude", dir)));
  EXPECT_EQ(d.state->dirOf("t1"), dir);
  bool idle = false;
  for (const Frame& f : d.r->outbox().frames()) {
    Result<link::State> st = DecodeJson<link::State>(f.data.text);
    if (f.type == "state" && st && st->state == "idle" && st->work_dir == dir && st->branch == "feat")
      idle = true;
  }
  EXPECT_TRUE(idle);
  EXPECT_EQ(errorOf(ask("t1", R"({"branch":"again","session_id":"x","provider":"claude"})")),
            "This session already works in its own worktree.");

  // A Codex session moves, but its conversation cannot follow.
  Sh(repo, "echo more > more.txt");
  devicemove::MovedWorktree codex = d.answer<devicemove::MovedWorktree>(
      ask("t2", R"({"branch":"other","keep":true,"session_id":"x","provider":"codex"})"));
  EXPECT_FALSE(codex.exact);
  EXPECT_EQ(codex.why, "codex cannot continue a conversation in another folder");
  EXPECT_EQ(codex.saved, "");
  EXPECT_EQ(Sh(repo, "git status --porcelain=v1 --untracked-files=all"), "?? more.txt\n");
}

TEST(Switch, CarriesTheConversationToTheOtherLogin) {
  const std::string repo = realOf(MakeRepo("folder"));
  auto logins = std::make_shared<Logins>();
  Device d({repo}, "", [&](Options& o) {
    o.Agents = {{"claude", std::make_shared<agent::claude::Runner>()},
                {"codex", std::make_shared<testing::ScriptedAgent>()}};
    o.ProgramRecord = logins;
  });
  logins->dirs["a"] = d.root + "/home/.claude-a";
  logins->dirs["b"] = d.root + "/home/.claude-b";
  const std::string from = transcriptIn(logins->dirs["a"], repo);
  fs::create_directories(fs::path(from).parent_path());
  testing::WriteFile(from, "{}\n");
  auto ask = [&](const std::string& sw) {
    return d.askRaw("t1", R"({"kind":"switch","switch":)" + sw + "}");
  };
  const std::string sid = fmt::format(R"("session_id":"{}")", kSession);
  EXPECT_EQ(errorOf(ask(R"({"from_provider":"claude","to_provider":"nope"})")),
            "This machine cannot run nope.");
  EXPECT_EQ(errorOf(ask(R"({"from_provider":"claude","to_provider":"claude","to_account":"zz"})")),
            "There is no login zz here.");
  EXPECT_EQ(ask(R"({"from_provider":"claude","from_account":"a","to_provider":"claude","to_account":"b"})"),
            R"({"data":{"exact":false}})");
  EXPECT_EQ(
      ask(R"({"from_provider":"claude","from_account":"a","to_provider":"codex","exact":true,)" + sid + "}"),
      R"({"error":"There is no login  here."})");
  Switched across = d.answer<Switched>(ask(
      R"({"from_provider":"claude","from_account":"a","to_provider":"codex","to_account":"b","exact":true,)" +
      sid + "}"));
  EXPECT_EQ(across.why, "a session moves exactly only within one agent");
  Switched moved = d.answer<Switched>(ask(
      R"({"from_provider":"claude","from_account":"a","to_provider":"claude","to_account":"b","exact":true,)" +
      sid + "}"));
  EXPECT_TRUE(moved.exact) << moved.why;
  EXPECT_TRUE(fs::exists(transcriptIn(logins->dirs["b"], repo)));
  EXPECT_TRUE(fs::exists(from)) << "the old login keeps its copy";
  Switched missing = d.answer<Switched>(ask(
      R"({"from_provider":"claude","from_account":"b","to_provider":"claude","to_account":"a","exact":true,"session_id":"6c1d3f5e-2b3c-4d4e-9fa0-123456789abc"})"));
  EXPECT_EQ(missing.why, "the conversation was not found in the old account's folder");
}

TEST(FileRaw, AnswersTheSpanThenUploadsExactlyIt) {
  auto hub = testing::FakeHub::Start();
  const std::string folder = realOf(MakeTempDir("raw"));
  std::string fifty(50, 'x');
  for (size_t i = 0; i < fifty.size(); ++i) fifty[i] = static_cast<char>('a' + i % 26);
  testing::WriteFile(folder + "/fifty.txt", fifty);
  testing::WriteFile(folder + "/hundred.txt", std::string(100, 'h'));
  testing::WriteFile(folder + "/four.txt", "1234");
  testing::WriteFile(folder + "/empty.txt", "");
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
  fs::create_symlink("/etc/hostname", folder + "/out");
  Device d({folder}, hub->URL());
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  auto ask = [&](const std::string& path, const std::string& range, const std::string& t) {
    return d.askRaw(
        "t1", fmt::format(R"({{"kind":"file_raw","work_dir":"{}","path":"{}","raw":{{"ticket":"{}"{}}}}})",
                          folder, path, t, range.empty() ? "" : R"(,"range":")" + range + "\""));
  };
  struct Case {
    std::string path, range;
    int64_t start, length;
    bool partial, unsatisfiable;
    std::string body;  // what goes up; none when empty
  };
  const std::vector<Case> cases = {
      {"fifty.txt", "bytes=0-99", 0, 50, true, false, fifty},
      {"fifty.txt", "bytes=10-19", 10, 10, true, false, fifty.substr(10, 10)},
      {"fifty.txt", "bytes=0-4,10-14", 0, 50, false, false, fifty},
      {"hundred.txt", "bytes=100-", 0, 0, false, true, ""},
      {"four.txt", "bytes=-10", 0, 4, true, false, "1234"},
      {"empty.txt", "", 0, 0, false, false, ""},
  };
  size_t uploads = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    FileRawInfo info = d.answer<FileRawInfo>(ask(c.path, c.range, ticket));
    EXPECT_EQ(info.path, c.path);
    EXPECT_EQ(info.size, static_cast<int64_t>(fs::file_size(folder + "/" + c.path)));
    EXPECT_EQ(info.start, c.start);
    EXPECT_EQ(info.length, c.length);
    EXPECT_EQ(info.partial, c.partial);
    EXPECT_EQ(info.unsatisfiable, c.unsatisfiable);
    EXPECT_GT(info.mod_time, 0);
    if (c.body.empty()) continue;
    ASSERT_TRUE(hub->WaitRawUploads(++uploads));
    const testing::FakeHub::RawUpload up = hub->RawUploads().back();
    EXPECT_EQ(up.ticket, ticket);
    EXPECT_EQ(up.body, c.body);
    EXPECT_EQ(up.content_length, std::to_string(c.body.size()));
  }
  EXPECT_EQ(errorOf(ask("pipe", "", ticket)), "Only a file can be sent.");
  EXPECT_EQ(errorOf(ask("fifty.txt", "", "0123456789ABCDEF0123456789ABCDEF")), "The file could not be sent.");
  EXPECT_EQ(errorOf(ask("missing.txt", "", ticket)), "There is no missing.txt in this thread's folder.");
  EXPECT_EQ(errorOf(ask("out", "", ticket)), "That path is outside the thread's folder.");
  EXPECT_EQ(hub->RawUploads().size(), uploads) << "nothing more went up";

  // A tool's picture goes up the same way, whole.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture bytes";
  testing::WriteFile(folder + "/shot.png", png);
  std::string shot =
      d.askRaw("t1", fmt::format(R"({{"kind":"tool_image","work_dir":"{}","path":"{}/shot.png",)"
                                 R"("raw":{{"ticket":"{}","range":"bytes=0-1"}}}})",
                                 folder, folder, ticket));
  EXPECT_EQ(d.answer<FileRawInfo>(shot).length, static_cast<int64_t>(png.size()));
  ASSERT_TRUE(hub->WaitRawUploads(++uploads));
  EXPECT_EQ(hub->RawUploads().back().body, png);
}

// A span larger than any buffer goes up read from the file as it is sent:
// a sparse file of 80 MiB, from byte 1000 to its end, arrives byte for byte
// with its Content-Length.
TEST(FileRaw, ASpanOverSixtyFourMiBGoesUpStreamedFromTheFile) {
  auto hub = testing::FakeHub::Start({.max_body = 128 << 20});
  const std::string folder = realOf(MakeTempDir("raw"));
  const int64_t size = (int64_t{80} << 20) + 5;
  const std::vector<std::pair<int64_t, std::string>> marks = {{0, "before the span"},
                                                              {1000, "first"},
                                                              {(int64_t{64} << 20) - 3, "across 64 MiB"},
                                                              {size - 4, "last"}};
  {
    UniqueFd fd(::open((folder + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
    for (const auto& [at, text] : marks)
      ASSERT_EQ(::pwrite(fd.get(), text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
  }
  Device d({folder}, hub->URL());
  const std::string ticket = "fedcba9876543210fedcba9876543210";
  FileRawInfo info = d.answer<FileRawInfo>(d.askRaw(
      "t1", fmt::format(R"({{"kind":"file_raw","work_dir":"{}","path":"big.bin","raw":{{"ticket":"{}",)"
                        R"("range":"bytes=1000-"}}}})",
                        folder, ticket)));
  EXPECT_EQ(info.size, size);
  EXPECT_EQ(info.start, 1000);
  EXPECT_EQ(info.length, size - 1000);
  EXPECT_TRUE(info.partial);
  ASSERT_TRUE(hub->WaitRawUploads(1, minutes(5)));
  const std::vector<testing::FakeHub::RawUpload> ups = hub->RawUploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].ticket, ticket);
  EXPECT_EQ(ups[0].content_length, std::to_string(size - 1000));
  std::string want(static_cast<size_t>(size - 1000), '\0');
  for (const auto& [at, text] : marks) {
    for (size_t i = 0; i < text.size(); ++i)
      if (at + static_cast<int64_t>(i) >= 1000) want[static_cast<size_t>(at - 1000) + i] = text[i];
  }
  ASSERT_EQ(ups[0].body.size(), want.size());
  EXPECT_TRUE(ups[0].body == want) << "the bytes differ from the file's";
  EXPECT_FALSE(d.log->Has("runner: a file could not be sent to the hub"));
}

// A project session of two repositories with worktrees and files of its
// own in the session folder, from one device to another through the hub.
TEST(Unpack, AProjectOfTwoRepositoriesWithItsSessionFiles) {
  ProjectHub ph;
  Device from({}, ph.hub->URL());
  const std::string session = from.root + "/work/.sessions/s1";
  std::map<std::string, std::string> states;
  runner::ProjectSession p{.name = "Shop", .key = "shop", .worktree = true};
  for (const char* name : {"app", "lib"}) {
    const std::string clone = from.root + "/work/" + name;
    Sh(from.root, "mkdir -p work && git clone --quiet " + ph.bares[name] + " " + clone + " && git -C " +
                      clone + " remote set-url origin " + ph.url(name));
    Sh(clone, testing::kGitIdentity);
    Sh(clone, "git worktree add --quiet -b varnel/s1 " + session + "/" + name);
    const std::string wt = session + "/" + name;
    Sh(wt, testing::kGitIdentity);
    Sh(wt, std::string("echo ") + name +
               " > mine.txt && git add mine.txt && git commit --quiet -m mine && "
               "echo more >> README && echo new > new.txt");
    p.folders.push_back({.name = name, .path = wt, .base = clone});
    states[name] = devicemove::test::State(wt);
  }
  fs::create_directories(session + "/notes");
  testing::WriteFile(session + "/notes/plan.md", "the plan\n");
  testing::WriteFile(session + "/CLAUDE.md", "agent's own\n");
  from.state->setProject("t1", p);
  from.state->setDir("t1", session);

  Device to({}, ph.hub->URL());
  DeviceMove move = *DecodeJson<DeviceMove>(ph.move("m9"));
  move.branches.clear();
  DeviceMoveCheck check =
      from.answer<DeviceMoveCheck>(from.ask("t1", "device_move_check", EncodeJson(move), session));
  ASSERT_EQ(check.refused, "");
  EXPECT_EQ(check.session_files, std::vector<std::string>{"notes/plan.md"});
  DeviceMoveProbe ready = to.answer<DeviceMoveProbe>(to.ask("t1", "device_move_ready", EncodeJson(move)));
  ASSERT_EQ(ready.refused, "");
  move.key = ready.key;
  move.upload = "/api/v1/machine-moves/m9";
  for (size_t i = 0; i < 2; ++i) move.tips[check.repos[i].name] = ready.repos[i].tips;
  devicemove::DeviceMovePacked packed = from.answer<devicemove::DeviceMovePacked>(
      from.ask("t1", "device_move_pack", EncodeJson(move), session));
  ASSERT_GT(packed.bytes, 0);
  devicemove::DeviceMoveUnpacked got =
      to.answer<devicemove::DeviceMoveUnpacked>(to.ask("t1", "device_move_unpack", EncodeJson(move)));
  const std::string arrived = to.root + "/clones/Shop-Work/.sessions/" + git::shortID("t1");
  EXPECT_EQ(got.work_dir, arrived);
  EXPECT_EQ(got.folder, "");
  ASSERT_EQ(got.repos.size(), 2u);
  for (const link::Repo& r : got.repos) {
    EXPECT_EQ(r.path, arrived + "/" + r.name);
    EXPECT_EQ(r.branch, "varnel/s1");
    EXPECT_EQ(devicemove::test::State(r.path), states[r.name]) << r.name;
  }
  EXPECT_EQ(testing::ReadFile(arrived + "/notes/plan.md"), "the plan\n");
  EXPECT_FALSE(fs::exists(arrived + "/CLAUDE.md"));
  std::optional<runner::ProjectSession> entry = to.state->project("t1");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->worktree);
  EXPECT_EQ(entry->repos->at("lib"), arrived + "/lib");
  EXPECT_EQ(to.state->dirOf("t1"), arrived);

  // The sender lets go: its worktrees stay, detached, at their commits.
  EXPECT_EQ(from.ask("t1", "device_move_left", EncodeJson(move), session), R"({"data":{}})");
  EXPECT_EQ(Sh(session + "/app", "git symbolic-ref -q HEAD || echo detached"), "detached\n");
  EXPECT_FALSE(from.state->project("t1"));
}

}  // namespace
}  // namespace varnel::handoff
