// The real Codex from npm, offline and without an account: the handshake,
// a thread, the not-signed-in state; and every frame the adapter writes, to
// it and to the stand-in, checked against the protocol schema that this
// Codex generates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/codex/codex.h"
#include "internal/agent/codex/fake_test.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::agent::codex {
namespace {

// Read access is enough, since the script is handed to node and not executed directly. An empty
// string means that it is not there, which the test turns into a skip.
std::string realCodex() {
  const std::string path = testing::NodeModules() + "/@openai/codex/bin/codex.js";
  return ::access(path.c_str(), R_OK) == 0 ? path : std::string();
}

const logins::Gate& openGate() {
  static const logins::Gate g(logins::Config{.real_home = "/nonexistent-real-home"},
                              logins::Decision{true, false, ""});
  return g;
}

// A program that runs the real Codex and keeps a copy of every line it is
// given.
std::string recorder(const std::string& codex, const std::string& log) {
  // The fresh folder holds one script, made executable below, whose path can be given to the
  // adapter as its binary in place of Codex.
  const std::string path = testing::MakeTempDir("bin") + "/codex";
  // Through tee the input goes both to the log and to node, and "$@" passes the adapter's
  // arguments on. Appending matters because the session and the later ReadPlan run the script
  // separately and share one log. The paths stand in single quotes, so they must not contain one.
  testing::WriteFile(path, "#!/bin/sh\ntee -a '" + log + "' | node '" + codex + "' \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Events of other kinds are popped and dropped, so a test has to ask for kinds in the order they
// arrive. The 60 seconds cover the whole call, not each event. On a timeout or a finished queue
// the result is an empty Event, whose kind then fails the caller's comparison.
Event until(Session& s, std::string_view kind) {
  ScopedContext limit(WithTimeout(Context::Background(), seconds(60)));
  for (;;) {
    auto e = s.Events()->Pop(limit);
    if (!e) return {};
    if (e->kind == kind) return std::move(*e);
  }
}

// The frames of a log, each with its kind for the schema check.
void addFrames(std::string& out, const std::string& log) {
  const std::string text = testing::ReadFile(log);
  size_t start = 0;
  // A line counts only once its newline is there, so an unfinished piece at the end of the log is
  // left out.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    auto v = ParseJson(line);
    // A fatal assertion returns from this helper alone. The test is marked as failed but goes on
    // with the frames gathered so far.
    ASSERT_TRUE(v && v->is_object()) << line;
    const auto& o = v->as_object();
    std::string kind;
    // A method with an id is a request and one without is a notification. A frame without a method
    // is an answer to the server.
    if (o.contains("method")) {
      kind = o.contains("id") ? "request" : "notification";
    } else if (o.contains("error")) {
      kind = "error";
    } else {
      // The answer itself does not say which approval it belongs to, so the id tells: file-1 gives
      // "file" and cmd-1 gives "command". The ids in the script below must keep that pattern. The
      // numeric id 9 does not get here, because its answer is an error.
      kind = std::string(o.at("id").as_string()).starts_with("file") ? "file" : "command";
    }
    // The frame is kept exactly as it was sent, after its kind and a tab, so the schema check sees
    // the adapter's own bytes.
    out += kind + "\t" + line + "\n";
  }
}

TEST(RealCodex, HandshakeThreadAndSignedOutStateAndEveryFrameFitsTheSchema) {
  const std::string codex = realCodex();
  if (codex.empty()) {
    GTEST_SKIP()
        << "@openai/codex is not installed (make npm could not fetch it), so the real Codex cannot be "
           "checked";
  }
  const std::string root = testing::MakeTempDir("real");
  const std::string log = root + "/sent.jsonl";
  const std::string program = recorder(codex, log);
  const std::string home = std::string(std::getenv("HOME")) + "/.codex-real";
  std::filesystem::create_directories(home);
  const std::string work = testing::MakeTempDir("work");

  // A session: the handshake and a thread, with the server's unasked
  // notifications and out-of-order answers in between.
  Runner runner;
  auto started = runner.Start(Context::Background(),
                              {.dir = work, .mode = "ask", .config_dir = home, .binary = program});
  ASSERT_TRUE(started) << started.error().message();
  std::unique_ptr<Session> s = std::move(*started);
  Event first = until(*s, "started");
  EXPECT_FALSE(first.session_id.empty());
  EXPECT_EQ(first.mode, "ask");
  // SetModel only stores the choice for a later turn, so it adds no frame to the log.
  ASSERT_TRUE(s->SetModel(Context::Background(), "gpt-5-codex", "high"));
  // Close waits for the reader to finish, so the "exited" event is already queued when the next
  // line looks for it.
  ASSERT_TRUE(s->Close());
  EXPECT_EQ(until(*s, "exited").kind, "exited");

  // The sign-in state, read as the limits loop reads it.
  PlanRead plan = ReadPlan(Context::Background(), &openGate(), program, home, std::nullopt);
  ASSERT_TRUE(plan.err);
  EXPECT_EQ(PlanError(plan.err), "Codex is not signed in on this device.");

  // The frames of turns, approvals, steers, interrupts, limits and resets
  // come from runs against the stand-in.
  FakeServer fake(R"({"on": {
    "thread/start": [{"result": {"thread": {"id": "th-1"}}}],
    "turn/start": [{"print": [
        "{\"id\":\"cmd-1\",\"method\":\"item/commandExecution/requestApproval\",\"params\":{\"itemId\":\"c\",\"command\":\"ls\"}}",
        "{\"id\":\"file-1\",\"method\":\"item/fileChange/requestApproval\",\"params\":{\"itemId\":\"f\"}}",
        "{\"id\":\"cmd-2\",\"method\":\"item/commandExecution/requestApproval\",\"params\":{\"itemId\":\"c2\",\"command\":\"ls\"}}",
        "{\"id\":9,\"method\":\"item/tool/requestUserInput\",\"params\":{}}"],
      "result": {"turn": {"id": "u-1"}}}],
    "turn/interrupt": [{"after": ["{\"method\":\"turn/completed\",\"params\":{\"turn\":{\"id\":\"u-1\",\"status\":\"interrupted\"}}}"]}],
    "account/read": [{"result": {"account": {"type": "chatgpt", "email": "a@b.c", "planType": "plus"}}}],
    "account/rateLimits/read": [{"result": {"rateLimits": {"primary": {"usedPercent": 3}}}}],
    "account/rateLimitResetCredit/consume": [{"result": {"outcome": "reset"}}]}})");
  // The mode decides the approval and sandbox values in thread/start and turn/start, so going
  // through the modes puts each policy's values before the schema.
  for (const char* mode : {"ask", "auto", "accept_edits", "full", "plan"}) {
    SCOPED_TRACE(mode);
    auto f = runner.Start(Context::Background(), {.dir = work,
                                                  .model = "gpt-5-codex",
                                                  .effort = "high",
                                                  .mode = mode,
                                                  .binary = FAKECODEX,
                                                  .env = fake.env()});
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE((*f)->Send(Context::Background(), "go"));
    for (const char* id : {"cmd-1", "file-1", "cmd-2"}) {
      ASSERT_EQ(until(**f, "permission").request_id, id);
      // The three replies cover the three decisions: cmd-1 is accepted, file-1 declined and cmd-2
      // accepted for the session.
      ASSERT_TRUE((*f)->Reply(Context::Background(), id,
                              {.allow = std::string(id) != "file-1", .always = std::string(id) == "cmd-2"}));
    }
    // Steering needs a turn under way. Send has stored u-1 from the answer to turn/start by the
    // time it returns.
    ASSERT_TRUE((*f)->abilities().steerer->Steer(Context::Background(), "m", "and this"));
    ASSERT_TRUE((*f)->Interrupt(Context::Background()));
    // The interrupt makes the server report the turn as completed, and the session then asks for
    // the limits. Waiting for them before Close makes sure that this request is in the record.
    EXPECT_EQ(until(**f, "limits").kind, "limits");
    ASSERT_TRUE((*f)->Close());
  }
  // These two runs add the frames that a session does not write: account/read and the request that
  // spends a reset.
  EXPECT_FALSE(ReadPlan(Context::Background(), &openGate(), FAKECODEX, home, fake.env()).err);
  ASSERT_TRUE(Reset(Context::Background(), &openGate(), FAKECODEX, home, fake.env(), "k-1"));
  std::string frames;
  addFrames(frames, log);
  addFrames(frames, fake.record + "/stdin.jsonl");
  const std::string framesFile = root + "/frames.tsv";
  testing::WriteFile(framesFile, frames);

  const std::string schema = root + "/schema";
  // The schema comes from the same installed Codex that the session talked to, so the frames are
  // held against that version.
  auto gen = varnel::Run(
      Context::Background(),
      {.argv = {"node", codex, "app-server", "generate-json-schema", "--out", schema},
       .env = EnvList{"PATH=" + std::string(std::getenv("PATH")), "HOME=" + root, "CODEX_HOME=" + home}});
  // The first check fails when the command could not be run, the second when it ran and ended
  // badly.
  ASSERT_TRUE(gen) << gen.error().message();
  ASSERT_TRUE(gen->status.Ok()) << gen->err;
  auto check = varnel::Run(
      Context::Background(),
      {.argv = {"python3", testing::SourceDir() + "/testing/peers/codex_schema.py", schema, framesFile}});
  ASSERT_TRUE(check) << check.error().message();
  // Exit code 3 from the checker becomes a skip that shows its error output; other failures fail
  // the test.
  if (check->status.code == 3) GTEST_SKIP() << check->err;
  EXPECT_TRUE(check->status.Ok()) << check->out << check->err;
  // The leading space matters: "10 errors" contains "0 errors" but not " 0 errors". The next line
  // uses the same form to refuse a run that checked nothing.
  EXPECT_THAT(check->out, ::testing::HasSubstr(" 0 errors"));
  EXPECT_THAT(check->out, ::testing::Not(::testing::HasSubstr(" 0 frames")));
}

}  // namespace
}  // namespace varnel::agent::codex
