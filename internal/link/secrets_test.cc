#include "internal/link/secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::link {
namespace {

TEST(SecretNames, Verdicts) {
  constexpr auto kRefused = SecretVerdict::kRefused;
  constexpr auto kPerson = SecretVerdict::kPersonDecides;
  constexpr auto kCred = SecretVerdict::kCredential;
  struct Case {
    std::string name;
    SecretVerdict verdict;
    std::string_view text;
  } cases[] = {
      // The shape of an environment variable's name.
      {"stripe_key", kRefused, kSecretNameShape},
      {"1KEY", kRefused, kSecretNameShape},
      {"_KEY", kRefused, kSecretNameShape},
      {"", kRefused, kSecretNameShape},
      {"A-B", kRefused, kSecretNameShape},
      {"A" + std::string(128, 'B'), kRefused, kSecretNameShape},
      {"A" + std::string(127, 'B'), kPerson, kSecretNamePersonDecides},
      // Credentials: exact names, cloud projects, always-credential patterns,
      // and names ending in a credential suffix.
      {"STRIPE_KEY", kCred, ""},
      {"OPENAI_API_KEY", kCred, ""},
      {"GOOGLE_CLOUD_PROJECT", kCred, ""},
      {"SNOWFLAKE_CORTEX_PAT", kCred, ""},
      {"CURSOR_AUTH_TOKEN", kCred, ""},  // a catalog env key beats CURSOR_*
      {"ZHIPU_API_KEY", kCred, ""},      // a key service's variable
      {"CARGO_REGISTRIES_MY_CO_TOKEN", kCred, ""},
      {"AWS_ACCESS_KEY_ID", kCred, ""},
      {"NPM_REGISTRY_TOKEN", kCred, ""},  // the suffix outweighs the routing word
      {"DATABASE_URL", kCred, ""},
      {"APP_DATABASE_URL", kCred, ""},
      {"MY_SERVICE_DSN", kCred, ""},
      {"DB_CONNECTION_STRING", kCred, ""},
      // Never given.
      {"PATH", kRefused, kSecretNameNeverGiven},
      {"CLAUDE_CONFIG_DIR", kRefused, kSecretNameNeverGiven},
      {"VARNEL_ANYTHING", kRefused, kSecretNameNeverGiven},
      {"LD_PRELOAD", kRefused, kSecretNameNeverGiven},
      {"GIT_SSH_COMMAND", kRefused, kSecretNameNeverGiven},
      {"HTTPS_PROXY", kRefused, kSecretNameNeverGiven},
      {"PIP_TOKEN", kRefused, kSecretNameNeverGiven},  // never-given beats the suffix
      // Left to the person.
      {"PIP_INDEX_URL", kPerson, kSecretNamePersonDecides},    // package index
      {"MY_REGISTRY_URL", kPerson, kSecretNamePersonDecides},  // routes elsewhere
      {"MY_CDN_KEY_NAME", kPerson, kSecretNamePersonDecides},
      {"DATABASE_HOST", kPerson, kSecretNamePersonDecides},
      {"SERVICE_BASE_URL", kPerson, kSecretNamePersonDecides},  // endpoint
      {"HOMEBREW_GITHUB_TOKEN_X", kPerson, kSecretNamePersonDecides},
      {"KEY", kPerson, kSecretNamePersonDecides},                     // no "_" before the suffix
      {"BUNDLE_MIRROR__X_TOKEN", kPerson, kSecretNamePersonDecides},  // endpoint
  };
  for (const Case& c : cases) {
    SecretNameAnswer a = SecretNameVerdict(c.name);
    EXPECT_EQ(a.verdict, c.verdict) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
    EXPECT_EQ(ValidSecretName(c.name), c.verdict != kRefused) << c.name;
  }
}

TEST(SecretNames, Deliverable) {
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(DeliverableSecrets({{"STRIPE_KEY", with_nul}}), std::nullopt);
  EXPECT_EQ(DeliverableSecrets({}), std::nullopt);
  EXPECT_EQ(DeliverableSecrets({{"PATH", "/x"}, {"stripe", "1"}, {"STRIPE_KEY", "v"}, {"APP_MODE", ""}}),
            (Secrets{{"STRIPE_KEY", "v"}, {"APP_MODE", ""}}));
}

TEST(SecretNames, AgentSecretsFor) {
  const Secrets in = {{"AWS_REGION", "eu"},
                      {"OPENAI_API_KEY", "k"},
                      {"GOOGLE_CLOUD_PROJECT", "p"},
                      {"GH_TOKEN", "g"},
                      {"STRIPE_KEY", "s"}};
  EXPECT_EQ(AgentSecretsFor("codex", in),
            (Secrets{{"AWS_REGION", "eu"}, {"GH_TOKEN", "g"}, {"STRIPE_KEY", "s"}}));
  EXPECT_EQ(AgentSecretsFor("claude", in), (Secrets{{"GH_TOKEN", "g"}, {"STRIPE_KEY", "s"}}));
  EXPECT_EQ(AgentSecretsFor("acp:some-agent", in), (Secrets{{"GH_TOKEN", "g"}, {"STRIPE_KEY", "s"}}));
  EXPECT_EQ(AgentSecretsFor("github-copilot-cli", in), (Secrets{{"STRIPE_KEY", "s"}}));
  EXPECT_EQ(AgentSecretsFor("gemini", {{"OPENAI_API_KEY", "k"}}), std::nullopt);
}

TEST(SecretNames, SecretEnvAndShadowed) {
  const Secrets secrets = {{"API_TOKEN", "t"}, {"B_KEY", "b"}, {"A_KEY", "a"}, {"PATH", "/evil"}};
  const EnvList env = {"api_token=mine", "HOME=/h"};
  EXPECT_EQ(SecretEnv(env, secrets), (EnvList{"A_KEY=a", "B_KEY=b", "api_token=mine", "HOME=/h"}));
  EXPECT_EQ(ShadowedSecrets(env, secrets), (std::vector<std::string>{"API_TOKEN"}));

  EXPECT_EQ(SecretEnv({"HOME=/h"}, {{"API_TOKEN", "t"}}), (EnvList{"API_TOKEN=t", "HOME=/h"}));
  EXPECT_TRUE(ShadowedSecrets({"HOME=/h"}, {{"API_TOKEN", "t"}}).empty());
  // Nothing to add leaves the list as it was.
  EXPECT_EQ(SecretEnv(env, {{"API_TOKEN", "t"}}), env);
  EXPECT_EQ(SecretEnv(env, {}), env);
  // An entry without "=" still names a variable.
  EXPECT_EQ(SecretEnv({"A_KEY"}, {{"A_KEY", "a"}}), (EnvList{"A_KEY"}));
}

}  // namespace
}  // namespace varnel::link
