// Transcripts in real folders: moved between logins, following a new
// working folder, copied where a session resumes, and cut before a prompt.
#include "internal/agent/claude/transcript.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/agent/claude/claude.h"
#include "internal/base/env.h"
#include "internal/base/process.h"
#include "testing/claude_offline.h"
#include "testing/support.h"

namespace varnel::agent::claude {
namespace {

namespace fs = std::filesystem;

// Runs the transcript functions on temporary folders and checks the files they leave behind,
// mostly through Runner. The fixture builds login folder a_ with one session and its side folder,
// and leaves b_ for the tests to fill. A closing test has the installed Claude Code program resume
// a moved session, and is skipped when the program is absent. The id below names the session
// throughout.
constexpr const char* kID = "0b4c9a3e-5f1d-4e2a-9c7b-00000000000a";

TEST(Transcript, ProjectFolderNames) {
  EXPECT_EQ(ProjectFolder("/work/code/my.app"), "-work-code-my-app");
  // The path is cleaned before it is converted: ".." drops "a" and the trailing slash goes,
  // leaving "/tmp/b".
  EXPECT_EQ(ProjectFolder("/tmp/a/../b/"), "-tmp-b");
  EXPECT_EQ(ProjectFolder("/tmp//x/./y"), "-tmp-x-y");
  // é is one UTF-16 unit, 😀 two.
  EXPECT_EQ(ProjectFolder("/r\xC3\xA9/\xF0\x9F\x98\x80"),
            "-r--"
            "--");
  // The slash and 199 letters make 200 units, exactly the limit, so no hash is added.
  const std::string exact = "/" + std::string(199, 'a');
  EXPECT_EQ(ProjectFolder(exact), "-" + std::string(199, 'a'));
  // At 250 units the name is cut to its first 200 bytes, and the hash of the whole path follows
  // after a hyphen.
  const std::string long_path = "/" + std::string(249, 'a');
  EXPECT_EQ(ProjectFolder(long_path), "-" + std::string(199, 'a') + "-wkpu26");
}

// Two logins' configuration folders and a working folder.
class Transcripts : public ::testing::Test {
 protected:
  // The project folder's name comes from ProjectFolder, so move and resume tests agree on it. b_
  // and work_ are only paths here; nothing creates them.
  void SetUp() override {
    root_ = testing::MakeTempDir("transcripts");
    a_ = root_ + "/a";
    b_ = root_ + "/b";
    work_ = root_ + "/work";
    folder_ = a_ + "/projects/" + ProjectFolder(work_);
    fs::create_directories(folder_ + "/" + kID + "/tool-results");
    testing::WriteFile(transcript(), lines());
    testing::WriteFile(folder_ + "/" + kID + "/tool-results/1.txt", "side");
  }
  std::string transcript() const { return folder_ + "/" + kID + ".jsonl"; }
  // One line for each case that cutBefore tells apart: a meta line (m0), a prompt as plain text
  // (u1), an assistant line (a1), a tool result (t1), a line that is not JSON, and a prompt as a
  // list (u2). The parentUuid values chain u1, a1, t1 and u2.
  static std::string lines() {
    return R"({"type":"user","isMeta":true,"uuid":"m0","message":{"content":"caveat"}})"
           "\n"
           R"({"type":"user","uuid":"u1","parentUuid":null,"message":{"content":"first prompt"}})"
           "\n"
           R"({"type":"assistant","uuid":"a1","parentUuid":"u1","message":{"content":[{"type":"tool_use"}]}})"
           "\n"
           R"({"type":"user","uuid":"t1","parentUuid":"a1","message":{"content":[{"type":"tool_result","content":"ok"}]}})"
           "\n"
           "not json at all\n"
           R"({"type":"user","uuid":"u2","parentUuid":"t1","message":{"content":[{"type":"text","text":"second"}]}})"
           "\n";
  }
  // Sets access and modification time alike, with nanoseconds, so that tests do not depend on when
  // files were written.
  static void setMtime(const std::string& path, time_t sec, long nsec) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string root_, a_, b_, work_, folder_;
};

TEST_F(Transcripts, AMovedTranscriptIsFoundAgainByTheSessionThatResumesIt) {
  Runner runner;
  ASSERT_TRUE(runner.abilities().mover);
  ASSERT_TRUE(runner.Move(a_, b_, kID));
  // Where Claude Code of login b looks when it resumes in the same folder.
  const std::string there = b_ + "/projects/" + ProjectFolder(work_);
  EXPECT_EQ(testing::ReadFile(there + "/" + kID + ".jsonl"), lines());
  EXPECT_EQ(testing::ReadFile(there + "/" + kID + "/tool-results/1.txt"), "side");
  // Masked to the permission bits, this is exactly 0600, whatever the umask of the test run.
  EXPECT_EQ(fs::status(there + "/" + kID + ".jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto cut = runner.CutBefore(b_, kID, "u2");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->found);
  // The source stays, and no temporary file is left behind.
  EXPECT_TRUE(fs::exists(transcript()));
  // The copy's temporary files share the target's folder, so a leftover would show up in this
  // listing.
  for (const auto& e : fs::directory_iterator(there))
    EXPECT_FALSE(e.path().filename().string().starts_with(".varnel-move-"));

  // Moving into the same folder, written differently, does nothing.
  EXPECT_TRUE(runner.Move(a_, a_ + "/", kID));
  // A well-formed id that differs in its last digit passes the id check and fails in the search.
  auto lost = runner.Move(a_, b_, "0b4c9a3e-5f1d-4e2a-9c7b-00000000000b");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Is(lost.error(), kErrNoConversation));
  // A malformed id is turned down before any search, with the id quoted and no "claude: move"
  // prefix.
  auto bad = runner.Move(a_, b_, "../../etc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "claude: \"../../etc\" is not a session id");
}

TEST_F(Transcripts, TheNewestCopyIsUsed) {
  const std::string other = a_ + "/projects/-elsewhere";
  fs::create_directories(other);
  // The uuid x1 exists in this copy alone, so finding it below proves which of the two files was
  // read.
  testing::WriteFile(other + "/" + kID + ".jsonl", R"({"type":"user","uuid":"x1","message":{"content":"x"}})"
                                                   "\n");
  setMtime(transcript(), 1'700'000'000, 5);
  setMtime(other + "/" + kID + ".jsonl", 1'700'000'000, 6);  // later by one nanosecond
  EXPECT_EQ(newest({transcript(), other + "/" + kID + ".jsonl"}), other + "/" + kID + ".jsonl");
  Runner runner;
  auto cut = runner.CutBefore(a_, kID, "x1");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->found);
  // When no file's time can be read, the first name is returned instead of an empty one.
  EXPECT_EQ(newest({root_ + "/gone", root_ + "/also-gone"}), root_ + "/gone");
}

TEST_F(Transcripts, RelocateFollowsTheNewWorkingFolder) {
  Runner runner;
  const std::string tree = root_ + "/worktree";
  // The tree folder itself is never created: only its path matters, as the source of the project
  // folder's name.
  ASSERT_TRUE(runner.Relocate(a_, tree, kID));
  const std::string there = a_ + "/projects/" + ProjectFolder(tree);
  EXPECT_EQ(testing::ReadFile(there + "/" + kID + ".jsonl"), lines());
  EXPECT_TRUE(fs::exists(there + "/" + kID + "/tool-results/1.txt"));
  EXPECT_TRUE(fs::exists(transcript()));
  // Already there: nothing to do.
  EXPECT_TRUE(runner.Relocate(a_, work_, kID));
}

TEST_F(Transcripts, CopyTranscriptKeepsTheOneItReplaces) {
  const std::string dest = b_ + "/projects/-dest";
  fs::create_directories(dest);
  testing::WriteFile(dest + "/" + kID + ".jsonl", "old\n");
  // A fixed time makes the kept file's name predictable: the seconds become its
  // ".replaced-1700000123" suffix.
  setMtime(dest + "/" + kID + ".jsonl", 1'700'000'123, 0);
  ASSERT_TRUE(CopyTranscript(transcript(), dest, kID));
  EXPECT_EQ(testing::ReadFile(dest + "/" + kID + ".jsonl"), lines());
  EXPECT_EQ(testing::ReadFile(dest + "/" + kID + ".jsonl.replaced-1700000123"), "old\n");
  EXPECT_TRUE(fs::exists(dest + "/" + kID + "/tool-results/1.txt"));
  // The source does not exist, so copyFile fails at its open, and the error carries the prefix of
  // the whole operation.
  auto failed = CopyTranscript(root_ + "/missing.jsonl", dest, kID);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), ::testing::StartsWith("claude: copy transcript: "));
}

TEST_F(Transcripts, CutBeforeCountsOnlyThePersonsPrompts) {
  Runner runner;
  // For u1 no prompt was counted, so resume_at is empty. For t1 and u2 the count is one, from u1,
  // and resume_at is the line's own parent. For a1 the uuid matches but the type does not, so the
  // scan runs on to the end.
  struct Case {
    std::string uuid, resume_at;
    bool found;
  } cases[] = {
      {"u1", "", true},                       // the first prompt: a meta line before it is no prompt
      {"t1", "a1", true},                     // a tool result line still matches, one prompt before it
      {"u2", "t1", true}, {"a1", "", false},  // not a user line
      {"zz", "", false},
  };
  for (const auto& c : cases) {
    auto cut = runner.CutBefore(a_, kID, c.uuid);
    // A uuid that is not found is still a successful call; `found` tells the two outcomes apart.
    ASSERT_TRUE(cut) << c.uuid << ": " << cut.error().message();
    EXPECT_EQ(cut->found, c.found) << c.uuid;
    EXPECT_EQ(cut->resume_at, c.resume_at) << c.uuid;
  }
  EXPECT_EQ(testing::ReadFile(transcript()), lines());  // never changed
}

TEST_F(Transcripts, CutBeforeRefusesALineTooLongToRead) {
  {
    std::FILE* f = std::fopen(transcript().c_str(), "w");
    ASSERT_TRUE(f);
    // 65 chunks of 1 MiB without a newline form a single line just over the 64 MiB limit.
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 65; ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  Runner runner;
  auto cut = runner.CutBefore(a_, kID, "u1");
  // The result must be an error and not `found` = false, since the rest of the file was never
  // searched.
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().message(), ::testing::StartsWith("claude: cut: "));
}

}  // namespace
}  // namespace varnel::agent::claude

namespace varnel::agent::claude {
namespace {

// The real Claude Code resumes a moved conversation under the other login:
// it finds the transcript where this adapter put it.
TEST(RealClaudeTranscript, ResumesAConversationMovedToAnotherLogin) {
  const std::string program = testing::ClaudeCodeProgram();
  if (program.empty()) {
    GTEST_SKIP() << "@anthropic-ai/claude-code is not installed (make npm could not fetch it)";
  }
  // Links in the temporary path are resolved, because a process sees its working folder resolved
  // and the project folder's name is derived from that path.
  const std::string root = fs::canonical(testing::MakeTempDir("resume")).string();
  const std::string work = root + "/work", a = root + "/a", b = root + "/b";
  const std::string folder = a + "/projects/" + ProjectFolder(work);
  fs::create_directories(work);
  fs::create_directories(folder);
  fs::create_directories(b);
  // A single prompt is enough. Its sessionId and cwd repeat the file's name and the working
  // folder.
  testing::WriteFile(
      folder + "/" + kID + ".jsonl",
      R"({"type":"user","uuid":"1b4c9a3e-5f1d-4e2a-9c7b-000000000001","parentUuid":null,"sessionId":")" +
          std::string(kID) + R"(","cwd":")" + work +
          R"(","timestamp":"2026-12-27T00:00:00.000Z","message":{"role":"user","content":"first prompt"}})"
          "\n");
  auto resume = [&](const std::string& config) { return testing::ResumeOffline(program, config, work, kID); };

  // The check before the move shows that login b does not know the session, so the change
  // afterwards comes from Move.
  EXPECT_THAT(resume(b), ::testing::HasSubstr("No conversation found"));
  Runner runner;
  ASSERT_TRUE(runner.Move(a, b, kID));
  const std::string out = resume(b);
  EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("No conversation found")));
  // The missing message alone would also fit a program that failed in another way; the session id
  // in the output shows that this session was resumed.
  EXPECT_THAT(out, ::testing::HasSubstr(std::string("\"session_id\":\"") + kID + "\""));
}

}  // namespace
}  // namespace varnel::agent::claude
