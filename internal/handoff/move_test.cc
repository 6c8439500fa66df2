// Moves within one machine: a folder session into a worktree of its own,
// and a session to another login.
#include <gtest/gtest.h>

#include "internal/handoff/handoff_test.h"

namespace varnel::handoff {
namespace {

using namespace test;

// The session works in the repository's own folder, with one staged file, one edit and one
// untracked file. The move has to bring all three into a worktree on the new branch, leave the
// folder clean on its old commit, keep the changes under a ref and place the transcript where the
// new folder's conversation is looked up. The refused requests come first, so the three files
// counted later also show that a refusal took nothing from the folder.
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
  // The login's folder lies under the device's root, which is known only once the device is built.
  // The device shares this Logins object, so an entry added now still reaches it.
  logins->dirs[""] = d.root + "/home/.claude";
  const std::string old_transcript = transcriptIn(d.root + "/home/.claude", repo);
  fs::create_directories(fs::path(old_transcript).parent_path());
  testing::WriteFile(old_transcript, R"({"type":"user","cwd":")" + repo + "\"}\n");

  // The move is passed as raw JSON, so that a request can also carry null in its place.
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
  // staged.txt, README and untracked.txt: one file for each kind of change made above.
  EXPECT_EQ(moved.files, 3);
  EXPECT_TRUE(moved.exact) << moved.why;
  EXPECT_EQ(moved.saved, "refs/varnel/moved/feat");
  // The worktree has the three changes, unstaged; the folder is back at HEAD.
  EXPECT_EQ(Sh(dir, "git status --porcelain=v1 --untracked-files=all"),
            " M README\n?? staged.txt\n?? untracked.txt\n");
  // The worktree lies inside this repository, so an empty status also shows that git does not list
  // .varnel as untracked here.
  EXPECT_EQ(Sh(repo, "git status --porcelain=v1 --untracked-files=all"), "");
  EXPECT_EQ(Sh(repo, "git rev-parse HEAD"), head);
  // The ref's parent is the folder's HEAD: the kept changes are a commit on top of it, while the
  // folder's own branch did not advance.
  EXPECT_EQ(Sh(repo, "git rev-parse refs/varnel/moved/feat^"), head);
  EXPECT_TRUE(fs::exists(transcriptIn(d.root + "/home/.claude", dir)));
  EXPECT_EQ(d.state->dirOf("t1"), dir);
  bool idle = false;
  // The outbox mixes frames of several kinds, so a frame counts only if its type is state and its
  // text decoded; the decoded value is not touched before both are known.
  for (const Frame& f : d.r->outbox().frames()) {
    Result<link::State> st = DecodeJson<link::State>(f.data.text);
    if (f.type == "state" && st && st->state == "idle" && st->work_dir == dir && st->branch == "feat")
      idle = true;
  }
  EXPECT_TRUE(idle);
  // The request still names the repository as its folder, so the refusal must come from what the
  // first move left behind for t1.
  EXPECT_EQ(errorOf(ask("t1", R"({"branch":"again","session_id":"x","provider":"claude"})")),
            "This session already works in its own worktree.");

  // A Codex session moves, but its conversation cannot follow.
  Sh(repo, "echo more > more.txt");
  // With keep set, the folder holds on to its changes. Nothing is taken away, so saved is empty
  // and more.txt is still untracked in the folder afterwards.
  devicemove::MovedWorktree codex = d.answer<devicemove::MovedWorktree>(
      ask("t2", R"({"branch":"other","keep":true,"session_id":"x","provider":"codex"})"));
  EXPECT_FALSE(codex.exact);
  EXPECT_EQ(codex.why, "codex cannot continue a conversation in another folder");
  EXPECT_EQ(codex.saved, "");
  EXPECT_EQ(Sh(repo, "git status --porcelain=v1 --untracked-files=all"), "?? more.txt\n");
}

// The stop before the move waits 15 s on the runner's clock for the agent
// to end. One that outlives it may still write the folder, so the changes
// are copied into the worktree but the folder keeps them, and no keeping
// ref is made for changes that were never taken away.
TEST(MoveWorktree, AnAgentAlivePastTheWaitLeavesTheFolderItsChanges) {
  const std::string repo = realOf(MakeRepo("folder"));
  Sh(repo, "echo staged > staged.txt && git add staged.txt && echo edit >> README && echo u > untracked.txt");
  const std::string before = Sh(repo, "git status --porcelain=v1 --untracked-files=all");
  const std::string head = Sh(repo, "git rev-parse HEAD");
  // Declared before the device, which holds a pointer to it, so the clock is destroyed after the
  // device. Its time moves only when the test advances it.
  FakeClock clock;
  auto agent = std::make_shared<testing::ScriptedAgent>();
  // The session is marked as it starts, under its own lock, so that the later request to close
  // does not end it.
  agent->on_start = [](testing::FakeSession& s) {
    std::lock_guard lock(s.mu);
    s.ignores_close = true;
  };
  Device d({repo}, "", [&](Options& o) {
    o.Now = &clock;
    o.Agents = {{"claude", agent}};
  });
  d.r->handle(
      Context::Background(),
      Frame{"start", "", "t1", "u1",
            RawJson{fmt::format(R"({{"turn":"a","provider":"claude","session_id":"{}","text":"hello",)"
                                R"("folder":"{}"}})",
                                kSession, repo)}});
  ASSERT_TRUE(agent->WaitSessions(1));
  std::shared_ptr<testing::FakeSession> session = agent->Sessions()[0];
  // The move is sent only after the agent has been given its text, so that it meets a session in
  // the middle of its work.
  ASSERT_TRUE(testing::WaitUntil([&] { return !session->Sent().empty(); }, std::chrono::seconds(30)));

  // Timers may already be pending for the running session. Counting them first lets the wait below
  // look for two more, whatever the number was before.
  const size_t timers = clock.Pending();
  // Sent without waiting for the answer: the answer comes only after the clock is advanced below,
  // so waiting here would hang the test.
  const std::string id = d.send(
      "t1",
      fmt::format(R"({{"kind":"move_worktree","work_dir":"{}","move":{{"branch":"feat","session_id":"{}",)"
                  R"("provider":"claude"}}}})",
                  repo, kSession));
  // Stopped, and waiting: the move's own limit and the stop's wait are set.
  ASSERT_TRUE(testing::WaitUntil([&] { return session->Closes() >= 1 && clock.Pending() >= timers + 2; },
                                 std::chrono::seconds(30)));
  // One millisecond past the 15 s, so the stop's wait has surely run out. Advancing before both
  // timers were set would leave them counting from the later time, and the wait would not end.
  clock.Advance(seconds(15) + milliseconds(1));
  devicemove::MovedWorktree moved = d.answer<devicemove::MovedWorktree>(d.responseTo(id));

  const std::string dir = repo + "/.varnel/worktrees/t1";
  EXPECT_EQ(moved.work_dir, dir);
  EXPECT_EQ(moved.branch, "feat");
  EXPECT_EQ(moved.files, 3);
  EXPECT_EQ(moved.saved, "");
  EXPECT_EQ(Sh(dir, "git status --porcelain=v1 --untracked-files=all"),
            " M README\n?? staged.txt\n?? untracked.txt\n");
  // The folder has every change as it had them, on the same commit.
  EXPECT_EQ(Sh(repo, "git status --porcelain=v1 --untracked-files=all"), before);
  // The status gives only names and states, so the content of one file is compared as well.
  EXPECT_EQ(testing::ReadFile(repo + "/untracked.txt"), "u\n");
  EXPECT_EQ(Sh(repo, "git rev-parse HEAD"), head);
  EXPECT_EQ(Sh(repo, "git for-each-ref refs/varnel/moved"), "");
  bool told = false;
  for (const Frame& f : d.r->outbox().frames()) {
    if (f.thread_id == "t1" &&
        f.data.text.find("The agent was still running, so the folder's changes stay there too. They are also "
                         "in the new worktree.") != std::string::npos)
      told = true;
  }
  EXPECT_TRUE(told);
  // The session ignored the close, so the test ends it itself before the device goes away.
  session->End(true);
}

// Two logins of one agent, with the transcript only under a. The requests go from those refused
// outright, through those answered without an exact move, to the one that carries the conversation
// to b.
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
  testing::WriteFile(from, promptLine(repo));
  auto ask = [&](const std::string& sw) {
    return d.askRaw("t1", R"({"kind":"switch","switch":)" + sw + "}");
  };
  const std::string sid = fmt::format(R"("session_id":"{}")", kSession);
  EXPECT_EQ(errorOf(ask(R"({"from_provider":"claude","to_provider":"nope"})")),
            "This machine cannot run nope.");
  // The request leaves out from_account, yet the message is about zz: the login asked for as the
  // target is the one reported.
  EXPECT_EQ(errorOf(ask(R"({"from_provider":"claude","to_provider":"claude","to_account":"zz"})")),
            "There is no login zz here.");
  // Without exact in the request no session id is needed, and the answer is plain data rather than
  // an error.
  EXPECT_EQ(ask(R"({"from_provider":"claude","from_account":"a","to_provider":"claude","to_account":"b"})"),
            R"({"data":{"exact":false}})");
  // No to_account is given and logins has no entry under the empty name, so the message has two
  // spaces where the name would stand.
  EXPECT_EQ(
      ask(R"({"from_provider":"claude","from_account":"a","to_provider":"codex","exact":true,)" + sid + "}"),
      R"({"error":"There is no login  here."})");
  // Now the login exists but belongs to a move between two agents. That is an answer with a
  // reason, not an error.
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
  // The real Claude Code, run under the new login in the folder, finds the
  // conversation there and resumes it.
  if (const std::string program = testing::ClaudeCodeProgram(); !program.empty()) {
    const std::string out = testing::ResumeOffline(program, logins->dirs["b"], repo, kSession);
    // Both checks are needed: the output must lack the failure text and must also name this
    // session, since output that stopped for another reason would pass the first alone.
    EXPECT_EQ(out.find("No conversation found"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("\"session_id\":\"") + kSession + "\""), std::string::npos) << out;
  } else {
    std::cout << "[   NOTE   ] @anthropic-ai/claude-code is not installed: the resume was not tried\n";
  }
  // This id has no transcript under b. The miss is reported in why, so the caller still gets an
  // answer it can decode.
  Switched missing = d.answer<Switched>(ask(
      R"({"from_provider":"claude","from_account":"b","to_provider":"claude","to_account":"a","exact":true,"session_id":"6c1d3f5e-2b3c-4d4e-9fa0-123456789abc"})"));
  EXPECT_EQ(missing.why, "the conversation was not found in the old account's folder");
}

}  // namespace
}  // namespace varnel::handoff
