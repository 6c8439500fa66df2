// The machine tools as the hub reaches them: requests and terminal frames
// over a real websocket, across a dropped connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/random.h"
#include "internal/link/frame.h"
#include "internal/runner/runner.h"
#include "internal/terminal/records.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using testing::FakeHub;
using testing::HubFrame;
using testing::WaitUntil;

struct Connected {
  std::unique_ptr<FakeHub> hub = FakeHub::Start();
  std::string root = std::filesystem::canonical(testing::MakeTempDir("tools")).string();
  std::string home = std::filesystem::canonical(testing::MakeTempDir("home")).string();
  std::unique_ptr<Runner> r;
  std::optional<ScopedContext> ctx;
  std::thread run;

  Connected() {
    Options o;
    o.HubURL = hub->URL();
    o.Token = "machine-token";
    o.UserID = "user-1";
    o.Name = "Test Mac";
    o.Log = Logger::Memory();
    o.Folders = {root};
    o.Home = home;
    o.Env = {"SHELL=/bin/bash", "HOME=" + home, "PATH=/usr/bin:/bin"};
    // Long enough that what happens while offline shows.
    o.MinBackoff = o.MaxBackoff = seconds(1);
    o.Jitter = [](Duration max) { return max; };
    o.Commands = [](Host&, const Context&, const Frame&) {};
    r = Runner::New(std::move(o));
    ctx.emplace(WithCancel(Context::Background()));
    run = std::thread([this] { (void)r->Run(*ctx); });
    EXPECT_TRUE(hub->WaitFrame("caught_up"));
  }
  ~Connected() {
    ctx->Cancel();
    run.join();
  }
  std::string ask(const std::string& id, const std::string& thread, const std::string& data) {
    EXPECT_TRUE(hub->SendFrame("request", thread, data, id));
    std::string got;
    EXPECT_TRUE(hub->WaitFrames([&](const std::vector<HubFrame>& all) {
      for (const HubFrame& f : all)
        if (f.type == "response" && f.id == id) got = f.data;
      return !got.empty();
    }));
    Result<Response> answer = DecodeJson<Response>(got);
    if (!answer) return got;
    return answer->error.empty() ? answer->data.text : "error: " + answer->error;
  }
  void type(const std::string& key, const std::string& text) {
    EXPECT_TRUE(hub->SendFrame("terminal", key, R"({"op":"input","data":")" + Base64Encode(text) + "\"}"));
  }
  std::vector<std::pair<int, terminal::TerminalOutput>> outputs(const std::string& key) {
    std::vector<std::pair<int, terminal::TerminalOutput>> out;
    for (const HubFrame& f : hub->FramesOfType("terminal_output")) {
      if (f.thread_id != key) continue;
      Result<terminal::TerminalOutput> o = DecodeJson<terminal::TerminalOutput>(f.data);
      if (o) out.emplace_back(f.conn, *o);
    }
    return out;
  }
  std::string text(const std::string& key, int conn) {
    std::string s;
    for (const auto& [c, o] : outputs(key))
      if (c == conn) s += o.data;
    return s;
  }
  bool saw(const std::string& key, int conn, const std::string& what) {
    return WaitUntil([&] { return text(key, conn).find(what) != std::string::npos; });
  }
};

TEST(MachineTools, TerminalOutputKeepsItsOffsetsAcrossAReconnect) {
  Connected c;
  std::string opened = c.ask("r1", "t1", R"({"kind":"terminal","work_dir":")" + c.root + R"(","terminal":1})");
  ASSERT_NE(opened.find("\"end\":0"), std::string::npos) << opened;
  c.type("t1", "echo o""ne\n");
  ASSERT_TRUE(c.saw("t1", 1, "one"));

  c.hub->Drop();
  ASSERT_TRUE(c.hub->WaitFrames([](const std::vector<HubFrame>& all) {
    return std::any_of(all.begin(), all.end(),
                       [](const HubFrame& f) { return f.type == "caught_up" && f.conn == 2; });
  }));
  c.type("t1", "echo t""wo\n");
  ASSERT_TRUE(c.saw("t1", 2, "two"));
  // Every frame's offset follows the one before it on the same
  // connection; the second connection's start where the scrollback says.
  std::int64_t at = 0;
  int conn = 1;
  for (const auto& [fc, o] : c.outputs("t1")) {
    if (fc != conn) {
      EXPECT_GE(o.offset, at);
      conn = fc;
    } else {
      EXPECT_EQ(o.offset, at);
    }
    at = o.offset + static_cast<std::int64_t>(o.data.size());
  }
  Result<link::TerminalOpened> again = DecodeJson<link::TerminalOpened>(
      c.ask("r2", "t1", R"({"kind":"terminal","work_dir":")" + c.root + R"(","terminal":1,"cols":120,"rows":40})"));
  ASSERT_TRUE(again);
  EXPECT_GE(again->end, at);
  EXPECT_NE(std::string(again->scrollback).find("one"), std::string::npos);

  EXPECT_TRUE(c.hub->SendFrame("terminal", "t1", R"({"op":"close"})"));
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<std::pair<int, terminal::TerminalOutput>> all = c.outputs("t1");
    return !all.empty() && all.back().second.exited;
  }));
  int exits = 0;
  for (const auto& [fc, o] : c.outputs("t1")) exits += o.exited ? 1 : 0;
  EXPECT_EQ(exits, 1);
}

TEST(MachineTools, HiddenInputWaitsInTheOutboxWhileOffline) {
  Connected c;
  std::string opened = c.ask("r1", "m1", R"({"kind":"shell"})");
  ASSERT_NE(opened.find("\"end\""), std::string::npos) << opened;
  c.type("shell:m1", "until [ -e go ]; do sleep 0.02; done; read -s x; echo got-$x\n");
  ASSERT_TRUE(c.saw("shell:m1", 1, "until"));
  c.hub->Drop();
  // While the machine is offline the shell starts to read a password.
  testing::WriteFile(c.home + "/go", "");
  ASSERT_TRUE(WaitUntil([&] {
    for (const Frame& f : c.r->outbox().frames())
      if (f.type == "terminal_output" && f.data.text.find("\"hidden\":true") != std::string::npos) return true;
    return false;
  }));
  ASSERT_TRUE(c.hub->WaitConnections(2));
  auto hiddenOn = [&](int conn, bool state) {
    return WaitUntil([&] {
      for (const auto& [fc, o] : c.outputs("shell:m1"))
        if (fc == conn && o.hidden == state) return true;
      return false;
    });
  };
  ASSERT_TRUE(hiddenOn(2, true));
  c.type("shell:m1", "abc\n");
  ASSERT_TRUE(c.saw("shell:m1", 2, "got-abc"));
  EXPECT_TRUE(hiddenOn(2, false));
}

TEST(MachineTools, RequestsOfTheSessionFolder) {
  Connected c;
  testing::WriteFile(c.root + "/varnel.json", R"({"actions":[{"name":"Hello","command":"echo hel''lo"}]})");
  EXPECT_EQ(c.ask("a1", "t1", R"({"kind":"actions","work_dir":")" + c.root + "\"}"),
            R"({"actions":[{"id":"hello","name":"Hello","command":"echo hel''lo","on":"manual","from":"repo"}]})");
  std::string ran = c.ask("a2", "t1", R"({"kind":"run_action","work_dir":")" + c.root + R"(","action_id":"hello"})");
  EXPECT_NE(ran.find("\"id\":\"hello\""), std::string::npos) << ran;
  EXPECT_TRUE(c.saw("t1", 1, "hello"));

  std::string saved = c.ask("w1", "t1",
                            R"({"kind":"save_plan","work_dir":")" + c.root +
                                R"(","plan":{"text":"# Plan","title":"Ship it","date":"2026-12-27"}})");
  EXPECT_EQ(saved, R"({"path":"docs/plans/2026-12-27-ship-it.md"})");
  EXPECT_EQ(testing::ReadFile(c.root + "/docs/plans/2026-12-27-ship-it.md"), "# Plan");
}

}  // namespace
}  // namespace varnel::runner
