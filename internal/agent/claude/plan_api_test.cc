// The plan web API against a loopback HTTPS stand-in (testing/fakeplanapi),
// with tokens from the keychain stand-in through the logins gate.
#include "internal/agent/claude/plan_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/logins/gate.h"
#include "internal/net/http.h"
#include "internal/net/peer_test.h"
#include "testing/support.h"

namespace varnel::agent::claude {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const WallTime kNow = WallTime(seconds(1'800'000'000));  // 2027-01-15T08:00:00Z

// Formats `t` with strftime in UTC.
std::string httpDate(WallTime t, const char* form) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, form, &tm);
  return buf;
}

TEST(PlanAPI, RetryAfterInSecondsAndTheThreeDateForms) {
  const WallTime later = kNow + seconds(120), earlier = kNow - seconds(120);
  struct Case {
    std::string value;
    Duration want;
  } cases[] = {
      {"120", seconds(120)},
      {" 7 ", seconds(7)},
      {"0", Duration::zero()},
      {"-5", Duration::zero()},
      {"soon", Duration::zero()},
      {"", Duration::zero()},
      {httpDate(later, "%a, %d %b %Y %H:%M:%S GMT"), seconds(120)},
      {httpDate(later, "%A, %d-%b-%y %H:%M:%S GMT"), seconds(120)},
      {httpDate(later, "%a %b %e %H:%M:%S %Y"), seconds(120)},
      {httpDate(earlier, "%a, %d %b %Y %H:%M:%S GMT"), Duration::zero()},
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfterOf(c.value, kNow), c.want) << "\"" << c.value << "\"";
}

TEST(PlanAPI, GrantsOfTheUsageAnswer) {
  const std::string tomorrow = "2027-01-16T08:00:00Z";
  // Not eligible, or nothing: no credits.
  EXPECT_FALSE(grantsOf("", kNow).Credits);
  EXPECT_FALSE(grantsOf(R"({"eligible":false,"grants":[{"id":"a","resets_left":3,"usable_now":true}]})", kNow)
                   .Credits);
  // Eligible, but the next grant is not a usable one.
  Grants none = grantsOf(
      R"({"eligible":true,"next_grant_id":"gone","grants":[{"id":"a","resets_left":3,"usable_now":true}]})",
      kNow);
  ASSERT_TRUE(none.Credits);
  EXPECT_EQ(none.Credits->available, 0);
  EXPECT_EQ(none.Next, "");
  // Two usable grants; paused, unusable, ended and badly named ones are
  // left out.
  Grants g = grantsOf(R"({"eligible":true,"next_grant_id":"g-2","grants":[
      {"id":"g-1","resets_left":2,"usable_now":true},
      {"id":"g-2","resets_left":3,"usable_now":true,"ends_at":"2027-01-16T09:00:00+01:00"},
      {"id":"g-3","resets_left":4,"usable_now":true,"paused":true},
      {"id":"g-4","resets_left":4,"usable_now":false},
      {"id":"g-5","resets_left":4,"usable_now":true,"ends_at":"2027-01-15T07:59:00Z"},
      {"id":"G-6","resets_left":4,"usable_now":true}]})",
                      kNow);
  ASSERT_TRUE(g.Credits);
  EXPECT_EQ(g.Credits->available, 5);
  EXPECT_EQ(g.Next, "g-2");
  EXPECT_EQ(g.Credits->next_expires_at, tomorrow);
}

TEST(PlanAPI, TokenOfTheKeychainSecret) {
  const auto ms = [](WallTime t) {
    return std::to_string(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count());
  };
  EXPECT_EQ(*tokenOf(R"( {"claudeAiOauth":{"accessToken":" tok ","expiresAt":0}} )", kNow), "tok");
  EXPECT_EQ(
      *tokenOf(R"({"claudeAiOauth":{"accessToken":"tok","expiresAt":)" + ms(kNow + hours(1)) + "}}", kNow),
      "tok");
  auto soon =
      tokenOf(R"({"claudeAiOauth":{"accessToken":"tok","expiresAt":)" + ms(kNow + seconds(30)) + "}}", kNow);
  ASSERT_FALSE(soon);
  EXPECT_TRUE(Is(soon.error(), kErrNeedsRefresh));
  for (const char* bad : {"", "not json", R"({"claudeAiOauth":{"accessToken":"  "}})", R"({"other":1})"}) {
    auto t = tokenOf(bad, kNow);
    ASSERT_FALSE(t) << bad;
    EXPECT_TRUE(Is(t.error(), kErrLoginUnreadable)) << bad;
  }
}

// The stand-in server, its script and what it recorded.
class FakePlanAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!net::testpeer::HaveNode()) GTEST_SKIP() << "node is not installed, so the HTTPS stand-in cannot run";
    cert_ = net::testpeer::MakeTestCert("DNS:localhost");
    if (cert_.cert.empty()) GTEST_SKIP() << "the openssl tool could not make a certificate";
    dir_ = testing::MakeTempDir("planapi");
    script_ = dir_ + "/script.json";
    record_ = dir_ + "/record.jsonl";
    testing::WriteFile(record_, "");
    ProcessOptions o;
    o.argv = {"node",     testing::SourceDir() + "/testing/fakeplanapi/plan_api.js",
              cert_.cert, cert_.key,
              script_,    record_};
    o.pipe_stdout = true;
    auto p = Process::Start(Context::Background(), std::move(o));
    ASSERT_TRUE(p) << p.error().message();
    server_ = std::move(*p);
    std::string line;
    char c;
    while (::read(server_->StdoutFd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    ASSERT_TRUE(line.starts_with("PORT ")) << line << server_->ErrorTail();
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_cert_ = old;
    setenv("SSL_CERT_FILE", cert_.cert.c_str(), 1);

    api_.Base = "https://localhost:" + line.substr(5);
    api_.clock = &clock_;
    api_.Token = [this](const Context&, const Login&) -> Result<std::string> { return std::string(kToken); };

    login_ = LoginOf(EnvList{"HOME=" + dir_, "USER=someone"}, dir_ + "/config");
    fs::create_directories(dir_ + "/config");
    testing::WriteFile(dir_ + "/config/.claude.json", R"({"oauthAccount":{"organizationUuid":" org/1 "}})");
  }
  void TearDown() override {
    if (old_cert_) {
      setenv("SSL_CERT_FILE", old_cert_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }
  void answer(const std::string& route, int status, const std::string& body = "",
              const std::map<std::string, std::string>& headers = {}) {
    boost::json::object h;
    for (const auto& [k, v] : headers) h[k] = v;
    boost::json::object script{
        {route, boost::json::object{{"status", status}, {"headers", h}, {"body", body}}}};
    testing::WriteFile(script_, WriteJson(script));
  }
  std::vector<boost::json::object> requests() {
    std::vector<boost::json::object> out;
    std::string text = testing::ReadFile(record_);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(ParseJson(text.substr(at, nl - at))->as_object());
    }
    return out;
  }

  static constexpr std::string_view kToken = "sk-ant-oat01-very-secret";
  static constexpr const char* kUsage = "GET /api/oauth/usage";
  static constexpr const char* kReset = "POST /api/organizations/org%2F1/reset_rate_limits";
  net::testpeer::TestCert cert_;
  std::string dir_, script_, record_;
  std::optional<std::string> old_cert_;
  std::unique_ptr<Process> server_;
  FakeClock clock_;
  PlanAPI api_;
  Login login_;
};

TEST_F(FakePlanAPI, GrantsAnswersAndWhatIsSent) {
  answer(
      kUsage, 200,
      R"({"five_hour":{},"cedar_ember":{"eligible":true,"next_grant_id":"g1","grants":[{"id":"g1","resets_left":2,"usable_now":true}]}})");
  auto g = api_.ResetGrants(Context::Background(), login_);
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE(g->Credits);
  EXPECT_EQ(g->Credits->available, 2);
  EXPECT_EQ(g->Next, "g1");
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["url"].as_string(), "/api/oauth/usage?cedar_ember=1&skip_spend=1");
  const auto& h = sent[0]["headers"].as_object();
  EXPECT_EQ(h.at("authorization").as_string(), "Bearer " + std::string(kToken));
  EXPECT_EQ(h.at("anthropic-beta").as_string(), "oauth-2025-04-20");
  EXPECT_EQ(h.at("user-agent").as_string(), "claude-cli/2.1.332 (external, cli)");

  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {401, "", kErrSignInAgain.message()},
      {403, "", kErrSignInAgain.message()},
      {500, "", "Claude's usage could not be read just now (HTTP 500)."},
      {200, "not json", "Claude's usage could not be read just now."},
  };
  for (const auto& c : cases) {
    answer(kUsage, c.status, c.body);
    auto r = api_.ResetGrants(Context::Background(), login_);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_THAT(r.error().message(), Not(HasSubstr(std::string(kToken))));
  }
  answer(kUsage, 200, R"({"cedar_ember":{"eligible":false}})");
  auto off = api_.ResetGrants(Context::Background(), login_);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Credits);
}

TEST_F(FakePlanAPI, SlowDownWaitsAsTheAnswerSays) {
  // The fake clock stands still, so a date two minutes ahead is a wait of
  // exactly two minutes.
  const WallTime later = clock_.Wall() + seconds(120);
  const std::string forms[] = {"120", httpDate(later, "%a, %d %b %Y %H:%M:%S GMT"),
                               httpDate(later, "%A, %d-%b-%y %H:%M:%S GMT"),
                               httpDate(later, "%a %b %e %H:%M:%S %Y")};
  for (const std::string& form : forms) {
    answer(kUsage, 429, "", {{"Retry-After", form}});
    auto r = api_.ResetGrants(Context::Background(), login_);
    ASSERT_FALSE(r) << form;
    EXPECT_TRUE(Is(r.error(), kErrReadsSlowDown)) << form;
    EXPECT_EQ(r.error().message(), kErrReadsSlowDown.message());
    EXPECT_EQ(SlowDownWait(r.error()), seconds(120)) << form;
  }
  answer(kUsage, 429);
  auto bare = api_.ResetGrants(Context::Background(), login_);
  ASSERT_FALSE(bare);
  EXPECT_EQ(SlowDownWait(bare.error()), Duration::zero());
  EXPECT_EQ(SlowDownWait(kErrSignInAgain), std::nullopt);

  answer(kReset, 429, "", {{"Retry-After", forms[1]}});
  auto reset = api_.Reset(Context::Background(), login_, "g1", "req-1");
  ASSERT_FALSE(reset);
  EXPECT_TRUE(Is(reset.error(), kErrResetsSlowDown));
  EXPECT_EQ(SlowDownWait(reset.error()), seconds(120));
}

TEST_F(FakePlanAPI, ResetOutcomesAndRefusals) {
  // Ids that could change the request are refused before anything is sent.
  for (auto [grant, request] : std::vector<std::pair<std::string, std::string>>{
           {"G1", "req"}, {"g1/../x", "req"}, {"", "req"}, {"g1", "a b"}, {"g1", std::string(65, 'a')}}) {
    auto r = api_.Reset(Context::Background(), login_, grant, request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Claude returned a reset Varnel cannot read.");
  }
  EXPECT_TRUE(requests().empty());

  struct Case {
    int status;
    std::string body, outcome, error;
  } cases[] = {
      {200, R"({"result":"reset"})", "reset", ""},
      {200, R"({"result":"ineligible"})", "no_credit", ""},
      {200, R"({"result":"not_limited"})", "nothing_to_reset", ""},
      {200, R"({"result":"unavailable"})", "unconfirmed", ""},
      {200, R"({"result":"already_used"})", "already_redeemed", ""},
      {200, R"({"result":"cooldown"})", "", kErrCoolingDown.message()},
      {200, R"({"result":"surprise"})", "", kErrResetFailed.message()},
      {200, "<html>", "", kErrResetFailed.message()},
      {500, "", "", kErrResetFailed.message()},
      {401, "", "", kErrSignInAgain.message()},
  };
  for (const auto& c : cases) {
    answer(kReset, c.status, c.body);
    auto r = api_.Reset(Context::Background(), login_, "g1", "req-1");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(*r, c.outcome);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto sent = requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["url"].as_string(), "/api/organizations/org%2F1/reset_rate_limits");
  EXPECT_EQ(sent[0]["headers"].as_object().at("content-type").as_string(), "application/json");
  EXPECT_EQ(sent[0]["body"].as_string(), R"({"program":"cedar_ember","grant_id":"g1","request_id":"req-1"})");

  // Without an account file there is no organisation to spend for.
  fs::remove(dir_ + "/config/.claude.json");
  auto r = api_.Reset(Context::Background(), login_, "g1", "req-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrSignInAgain));
}

TEST_F(FakePlanAPI, TokenFromTheKeychainThroughTheGate) {
  // The keychain stand-in holds the login's OAuth record under the
  // service of its folder.
  const std::string items = dir_ + "/items";
  fs::create_directories(items + "/" + login_.KeychainService());
  testing::WriteFile(items + "/" + login_.KeychainService() + "/someone",
                     R"({"claudeAiOauth":{"accessToken":")" + std::string(kToken) + R"(","expiresAt":0}})");
  auto log = Logger::Memory();
  const std::string stub = testing::SourceDir() + "/testing/stubs/security";
  logins::Config c{.getenv = [](const std::string&) { return std::string(); },
                   .real_home = HomeDir(),
                   .log = log,
                   .security =
                       [stub, items](const Context& ctx, const std::vector<std::string>& args) {
                         ProcessOptions o;
                         o.argv = {stub};
                         o.argv.insert(o.argv.end(), args.begin(), args.end());
                         o.env = EnvWith(Environ(), {"VARNEL_SECURITY_DIR=" + items});
                         return varnel::Run(ctx, o);
                       }};
  api_.Gate = std::make_shared<logins::Gate>(c, logins::Decision{true, false, ""});
  api_.Token = nullptr;
  login_.Env.push_back("HOME=" + HomeDir());  // the real home here, so the gate confines nothing

  answer(
      kUsage, 200,
      R"({"cedar_ember":{"eligible":true,"next_grant_id":"g1","grants":[{"id":"g1","resets_left":1,"usable_now":true}]}})");
  auto g = api_.ResetGrants(Context::Background(), login_);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->Next, "g1");
  EXPECT_EQ(requests().back()["headers"].as_object().at("authorization").as_string(),
            "Bearer " + std::string(kToken));

  // A login whose item is missing cannot be read, and says so without
  // naming anything secret.
  Login other = LoginOf(EnvList{"HOME=" + HomeDir(), "USER=nobody"}, dir_ + "/config");
  auto missing = api_.ResetGrants(Context::Background(), other);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrLoginUnreadable));

  // A closed gate refuses with its own sentence and reads nothing.
  PlanAPI closed = api_;
  closed.Gate = std::make_shared<logins::Gate>(c, logins::Decision{false, false, "closed"});
  auto refused = closed.Reset(Context::Background(), login_, "g1", "req-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), logins::kErrClosed));

  // Whatever the callers log of these answers, the token is not in it.
  for (const Error* e : {&missing.error(), &refused.error()}) log->Warn("claude: resets", {{"err", *e}});
  for (const auto& line : log->Lines()) EXPECT_THAT(line, Not(HasSubstr(std::string(kToken))));
}

}  // namespace
}  // namespace varnel::agent::claude
