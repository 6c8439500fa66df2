// Sign-ins of an ACP agent, played by testing/peers/acp_agent.mjs: the test
// agent built on the protocol's own SDK, which checks every line it gets
// against the SDK's schema.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/accounts/signin.h"
#include "internal/base/text.h"

#include "testing/support.h"

namespace varnel::runner {
namespace {

using signin::AuthFlow;

// The id under which the book keeps the test agent's program and which a start asks for. In error
// sentences the same agent is called "test".
constexpr const char* kAgent = "acp-local:test";

// Each test calls handlers() first: it builds the book from `gate` and the paths below, and stores
// it in `b` for probed(). The agent learns the paths through its environment, so its files are how
// a test sees what happened inside it.
struct AcpSignin : ::testing::Test {
  // An open gate. A test that needs another one must replace it before handlers(), which hands it
  // to both the book and the request parts.
  std::shared_ptr<const logins::Gate> gate = std::make_shared<logins::Gate>(
      logins::Config{.real_home = std::getenv("HOME")}, logins::Decision{true, false, ""});
  std::string dir = testing::MakeTempDir("acp");
  // The agent's mark of a finished login. Tests look for its absence after a failure, or write it
  // themselves to finish a web login.
  std::string login = dir + "/signed-in";
  std::string log = dir + "/log";
  std::string pids = dir + "/pids";
  // Null until handlers() has run; a second handlers() call replaces it, and probed() then asks
  // the new book.
  std::shared_ptr<AccountBook> b;

  void SetUp() override {
    if (!testing::HaveNodeModule("@agentclientprotocol/sdk")) GTEST_SKIP() << "the ACP SDK is not installed";
    // `exec` lets node take over the shell's process, so no shell stays between the runner and the
    // agent. "$@" passes on the arguments that the driver appends for a terminal method.
    testing::WriteFile(dir + "/agent", "#!/bin/sh\nexec node '" + testing::SourceDir() +
                                           "/testing/peers/acp_agent.mjs' '" + testing::NodeModules() +
                                           "' \"$@\"\n");
    ASSERT_EQ(::chmod((dir + "/agent").c_str(), 0700), 0);
  }

  // The agent offers what `auth` says (see the test agent).
  Handlers handlers(const std::string& auth, std::vector<std::string> extra = {},
                    const Clock* clock = &RealClock()) {
    EnvList env = {"PATH=" + std::string(std::getenv("PATH")),
                   "HOME=" + std::string(std::getenv("HOME")),
                   "ACP_AUTH=" + auth,
                   "ACP_LOGIN_FILE=" + login,
                   "ACP_LOG=" + log,
                   "ACP_PIDS=" + pids};
    // Extra entries switch on faults of the test agent, for example ACP_WEB_FAIL=1.
    env.insert(env.end(), extra.begin(), extra.end());
    b = std::make_shared<AccountBook>(AccountSetup{.Name = "Ada's Mac",
                                                   .Home = testing::MakeTempDir("home"),
                                                   .Env = std::move(env),
                                                   .Programs = {{kAgent, Program{.binary = dir + "/agent"}}},
                                                   .Gate = gate});
    // `session_wait` keeps its default of 60 seconds, which the session timeout test counts on.
    return signinHandlers({.book = b, .gate = gate, .clock = clock});
  }

  static Response ask(Handlers& h, const std::string& kind, const link::Request& req) {
    link::Frame frame{.type = "request", .id = "r1"};
    return h.at(kind)(Context::Background(), Ask{frame, req, ""});
  }
  // An answer that cannot be decoded gives an empty flow, so the caller's own comparisons fail
  // instead of the helper ending the test.
  static AuthFlow flowOf(const Response& r) {
    EXPECT_EQ(r.error, "");
    Result<AuthFlow> f = DecodeJson<AuthFlow>(r.data.text);
    return f ? *f : AuthFlow{};
  }
  // An empty `method` leaves the choice to the driver: the first browser method, or the first
  // method offered if there is none.
  static AuthFlow start(Handlers& h, const std::string& method = "") {
    link::Request r;
    r.auth_start = RawJson{EncodeJson(signin::AuthStart{kAgent, "", method})};
    return flowOf(ask(h, "auth_start", r));
  }
  static AuthFlow state(Handlers& h, const std::string& id) {
    link::Request r;
    r.auth_flow = id;
    return flowOf(ask(h, "auth_state", r));
  }
  // Polls "auth_state" and returns the last state read, also when the time runs out, so that the
  // caller can still compare it and the failure shows its phase and error.
  static AuthFlow waitFor(Handlers& h, const std::string& id,
                          const std::function<bool(const AuthFlow&)>& done) {
    AuthFlow f;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          f = state(h, id);
          return done(f);
        },
        std::chrono::seconds(60)))
        << f.phase << " " << f.error;
    return f;
  }
  static AuthFlow waitEnd(Handlers& h, const std::string& id) {
    // All three final phases end the wait, so a flow that fails where success was expected is
    // reported at once instead of after a minute.
    return waitFor(h, id, [](const AuthFlow& f) {
      return f.phase == "succeeded" || f.phase == "failed" || f.phase == "cancelled";
    });
  }
  static void input(Handlers& h, signin::AuthInput in) {
    link::Request r;
    r.auth_input = RawJson{EncodeJson(in)};
    (void)ask(h, "auth_input", r);  // what it changed is read from the flow
  }

  // The probe's word on the test agent.
  Agent probed() {
    // Needs the book of handlers(). An agent the book does not list comes back as a default Agent.
    for (const Agent& a : b->probe(Context::Background()))
      if (a.provider == kAgent) return a;
    return Agent{};
  }

  // Every agent and login process of the flows has gone, no catcher or
  // check folder is left, and the agent liked every line it got.
  void allGone() {
    // The agent's processes wrote one id per line. They are waited for, as a process may outlive
    // the flow's last state for a moment, but the folders are checked only once, after them.
    std::istringstream lines(testing::ReadFile(pids));
    for (std::string line; std::getline(lines, line);) {
      const pid_t pid = std::stoi(line);
      EXPECT_TRUE(testing::WaitUntil([&] { return testing::ProcessGone(pid); })) << pid;
    }
    for (const auto& e : std::filesystem::directory_iterator(std::getenv("TMPDIR")))
      EXPECT_FALSE(e.path().filename().string().starts_with("varnel-signin-")) << e.path();
    EXPECT_EQ(testing::ReadFile(log).find("SCHEMA"), std::string::npos) << testing::ReadFile(log);
  }
};

TEST_F(AcpSignin, ATerminalMethodShowsItsPromptCleanAndThenTheProbeReportsTheAgentSignedIn) {
  Handlers h = handlers("all");
  // Before any sign-in the probe can tell that the program exists but not whether it is signed in,
  // hence `unchecked`. A sign-in that opened a session clears it below.
  EXPECT_TRUE(probed().installed);
  EXPECT_TRUE(probed().unchecked);
  AuthFlow f = start(h, "tty");
  // The start answers before the agent has been asked for its methods: the list is still empty and
  // `method` is just what the request said.
  EXPECT_EQ(f.methods.size(), 0u);
  EXPECT_EQ(f.method, "tty");
  // Terminal output arrives in pieces, so the wait is for the whole prompt and not for the
  // "waiting" phase.
  AuthFlow w = waitFor(h, f.flow, [](const AuthFlow& s) {
    return s.interaction && s.interaction->output.find("Enter the code:") != std::string::npos;
  });
  ASSERT_TRUE(w.interaction);
  EXPECT_EQ(w.phase, "waiting");
  EXPECT_EQ(w.interaction->kind, "terminal");
  EXPECT_EQ(TrimSpace(w.interaction->output), "Enter the code:");
  // The order is the agent's own. The kinds follow from the types, and a method without a name
  // shows its id, as "tty" does here.
  EXPECT_EQ(w.methods, (std::vector<signin::AuthMethod>{{"key", "API key", "credentials"},
                                                        {"tty", "tty", "terminal"},
                                                        {"web", "Web login", "browser"}}));
  // A carriage return is what the Enter key sends on a terminal; a bare newline would not be the
  // same key.
  input(h, signin::AuthInput{.flow = f.flow, .terminal = "good\r"});
  AuthFlow end = waitEnd(h, f.flow);
  EXPECT_EQ(end.phase, "succeeded") << end.error;
  // The driver of ACP agents returns an empty string on success, so there is no plan or account
  // label.
  EXPECT_EQ(end.label, "");
  Agent a = probed();
  EXPECT_TRUE(a.signed_in);
  EXPECT_FALSE(a.unchecked);
  // The check opened its session in a folder of its own.
  EXPECT_NE(testing::ReadFile(log).find(R"("method":"session/new","params":{"cwd":")"), std::string::npos);
  allGone();
}

TEST_F(AcpSignin, ATerminalLoginThatFailsOrIsCancelledLeavesNothingBehind) {
  Handlers h = handlers("all");
  {
    // The first output proves that the login command is running, so the input here and the cancel
    // below meet a live process.
    AuthFlow f = start(h, "tty");
    (void)waitFor(h, f.flow,
                  [](const AuthFlow& s) { return s.interaction && !s.interaction->output.empty(); });
    input(h, signin::AuthInput{.flow = f.flow, .terminal = "bad\r"});
    AuthFlow end = waitEnd(h, f.flow);
    EXPECT_EQ(end.phase, "failed");
    // The typed word comes back as part of the terminal's output, which is why "bad" stands before
    // the command's own two lines.
    EXPECT_EQ(
        end.error,
        "The agent's login command did not finish successfully. bad\nWrong code.\nNo sign-in this time.");
  }
  {
    AuthFlow f = start(h, "tty");
    (void)waitFor(h, f.flow,
                  [](const AuthFlow& s) { return s.interaction && !s.interaction->output.empty(); });
    link::Request r;
    r.auth_flow = f.flow;
    // The answer to the cancel already carries the final phase; no further polling is needed.
    EXPECT_EQ(flowOf(ask(h, "auth_cancel", r)).phase, "cancelled");
  }
  EXPECT_FALSE(std::filesystem::exists(login));
  // A probe may still call the agent signed in as long as it says that this is unchecked. Only a
  // checked sign-in would be wrong here.
  EXPECT_FALSE(probed().signed_in && !probed().unchecked);
  allGone();
}

TEST_F(AcpSignin, TheAgentsOwnMethodIsTheDefaultAndShowsTheLinkOfItsStandardError) {
  Handlers h = handlers("all");
  AuthFlow f = start(h);
  // Still empty in the first answer; "web" appears once the driver has the agent's list. It wins
  // over "key", which comes first in that list, because a start without a method prefers the
  // browser kind.
  EXPECT_EQ(f.method, "");
  AuthFlow w = waitFor(h, f.flow, [](const AuthFlow& s) { return s.phase == "waiting"; });
  EXPECT_EQ(w.method, "web");
  ASSERT_TRUE(w.interaction);
  EXPECT_EQ(w.interaction->kind, "browser");
  EXPECT_FALSE(w.interaction->accepts_code);
  // Two links can arrive, one from standard error and one opened through BROWSER. Both feed the
  // same watcher in no fixed order, so the host is exact while either address is accepted.
  EXPECT_EQ(w.interaction->host, "login.example.test");
  // The link of its standard output is no sign-in link.
  EXPECT_TRUE(w.interaction->url == "https://login.example.test/device?code=W-1" ||
              w.interaction->url == "https://login.example.test/opened")
      << w.interaction->url;
  // The test plays the person finishing on the web page: the agent's "authenticate" call stays
  // open until this file exists.
  testing::WriteFile(login, "done\n");
  AuthFlow end = waitEnd(h, f.flow);
  EXPECT_EQ(end.phase, "succeeded") << end.error;
  EXPECT_TRUE(probed().signed_in);
  EXPECT_FALSE(probed().unchecked);
  EXPECT_NE(testing::ReadFile(log).find(R"("method":"authenticate","params":{"methodId":"web"})"),
            std::string::npos);
  allGone();
}

TEST_F(AcpSignin, AnAuthenticateThatFailsGivesTheAgentsFirstLine) {
  Handlers h = handlers("all", {"ACP_WEB_FAIL=1"});
  AuthFlow end = waitEnd(h, start(h, "web").flow);
  // The driver puts the catalog name in front and keeps only the first line of the agent's error.
  EXPECT_EQ(end.error, "test did not sign in: Internal error: The page said no.");
  allGone();
}

TEST_F(AcpSignin, AnEnvVarMethodAsksForTheFieldsTheHubSaves) {
  Handlers h = handlers("all");
  // The unsaved case must come first, because the runtimes set for the saved one stay in the book.
  for (bool saved : {false, true}) {
    AuthFlow f = start(h, "key");
    AuthFlow w = waitFor(h, f.flow, [](const AuthFlow& s) { return s.phase == "waiting"; });
    ASSERT_TRUE(w.interaction);
    EXPECT_EQ(w.interaction->kind, "credentials");
    // The optional variable is no field; a variable without `secret` is a
    // secret one, and one without a label shows its name.
    EXPECT_EQ(w.interaction->fields,
              (std::vector<signin::AuthField>{{.name = "TEST_AGENT_KEY", .label = "Test key", .secret = true},
                                              {.name = "TEST_AGENT_USER", .label = "TEST_AGENT_USER"}}));
    // This plays the hub and must come before the input: the driver reads the program from the
    // book again as soon as the input arrives. The values inside the input do not reach the agent
    // by themselves, so the first round fails.
    if (saved) {
      b->setRuntimes({ProviderRuntime{
          .provider = kAgent, .binary = dir + "/agent", .env = {{"TEST_AGENT_KEY", "k-1"}}}});
    }
    input(h, signin::AuthInput{.flow = f.flow, .fields = {{{"TEST_AGENT_KEY", "k-1"}}}});
    AuthFlow end = waitEnd(h, f.flow);
    if (saved) {
      EXPECT_EQ(end.phase, "succeeded") << end.error;
    } else {
      EXPECT_EQ(end.error, "The agent could not start a session after sign-in.");
    }
  }
  allGone();
}

TEST_F(AcpSignin, AnEnvVarMethodOfOptionalVariablesGoesOnWithAnEmptySetOfFields) {
  // This agent offers no browser method, so the driver falls back to the first one. Its variables
  // are all optional and drop out of the fields, yet the flow still waits for an input.
  Handlers h = handlers("optional");
  AuthFlow f = start(h);
  AuthFlow w = waitFor(h, f.flow, [](const AuthFlow& s) { return s.phase == "waiting"; });
  ASSERT_TRUE(w.interaction);
  EXPECT_EQ(w.interaction->kind, "credentials");
  EXPECT_TRUE(w.interaction->fields.empty());
  input(h, signin::AuthInput{.flow = f.flow, .fields = std::map<std::string, std::string>{}});
  AuthFlow end = waitEnd(h, f.flow);
  EXPECT_EQ(end.phase, "succeeded") << end.error;
  allGone();
}

TEST_F(AcpSignin, MethodsAskedAreCheckedAgainstWhatTheAgentOffers) {
  {
    Handlers h = handlers("all");
    // Methods of an ACP agent are known only after it has started, so a wrong one is accepted by
    // "auth_start" and ends the flow later.
    AuthFlow end = waitEnd(h, start(h, "nope").flow);
    EXPECT_EQ(end.error, "test has no sign-in method called \"nope\".");
  }
  {
    // An agent that offers no methods needs no sign-in step.
    Handlers h = handlers("none");
    // With an empty list the driver goes straight to opening a session and never looks at the
    // method asked for, so even "nope" succeeds.
    AuthFlow end = waitEnd(h, start(h, "nope").flow);
    EXPECT_EQ(end.phase, "succeeded") << end.error;
    EXPECT_TRUE(end.methods.empty());
    EXPECT_FALSE(probed().unchecked);
  }
  allGone();
}

TEST_F(AcpSignin, ATerminalLoginLeftWaitingEndsAfterFiveMinutes) {
  FakeClock clock;
  Handlers h = handlers("all", {}, &clock);
  AuthFlow f = start(h, "tty");
  (void)waitFor(h, f.flow, [](const AuthFlow& s) { return s.interaction && !s.interaction->output.empty(); });
  // The five minutes pass in one step of the fake clock. The output awaited above makes sure that
  // the login command is already running by then.
  clock.Advance(seconds(300));
  AuthFlow end = waitEnd(h, f.flow);
  EXPECT_EQ(end.phase, "failed");
  EXPECT_EQ(end.error, "The sign-in took too long. Start it again.");
  allGone();
}

TEST_F(AcpSignin, AnAgentThatIsNotInstalledSaysHowToInstallIt) {
  Handlers h = handlers("all");
  // The book has no program for this agent, so the lookup uses the PATH of the test run, and the
  // test needs a machine where it is not found.
  const std::optional<link::ProviderEntry> row = link::LookupProvider("opencode");
  ASSERT_TRUE(row && row->kind == link::kKindACP);
  link::Request r;
  r.auth_start = RawJson{EncodeJson(signin::AuthStart{.provider = "opencode"})};
  AuthFlow end = waitEnd(h, flowOf(ask(h, "auth_start", r)).flow);
  EXPECT_EQ(end.phase, "failed");
  // The driver cuts the general "not installed" lead off the adapter's error, so the sentence
  // begins with the agent's name.
  EXPECT_TRUE(end.error.starts_with(row->name + " is not installed on this device.")) << end.error;
}

TEST_F(AcpSignin, AClosedLoginGateStartsNothing) {
  gate = std::make_shared<logins::Gate>(logins::Config{.real_home = std::getenv("HOME")},
                                        logins::Decision{false, false, "closed for the test"});
  Handlers h = handlers("all");
  AuthFlow end = waitEnd(h, start(h, "tty").flow);
  EXPECT_EQ(end.phase, "failed");
  EXPECT_EQ(end.error, logins::kErrClosed.message());
  // The gate is asked before the agent is started, and the agent is what writes this file, so its
  // absence shows that no process ran.
  EXPECT_FALSE(std::filesystem::exists(pids));
}

TEST_F(AcpSignin, ASessionThatDoesNotOpenWithinAMinuteFailsTheSignIn) {
  FakeClock clock;
  Handlers h = handlers("none", {"ACP_SESSION_HANG=1"}, &clock);
  AuthFlow f = start(h);
  // The log entry shows that the fresh agent has the request and is holding it.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return testing::ReadFile(log).find("session/new") != std::string::npos; },
                         std::chrono::seconds(60)));
  // The wait for the session is the one timer of the flow besides its life.
  ASSERT_TRUE(clock.WaitForPending(2));
  EXPECT_EQ(state(h, f.flow).phase, "verifying");
  // 61 seconds is past the session limit of 60 but well inside the flow's life of 300. So the
  // session's own error appears, not the one about taking too long.
  clock.Advance(seconds(61));
  AuthFlow end = waitEnd(h, f.flow);
  EXPECT_EQ(end.error, "The agent could not start a session after sign-in.");
  allGone();
}

}  // namespace
}  // namespace varnel::runner
