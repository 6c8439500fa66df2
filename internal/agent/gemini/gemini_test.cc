// The Gemini CLI adapter: its launch, environment and sign-in rules, and the
// real `gemini --acp` refusing a session offline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/gemini/gemini.h"
#include "internal/base/json.h"
#include "testing/support.h"

namespace varnel::agent::gemini {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The environment starts with values the adapter has to override, so a launch that merely appended
// its own would fail the exact comparison in LaunchArguments.
StartOptions options() {
  StartOptions o;
  o.dir = testing::MakeTempDir("work");
  o.mode = "ask";
  o.env = EnvList{"PATH=/usr/bin", "GEMINI_CLI_TRUST_WORKSPACE=false", "GEMINI_CLI_HOME=/old"};
  return o;
}

TEST(Gemini, LaunchArguments) {
  StartOptions o = options();
  o.add_dirs = {"/a", "/b"};
  o.extra_args = {"--debug"};
  o.binary = "/opt/gemini";
  o.config_dir = "/home/g";
  o.extra_env = {{"X", "1"}};
  auto s = spec(o);
  ASSERT_TRUE(s) << s.error().message();
  // Extra arguments come last, after the adapter's own, and the two folders travel as one argument
  // joined by a comma.
  EXPECT_THAT(s->Cmd.argv, ElementsAre("/opt/gemini", "--acp", "--include-directories", "/a,/b", "--debug"));
  // PATH passes through untouched, the old home and trust entries are gone, and the caller's extra
  // variable follows the adapter's own.
  EXPECT_THAT(*s->Cmd.env, ElementsAre("PATH=/usr/bin", "GEMINI_CLI_HOME=/home/g",
                                       "GEMINI_CLI_TRUST_WORKSPACE=true", "X=1"));
  EXPECT_EQ(s->Name, "gemini");
  EXPECT_EQ(s->Resume, "session/load");
  // These two hooks stay unset for this agent.
  EXPECT_FALSE(s->Efforts);
  EXPECT_FALSE(s->ConfigOptions);

  // One short and one long spelling; the message has to name the flag exactly as the caller wrote
  // it.
  for (const char* bad : {"-y", "--model"}) {
    StartOptions r = options();
    r.extra_args = {bad};
    auto refused = spec(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string("gemini: Varnel sets ") + bad + " itself");
  }
  StartOptions m = options();
  // Broken JSON, so spec fails while reading the MCP configuration. Only the start of the message
  // is checked, as the rest comes from the parser.
  m.mcp_config = "{";
  auto bad = spec(m);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("gemini: the MCP configuration: "));
}

TEST(Gemini, Modes) {
  struct Case {
    std::string mode, id;
  };
  for (const auto& c : {Case{"ask", "default"}, Case{"auto", "autoEdit"}, Case{"accept_edits", "autoEdit"},
                        Case{"full", "yolo"}, Case{"plan", "plan"}}) {
    auto s = spec(options());
    // The second argument is a made-up list of offered modes, which must not affect the result.
    auto got = s->Mode(c.mode, {"whatever"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, c.id);
    // Holds for "full" too: that mode works through the CLI's own yolo mode and not through
    // allow_all.
    EXPECT_FALSE(got->allow_all);
  }
  EXPECT_EQ(modeFor("sideways").error().message(), "gemini: unknown mode \"sideways\"");
}

// The trust entry is still replaced here, "no" giving way to "true"; only the home is left alone.
TEST(Gemini, EnvironmentWithoutAHomeKeepsTheInheritedOne) {
  EXPECT_THAT(Env({"GEMINI_CLI_HOME=/kept", "GEMINI_CLI_TRUST_WORKSPACE=no"}, ""),
              ElementsAre("GEMINI_CLI_HOME=/kept", "GEMINI_CLI_TRUST_WORKSPACE=true"));
}

TEST(Gemini, SignedIn) {
  const std::string home = testing::MakeTempDir("home");
  const std::string other = testing::MakeTempDir("other");
  EXPECT_TRUE(SignedIn({"GEMINI_API_KEY=k"}));
  // The key is listed twice and the later, empty entry wins, so it counts as unset. The home is
  // still bare at this point, which leaves nothing else to find.
  EXPECT_FALSE(SignedIn({"GEMINI_API_KEY=k", "GEMINI_API_KEY=", "HOME=" + home}));
  EXPECT_TRUE(SignedIn({"GOOGLE_GENAI_USE_VERTEXAI=true", "HOME=" + home}));
  // The switch is compared with its case, so "TRUE" does not turn it on.
  EXPECT_FALSE(SignedIn({"GOOGLE_GENAI_USE_VERTEXAI=TRUE", "HOME=" + home}));
  EXPECT_TRUE(SignedIn({"GOOGLE_GENAI_USE_GCA=true", "HOME=" + home}));
  // The baseline for the file checks: the same call turns true below once the link exists.
  EXPECT_FALSE(SignedIn({"HOME=" + home}));
  std::filesystem::create_directories(home + "/.gemini");
  std::filesystem::create_symlink("/nowhere", home + "/.gemini/oauth_creds.json");  // a link counts
  EXPECT_TRUE(SignedIn({"HOME=" + home}));
  // GEMINI_CLI_HOME comes before HOME.
  EXPECT_FALSE(SignedIn({"HOME=" + home, "GEMINI_CLI_HOME=" + other}));
  std::filesystem::create_directories(other + "/.gemini");
  // The second file name is enough by itself, and its content is not looked at.
  testing::WriteFile(other + "/.gemini/gemini-credentials.json", "{}");
  EXPECT_TRUE(SignedIn({"HOME=" + home, "GEMINI_CLI_HOME=" + other}));
}

// Calls the hook directly, without a child. Both conditions are needed: a resume, and an error
// that speaks of authentication.
TEST(Gemini, ResumeHook) {
  auto s = spec(options());
  auto resumed = s->StartFailed(true, Error("Authentication required"));
  ASSERT_TRUE(resumed);
  EXPECT_THAT(resumed->message(), ::testing::StartsWith("Gemini CLI could not resume this session"));
  EXPECT_FALSE(s->StartFailed(false, Error("Authentication required")));
  EXPECT_FALSE(s->StartFailed(true, Error("the folder is gone")));
}

// Gemini CLI refuses a new session without a key with code -32000 and a
// message of its own, which stands: only a resume that needs a sign-in
// method gets the adapter's sentence.
TEST(Gemini, TheRealCLIOfflineKeepsItsOwnMessage) {
  const std::string bin = testing::NodeModules() + "/.bin/gemini";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "@google/gemini-cli is not installed (make npm)";
  const std::string home = testing::MakeTempDir("ghome");
  StartOptions o = options();
  o.binary = bin;
  // Replaces the environment from options() with the real one, minus whatever could sign the CLI
  // in. Without this, a developer's own key or home folder could let the session start and fail
  // the test.
  EnvList env;
  for (const auto& e : Environ()) {
    // "HOME=" is matched with its equals sign so that other variables beginning with HOME are
    // kept.
    if (!e.starts_with("GEMINI") && !e.starts_with("GOOGLE") && !e.starts_with("HOME=")) env.push_back(e);
  }
  env.push_back("HOME=" + home);
  o.env = env;
  Runner r;
  auto s = r.Start(Context::Background(), o);
  ASSERT_FALSE(s);
  // The agent's numeric code must still be readable from the error after the adapter and client
  // have added their prefix.
  EXPECT_EQ(acp::CallCode(s.error()), -32000);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("gemini: session/new: "));
  EXPECT_THAT(s.error().message(), ::testing::Not(::testing::HasSubstr("could not resume")));
}

}  // namespace
}  // namespace varnel::agent::gemini
