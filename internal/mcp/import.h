// Finding the MCP servers a person set up for Claude Code and Codex on this
// machine, under names fitted to the hub's rule.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/link/records.h"
#include "internal/mcp/toml.h"

namespace varnel::mcp {

// The name lower-cased, runs of other characters made one "-", leading
// "_" and "-" removed, cut to 48; "" when nothing usable is left.
std::string fitMCPName(std::string_view name);

// The servers of Claude Code's settings file (top level, then projects by
// key); a missing file gives none. Errors are sentences for people.
Result<std::vector<link::MCPFound>> importClaudeMCP(const std::string& path);
// The servers of Codex's config.toml; an empty path or a missing file
// gives none. Errors are sentences for people.
Result<std::vector<link::MCPFound>> importCodexMCP(const std::string& path);
// One Codex server table as a server; nullopt when it names neither a
// command nor an address.
std::optional<link::MCPServer> codexServer(const TomlTable& table);

}  // namespace varnel::mcp
