/*
 * Pins the exact messages and limits of the launch checks, the mode and compaction rules, the
 * identity of the shared errors and the environment-list helpers. Most tests walk a table of
 * inputs and expected error texts, where "" stands for success. The limits are tried on both
 * sides, so moving one by a single byte or token breaks a case.
 */
#include "internal/agent/launch.h"

#include <gtest/gtest.h>

#include "internal/agent/contract.h"
#include "internal/agent/mode.h"

namespace varnel::agent {
namespace {

TEST(AgentMode, Valid) {
  for (const char* m : {"ask", "auto", "full", "plan", "accept_edits"}) EXPECT_TRUE(Valid(m)) << m;
  // Matching is exact: a capital, a hyphen in place of the underscore or a leading space is enough
  // to be refused.
  for (const char* m : {"", "Auto", "bypass", "accept-edits", " ask"}) EXPECT_FALSE(Valid(m)) << m;
}

TEST(AgentAutoCompact, CheckAndOwn) {
  const std::string size = "auto-compact at a size takes 100k to 1M tokens";
  const std::string only = "a size is only taken with auto-compact at a size";
  const std::string kind = "auto-compact is agent, off or at";
  struct Case {
    AutoCompact ac;
    std::string err;  // "" for success
    // Own is compared even where Check fails, because it looks at the mode alone: {"agent", 1} is
    // an error and still owned.
    bool own;
  } cases[] = {
      {{"at", 0}, "", false},
      {{"at", 100'000}, "", false},
      {{"at", 1'000'000}, "", false},
      {{"at", 99'999}, size, false},
      {{"at", 1'000'001}, size, false},
      {{"off", 5}, only, false},
      {{"agent", 1}, only, true},
      {{"", 7}, only, true},
      {{"", 0}, "", true},
      {{"agent", 0}, "", true},
      {{"off", 0}, "", false},
      {{"sometimes", 0}, kind, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(c.ac.Check()), c.err) << c.ac.mode << " " << c.ac.tokens;
    EXPECT_EQ(c.ac.Own(), c.own) << c.ac.mode;
  }
  // Fields at their defaults are left out of the JSON, so a default setting encodes as an empty
  // object.
  EXPECT_EQ(EncodeJson(AutoCompact{}), "{}");
  EXPECT_EQ(EncodeJson(AutoCompact{"at", 200'000}), R"({"mode":"at","tokens":200000})");
}

TEST(AgentErrors, IdentityThroughWrapping) {
  Error wrapped = Wrap(kErrEnded, "claude: send");
  EXPECT_TRUE(Is(wrapped, kErrEnded));
  EXPECT_FALSE(Is(wrapped, kErrNoTurn));
  // Identity does not come from the text: an error built from a string is not the shared one,
  // while wrapping keeps the match.
  EXPECT_FALSE(Is(Error("agent: session has ended"), kErrEnded));
  EXPECT_EQ(kErrSteerGone.message(), "agent: the steered message is not waiting any more");
  EXPECT_EQ(kErrNoConversation.message(), "agent: the session's conversation was not found");
  EXPECT_EQ(kErrTurnClosed.message(), "agent: this turn cannot take a message");
}

TEST(AgentCheckCommandLine, Cases) {
  // Sized so that "-p" tips it over: 2 + 1 for the switch and 786,430 + 1 for the text make
  // 786,434, two above the limit. A single argument of 786,431 bytes plus its terminator lands on
  // 786,432 exactly and passes.
  const std::string big(786'430, 'x');
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"/usr/bin/claude",
       {"-p", big},
       "the command to start claude is too long (786,434 characters): -p takes 786,430 of them"},
      {"/usr/bin/claude", {std::string(786'431, 'y')}, ""},
      {"/usr/bin/claude",
       {std::string(786'432, 'y')},
       "the command to start claude is too long (786,433 characters): argument 1 takes 786,432 of them"},
      {"C:\\tools\\codex.exe",
       {"a", "--system=" + big},
       "the command to start codex.exe is too long (786,442 characters): --system=" + big +
           " takes 786,439 of them"},
      {"agent",
       {"x", std::string(400'000, 'a'), std::string(400'000, 'b')},
       "the command to start agent is too long (800,004 characters): argument 2 takes 400,000 of them"},
  };
  // In the last case the two long arguments tie at 400,000. The search replaces its pick only for
  // a strictly longer one, so the first of them, argument 2, is named.
  for (const Case& c : cases) {
    std::string got = ErrText(CheckCommandLine("darwin", c.program, c.args));
    // Compared inside EXPECT_TRUE and cut to 200 characters, since EXPECT_EQ would print both
    // texts and one of them holds the whole long argument.
    EXPECT_TRUE(got == c.err) << got.substr(0, 200);
  }
}

TEST(AgentCheckLaunchArgs, Cases) {
  const std::vector<std::string> reserved = {"--model", "--resume"};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, ""},
      {{"--verbose", "--max-turns=3", "caf\u00e9"}, ""},
      {std::vector<std::string>(33, "ok"), "at most 32 launch arguments"},
      {std::vector<std::string>(33, std::string(600, 'x')), "at most 32 launch arguments"},
      {std::vector<std::string>(32, "ok"), ""},
      {{std::string(500, 'a')}, ""},
      // Refused for its size before its content is looked at.
      {{"--dangerously-" + std::string(501, 'a')}, "a launch argument can be at most 500 characters"},
      {{"a\nb"}, "launch arguments cannot hold control characters"},
      {{"a\x7f"}, "launch arguments cannot hold control characters"},
      {{"a\u0085"}, "launch arguments cannot hold control characters"},
      {{"--permission-mode=bypass"}, "Varnel sets --permission-mode itself: it follows the session's mode"},
      {{"--dangerously-skip-permissions"},
       "Varnel sets --dangerously-skip-permissions itself: it follows the session's mode"},
      {{"--model=opus"}, "Varnel sets --model itself"},
      {{"--resume"}, "Varnel sets --resume itself"},
      {{"--models"}, ""},
      {{"ok", "--model", "a\tb"}, "Varnel sets --model itself"},
  };
  // The count is checked before any length, so 33 arguments of 600 characters report the count.
  // After that the arguments are taken in order, and "--model" is reported before the tab in the
  // argument behind it.
  for (const Case& c : cases) {
    EXPECT_EQ(ErrText(CheckLaunchArgs(c.args, reserved)), c.err) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(EnvHelpers, ExtraEnvAndLookups) {
  struct Case {
    EnvList env;
    std::map<std::string, std::string> extras;
    EnvList want;
  } cases[] = {
      {{"B=1", "X=9", "A=0"}, {{"B", "2"}, {"A", "3"}}, {"X=9", "A=3", "B=2"}},
      {{"B=1", "A"}, {}, {"B=1", "A"}},
      // An entry without "=" is named by all of it; names keep their case.
      {{"A", "a=1", "A=2"}, {{"A", "4"}}, {"a=1", "A=4"}},
  };
  for (const Case& c : cases) EXPECT_EQ(WithExtraEnv(c.env, c.extras), c.want);

  // "AB=4" stays because whole names are compared, not prefixes; the bare "B" goes because an
  // entry without "=" is all name.
  EXPECT_EQ(withoutVars({"A=1", "B=2", "A=3", "AB=4", "B"}, {"A", "B"}), (EnvList{"AB=4"}));
  EXPECT_EQ(envValue({"X=1", "X=2"}, "X"), "2");
  EXPECT_EQ(envValue({"X"}, "X"), "");
  EXPECT_EQ(envValue({"XY=1", "x=2"}, "X"), "");
  // Only the first "=" separates name from value, so later ones belong to the value.
  EXPECT_EQ(envValue({"X=a=b"}, "X"), "a=b");
}

}  // namespace
}  // namespace varnel::agent
