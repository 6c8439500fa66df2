// Logins: where their parts live, the plan exchange with a stand-in
// `claude`, and the real Claude Code's sign-in answer offline.
#include "internal/agent/claude/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/logins/gate.h"
#include "testing/support.h"

namespace varnel::agent::claude {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Checks the paths and names derived from environments written out in the test; none of these
// folders has to exist.
TEST(Login, WhereItsPartsLive) {
  // With neither a folder argument nor a folder variable, everything falls back to HOME and the
  // plain service name.
  Login plain = LoginOf(EnvList{"HOME=/h", "USER=ann"}, "");
  EXPECT_EQ(plain.KeychainService(), "Claude Code-credentials");
  EXPECT_EQ(plain.Place(), "");
  EXPECT_EQ(plain.accountConfig(), "/h/.claude.json");
  EXPECT_EQ(plain.Dir(), "/h/.claude");
  EXPECT_EQ(plain.keychainAccount(), "ann");

  Login chosen = LoginOf(EnvList{"HOME=/h", "CLAUDE_CONFIG_DIR=/c/work"}, "");
  // The digits are matched by shape only; the comparisons below check which folders share a name
  // and which do not.
  EXPECT_THAT(chosen.KeychainService(), MatchesRegex("Claude Code-credentials-[0-9a-f]{8}"));
  EXPECT_EQ(chosen.Place(), "/c/work");
  EXPECT_EQ(chosen.accountConfig(), "/c/work/.claude.json");
  // The given folder wins over the environment's.
  EXPECT_EQ(LoginOf(EnvList{"HOME=/h", "CLAUDE_CONFIG_DIR=/other"}, "/c/work").KeychainService(),
            chosen.KeychainService());
  // The folder text is hashed as written.
  EXPECT_NE(LoginOf(EnvList{"HOME=/h"}, "/c/work/").KeychainService(), chosen.KeychainService());

  // An empty secure-storage folder means the plain item and no place.
  Login secure = LoginOf(EnvList{"HOME=/h", "CLAUDE_SECURESTORAGE_CONFIG_DIR="}, "/c/work");
  // The folder "/c/work" is chosen here as well, so the plain name shows that the empty variable
  // outranks it.
  EXPECT_EQ(secure.KeychainService(), "Claude Code-credentials");
  EXPECT_EQ(secure.Place(), "");
  // The space fails the account pattern, so the fixed name is used instead of a cleaned-up one.
  EXPECT_EQ(LoginOf(EnvList{"HOME=/h", "USER=ann smith"}, "").keychainAccount(), "claude-code-user");
}

TEST(Login, ADecomposedAccentNamesTheSameItemAsItsComposedForm) {
  const std::string composed = "/Users/ren\xC3\xA9/claude";     // é as one code point
  const std::string decomposed = "/Users/rene\xCC\x81/claude";  // e and a combining acute accent
  // Guards the test itself: if an editor normalized the two literals to the same bytes, the
  // comparison below would prove nothing.
  ASSERT_NE(composed, decomposed);
  EXPECT_EQ(LoginOf(EnvList{"HOME=/h"}, decomposed).KeychainService(),
            LoginOf(EnvList{"HOME=/h"}, composed).KeychainService());
  // The free function must agree with the method, so callers that have only a folder find the same
  // item.
  EXPECT_EQ(keychainServiceOf(composed, true), LoginOf(EnvList{"HOME=/h"}, composed).KeychainService());
}

TEST(Login, EmailOfTheAccountFile) {
  const std::string dir = testing::MakeTempDir("account");
  Login l = LoginOf(EnvList{"HOME=" + dir}, dir + "/cfg");
  // The folder does not exist yet, so this covers the unreadable file, which gives "" and not an
  // error.
  EXPECT_EQ(EmailOf(l), "");  // no file
  fs::create_directories(dir + "/cfg");
  testing::WriteFile(dir + "/cfg/.claude.json", R"({"oauthAccount":{"emailAddress":"  Ann@Example.COM "}})");
  // Surrounding spaces are trimmed and capitals lowered, so addresses can be compared as plain
  // text.
  EXPECT_EQ(EmailOf(l), "ann@example.com");
  testing::WriteFile(dir + "/cfg/.claude.json", R"({"oauthAccount":{"emailAddress":7}})");
  // The number 7 is valid JSON of the wrong kind: str marks the reading bad and the address comes
  // back empty.
  EXPECT_EQ(EmailOf(l), "");
}

TEST(Login, PlanErrorSentences) {
  const Error ended("claude: plan: Claude Code ended before it answered");
  const Error missing("claude: plan: exec /no/claude: No such file or directory");
  const Error padded("claude: plan:   spaced out  ");
  EXPECT_EQ(PlanError(nullptr), "");
  EXPECT_EQ(PlanError(&ended), "Claude Code ended before it answered");
  EXPECT_EQ(PlanError(&kErrNoPlanLimits), kErrNoPlanLimits.message());
  EXPECT_EQ(PlanError(&logins::kErrClosed), logins::kErrClosed.message());
  // This error is a plain message without a kind, so only the search for "No such file or
  // directory" can recognise it.
  EXPECT_EQ(PlanError(&missing), "Claude Code is not installed on this device.");
  // Once the prefix is gone, clip also trims the spaces on both sides.
  EXPECT_EQ(PlanError(&padded), "spaced out");
  const Error long_one("claude: plan: " + std::string(400, 'x'));
  // The limit of 300 counts the ellipsis: 400 letters become 299 and the one sign.
  EXPECT_EQ(PlanError(&long_one), std::string(299, 'x') + "…");
}

TEST(Login, PlanEnvironment) {
  EnvList env = planEnv(
      EnvList{"HOME=/h", "ENABLE_CLAUDEAI_MCP_SERVERS=true", "FORCE_CODE_TERMINAL=1", "ANTHROPIC_API_KEY=k"},
      "/cfg");
  // The third entry includes its value, because the variable itself must come back, set to false;
  // only the caller's "true" has to be gone.
  for (const char* gone : {"FORCE_CODE_TERMINAL", "ANTHROPIC_API_KEY", "ENABLE_CLAUDEAI_MCP_SERVERS=true"}) {
    for (const auto& e : env) EXPECT_FALSE(e.starts_with(gone)) << e;
  }
  EXPECT_EQ(EnvLookup(env, "CLAUDE_CONFIG_DIR"), "/cfg");
  EXPECT_EQ(EnvLookup(env, "ENABLE_CLAUDEAI_MCP_SERVERS"), "false");
  EXPECT_EQ(EnvLookup(env, "CLAUDE_CODE_AUTO_CONNECT_IDE"), "0");
  EXPECT_EQ(EnvLookup(env, "CLAUDE_CODE_IDE_SKIP_AUTO_INSTALL"), "1");
}

// A plan reading against the stand-in `claude`.
class PlanRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir("plan");
    record_ = dir_ + "/record";
    fs::create_directories(record_);
    fs::create_directories(dir_ + "/cfg");
    testing::WriteFile(dir_ + "/cfg/.claude.json", R"({"oauthAccount":{"emailAddress":"Ann@example.com"}})");
    // The gate gets a getenv that finds nothing, so variables of the machine running the tests
    // cannot sway it, and a decision that lets the readings through.
    gate_ = std::make_unique<logins::Gate>(
        logins::Config{.getenv = [](const std::string&) { return std::string(); }, .real_home = HomeDir()},
        logins::Decision{true, false, ""});
  }
  EnvList env(const std::string& scenario) {
    testing::WriteFile(dir_ + "/scenario.json", scenario);
    return EnvList{"HOME=" + HomeDir(), "PATH=/usr/bin:/bin",
                   "FAKECLAUDE_SCENARIO=" + dir_ + "/scenario.json", "FAKECLAUDE_RECORD=" + record_};
  }
  // `rest` is spliced in as raw JSON members, without braces around them, and must not be empty
  // because a comma comes before it.
  static std::string reply(const std::string& id, const std::string& rest) {
    return R"({"type":"control_response","response":{"request_id":")" + id + "\"," + rest + "}}";
  }
  std::string dir_, record_;
  std::unique_ptr<logins::Gate> gate_;
};

TEST_F(PlanRead, TheExchangeGivesLimitsExtrasAndEmail) {
  const std::string usage =
      R"("subtype":"success","response":{"rate_limits":{"limits":[{"kind":"five_hour","percent":42,"resets_at":"2027-01-01T00:00:00Z"}],"extra_usage":{"is_enabled":true,"utilization":12.5}}})";
  // The printed lines are strings inside the scenario's JSON, so WriteJson quotes each reply. The
  // first step prints a line that is not JSON and one of another type ahead of the reply; both
  // must be skipped.
  const std::string scenario =
      R"({"steps":[
      {"when":"initialize-plan","print":["not json","{\"type\":\"other\"}",)" +
      WriteJson(boost::json::value(reply("initialize-plan", R"("subtype":"success")"))) + R"(]},
      {"when":"get_usage-plan","print":[)" +
      WriteJson(boost::json::value(reply("get_usage-plan", usage))) + R"(]}]})";
  auto plan = ReadPlan(Context::Background(), gate_.get(), FAKECLAUDE, dir_ + "/cfg", env(scenario));
  // The checks below dereference the plan, so a failed reading has to stop the test here.
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Limits.size(), 1u);
  EXPECT_EQ(plan->Limits[0].kind, "five_hour");
  // Both levels are optional and are asserted before the percentage is read through them.
  ASSERT_TRUE(plan->Extras && plan->Extras->extra_usage);
  EXPECT_EQ(plan->Extras->extra_usage->percent, 12.5);
  // The address comes from the account file written in SetUp, not from the exchange, and is
  // lowered on the way.
  EXPECT_EQ(plan->Email, "ann@example.com");

  // The record holds the arguments without the program's name. Comparing the whole list catches a
  // flag that was added, lost or moved.
  auto argv = ParseJson(testing::ReadFile(record_ + "/argv.json"));
  EXPECT_EQ(
      WriteJson(*argv),
      R"(["--output-format","stream-json","--verbose","--input-format","stream-json","--no-session-persistence","--setting-sources","user,project,local","--settings","{\"disableAllHooks\":true}","--strict-mcp-config"])");
  const std::string sent = testing::ReadFile(record_ + "/stdin.jsonl");
  EXPECT_THAT(
      sent,
      HasSubstr(
          R"({"type":"control_request","request_id":"initialize-plan","request":{"subtype":"initialize"}})"));
  // Only the usage request carries skip_behaviors; the initialize request above is matched up to
  // its closing braces, which shows that it has none.
  EXPECT_THAT(sent, HasSubstr(R"("request":{"subtype":"get_usage","skip_behaviors":true})"));
  EXPECT_THAT(testing::ReadFile(record_ + "/env.txt"), HasSubstr("CLAUDE_CONFIG_DIR=" + dir_ + "/cfg\n"));
}

TEST_F(PlanRead, Failures) {
  // The spaces around the text check that the child's own words are trimmed before they enter the
  // message.
  const std::string refused = reply("initialize-plan", R"("subtype":"error","error":"  too old  ")");
  // The subtype says success, so the failure expected for this reply can come only from the empty
  // list.
  const std::string no_limits = reply("get_usage-plan", R"("subtype":"success","response":{"limits":[]})");
  const std::string ok = reply("initialize-plan", R"("subtype":"success")");
  // Turns a reply into a quoted JSON string, ready to stand in a scenario's print list.
  auto print = [](const std::string& line) { return WriteJson(boost::json::value(line)); };
  struct Case {
    std::string name, scenario, want;
  } cases[] = {
      {"refused", R"({"steps":[{"when":"initialize-plan","print":[)" + print(refused) + "]}]}",
       "claude: plan: Claude Code did not start: too old"},
      {"no limits",
       R"({"steps":[{"when":"initialize-plan","print":[)" + print(ok) +
           R"(]},{"when":"get_usage","print":[)" + print(no_limits) + "]}]}",
       kErrNoPlanLimits.message()},
      {"ended", R"({"steps":[{"when":"initialize-plan","exit":0}]})",
       "claude: plan: Claude Code ended before it answered"},
  };
  // Each case runs a full reading with its own child and expects the exact message, prefix
  // included, since PlanError relies on that prefix.
  for (const auto& c : cases) {
    auto plan = ReadPlan(Context::Background(), gate_.get(), FAKECLAUDE, dir_ + "/cfg", env(c.scenario));
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().message(), c.want) << c.name;
  }
  // Here the start itself fails. The test looks at the sentence for people and not at the raw
  // message, whose wording comes from the system.
  auto missing = ReadPlan(Context::Background(), gate_.get(), dir_ + "/no-claude", dir_ + "/cfg", env("{}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(PlanError(&missing.error()), "Claude Code is not installed on this device.");
}

TEST_F(PlanRead, AClosedGateStartsNothing) {
  // The decision begins with false where the fixture's gate has true; the other arguments to
  // ReadPlan would allow a reading.
  logins::Gate closed({.getenv = [](const std::string&) { return std::string(); }},
                      logins::Decision{false, false, "closed"});
  auto plan = ReadPlan(Context::Background(), &closed, FAKECLAUDE, dir_ + "/cfg", env("{}"));
  ASSERT_FALSE(plan);
  EXPECT_TRUE(Is(plan.error(), logins::kErrClosed));
  // The error alone would not show that the gate was asked first; the absent pid record shows that
  // no child ran.
  EXPECT_FALSE(fs::exists(record_ + "/pid"));
}

TEST_F(PlanRead, NoAnswerInTimeEndsTheWholeGroup) {
  // With a fake clock the 25 s limit passes at once, when the test says so.
  FakeClock clock;
  // The stand-in starts a sleeper in its group and then never answers.
  const std::string scenario = R"({"steps":[{"spawn":true},{"hang":true}]})";
  Result<Plan> plan;
  // ReadPlan blocks until the deadline, so it runs on its own thread while this one moves the
  // clock.
  std::thread reader([&] {
    plan = ReadPlan(Context::Background(), gate_.get(), FAKECLAUDE, dir_ + "/cfg", env(scenario), clock);
  });
  // The sleeper must be running before time moves on, or there would be no descendant to check and
  // no pid to read.
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(record_ + "/spawned"); }));
  // Waits until the deadline is registered with the clock. Advancing earlier would start the 25 s
  // from the later time, and the reading would never end.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(kPlanLimit);
  // The join also makes it sound to read plan here, as the other thread writes it without a lock.
  reader.join();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "claude: plan: Claude Code did not answer in 25s");
  const pid_t spawned = std::stoi(testing::ReadFile(record_ + "/spawned"));
  // Killed with its group; it may linger a moment as a zombie of no one.
  EXPECT_TRUE(testing::WaitUntil([&] {
    std::string stat;
    if (auto s = ReadFile("/proc/" + std::to_string(spawned) + "/stat"); s) stat = *s;
    // In a stat line the state follows the name in parentheses, so ") Z" means a zombie. Empty
    // text means the process is gone and its entry could not be read.
    return stat.empty() || stat.find(") Z") != std::string::npos;
  }));
}

TEST(AuthStatus, AnswersOfTheProgram) {
  logins::Gate gate({.getenv = [](const std::string&) { return std::string(); }, .real_home = HomeDir()},
                    logins::Decision{true, false, ""});
  // Builds a runner that starts nothing and returns a fixed result, checking on the way that the
  // arguments are the expected three.
  auto fixed = [](std::string out, Status status = Status()) {
    return [out, status](const Context&, const std::string&, const EnvList&,
                         const std::vector<std::string>& args) {
      EXPECT_EQ(args, (std::vector<std::string>{"auth", "status", "--json"}));
      return RunOut{out, status};
    };
  };
  auto in = AuthStatus(Context::Background(), &gate, "", EnvList{"HOME=" + HomeDir()},
                       fixed(R"({"loggedIn":true,"subscriptionType":"max"})"));
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->signed_in);
  EXPECT_EQ(in->subscription, "max");
  // No output, a signed-out answer, a failed run and text that is not JSON all read as signed out,
  // and none of them is an error.
  for (const auto& run : {fixed(""), fixed(R"({"loggedIn":false})"),
                          fixed("", Status(Fail(Error("exit status 1")))), fixed("oops", OkStatus())}) {
    auto s = AuthStatus(Context::Background(), &gate, "", EnvList{"HOME=" + HomeDir()}, run);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->signed_in);
  }
  logins::Gate closed({.getenv = [](const std::string&) { return std::string(); }}, logins::Decision{});
  // A default decision refuses. The runner would have given readable JSON, so the error can come
  // only from the gate.
  EXPECT_FALSE(AuthStatus(Context::Background(), &closed, "", std::nullopt, fixed("{}")));
}

TEST(AuthStatus, TheRealClaudeOfflineIsNotSignedIn) {
  const std::string program = testing::NodeModules() + "/@anthropic-ai/claude-code/bin/claude.exe";
  // Skips when the program is absent or not executable, so the suite still runs on machines
  // without the package.
  if (::access(program.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "@anthropic-ai/claude-code is not installed (make npm could not fetch it)";
  }
  logins::Gate gate({.getenv = [](const std::string&) { return std::string(); }, .real_home = HomeDir()},
                    logins::Decision{true, false, ""});
  std::string printed;
  // Adapts the real process runner to RunFunc and keeps a copy of the output, because AuthStatus
  // returns only what it made of it.
  RunFunc run = [&printed](const Context& ctx, const std::string& prog, const EnvList& env,
                           const std::vector<std::string>& args) -> RunOut {
    ProcessOptions o;
    o.argv = {prog};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.pipe_stdout = true;
    auto r = varnel::Run(ctx, std::move(o));
    if (!r) return {"", Status(Fail(r.error()))};
    printed = r->out;
    Status st = OkStatus();
    // A non-zero exit goes into the status while the output is still returned, as AuthStatus
    // judges by the output alone.
    if (!r->status.Ok()) st = Fail(Error(r->status.String()));
    return {r->out, st};
  };
  // A new, empty configuration folder holds no account file, so a login of the person running the
  // tests is not picked up from there.
  const std::string cfg = testing::MakeTempDir("realcfg");
  // A real program may start slowly, but a hanging one must not hold the suite for more than a
  // minute.
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(60)));
  auto s = AuthStatus(ctx, &gate, program,
                      EnvWith(Environ(), {"CLAUDE_CONFIG_DIR=" + cfg, "DISABLE_AUTOUPDATER=1",
                                          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"}),
                      run);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->signed_in);
  EXPECT_EQ(s->subscription, "");
  // It did answer, in the form read: signed out, not unreadable.
  auto answer = ParseJson(printed);
  ASSERT_TRUE(answer && answer->is_object()) << printed;
  // AuthStatus also gives signed out for output it cannot read, so the field itself is checked in
  // what was printed.
  EXPECT_EQ(answer->as_object().at("loggedIn"), false);
}

}  // namespace
}  // namespace varnel::agent::claude
