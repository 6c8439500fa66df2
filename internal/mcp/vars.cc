/*
 * Expands variable references in MCP server settings and builds the JSON entry for one server.
 * peopleServer passes the command, arguments, URL and the values of env and headers through
 * fillMCPVars, which asks the given Lookup for each name. mcpVarsOf makes such a Lookup from
 * session variables and environment entries.
 */
#include "internal/mcp/vars.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "internal/link/secrets.h"

namespace varnel::mcp {

namespace {

bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

boost::json::object jsonMap(const std::map<std::string, std::string>& m) {
  boost::json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

std::string fillMCPVars(std::string_view text, const Lookup& lookup) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // Text that is no complete reference is copied one character at a time, so a reference further
    // in is still found: ${A-${B}} keeps ${A- and the last brace, and fills B.
    if (text.compare(i, 2, "${") == 0 && i + 2 < text.size() && nameStart(text[i + 2])) {
      size_t j = i + 3;
      while (j < text.size() && nameChar(text[j])) ++j;
      std::optional<std::string> fallback;
      size_t end = std::string_view::npos;
      if (j < text.size() && text[j] == '}') {
        end = j;
      } else if (text.compare(j, 2, ":-") == 0) {
        // The first closing brace ends the default, so it cannot contain one. In ${A:-x} j is 3,
        // close is 6 and the default is the character at 5.
        size_t close = text.find('}', j + 2);
        if (close != std::string_view::npos) {
          fallback = std::string(text.substr(j + 2, close - j - 2));
          end = close;
        }
      }
      if (end != std::string_view::npos) {
        std::string name(text.substr(i + 2, j - i - 2));
        std::optional<std::string> found = lookup ? lookup(name) : std::nullopt;
        // An empty value counts as not found, so the default applies to it too.
        if (found && !found->empty()) {
          out += *found;
        } else if (fallback) {
          out += *fallback;
        }
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::map<std::string, std::string> fillMCPMap(const std::map<std::string, std::string>& values,
                                              const Lookup& lookup) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : values) out[k] = fillMCPVars(v, lookup);
  return out;
}

boost::json::object peopleServer(const link::MCPServer& s, const Lookup& lookup) {
  boost::json::object o;
  if (s.type == "stdio") {
    o["type"] = "stdio";
    o["command"] = fillMCPVars(s.command, lookup);
    boost::json::array args;
    for (const std::string& a : s.args) args.emplace_back(fillMCPVars(a, lookup));
    o["args"] = std::move(args);
    // env is left out when DeliverableSecrets gives nothing or an empty map, while args is written
    // even when empty.
    std::optional<link::Secrets> env = link::DeliverableSecrets(fillMCPMap(s.env, lookup));
    if (env && !env->empty()) o["env"] = jsonMap(*env);
    return o;
  }
  // Every type other than stdio and sse becomes http.
  o["type"] = s.type == "sse" ? "sse" : "http";
  o["url"] = fillMCPVars(s.url, lookup);
  std::map<std::string, std::string> headers = fillMCPMap(s.headers, lookup);
  if (!headers.empty()) o["headers"] = jsonMap(headers);
  return o;
}

Lookup mcpVarsOf(std::map<std::string, std::string> session, std::vector<std::string> env) {
  // The closure owns both collections, so the Lookup may outlive the caller's data.
  return [session = std::move(session),
          env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    if (auto it = session.find(name); it != session.end()) return it->second;
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
      // Requiring = right after the name keeps A from matching AB=1; the size test comes first so
      // that the index is in range.
      if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 && (*it)[name.size()] == '=') {
        return it->substr(name.size() + 1);
      }
    }
    return std::nullopt;
  };
}

}  // namespace varnel::mcp
