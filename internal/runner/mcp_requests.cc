#include "internal/runner/mcp_requests.h"

#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/link/records.h"
#include "internal/mcp/client.h"
#include "internal/mcp/import.h"
#include "internal/mcp/vars.h"
#include "internal/runner/runner.h"

namespace varnel::runner {

namespace {

constexpr std::string_view kNoHome = "This device's home folder could not be found.";
constexpr std::string_view kNothingToTest = "There was no MCP server to test.";

std::vector<std::string> runnerEnv(const Runner& r) {
  return r.options().Env.empty() ? Environ() : r.options().Env;
}

std::string homeOf(const Runner& r) { return r.options().Home.empty() ? HomeDir() : r.options().Home; }

// The last entry of `name` in the runner's environment, "" when none.
std::string lastEnv(const Runner& r, const std::string& name) {
  return mcp::mcpVarsOf({}, runnerEnv(r))(name).value_or("");
}

Program programOf(const Runner& r, const std::string& provider, const std::string& account) {
  const auto& record = r.options().ProgramRecord;
  return record ? record->program(provider, account) : Program{.no_config_dir = true};
}

Response importAnswer(const Runner& r, const link::Request& req) {
  Result<std::string> claude = claudeConfigFile(r, req.account);
  if (!claude) return Response{.error = claude.error().message()};
  Result<std::vector<link::MCPFound>> found = mcp::importClaudeMCP(*claude);
  if (!found) return Response{.error = found.error().message()};
  Result<std::vector<link::MCPFound>> codex = mcp::importCodexMCP(codexConfigFile(r));
  if (!codex) return Response{.error = codex.error().message()};
  link::MCPImported answer{std::move(*found)};
  for (link::MCPFound& f : *codex) answer.servers.push_back(std::move(f));
  return Answer(answer);
}

Response testAnswer(Runner& r, const Context& ctx, const link::Request& req) {
  if (req.mcp_test.text.empty()) return Response{.error = std::string(kNothingToTest)};
  Result<link::MCPTest> ask = DecodeJson<link::MCPTest>(req.mcp_test.text);
  if (!ask) return Response{.error = std::string(kNothingToTest)};
  return Answer(
      mcp::testMCPServer(ctx, ask->server, mcp::TestOptions{.env = runnerEnv(r), .clock = &r.clock()}));
}

}  // namespace

Result<std::string> claudeConfigFile(const Runner& r, const std::string& account) {
  Program prog = programOf(r, "claude", account);
  if (!prog.error.empty()) return Failf("{}", prog.error);
  if (!prog.config_dir.empty()) return prog.config_dir + "/.claude.json";
  std::string home = homeOf(r);
  if (!prog.no_config_dir) {
    if (std::string dir = lastEnv(r, "CLAUDE_CONFIG_DIR"); !dir.empty()) return dir + "/.claude.json";
  }
  if (home.empty()) return Failf("{}", kNoHome);
  return home + "/.claude.json";
}

std::string codexConfigFile(const Runner& r) {
  Program prog = programOf(r, "codex", "");
  std::string dir = prog.error.empty() ? prog.config_dir : "";
  if (dir.empty()) dir = lastEnv(r, "CODEX_HOME");
  if (dir.empty()) {
    std::string home = homeOf(r);
    if (home.empty()) return "";
    dir = home + "/.codex";
  }
  return dir + "/config.toml";
}

Handlers MCPHandlers(Runner& r) {
  Handlers h;
  h["mcp_import"] = [&r](const Context&, const Ask& a) { return importAnswer(r, a.req); };
  h["mcp_test"] = [&r](const Context& ctx, const Ask& a) { return testAnswer(r, ctx, a.req); };
  return h;
}

}  // namespace varnel::runner
