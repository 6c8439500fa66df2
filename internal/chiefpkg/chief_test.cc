/*
 * Moves conversations between two pretend machines, each a home folder under a temporary
 * directory, and compares the resulting file trees and texts. The fixture gives the sender a
 * transcript with a half-written last line and the receiver an older copy under another project
 * folder, so a successful placing has to trim, rewrite and clean up. Refusal cases compare the
 * receiver's tree before and after. The remaining tests take the Codex layout, deletion, the
 * choice of clones and the name rules one at a time, and where a Claude Code program is found, it
 * must really resume what was placed.
 */
#include "internal/chiefpkg/chief.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/agent/claude/transcript.h"
#include "internal/base/random.h"
#include "internal/chiefpkg/package.h"
#include "testing/claude_offline.h"
#include "testing/support.h"

namespace varnel::chiefpkg {
namespace {

namespace fs = std::filesystem;

// Shared by nearly all the tests as file name, folder name and session id in the transcript,
// because the conversation is found by it.
const std::string kID = "5d1e3b7a-2c4f-4e8a-9b6d-1f0a2c3e4d5b";

// One machine: its home folder, with the agents' default folders in it.
class Machine : public devicemove::ConversationHost {
 public:
  explicit Machine(std::string home) : home_(std::move(home)) {}
  // An empty program and environment leave no setting that could move the agent's folder, so it is
  // looked for under home_.
  devicemove::AgentProgram program(const std::string&, const std::string&) const override { return {}; }
  Result<std::string> home() const override { return home_; }
  std::vector<std::string> environment() const override { return {}; }
  bool hasAgent(const std::string&) const override { return true; }
  // Both machines report the same system, so the tests exercise changed folders and not changed
  // path styles.
  std::string osName() const override { return "darwin"; }

  std::string claude() const { return home_ + "/.claude"; }
  std::string codex() const { return home_ + "/.codex"; }

 private:
  std::string home_;
};

// Makes the parent folders first, so a test can name a deep path in one call.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteFile(path, text);
}

// Every file under `dir`, relative, sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  // A folder that does not exist gives an empty list instead of throwing.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Everything but folders is listed, links too, so a leftover temporary file or link would show
    // up in a comparison.
    if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
  }
  // Directory order is unspecified; sorting makes the lists comparable with ==.
  std::sort(out.begin(), out.end());
  return out;
}

struct TwoMachines : ::testing::Test {
  void SetUp() override {
    // A fresh root for each test, since SetUp runs before every one; nothing placed by one test
    // reaches another.
    const std::string root = testing::MakeTempDir();
    from = std::make_unique<Machine>(root + "/Users/ann");
    to = std::make_unique<Machine>(root + "/Users/bob");
    src_dir = root + "/Users/ann/code/app";
    dst_dir = root + "/Users/bob/work/app";
    const std::string project = from->claude() + "/projects/" + agent::claude::ProjectFolder(src_dir);
    // The old folder appears twice, as "cwd" and inside the message text, so the rewrite is tested
    // in both places. The second line stops midway without a newline, like one still being
    // written.
    put(project + "/" + kID + ".jsonl",
        R"({"type":"user","uuid":"1b4c9a3e-5f1d-4e2a-9c7b-000000000001","parentUuid":null,"sessionId":")" +
            kID + R"(","cwd":")" + src_dir +
            R"(","timestamp":"2026-12-27T00:00:00.000Z","message":{"role":"user","content":"open )" +
            src_dir + "/main.go\"}}\n" + R"({"type":"user","partly)");
    // Lies in the folder named after the session, beside the transcript, and has to travel with
    // it.
    put(project + "/" + kID + "/tool-results/r1.txt", "side file");
    // The receiver's earlier copy of the same conversation.
    old_copy = to->claude() + "/projects/-old-place/" + kID + ".jsonl";
    put(old_copy, "{}\n");
    // The old copy has a side file too, so dropping the transcript alone would not pass the tree
    // comparison.
    put(to->claude() + "/projects/-old-place/" + kID + "/tool-results/old.txt", "old");
  }

  std::unique_ptr<Machine> from, to;
  std::string src_dir, dst_dir, old_copy;
};

TEST_F(TwoMachines, PackedOnOnePlacedOnTheOther) {
  auto packed = packChief(*from, "claude", "", kID, src_dir);
  ASSERT_TRUE(packed) << ErrText(packed);
  // The digest covers the package bytes as returned, not the files inside.
  EXPECT_EQ(packed->sha256, Sha256Hex(packed->package));
  auto opened = Unpack(packed->package, kUnpackCap);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->manifest.from_dir, src_dir);
  EXPECT_EQ(opened->manifest.from_home, *from->home());
  EXPECT_EQ(opened->manifest.version, 2);
  // The transcript and its side file. The next check relies on the transcript being first.
  ASSERT_EQ(opened->files.size(), 2u);
  EXPECT_TRUE(opened->files[0].Data.ends_with("\"}}\n")) << "the partly written last line stays here";

  const std::string program = testing::ClaudeCodeProgram();
  fs::create_directories(dst_dir);
  if (!program.empty()) {
    // Shows that the program cannot resume from the new folder yet, despite the older copy under
    // "-old-place"; otherwise the later success would prove nothing.
    EXPECT_NE(testing::ResumeOffline(program, to->claude(), dst_dir, kID).find("No conversation found"),
              std::string::npos);
  }
  // A link planted under a temporary file's name is not written through.
  const std::string dest =
      to->claude() + "/projects/" + agent::claude::ProjectFolder(dst_dir) + "/" + kID + ".jsonl";
  // The link below points at this file. Writing through it would replace "keep" with the
  // transcript.
  put(*to->home() + "/outside", "keep");
  fs::create_directories(fs::path(dest).parent_path());
  fs::create_symlink(*to->home() + "/outside", dest + ".varnel-tmp");
  const Placed placed = placeChiefPackage(*to, packed->package, packed->sha256, dst_dir, "claude", "", kID);
  EXPECT_EQ(testing::ReadFile(*to->home() + "/outside"), "keep");
  ASSERT_TRUE(placed.placed) << placed.problem;
  const std::string in_projects = agent::claude::ProjectFolder(dst_dir) + "/" + kID;
  const std::string here = "projects/" + in_projects;
  // Lists all of "projects", so a leftover in any project folder fails it.
  EXPECT_EQ(tree(to->claude() + "/projects"),
            (std::vector<std::string>{in_projects + ".jsonl", in_projects + "/tool-results/r1.txt"}))
      << "the old copy went, nothing temporary stayed";
  const std::string transcript = testing::ReadFile(to->claude() + "/" + here + ".jsonl");
  EXPECT_NE(transcript.find("open " + dst_dir + "/main.go"), std::string::npos) << transcript;
  // No trace of the sender's folder may remain, in whichever field it stood.
  EXPECT_EQ(transcript.find(src_dir), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((to->claude() + "/" + here + ".jsonl").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The real Claude Code resumes it there.
  if (!program.empty()) {
    const std::string resumed = testing::ResumeOffline(program, to->claude(), dst_dir, kID);
    // The same question as before placing, now with the opposite answer expected.
    EXPECT_EQ(resumed.find("No conversation found"), std::string::npos) << resumed;
    EXPECT_NE(resumed.find("\"session_id\":\"" + kID + "\""), std::string::npos) << resumed;
  }

  // Without a digest the package is opened unchecked.
  EXPECT_TRUE(placeChiefPackage(*to, packed->package, "", dst_dir, "claude", "", kID).placed);
}

// Each refusal places nothing and removes nothing.
TEST_F(TwoMachines, RefusedPackagesLeaveEverything) {
  auto packed = packChief(*from, "claude", "", kID, src_dir);
  ASSERT_TRUE(packed);
  // Builds well-formed packages with chosen files, so that a refusal comes from placing and not
  // from a damaged package. The home folder is left out of the manifest, which leaves the work
  // folder as the one pair to rewrite.
  const auto pkg = [&](std::vector<File> files, std::string from_dir = "/Users/ann/code/app") {
    Manifest m{
        .version = 2, .from_os = "darwin", .from_dir = from_dir, .provider = "claude", .session_id = kID};
    // Keeps the manifest's list in step with the files passed in.
    for (const File& f : files) m.conversation.push_back(f.Rel);
    return *Pack(m, files);
  };
  // The same session in two project folders: each path is acceptable alone, and only the count of
  // transcripts refuses them together.
  const std::string t1 = "projects/-a/" + kID + ".jsonl", t2 = "projects/-b/" + kID + ".jsonl";
  struct Case {
    std::string what, package, digest, provider, session, want;
  };
  // Cases follow roughly the order of the checks in placeChiefPackage. In "strange file" and
  // "settings" a good transcript comes first, so one accepted file must not get the rest through.
  // "not rewritable" has a line whose JSON object is never closed.
  const std::vector<Case> cases = {
      {"wrong digest", packed->package, std::string(64, '0'), "claude", kID,
       "the conversation did not arrive whole"},
      {"not a package", "garbage", "", "claude", kID, "the conversation could not be read"},
      {"other session", packed->package, "", "claude", "99999999-0000-4000-8000-000000000000",
       "the conversation that came is not this chat's"},
      {"other agent", packed->package, "", "codex", kID, "the conversation that came is not this chat's"},
      {"two transcripts", pkg({{t1, "{}\n"}, {t2, "{}\n"}}), "", "claude", kID,
       "not exactly one transcript of this chat came"},
      {"no transcript", pkg({{"projects/-a/" + kID + "/x.txt", "x"}}), "", "claude", kID,
       "not exactly one transcript of this chat came"},
      {"strange file", pkg({{t1, "{}\n"}, {"projects/-a/other.jsonl", "{}\n"}}), "", "claude", kID,
       "files came that are not this chat's conversation, so none were placed"},
      {"settings", pkg({{t1, "{}\n"}, {"settings.json", "{}"}}), "", "claude", kID,
       "files came that are not this chat's conversation, so none were placed"},
      {"not rewritable", pkg({{t1, "{\"cwd\":\"/Users/ann/code/app\"\n"}}), "", "claude", kID,
       "the conversation could not be rewritten for this device's folders safely"},
  };
  // Taken once for all cases: they run against the same machine with no reset, so a change made by
  // one case would fail that case's own comparison.
  const auto before = tree(to->claude());
  for (const Case& c : cases) {
    const Placed p = placeChiefPackage(*to, c.package, c.digest, dst_dir, c.provider, "", c.session);
    EXPECT_FALSE(p.placed) << c.what;
    EXPECT_EQ(p.problem, c.want) << c.what;
    EXPECT_EQ(tree(to->claude()), before) << c.what;
  }
}

TEST_F(TwoMachines, PackingWithoutTheTranscriptSendsNothing) {
  const std::string project = from->claude() + "/projects/" + agent::claude::ProjectFolder(src_dir);
  // A transcript that cannot be read: the package would replace the hub's
  // copy with one no machine can resume.
  fs::remove(project + "/" + kID + ".jsonl");
  // A folder under the transcript's name: the name exists, but there is no file to read.
  fs::create_directories(project + "/" + kID + ".jsonl");
  EXPECT_EQ(ErrText(packChief(*from, "claude", "", kID, src_dir)),
            "The conversation cannot be sent: the conversation was not found on this device.");
  // Now nothing of the conversation is left, and the sentence must be the same.
  fs::remove_all(project);
  EXPECT_EQ(ErrText(packChief(*from, "claude", "", kID, src_dir)),
            "The conversation cannot be sent: the conversation was not found on this device.");
  // Here the reason comes from the conversation listing and is set between the fixed opening and
  // the full stop.
  EXPECT_EQ(ErrText(packChief(*from, "gemini", "", kID, src_dir)),
            "The conversation cannot be sent: Gemini cannot continue a conversation on another device.");
}

TEST_F(TwoMachines, UnreadableSideFileDropsOut) {
  const std::string project = from->claude() + "/projects/" + agent::claude::ProjectFolder(src_dir);
  // One whole line and a rest without a newline; only the first three bytes, "{}\n", may be sent.
  put(project + "/" + kID + ".jsonl", "{}\nno newline at the end");
  put(project + "/" + kID + "/gone.txt", "x");
  ::chmod((project + "/" + kID + "/gone.txt").c_str(), 0);
  // Root reads files whatever their mode, so the unreadable file could not be staged and the test
  // is skipped.
  if (::access((project + "/" + kID + "/gone.txt").c_str(), R_OK) == 0) GTEST_SKIP() << "running as root";
  auto packed = packChief(*from, "claude", "", kID, src_dir);
  ASSERT_TRUE(packed) << ErrText(packed);
  auto opened = Unpack(packed->package, kUnpackCap);
  ASSERT_TRUE(opened);
  // The lost side file must be missing from the manifest as well, not listed without its data.
  ASSERT_EQ(opened->manifest.conversation.size(), 1u);
  EXPECT_EQ(opened->files[0].Data, "{}\n");
}

// Codex keeps sessions in dated folders with the id at the end of the file name, so here the old
// copy is found by name and not by project folder.
TEST(Chief, CodexConversationMoves) {
  const std::string root = testing::MakeTempDir();
  Machine from(root + "/a"), to(root + "/b");
  const std::string rollout = "sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + kID + ".jsonl";
  put(from.codex() + "/" + rollout, R"({"type":"session_meta","payload":{"cwd":"/src/x"}})"
                                    "\n");
  // An earlier copy from another day. Its path differs from the incoming one, so it goes only if
  // it is deleted on purpose.
  put(to.codex() + "/sessions/2026/11/30/rollout-2026-11-30T09-00-00-" + kID + ".jsonl", "old\n");
  // Another session in the same dated folder, which has to survive.
  put(to.codex() + "/sessions/2026/11/30/rollout-2026-11-30T09-00-00-other-session-1.jsonl", "keep\n");
  auto packed = packChief(from, "codex", "", kID, "/src/x");
  ASSERT_TRUE(packed) << ErrText(packed);
  const Placed p = placeChiefPackage(to, packed->package, packed->sha256, "/dst/y", "codex", "", kID);
  ASSERT_TRUE(p.placed) << p.problem;
  // The incoming file keeps its dated path, since that does not depend on the work folder.
  EXPECT_EQ(tree(to.codex()),
            (std::vector<std::string>{"sessions/2026/11/30/rollout-2026-11-30T09-00-00-other-session-1.jsonl",
                                      rollout}));
  // "/src/x" became "/dst/y" inside the file, and the rest is byte for byte the same.
  EXPECT_EQ(testing::ReadFile(to.codex() + "/" + rollout),
            R"({"type":"session_meta","payload":{"cwd":"/dst/y"}})"
            "\n");
}

TEST(Chief, DropConversation) {
  const std::string dir = testing::MakeTempDir();
  put(dir + "/projects/-p/" + kID + ".jsonl", "{}");
  put(dir + "/projects/-p/" + kID + "/a/b.txt", "x");
  // A side folder alone: without a transcript next to it, it is not taken for a copy of the
  // conversation.
  put(dir + "/projects/-q/" + kID + "/c.txt", "no transcript beside it");
  put(dir + "/projects/-q/other.jsonl", "{}");
  // An id of unusable form must do nothing at all, so all four files are still there.
  dropConversation("claude", dir, "bad.id");
  EXPECT_EQ(tree(dir).size(), 4u);
  dropConversation("claude", dir, kID);
  EXPECT_EQ(tree(dir),
            (std::vector<std::string>{"projects/-q/" + kID + "/c.txt", "projects/-q/other.jsonl"}));
}

TEST(Chief, JobClonesAndFolders) {
  const std::string chat = testing::MakeTempDir();
  // No repository and several repositories give the same sentence; the other case follows below.
  EXPECT_EQ(ErrText(chiefClone(chat, "")), "Say which of the project's repositories (repo).");
  fs::create_directories(chat + "/api/.git");
  // Hidden, so it must not compete with "api", and "docs" does not either, having no .git.
  fs::create_directories(chat + "/.hidden/.git");
  fs::create_directories(chat + "/docs");
  EXPECT_EQ(*chiefClone(chat, ""), chat + "/api");
  put(chat + "/web/.git", "gitdir: /elsewhere\n");  // a worktree's .git is a file
  EXPECT_EQ(*chiefClone(chat, "web"), chat + "/web");
  // "api" and "web" both qualify now, so leaving the name out has become ambiguous.
  EXPECT_EQ(ErrText(chiefClone(chat, "")), "Say which of the project's repositories (repo).");
  EXPECT_EQ(ErrText(chiefClone(chat, "docs")),
            "docs is not one of the project's repositories on this device.");
  // Refused by the name rule before the disk is looked at, hence a different sentence from the one
  // for "docs".
  EXPECT_EQ(ErrText(chiefClone(chat, "../x")), "Name one of the project's repositories.");
  fs::create_directories(chat + "/.git");
  // Once the chat folder is a repository itself, the ambiguity between "api" and "web" no longer
  // matters.
  EXPECT_EQ(*chiefClone(chat, ""), chat);

  auto first = jobDir(chat, "abcd1234", "chief/fix");
  ASSERT_TRUE(first) << ErrText(first);
  EXPECT_EQ(*first, chat + "/.sessions/abcd1234-job/fix");
  // The parent exists after the call, but the job folder has to be made by the test two lines on.
  EXPECT_TRUE(fs::is_directory(chat + "/.sessions/abcd1234-job"));
  fs::create_directories(*first);
  // The first folder is now taken, so the same branch gets a numbered neighbour.
  EXPECT_EQ(*jobDir(chat, "abcd1234", "chief/fix"), chat + "/.sessions/abcd1234-job/fix-2");
}

TEST(Chief, NamesAndAddresses) {
  const std::string pkg = "/api/v1/machine-chief/" + std::string(48, 'a');
  EXPECT_EQ(*chiefPath("https://hub.example/", pkg), "https://hub.example" + pkg);
  // One digit short, one too many, upper-case digits, a further segment, another prefix, a whole
  // address in front, and nothing: each must fail as a whole, with no partial match accepted.
  for (const std::string& bad :
       std::vector<std::string>{"/api/v1/machine-chief/" + std::string(47, 'a'), pkg + "0",
                                "/api/v1/machine-chief/" + std::string(48, 'A'), pkg + "/x",
                                "/api/v1/machine-files/" + std::string(48, 'a'), "https://evil" + pkg, ""})
    EXPECT_EQ(ErrText(chiefPath("https://hub", bad)),
              "the hub named an address that is not a conversation package's")
        << bad;

  for (std::string_view ok : {"chief/a", "chief/fix-9", "chief/0"}) EXPECT_TRUE(jobBranchOK(ok)) << ok;
  for (std::string_view bad : {"chief/", "chief/A", "chief/-a", "main", "chief/a/b", "chief/a_b"})
    EXPECT_FALSE(jobBranchOK(bad)) << bad;
  // Exactly at the limit: one leading character and 80 more. The next line goes one over.
  EXPECT_TRUE(jobBranchOK("chief/" + std::string(81, 'a')));
  EXPECT_FALSE(jobBranchOK("chief/" + std::string(82, 'a')));

  for (std::string_view ok : {"main", "release/1.2", "feature_x-y"}) EXPECT_TRUE(baseBranchOK(ok)) << ok;
  for (std::string_view bad : {"", "-main", "a..b", "a b", "a;b"}) EXPECT_FALSE(baseBranchOK(bad)) << bad;
  // The limit for base branches is 200 characters in all.
  EXPECT_FALSE(baseBranchOK(std::string(201, 'a')));

  for (std::string_view ok : {"app", "_x", "a.b-c"}) EXPECT_TRUE(repoNameOK(ok)) << ok;
  // ".git" and ".." fail on their first character, "a/b" on the slash.
  for (std::string_view bad : {"", ".git", "-a", "a/b", ".."}) EXPECT_FALSE(repoNameOK(bad)) << bad;

  EXPECT_EQ(cutAfterLastNewline("a\nb\nc"), "a\nb\n");
  // Without any newline there is no whole line, so nothing is left to send.
  EXPECT_EQ(cutAfterLastNewline("no newline"), "");
  EXPECT_EQ(cutAfterLastNewline("a\n"), "a\n");
}

}  // namespace
}  // namespace varnel::chiefpkg
