// The session's MCP configuration in the form ACP agents take it.
#include <boost/json/object.hpp>

#include "internal/agent/acp/acp.h"
#include "internal/base/json.h"
#include "internal/base/record.h"

namespace varnel::agent::acp {
namespace {

// Decodes the {"mcpServers": {...}} text into records and rebuilds it as the list ACP takes.
// MCPServers walks the decoded map once, adding an object for each usable server and picking the
// bearer token on the way, while pairs turns headers and environment into name/value lists.
struct mcpEntry {
  std::string type;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
VARNEL_RECORD(mcpEntry, FIELD(type), FIELD(url), FIELD(headers), FIELD(command), FIELD(args), FIELD(env));

struct mcpConfig {
  std::map<std::string, mcpEntry> mcpServers;
};
VARNEL_RECORD(mcpConfig, FIELD(mcpServers));

boost::json::array pairs(const std::map<std::string, std::string>& m) {
  boost::json::array out;
  for (const auto& [k, v] : m) out.push_back(boost::json::object{{"name", k}, {"value", v}});
  return out;
}

}  // namespace

Result<MCPList> MCPServers(std::string_view config) {
  MCPList out;
  // Empty text is valid and means no servers and no secret.
  if (config.empty()) return out;
  auto decoded = DecodeJson<mcpConfig>(config);
  if (!decoded) return Fail(Wrap(decoded.error(), "the MCP configuration"));
  const mcpConfig& cfg = *decoded;
  // std::map keeps the servers and their headers in ascending name order.
  for (const auto& [name, s] : cfg.mcpServers) {
    // A missing type counts as http. Other unknown types, and stdio without a command, are left
    // out without an error.
    if (s.type == "http" || s.type == "sse" || s.type.empty()) {
      for (const auto& [_, value] : s.headers) {
        if (!value.starts_with("Bearer ")) continue;
        // The first token found stays unless "varnel" has one: "alpha" may set it, "varnel"
        // replaces it, and "zeta" then cannot. 7 is the length of "Bearer ".
        if (name == "varnel" || out.secret.empty()) out.secret = value.substr(7);
      }
      out.servers.push_back(boost::json::object{{"type", s.type == "sse" ? "sse" : "http"},
                                                {"name", name},
                                                {"url", s.url},
                                                {"headers", pairs(s.headers)}});
    } else if (s.type == "stdio" && !s.command.empty()) {
      boost::json::array args;
      for (const auto& a : s.args) args.push_back(boost::json::value(a));
      out.servers.push_back(
          boost::json::object{{"name", name}, {"command", s.command}, {"args", args}, {"env", pairs(s.env)}});
    }
  }
  return out;
}

}  // namespace varnel::agent::acp
