#include "internal/signin/flow.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "testing/support.h"

namespace varnel::signin {
namespace {

using namespace std::chrono_literals;

// A plan of the built-in table whose driver asks for a code and succeeds
// with it as the label; a code "fail" gives a failure text and "crash" an
// error of two lines.
Result<Plan> codePlan(const AuthStart& s) {
  std::vector<AuthMethod> methods = BuiltinMethods(s.provider);
  std::string method = s.method.empty() ? DefaultMethod(s.provider) : s.method;
  return Plan{
      methods, method, [](const Context& ctx, Flow& f) -> Result<std::string> {
        f.interact(AuthInteraction{.kind = "browser", .url = "https://claude.ai/x", .host = "claude.ai"});
        AuthInput in = TRY(f.wait(ctx));
        f.setPhase(kVerifying);
        if (in.code == "fail") return Fail(AuthFail("That code was not accepted."));
        if (in.code == "crash") return Fail(Error("exit status 3\nmore detail"));
        return in.code;
      }};
}

link::Request startReq(const std::string& provider, const std::string& account = "") {
  link::Request r;
  r.auth_start = RawJson{EncodeJson(AuthStart{.provider = provider, .account = account})};
  return r;
}

link::Request inputReq(const std::string& flow, const std::string& code) {
  link::Request r;
  r.auth_input = RawJson{EncodeJson(AuthInput{.flow = flow, .code = code})};
  return r;
}

link::Request flowReq(const std::string& flow) {
  link::Request r;
  r.auth_flow = flow;
  return r;
}

AuthFlow flowOf(const link::Response& r) {
  EXPECT_EQ(r.error, "");
  Result<AuthFlow> f = DecodeJson<AuthFlow>(r.data.text);
  EXPECT_TRUE(f) << r.data.text;
  return f ? *f : AuthFlow{};
}

struct Fixture {
  std::atomic<int> verified{0};
  std::atomic<int> logged{0};
  signin::Setup setup() {
    return signin::Setup{.plan = codePlan,
                         .verified = [this](const std::string&) { ++verified; },
                         .log = [this](const std::string&, const Error&) { ++logged; }};
  }
};

AuthFlow waitPhase(Table& t, const std::string& id, std::string_view phase) {
  AuthFlow f;
  EXPECT_TRUE(varnel::testing::WaitUntil([&] {
    f = flowOf(t.handle(Context::Background(), "auth_state", flowReq(id)));
    return f.phase == phase;
  })) << "phase "
      << f.phase;
  return f;
}

TEST(Flows, CodeTypedBackEndsTheFlowWithItsLabel) {
  Fixture fx;
  Table t(fx.setup());
  AuthFlow f = flowOf(t.handle(Context::Background(), "auth_start", startReq("claude")));
  EXPECT_EQ(f.flow.size(), 24u);
  EXPECT_EQ(f.flow.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(f.method, "claudeai");
  EXPECT_EQ(f.methods.size(), 3u);
  EXPECT_NE(f.expires_at, WallTime{});

  AuthFlow w = waitPhase(t, f.flow, kWaiting);
  ASSERT_TRUE(w.interaction);
  EXPECT_EQ(w.interaction->host, "claude.ai");

  AuthFlow done = flowOf(t.handle(Context::Background(), "auth_input", inputReq(f.flow, "Claude Max")));
  if (done.phase != kSucceeded) done = waitPhase(t, f.flow, kSucceeded);
  EXPECT_EQ(done.label, "Claude Max");
  EXPECT_FALSE(done.interaction);
  EXPECT_EQ(fx.verified, 1);
  // What was typed never shows in a snapshot.
  EXPECT_EQ(t.handle(Context::Background(), "auth_state", flowReq(f.flow)).data.text.find("code"),
            std::string::npos);
}

TEST(Flows, EndsSayWhatHappened) {
  struct Case {
    std::string code;
    std::string_view phase;
    std::string error;
    int logged;
  };
  for (const Case& c : {Case{"fail", kFailed, "That code was not accepted.", 0},
                        Case{"crash", kFailed, "The sign-in did not finish: exit status 3", 1}}) {
    Fixture fx;
    Table t(fx.setup());
    AuthFlow f = flowOf(t.handle(Context::Background(), "auth_start", startReq("claude")));
    waitPhase(t, f.flow, kWaiting);
    (void)t.handle(Context::Background(), "auth_input", inputReq(f.flow, c.code));  // read below
    AuthFlow end = waitPhase(t, f.flow, c.phase);
    EXPECT_EQ(end.error, c.error);
    EXPECT_FALSE(end.interaction);
    EXPECT_EQ(fx.logged, c.logged);
    EXPECT_EQ(fx.verified, 0);
  }
}

TEST(Flows, ANewerFlowOrACancelEndsTheOlderCancelled) {
  Fixture fx;
  Table t(fx.setup());
  AuthFlow a = flowOf(t.handle(Context::Background(), "auth_start", startReq("claude", "work")));
  AuthFlow other = flowOf(t.handle(Context::Background(), "auth_start", startReq("claude", "home")));
  AuthFlow b = flowOf(t.handle(Context::Background(), "auth_start", startReq("claude", "work")));
  AuthFlow ended = waitPhase(t, a.flow, kCancelled);
  EXPECT_EQ(ended.error, "");
  EXPECT_EQ(waitPhase(t, other.flow, kWaiting).phase, kWaiting);

  AuthFlow c = flowOf(t.handle(Context::Background(), "auth_cancel", flowReq(b.flow)));
  EXPECT_EQ(c.phase, kCancelled);
  // A cancel of an ended flow answers its last snapshot unchanged.
  AuthFlow again = flowOf(t.handle(Context::Background(), "auth_cancel", flowReq(b.flow)));
  EXPECT_EQ(again.phase, kCancelled);
}

TEST(Flows, RefusalsAndTheFullQueue) {
  Fixture fx;
  signin::Setup s = fx.setup();
  s.check = [](const AuthStart& st) -> Status {
    if (st.provider == "gemini" && !st.account.empty())
      return Fail(AuthFail("Gemini CLI has one login on a device."));
    return OkStatus();
  };
  std::shared_ptr<Latch> release = std::make_shared<Latch>();
  s.plan = [release](const AuthStart&) -> Result<Plan> {
    // A driver that reads no input until released.
    return Plan{{}, "", [release](const Context& ctx, Flow&) -> Result<std::string> {
                  TRY(release->Wait(ctx));
                  return std::string("ok");
                }};
  };
  s.input_wait = 0ms;
  Table t(s);
  const Context bg = Context::Background();
  EXPECT_EQ(t.handle(bg, "auth_start", link::Request{}).error, "Say which agent to sign in.");
  EXPECT_EQ(t.handle(bg, "auth_start", startReq("gemini", "x")).error,
            "Gemini CLI has one login on a device.");
  EXPECT_EQ(t.handle(bg, "auth_input", link::Request{}).error, "Give the sign-in what the person entered.");
  for (const char* kind : {"auth_state", "auth_cancel"})
    EXPECT_EQ(t.handle(bg, kind, flowReq("nope")).error,
              "That sign-in is not running any more. Start it again.");
  EXPECT_EQ(t.handle(bg, "auth_input", inputReq("nope", "x")).error,
            "That sign-in is not running any more. Start it again.");

  AuthFlow f = flowOf(t.handle(bg, "auth_start", startReq("acp:x")));
  EXPECT_TRUE(f.methods.empty());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.handle(bg, "auth_input", inputReq(f.flow, "c")).error, "");
  std::shared_ptr<Flow> flow = t.find(f.flow);
  ASSERT_TRUE(flow);
  EXPECT_FALSE(flow->put(AuthInput{}));  // four wait; the fifth was dropped
  release->Close();
  waitPhase(t, f.flow, kSucceeded);
}

TEST(Flows, TooLongAndSweptOnTheClock) {
  FakeClock clock;
  Fixture fx;
  signin::Setup s = fx.setup();
  s.clock = &clock;
  s.input_wait = 0ms;
  Table t(s);
  AuthFlow f = flowOf(t.handle(Context::Background(), "auth_start", startReq("claude")));
  waitPhase(t, f.flow, kWaiting);
  clock.Advance(300s);
  AuthFlow end = waitPhase(t, f.flow, kFailed);
  EXPECT_EQ(end.error, "The sign-in took too long. Start it again.");

  // Kept for 120 s after its end, then the next start of any agent sweeps it.
  clock.Advance(120s);
  (void)t.handle(Context::Background(), "auth_start", startReq("codex"));  // sweeps nothing yet
  EXPECT_TRUE(t.find(f.flow));
  clock.Advance(1s);
  (void)t.handle(Context::Background(), "auth_start", startReq("codex"));  // sweeps it
  EXPECT_EQ(t.handle(Context::Background(), "auth_state", flowReq(f.flow)).error,
            "That sign-in is not running any more. Start it again.");
}

TEST(Flows, MethodTables) {
  EXPECT_EQ(DefaultMethod("codex"), "chatgptDeviceCode");
  ASSERT_EQ(BuiltinMethods("codex").size(), 2u);
  EXPECT_EQ(BuiltinMethods("codex")[1], (AuthMethod{"apiKey", "API key", "credentials"}));
  EXPECT_EQ(BuiltinMethods("gemini")[0].kind, "credentials");
  EXPECT_TRUE(BuiltinMethods("acp:x").empty());
}

TEST(AuthURL, AcceptsOnlyHttpsLinksOfTheHosts) {
  const std::vector<std::string> hosts = {"claude.ai", "anthropic.com"};
  struct Case {
    std::string link;
    std::optional<std::string> host;
  };
  for (const Case& c : {
           Case{" https://claude.ai/oauth/authorize?x=1 ", "claude.ai"},
           Case{"https://Console.Anthropic.COM:8443/a", "console.anthropic.com"},
           Case{"http://claude.ai/oauth", std::nullopt},
           Case{"https://user@claude.ai/oauth", std::nullopt},
           Case{"https://evilclaude.ai/", std::nullopt},
           Case{"https://claude.ai.evil.com/", std::nullopt},
           Case{"not a link", std::nullopt},
           Case{"https:///path", std::nullopt},
       }) {
    EXPECT_EQ(AuthURL(c.link, hosts), c.host) << c.link;
  }
  EXPECT_EQ(AuthURL("https://any.example/x", {}), "any.example");
}

TEST(URLCatcher, RecordsLinksAndQuotesItsPath) {
  // A quote in the temporary folder's name neither breaks nor extends the
  // script's command.
  const std::string tmp = varnel::testing::MakeTempDir("it's") + "/a'b";
  std::filesystem::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  Result<std::unique_ptr<URLCatcher>> c = URLCatcher::New();
  setenv("TMPDIR", saved.c_str(), 1);
  ASSERT_TRUE(c) << c.error().message();
  const std::string dir = (*c)->dir();
  EXPECT_EQ(dir.rfind(tmp + "/varnel-signin-", 0), 0u) << dir;
  EXPECT_TRUE((*c)->urls().empty());
  const std::string script = (*c)->env().substr(std::string("BROWSER=").size());
  struct stat st {};
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* link : {"https://a.example/1", "https://b.example/2 "}) {
    Result<RunOutput> r = varnel::Run(Context::Background(), ProcessOptions{.argv = {script, link}});
    ASSERT_TRUE(r && r->status.Ok());
  }
  EXPECT_EQ((*c)->urls(), (std::vector<std::string>{"https://a.example/1", "https://b.example/2"}));
  (*c)->close();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace varnel::signin
