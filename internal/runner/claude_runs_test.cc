// The small Claude runs and the plan client that New fills in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "internal/agent/claude/claude.h"
#include "internal/agent/claude/transcript.h"
#include "internal/base/env.h"
#include "internal/base/json.h"
#include "internal/git/run.h"
#include "internal/net/server.h"
#include "internal/runner/runner.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

TEST(Runner, FillsTheSmallClaudeRunsOnlyWithItsOwnAgents) {
  auto own = Runner::New(Options{});
  EXPECT_TRUE(own->options().Namer);
  EXPECT_TRUE(own->options().CommitWriter);
  EXPECT_TRUE(own->options().SideAsker);

  Options given;
  given.Agents["claude"] = std::make_shared<agent::claude::Runner>();
  auto theirs = Runner::New(std::move(given));
  EXPECT_FALSE(theirs->options().Namer);
  EXPECT_FALSE(theirs->options().CommitWriter);
  EXPECT_FALSE(theirs->options().SideAsker);
}

TEST(Runner, WithLimitsOffBankedResetsAreLeftToTheApp) {
  Options o;
  o.ReadLimits = false;
  auto r = Runner::New(std::move(o));
  ASSERT_TRUE(r->options().ClaudeAPI);
  const agent::claude::Login login = agent::claude::LoginOf(EnvList{"HOME=/nowhere"}, "");
  auto grants = r->options().ClaudeAPI->ResetGrants(Context::Background(), login);
  ASSERT_FALSE(grants);
  EXPECT_EQ(grants.error().message(), "Banked resets are read by the Varnel app on the device.");
  EXPECT_TRUE(Is(grants.error(), kErrResetsOnDevice));
  auto reset = r->options().ClaudeAPI->Reset(Context::Background(), login, "g1", "req-1");
  ASSERT_FALSE(reset);
  EXPECT_TRUE(Is(reset.error(), kErrResetsOnDevice));

  // A client of the caller's own stays, and with limits on none is made.
  Options mine;
  auto api = std::make_shared<agent::claude::PlanAPI>();
  mine.ClaudeAPI = api;
  EXPECT_EQ(Runner::New(std::move(mine))->options().ClaudeAPI, api);
  Options on;
  on.ReadLimits = true;
  EXPECT_FALSE(Runner::New(std::move(on))->options().ClaudeAPI);
}

// Naming a session and writing a commit message run the account's program
// on its login folder, with the account's extra variables.
TEST(Runner, NamingAndCommitMessagesRunOnTheLoginOfTheirAccount) {
  const std::string home = *git::realPath(testing::MakeTempDir("logins"));
  std::filesystem::create_directories(home + "/.claude-second/projects");
  const std::string repo = testing::MakeRepo();
  testing::WriteFile(repo + "/README", "changed\n");
  const std::string seen = home + "/seen";
  const std::string program = home + "/claude";
  testing::WriteFile(program, "#!/bin/sh\ncat > /dev/null\necho \"$CLAUDE_CONFIG_DIR $VARNEL_MARK\" >> " +
                                  seen + "\necho '{\"title\":\"Fix the login\",\"branch\":\"fix-login\"}'\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  Options o;
  o.UserID = "u1";
  o.Name = "Test Mac";
  o.Log = Logger::Memory();
  o.Home = home;
  o.Folders = {repo};
  o.Env = EnvWith(EnvWithout(Environ(), {"CLAUDE_CONFIG_DIR"}), {"HOME=" + home});
  o.Commands = [](Host&, const Context&, const Frame&) {};
  o.Programs["claude"] = Program{.binary = program, .env = {{"VARNEL_MARK", "mark"}}};
  auto r = Runner::New(std::move(o));
  auto ask = [&](const std::string& rid, const std::string& data) {
    r->handle(Context::Background(), Frame{"request", rid, "t1", "u1", RawJson{data}});
    std::string got;
    EXPECT_TRUE(testing::WaitUntil([&] {
      for (const Frame& f : r->outbox().frames()) {
        if (f.type != "response" || f.id != rid) continue;
        got = f.data.text;
        return true;
      }
      return false;
    })) << data;
    return got;
  };
  EXPECT_EQ(ask("n1", R"({"kind":"name","account":".claude-second","message":"fix the login"})"),
            R"({"data":{"title":"Fix the login"}})");
  EXPECT_THAT(
      ask("c1", R"({"kind":"commit_message","account":".claude-second","work_dir":")" + repo + R"("})"),
      ::testing::HasSubstr(R"({"data":{"message":")"));
  const std::string login = home + "/.claude-second mark\n";
  EXPECT_EQ(testing::ReadFile(seen), login + login);
}

// A stand-in of the model API on loopback: it answers every message
// request, streamed or not, with the first thing the person said in the
// conversation it was sent.
std::unique_ptr<net::HttpServer> echoingModel() {
  net::Router router;
  router.HandlePrefix("POST", "/v1/messages", [](const net::ServerRequest& req) {
    std::string first;
    bool stream = false;
    if (Result<boost::json::value> v = ParseJson(req.body); v && v->is_object()) {
      const boost::json::object& o = v->get_object();
      stream = o.contains("stream") && o.at("stream") == true;
      if (const auto* messages = o.if_contains("messages"); messages && messages->is_array()) {
        for (const auto& m : messages->get_array()) {
          const auto* content = m.is_object() ? m.get_object().if_contains("content") : nullptr;
          if (content && content->is_string()) {
            first = std::string(content->get_string());
            break;
          }
        }
      }
    }
    const boost::json::value text(std::string("You asked: ") + first);
    if (!stream) {
      return net::ServerResponse{
          .headers = {{"Content-Type", "application/json"}},
          .body =
              R"({"id":"msg_1","type":"message","role":"assistant","model":"haiku","content":[{"type":"text","text":)" +
              WriteJson(text) +
              R"(}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}})"};
    }
    std::string events;
    auto event = [&events](std::string_view type, const std::string& data) {
      events += fmt::format("event: {}\ndata: {}\n\n", type, data);
    };
    event(
        "message_start",
        R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"haiku","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":1}}})");
    event("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    event("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
              WriteJson(text) + "}}");
    event("content_block_stop", R"({"type":"content_block_stop","index":0})");
    event(
        "message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":1}})");
    event("message_stop", R"({"type":"message_stop"})");
    return net::ServerResponse{.headers = {{"Content-Type", "text/event-stream"}}, .body = std::move(events)};
  });
  auto srv = net::HttpServer::Listen("127.0.0.1", 0, std::move(router), {.max_body = 16 << 20});
  EXPECT_TRUE(srv) << srv.error().message();
  return srv ? std::move(*srv) : nullptr;
}

// A side question runs on the login of the session's account, with that
// account's program and extra variables: the real Claude Code finds the
// conversation kept under a second login and answers from it; on the
// default login it finds none. Without an account the login that holds
// the conversation serves.
TEST(Runner, ASideQuestionRunsOnTheLoginOfItsAccount) {
  const std::string program = testing::NodeModules() + "/@anthropic-ai/claude-code/bin/claude.exe";
  if (::access(program.c_str(), X_OK) != 0)
    GTEST_SKIP() << "@anthropic-ai/claude-code is not installed (make npm could not fetch it)";
  const std::string home = *git::realPath(testing::MakeTempDir("logins"));
  const std::string work = home + "/work";
  const std::string id = "5b0c2d9e-0000-4000-8000-0000000000b1";
  const std::string kept = home + "/.claude-second/projects/" + agent::claude::ProjectFolder(work);
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(home + "/.claude/projects");
  std::filesystem::create_directories(kept);
  testing::WriteFile(
      kept + "/" + id + ".jsonl",
      R"({"type":"user","uuid":"1b4c9a3e-5f1d-4e2a-9c7b-000000000001","parentUuid":null,"sessionId":")" + id +
          R"(","cwd":")" + work +
          R"(","timestamp":"2026-12-27T00:00:00.000Z","message":{"role":"user","content":"first prompt"}})"
          "\n");
  std::unique_ptr<net::HttpServer> model = echoingModel();
  ASSERT_TRUE(model);
  std::shared_ptr<Logger> log = Logger::Memory();
  Options o;
  o.UserID = "u1";
  o.Name = "Test Mac";
  o.Log = log;
  o.Home = home;
  o.Folders = {work};
  o.Env = EnvWith(EnvWithout(Environ(), {"CLAUDE_CONFIG_DIR", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"}),
                  {"HOME=" + home});
  o.Commands = [](Host&, const Context&, const Frame&) {};
  // The machine's Claude program, and the extras that keep it offline.
  o.Programs["claude"] = Program{.binary = program,
                                 .env = {{"DISABLE_AUTOUPDATER", "1"},
                                         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                         {"ANTHROPIC_API_KEY", "offline"},
                                         {"ANTHROPIC_BASE_URL", "http://" + model->Addr()},
                                         {"CLAUDE_CODE_MAX_RETRIES", "0"}}};
  auto r = Runner::New(std::move(o));
  // The answer to a side question on `account`, or why it failed.
  auto ask = [&](const std::string& rid, const std::string& account) {
    const std::string data = R"({"kind":"side_chat","account":")" + account + R"(","work_dir":")" + work +
                             R"(","side":{"session_id":")" + id + R"(","prompt":"What was asked?"}})";
    const size_t before = log->Lines().size();
    r->handle(Context::Background(), Frame{"request", rid, "t1", "u1", RawJson{data}});
    std::string got;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          for (const Frame& f : r->outbox().frames()) {
            if (f.type != "response" || f.id != rid) continue;
            got = f.data.text;
            return true;
          }
          return false;
        },
        std::chrono::seconds(120)))
        << account;
    const std::vector<std::string> lines = log->Lines();
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("runner: a side question failed") != std::string::npos) got += "\n" + lines[i];
    }
    return got;
  };
  EXPECT_THAT(ask("s1", ".claude-second"),
              ::testing::HasSubstr(R"({"data":{"text":"You asked: first prompt")"));
  EXPECT_THAT(ask("s2", ""), ::testing::HasSubstr(R"({"data":{"text":"You asked: first prompt")"));
  EXPECT_THAT(ask("s3", ".claude"), ::testing::HasSubstr("No conversation found"));
}

}  // namespace
}  // namespace varnel::runner
