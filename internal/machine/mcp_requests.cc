#include "internal/machine/mcp_requests.h"

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/link/records.h"
#include "internal/mcp/client.h"
#include "internal/mcp/import.h"
#include "internal/mcp/vars.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kNoHome = "This device's home folder could not be found.";
constexpr std::string_view kNothingToTest = "There was no MCP server to test.";

std::vector<std::string> runnerEnv(const McpParts& parts) {
  return parts.env.empty() ? Environ() : parts.env;
}

std::string homeOf(const McpParts& parts) { return parts.home.empty() ? HomeDir() : parts.home; }

// The last entry of `name` in the runner's environment, "" when none.
std::string lastEnv(const McpParts& parts, const std::string& name) {
  return mcp::mcpVarsOf({}, runnerEnv(parts))(name).value_or("");
}

Program programOf(const McpParts& parts, const std::string& provider, const std::string& account) {
  const auto& record = parts.programs;
  return record ? record->program(provider, account) : Program{.no_config_dir = true};
}

Response importAnswer(const McpParts& parts, const link::Request& req) {
  Result<std::string> claude = claudeConfigFile(parts, req.account);
  if (!claude) return Response{.error = claude.error().message()};
  Result<std::vector<link::MCPFound>> found = mcp::importClaudeMCP(*claude);
  if (!found) return Response{.error = found.error().message()};
  Result<std::vector<link::MCPFound>> codex = mcp::importCodexMCP(codexConfigFile(parts));
  if (!codex) return Response{.error = codex.error().message()};
  link::MCPImported answer{std::move(*found)};
  for (link::MCPFound& f : *codex) answer.servers.push_back(std::move(f));
  return Answer(answer);
}

Response testAnswer(const McpParts& parts, const Context& ctx, const link::Request& req) {
  if (req.mcp_test.text.empty()) return Response{.error = std::string(kNothingToTest)};
  Result<link::MCPTest> ask = DecodeJson<link::MCPTest>(req.mcp_test.text);
  if (!ask) return Response{.error = std::string(kNothingToTest)};
  return Answer(
      mcp::testMCPServer(ctx, ask->server, mcp::TestOptions{.env = runnerEnv(parts), .clock = parts.clock}));
}

}  // namespace

Result<std::string> claudeConfigFile(const McpParts& parts, const std::string& account) {
  Program prog = programOf(parts, "claude", account);
  if (!prog.error.empty()) return Failf("{}", prog.error);
  if (!prog.config_dir.empty()) return prog.config_dir + "/.claude.json";
  std::string home = homeOf(parts);
  if (!prog.no_config_dir) {
    if (std::string dir = lastEnv(parts, "CLAUDE_CONFIG_DIR"); !dir.empty()) return dir + "/.claude.json";
  }
  if (home.empty()) return Failf("{}", kNoHome);
  return home + "/.claude.json";
}

std::string codexConfigFile(const McpParts& parts) {
  Program prog = programOf(parts, "codex", "");
  std::string dir = prog.error.empty() ? prog.config_dir : "";
  if (dir.empty()) dir = lastEnv(parts, "CODEX_HOME");
  if (dir.empty()) {
    std::string home = homeOf(parts);
    if (home.empty()) return "";
    dir = home + "/.codex";
  }
  return dir + "/config.toml";
}

Handlers McpRequests::handlers() {
  auto p = std::make_shared<const McpParts>(p_);
  Handlers h;
  h["mcp_import"] = [p](const Context&, const Ask& a) { return importAnswer(*p, a.req); };
  h["mcp_test"] = [p](const Context& ctx, const Ask& a) { return testAnswer(*p, ctx, a.req); };
  return h;
}

Handlers MCPHandlers(McpParts parts) { return McpRequests(std::move(parts)).handlers(); }

}  // namespace varnel::runner
