// Finding a conversation on the sending device and placing it on the
// receiving one, with the real Claude Code resuming what was placed.
#include "internal/devicemove/conversation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/agent/claude/transcript.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/process.h"
#include "testing/claude_offline.h"
#include "testing/support.h"

namespace varnel::devicemove {
namespace {

namespace fs = std::filesystem;

// Passes the session id pattern: 36 characters, letters, digits and hyphens, with a digit first.
constexpr char kID[] = "5b0c2f4e-1a2b-4c3d-8e9f-0123456789ab";

// Stands in for the runner with fields each test can set. A provider that is not listed gets an
// empty AgentProgram, which means no error and no folder of its own, so the search goes on to the
// environment and the home.
class FakeHost : public ConversationHost {
 public:
  AgentProgram program(const std::string& provider, const std::string&) const override {
    auto it = programs.find(provider);
    return it == programs.end() ? AgentProgram{} : it->second;
  }
  Result<std::string> home() const override {
    // An empty home_dir is how a test asks for a device without a home folder.
    if (home_dir.empty()) return Failf("runner: no home folder");
    return home_dir;
  }
  std::vector<std::string> environment() const override { return env; }
  bool hasAgent(const std::string& provider) const override { return agents.contains(provider); }
  std::string osName() const override { return "darwin"; }

  std::map<std::string, AgentProgram> programs;
  std::string home_dir;
  std::vector<std::string> env;
  std::set<std::string> agents = {"claude", "codex"};
};

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteFile(path, text);
}

// Every path under `root`, with its kind, to show that nothing was written.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Folders get a trailing slash so that a file and a folder of the same name differ. Only paths
    // are listed, not contents.
    out.push_back(it->path().string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Goes through the order in which the agent's folder is chosen. Each step builds on the fields
// left by the one before, so the steps cannot be reordered freely.
TEST(ConversationHomes, FollowTheProgramTheEnvironmentAndTheHome) {
  FakeHost h;
  h.home_dir = "/h";
  EXPECT_EQ(*configDir(h, "claude", ""), "/h/.claude");
  h.env = {"CLAUDE_CONFIG_DIR=/a", "CLAUDE_CONFIG_DIR=", "CODEX_HOME=/c1", "CODEX_HOME=/c2"};
  EXPECT_EQ(*configDir(h, "claude", ""), "/a");  // the empty entry is passed over
  EXPECT_EQ(*agentHome(h, "codex", ""), "/c1");  // Codex takes the first
  h.env = {"CLAUDE_CONFIG_DIR=(none)"};
  EXPECT_EQ(*configDir(h, "claude", ""), "/h/.claude");
  h.env = {"CLAUDE_CONFIG_DIR=/a"};
  // The environment still names /a, but a program that must not be given a folder ignores it.
  h.programs["claude"] = {.no_config_dir = true};
  EXPECT_EQ(*configDir(h, "claude", ""), "/h/.claude");
  // The login's folder wins, although the environment still holds /a.
  h.programs["claude"] = {.config_dir = "/login"};
  EXPECT_EQ(*agentHome(h, "claude", "x"), "/login");
  h.programs["claude"] = {.error = "That login is gone."};
  EXPECT_EQ(ErrText(configDir(h, "claude", "x")), "That login is gone.");
  EXPECT_EQ(ErrText(agentHome(h, "gemini", "")), "gemini keeps no conversation Varnel can carry");
  // CODEX_HOME is no longer in the environment by now, so the search reaches the home folder and
  // its error is passed on.
  h.home_dir.clear();
  EXPECT_EQ(ErrText(agentHome(h, "codex", "")), "runner: no home folder");
}

// The same session id has a transcript in two project folders, each with a side folder. Only the
// newer pair may be listed.
TEST(ConversationFilesTest, ClaudeTakesTheNewestTranscriptAndItsSideFolder) {
  const std::string home = testing::MakeTempDir("send");
  FakeHost h;
  h.home_dir = home;
  const std::string c = home + "/.claude/projects/";
  write(c + "-a/" + kID + ".jsonl", "{}\n");
  write(c + "-a/" + kID + "/old.txt", "x");
  write(c + "-b/" + kID + ".jsonl", "{}\n");
  write(c + "-b/" + kID + "/tool-results/z.txt", "z");
  write(c + "-b/" + kID + "/a.txt", "a");
  // A link inside the side folder must be passed over, or a file from elsewhere on the device
  // would travel along.
  ASSERT_EQ(::symlink("/etc/passwd", (c + "-b/" + kID + "/link").c_str()), 0);
  const auto stamp = [](const std::string& p, time_t t) {
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t)));
  };
  // Both files were written moments apart, so the times are set by hand to make the second one
  // clearly newer.
  stamp(c + "-a/" + kID + ".jsonl", 1000);
  stamp(c + "-b/" + kID + ".jsonl", 2000);
  auto got = conversationFiles(h, "claude", "", kID);
  ASSERT_EQ(got.reason, "");
  std::vector<std::string> rels;
  for (const auto& f : got.files) {
    rels.push_back(f.rel);
    EXPECT_EQ(f.abs, home + "/.claude/" + f.rel);
  }
  const std::string b = std::string("projects/-b/") + kID;
  // The transcript comes first, then the side folder in lexical order, with "a.txt" before
  // "tool-results". Neither the link nor anything from the older folder is in the list.
  EXPECT_EQ(rels, (std::vector<std::string>{b + ".jsonl", b + "/a.txt", b + "/tool-results/z.txt"}));
  EXPECT_EQ(got.home, home + "/.claude");
}

TEST(ConversationFilesTest, GivesItsReasons) {
  const std::string home = testing::MakeTempDir("reasons");
  FakeHost h;
  h.home_dir = home;
  // One rollout ends in the session's id and the other does not; both lie in the same dated
  // folder, so only the name can tell them apart. There is no .claude folder, which gives the "not
  // found" case for Claude.
  write(home + "/.codex/sessions/2026/12/27/rollout-2026-12-27T10-00-00-" + kID + ".jsonl", "{}\n");
  write(home + "/.codex/sessions/2026/12/27/rollout-2026-12-27T10-00-00-other-session.jsonl", "{}\n");
  struct Case {
    std::string provider, id, reason;
  };
  // "aaaaaaaa-0000" is a well-formed id, so it gets as far as the search, while the empty id and
  // the one starting with a hyphen are refused before any folder is read.
  const std::vector<Case> cases = {
      {"gemini", kID, "Gemini cannot continue a conversation on another device"},
      {"claude", "", "the agent had not started a conversation yet"},
      {"claude", "-bad-start-id", "the agent had not started a conversation yet"},
      {"claude", kID, "the conversation was not found on this device"},
      {"codex", "aaaaaaaa-0000", "the conversation was not found on this device"},
      {"codex", kID, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conversationFiles(h, c.provider, "", c.id).reason, c.reason) << c.provider;
  auto codex = conversationFiles(h, "codex", "", kID);
  ASSERT_EQ(codex.files.size(), 1u);
  EXPECT_EQ(codex.files[0].rel,
            std::string("sessions/2026/12/27/rollout-2026-12-27T10-00-00-") + kID + ".jsonl");
}

TEST(ConversationNames, TargetsAndTranscripts) {
  const std::string id = kID;
  const std::string f = agent::claude::ProjectFolder("/new/w");
  struct Case {
    std::string provider, name, target;
  };
  // The accepted Claude names change their project folder and keep the rest. The refused ones each
  // break one rule: another session's file, a ".." part, a hidden name, a wrong top folder. The
  // two long Codex names sit on either side of the limit of 80 characters between "rollout-" and
  // the id.
  const std::vector<Case> cases = {
      {"claude", "projects/-Users-old-p/" + id + ".jsonl", "projects/" + f + "/" + id + ".jsonl"},
      {"claude", "projects/-Users-old-p/" + id + "/tool-results/a.txt",
       "projects/" + f + "/" + id + "/tool-results/a.txt"},
      {"claude", "projects/-Users-old-p/other.jsonl", ""},
      {"claude", "projects/-Users-old-p/" + id + "/../x", ""},
      {"claude", "projects/x/" + id + "/.hidden", ""},
      {"claude", "sessions/" + id + ".jsonl", ""},
      {"codex", "sessions/2026/12/27/rollout-" + std::string(80, 'a') + "-" + id + ".jsonl",
       "sessions/2026/12/27/rollout-" + std::string(80, 'a') + "-" + id + ".jsonl"},
      {"codex", "sessions/2026/12/27/rollout-" + std::string(81, 'a') + "-" + id + ".jsonl", ""},
      {"codex", "sessions/2026/12/../rollout-a-" + id + ".jsonl", ""},
      {"gemini", "projects/x/" + id + ".jsonl", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conversationTarget(c.provider, id, c.name, "/new/w"), c.target) << c.name;
  // The name fits the id, but "bad" has three characters and an id needs at least eight.
  EXPECT_EQ(conversationTarget("claude", "bad", "projects/x/bad.jsonl", "/w"), "");
  EXPECT_TRUE(isTranscript("a/b/" + id + ".jsonl", id));
  EXPECT_TRUE(isTranscript("sessions/rollout-x-" + id + ".jsonl", id));
  // The ending must be exact, so a transcript that was renamed by adding a suffix no longer
  // counts.
  EXPECT_FALSE(isTranscript("a/" + id + ".jsonl.handed-off-m", id));
  EXPECT_EQ(parentOf("/a/b/c/", 1), "/a/b");
  EXPECT_EQ(parentOf("C:\\a\\b", 2), "C:");
  // The only separator is the first character, so nothing is left but the root, which is given as
  // empty.
  EXPECT_EQ(parentOf("/a", 1), "");
}

// A receiving device with a Claude Code login and an unpacked package.
class Placing : public ::testing::Test {
 public:
  void SetUp() override {
    // Links in the temporary path are resolved first, because the project folder's name is made
    // from the path's text and a program started there may see the real path.
    root_ = fs::canonical(testing::MakeTempDir("place")).string();
    home_ = root_ + "/home";
    work_ = root_ + "/new-work";
    unpacked_ = root_ + "/unpacked";
    fs::create_directories(home_ + "/.claude");
    fs::create_directories(work_);
    // Host, manifest and move start afresh here, but received_ and made_ do not, so a test that
    // calls SetUp again has to clear those two itself.
    host_ = FakeHost();
    host_.home_dir = home_;
    manifest_ = {.from_os = "darwin", .from_home = "/Users/old", .provider = "claude", .session_id = kID};
    move_ = {.provider = "claude", .session_id = kID};
  }

  // Makes a file count as properly received: it is on disk, on the list of received names and in
  // the manifest. Tests leave out one of these to get a refusal.
  void receive(const std::string& name, const std::string& content) {
    write(unpacked_ + "/conversation/" + name, content);
    received_.insert("conversation/" + name);
    manifest_.conversation.push_back(name);
  }

  std::string place() {
    // The pair given here covers only the project folder; placeConversation adds the one for the
    // home itself.
    return placeConversation(
        host_, move_, {{"/Users/old/proj", work_}}, work_, unpacked_, received_,
        [&](const std::string& p) { made_.push_back(p); }, manifest_);
  }

  // The line holds two paths: the work folder in "cwd", and one in the message that lies under the
  // old home but outside the project. They exercise the two different pairs.
  std::string transcriptLine(const std::string& cwd) const {
    return R"({"type":"user","uuid":"1b4c9a3e-5f1d-4e2a-9c7b-000000000001","parentUuid":null,"sessionId":")" +
           std::string(kID) + R"(","cwd":")" + cwd +
           R"(","timestamp":"2026-12-27T00:00:00.000Z","message":{"role":"user","content":"read /Users/old/notes.txt"}})"
           "\n";
  }

  std::string folder() const { return home_ + "/.claude/projects/" + agent::claude::ProjectFolder(work_); }

  FakeHost host_;
  std::string root_, home_, work_, unpacked_;
  std::set<std::string> received_;
  std::vector<std::string> made_;
  ConversationManifest manifest_;
  ConversationMove move_;
};

// The real Claude Code's look for the conversation; "" when it is not
// installed.
std::string resumeWithClaude(const std::string& config, const std::string& work) {
  const std::string program = testing::ClaudeCodeProgram();
  return program.empty() ? "" : testing::ResumeOffline(program, config, work, kID);
}

// Checks the placement with the real program: it must not find the conversation before and must
// find it after.
TEST_F(Placing, LandsRewrittenWhereTheRealClaudeCodeFindsIt) {
  // Without this first look, the check at the end that "No conversation found" is gone would prove
  // little, as the message might never have appeared at all.
  const std::string before = resumeWithClaude(home_ + "/.claude", work_);
  if (before.empty())
    GTEST_SKIP() << "@anthropic-ai/claude-code is not installed (make npm could not fetch it)";
  EXPECT_THAT(before, ::testing::HasSubstr("No conversation found"));

  receive(std::string("projects/-Users-old-proj/") + kID + ".jsonl", transcriptLine("/Users/old/proj"));
  receive(std::string("projects/-Users-old-proj/") + kID + "/tool-results/r.txt",
          "/Users/old/proj as it was");
  ASSERT_EQ(place(), "");
  const std::string transcript = folder() + "/" + kID + ".jsonl";
  std::string want = transcriptLine(work_);
  // The expected line already has the new work folder. "/Users/old" is 10 characters, so this
  // replaces just the old home and leaves "/notes.txt" behind it.
  want.replace(want.find("/Users/old/notes"), 10, home_);
  EXPECT_EQ(testing::ReadFile(transcript), want);
  // Only transcripts are rewritten.
  EXPECT_EQ(testing::ReadFile(folder() + "/" + kID + "/tool-results/r.txt"), "/Users/old/proj as it was");
  // Two files were placed but only their new folder is told, since removing it takes both away.
  EXPECT_EQ(made_, std::vector<std::string>{folder()});
  struct stat st {};
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // A conversation is private, so the folder is open to its owner only, and so is the transcript
  // checked next.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(transcript.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string after = resumeWithClaude(home_ + "/.claude", work_);
  EXPECT_THAT(after, ::testing::Not(::testing::HasSubstr("No conversation found")));
  EXPECT_THAT(after, ::testing::HasSubstr(std::string("\"session_id\":\"") + kID + "\""));
}

// Runs one case for each reason to refuse and compares the agent's home before and after. The
// cases follow the order of the checks in placeConversation, so each has to get past the ones
// above it.
TEST_F(Placing, RefusesWithNothingWritten) {
  const std::string t = std::string("projects/-Users-old-proj/") + kID + ".jsonl";
  struct Case {
    std::string name;
    std::function<void(Placing&)> setup;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nothing carried", [](Placing& p) { p.manifest_.why = "the files were too large"; },
       "the files were too large"},
      {"nothing carried, no why", [](Placing&) {}, "the conversation was not carried"},
      {"another agent",
       [&](Placing& p) {
         p.receive(t, "{}\n");
         // The package carries a Claude conversation while the move now asks for Codex.
         p.move_.to_provider = "codex";
       },
       "this device runs the session with another agent"},
      {"another session",
       [&](Placing& p) {
         p.receive(t, "{}\n");
         // A well-formed id, so the refusal comes from the mismatch with the move's id and not
         // from the pattern.
         p.manifest_.session_id = "aaaaaaaa-1111";
       },
       "the conversation that came is not this session's"},
      {"no agent here",
       [&](Placing& p) {
         p.receive(t, "{}\n");
         p.host_.agents.clear();
       },
       "Claude Code is not on this device"},
      {"a name outside the patterns",
       [&](Placing& p) {
         p.receive(t, "{}\n");
         // The transcript before it is fine, yet it must not be written either: one bad name
         // refuses the whole conversation.
         p.receive(std::string("projects/-x/") + kID + "/.ssh/id", "k");
       },
       "files came that are not this session's conversation, so none were placed"},
      {"a file that did not come",
       [&](Placing& p) {
         p.receive(t, "{}\n");
         // Named in the manifest only, so it is neither on the received list nor on disk.
         p.manifest_.conversation.push_back(std::string("projects/-x/") + kID + "/a.txt");
       },
       "the conversation's files did not all come"},
      {"a line that is not JSON", [&](Placing& p) { p.receive(t, "{\"cwd\":\"/Users/old/proj\n"); },
       "the conversation could not be rewritten for this device's folders safely"},
      {"two transcripts",
       [&](Placing& p) {
         p.receive(t, "{}\n");
         // After the project folder is replaced, both transcripts would go to the same
         // destination.
         p.receive(std::string("projects/-Users-old-other/") + kID + ".jsonl", "{}\n");
       },
       "not exactly one transcript of this session came"},
      {"no transcript", [&](Placing& p) { p.receive(std::string("projects/-x/") + kID + "/a.txt", "a"); },
       "not exactly one transcript of this session came"},
      {"a taken place",
       [&](Placing& p) {
         p.receive(t, "{}\n");
         // Made during setup, before the tree is noted, so the folder itself does not show up as a
         // change.
         fs::create_directories(p.folder());
       },
       "the conversation's place here is taken, so it was not placed"},
  };
  for (const auto& c : cases) {
    // Gives each case its own folders; the one used is removed at the end of the round.
    SetUp();
    received_.clear();
    made_.clear();
    c.setup(*this);
    const auto before = tree(home_);
    EXPECT_EQ(place(), c.reason) << c.name;
    EXPECT_EQ(tree(home_), before) << c.name;
    EXPECT_TRUE(made_.empty()) << c.name;
    fs::remove_all(root_);
  }
}

// Codex differs from Claude in two ways checked here: the name is kept as it came, and the file is
// told instead of a folder.
TEST_F(Placing, CodexRolloutsGoWhereTheyWereAndEachFileIsTold) {
  move_ = {.provider = "codex", .session_id = kID};
  manifest_.provider = "codex";
  const std::string name = std::string("sessions/2026/12/27/rollout-2026-12-27T10-00-00-") + kID + ".jsonl";
  receive(name, "{\"cwd\":\"/Users/old/proj/x\"}\n");
  ASSERT_EQ(place(), "");
  const std::string dest = home_ + "/.codex/" + name;
  // "/Users/old/proj/x" lies under both old folders. The pair for the project must win and give x
  // in the new work folder; the pair for the home would have given "proj/x" under the new home.
  EXPECT_EQ(testing::ReadFile(dest), "{\"cwd\":\"" + work_ + "/x\"}\n");
  EXPECT_EQ(made_, std::vector<std::string>{dest});
  // The same rollout again: the file is there, nothing is replaced.
  made_.clear();
  EXPECT_EQ(place(), "the conversation's place here is taken, so it was not placed");
  // Creation fails before the callback runs, so the earlier file is not reported as made by this
  // attempt and a later undo would not remove it.
  EXPECT_TRUE(made_.empty());
}

}  // namespace
}  // namespace varnel::devicemove
