// Plan reads and resets through one-off runs of the stand-in app-server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/agent/codex/codex.h"
#include "internal/agent/codex/fake_test.h"
#include "internal/base/file.h"
#include "testing/support.h"

namespace varnel::agent::codex {
namespace {

using ::testing::HasSubstr;

// HOME has to be set in the test's environment: getenv gives null for a missing variable, and a
// std::string cannot be built from null.
std::string home() { return std::string(std::getenv("HOME")) + "/.codex"; }

// The gate is a function-local static, built on the first call and alive until the program ends,
// so the tests can hand its address to ReadPlan and Reset without owning it. The leading true in
// the Decision is what sets it apart from closedGate.
const logins::Gate& openGate() {
  static const logins::Gate g(logins::Config{.real_home = "/nonexistent-real-home"},
                              logins::Decision{true, false, ""});
  return g;
}

const logins::Gate& closedGate() {
  static const logins::Gate g(logins::Config{.real_home = "/nonexistent-real-home"},
                              logins::Decision{false, false, "a test build"});
  return g;
}

// The two arguments go in at different depths. The account is wrapped as a result, while limits is
// the whole answer object, so a case can give either {"result": ...} or {"error": ...}. Passing
// "{}" scripts an answer with neither.
std::string server(std::string_view account, std::string_view limits) {
  return R"({"on": {"account/read": [{"result": )" + std::string(account) +
         R"(}], "account/rateLimits/read": [)" + std::string(limits) + "]}}";
}

constexpr std::string_view kSignedIn =
    R"({"account": {"type": "chatgpt", "email": "  Ada@Example.COM ", "planType": "plus"}})";

// Reading stops at the first thing that is not a number, and a file that cannot be opened gives an
// empty list. A caller therefore has to check the count, or a loop over the result could pass
// without testing a process.
std::vector<pid_t> pids(const std::string& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

TEST(ReadPlan, WindowsCreditsAndTheSignedInAddress) {
  FakeServer fake(
      server(kSignedIn,
             R"({"result": {"rateLimits": {"primary": {"usedPercent": 90, "windowDurationMins": 300}},
                             "rateLimitsByLimitId": {"codex": {"primary": {"usedPercent": 12, "windowDurationMins": 300},
                                                               "secondary": {"usedPercent": 30, "windowDurationMins": 10080, "resetsAt": 1800604800}},
                                                     "other": 7},
                             "rateLimitResetCredits": {"availableCount": 2, "credits": [{"expiresAt": 1850000000, "status": "available"}]}}})"));
  // The top-level primary window says 90 percent and the one under "codex" says 12. Getting 12
  // below shows that the entry for "codex" wins, and that the neighbouring "other", a bare number
  // instead of an object, does not spoil the read.
  PlanRead got = ReadPlan(Context::Background(), &openGate(), FAKECODEX, home(), fake.env());
  ASSERT_FALSE(got.err) << got.err->message();
  EXPECT_EQ(got.email, "ada@example.com");
  ASSERT_EQ(got.limits.size(), 2u);
  // The kind follows from the window's length: 300 minutes is 5 hours, and 10080 minutes is 7 × 24
  // × 60, so seven days. The first window has no resetsAt, so its resets_at stays empty.
  EXPECT_EQ(got.limits[0], (UsageLimit{.kind = "five_hour", .percent = 12, .active = true}));
  EXPECT_EQ(
      got.limits[1],
      (UsageLimit{.kind = "seven_day", .percent = 30, .resets_at = "2027-01-22T08:00:00Z", .active = true}));
  ASSERT_TRUE(got.extras && got.extras->reset_credits);
  EXPECT_EQ(*got.extras->reset_credits, (ResetCredits{2, "2028-08-16T00:53:20Z"}));
  // The ids pin the order of the requests, account first and limits second. The exact strings also
  // pin that account/read carries empty params while account/rateLimits/read has no params member.
  EXPECT_EQ(fake.sent("account/read"), R"({"id":2,"method":"account/read","params":{}})");
  EXPECT_EQ(fake.sent("rateLimits"), R"({"id":3,"method":"account/rateLimits/read"})");
  // The line breaks on both sides make this match a whole line, so a variable whose name merely
  // ends in CODEX_HOME, or a longer path, would not pass.
  EXPECT_THAT(testing::ReadFile(fake.record + "/env.txt"), HasSubstr("\nCODEX_HOME=" + home() + "\n"));
}

TEST(ReadPlan, AnswersThatEndTheRead) {
  struct Case {
    const char* name;
    std::string account, limits;
    std::string error;  // the person's sentence; "" for none
    // Nullopt and ResetCredits{} are different results: the first means that no credits were
    // reported, the second that they were reported and none is left.
    std::optional<ResetCredits> credits;
    // Rows that end in an error keep the 0, which checks that no windows come back with the error.
    // In the last row the codex entry is empty, so the two top-level windows count, giving 2,
    // though neither states its length.
    size_t windows = 0;
  } cases[] = {
      {"no account", R"({"account": null, "requiresOpenaiAuth": true})", "{}",
       "Codex is not signed in on this device."},
      {"an API key", R"({"account": {"type": "apiKey"}})", "{}",
       "Codex is signed in with an API key here: it has no plan limits."},
      {"refused limits", std::string(kSignedIn), R"({"error": {"code": -32600, "message": "auth required"}})",
       "Codex did not answer the usage request."},
      {"no window at all", std::string(kSignedIn), R"({"result": {"rateLimits": {}}})",
       "Codex did not answer the usage request."},
      {"null credits give no extras", std::string(kSignedIn),
       R"({"result": {"rateLimits": {"primary": {"usedPercent": 1}}, "rateLimitResetCredits": null}})", "",
       std::nullopt, 1},
      {"no credit left is still reported", std::string(kSignedIn),
       R"({"result": {"rateLimits": {"primary": {"usedPercent": 1}}, "rateLimitResetCredits": {"availableCount": 0}}})",
       "", ResetCredits{}, 1},
      {"a codex entry without windows leaves the top level in use", std::string(kSignedIn),
       R"({"result": {"rateLimits": {"primary": {"usedPercent": 5}, "secondary": {"usedPercent": 6}}, "rateLimitsByLimitId": {"codex": {}}}})",
       "", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row keeps one row's script and record out of the next.
    FakeServer fake(server(c.account, c.limits));
    PlanRead got = ReadPlan(Context::Background(), &openGate(), FAKECODEX, home(), fake.env());
    EXPECT_EQ(PlanError(got.err), c.error);
    EXPECT_EQ(got.limits.size(), c.windows);
    // Missing extras and extras without credits both become nullopt here, so a row needs to state
    // only the credits it expects.
    EXPECT_EQ(got.extras ? got.extras->reset_credits : std::nullopt, c.credits);
  }
}

TEST(ReadPlan, FailuresBeforeAndAroundTheServer) {
  FakeServer fake(server(kSignedIn, "{}"));
  PlanRead closed = ReadPlan(Context::Background(), &closedGate(), FAKECODEX, home(), fake.env());
  ASSERT_TRUE(closed.err);
  EXPECT_TRUE(Is(*closed.err, logins::kErrClosed));
  // A closed gate's own message reaches the person unchanged, whereas the unknown error at the end
  // of this test is replaced by a general sentence.
  EXPECT_EQ(PlanError(closed.err), closed.err->message());
  EXPECT_EQ(testing::ReadFile(fake.record + "/pids"), "");  // nothing ran

  PlanRead missing = ReadPlan(Context::Background(), &openGate(), "/nonexistent/codex", home(), fake.env());
  EXPECT_EQ(PlanError(missing.err), "Codex is not installed on this device.");
  // With no binary named, the program has to be found through PATH, and the one directory in it
  // does not exist. The sentence is the same as for a named path that is missing.
  PlanRead unnamed = ReadPlan(Context::Background(), &openGate(), "", home(), EnvList{"PATH=/nonexistent"});
  EXPECT_EQ(PlanError(unnamed.err), "Codex is not installed on this device.");

  // This server stays silent on the first request of the handshake, so the read can end only by
  // its time limit.
  FakeServer mute(R"({"on": {"initialize": [{"silent": true}]}})");
  FakeClock clock;
  PlanRead late;
  std::thread t([&] {
    late = ReadPlan(Context::Background(), &openGate(), FAKECODEX, home(), mute.env(), {.clock = &clock});
  });
  // The read has to be waiting on the fake clock before the clock moves. Were it advanced earlier,
  // the limit would be counted from the later time and the read would not end.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(kPlanLimit);
  // Joining comes before late is read, because the other thread writes it.
  t.join();
  ASSERT_TRUE(late.err);
  EXPECT_EQ(PlanError(late.err), "Codex did not answer in 25s.");
  EXPECT_EQ(PlanError(std::nullopt), "");
  EXPECT_EQ(PlanError(Error("codex: something else")), "Codex did not answer the usage request.");
}

TEST(Reset, OutcomesAndRefusals) {
  FakeServer nokey(server(kSignedIn, "{}"));
  // An empty key is refused before a process starts, which the empty pids record confirms.
  auto empty = Reset(Context::Background(), &openGate(), FAKECODEX, home(), nokey.env(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "codex: a reset needs a key");
  EXPECT_EQ(testing::ReadFile(nokey.record + "/pids"), "");

  struct Case {
    const char* answer;
    // An outcome the code does not know, including an empty one, is a success that reads
    // "unconfirmed". An outcome of the wrong type, such as the number 3, is an error like a
    // refusal.
    std::string want;  // the outcome, or the person's sentence
  } cases[] = {
      {R"({"result": {"outcome": "reset"}})", "reset"},
      {R"({"result": {"outcome": "noCredit"}})", "no_credit"},
      {R"({"result": {"outcome": "nothingToReset"}})", "nothing_to_reset"},
      {R"({"result": {"outcome": "alreadyRedeemed"}})", "already_redeemed"},
      {R"({"result": {"outcome": ""}})", "unconfirmed"},
      {R"({"result": {"outcome": "maybe"}})", "unconfirmed"},
      {R"({"error": {"code": 1, "message": "no"}})", "Codex could not spend the reset."},
      {R"({"result": {"outcome": 3}})", "Codex could not spend the reset."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeServer fake(R"({"on": {"account/read": [{"result": )" + std::string(kSignedIn) +
                    R"(}], "account/rateLimitResetCredit/consume": [)" + c.answer + "]}}");
    auto got = Reset(Context::Background(), &openGate(), FAKECODEX, home(), fake.env(), "key-1");
    EXPECT_EQ(got ? *got : PlanError(got.error()), c.want);
    // The key has to arrive unchanged, and id 3 shows that other requests went out before the
    // reset was spent.
    EXPECT_EQ(
        fake.sent("consume"),
        R"({"id":3,"method":"account/rateLimitResetCredit/consume","params":{"idempotencyKey":"key-1"}})");
  }
}

TEST(OneOff, FiftyReadsLeaveNoProcessBehind) {
  // Each server starts a helper in its own group, as Codex starts the
  // person's MCP servers.
  FakeServer fake(R"({"start": {"spawn": true}, "on": {"account/read": [{"result": {"account": null}}]}})");
  for (int i = 0; i < 50; ++i) {
    PlanRead got = ReadPlan(Context::Background(), &openGate(), FAKECODEX, home(), fake.env());
    // The null account makes these reads fail, so the test covers cleaning up after an error.
    ASSERT_TRUE(got.err);
    ASSERT_TRUE(Is(*got.err, kErrNotSignedIn));
  }
  const auto servers = pids(fake.record + "/pids");
  const auto helpers = pids(fake.record + "/spawned");
  // The exact counts come first because the loop below would pass on empty lists.
  ASSERT_EQ(servers.size(), 50u);
  ASSERT_EQ(helpers.size(), 50u);
  for (auto list : {servers, helpers}) {
    // A killed process can take a moment to disappear, so each pid is polled instead of checked
    // once.
    for (pid_t p : list) EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(p); })) << p;
  }
}

// A folder given by the caller wins. Otherwise the last CODEX_HOME counts, so /b beats /a, and an
// empty last one falls back to HOME instead of to the earlier /a. With an empty environment the
// home directory comes from HomeDir.
TEST(Place, TheLoginsCodexHome) {
  EXPECT_EQ(Place(EnvList{"CODEX_HOME=/a"}, "/given"), "/given");
  EXPECT_EQ(Place(EnvList{"CODEX_HOME=/a", "HOME=/h", "CODEX_HOME=/b"}, ""), "/b");
  EXPECT_EQ(Place(EnvList{"CODEX_HOME=/a", "HOME=/h", "CODEX_HOME="}, ""), "/h/.codex");
  EXPECT_EQ(Place(EnvList{}, ""), HomeDir() + "/.codex");
}

}  // namespace
}  // namespace varnel::agent::codex
