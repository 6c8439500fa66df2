/*
 * Tests the plan limits at three depths: the store choice alone, the handlers called directly, and
 * a whole runner connected to a fake hub. The last uses a fixture that writes shell scripts and
 * scenario files into a scratch folder, starts the runner on its own thread, and talks to it
 * through hub frames. Expected readings are compared as short text lines, so one list serves the
 * pass, the full answer and the single-login answers.
 */
#include "internal/accounts/plan_limits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/accounts/fakes_test.h"
#include "internal/base/json.h"
#include "internal/limits/usage_source.h"
#include "internal/runner/runner.h"
#include "testing/fakecliproxy/fakecliproxy.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

TEST(LimitStore, AFolderThatCannotBeMadeFallsBackToMemory) {
  const std::string root = testing::MakeTempDir("share");
  // A regular file stands where a parent folder would be needed, so creating `file/limits` fails
  // whatever the user's permissions are.
  testing::WriteFile(root + "/file", "x");
  LimitsParts o;
  o.Log = Logger::Memory();
  o.Now = &RealClock();
  o.LimitsShare = root + "/file/limits";
  std::shared_ptr<limits::Store> store = limitStore(o);
  ASSERT_TRUE(store);
  bool warned = false;
  for (const std::string& line : o.Log->Lines()) {
    warned |= line.find("runner: the limits folder could not be made; readings are not shared") !=
              std::string::npos;
  }
  EXPECT_TRUE(warned);
  // A non-null store is not enough: the fallback must also take an update without error.
  EXPECT_TRUE(store->With(Context::Background(), "k", [](limits::Entry&) {}));

  // Neither `shared` nor `limits` exists yet, so this also shows that missing parent folders are
  // created. The entry for key "k" then lands in k.json.
  o.LimitsShare = root + "/shared/limits";
  store = limitStore(o);
  ASSERT_TRUE(store->With(Context::Background(), "k", [](limits::Entry& e) { e.email = "a@b"; }));
  EXPECT_NE(testing::ReadFile(root + "/shared/limits/k.json").find("a@b"), std::string::npos);
}

TEST(PlanLimitHandlers, AnswerTheThreeKinds) {
  testing::FakeCliProxy server;
  server.add({.provider = "claude", .id = "a.json", .body = R"({"five_hour":{"utilization":20}})"});
  LimitsParts o;
  o.Log = Logger::Memory();
  o.Now = &RealClock();
  // With limits off, limits_read must answer kLimitsOff, yet usage_source must still work, because
  // its handler does not go through the service.
  o.NoLimits = true;
  o.Home = testing::MakeTempDir("home");
  Handlers h = planLimitHandlers(planLimits(o, nullptr), o.Now);
  Frame f;
  link::Request req;
  req.kind = "limits_read";
  EXPECT_EQ(h["limits_read"](Context::Background(), Ask{.frame = f, .req = req, .folder = ""}).error,
            limits::kLimitsOff);
  req.kind = "usage_source";
  // Doubled braces are fmt's escape for literal ones, so the text becomes
  // {"url":"...","key":"..."} with the fake server's values filled in.
  req.usage_source = RawJson{fmt::format(R"({{"url":"{}","key":"{}"}})", server.url(), server.key)};
  Response r = h["usage_source"](Context::Background(), Ask{.frame = f, .req = req, .folder = ""});
  ASSERT_EQ(r.error, "");
  Result<limits::UsageSourceReading> got = DecodeJson<limits::UsageSourceReading>(r.data.text);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->accounts.size(), 1u);
  EXPECT_EQ(got->accounts[0].limits.at(0).percent, 20);
}

// A desktop runner on the fake hub whose `claude` and `codex` are the
// stand-ins of testing/: Claude Code answering its plan exchange, Codex's
// app-server answering its account, its windows and a spent reset.
struct LimitsOnTheHub {
  std::unique_ptr<testing::FakeHub> hub = testing::FakeHub::Start();
  // Symbolic links in the temporary path are resolved first, because home, bin and share are built
  // from root. Members are initialised in declaration order, so root must stay above them.
  std::string root = std::filesystem::canonical(testing::MakeTempDir("limits")).string();
  std::string home = root + "/home";
  std::string bin = root + "/bin";
  std::string share = root + "/share";
  std::unique_ptr<Runner> r;
  std::optional<ScopedContext> ctx;
  std::thread run;

  LimitsOnTheHub() {
    script(bin + "/claude",
           "case \"$1\" in --version) echo '2.1.3 (Claude Code)';; auth) echo '{\"loggedIn\":true}';;\n"
           "  *) exec '" FAKECLAUDE "' \"$@\";; esac\n");
    script(bin + "/codex",
           "case \"$1\" in --version) echo 'codex-cli 0.46.0';; login) exit 0;;\n"
           "  *) exec '" FAKECODEX "' \"$@\";; esac\n");
    const std::string account = R"({"oauthAccount":{"emailAddress":"ann@example.com"}})";
    // The default login, in the folder the environment names (a login of
    // the keychain's default folder is not read under a scratch home), and
    // a second one beside it.
    std::filesystem::create_directories(home + "/.claude");
    testing::WriteFile(home + "/.claude/.claude.json", account);
    touch(home + "/.claude-work/settings.json");
    testing::WriteFile(home + "/.claude-work/.claude.json",
                       R"({"oauthAccount":{"emailAddress":"bea@example.com"}})");
    // Builds one control response and encodes it as a JSON string, quotes escaped, so that it can
    // be an element of a "print" array in the scenario. The request_id must match the request
    // being answered.
    auto reply = [](const std::string& id, const std::string& rest) {
      return WriteJson(boost::json::value(R"({"type":"control_response","response":{"request_id":")" + id +
                                          "\"," + rest + "}}"));
    };
    // Both Claude logins run against this one scenario, so both read 42 percent; they are told
    // apart by the email in each login's .claude.json.
    testing::WriteFile(
        root + "/claude.json",
        R"({"steps":[{"when":"initialize-plan","print":[)" +
            reply("initialize-plan", R"("subtype":"success")") + R"(]},{"when":"get_usage-plan","print":[)" +
            reply(
                "get_usage-plan",
                R"("subtype":"success","response":{"rate_limits":{"limits":[{"kind":"five_hour","percent":42}]}})") +
            "]}]}");
    // A window of 300 minutes is 5 hours, so this one is expected back as five_hour=12. The one
    // available reset credit is what should make the reading resettable.
    testing::WriteFile(
        root + "/codex.json",
        R"({"on": {"account/read": [{"result": {"account": {"type": "chatgpt", "email": "cody@example.com", "planType": "plus"}}}],
                   "account/rateLimits/read": [{"result": {"rateLimits": {"primary": {"usedPercent": 12, "windowDurationMins": 300}},
                                                           "rateLimitResetCredits": {"availableCount": 1}}}],
                   "account/rateLimitResetCredit/consume": [{"result": {"outcome": "reset"}}]}})");
    Options o;
    o.HubURL = hub->URL();
    o.Token = "machine-token";
    o.UserID = "user-1";
    o.Name = "Test Mac";
    o.Log = Logger::Memory();
    o.Home = home;
    // The scratch bin folder comes first in PATH, so the scripts are found before any installed
    // `claude` or `codex`.
    o.Env = {"HOME=" + home, "PATH=" + bin + ":/usr/bin:/bin", "CLAUDE_CONFIG_DIR=" + home + "/.claude",
             "FAKECLAUDE_SCENARIO=" + root + "/claude.json", "FAKECODEX_SCENARIO=" + root + "/codex.json"};
    o.Logins = std::make_shared<logins::Gate>(logins::Config{.real_home = "/nonexistent-real-home"},
                                              logins::Decision{true, false, ""});
    // Banked resets are not this test's: their client is refused at once.
    auto api = std::make_shared<agent::claude::PlanAPI>();
    api->Token = [](const Context&, const agent::claude::Login&) -> Result<std::string> {
      return Fail(kErrResetsOnDevice);
    };
    o.ClaudeAPI = std::move(api);
    o.ReadLimits = true;
    o.LimitsShare = share;
    // The first loop pass comes after a second; later ones find nothing due.
    o.LimitsEvery = seconds(1);
    o.Commands = [](Host&, const Context&, const Frame&) {};
    r = Runner::New(std::move(o));
    // The context must exist before the thread starts, since the thread dereferences it at once.
    ctx.emplace(WithCancel(Context::Background()));
    run = std::thread([this] { (void)r->Run(*ctx); });
  }
  ~LimitsOnTheHub() {
    // Cancelling comes before joining, or the join would wait on a Run that was never told to
    // stop. The join in turn must happen before the members go, as destroying a joinable
    // std::thread terminates the process.
    ctx->Cancel();
    run.join();
  }

  // The answer to one request frame.
  Response ask(const std::string& id, const std::string& data) {
    // EXPECT is used because gtest's ASSERT macros return void and cannot appear in a function
    // that returns a Response.
    EXPECT_TRUE(hub->SendFrame("request", "", data, id));
    std::string got;
    // The predicate looks through the frames collected so far, so an answer that came before the
    // wait is still found. Matching is by id, so each call on one hub needs a fresh id.
    EXPECT_TRUE(hub->WaitFrames([&](const std::vector<testing::HubFrame>& all) {
      for (const testing::HubFrame& f : all)
        if (f.type == "response" && f.id == id) got = f.data;
      return !got.empty();
    }));
    // An answer that cannot be decoded becomes a Response with an error, so the caller's check on
    // `error` fails and prints the raw text.
    return DecodeJson<Response>(got).value_or(Response{.error = "undecodable: " + got});
  }
};

std::vector<std::string> shown(const std::vector<limits::LimitReading>& readings) {
  std::vector<std::string> out;
  for (const auto& r : readings) {
    std::string s = r.provider + "/" + r.account + " " + r.email;
    for (const auto& l : r.limits) s += fmt::format(" {}={}", l.kind, l.percent);
    if (!r.error.empty()) s += " error: " + r.error;
    out.push_back(s);
  }
  return out;
}

TEST(PlanLimitsOnTheHub, APassReadsEachClaudeLoginAndTheDefaultCodexLoginAndRequestsAreAnswered) {
  LimitsOnTheHub t;
  ASSERT_TRUE(t.hub->WaitFrame("limits"));
  Result<limits::Limits> pass = DecodeJson<limits::Limits>(t.hub->FramesOfType("limits")[0].data);
  ASSERT_TRUE(pass);
  // The order is part of the check. The default Codex login has an empty account name, hence
  // "codex/" followed by a space.
  const std::vector<std::string> want = {"claude/.claude ann@example.com five_hour=42",
                                         "claude/.claude-work bea@example.com five_hour=42",
                                         "codex/ cody@example.com five_hour=12"};
  EXPECT_EQ(shown(pass->readings), want);
  EXPECT_EQ(pass->readings[0].resets_note, "Banked resets are read by the Varnel app on the device.");
  EXPECT_TRUE(pass->readings[2].resettable);
  // One record per login in the shared folder.
  std::vector<std::string> records;
  for (const auto& e : std::filesystem::directory_iterator(t.share)) {
    // Six characters are enough to tell the providers apart: "claude" is the whole word, and
    // "codex-" includes the dash after the name.
    if (e.path().extension() == ".json") records.push_back(e.path().filename().string().substr(0, 6));
  }
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::string>{"claude", "claude", "codex-"}));

  // Asked for all: the readings of a pass.
  Response all = t.ask("r1", R"({"kind":"limits_read"})");
  ASSERT_EQ(all.error, "");
  Result<limits::Limits> got = DecodeJson<limits::Limits>(all.data.text);
  ASSERT_TRUE(got);
  EXPECT_EQ(shown(got->readings), want);

  // Asked for one: that login alone, in the answer and in a frame of its own.
  Response one = t.ask("r2", R"({"kind":"limits_read","limits":{"provider":"codex"}})");
  ASSERT_EQ(one.error, "");
  got = DecodeJson<limits::Limits>(one.data.text);
  ASSERT_TRUE(got);
  EXPECT_EQ(shown(got->readings), std::vector<std::string>{want[2]});
  ASSERT_TRUE(t.hub->WaitFrames([&](const std::vector<testing::HubFrame>& frames_now) {
    for (const auto& f : frames_now) {
      if (f.type != "limits") continue;
      auto l = DecodeJson<limits::Limits>(f.data);
      // Frames from a pass carry three readings, so a size of one picks out the frame sent for
      // this single request.
      if (l && l->readings.size() == 1 && l->readings[0].provider == "codex") return true;
    }
    return false;
  }));

  // A reset is spent through Codex's app-server and the login read again.
  Response reset = t.ask("r3", R"({"kind":"limits_reset","reset":{"provider":"codex","key":"k-1"}})");
  ASSERT_EQ(reset.error, "");
  Result<limits::LimitsResetDone> done = DecodeJson<limits::LimitsResetDone>(reset.data.text);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, "reset");
  ASSERT_TRUE(done->reading);
  EXPECT_EQ(shown({*done->reading}), std::vector<std::string>{want[2]});
  // Compared with the accepted request above, only the id and the key differ, so the refusal comes
  // from the dot in "a.b".
  EXPECT_EQ(t.ask("r4", R"({"kind":"limits_reset","reset":{"provider":"codex","key":"a.b"}})").error,
            "The reset could not be read.");
}

}  // namespace
}  // namespace varnel::runner
