/*
 * Keeps the table of coding agents and turns a provider id into a row of it. builtinRows builds
 * the table once, and BuiltinProviders and LookupProvider hand out copies that withInstall
 * completes with the caller's script addresses. Ids with an ACP prefix have no stored row:
 * LookupProvider checks the rest of the id and makes a row through acpRow. Script addresses end up
 * in shell lines and are not checked when those are built, so settings should pass through
 * CheckedInstallScripts first.
 */
#include "internal/link/provider.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

namespace varnel::link {

namespace {

// The native rows have an empty registry field, so the registry comparison in LookupProvider
// cannot catch these ids; this list does. A new native row whose agent is also in the registry
// needs its id added here.
constexpr std::array<std::string_view, 4> kReservedRegistryIDs = {"claude-acp", "codex-acp", "gemini",
                                                                  "antigravity-acp"};

// The size is written out: an extra row does not compile, but a missing one leaves an empty entry
// at the end, so change the number along with the rows.
constexpr std::array<KeyService, 14> kKeyServices = {{
    {"openrouter", "OpenRouter", "OPENROUTER_API_KEY"},
    {"opencode", "OpenCode Zen", "OPENCODE_API_KEY"},
    {"anthropic", "Anthropic API", "ANTHROPIC_API_KEY"},
    {"openai", "OpenAI API", "OPENAI_API_KEY"},
    {"google", "Google AI Studio", "GOOGLE_GENERATIVE_AI_API_KEY"},
    {"xai", "xAI", "XAI_API_KEY"},
    {"deepseek", "DeepSeek", "DEEPSEEK_API_KEY"},
    {"mistral", "Mistral", "MISTRAL_API_KEY"},
    {"groq", "Groq", "GROQ_API_KEY"},
    {"moonshotai", "Moonshot AI", "MOONSHOT_API_KEY"},
    {"zai", "Z.AI", "ZHIPU_API_KEY"},
    {"fireworks-ai", "Fireworks AI", "FIREWORKS_API_KEY"},
    {"togetherai", "Together AI", "TOGETHER_API_KEY"},
    {"cerebras", "Cerebras", "CEREBRAS_API_KEY"},
}};

// The script addresses are settings; these are the vendors' published ones.
constexpr std::string_view kDefaultOpencodeScript = "https://opencode.ai/install";
constexpr std::string_view kDefaultCursorScript = "https://cursor.com/install";
constexpr std::string_view kDefaultMistralVibeScript = "https://mistral.ai/vibe/install.sh";

// An address goes into a shell line inside single quotes, so it may hold
// none, nor white space or control characters.
bool plainHTTPS(const std::string& url) {
  static const RE2 re(R"(https://[A-Za-z0-9._~:/?#\[\]@!$&()*+,;=%-]+)");
  return RE2::FullMatch(url, re);
}

std::string npmInstall(std::string_view package) { return "npm install -g " + std::string(package); }

// The makers publish their lines with the options before the address, but
// Cursor's with them after it; each line keeps its maker's order.
enum class OptionsAt { kBefore, kAfter };
// Needs a url without a single quote, which would end the quoting early; plainHTTPS is the test
// for that. With kAfter, the options "-fsS" give curl '<url>' -fsS | bash.
std::string curlInstall(std::string_view options, const std::string& url, OptionsAt at = OptionsAt::kBefore) {
  const std::string quoted = "'" + url + "'";
  if (at == OptionsAt::kAfter) return "curl " + quoted + " " + std::string(options) + " | bash";
  return "curl " + std::string(options) + " " + quoted + " | bash";
}

// Filled by position as multi_login, takes_mcp, read_only. With no defaults and three fields of
// one type, a swapped order would compile unnoticed.
struct Flags {
  bool multi_login;
  bool takes_mcp;
  bool read_only;
};

// Most parameters are strings in a row, so the compiler cannot tell a swapped package, registry or
// command; check the order when adding a row. An empty string means the agent has none.
ProviderEntry row(std::string_view id, std::string_view name, std::string_view kind, std::string_view maker,
                  Flags flags, std::string_view package, std::string_view registry, std::string_view command,
                  std::vector<std::string> args, std::vector<std::string> env_keys) {
  ProviderEntry e;
  e.id = id;
  e.name = name;
  e.kind = kind;
  e.maker = maker;
  e.multi_login = flags.multi_login;
  e.takes_mcp = flags.takes_mcp;
  e.read_only = flags.read_only;
  e.package = package;
  e.registry = registry;
  e.command = command;
  e.args = std::move(args);
  e.env_keys = std::move(env_keys);
  // A row without a package keeps an empty install line here. withInstall later fills the ones
  // that have a script, and "antigravity", which has neither, stays empty.
  if (!e.package.empty()) e.install = npmInstall(e.package);
  return e;
}

// Built once; the install lines of the script rows are filled per lookup
// because their addresses are settings.
const std::vector<ProviderEntry>& builtinRows() {
  // A static local is initialised once, even when several threads call at the same time, and lives
  // until the program ends. References to the rows therefore stay valid.
  static const std::vector<ProviderEntry> rows = [] {
    constexpr Flags kAll{true, true, true};
    constexpr Flags kNoMCP{true, false, true};
    constexpr Flags kMCP{false, true, false};
    // The order here is the order BuiltinProviders returns. The seventh argument, the registry id,
    // also blocks the matching "acp:" id in LookupProvider.
    return std::vector<ProviderEntry>{
        row("claude", "Claude Code", kKindNative, "Anthropic", kAll, "@anthropic-ai/claude-code", "",
            "claude", {}, {}),
        row("codex", "Codex", kKindNative, "OpenAI", kNoMCP, "@openai/codex", "", "codex", {}, {}),
        row("gemini", "Gemini", kKindNative, "Google", kMCP, "@google/gemini-cli", "", "gemini", {}, {}),
        row("antigravity", "Antigravity", kKindNative, "Google", kMCP, "", "", "agy", {}, {}),
        row("opencode", "OpenCode", kKindACP, "Anomaly", kMCP, "", "opencode", "opencode", {"acp"},
            {"OPENCODE_API_KEY"}),
        row("github-copilot-cli", "GitHub Copilot", kKindACP, "GitHub", kMCP, "@github/copilot",
            "github-copilot-cli", "copilot", {"--acp"}, {"COPILOT_GITHUB_TOKEN"}),
        row("cursor", "Cursor", kKindACP, "Anysphere", kMCP, "", "cursor", "cursor-agent", {"acp"},
            {"CURSOR_API_KEY", "CURSOR_AUTH_TOKEN"}),
        row("grok-build", "Grok Build", kKindACP, "xAI", kMCP, "@xai-official/grok", "grok-build", "grok",
            {"agent", "stdio", "--no-auto-update"}, {"XAI_API_KEY"}),
        row("qwen-code", "Qwen Code", kKindACP, "Alibaba", kMCP, "@qwen-code/qwen-code", "qwen-code", "qwen",
            {"--acp"}, {"DASHSCOPE_API_KEY"}),
        row("kimi-code", "Kimi Code", kKindACP, "Moonshot AI", kMCP, "@moonshot-ai/kimi-code", "kimi-code",
            "kimi", {"acp"}, {"KIMI_API_KEY", "MOONSHOT_API_KEY"}),
        row("mistral-vibe", "Mistral Vibe", kKindACP, "Mistral AI", kMCP, "", "mistral-vibe", "vibe-acp", {},
            {"MISTRAL_API_KEY"}),
    };
  }();
  return rows;
}

// Takes the row by value, so the shared table is never changed. The ids must match those in
// builtinRows exactly, or a row silently keeps an empty install line. None of the three has a
// package, so no npm line is replaced.
ProviderEntry withInstall(ProviderEntry e, const InstallScripts& scripts) {
  if (e.id == "opencode") e.install = curlInstall("-fsSL", scripts.opencode);
  if (e.id == "cursor") e.install = curlInstall("-fsS", scripts.cursor, OptionsAt::kAfter);
  if (e.id == "mistral-vibe") e.install = curlInstall("-LsSf", scripts.mistral_vibe);
  return e;
}

// For "acp:foo" the id stays whole and the name becomes "foo". The command and install line stay
// empty, as the id alone does not tell them.
ProviderEntry acpRow(std::string_view id, std::string_view rest) {
  ProviderEntry e;
  e.id = id;
  e.name = rest;
  e.kind = kKindACP;
  e.takes_mcp = true;
  return e;
}

}  // namespace

InstallScripts DefaultInstallScripts() {
  return {std::string(kDefaultOpencodeScript), std::string(kDefaultCursorScript),
          std::string(kDefaultMistralVibeScript)};
}

InstallScripts CheckedInstallScripts(const InstallScripts& current, const InstallScripts& wanted,
                                     bool* refused) {
  // Starting from the current addresses means a refused one simply keeps its old value, while the
  // others are still taken.
  InstallScripts out = current;
  bool any = false;
  auto take = [&any](std::string& into, const std::string& url) {
    // An empty address does not match either, so it counts as refused. A caller that changes one
    // address should fill the other two from the current ones.
    if (plainHTTPS(url)) {
      into = url;
    } else {
      any = true;
    }
  };
  take(out.opencode, wanted.opencode);
  take(out.cursor, wanted.cursor);
  take(out.mistral_vibe, wanted.mistral_vibe);
  // Written on every call, also with false, so the caller need not set it beforehand.
  if (refused != nullptr) *refused = any;
  return out;
}

// Returns fresh copies, which a caller may change without touching the shared rows.
std::vector<ProviderEntry> BuiltinProviders(const InstallScripts& scripts) {
  std::vector<ProviderEntry> rows;
  for (const ProviderEntry& e : builtinRows()) rows.push_back(withInstall(e, scripts));
  return rows;
}

// The span points into a constant array that lives as long as the program, so it can be kept.
std::span<const std::string_view> ReservedRegistryIDs() { return kReservedRegistryIDs; }

std::span<const KeyService> KeyServices() { return kKeyServices; }

const std::map<std::string, std::string>& ProviderPackages() {
  static const std::map<std::string, std::string> packages = [] {
    std::map<std::string, std::string> m;
    for (const ProviderEntry& e : builtinRows()) {
      // Rows installed by a script or with no install line are left out, so a missing id here does
      // not mean an unknown provider.
      if (!e.package.empty()) m.emplace(e.id, e.package);
    }
    return m;
  }();
  return packages;
}

// Tries the built-in ids first, then the two prefixes. The prefixes cannot be confused:
// "acp-local:x" has a dash where "acp:" has its colon.
std::optional<ProviderEntry> LookupProvider(std::string_view id, const InstallScripts& scripts) {
  const std::vector<ProviderEntry>& rows = builtinRows();
  for (const ProviderEntry& e : rows) {
    if (e.id == id) return withInstall(e, scripts);
  }
  if (id.starts_with(kACPPrefix)) {
    // Allows 1 to 64 characters, starting with a lower-case letter or a digit, so a bare "acp:" is
    // refused.
    static const RE2 registry_id("[a-z0-9][a-z0-9._-]{0,63}");
    std::string_view rest = id.substr(kACPPrefix.size());
    if (!RE2::FullMatch(rest, registry_id)) return std::nullopt;
    // "acp:gemini" gives nothing here; that agent is reached as "gemini". This keeps one agent
    // from having two ids.
    if (std::ranges::find(kReservedRegistryIDs, rest) != kReservedRegistryIDs.end()) {
      return std::nullopt;
    }
    // A registry agent that a built-in row serves is known by the row's id.
    for (const ProviderEntry& e : rows) {
      // For example "acp:grok-build" is refused because the row "grok-build" names that registry
      // id.
      if (e.registry == rest) return std::nullopt;
    }
    ProviderEntry e = acpRow(id, rest);
    // Set for registry agents only, so a row made from a local id has an empty registry field.
    e.registry = rest;
    return e;
  }
  if (id.starts_with(kACPLocalPrefix)) {
    // Stricter than the registry pattern: at most 40 characters, and no dot or underscore.
    static const RE2 local_name("[a-z0-9][a-z0-9-]{0,39}");
    std::string_view rest = id.substr(kACPLocalPrefix.size());
    if (!RE2::FullMatch(rest, local_name)) return std::nullopt;
    return acpRow(id, rest);
  }
  return std::nullopt;
}

bool KeyEnvAllowed(std::string_view provider, std::string_view env_name) {
  // The default script addresses will do, since the install line plays no part in the answer.
  std::optional<ProviderEntry> p = LookupProvider(provider);
  if (!p) return false;
  for (const std::string& service : p->key_services) {
    for (const KeyService& k : kKeyServices) {
      if (k.id == service && k.env == env_name) return true;
    }
  }
  return false;
}

}  // namespace varnel::link
