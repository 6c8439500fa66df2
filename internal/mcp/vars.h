// Filling ${NAME} and ${NAME:-default} in MCP server settings, and turning
// a person's server into an agent's configuration entry.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/link/records.h"

namespace varnel::mcp {

// A variable's value and whether it was found; empty: no lookup at all.
using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// `text` with every reference filled: a found, non-empty value, else the
// default, else nothing. Filled values are not filled again.
std::string fillMCPVars(std::string_view text, const Lookup& lookup);
// The same keys with every value filled; an empty map gives an empty map.
std::map<std::string, std::string> fillMCPMap(const std::map<std::string, std::string>& values,
                                              const Lookup& lookup);

// The configuration entry an agent is given for one of the person's servers.
boost::json::object peopleServer(const link::MCPServer& server, const Lookup& lookup);

// Looks a name up in the session's variables (a name there wins, even
// empty), then in `env` (NAME=value entries, the last one winning).
Lookup mcpVarsOf(std::map<std::string, std::string> session, std::vector<std::string> env);

}  // namespace varnel::mcp
