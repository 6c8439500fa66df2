/*
 * Pins the provider catalogue to literal values: the order and JSON of the built-in rows, their
 * install command lines, the ids that LookupProvider takes or turns down, and the key tables. Many
 * expectations are whole strings or lists, so a changed, added or reordered row has to be changed
 * here too. The tests share no state: install script addresses belong to the caller, pass through
 * CheckedInstallScripts and are then handed to LookupProvider. The last test covers the
 * ProviderRuntime record, both its Empty rule and its JSON form.
 */
#include "internal/link/provider.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::link {
namespace {

TEST(ProviderCatalog, BuiltinRowsInOrder) {
  std::vector<ProviderEntry> rows = BuiltinProviders();
  std::vector<std::string> ids;
  for (const ProviderEntry& e : rows) ids.push_back(e.id);
  // Comparing vectors checks the order as well as the ids, so a new row must be added here at its
  // exact position.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "antigravity", "opencode",
                                           "github-copilot-cli", "cursor", "grok-build", "qwen-code",
                                           "kimi-code", "mistral-vibe"}));
  for (const ProviderEntry& e : rows) EXPECT_TRUE(e.key_services.empty()) << e.id;
}

TEST(ProviderCatalog, RowsEncodeAsTheirTable) {
  // One native and one ACP row, byte for byte: empty optional keys are left
  // out, false flags too.
  EXPECT_EQ(EncodeJson(*LookupProvider("claude")),
            R"({"id":"claude","name":"Claude Code","kind":"native","maker":"Anthropic",)"
            R"("multi_login":true,"takes_mcp":true,"read_only":true,)"
            R"("package":"@anthropic-ai/claude-code","command":"claude",)"
            R"("install":"npm install -g @anthropic-ai/claude-code"})");
  // The multi_login and read_only keys are missing because both are false for this row; claude
  // above has them.
  EXPECT_EQ(EncodeJson(*LookupProvider("grok-build")),
            R"({"id":"grok-build","name":"Grok Build","kind":"acp","maker":"xAI",)"
            R"("takes_mcp":true,"package":"@xai-official/grok","registry":"grok-build",)"
            R"("command":"grok","args":["agent","stdio","--no-auto-update"],)"
            R"("install":"npm install -g @xai-official/grok","env_keys":["XAI_API_KEY"]})");
  // Of the three flags, codex differs from claude only in takes_mcp.
  ProviderEntry codex = *LookupProvider("codex");
  EXPECT_TRUE(codex.multi_login);
  EXPECT_FALSE(codex.takes_mcp);
  EXPECT_TRUE(codex.read_only);
  ProviderEntry cursor = *LookupProvider("cursor");
  EXPECT_EQ(cursor.env_keys, (std::vector<std::string>{"CURSOR_API_KEY", "CURSOR_AUTH_TOKEN"}));
  EXPECT_EQ(cursor.command, "cursor-agent");
  EXPECT_TRUE(LookupProvider("mistral-vibe")->args.empty());
  // A row may exist without an install command; the field is then empty.
  EXPECT_EQ(LookupProvider("antigravity")->install, "");
}

TEST(ProviderCatalog, InstallCommands) {
  EXPECT_EQ(LookupProvider("kimi-code")->install, "npm install -g @moonshot-ai/kimi-code");
  EXPECT_EQ(LookupProvider("opencode")->install, "curl -fsSL 'https://opencode.ai/install' | bash");
  EXPECT_EQ(LookupProvider("cursor")->install, "curl 'https://cursor.com/install' -fsS | bash");
  EXPECT_EQ(LookupProvider("mistral-vibe")->install,
            "curl -LsSf 'https://mistral.ai/vibe/install.sh' | bash");

  // The addresses are the caller's settings, but only plain https ones
  // reach the shell.
  InstallScripts s = DefaultInstallScripts();
  // The query string must survive unchanged; the single quotes in the command keep the shell from
  // reading its question mark as a pattern.
  s.cursor = "https://example.test/cursor.sh?v=2";
  s.opencode = "https://x.test/'; rm -rf ~; '";
  // Wrong only in its scheme, http instead of https.
  s.mistral_vibe = "http://plain.test/install.sh";
  bool refused = false;
  // Each address is judged alone: cursor is taken, while the other two keep the value from the
  // first argument. One flag reports both refusals.
  InstallScripts taken = CheckedInstallScripts(DefaultInstallScripts(), s, &refused);
  EXPECT_TRUE(refused);
  EXPECT_EQ(LookupProvider("cursor", taken)->install,
            "curl 'https://example.test/cursor.sh?v=2' -fsS | bash");
  EXPECT_EQ(LookupProvider("opencode", taken)->install, "curl -fsSL 'https://opencode.ai/install' | bash");
  EXPECT_EQ(LookupProvider("mistral-vibe", taken)->install,
            "curl -LsSf 'https://mistral.ai/vibe/install.sh' | bash");
  // Nothing is kept between callers.
  EXPECT_EQ(LookupProvider("cursor")->install, "curl 'https://cursor.com/install' -fsS | bash");
  // The flag is still true from the call above, so this also checks that a call with nothing to
  // refuse resets it to false.
  InstallScripts back = CheckedInstallScripts(taken, DefaultInstallScripts(), &refused);
  EXPECT_FALSE(refused);
  EXPECT_EQ(back.cursor, DefaultInstallScripts().cursor);
}

TEST(ProviderCatalog, Packages) {
  const auto& p = ProviderPackages();
  EXPECT_EQ(p.size(), 7u);
  EXPECT_EQ(p.at("github-copilot-cli"), "@github/copilot");
  // A provider without a package has no entry at all, not an empty one, so at() would throw for
  // it.
  EXPECT_FALSE(p.contains("antigravity"));
}

TEST(ProviderLookup, Ids) {
  const std::string rest64(64, 'a');
  // The table tries both sides of each limit: after "acp:" 64 characters pass and 65 fail, after
  // "acp-local:" 40 pass and 41 fail. A dot is accepted after the first prefix but not after the
  // second.
  struct Case {
    std::string id;
    bool found;
    std::string name;  // of a found row
  } cases[] = {
      {"claude", true, "Claude Code"},
      {"Claude", false, ""},
      {"", false, ""},
      {"acp:gemini", false, ""},      // reserved
      {"acp:codex-acp", false, ""},   // reserved
      {"acp:claude-acp", false, ""},  // reserved
      {"acp:antigravity-acp", false, ""},
      {"acp:opencode", false, ""},  // a built-in row has that registry id
      {"acp:qwen-code", false, ""},
      {"acp:opencode.dev", true, "opencode.dev"},
      {"acp:", false, ""},
      {"acp:-x", false, ""},
      {"acp:A", false, ""},
      {"acp:" + rest64, true, rest64},
      {"acp:" + rest64 + "a", false, ""},
      {"acp-local:my-agent", true, "my-agent"},
      {"acp-local:my_agent", false, ""},
      {"acp-local:my.agent", false, ""},
      {"acp-local:" + std::string(40, 'b'), true, std::string(40, 'b')},
      {"acp-local:" + std::string(41, 'b'), false, ""},
      {"acp-local:", false, ""},
      {"other:x", false, ""},
  };
  for (const Case& c : cases) {
    std::optional<ProviderEntry> e = LookupProvider(c.id);
    // ASSERT leaves the whole test at the first mismatch, so later cases are not tried; the id in
    // the message tells which one failed.
    ASSERT_EQ(e.has_value(), c.found) << c.id;
    if (e) {
      EXPECT_EQ(e->name, c.name) << c.id;
    }
  }
}

TEST(ProviderLookup, RunTimeRows) {
  ProviderEntry reg = *LookupProvider("acp:opencode.dev");
  // Starts from a default entry, so the comparison also proves that the fields not set here stay
  // at their defaults.
  ProviderEntry want;
  want.id = "acp:opencode.dev";
  want.name = "opencode.dev";
  want.registry = "opencode.dev";
  want.kind = "acp";
  want.takes_mcp = true;
  EXPECT_EQ(reg, want);

  // Unlike the "acp:" row, a local one carries no registry id.
  ProviderEntry local = *LookupProvider("acp-local:my-agent");
  EXPECT_EQ(EncodeJson(local), R"({"id":"acp-local:my-agent","name":"my-agent","kind":"acp",)"
                               R"("takes_mcp":true})");
}

TEST(ProviderKeys, KeyServicesAndKeyEnvAllowed) {
  auto services = KeyServices();
  // Must stop the test on a mismatch, because the lines below index into the list.
  ASSERT_EQ(services.size(), 14u);
  EXPECT_EQ(services.front().id, "openrouter");
  EXPECT_EQ(services[10].env, "ZHIPU_API_KEY");
  EXPECT_EQ(services.back().name, "Cerebras");

  // No built-in row lists key services, so no built-in provider takes one.
  for (const ProviderEntry& e : BuiltinProviders()) {
    EXPECT_FALSE(KeyEnvAllowed(e.id, "OPENROUTER_API_KEY")) << e.id;
    // Even a variable the row itself lists is refused: cursor names CURSOR_API_KEY in env_keys and
    // still gets false.
    for (const std::string& k : e.env_keys) EXPECT_FALSE(KeyEnvAllowed(e.id, k)) << e.id;
  }
  EXPECT_FALSE(KeyEnvAllowed("nobody", "OPENAI_API_KEY"));
  EXPECT_FALSE(KeyEnvAllowed("acp:opencode.dev", "OPENCODE_API_KEY"));
}

TEST(ProviderCatalog, ReservedRegistryIDs) {
  // These four are the ids that the lookup table above expects to fail behind "acp:".
  auto ids = ReservedRegistryIDs();
  EXPECT_EQ(std::vector<std::string_view>(ids.begin(), ids.end()),
            (std::vector<std::string_view>{"claude-acp", "codex-acp", "gemini", "antigravity-acp"}));
}

TEST(ProviderRuntime, EmptyAndWire) {
  // Provider and account only say whom the override is for, so with both set it still counts as
  // empty.
  ProviderRuntime r{.provider = "claude", .account = "work"};
  EXPECT_TRUE(r.Empty());
  EXPECT_EQ(EncodeJson(r), R"({"provider":"claude","account":"work"})");
  r.args = {"--verbose"};
  EXPECT_FALSE(r.Empty());
  EXPECT_FALSE((ProviderRuntime{.binary = "/opt/claude"}).Empty());
  EXPECT_FALSE((ProviderRuntime{.env = {{"A", "b"}}}).Empty());

  // The unknown key "more" is skipped instead of failing the decode.
  Result<ProviderRuntime> got = DecodeJson<ProviderRuntime>(
      R"({"provider":"codex","binary":"/bin/codex","args":["-x"],"env":{"K":"v"},"more":1})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->binary, "/bin/codex");
  EXPECT_EQ(got->env.at("K"), "v");
}

}  // namespace
}  // namespace varnel::link
