/*
 * Runs RunSmall against a shell script in place of `claude`, so arguments, input, environment and
 * exit status pass through a real child process. MODE selects what the script answers, and LOG is
 * the prefix of the files in which it records what it received. Fake::ask goes through
 * SuggestNext, which brings the system prompt, the token cap and the model list under test as
 * well. The test of hidden values calls RunSmall directly, to set a mask and a log of its own.
 */
#include "internal/tools/small_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "testing/support.h"

namespace varnel::tools {
namespace {

// A stand-in `claude` that records its arguments, input and token cap, and
// answers as MODE says.
std::string fakeClaude() {
  const std::string bin = testing::MakeTempDir("bin");
  testing::WriteFile(bin + "/claude", R"SH(#!/bin/sh
printf '%s\n' "$@" > "$LOG.args"
cat > "$LOG.input"
echo "$CLAUDE_CODE_MAX_OUTPUT_TOKENS $(pwd)" > "$LOG.env"
case "$MODE" in
one) echo '{"type":"result","is_error":false,"result":"[\"run the tests\"]","usage":{"input_tokens":40,"output_tokens":9},"modelUsage":{"claude-haiku-4-5":{"inputTokens":40,"outputTokens":9,"costUSD":0.002}}}' ;;
two) echo '{"type":"result","is_error":false,"result":"x","usage":{"input_tokens":50,"output_tokens":9},"modelUsage":{"b-model":{"inputTokens":30,"costUSD":0.1},"a-model":{"inputTokens":20,"outputTokens":9,"costUSD":0.2}}}' ;;
none) echo '{"type":"result","is_error":false,"result":"not json at all","usage":{"input_tokens":1,"output_tokens":2}}' ;;
error) echo '{"type":"result","is_error":true,"result":"Overloaded"}' ;;
slow) exec sleep 60 ;;
spill) echo "token sk-secret-1 expired" >&2; exit 2 ;;
leak) echo "token sk-secret-1 expired" >&2; printf '%s\n' '{"is_error":true,"result":"sk-secret-1   was\nrefused"}'; exit 2 ;;
*) echo "no such mode" >&2; exit 3 ;;
esac
)SH");
  // The script is started by its path, which needs the execute bit.
  EXPECT_EQ(::chmod((bin + "/claude").c_str(), 0755), 0);
  return bin + "/claude";
}

// Each Fake has its own script and log prefix. Every ask overwrites the recorded files, so they
// must be read before the next one.
struct Fake {
  std::string binary = fakeClaude();
  std::string log = testing::MakeTempDir("log") + "/run";
  Result<NextPrompts> ask(const std::string& mode, const Clock& clock = RealClock()) {
    // This is the whole environment of the script, nothing is inherited; PATH is there so that it
    // finds cat and sleep.
    SmallProgram p{
        .binary = binary, .env = {"PATH=/usr/bin:/bin", "MODE=" + mode, "LOG=" + log}, .machine = "Studio"};
    NextPromptsAsk a{.prompt = "the chat\n"};
    return SuggestNext(
        Context::Background(), &a, [p](const Context& ctx, const SmallAsk& s) { return RunSmall(ctx, p, s); },
        clock);
  }
};

TEST(RunSmall, AnswersAndModels) {
  Fake f;
  Result<NextPrompts> one = f.ask("one");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->answer, "[\"run the tests\"]");
  EXPECT_EQ(
      EncodeJson(one->models),
      R"([{"model":"claude-haiku-4-5","usage":{"input_tokens":40,"output_tokens":9,"cache_creation_tokens":0,"cache_read_tokens":0},"cost_usd":0.002}])");
  EXPECT_EQ(testing::ReadFile(f.log + ".input"), "the chat\n");
  // The script writes one argument per line, so the comparison fixes their order as well as their
  // values.
  const std::string args = testing::ReadFile(f.log + ".args");
  EXPECT_EQ(
      args,
      "-p\n--model\nhaiku\n--tools\n\n--strict-mcp-config\n--setting-sources\n\n--no-session-persistence\n"
      "--output-format\njson\n--system-prompt\n" +
          std::string(kNextPromptsSystem) + "\n--effort\nlow\n");
  const std::string env = testing::ReadFile(f.log + ".env");
  // The recorded line is the token cap, a space and the working folder: 300 comes from
  // kNextPromptsTokens, and the slash begins an absolute path.
  EXPECT_TRUE(env.starts_with("300 /")) << env;
  // Shows that the program ran inside the temporary folder and not in the folder of this process.
  EXPECT_NE(env.find("varnel-graph-"), std::string::npos) << env;

  Result<NextPrompts> two = f.ask("two");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->models.size(), 2u);
  // The script prints b-model first; the map in the result puts the names in order.
  EXPECT_EQ(two->models[0].model, "a-model");
  EXPECT_EQ(two->models[0].usage.input_tokens, 20);
  EXPECT_EQ(two->models[1].model, "b-model");

  Result<NextPrompts> none = f.ask("none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->answer, "not json at all");
  ASSERT_EQ(none->models.size(), 1u);
  EXPECT_EQ(none->models[0].model, "haiku");

  EXPECT_EQ(f.ask("error").error().message(), "Claude on Studio answered with an error: Overloaded");
  // "broken" matches no mode, so the script complains on standard error and exits with 3, and that
  // complaint is quoted.
  EXPECT_EQ(f.ask("broken").error().message(), "Claude could not run on Studio. It said: no such mode");
}

// The answer is read even from a run that failed, and the program's secret
// values never show in what the run gives back or logs.
TEST(RunSmall, AFailedRunIsReadAndItsSecretsHidden) {
  Fake f;
  auto log = Logger::Memory();
  SmallProgram p{.binary = f.binary,
                 .env = {"PATH=/usr/bin:/bin", "MODE=leak", "LOG=" + f.log},
                 .machine = "Studio",
                 .mask =
                     [](std::string text) {
                       // Replaces until no match is left; 11 is the length of "sk-secret-1", and
                       // the loop ends because "***" holds no new match.
                       for (size_t at; (at = text.find("sk-secret-1")) != std::string::npos;)
                         text.replace(at, 11, "***");
                       return text;
                     },
                 .log = log.get()};
  Result<SmallResult> got = RunSmall(Context::Background(), p, SmallAsk{.system = "s", .input = "i"});
  ASSERT_FALSE(got);
  // The script exits with 2 here, yet the sentence comes from its JSON and not from standard
  // error. The three spaces and the line break inside the result have become single spaces.
  EXPECT_EQ(got.error().message(), "Claude on Studio answered with an error: *** was refused");
  // This mode prints nothing on standard output, so there is no answer to read and standard error
  // is quoted.
  p.env = {"PATH=/usr/bin:/bin", "MODE=spill", "LOG=" + f.log};
  EXPECT_EQ(RunSmall(Context::Background(), p, SmallAsk{}).error().message(),
            "Claude could not run on Studio. It said: token *** expired");
  // Comes from the second run alone: the first returned its error from the answer, before the
  // place that logs.
  EXPECT_TRUE(log->Has("runner: claude -p failed"));
  for (const std::string& line : log->Lines()) EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
}

TEST(RunSmall, PastTwentySeconds) {
  Fake f;
  FakeClock clock;
  std::thread later([&] {
    // The script may take a while to start, but the deadline is pending before that, and the clock
    // must not move until it is.
    ASSERT_TRUE(clock.WaitForPending(1));
    clock.Advance(kNextPromptsLimit);
  });
  // The script replaces itself with sleep through exec, so ending the child ends the sleep too,
  // long before its 60 seconds.
  Result<NextPrompts> slow = f.ask("slow", clock);
  later.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "Claude took too long on Studio.");
}

}  // namespace
}  // namespace varnel::tools
