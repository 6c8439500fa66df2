// The MCP requests of the machine: importing the servers set up for Claude
// Code and Codex here, and trying one server.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/host/requests.h"

namespace varnel::runner {

class Runner;

// The handlers of "mcp_import" and "mcp_test".
Handlers MCPHandlers(Runner& r);

// Claude Code's settings file for the login `account`, or a sentence.
Result<std::string> claudeConfigFile(const Runner& r, const std::string& account);
// Codex's config.toml; "" when there is none to look at.
std::string codexConfigFile(const Runner& r);

}  // namespace varnel::runner
