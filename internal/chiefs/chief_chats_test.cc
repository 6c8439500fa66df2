// Chief chats as the hub drives them: a conversation packed on one machine
// and continued on another, the refusals that leave everything in place,
// job worktrees, and transcripts made ready for a resumed session.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agent/claude/transcript.h"
#include "internal/base/random.h"
#include "internal/chiefpkg/package.h"
#include "internal/chiefs/chiefs_test.h"
#include "internal/git/names.h"
#include "internal/git/run.h"
#include "internal/link/moved.h"
#include "testing/claude_offline.h"
#include "testing/git_repo.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;

// The path form these tests use for a package: a fixed prefix and 48 characters. The refusal cases
// below change one part or the other.
const std::string kPackage = "/api/v1/machine-chief/" + std::string(48, 'c');

// One complete transcript record, closed by a newline. `dir` and `text` are pasted in unescaped,
// so they must not hold quotes or backslashes.
std::string transcriptLine(const std::string& dir, const std::string& text) {
  return R"({"type":"user","uuid":"1b4c9a3e-5f1d-4e2a-9c7b-000000000001","parentUuid":null,"sessionId":")" +
         kSessionID + R"(","cwd":")" + dir +
         R"(","timestamp":"2026-12-27T00:00:00.000Z","message":{"role":"user","content":")" + text + "\"}}\n";
}

// The request that asks a device to pack its chat. `data` is the chat's work folder, and the
// doubled braces are fmt's way of writing single ones. The seq of 4 is there to be found again in
// the answer.
std::string packOf(const std::string& data) {
  return fmt::format(
      R"({{"kind":"chief_pack","work_dir":"{}","chief_pack":{{"path":"{}","seq":4,"provider":"claude","session_id":"{}"}}}})",
      data, kPackage, kSessionID);
}

// A hub with one project repository, and the start of a chief turn in it.
struct Chats : ::testing::Test {
  // GoogleTest makes a new fixture object for each test, so each one gets its own hub with no
  // uploads or packages left from another.
  std::unique_ptr<FakeHub> hub = FakeHub::Start();
  // Gives the turn's clone_url a repository with a main branch to clone; without it the project
  // start would have nothing to fetch.
  void SetUp() override {
    const std::string bare = hub->Git().MakeBare("app");
    testing::Sh(testing::MakeRepo("w-app"), "git push --quiet " + bare + " main");
  }
  void TearDown() override { git::useHubGit("", ""); }
  // `chief` is pasted in as JSON, so it must be a whole value. `extra` follows it directly and
  // must begin with a comma, as in ,"worktree":true.
  std::string turn(const std::string& chief, const std::string& extra = "") const {
    return R"({"turn":"a","provider":"claude","mode":"auto","session_id":")" + kSessionID +
           R"(","text":"hi","folder":"","project":{"key":"shop","name":"Shop","repositories":[{"id":"a","name":"app","clone_url":")" +
           hub->GitURL() + R"(app.git"}]},"repository_id":"a","chief":)" + chief + extra + "}";
  }
};

// Follows one conversation all the way: packed on a, uploaded to the hub, fetched by b and resumed
// there in a different folder.
TEST_F(Chats, APackedTurnStartsOnTheOtherMachine) {
  Device a(*hub, "a"), b(*hub, "b");
  const std::string chat = a.work + "/chat";
  const std::string project = a.claude() + "/projects/" + agent::claude::ProjectFolder(chat);
  // The second record is cut off without a newline, as when the agent is still writing it. Packing
  // has to drop it, which the check on the unpacked file looks for.
  Put(project + "/" + kSessionID + ".jsonl",
      transcriptLine(chat, "open " + chat + "/main.go") + R"({"type":"user","partly)");
  Put(project + "/" + kSessionID + "/tool-results/r1.txt", "side file");

  const std::string packed = a.ask("p1", "t1", packOf(chat));
  Result<link::ChiefPacked> answer = DecodeJson<link::ChiefPacked>(packed);
  ASSERT_TRUE(answer) << packed;
  EXPECT_EQ(answer->seq, 4);
  const std::vector<FakeHub::ChiefUpload> up = hub->ChiefUploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].path, kPackage);
  EXPECT_EQ(up[0].content_type, "application/zstd");
  EXPECT_EQ(up[0].authorization, "Bearer machine-token");
  // The digest has to agree in three places: the header sent, the bytes uploaded and the answer to
  // the request. The receiving device is later given the one from the answer.
  EXPECT_EQ(up[0].sha256, Sha256Hex(up[0].body));
  EXPECT_EQ(answer->sha256, up[0].sha256);
  EXPECT_EQ(answer->size, static_cast<int64_t>(up[0].body.size()));
  // The limit passed is 512 << 20, or 536,870,912 bytes.
  Result<chiefpkg::Unpacked> opened = chiefpkg::Unpack(up[0].body, 512 << 20);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->manifest.from_dir, chat);
  // The two files are the transcript and the tool result beside it; a package with the transcript
  // alone would lose the side file.
  ASSERT_EQ(opened->files.size(), 2u);
  EXPECT_TRUE(opened->files[0].Data.ends_with("\"}}\n")) << "the line being written stays behind";

  // The other machine's earlier copy goes when the new one is placed.
  Put(b.claude() + "/projects/-old/" + kSessionID + ".jsonl", "{}\n");
  b.command("chief_turn_start", "t1",
            turn(R"({"path":")" + kPackage + R"(","seq":4,"sha256":")" + answer->sha256 + "\"}"));
  // A session starts only after the project start and the placing, so the thread's notes are
  // printed when none comes: they say what went wrong.
  ASSERT_TRUE(b.agent->WaitSessions(1)) << fmt::format("{}", b.notes("t1"));
  const agent::StartOptions started = b.agent->Sessions()[0]->opts;
  EXPECT_TRUE(started.resume);
  EXPECT_EQ(started.session_id, kSessionID);
  // The project folder's name is derived from the work folder, which differs on b, so the
  // transcript has to be looked for under the new name.
  const std::string here =
      b.claude() + "/projects/" + agent::claude::ProjectFolder(started.dir) + "/" + kSessionID;
  const std::string transcript = testing::ReadFile(here + ".jsonl");
  // Paths inside the conversation must follow the move too: the chat folder's main.go on a has to
  // read as main.go in b's folder, and a's folder must not appear at all.
  EXPECT_NE(transcript.find("open " + started.dir + "/main.go"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find(chat), std::string::npos);
  EXPECT_EQ(testing::ReadFile(here + "/tool-results/r1.txt"), "side file");
  EXPECT_FALSE(fs::exists(b.claude() + "/projects/-old/" + kSessionID + ".jsonl"));

  // The real Claude Code finds the conversation there.
  if (const std::string program = testing::ClaudeCodeProgram(); !program.empty()) {
    // Runs only where a Claude Code program is found; elsewhere the test ends with the file checks
    // above.
    const std::string resumed = testing::ResumeOffline(program, b.claude(), started.dir, kSessionID);
    EXPECT_EQ(resumed.find("No conversation found"), std::string::npos) << resumed;
  }
}

TEST_F(Chats, RefusedTurnsAndPackagesPlaceNothing) {
  Device b(*hub, "b");
  const std::string old_copy = b.claude() + "/projects/-old/" + kSessionID + ".jsonl";
  Put(old_copy, "{}\n");

  // A turn asking for a worktree, a read-only or a guest session, or
  // lacking its project, starts nothing.
  const std::string chief = R"({"path":")" + kPackage + "\"}";
  // The first three are complete turns with one forbidden field added. The fourth has its chief
  // part but no project.
  const std::vector<std::pair<std::string, std::string>> lacking = {
      {"w1", turn(chief, R"(,"worktree":true)")},
      {"w2", turn(chief, R"(,"read_only":true)")},
      {"w3", turn(chief, R"(,"guest":true)")},
      {"w4", R"({"turn":"a","provider":"claude","session_id":")" + kSessionID + R"(","text":"hi","chief":)" +
                 chief + "}"}};
  for (const auto& [thread, data] : lacking) {
    // Each case uses a thread of its own, so the state and text read back cannot come from an
    // earlier case.
    b.command("chief_turn_start", thread, data);
    ASSERT_TRUE(b.waitState(thread, "failed")) << thread;
    EXPECT_EQ(b.states(thread).back().text, "A Chief chat's turn came without what it needs.") << thread;
  }

  // Builds a package whose manifest names each given file as part of the conversation, so a case
  // can vary the files without the two disagreeing.
  const auto pkg = [](std::vector<chiefpkg::File> files) {
    chiefpkg::Manifest m{
        .version = 2, .from_os = "darwin", .from_dir = "/x", .provider = "claude", .session_id = kSessionID};
    for (const chiefpkg::File& f : files) m.conversation.push_back(f.Rel);
    return *chiefpkg::Pack(m, files);
  };
  // Two transcripts of the same session in different project folders leave no way to tell which
  // one to continue.
  const std::string two = "/api/v1/machine-chief/" + std::string(48, '2');
  hub->SetChief(two, pkg({{"projects/-a/" + kSessionID + ".jsonl", "{}\n"},
                          {"projects/-b/" + kSessionID + ".jsonl", "{}\n"}}));
  const std::string whole = "/api/v1/machine-chief/" + std::string(48, '1');
  hub->SetChief(whole, pkg({{"projects/-a/" + kSessionID + ".jsonl", "{}\n"}}));
  struct Case {
    std::string thread, chief, why;
  };
  // d1 is a good package sent with a digest that is not its own. d2 gives no digest, so it gets as
  // far as the count of transcripts. d3 has a well-formed address under which nothing was set,
  // hence the 404. d4 fails on its address, before anything is fetched.
  const std::vector<Case> cases = {
      {"d1", R"({"path":")" + whole + R"(","sha256":")" + std::string(64, '0') + "\"}",
       "the conversation did not arrive whole"},
      {"d2", R"({"path":")" + two + "\"}", "not exactly one transcript of this chat came"},
      {"d3", R"({"path":"/api/v1/machine-chief/)" + std::string(48, '9') + "\"}",
       "the conversation could not be fetched from the hub: the hub answered 404 Not Found"},
      {"d4", R"({"path":"/api/v1/machine-moves/x"})",
       "the hub named an address that is not a conversation package's"},
  };
  for (const Case& c : cases) {
    b.command("chief_turn_start", c.thread, turn(c.chief));
    // These end as idle, not failed as above: the turn was well formed, and the note invites the
    // user to send the message again.
    ASSERT_TRUE(b.waitState(c.thread, "idle")) << c.thread;
    const std::vector<std::string> notes = b.notes(c.thread);
    ASSERT_FALSE(notes.empty()) << c.thread;
    EXPECT_EQ(notes.back(),
              "The conversation could not be brought to Test Mac: " + c.why + ". Send your message again.")
        << c.thread;
    // A package that is placed replaces this copy, so its being untouched shows that the refusal
    // came before any file was removed.
    EXPECT_EQ(testing::ReadFile(old_copy), "{}\n") << c.thread;
  }
  // Covers the refused turns and the refused packages together: none of the eight started an
  // agent.
  EXPECT_TRUE(b.agent->Sessions().empty());
}

// A chief turn stops the agent still running in its thread first; one
// whose package path is empty starts a new conversation.
TEST_F(Chats, ARunningAgentStopsBeforeTheTurn) {
  Device b(*hub, "b");
  b.command("start", "t1",
            R"({"turn":"z","provider":"claude","mode":"auto","session_id":")" + kSessionID +
                R"(","text":"hi","folder":")" + b.work + "\"}");
  ASSERT_TRUE(b.agent->WaitSessions(1));
  // The chief part is there, so the turn is accepted, but it has no path, so there is no
  // conversation to bring.
  b.command("chief_turn_start", "t1", turn(R"({"seq":1})"));
  ASSERT_TRUE(b.agent->WaitSessions(2)) << fmt::format("{}", b.notes("t1"));
  // The first session must have been closed, the second must not resume although the session id is
  // the same, and the hub must not have been asked for a package.
  EXPECT_GE(b.agent->Sessions()[0]->Closes(), 1);
  EXPECT_FALSE(b.agent->Sessions()[1]->opts.resume);
  EXPECT_TRUE(hub->ChiefGets().empty());
}

// The steps run in order and share one transcript path, which is first a folder, then removed,
// then a real file.
TEST_F(Chats, PackingRefusals) {
  Device a(*hub, "a");
  const std::string chat = a.work + "/chat";
  const std::string transcript =
      a.claude() + "/projects/" + agent::claude::ProjectFolder(chat) + "/" + kSessionID + ".jsonl";
  // Without a thread id the request is refused before its kind is looked at.
  EXPECT_EQ(a.ask("n1", "", packOf(chat)), "error: Say which chat.");
  // Both kinds are known here, but each comes without the object that carries its details, which
  // gets the same answer as an unknown request.
  EXPECT_EQ(a.ask("n2", "t1", R"({"kind":"chief_pack"})"), "error: This request is not one Varnel knows.");
  EXPECT_EQ(a.ask("n3", "t1", R"({"kind":"chief_worktree"})"),
            "error: This request is not one Varnel knows.");
  // A transcript that cannot be read sends nothing.
  fs::create_directories(transcript);
  // The name exists but is a folder, so it counts as no conversation.
  EXPECT_EQ(a.ask("n4", "t1", packOf(chat)),
            "error: The conversation cannot be sent: the conversation was not found on this device.");
  EXPECT_TRUE(hub->ChiefUploads().empty());
  fs::remove(transcript);
  Put(transcript, transcriptLine(chat, "hi"));
  // The transcript is readable by now, so the refusal can come only from the address.
  EXPECT_EQ(
      a.ask("n5", "t1",
            R"({"kind":"chief_pack","chief_pack":{"path":"/elsewhere","provider":"claude","session_id":")" +
                kSessionID + "\"}}"),
      "error: the hub named an address that is not a conversation package's");
  hub->AnswerChiefUploads(413, "too big\n");
  // The first line of the hub's own answer is passed on after the status, without its newline.
  EXPECT_EQ(a.ask("n6", "t1", packOf(chat)), "error: the hub answered 413 Request Entity Too Large: too big");
}

// Makes two worktrees, goes through the refusals, then checks that a packing clears both. The chat
// holds two clones, svc and web, and a plain folder, docs, which the repository cases depend on.
TEST_F(Chats, JobWorktreesLastUntilThePacking) {
  Device a(*hub, "a");
  const std::string chat = a.work + "/chat";
  fs::create_directories(chat + "/docs");
  for (const char* name : {"svc", "web"}) {
    const std::string bare = hub->Git().MakeBare(name);
    testing::Sh(testing::MakeRepo(std::string("w-") + name), "git push --quiet " + bare + " main");
    testing::Sh(chat, "git clone --quiet " + bare + " " + name);
  }
  // Sends one worktree request. `ask` is pasted in as JSON, and `dir` is the work folder used when
  // the device knows no folder for the thread.
  const auto job = [&](const std::string& id, const std::string& thread, const std::string& ask,
                       const std::string& dir) {
    return a.ask(id, thread,
                 R"({"kind":"chief_worktree","work_dir":")" + dir + R"(","chief_worktree":)" + ask + "}");
  };
  const std::string jobs = chat + "/.sessions/" + git::shortID("t1") + "-job";
  EXPECT_EQ(job("j1", "t1", R"({"base":"main","repo":"svc","branch":"chief/fix"})", chat),
            R"({"dir":")" + jobs + R"(/fix","branch":"chief/fix"})");
  // The same branch name is free in web, since branches belong to a repository, but the folder fix
  // is taken by the first job, so this one becomes fix-2.
  EXPECT_EQ(job("j2", "t1", R"({"base":"main","repo":"web","branch":"chief/fix"})", chat),
            R"({"dir":")" + jobs + R"(/fix-2","branch":"chief/fix"})");
  EXPECT_EQ(testing::Sh(jobs + "/fix", "git rev-parse --abbrev-ref HEAD"), "chief/fix\n");

  struct Case {
    std::string ask, want;
  };
  // "-main" could be read by git as an option, and "a..b" is a range, not a branch. Job branches
  // need the chief/ prefix and lower case here. "../x" would lead out of the chat folder, docs is
  // not a clone, and with two clones present a request naming none is ambiguous.
  const std::vector<Case> cases = {
      {R"({"base":"-main","branch":"chief/x"})", "Name a base branch, such as main."},
      {R"({"base":"a..b","branch":"chief/x"})", "Name a base branch, such as main."},
      {R"({"base":"main","branch":"chief/Fix"})", "Name a base branch, such as main."},
      {R"({"base":"main","branch":"fix"})", "Name a base branch, such as main."},
      {R"({"base":"main","repo":"../x","branch":"chief/x"})", "Name one of the project's repositories."},
      {R"({"base":"main","repo":"docs","branch":"chief/x"})",
       "docs is not one of the project's repositories on this device."},
      {R"({"base":"main","branch":"chief/x"})", "Say which of the project's repositories (repo)."},
  };
  int n = 0;
  for (const Case& c : cases)
    EXPECT_EQ(job("r" + std::to_string(++n), "t1", c.ask, chat), "error: " + c.want);
  // "nope" passes the name check and fails at the fetch. Only the beginning is compared, since the
  // rest is git's own wording.
  EXPECT_TRUE(job("f1", "t1", R"({"base":"nope","repo":"svc","branch":"chief/x"})", chat)
                  .starts_with("error: origin/nope could not be fetched: "));
  // t9 has no folder on this device and the request names none either.
  EXPECT_EQ(job("f2", "t9", R"({"base":"main","branch":"chief/x"})", ""),
            "error: This chat has not started on this device yet.");
  // Here a folder is named, but it is one the device does not allow for this thread.
  EXPECT_EQ(job("f3", "t9", R"({"base":"main","branch":"chief/x"})", a.root),
            "error: Varnel may not use this chat's folder here any more.");

  // The next packing removes them, even when it fails itself.
  EXPECT_TRUE(a.ask("p1", "t1", packOf(chat)).starts_with("error: The conversation cannot be sent"));
  // The packing fails because this chat has no transcript, yet both folders must be gone: the
  // removal comes first.
  EXPECT_FALSE(fs::exists(jobs + "/fix"));
  EXPECT_FALSE(fs::exists(jobs + "/fix-2"));
}

}  // namespace
}  // namespace varnel::runner
