/*
 * Reads the settings files of Claude Code and Codex and turns their MCP server entries into
 * link::MCPFound records. Both importers read through readIfThere, which keeps a missing file
 * apart from an unreadable one, then decode the whole file, and a failure there ends the import
 * with a sentence. Past that point an unusable entry is skipped silently and the rest go on. Names
 * are fitted one by one and not compared, so the result can hold the same name more than once.
 */
#include "internal/mcp/import.h"

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/record.h"
#include "internal/base/text.h"
#include "internal/net/http.h"

namespace varnel::mcp {

namespace {

// One entry of Claude Code's mcpServers, with the keys we use.
struct ClaudeEntry {
  std::string type;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
};
// A key the entry lacks leaves its field empty, and walkClaude relies on that to tell the kinds of
// server apart.
VARNEL_RECORD(ClaudeEntry, FIELD_OMIT(type), FIELD_OMIT(command), FIELD_OMIT(args), FIELD_OMIT(env),
              FIELD_OMIT(url), FIELD_OMIT(headers));

// The shape of the file that matters: server maps whose entries are read
// one by one, so one unusable entry skips only itself.
struct ClaudeProject {
  // Kept as raw text so that a wrong type inside one entry, such as a number in args, shows up
  // only when walkClaude decodes that entry.
  std::map<std::string, RawJson> mcpServers;
};
VARNEL_RECORD(ClaudeProject, FIELD_OMIT(mcpServers));
struct ClaudeSettings {
  std::map<std::string, RawJson> mcpServers;
  std::map<std::string, ClaudeProject> projects;
};
VARNEL_RECORD(ClaudeSettings, FIELD_OMIT(mcpServers), FIELD_OMIT(projects));

// The rule for a finished name: 1 to 48 characters of a-z, 0-9, "_" and "-", the first a letter or
// digit.
bool validName(std::string_view n) {
  if (n.empty() || n.size() > 48) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '_' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

void walkClaude(const std::map<std::string, RawJson>& servers, const std::string& where,
                std::vector<link::MCPFound>& out) {
  for (const auto& [raw_name, raw] : servers) {
    Result<ClaudeEntry> e = DecodeJson<ClaudeEntry>(raw.text);
    if (!e) continue;
    std::string name = fitMCPName(raw_name);
    if (name.empty()) continue;
    std::string type = e->type;
    // Without a type, a command wins over a url. An entry with neither becomes "stdio" and is then
    // dropped for its empty command.
    if (type.empty()) type = !e->command.empty() || e->url.empty() ? "stdio" : "http";
    link::MCPServer s{.type = type};
    if (type == "stdio") {
      if (e->command.empty()) continue;
      s.command = e->command;
      s.args = e->args;
      s.env = e->env;
    } else if (type == "http" || type == "sse") {
      if (e->url.empty()) continue;
      s.url = e->url;
      s.headers = e->headers;
    } else {
      continue;
    }
    out.push_back(link::MCPFound{"claude", where, name, std::move(s)});
  }
}

// The file's text, or nullopt when it does not exist.
Result<std::optional<std::string>> readIfThere(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  // Only "does not exist" becomes an empty optional; any other failure stays an error, so callers
  // can report it.
  if (Is(text.error(), kErrNotExist)) return std::optional<std::string>();
  return Fail(text.error());
}

// Values that are not text are left out one by one: { A = "1", N = 2 } gives only A.
std::map<std::string, std::string> textsOf(const TomlTable& t, const std::string& key) {
  std::map<std::string, std::string> out;
  auto it = t.find(key);
  if (it == t.end() || !it->second.isTable()) return out;
  for (const auto& [k, v] : it->second.table) {
    if (v.isText()) out[k] = v.text;
  }
  return out;
}

// A missing key and a value of another type both read as "", so callers need just one test.
std::string textOf(const TomlTable& t, const std::string& key) {
  auto it = t.find(key);
  return it != t.end() && it->second.isText() ? it->second.text : "";
}

}  // namespace

// Works on bytes, and the two bytes of an accented letter fall into one run: "café" becomes
// "caf-". A "-" that was kept does not count as part of a run, so "a-!b" becomes "a--b".
std::string fitMCPName(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : TrimUnicodeSpace(name)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  // Stripped before the cut, so the 48 characters are counted from the first letter or digit.
  size_t lead = out.find_first_not_of("_-");
  out = lead == std::string::npos ? "" : out.substr(lead);
  if (out.size() > 48) out.resize(48);
  // After the steps above only an empty name can fail here; the check ties the result to validName
  // should either change.
  return validName(out) ? out : "";
}

Result<std::vector<link::MCPFound>> importClaudeMCP(const std::string& path) {
  Result<std::optional<std::string>> text = readIfThere(path);
  if (!text) return Failf("Claude Code's settings ({}) could not be read.", path);
  std::vector<link::MCPFound> out;
  // The outer Result says whether reading worked, the inner optional whether there was a file.
  if (!*text) return out;
  Result<ClaudeSettings> settings = DecodeJson<ClaudeSettings>(**text);
  if (!settings) return Failf("Claude Code's settings ({}) are not in a form that can be read.", path);
  walkClaude(settings->mcpServers, path, out);
  for (const auto& [key, project] : settings->projects) {
    walkClaude(project.mcpServers, fmt::format("{} ({})", path, key), out);
  }
  return out;
}

// A command wins over a url, and the url is then dropped.
std::optional<link::MCPServer> codexServer(const TomlTable& t) {
  link::MCPServer s;
  if (std::string command = textOf(t, "command"); !command.empty()) {
    s.type = "stdio";
    s.command = command;
    s.env = textsOf(t, "env");
    auto args = t.find("args");
    if (args != t.end() && args->second.isList()) {
      // Drops single arguments that are not text: ["a", 1, "b"] gives "a" and "b". A Claude entry
      // with such a list is skipped whole.
      for (const TomlValue& a : args->second.list) {
        if (a.isText()) s.args.push_back(a.text);
      }
    }
    return s;
  }
  std::string url = textOf(t, "url");
  if (url.empty()) return std::nullopt;
  s.type = "http";
  s.url = url;
  s.headers = textsOf(t, "http_headers");
  if (std::string var = textOf(t, "bearer_token_env_var"); !var.empty()) {
    // The token stays in the environment; only the reference travels.
    std::erase_if(s.headers, [](const auto& kv) { return net::HeaderNameEqual(kv.first, "Authorization"); });
    // For R_TOKEN this gives "Bearer ${R_TOKEN}". Map keys differ by case, so without the erase an
    // "authorization" from the file would stay beside this one.
    s.headers["Authorization"] = "Bearer ${" + var + "}";
  }
  return s;
}

Result<std::vector<link::MCPFound>> importCodexMCP(const std::string& path) {
  std::vector<link::MCPFound> out;
  if (path.empty()) return out;
  Result<std::optional<std::string>> text = readIfThere(path);
  if (!text) return Failf("Codex's settings ({}) could not be read.", path);
  if (!*text) return out;
  Result<TomlTable> root = parseTOML(**text);
  if (!root)
    return Failf("Codex's settings ({}) are not in a form that can be read ({}).", path,
                 root.error().message());
  auto servers = root->find("mcp_servers");
  if (servers == root->end() || !servers->second.isTable()) return out;
  for (const auto& [raw_name, v] : servers->second.table) {
    if (!v.isTable()) continue;
    std::string name = fitMCPName(raw_name);
    if (name.empty()) continue;
    std::optional<link::MCPServer> s = codexServer(v.table);
    if (s) out.push_back(link::MCPFound{"codex", path, name, std::move(*s)});
  }
  return out;
}

}  // namespace varnel::mcp
