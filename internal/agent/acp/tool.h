// A tool call as an ACP agent describes it, and how it is named for people.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace varnel::agent::acp {

struct ToolContent {
  std::string type;
  std::string path;
  std::optional<std::string> oldText;  // absent for a new file
  std::string newText;
  std::string innerType;
  std::string innerText;
};

// The tool name and its input shown to people.
struct Named {
  std::string tool;
  boost::json::value input;
};

struct ToolCall {
  std::string id;
  std::string status;
  std::string title;
  std::string kind;
  boost::json::value rawInput;  // null when absent
  std::vector<std::string> locations;
  std::vector<ToolContent> content;

  static ToolCall From(const boost::json::value& v);

  struct Raw {
    std::string commandLine;
    std::string summary;
  };
  Raw raw() const;
  std::string path() const;
  std::string explanation() const;
  Named tool(const std::vector<std::string>& servers) const;
};

// "mcp__<server>__<tool>" when the title names a tool of one of the
// servers; nullopt otherwise.
std::optional<std::string> mcpTool(const std::string& title, const std::vector<std::string>& servers);

}  // namespace varnel::agent::acp
