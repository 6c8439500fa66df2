/*
 * Copies the JSON of a tool call into a ToolCall, then derives from those copies what people are
 * shown: a tool name with its input, a path and an explanation. Once From has returned, the JSON
 * passed to it is no longer needed. To pick a name, tool tries mcpTool on the title first, then
 * goes by kind, and falls back to the title or, if that is empty, the kind itself.
 */
#include "internal/agent/acp/tool.h"

#include <boost/json/object.hpp>

#include "internal/agent/acp/session.h"

namespace varnel::agent::acp {

ToolCall ToolCall::From(const boost::json::value& v) {
  ToolCall t;
  t.id = str(&v, "toolCallId");
  t.status = str(&v, "status");
  t.title = str(&v, "title");
  t.kind = str(&v, "kind");
  if (const auto* r = member(&v, "rawInput")) t.rawInput = *r;
  for (const auto& l : items(&v, "locations")) t.locations.push_back(str(&l, "path"));
  for (const auto& c : items(&v, "content")) {
    ToolContent tc{.type = str(&c, "type"), .path = str(&c, "path"), .newText = str(&c, "newText")};
    // A JSON null or other non-string leaves oldText unset, which makes tool choose Write over
    // Edit.
    if (const auto* o = member(&c, "oldText"); o && o->is_string()) tc.oldText = std::string(o->get_string());
    const auto* inner = member(&c, "content");
    tc.innerType = str(inner, "type");
    tc.innerText = str(inner, "text");
    t.content.push_back(std::move(tc));
  }
  return t;
}

ToolCall::Raw ToolCall::raw() const { return {str(&rawInput, "CommandLine"), str(&rawInput, "toolSummary")}; }

std::string ToolCall::path() const {
  for (const auto& c : content) {
    // A diff's path wins over locations; with neither, the result is empty and the read case in
    // tool uses the title.
    if (c.type == "diff" && !c.path.empty()) return c.path;
  }
  return locations.empty() ? std::string() : locations.front();
}

std::string ToolCall::explanation() const {
  std::string out;
  for (const auto& c : content) {
    if (c.type != "content" || c.innerType != "text" || c.innerText.empty()) continue;
    if (!out.empty()) out += '\n';
    out += c.innerText;
  }
  return out;
}

std::optional<std::string> mcpTool(const std::string& title, const std::vector<std::string>& servers) {
  std::string_view t = title;
  // With a server named files, "Run mcp_files_read?" is cut down to "files_read" and gives
  // "mcp__files__read".
  if (t.starts_with("Running ")) t.remove_prefix(8);
  if (t.starts_with("Run ")) t.remove_prefix(4);
  if (t.ends_with("?")) t.remove_suffix(1);
  if (!t.starts_with("mcp_")) return std::nullopt;
  t.remove_prefix(4);
  for (const auto& s : servers) {
    // The size check demands at least one character after the underscore and keeps t[s.size()] in
    // range.
    if (t.size() > s.size() + 1 && t.starts_with(s) && t[s.size()] == '_') {
      return "mcp__" + s + "__" + std::string(t.substr(s.size() + 1));
    }
  }
  return std::nullopt;
}

Named ToolCall::tool(const std::vector<std::string>& servers) const {
  using boost::json::object;
  if (auto name = mcpTool(title, servers)) {
    object in = rawInput.is_object() ? rawInput.get_object() : object();
    // Erased from a copy only, so raw can still return the summary.
    in.erase("toolSummary");
    return {*name, in};
  }
  const ToolContent* diff = nullptr;
  for (const auto& c : content) {
    if (c.type == "diff") {
      diff = &c;
      break;
    }
  }
  if (kind == "edit") {
    // An empty old text still counts as present and gives Edit.
    if (diff && diff->oldText)
      return {
          "Edit",
          object{{"file_path", diff->path}, {"old_string", *diff->oldText}, {"new_string", diff->newText}}};
    if (diff) return {"Write", object{{"file_path", diff->path}, {"content", diff->newText}}};
    return {"Edit", object{{"file_path", locations.empty() ? std::string() : locations.front()}}};
  }
  if (kind == "read") {
    std::string p = path();
    return {"Read", object{{"file_path", p.empty() ? title : p}}};
  }
  if (kind == "fetch") return {"WebFetch", object{{"url", title}}};
  if (kind == "search") return {"Grep", object{{"pattern", title}}};
  if (kind == "execute") {
    std::string cmd = raw().commandLine;
    return {"command", object{{"command", cmd.empty() ? title : cmd}}};
  }
  return {title.empty() ? kind : title, object()};
}

}  // namespace varnel::agent::acp
