// Importing sessions found on disk and linked calls, as the hub asks for
// them through the runner's dispatch.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/chiefs/chiefs_test.h"
#include "internal/git/run.h"
#include "internal/link/moved.h"
#include "internal/linkedcall/linkedcall.h"
#include "internal/sessionimport/import.h"

namespace varnel::runner {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;

std::string claudeSession(const std::string& folder, const std::string& prompt) {
  return R"({"type":"user","cwd":")" + folder +
         R"(","timestamp":"2026-12-01T10:00:00Z","message":{"content":")" + prompt + "\"}}\n";
}

std::string idOf(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

struct Imports : ::testing::Test {
  std::unique_ptr<FakeHub> hub = FakeHub::Start();
  Device d{*hub, "import"};
  void TearDown() override { git::useHubGit("", ""); }
};

TEST_F(Imports, ListsTheNewestFiveHundredClaudeCodeFirst) {
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1000);
  for (int i = 0; i < 600; ++i) {
    const std::string file = d.claude() + "/projects/-p/" + idOf(i) + ".jsonl";
    Put(file, claudeSession(d.work, "prompt " + std::to_string(i)));
    fs::last_write_time(file, t0 + std::chrono::minutes(i));
  }
  // A Codex session at the same time as the newest Claude Code one.
  const std::string rollout =
      d.home + "/.codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-" + idOf(9999) + ".jsonl";
  Put(rollout,
      R"({"type":"session_meta","payload":{"cwd":"/gone"}})"
      "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"codex prompt"}]}})"
      "\n");
  fs::last_write_time(rollout, t0 + std::chrono::minutes(599));
  Result<sessionimport::ImportList> list =
      DecodeJson<sessionimport::ImportList>(d.ask("l1", "", R"({"kind":"import_list"})"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->sessions.size(), 500u);
  EXPECT_EQ(list->sessions[0].id, idOf(599));
  EXPECT_EQ(list->sessions[1].id, idOf(9999));
  EXPECT_EQ(list->sessions[1].provider, "codex");
  EXPECT_FALSE(list->sessions[1].folder_exists);
  EXPECT_TRUE(list->sessions[0].folder_exists);
  EXPECT_EQ(list->sessions.back().id, idOf(101));
}

TEST_F(Imports, ReadsOneAndAllowsItsFolder) {
  const std::string real = d.root + "/elsewhere";
  fs::create_directories(real);
  fs::create_symlink(real, d.root + "/linked");
  Put(d.claude() + "/projects/-l/" + idOf(1) + ".jsonl", claudeSession(d.root + "/linked", "hello"));
  Put(d.claude() + "/projects/-g/" + idOf(2) + ".jsonl", claudeSession("/gone/folder", "hello"));
  Put(d.claude() + "/projects/-n/" + idOf(3) + ".jsonl", R"({"type":"user","message":{"content":"x"}})"
                                                         "\n");
  const auto read = [&](const std::string& id, const std::string& ref) {
    return d.ask(id, "", R"({"kind":"import_read","import":)" + ref + "}");
  };
  Result<sessionimport::ImportLog> log = DecodeJson<sessionimport::ImportLog>(
      read("r1", R"({"provider":"claude","account":".claude","id":")" + idOf(1) + "\"}"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->folder, real);
  EXPECT_TRUE(log->folder_exists);
  ASSERT_EQ(log->items.size(), 1u);
  EXPECT_EQ(log->items[0].text, "hello");
  const std::vector<std::string> folders = d.r->folders();
  EXPECT_NE(std::find(folders.begin(), folders.end(), real), folders.end()) << fmt::format("{}", folders);

  log = DecodeJson<sessionimport::ImportLog>(
      read("r2", R"({"provider":"claude","account":".claude","id":")" + idOf(2) + "\"}"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->folder, "/gone/folder");
  EXPECT_FALSE(log->folder_exists);
  EXPECT_EQ(d.r->folders().size(), folders.size());

  struct Case {
    std::string ref, want;
  };
  const std::vector<Case> cases = {
      {"null", "Pick a Claude Code or Codex session to import."},
      {R"({"provider":"gemini","account":"x","id":")" + idOf(1) + "\"}",
       "Pick a Claude Code or Codex session to import."},
      {R"({"provider":"claude","account":".claude","id":"a.b-cdefgh"})", "That is not a session id."},
      {R"({"provider":"claude","account":".claude-none","id":")" + idOf(1) + "\"}",
       "This machine has no such Claude Code login."},
      {R"({"provider":"claude","account":".claude","id":")" + idOf(7) + "\"}",
       "That session is no longer on this machine."},
      {R"({"provider":"claude","account":".claude","id":")" + idOf(3) + "\"}",
       "That session does not say which folder it ran in."},
  };
  int n = 0;
  for (const Case& c : cases) EXPECT_EQ(read("e" + std::to_string(++n), c.ref), "error: " + c.want) << c.ref;
}

TEST_F(Imports, ALargeReadFitsOneFrame) {
  // About 25 MiB of items: the newest 3000 texts of 8 KiB.
  std::string lines = claudeSession(d.work, "start");
  const std::string text(8000, 'w');
  for (int i = 0; i < 3100; ++i) {
    lines += R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + std::to_string(i) +
             text + "\"}]}}\n";
  }
  Put(d.claude() + "/projects/-big/" + idOf(5) + ".jsonl", lines);
  const std::string got = d.ask(
      "b1", "",
      R"({"kind":"import_read","import":{"provider":"claude","account":".claude","id":")" + idOf(5) + "\"}}");
  EXPECT_LT(got.size(), sessionimport::kFrameBytes);
  Result<sessionimport::ImportLog> log = DecodeJson<sessionimport::ImportLog>(got);
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->truncated);
  ASSERT_FALSE(log->items.empty());
  EXPECT_EQ(log->items.back().kind, "turn_done");
  EXPECT_TRUE(log->items[log->items.size() - 2].text.starts_with("3099")) << "the newest items are kept";
}

// Linked calls.
struct Calls : ::testing::Test {
  std::unique_ptr<FakeHub> hub = FakeHub::Start();
  Device d{*hub, "calls"};
  void TearDown() override { git::useHubGit("", ""); }

  std::string call(const std::string& id, const std::string& kind, const std::string& exec) {
    return d.ask(id, "", R"({"kind":")" + kind + R"(","exec":)" + exec + "}");
  }
  // Sends a call without waiting for its answer.
  void start(const std::string& id, const std::string& kind, const std::string& exec) {
    d.r->handle(Context::Background(),
                Frame{"request", id, "", "u1", RawJson{R"({"kind":")" + kind + R"(","exec":)" + exec + "}"}});
  }
};

TEST_F(Calls, CommandsAnswerTheirOutputAndEnd) {
  Result<link::ExecResult> big = DecodeJson<link::ExecResult>(
      call("c1", "remote_exec",
           R"({"call":"c1","command":"head -c 1000000 /dev/zero | tr '\\0' a; echo err >&2"})"));
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->cut);
  EXPECT_EQ(big->output,
            std::string(32768, 'a') + "\n… 934468 bytes left out …\n" + std::string(32764, 'a') + "err\n");
  EXPECT_EQ(big->dir, d.home);

  struct Case {
    std::string command;
    int exit_code;
  };
  for (const Case& c : std::vector<Case>{{"exit 3", 3}, {"kill -9 $$", -1}, {"true", 0}}) {
    Result<link::ExecResult> r = DecodeJson<link::ExecResult>(
        call("e" + c.command, "remote_exec", R"({"call":"x","command":")" + c.command + "\"}"));
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.command;
  }
  EXPECT_EQ(call("m1", "remote_exec", "null"), "error: The call is missing.");
  EXPECT_EQ(call("m2", "remote_exec", R"({"call":"y"})"), "error: Name a command.");
}

TEST_F(Calls, CancelEndsTheWholeGroupAndTakesNoSlot) {
  const std::string pids = d.root + "/pids";
  fs::create_directories(pids);
  // Eight calls that wait, each with a grandchild.
  for (int i = 0; i < linkedcall::kMaxCalls; ++i) {
    start("s" + std::to_string(i), "remote_exec",
          fmt::format(R"({{"call":"k{0}","command":"sleep 300 & echo $! > {1}/{0}; wait"}})", i, pids));
  }
  ASSERT_TRUE(testing::WaitUntil([&] {
    int n = 0;
    for (int i = 0; i < linkedcall::kMaxCalls; ++i)
      n += fs::exists(pids + "/" + std::to_string(i)) && fs::file_size(pids + "/" + std::to_string(i)) > 0;
    return n == linkedcall::kMaxCalls;
  }));
  EXPECT_EQ(call("n9", "remote_exec", R"({"call":"k9","command":"true"})"),
            "error: This device runs as many linked calls as it may at once; try again when one ends.");
  EXPECT_EQ(call("x0", "remote_cancel", R"({"call":"none"})"), R"({"stopped":false})");
  const pid_t grandchild = std::stoi(testing::ReadFile(pids + "/0"));
  EXPECT_EQ(call("x1", "remote_cancel", R"({"call":"k0"})"), R"({"stopped":true})");
  EXPECT_EQ(d.answer("s0"), "error: The call was stopped.");
  EXPECT_TRUE(testing::WaitUntil([&] {
    if (::kill(grandchild, 0) != 0) return true;
    // A killed orphan may stay a zombie a while.
    std::string stat = testing::ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
    return stat.find(") Z ") != std::string::npos;
  }));
  for (int i = 1; i < linkedcall::kMaxCalls; ++i)
    EXPECT_EQ(call("y" + std::to_string(i), "remote_cancel", fmt::format(R"({{"call":"k{}"}})", i)),
              R"({"stopped":true})");
  EXPECT_EQ(d.answer("s7"), "error: The call was stopped.");
}

TEST_F(Calls, LookOnlyCallsNeverSeeSecretsAndWritesKeepLinks) {
  Put(d.home + "/.ssh/id_ed25519", "key");
  fs::create_symlink(d.home + "/.ssh/id_ed25519", d.home + "/notes");
  Put(d.home + "/plain.txt", "plain");
  const std::string kRefused =
      "error: This link only allows looking, and never at logins, keys or Varnel's own sign-in ";
  EXPECT_EQ(call("l1", "remote_exec", R"({"call":"a","look_only":true,"argv":["cat","notes"]})"),
            kRefused + "(notes).");
  EXPECT_EQ(call("l2", "remote_exec", R"({"call":"a","look_only":true,"command":"cat plain.txt"})"),
            "error: Name a command.");
  EXPECT_EQ(call("l3", "remote_read", R"({"call":"a","look_only":true,"path":"~/notes"})"),
            kRefused + "(" + d.home + "/notes).");
  EXPECT_EQ(call("l4", "remote_read", R"({"call":"a","look_only":true,"path":"plain.txt"})"),
            R"({"path":")" + d.home + R"(/plain.txt","size":5,"content":"plain"})");
  Result<link::ExecResult> cat = DecodeJson<link::ExecResult>(
      call("l5", "remote_exec", R"({"call":"a","look_only":true,"argv":["cat","plain.txt"]})"));
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->output, "plain");

  EXPECT_EQ(call("w1", "remote_write", R"({"call":"a","path":"~/notes","content":"x"})"),
            "error: " + d.home + "/notes is not a plain file; it was left alone.");
  EXPECT_TRUE(fs::is_symlink(d.home + "/notes"));
  EXPECT_EQ(testing::ReadFile(d.home + "/.ssh/id_ed25519"), "key");
  ::chmod((d.home + "/plain.txt").c_str(), 0600);
  EXPECT_EQ(call("w2", "remote_write", R"({"call":"a","path":"plain.txt","content":"new"})"),
            R"({"path":")" + d.home + R"(/plain.txt","size":3})");
  EXPECT_EQ(testing::ReadFile(d.home + "/plain.txt"), "new");
  EXPECT_EQ(fs::status(d.home + "/plain.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace varnel::runner
