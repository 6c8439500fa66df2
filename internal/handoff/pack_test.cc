// Packing on one device and unpacking on another through the fake hub, in
// the hub's order: check, ready, pack, unpack, drop.
#include <gtest/gtest.h>

#include "internal/agent/event.h"
#include "internal/handoff/handoff_test.h"

namespace varnel::handoff {
namespace {

using namespace test;

// The sender has one unpushed commit and three loose changes. The test gets a key from the
// receiving device, packs with it, then takes the private half from that device's tables and opens
// the upload directly, without the unpack step, to look at the manifest.
TEST(Pack, ASessionGoesUpSealedToTheReadyDevicesKey) {
  auto hub = testing::FakeHub::Start();
  const std::string sender = realOf(MakeRepo("sender"));
  Origin origin = httpsOrigin(sender, "app");
  // main is pushed before committed.txt is added, so that commit is missing from the origin and
  // has to travel in the package.
  Sh(sender,
     "git push --quiet origin main && echo one > committed.txt && git add committed.txt && "
     "git commit --quiet -m unpushed && echo staged > staged.txt && git add staged.txt && "
     "echo loose >> README && ln -s README link");
  Device from({sender}, hub->URL());

  // The receiving device has a clone of the same origin among its code folders.
  HeldDevice to({}, hub->URL());
  const std::string code = to.d.root + "/code";
  fs::create_directories(code);
  // The clone's remote is set to the https address, and insteadOf makes git read the bare
  // repository on disk whenever that address is used. The device thus sees a matching origin and
  // can fetch without a network.
  Sh(code, "git clone --quiet " + origin.bare + " app && cd app && git remote set-url origin " + origin.url +
               " && git config url." + origin.bare + ".insteadOf " + origin.url);
  // The device is made only now because its roots must name the code folder, which lies under the
  // device's own root.
  to.make(HandoffParts{.roots = {code}, .agents = {"claude"}});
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
  // The refusal alone would not prove that no part was uploaded first, so the hub is asked too.
  EXPECT_TRUE(hub->MoveParts().empty());

  const std::string upload = "/api/v1/machine-moves/m1";
  DeviceMove pack{
      .move_id = "m1", .provider = "claude", .to_name = "Laptop", .key = ready.key, .upload = upload};
  // The tips are filed under the sender's folder name, the name this repository has on the sending
  // side, and hold the commits the receiver reported.
  pack.tips[fs::path(sender).filename().string()] = ready.repos[0].tips;
  devicemove::DeviceMovePacked packed =
      from.answer<devicemove::DeviceMovePacked>(from.ask("t1", "device_move_pack", EncodeJson(pack), sender));
  EXPECT_EQ(packed.bytes, static_cast<int64_t>(hub->Move(upload).size()));
  // README, staged.txt and the link. committed.txt is not counted, because it travels as a commit.
  EXPECT_EQ(packed.files, 3);
  // The request carries no session id and no transcript was written on the sender, so the
  // conversation goes as a summary.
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
  // The shell output ends in a newline and the manifest's head does not, so one is added for the
  // comparison.
  EXPECT_EQ(m.head + "\n", Sh(sender, "git rev-parse HEAD"));
  EXPECT_TRUE(m.bundle);
  EXPECT_TRUE(m.staged);
  EXPECT_EQ(m.remote, origin.url);
  // The order is part of the check: the tracked changes come before the untracked link.
  EXPECT_EQ(m.files, (std::vector<std::string>{"README", "staged.txt", "link"}));
  EXPECT_EQ(got->man.from_dir, sender);
}

// The hub's order between two composed devices: check, ready, pack,
// unpack, then a drop that takes everything back.
TEST(Unpack, AWorktreeArrivesAsThePersonLeftItAndADropTakesItBack) {
  auto hub = testing::FakeHub::Start();
  const std::string sender = realOf(MakeRepo("sender"));
  Origin origin = httpsOrigin(sender, "app");
  // Each change is of a different kind: an unpushed commit, a staged file, an edit, a deletion, a
  // mode change, a symbolic link and an untracked file. gone.txt and run.sh are committed and
  // pushed first, so that their later changes have a base the receiver knows.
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

  // The session's conversation, which names the sender's folder.
  const std::string transcript = transcriptIn(from.root + "/home/.claude", sender);
  fs::create_directories(fs::path(transcript).parent_path());
  // The line names the sender's folder, which is what lets the test see later that the path was
  // rewritten.
  testing::WriteFile(transcript, promptLine(sender));

  DeviceMove move{.move_id = "m7", .provider = "claude", .session_id = kSession};
  move.repositories.push_back({.id = "r", .name = "app", .clone_url = origin.url});
  DeviceMoveCheck check =
      from.answer<DeviceMoveCheck>(from.ask("t1", "device_move_check", EncodeJson(move), sender));
  ASSERT_EQ(check.refused, "");
  DeviceMoveProbe ready = to.answer<DeviceMoveProbe>(to.ask("t1", "device_move_ready", EncodeJson(move)));
  ASSERT_EQ(ready.refused, "");
  // The answer to ready feeds the pack: its key seals the package and its tips tell which commits
  // the receiver has. Both must be in the move before the pack is asked for.
  move.key = ready.key;
  move.upload = "/api/v1/machine-moves/m7";
  move.tips[check.repos[0].name] = ready.repos[0].tips;
  devicemove::DeviceMovePacked packed =
      from.answer<devicemove::DeviceMovePacked>(from.ask("t1", "device_move_pack", EncodeJson(move), sender));
  ASSERT_GT(packed.bytes, 0);

  devicemove::DeviceMoveUnpacked got =
      to.answer<devicemove::DeviceMoveUnpacked>(to.ask("t1", "device_move_unpack", EncodeJson(move)));
  // The session gets a worktree under the clone, named after the thread, and the clone's own
  // checkout is not used for it.
  const std::string made = clone + "/.varnel/worktrees/" + git::shortID("t1");
  EXPECT_EQ(got.work_dir, made);
  EXPECT_EQ(got.folder, clone);
  EXPECT_EQ(got.branch, "feature");
  EXPECT_EQ(got.files, packed.files);
  EXPECT_TRUE(got.repos.empty());
  // The two folders are compared as a whole, so a change lost on the way shows even if the counts
  // agree.
  EXPECT_EQ(devicemove::test::State(made), devicemove::test::State(sender));
  // The conversation lands where Claude Code looks for the new folder, with
  // the folder's new name in it.
  EXPECT_EQ(got.conversation, "exact") << got.why;
  const std::string placed = transcriptIn(to.root + "/home/.claude", made);
  // The sender's path in the transcript has become the new folder's, with the line otherwise the
  // same.
  EXPECT_EQ(testing::ReadFile(placed), promptLine(made));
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
  // The same move is sent again. The first unpack used up the key, so a repeated request cannot
  // unpack the package twice.
  EXPECT_EQ(errorOf(to.ask("t1", "device_move_unpack", EncodeJson(move))),
            "This device has no key for this handoff (it was stopped, or Varnel restarted here). Try again.");

  // The drop names only the move id; what to remove comes from what the device kept about that
  // move.
  EXPECT_EQ(to.ask("t1", "device_move_drop", R"({"move_id":"m7"})"), R"({"data":{}})");
  EXPECT_FALSE(fs::exists(made));
  // The branch was created in the clone by the unpack, so the drop has to remove it along with the
  // worktree, the transcript and the thread's recorded folder.
  EXPECT_EQ(Sh(clone, "git branch --list feature"), "");
  EXPECT_FALSE(fs::exists(placed));
  EXPECT_EQ(to.state->dirOf("t1"), "");
}

// The check, ready, pack and unpack of a folder session at `sender`, as the
// hub sends them; the unpack's answer as it came.
std::string handOff(Device& from, Device& to, DeviceMove move, const std::string& sender) {
  // The check runs on the sender and ready on the receiver, and both must have listed a repository
  // before the pack can be filled in.
  DeviceMoveCheck check =
      from.answer<DeviceMoveCheck>(from.ask("t1", "device_move_check", EncodeJson(move), sender));
  EXPECT_EQ(check.refused, "");
  DeviceMoveProbe ready = to.answer<DeviceMoveProbe>(to.ask("t1", "device_move_ready", EncodeJson(move)));
  EXPECT_EQ(ready.refused, "");
  // Without a repository there is no first entry to read, so the helper gives back an empty
  // answer. The expectations above have already marked the test as failed if this came from a
  // refusal.
  if (check.repos.empty() || ready.repos.empty()) return "";
  move.key = ready.key;
  move.upload = "/api/v1/machine-moves/" + move.move_id;
  move.tips[check.repos[0].name] = ready.repos[0].tips;
  (void)from.answer<devicemove::DeviceMovePacked>(
      from.ask("t1", "device_move_pack", EncodeJson(move), sender));
  // Returned undecoded, so the caller can read either an error or the result from it.
  return to.ask("t1", "device_move_unpack", EncodeJson(move));
}

// The texts of the thread's progress events on a device, in order.
std::vector<std::string> notes(Device& d, const std::string& thread_id) {
  std::vector<std::string> out;
  for (const Frame& f : d.r->outbox().frames()) {
    Result<agent::Event> e = DecodeJson<agent::Event>(f.data.text);
    // A frame of another kind may fail to decode, so the result is tested before its kind is read.
    if (f.type == "event" && f.thread_id == thread_id && e && e->kind == agent::kKindProgress)
      out.push_back(e->text);
  }
  return out;
}

// The session's branch is checked out in the receiving clone itself: the
// note or the refusal names the device as the hub named it in the move
// (the person's name for it), "this device" without one; never the name
// the device gives itself.
TEST(Unpack, ABranchCheckedOutOnTheReceiverNamesTheDeviceAsTheMoveDoes) {
  // In the first two cases the sender's commit is the one the receiver has checked out; in the
  // third it is one commit ahead.
  struct Case {
    std::string what;
    std::string to_name;
    std::string sender;  // run in the sending checkout once main is pushed
    std::string error;   // "" for an arrival on a detached worktree
    std::vector<std::string> notes;
  } cases[] = {
      {"at the same commit",
       "beta-by-hub",
       "echo edit >> README",
       "",
       {"main is checked out in another folder on beta-by-hub at the same commit: the session goes on there at "
        "that commit, not on the branch."}},
      {"at the same commit, no name",
       "",
       "echo edit >> README",
       "",
       {"main is checked out in another folder on this device at the same commit: the session goes on there at "
        "that commit, not on the branch."}},
      {"at another commit",
       "beta-by-hub",
       "echo more >> README && git commit --quiet -am ahead",
       "The branch main of app is checked out on beta-by-hub at another commit. Switch that checkout to another "
       "branch (or bring it to the same commit), then try again.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto hub = testing::FakeHub::Start();
    const std::string sender = realOf(MakeRepo("sender"));
    Origin origin = httpsOrigin(sender, "app");
    // main is pushed before the case's own command runs. A commit made by that command therefore
    // stays on the sender, and the receiver's clone below has main one commit behind; a mere edit
    // leaves both at the same commit.
    Sh(sender, "git push --quiet origin main && " + c.sender);
    Device from({sender}, hub->URL());
    // The device calls itself beta while the move says beta-by-hub, so a message built from the
    // wrong name would not match.
    Device to({}, hub->URL(), [](Options& o) { o.Name = "beta"; });
    const std::string code = to.root + "/code";
    fs::create_directories(code);
    Sh(code, "git clone --quiet " + origin.bare + " app && cd app && git remote set-url origin " +
                 origin.url + " && git config url." + origin.bare + ".insteadOf " + origin.url);

    DeviceMove move{.move_id = "m3", .provider = "claude", .to_name = c.to_name};
    move.repositories.push_back({.id = "r", .name = "app", .clone_url = origin.url});
    const std::string answer = handOff(from, to, move, sender);
    // For the two arrivals the expected error is empty.
    EXPECT_EQ(errorOf(answer), c.error);
    EXPECT_EQ(notes(to, "t1"), c.notes);
    if (c.error.empty()) {
      devicemove::DeviceMoveUnpacked got = to.answer<devicemove::DeviceMoveUnpacked>(answer);
      EXPECT_EQ(got.branch, "");
      // On a detached HEAD symbolic-ref fails without a message, so the echo runs; on a branch it
      // would print the ref instead.
      EXPECT_EQ(Sh(got.work_dir, "git symbolic-ref -q HEAD || echo detached"), "detached\n");
    }
  }
}

// A project session of two repositories with worktrees and files of its
// own in the session folder, from one device to another through the hub.
TEST(Unpack, AProjectOfTwoRepositoriesWithItsSessionFiles) {
  // Both repositories are worktrees on varnel/s1 inside one session folder, each with a commit, an
  // edit and an untracked file. The receiver starts with neither, so ready has to clone them
  // before the pack.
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
    // The path is the session's worktree and the base is the clone it belongs to.
    p.folders.push_back({.name = name, .path = wt, .base = clone});
    // Recorded before the move, to be compared with what arrives.
    states[name] = devicemove::test::State(wt);
  }
  fs::create_directories(session + "/notes");
  testing::WriteFile(session + "/notes/plan.md", "the plan\n");
  // A file in the session folder that must stay behind: the check lists only notes/plan.md, and
  // the arrived folder must not have this one.
  testing::WriteFile(session + "/CLAUDE.md", "agent's own\n");
  // The device has to know t1 as a project session with this folder before the hub's first
  // request.
  from.state->setProject("t1", p);
  from.state->setDir("t1", session);

  Device to({}, ph.hub->URL());
  DeviceMove move = *DecodeJson<DeviceMove>(ph.move("m9"));
  // The branches sent with the sample move are removed, so the requests below name none.
  move.branches.clear();
  DeviceMoveCheck check =
      from.answer<DeviceMoveCheck>(from.ask("t1", "device_move_check", EncodeJson(move), session));
  ASSERT_EQ(check.refused, "");
  EXPECT_EQ(check.session_files, std::vector<std::string>{"notes/plan.md"});
  DeviceMoveProbe ready = to.answer<DeviceMoveProbe>(to.ask("t1", "device_move_ready", EncodeJson(move)));
  ASSERT_EQ(ready.refused, "");
  move.key = ready.key;
  move.upload = "/api/v1/machine-moves/m9";
  // The two answers are paired by position, which needs the check and ready to list the
  // repositories in the same order.
  for (size_t i = 0; i < 2; ++i) move.tips[check.repos[i].name] = ready.repos[i].tips;
  devicemove::DeviceMovePacked packed = from.answer<devicemove::DeviceMovePacked>(
      from.ask("t1", "device_move_pack", EncodeJson(move), session));
  ASSERT_GT(packed.bytes, 0);
  devicemove::DeviceMoveUnpacked got =
      to.answer<devicemove::DeviceMoveUnpacked>(to.ask("t1", "device_move_unpack", EncodeJson(move)));
  const std::string arrived = to.root + "/clones/Shop-Work/.sessions/" + git::shortID("t1");
  EXPECT_EQ(got.work_dir, arrived);
  // A project has no single clone to name, so the folder is empty and the places are in repos.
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
  // at would throw if lib were missing from the stored session.
  EXPECT_EQ(entry->repos->at("lib"), arrived + "/lib");
  EXPECT_EQ(to.state->dirOf("t1"), arrived);

  // The sender lets go: its worktrees stay, detached, at their commits.
  EXPECT_EQ(from.ask("t1", "device_move_left", EncodeJson(move), session), R"({"data":{}})");
  EXPECT_EQ(Sh(session + "/app", "git symbolic-ref -q HEAD || echo detached"), "detached\n");
  EXPECT_FALSE(from.state->project("t1"));
}

}  // namespace
}  // namespace varnel::handoff
