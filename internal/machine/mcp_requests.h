// The MCP requests of the machine: importing the servers set up for Claude
// Code and Codex here, and trying one server.
#pragma once

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/host/module.h"
#include "internal/host/programs.h"
#include "internal/host/requests.h"

namespace varnel::runner {

// What the MCP requests read: the program record, the runner's
// environment, the home folder ("" for the user's) and the clock.
struct McpParts {
  std::shared_ptr<Programs> programs;
  EnvList env;
  std::string home;
  const Clock* clock = nullptr;
};

// Claude Code's settings file for the login `account`, or a sentence.
Result<std::string> claudeConfigFile(const McpParts& parts, const std::string& account);
// Codex's config.toml; "" when there is none to look at.
std::string codexConfigFile(const McpParts& parts);

// The MCP requests as a module of the runner: "mcp_import" and "mcp_test".
class McpRequests : public Module {
 public:
  explicit McpRequests(McpParts parts) : p_(std::move(parts)) {}
  std::string_view name() const override { return "mcp"; }
  Handlers handlers() override;

 private:
  const McpParts p_;
};

// The module's handlers, for a caller without the module.
Handlers MCPHandlers(McpParts parts);

}  // namespace varnel::runner
