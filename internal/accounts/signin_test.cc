/*
 * Drives the sign-in handlers for agents with fixed methods, and runQuick alone, mostly against
 * small scripts that play the agents' programs. A base fixture builds the account book and calls
 * the handlers directly; the Claude and Codex fixtures add a fake program, found because its
 * folder comes first on PATH. A flow runs on by itself between requests, so a test sends
 * "auth_start", polls "auth_state" until the flow waits, answers or cancels it, and polls again
 * for the end. The files the scripts write show what really reached the program.
 */
#include "internal/accounts/signin.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/agent/codex/codex.h"

#include "testing/support.h"

namespace varnel::runner {
namespace {

using signin::AuthFlow;

// The base of the Claude and Codex fixtures. It keeps no handlers or flows: each call of
// signinHandlers has a flow table of its own, so a flow must be polled through the same handlers
// that started it.
struct SigninTest : ::testing::Test {
  // An open gate, shared by the book and the request parts.
  std::shared_ptr<const logins::Gate> gate = std::make_shared<logins::Gate>(
      logins::Config{.real_home = std::getenv("HOME")}, logins::Decision{true, false, ""});

  // A book whose agents are looked up in `bin` first.
  std::shared_ptr<AccountBook> book(std::map<std::string, Program> programs = {}, const std::string& bin = "",
                                    std::vector<std::string> extra = {}) {
    // With "/tmp/b" as `bin` this gives "/tmp/b:/usr/bin:/bin". The colon is left out for an empty
    // `bin`, since an empty PATH entry means the current folder. The system folders stay so that
    // the scripts find their own tools.
    EnvList env = {"PATH=" + (bin.empty() ? "" : bin + ":") + "/usr/bin:/bin",
                   "HOME=" + std::string(std::getenv("HOME"))};
    env.insert(env.end(), extra.begin(), extra.end());
    // Only Codex gets its adapter through the book; the Antigravity test passes one in the request
    // parts.
    return std::make_shared<AccountBook>(
        AccountSetup{.Name = "Ada's Mac",
                     .Home = testing::MakeTempDir("home"),
                     .Env = std::move(env),
                     .Programs = std::move(programs),
                     .Gate = gate,
                     .Agents = {{"codex", std::make_shared<agent::codex::Runner>()}}});
  }

  static Response ask(Handlers& h, const std::string& kind, const link::Request& req) {
    link::Frame frame{.type = "request", .id = "r1"};
    return h.at(kind)(Context::Background(), Ask{frame, req, ""});
  }
  // Builds the request without sending it, so that the catalog test can keep requests in a table.
  // An empty account or method means that none was asked for.
  static link::Request start(const std::string& provider, const std::string& account = "",
                             const std::string& method = "") {
    link::Request r;
    r.auth_start = RawJson{EncodeJson(signin::AuthStart{provider, account, method})};
    return r;
  }
  // An answer that cannot be decoded gives an empty flow, and the caller's comparisons then fail.
  static AuthFlow flowOf(const Response& r) {
    EXPECT_EQ(r.error, "");
    Result<AuthFlow> f = DecodeJson<AuthFlow>(r.data.text);
    return f ? *f : AuthFlow{};
  }
  // Returns the last state read, even when no final phase came in time, so the caller can show its
  // error.
  static AuthFlow waitEnd(Handlers& h, const std::string& id) {
    AuthFlow f;
    link::Request r;
    r.auth_flow = id;
    EXPECT_TRUE(testing::WaitUntil([&] {
      f = flowOf(ask(h, "auth_state", r));
      return f.phase == "succeeded" || f.phase == "failed" || f.phase == "cancelled";
    }));
    return f;
  }
};

TEST_F(SigninTest, StartsAreCheckedAgainstTheCatalog) {
  Handlers h = signinHandlers({book(), gate});
  struct Case {
    link::Request req;
    std::string error;
  };
  // These agents' methods are known without starting a program, so a bad start is refused in the
  // answer itself and no flow begins. The quote inside the method name checks that it is escaped
  // in the sentence.
  for (const Case& c : {
           Case{start("gemini", "work"), "Gemini has one login on a device."},
           Case{start("claude", "", "pass\"word"),
                "Claude Code has no sign-in method called \"pass\\\"word\"."},
           Case{start("antigravity", "", "console"), "Antigravity has no sign-in method called \"console\"."},
           Case{start("nobody"), "Varnel does not know this agent."},
       }) {
    EXPECT_EQ(ask(h, "auth_start", c.req).error, c.error);
  }
  // For a good start the first answer already names the method and lists both that Codex has.
  AuthFlow codex = flowOf(ask(h, "auth_start", start("codex", "", "apiKey")));
  EXPECT_EQ(codex.method, "apiKey");
  EXPECT_EQ(codex.methods.size(), 2u);
}

TEST_F(SigninTest, GeminiTakesTheKeyTheHubSaves) {
  // Runs once with the key in the program's environment, as if the hub had saved it, and once
  // without.
  for (bool saved : {true, false}) {
    std::map<std::string, Program> programs;
    if (saved) programs["gemini"] = Program{.env = {{"GEMINI_API_KEY", "k"}}};
    std::shared_ptr<AccountBook> b = book(programs);
    Handlers h = signinHandlers({b, gate});
    AuthFlow f = flowOf(ask(h, "auth_start", start("gemini")));
    link::Request state;
    state.auth_flow = f.flow;
    // The input answers a question, so the flow must have reached it first.
    ASSERT_TRUE(testing::WaitUntil([&] { return flowOf(ask(h, "auth_state", state)).phase == "waiting"; }));
    AuthFlow w = flowOf(ask(h, "auth_state", state));
    ASSERT_TRUE(w.interaction);
    EXPECT_EQ(w.interaction->kind, "credentials");
    ASSERT_EQ(w.interaction->fields.size(), 1u);
    EXPECT_EQ(w.interaction->fields[0].name, "GEMINI_API_KEY");
    EXPECT_TRUE(w.interaction->fields[0].secret);

    link::Request in;
    // The fields are empty on purpose. The saved case still succeeds, which shows that the key is
    // taken from the book and not from this input.
    in.auth_input = RawJson{R"({"flow":")" + f.flow + R"(","fields":{}})"};
    (void)ask(h, "auth_input", in);  // the end is read below
    AuthFlow end = waitEnd(h, f.flow);
    if (saved) {
      EXPECT_EQ(end.phase, "succeeded");
      EXPECT_EQ(end.label, "Gemini API key");
    } else {
      EXPECT_EQ(end.phase, "failed");
      // Without the key in the book the input alone is not enough, and the person is asked to try
      // again.
      EXPECT_EQ(end.error, "Gemini did not get the key. Try again.");
    }
  }
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

// A fake `claude`: its login prints a link off the vendor's hosts, opens a
// vendor link through $BROWSER, reads the code and records it; its status
// reports the max plan.
struct ClaudeSignin : SigninTest {
  std::string bin = testing::MakeTempDir("bin");
  void SetUp() override {
    // The status call is answered and exits before the process id is written, so the "pid" file
    // holds the login's process and never a status check's. The third argument is recorded to show
    // which method flag was passed.
    testing::WriteFile(bin + "/claude",
                       "#!/bin/sh\n"
                       "if [ \"$1\" = auth ] && [ \"$2\" = status ]; then\n"
                       "  echo '{\"loggedIn\":true,\"subscriptionType\":\"max\"}'; exit 0; fi\n"
                       "echo $$ > '" +
                           bin +
                           "/pid'\n"
                           "echo \"$3\" > '" +
                           bin +
                           "/method'\n"
                           "echo 'Visit https://claude.evil.example/oauth/authorize?a=1'\n"
                           "\"$BROWSER\" 'https://claude.ai/oauth/authorize?code=true'\n"
                           "IFS= read -r code\n"
                           "printf '[%s]' \"$code\" > '" +
                           bin +
                           "/code'\n"
                           "[ \"$code\" = bad ] && { echo 'Login failed at https://claude.ai/x'; exit 1; }\n"
                           "exit 0\n");
    ASSERT_EQ(::chmod((bin + "/claude").c_str(), 0700), 0);
  }
  // Puts the fake's folder first on PATH, so that it is found before a real `claude` in the system
  // folders.
  std::shared_ptr<AccountBook> claudeBook() { return book({}, bin); }
  // Looks once without waiting, so the catcher's folder must be gone by the time the flow has
  // ended.
  bool catcherGone() {
    for (const auto& e : std::filesystem::directory_iterator(std::getenv("TMPDIR")))
      if (e.path().filename().string().starts_with("varnel-signin-")) return false;
    return true;
  }
};

TEST_F(ClaudeSignin, TheVendorLinkShowsAndTheCodeReachesTheProgram) {
  // The first code carries spaces around it to show that they are trimmed; the second makes the
  // program fail.
  for (const std::string code : {"  abc-123 ", "bad"}) {
    Handlers h = signinHandlers({claudeBook(), gate});
    AuthFlow f = flowOf(ask(h, "auth_start", start("claude", "", "console")));
    link::Request state;
    state.auth_flow = f.flow;
    AuthFlow w;
    // The last state is kept in `w`, so a flow that fails early shows its phase and error in the
    // message.
    ASSERT_TRUE(testing::WaitUntil([&] {
      w = flowOf(ask(h, "auth_state", state));
      return w.phase == "waiting";
    })) << w.phase
        << " " << w.error;
    ASSERT_TRUE(w.interaction);
    // The script prints the foreign link first, yet this one shows: the foreign host is passed
    // over, and the link caught through $BROWSER counts.
    EXPECT_EQ(w.interaction->url, "https://claude.ai/oauth/authorize?code=true");
    EXPECT_EQ(w.interaction->host, "claude.ai");
    // Unlike a browser link of an ACP agent, this one leads to a code that the person must bring
    // back.
    EXPECT_TRUE(w.interaction->accepts_code);
    link::Request in;
    in.auth_input = RawJson{EncodeJson(signin::AuthInput{.flow = f.flow, .code = code})};
    (void)ask(h, "auth_input", in);  // the end is read below
    AuthFlow end = waitEnd(h, f.flow);
    // The method "console" reaches the program as this flag.
    EXPECT_EQ(testing::ReadFile(bin + "/method"), "--console\n");
    if (code == "bad") {
      EXPECT_EQ(end.phase, "failed");
      // The error keeps the program's printed lines but replaces each link. The link opened
      // through $BROWSER is missing because the script never printed it.
      EXPECT_EQ(end.error, "The sign-in did not finish. Visit [link]\nLogin failed at [link]");
    } else {
      EXPECT_EQ(end.phase, "succeeded") << end.error;
      // The label comes from the status call, where the script reports "max".
      EXPECT_EQ(end.label, "Claude Max Subscription");
      // The brackets written by the script would make a leftover space visible: "  abc-123 " has
      // to arrive as "[abc-123]".
      EXPECT_EQ(testing::ReadFile(bin + "/code"), "[abc-123]");
    }
    // The file can be read here because the script wrote it before it opened the link that the
    // flow was waiting on.
    const pid_t pid = std::stoi(testing::ReadFile(bin + "/pid"));
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(pid); }));
    EXPECT_TRUE(catcherGone());
  }
}

TEST(ClaudePlanLabel, NamesThePlan) {
  // The spaces around the plan are dropped and its first letter is raised.
  EXPECT_EQ(ClaudePlanLabel(" max "), "Claude Max Subscription");
  EXPECT_EQ(ClaudePlanLabel(""), "Claude subscription");
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

// Codex's app server, played by testing/fakesignin.
struct CodexSignin : SigninTest {
  std::string bin = testing::MakeTempDir("bin");
  // Declared after `bin` because members are initialised in order and this path is built from it.
  std::string log = bin + "/log";
  void SetUp() override {
    // Only "app-server" is served; another command ends with status 2. `exec` lets python take
    // over the shell's process, so ending that process ends the server.
    testing::WriteFile(bin + "/codex", "#!/bin/sh\n[ \"$1\" = app-server ] && exec python3 '" +
                                           testing::SourceDir() +
                                           "/testing/fakesignin/codex_app_server.py'\nexit 2\n");
    ASSERT_EQ(::chmod((bin + "/codex").c_str(), 0700), 0);
  }
  // The mode and kind steer the fake server through its environment, which comes from the program
  // record in the book. Each call makes a new book and a new flow table.
  Handlers handlers(const std::string& mode, const std::string& kind = "") {
    return signinHandlers(
        {book({{"codex", Program{.env = {{"FAKE_LOG", log}, {"FAKE_MODE", mode}, {"FAKE_KIND", kind}}}}},
              bin),
         gate});
  }
  // Waits for exactly one phase. A flow that ends in another phase uses up the wait, and the
  // message then shows where it stopped.
  AuthFlow waitPhase(Handlers& h, const std::string& id, const std::string& phase) {
    link::Request r;
    r.auth_flow = id;
    AuthFlow f;
    EXPECT_TRUE(testing::WaitUntil([&] {
      f = flowOf(ask(h, "auth_state", r));
      return f.phase == phase;
    })) << f.phase
        << " " << f.error;
    return f;
  }
};

TEST_F(CodexSignin, DeviceCodeShownAndCancelTellsCodexFirst) {
  // In this mode the login stays open, so that there is something to cancel.
  Handlers h = handlers("wait");
  AuthFlow f = flowOf(ask(h, "auth_start", start("codex")));
  AuthFlow w = waitPhase(h, f.flow, "waiting");
  ASSERT_TRUE(w.interaction);
  EXPECT_EQ(w.interaction->kind, "device_code");
  EXPECT_EQ(w.interaction->user_code, "ABCD-1234");
  EXPECT_EQ(w.interaction->host, "auth.openai.com");
  link::Request r;
  r.auth_flow = f.flow;
  EXPECT_EQ(flowOf(ask(h, "auth_cancel", r)).phase, "cancelled");
  // Read straight after the cancel's answer, without waiting: the server must have been told
  // before the flow was reported as cancelled.
  const std::string got = testing::ReadFile(log);
  // The program's own request was refused and the sign-in went on.
  EXPECT_NE(got.find("answer:7\n"), std::string::npos) << got;
  // The two lines must be neighbours, so nothing else was asked of the server between the start
  // and the cancel.
  EXPECT_NE(got.find("account/login/start\naccount/login/cancel\n"), std::string::npos) << got;
}

TEST_F(CodexSignin, ApiKeyAndRefusals) {
  {
    // The kind makes the fake report an account that uses an API key, which the label below
    // depends on.
    Handlers h = handlers("ok", "apiKey");
    AuthFlow f = flowOf(ask(h, "auth_start", start("codex", "", "apiKey")));
    AuthFlow w = waitPhase(h, f.flow, "waiting");
    ASSERT_TRUE(w.interaction);
    EXPECT_EQ(w.interaction->kind, "credentials");
    link::Request in;
    in.auth_input =
        RawJson{EncodeJson(signin::AuthInput{.flow = f.flow, .fields = {{{"OPENAI_API_KEY", " sk-1 "}}}})};
    (void)ask(h, "auth_input", in);  // the end is read below
    EXPECT_EQ(waitEnd(h, f.flow).label, "OpenAI API Key");
  }
  {
    Handlers h = handlers("ok");
    AuthFlow f = flowOf(ask(h, "auth_start", start("codex")));
    // The device code step is not awaited here: this server completes the login by itself, so only
    // the end is certain to be seen.
    EXPECT_EQ(waitEnd(h, f.flow).label, "ChatGPT Pro Subscription");
  }
  {
    Handlers h = handlers("403");
    AuthFlow f = flowOf(ask(h, "auth_start", start("codex")));
    // The server's refusal is turned into a sentence that tells the person what to change, instead
    // of the raw error.
    EXPECT_EQ(
        waitEnd(h, f.flow).error,
        "ChatGPT refused device code sign-in. Turn on device code sign-in for Codex in ChatGPT security "
        "settings, or use an API key.");
  }
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

TEST_F(SigninTest, AntigravityLogsInWithoutADisplay) {
  const std::string bin = testing::MakeTempDir("bin");
  // The script also answers "--version" and "models", so that it can pass for an installed program
  // outside the login. The login records its display before it opens the link, and then blocks
  // until a code is typed.
  testing::WriteFile(bin + "/agy",
                     "#!/bin/sh\n"
                     "case \"$1\" in\n"
                     "  --version) echo 1.2.0;;\n"
                     "  models) printf 'm1\\tModel one\\n';;\n"
                     "  --login) echo \"[$DISPLAY]\" > '" +
                         bin +
                         "/display'\n"
                         "    \"$BROWSER\" 'https://accounts.google.com/o/oauth2/v2/auth?x=1'\n"
                         "    read code; echo \"$code\" > '" +
                         bin +
                         "/code';;\n"
                         "esac\n");
  ASSERT_EQ(::chmod((bin + "/agy").c_str(), 0700), 0);
  auto agy = std::make_shared<agent::antigravity::Runner>();
  // The empty list and the fixed keychain answer below keep the result from depending on what the
  // test machine has installed or stored.
  agy->CLIPlaces = std::vector<std::string>{};
  agy->Keychain = [] { return logins::Presence{.known = true, .present = true}; };
  agy->Logins = gate;
  // The book gets a display on purpose. Without one, the empty value recorded by the script would
  // prove nothing.
  Handlers h = signinHandlers({.book = book({}, bin, {"DISPLAY=:0"}), .gate = gate, .antigravity = agy});
  AuthFlow f = flowOf(ask(h, "auth_start", start("antigravity")));
  link::Request state;
  state.auth_flow = f.flow;
  AuthFlow w;
  ASSERT_TRUE(testing::WaitUntil([&] {
    w = flowOf(ask(h, "auth_state", state));
    // Waits only until the flow has left "starting", so an early failure is caught at once by the
    // next check, together with its error.
    return w.phase != "starting";
  }));
  ASSERT_EQ(w.phase, "waiting") << w.error;
  ASSERT_TRUE(w.interaction);
  EXPECT_EQ(w.interaction->host, "accounts.google.com");
  link::Request in;
  in.auth_input = RawJson{EncodeJson(signin::AuthInput{.flow = f.flow, .code = "4/xyz"})};
  (void)ask(h, "auth_input", in);  // the end is read below
  AuthFlow end = waitEnd(h, f.flow);
  EXPECT_EQ(end.label, "Google account") << end.error;
  // The brackets are empty although the book had ":0", so the login ran without the display.
  EXPECT_EQ(testing::ReadFile(bin + "/display"), "[]\n");
  // The script's `read` got the code as a whole line, so the driver ended it with a newline.
  EXPECT_EQ(testing::ReadFile(bin + "/code"), "4/xyz\n");
}

}  // namespace
}  // namespace varnel::runner

namespace varnel::runner {
namespace {

TEST(RunQuick, APassedLimitSaysSoAndKeepsTheOutputSoFar) {
  const std::string bin = testing::MakeTempDir("bin");
  // The "started" file is made after the output, so its existence means that "partial" was already
  // written. `exec` turns the shell into the sleep, which leaves a single process to end.
  testing::WriteFile(bin + "/slow", "#!/bin/sh\necho partial\n: > '" + bin + "/started'\nexec sleep 300\n");
  testing::WriteFile(bin + "/fails", "#!/bin/sh\necho some\nexit 3\n");
  for (const char* name : {"slow", "fails"}) ASSERT_EQ(::chmod((bin + "/" + name).c_str(), 0700), 0);
  const EnvList env = {"PATH=/usr/bin:/bin"};

  FakeClock clock;
  ShortRun slow;
  // runQuick blocks until its program ends or the limit passes, so it needs a thread of its own
  // while the test moves the clock.
  std::thread run(
      [&] { slow = runQuick(Context::Background(), bin + "/slow", env, seconds(30), {}, clock); });
  // Both waits are needed before the clock moves: the output must exist to be kept, and the
  // limit's timer must be set, or the step would pass before it and the run would go on.
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(bin + "/started"); }));
  ASSERT_TRUE(clock.WaitForPending(1));
  // Reaching the limit of 30 seconds exactly is enough to end the run.
  clock.Advance(seconds(30));
  // The thread writes `slow`, so it may be read only after the join.
  run.join();
  ASSERT_FALSE(slow.status);
  EXPECT_EQ(slow.status.error().message(), "it did not answer in time");
  // The output gathered before the limit survives next to the error.
  EXPECT_EQ(slow.out, "partial\n");

  // Within the limit the run's own error stands.
  ShortRun fails = runQuick(Context::Background(), bin + "/fails", env, seconds(30), {}, clock);
  ASSERT_FALSE(fails.status);
  // The script left with status 3 and no time passed on the clock, so its own status is reported
  // and not the limit's sentence.
  EXPECT_EQ(fails.status.error().message(), "exit status 3");
  EXPECT_EQ(fails.out, "some\n");
}

}  // namespace
}  // namespace varnel::runner
