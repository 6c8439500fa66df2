// The machine tools as the hub reaches them: requests and terminal frames
// over a real websocket, across a dropped connection.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/agent/claude/transcript.h"
#include "internal/base/random.h"
#include "internal/link/frame.h"
#include "internal/machine/machine_tools.h"
#include "internal/runner/runner.h"
#include "internal/terminal/records.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using testing::FakeHub;
using testing::HubFrame;
using testing::HubPlan;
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
  std::string opened =
      c.ask("r1", "t1", R"({"kind":"terminal","work_dir":")" + c.root + R"(","terminal":1})");
  ASSERT_NE(opened.find("\"end\":0"), std::string::npos) << opened;
  c.type("t1",
         "echo o"
         "ne\n");
  ASSERT_TRUE(c.saw("t1", 1, "one"));

  c.hub->Drop();
  ASSERT_TRUE(c.hub->WaitFrames([](const std::vector<HubFrame>& all) {
    return std::any_of(all.begin(), all.end(),
                       [](const HubFrame& f) { return f.type == "caught_up" && f.conn == 2; });
  }));
  c.type("t1",
         "echo t"
         "wo\n");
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
  Result<link::TerminalOpened> again = DecodeJson<link::TerminalOpened>(c.ask(
      "r2", "t1", R"({"kind":"terminal","work_dir":")" + c.root + R"(","terminal":1,"cols":120,"rows":40})"));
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
  // The next connection is never welcomed, so the machine stays offline
  // for as long as the shell takes, on a busy machine too, until the hub
  // drops that one as well.
  c.hub->Plan(HubPlan{.answer = HubPlan::Answer::kSilent});
  c.hub->Drop();
  // While the machine is offline the shell starts to read a password.
  testing::WriteFile(c.home + "/go", "");
  ASSERT_TRUE(WaitUntil([&] {
    for (const Frame& f : c.r->outbox().frames())
      if (f.type == "terminal_output" && f.data.text.find("\"hidden\":true") != std::string::npos)
        return true;
    return false;
  }));
  ASSERT_TRUE(c.hub->WaitConnections(2));
  c.hub->Drop();
  ASSERT_TRUE(c.hub->WaitConnections(3));
  auto hiddenOn = [&](int conn, bool state) {
    return WaitUntil([&] {
      for (const auto& [fc, o] : c.outputs("shell:m1"))
        if (fc == conn && o.hidden == state) return true;
      return false;
    });
  };
  ASSERT_TRUE(hiddenOn(3, true));
  c.type("shell:m1", "abc\n");
  ASSERT_TRUE(c.saw("shell:m1", 3, "got-abc"));
  EXPECT_TRUE(hiddenOn(3, false));
}

TEST(MachineTools, RequestsOfTheSessionFolder) {
  Connected c;
  testing::WriteFile(c.root + "/varnel.json", R"({"actions":[{"name":"Hello","command":"echo hel''lo"}]})");
  EXPECT_EQ(
      c.ask("a1", "t1", R"({"kind":"actions","work_dir":")" + c.root + "\"}"),
      R"({"actions":[{"id":"hello","name":"Hello","command":"echo hel''lo","on":"manual","from":"repo"}]})");
  std::string ran =
      c.ask("a2", "t1", R"({"kind":"run_action","work_dir":")" + c.root + R"(","action_id":"hello"})");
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

namespace varnel::runner {
namespace {

// A runner fed request frames directly; its answers wait in the outbox.
struct Direct {
  std::string root = std::filesystem::canonical(testing::MakeTempDir("direct")).string();
  std::unique_ptr<Runner> r;
  explicit Direct(const std::function<void(Options&)>& tweak) {
    Options o;
    o.UserID = "u1";
    o.Name = "Test Mac";
    o.Log = Logger::Memory();
    o.Folders = {root};
    o.Commands = [](Host&, const Context&, const Frame&) {};
    tweak(o);
    r = Runner::New(std::move(o));
  }
  Response ask(const std::string& id, const std::string& data, const std::string& thread = "t1") {
    r->handle(Context::Background(), Frame{"request", id, thread, "u1", RawJson{data}});
    Response got;
    EXPECT_TRUE(WaitUntil([&] {
      for (const Frame& f : r->outbox().frames()) {
        if (f.type != "response" || f.id != id) continue;
        if (Result<Response> d = DecodeJson<Response>(f.data.text)) got = *d;
        return true;
      }
      return false;
    })) << data;
    return got;
  }
};

TEST(MachineTools, ToolPicturesGoThroughTheRawSender) {
  struct Sent {
    std::string name, raw, first;
    size_t limit = 0;
  };
  auto sent = std::make_shared<std::vector<Sent>>();
  const std::string home = std::filesystem::canonical(testing::MakeTempDir("home")).string();
  Direct d([sent, home](Options& o) {
    o.Home = home;
    o.SendRawOpen = [sent](const Context&, const Ask&, const std::string& name, UniqueFd file, size_t limit,
                           const RawJson& raw) {
      char c = 0;
      (void)!::read(file.get(), &c, 1);
      sent->push_back({name, raw.text, std::string(1, c), limit});
      return Response{.data = RawJson{R"({"path":")" + name + "\"}"}};
    };
  });
  std::filesystem::create_directories(d.root + "/a/b");
  testing::WriteFile(d.root + "/a/b/shot.png", std::string("\x89PNG\r\n\x1a\n", 8));
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  Response ok =
      d.ask("i1", R"({"kind":"tool_image","work_dir":")" + d.root + R"(","path":")" + d.root +
                      R"(/a/b/shot.png","raw":{"ticket":")" + ticket + R"(","range":"bytes=0-1"}})");
  EXPECT_EQ(ok.error, "");
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ((*sent)[0].name, "shot.png");
  EXPECT_EQ((*sent)[0].raw, R"({"ticket":")" + ticket + "\"}");  // the range is dropped
  EXPECT_EQ((*sent)[0].first, "\x89");
  EXPECT_EQ((*sent)[0].limit, size_t{10} << 20);
  EXPECT_EQ(d.ask("i2", R"({"kind":"tool_image","work_dir":")" + d.root + R"(","path":")" + d.root +
                            R"(/a/b/shot.png","raw":{"ticket":"nope"}})")
                .error,
            "The picture could not be sent.");
  EXPECT_EQ(d.ask("i3", R"({"kind":"tool_image","work_dir":")" + d.root +
                            R"(","path":"/etc/hosts.png","raw":{"ticket":")" + ticket + "\"}}")
                .error,
            "Varnel shows pictures only from the session's folder or the agent's own tool results.");
  EXPECT_EQ(sent->size(), 1u);

  // A picture a tool returned, in a login's tool-results folder.
  const std::string results = home + "/.claude-work/projects/" + agent::claude::ProjectFolder(d.root) +
                              "/0123abcd-conversation/tool-results";
  std::filesystem::create_directories(results);
  testing::WriteFile(results + "/tool.png", std::string("\xff\xd8\xff", 3));
  Response tool = d.ask("i4", R"({"kind":"tool_image","work_dir":")" + d.root + R"(","path":")" + results +
                                  R"(/tool.png","sessions":["0123abcd-conversation"],"raw":{"ticket":")" +
                                  ticket + "\"}}");
  EXPECT_EQ(tool.error, "");
  ASSERT_EQ(sent->size(), 2u);
  EXPECT_EQ((*sent)[1].name, "tool.png");
}

TEST(MachineTools, FrameShotsDrawWithThePickedEngine) {
  auto engines = std::make_shared<std::vector<std::string>>();
  Direct d([engines](Options& o) {
    o.FrameRenderer = [] { return std::string("riradur"); };
    o.DrawFrame = [engines](const Context&, const std::string& engine, const std::string& html, int, int,
                            bool) -> Result<std::string> {
      engines->push_back(engine);
      return "PNG" + html;
    };
  });
  Response shot = d.ask("f1", R"({"kind":"frame_shot","work_dir":")" + d.root +
                                  R"(","shot":{"name":"Home Screen","html":"<p>"}})");
  EXPECT_EQ(shot.error, "");
  EXPECT_EQ(shot.data.text, R"({"path":")" + d.root + R"(/design/screens/home-screen.png","png":")" +
                                Base64Encode("PNG<p>") + R"(","engine":"riradur"})");
  EXPECT_EQ(*engines, std::vector<std::string>{"riradur"});

  Direct bare([](Options&) {});
  Response none = bare.ask(
      "f1", R"({"kind":"frame_shot","work_dir":")" + bare.root + R"(","shot":{"name":"x","html":"<p>"}})");
  EXPECT_EQ(none.data.text, R"({"no_browser":true})");
}

TEST(MachineTools, NextPromptsAndSkillsOfTheMachine) {
  const std::string bin = testing::MakeTempDir("bin");
  testing::WriteFile(
      bin + "/claude",
      "#!/bin/sh\ncat > /dev/null\necho '{\"is_error\":false,\"result\":\"[1]\",\"usage\":{\"input_tokens\":3}}'\n");
  ASSERT_EQ(::chmod((bin + "/claude").c_str(), 0755), 0);
  const std::string skills = testing::MakeTempDir("skills") + "/skills";
  Direct d([&](Options& o) {
    o.Env = {"PATH=" + bin + ":/usr/bin:/bin"};
    o.SkillsDir = skills;
  });
  Response next = d.ask("n1", R"({"kind":"next_prompts","next":{"prompt":"the chat"}})", "");
  EXPECT_EQ(next.error, "");
  EXPECT_EQ(
      next.data.text,
      R"({"answer":"[1]","models":[{"model":"haiku","usage":{"input_tokens":3,"output_tokens":0,"cache_creation_tokens":0,"cache_read_tokens":0}}]})");
  EXPECT_EQ(d.ask("n2", R"({"kind":"next_prompts","next":{"prompt":"  "}})", "").error,
            "There is nothing to suggest from.");

  Response installed =
      d.ask("s1", R"({"kind":"skills_install","skill":{"text":"---\nname: alpha\n---\nhi"}})", "");
  EXPECT_EQ(installed.error, "");
  EXPECT_NE(installed.data.text.find("\"name\":\"alpha\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(skills + "/alpha/SKILL.md"));
  Response gone = d.ask("s2", R"({"kind":"skills_remove","name":"beta"})", "");
  EXPECT_EQ(gone.error, "There is no skill called beta on Test Mac.");
  EXPECT_TRUE(gone.not_found);
}

// Without an account, the machine's Claude program's own folder holds the
// skills before any folder the environment names.
TEST(MachineTools, SkillsOfTheMachineGoToItsClaudeProgramsFolder) {
  const std::string root = testing::MakeTempDir("skillsdir");
  const std::string program = root + "/program", env = root + "/env";
  const std::string skill = R"({"kind":"skills_install","skill":{"text":"---\nname: alpha\n---\nhi"}})";
  Direct d([&](Options& o) {
    o.Env = {"PATH=/usr/bin:/bin", "CLAUDE_CONFIG_DIR=" + env};
    o.Programs["claude"] = Program{.config_dir = program};
  });
  EXPECT_EQ(d.ask("s1", skill, "").error, "");
  EXPECT_TRUE(std::filesystem::exists(program + "/skills/alpha/SKILL.md"));
  EXPECT_FALSE(std::filesystem::exists(env + "/skills"));

  Direct by_env([&](Options& o) { o.Env = {"PATH=/usr/bin:/bin", "CLAUDE_CONFIG_DIR=" + env}; });
  EXPECT_EQ(by_env.ask("s1", skill, "").error, "");
  EXPECT_TRUE(std::filesystem::exists(env + "/skills/alpha/SKILL.md"));
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

// A hub project's start hands its project actions to the setup beside the
// repositories' own: the waited-for one has run when setup returns.
TEST(MachineTools, AProjectStartRunsTheProjectsCreateActions) {
  Connected c;
  MachineTools tools(*c.r, MachineParts{.home = c.home, .clock = &RealClock()});
  tools.make();
  const std::string done = c.root + "/made-by-project";
  const std::string actions =
      R"([{"id":"make","name":"Make","command":"touch )" + done + R"(","on":"create","wait":true}])";
  tools.setupSeam()->setup(Context::Background(), "t-project", c.root, RawJson{actions});
  EXPECT_TRUE(std::filesystem::exists(done));
  tools.end();
}

}  // namespace
}  // namespace varnel::runner
