// A resumed Claude Code session gets its newest transcript where Claude
// Code reads it before the agent starts: from another login, from a copy a
// handoff moved aside, or from the hub's latest package; without any the
// launch goes on quietly.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agent/claude/transcript.h"
#include "internal/base/random.h"
#include "internal/chiefpkg/package.h"
#include "internal/chiefs/chiefs_test.h"
#include "internal/git/run.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;

struct Resumes : ::testing::Test {
  std::unique_ptr<FakeHub> hub = FakeHub::Start();
  Device d{*hub, "resume"};
  void TearDown() override { git::useHubGit("", ""); }

  std::string target() const {
    return d.claude() + "/projects/" + agent::claude::ProjectFolder(d.work) + "/" + kSessionID + ".jsonl";
  }
  // Resumes the session in the work folder on thread `thread` and waits
  // for its agent.
  void resume(const std::string& thread, size_t nth) {
    d.command("send", thread,
              R"({"provider":"claude","mode":"auto","session_id":")" + kSessionID + R"(","folder":")" +
                  d.work + R"(","resume":true,"text":"go on"})");
    ASSERT_TRUE(d.agent->WaitSessions(nth)) << thread;
    EXPECT_TRUE(d.agent->Sessions()[nth - 1]->opts.resume);
  }
};

TEST_F(Resumes, TheNewestCopyOnThisMachineIsPutInPlace) {
  // Only under another login.
  Put(d.home + "/.claude-second/projects/-elsewhere/" + kSessionID + ".jsonl", "second\n");
  resume("r1", 1);
  EXPECT_EQ(testing::ReadFile(target()), "second\n");
  EXPECT_TRUE(d.log->Has("a session's newest conversation was copied to where it resumes"));

  // Only as the copy a handoff moved aside, newer than the one in place.
  const std::string aside = d.claude() + "/projects/-x/" + kSessionID + ".jsonl.handed-off-m1";
  Put(aside, "back again\n");
  const auto later = fs::last_write_time(target()) + std::chrono::seconds(5);
  fs::last_write_time(aside, later);
  fs::last_write_time(d.home + "/.claude-second/projects/-elsewhere/" + kSessionID + ".jsonl",
                      later - std::chrono::seconds(1));
  resume("r2", 2);
  EXPECT_EQ(testing::ReadFile(target()), "back again\n");
  EXPECT_TRUE(hub->ChiefGets().empty()) << "a copy was at hand, so the hub was not asked";
}

TEST_F(Resumes, WithoutALocalCopyTheHubsLatestPackageIsPlaced) {
  // None here and none on the hub: the launch goes on, logging nothing.
  resume("r1", 1);
  EXPECT_EQ(hub->ChiefGets(), std::vector<std::string>{"/api/v1/machine-chief-latest/r1"});
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(d.log->Has("conversation")) << fmt::format("{}", d.log->Lines());

  // A body larger than any package is none.
  hub->SetChiefLatest("r2", std::string((300u << 20), 'x'), "");
  resume("r2", 2);
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_FALSE(d.log->Has("conversation")) << fmt::format("{}", d.log->Lines());

  chiefpkg::Manifest m{.version = 2,
                       .from_os = "darwin",
                       .from_dir = "/Users/ann/app",
                       .provider = "claude",
                       .session_id = kSessionID,
                       .conversation = {"projects/-Users-ann-app/" + kSessionID + ".jsonl"}};
  const std::string pkg = *chiefpkg::Pack(m, {{m.conversation[0], R"({"cwd":"/Users/ann/app","type":"user"})"
                                                                  "\n"}});
  // A package whose digest is wrong is not placed, and says why.
  hub->SetChiefLatest("r3", pkg, std::string(64, '0'));
  resume("r3", 3);
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_TRUE(d.log->Has("the hub's copy of a conversation could not be placed"));

  hub->SetChiefLatest("r4", pkg, Sha256Hex(pkg));
  resume("r4", 4);
  EXPECT_EQ(testing::ReadFile(target()), R"({"cwd":")" + d.work +
                                             R"(","type":"user"})"
                                             "\n");
}

TEST_F(Resumes, OtherSessionsAreLeftAlone) {
  Put(d.home + "/.claude-second/projects/-elsewhere/" + kSessionID + ".jsonl", "second\n");
  // A Codex session, and one resumed from another conversation.
  d.command("send", "c1",
            R"({"provider":"codex","mode":"auto","session_id":")" + kSessionID + R"(","folder":")" + d.work +
                R"(","resume":true,"text":"go on"})");
  d.command("send", "c2",
            R"({"provider":"claude","mode":"auto","session_id":")" + kSessionID + R"(","folder":")" + d.work +
                R"(","resume":true,"resume_from":"other-session-1","text":"go on"})");
  ASSERT_TRUE(d.agent->WaitSessions(2));
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_TRUE(hub->ChiefGets().empty());
}

}  // namespace
}  // namespace varnel::runner
