/*
 * Checks the readers of Claude Code's answers, the shaping of typed mentions and the helpers for
 * control requests, using literal JSON and text without starting a process. Most results are
 * compared as encoded JSON, so the expected strings also pin field order and which empty fields
 * are written. Mentions go through ContentOf and then userMessage, which shows the exact line that
 * would be sent. The tests share no state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/claude/claude.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace varnel::agent::claude {
namespace {

// A parse failure is recorded without stopping the test, and a null value is returned so that the
// caller never dereferences an empty result.
boost::json::value J(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value();
}

// Runs ContentOf with a fixed set of known names and wraps the content in a full message line with
// an empty first argument.
std::string shaped(const std::string& text, std::set<std::string> known) {
  Content c = ContentOf(text, [&](const std::string& n) { return known.contains(n); });
  return userMessage("", c);
}

TEST(ContentOf, Mentions) {
  // The pairs cover the edges of a mention: a full stop right after the name, an unknown name and
  // a missing blank before the sign each leave the text alone, while "€" works like "$". With two
  // known mentions, the earlier one stays in the first block and is rewritten with "/".
  struct Case {
    std::string text;
    std::string want;  // the content as written
  } cases[] = {
      {"/review the diff", R"("/review the diff")"},
      {"please $review this", R"([{"type":"text","text":"please"},{"type":"text","text":"/review this"}])"},
      {"a $x b $review c", R"([{"type":"text","text":"a /x b"},{"type":"text","text":"/review c"}])"},
      {"$review", R"("/review")"},
      {"see $review.", R"("see $review.")"},
      {"price €review now", R"([{"type":"text","text":"price"},{"type":"text","text":"/review now"}])"},
      {"run $unknown", R"("run $unknown")"},
      {"a/review b", R"("a/review b")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shaped(c.text, {"review", "x"}),
              R"({"type":"user","message":{"role":"user","content":)" + c.want + "}}")
        << c.text;
  }
  // Without a predicate even a name that would otherwise be known stays as typed.
  EXPECT_EQ(std::get<std::string>(ContentOf("please $review", nullptr)), "please $review");
  EXPECT_TRUE(mentions("x /y"));
  EXPECT_FALSE(mentions("x/y"));
}

TEST(Offered, Answers) {
  auto models = modelsOf(J(
      R"({"models":[{"value":"default"},{"value":"opus","displayName":"Opus","supportsEffort":true,"supportedEffortLevels":["low","turbo","max"]},{"value":"haiku","supportsEffort":false,"supportedEffortLevels":["low"]},{"value":""}]})"));
  // Four entries go in; the one with an empty value is dropped.
  ASSERT_EQ(models.size(), 3u);
  // "default" turns into an empty value, and the label falls back to that empty value.
  EXPECT_EQ(EncodeJson(models[0]), R"({"value":"","label":"","efforts":[]})");
  EXPECT_EQ(models[1].efforts, (std::vector<std::string>{"low", "max"}));
  // The listed "low" is missing because supportsEffort is false; the label is copied from the
  // value.
  EXPECT_EQ(EncodeJson(models[2]), R"({"value":"haiku","label":"haiku","efforts":[]})");

  auto commands = commandsOf(J(R"({"commands":[{"name":"c","description":" )" + std::string(400, 'd') +
                               R"( ","argumentHint":"[x]"},{"name":""}]})"));
  ASSERT_EQ(commands.size(), 1u);
  // The 400 letters are cut to 299 plus "…", 300 code points in all, after the blanks around them
  // are trimmed.
  EXPECT_EQ(commands[0].description, std::string(299, 'd') + "…");
  EXPECT_EQ(clip("  héllo  ", 3), "hé…");
  // Text exactly at the limit gets no "…".
  EXPECT_EQ(clip("abc", 3), "abc");

  auto init = initOf(
      R"({"type":"system","subtype":"init","model":"opus","slash_commands":["a",""],"skills":["s"],"plugins":[{"name":"p","source":"m"}]})");
  ASSERT_TRUE(init);
  EXPECT_EQ(
      EncodeJson(*init),
      R"({"model":"opus","commands":[{"name":"a"}],"skills":["s"],"agents":[],"plugins":[{"name":"p","source":"m"}],"mcp_servers":[]})");

  // A zero maxTokens rejects the answer although totalTokens is present.
  EXPECT_FALSE(contextOf(J(R"({"maxTokens":0,"totalTokens":5})")));
  auto ctx = contextOf(J(
      R"({"model":"opus","maxTokens":1000,"totalTokens":250,"percentage":25,"isAutoCompactEnabled":false,"autoCompactThreshold":900,"categories":[{"id":"sys","name":"System","tokens":50,"kind":"fixed"}]})"));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->auto_compact, false);
  // The answer gives 900, but auto-compaction is off, so the threshold isn't taken over.
  EXPECT_EQ(ctx->auto_compact_at, 0);
  EXPECT_EQ(ctx->categories.size(), 1u);

  auto limits = usageOf(J(
      R"({"limits":[{"kind":"ignored"}],"rate_limits":{"limits":[{"kind":"five_hour","percent":40,"is_active":true,"scope":{"model":{"display_name":"Opus"}}},{"kind":""}]}})"));
  // The nested list is used in place of the top-level one, and its entry with an empty kind is
  // skipped.
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(EncodeJson(limits[0]), R"({"kind":"five_hour","label":"Opus","percent":40,"active":true})");
  // Without rate_limits the top-level list is read.
  EXPECT_EQ(usageOf(J(R"({"limits":[{"kind":"week","percent":5}]})")).size(), 1u);

  // A fixed now that lies before the end of the first grant and after the end of the last.
  const WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
  auto extras = extrasOf(
      J(R"({"rate_limits":{"extra_usage":{"is_enabled":true,"used_credits":30,"monthly_limit":20},"cedar_ember":{"eligible":true,"grants":[{"usable_now":true,"resets_left":2,"ends_at":"2027-02-01T00:00:00Z"},{"usable_now":true,"resets_left":1},{"usable_now":false,"resets_left":5},{"usable_now":true,"resets_left":3,"ends_at":"2020-01-01T00:00:00Z"}]}}})"),
      now);
  ASSERT_TRUE(extras);
  // 30 of 20 credits is capped at 100 percent. The available resets are 2 + 1: the unusable and
  // the expired grant are left out, and the grant without an end adds its one reset but doesn't
  // affect next_expires_at.
  EXPECT_EQ(
      EncodeJson(*extras),
      R"({"extra_usage":{"enabled":true,"percent":100},"reset_credits":{"available":3,"next_expires_at":"2027-02-01T00:00:00Z"}})");
  EXPECT_FALSE(extrasOf(J(R"({"limits":[]})"), now));
}

// Pins the wording for suggested permission changes: rules and folders are named, a rule with
// empty content shows just its tool, a deny rule or a switch to the default mode falls under a
// general phrase, and bypassPermissions reads as "everything".
TEST(Control, AlwaysText) {
  struct Case {
    std::string suggestions, want;
  } cases[] = {
      {"", ""},
      {R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":""}],"destination":"userSettings"}])",
       "Bash, in every project of yours"},
      {R"([{"type":"setMode","mode":"default"}])", "settings Claude suggested for this request"},
      {R"([{"type":"addDirectories","directories":["/a","/b"]},{"type":"addRules","behavior":"deny","rules":[{"toolName":"Bash"}]}])",
       "files in /a, /b; and other settings Claude suggested"},
      {R"([{"type":"replaceRules","behavior":"allow","rules":[{"toolName":"Read","ruleContent":"//x/**"},{"toolName":"Grep"}],"destination":"projectSettings"},{"type":"setMode","mode":"bypassPermissions","destination":"elsewhere"}])",
       "Read(//x/**), Grep, in this project's shared settings; everything"},
  };
  for (const auto& c : cases) EXPECT_EQ(alwaysText(c.suggestions), c.want) << c.suggestions;
}

TEST(Control, AnswersAndRequests) {
  const std::string input =
      R"({"questions":[{"question":"Which?"},{"question":"Why?"}],"answers":{"old":"x"}})";
  // Answers made of blanks count as none, and with no real answer left there is no new input.
  EXPECT_EQ(withAnswers(input, {{"Which?", "  "}, {"Why?", ""}}), std::nullopt);
  // The earlier answers object is replaced, not merged, and the blanks around a real answer are
  // kept.
  EXPECT_EQ(withAnswers(input, {{"Why?", " because "}}),
            R"({"questions":[{"question":"Which?"},{"question":"Why?"}],"answers":{"Why?":" because "}})");
  // The input must be a JSON object; an array is refused.
  EXPECT_EQ(withAnswers("[1]", {{"a", "b"}}), std::nullopt);
  boost::json::object fields{{"task_id", "t"}};
  auto line = J(controlLine("stop_task", &fields));
  // The id ends in a part that differs from call to call, so its shape is matched rather than its
  // text.
  EXPECT_THAT(std::string(line.at("request_id").as_string()),
              ::testing::MatchesRegex("stop_task-[0-9a-f-]{36}"));
  EXPECT_EQ(WriteJson(line.at("request")), R"({"subtype":"stop_task","task_id":"t"})");
}

}  // namespace
}  // namespace varnel::agent::claude
