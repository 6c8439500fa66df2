/*
 * Speaks JSON-RPC for MCP over single HTTP POSTs and keeps nothing between requests. Serve parses
 * the body and hands each message, alone or from a batch, to answer, which returns finished JSON
 * text or nothing for a notification. For a tool call, answer looks up the tool, has Misfit check
 * the arguments against its schema and only then runs it. Protocol mistakes become JSON-RPC
 * errors, while a tool's own failure travels inside an ordinary result.
 */
#include "internal/mcp/server.h"

#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "internal/base/json.h"
#include "internal/base/random.h"

namespace varnel::mcp {

namespace {

namespace json = boost::json;

// The error codes JSON-RPC 2.0 reserves, so clients can tell the cases apart without reading the
// message.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// The revisions this server speaks, the newest first.
constexpr std::string_view kVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// The id is null when the message gave none that could be read, as after a parse error.
json::object rpcError(const json::value& id, int code, std::string_view message) {
  return json::object{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", message}}}};
}

json::object rpcResult(const json::value& id, json::value result) {
  return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

net::ServerResponse jsonAnswer(int status, const json::value& v) {
  return net::ServerResponse{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = WriteJson(v)};
}

// An image wins when a piece of content has both image and text, and it counts as JPEG when no
// type is given. The key isError is written only when set.
json::value resultJson(const ToolResult& r) {
  json::array content;
  for (const Content& c : r.content) {
    if (!c.image.empty()) {
      content.push_back(json::object{{"type", "image"},
                                     {"data", Base64Encode(c.image)},
                                     {"mimeType", c.mime_type.empty() ? "image/jpeg" : c.mime_type}});
    } else {
      content.push_back(json::object{{"type", "text"}, {"text", c.text}});
    }
  }
  json::object out{{"content", std::move(content)}};
  if (r.is_error) out["isError"] = true;
  return out;
}

bool fits(std::string_view type, const json::value& v) {
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_bool();
  if (type == "number") return v.is_number();
  // A whole number may arrive as a double: 3.0 fits and 3.5 does not. The finite test is needed
  // because infinity equals its own floor.
  if (type == "integer") {
    if (v.is_int64() || v.is_uint64()) return true;
    return v.is_double() && std::isfinite(v.get_double()) && std::floor(v.get_double()) == v.get_double();
  }
  // Other type names, such as "object" or "array", are not checked and accept any value.
  return true;
}

}  // namespace

// Returns the reason the arguments do not fit, or nullopt when they do. It looks only at the top
// level: required names first, then the plain type of each argument given. Nested schemas, and
// arguments the schema does not list, pass unchecked.
std::optional<std::string> Misfit(const json::object& schema, const json::value& args) {
  if (!args.is_object()) return "the arguments are not an object";
  const json::object& a = args.get_object();
  if (const json::value* req = schema.if_contains("required"); req && req->is_array()) {
    for (const json::value& k : req->get_array()) {
      if (k.is_string() && !a.contains(k.get_string())) {
        return "missing required argument \"" + std::string(k.get_string()) + "\"";
      }
    }
  }
  const json::value* props = schema.if_contains("properties");
  if (!props || !props->is_object()) return std::nullopt;
  for (const auto& [key, value] : a) {
    const json::value* p = props->get_object().if_contains(key);
    if (!p || !p->is_object()) continue;
    const json::value* type = p->get_object().if_contains("type");
    // A type given as a list of names is not a string, so it sets no limit here.
    if (type && type->is_string() && !fits(type->get_string(), value)) {
      return "argument \"" + std::string(key) + "\" must be of type " + std::string(type->get_string());
    }
  }
  return std::nullopt;
}

// Gives the answer as JSON text, or nullopt when nothing may be sent back. An id that is present
// but null still counts as a request.
std::optional<std::string> ToolServer::answer(const Context& ctx, const json::value& msg) const {
  if (!msg.is_object()) return WriteJson(rpcError(nullptr, kInvalidRequest, "invalid request"));
  const json::object& m = msg.get_object();
  const json::value* id = m.if_contains("id");
  const json::value* method = m.if_contains("method");
  if (!method || !method->is_string()) {
    // An answer to a request this server never sent, or no message at all.
    if (!id) return std::nullopt;
    return WriteJson(rpcError(*id, kInvalidRequest, "invalid request"));
  }
  if (!id) return std::nullopt;  // a notification: nothing to say
  const std::string_view name = method->get_string();
  const json::value* params_v = m.if_contains("params");
  // Static because params is a reference and needs an object that outlives this line. Params that
  // are missing or not an object read as empty.
  static const json::object kNone;
  const json::object& params = params_v && params_v->is_object() ? params_v->get_object() : kNone;

  if (name == "initialize") {
    // A known revision is echoed and anything else gets the newest: asked for "2025-03-26" it
    // answers the same, asked for "2020-01-01" it answers "2025-11-25".
    std::string_view version = kVersions[0];
    if (const json::value* asked = params.if_contains("protocolVersion"); asked && asked->is_string()) {
      for (std::string_view v : kVersions)
        if (v == asked->get_string()) version = v;
    }
    json::object result{{"protocolVersion", version},
                        {"capabilities", json::object{{"tools", json::object{{"listChanged", false}}}}},
                        {"serverInfo", json::object{{"name", id_.name}, {"version", id_.version}}}};
    if (!id_.instructions.empty()) result["instructions"] = id_.instructions;
    return WriteJson(rpcResult(*id, std::move(result)));
  }
  if (name == "ping") return WriteJson(rpcResult(*id, json::object{}));
  if (name == "tools/list") {
    json::array tools;
    for (const Tool& t : tools_) {
      json::object o{{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}};
      if (t.read_only) o["annotations"] = json::object{{"readOnlyHint", true}};
      tools.push_back(std::move(o));
    }
    return WriteJson(rpcResult(*id, json::object{{"tools", std::move(tools)}}));
  }
  if (name == "tools/call") {
    const json::value* tool_name = params.if_contains("name");
    const Tool* tool = nullptr;
    // The loop does not stop at a match, so of two tools with one name the later is called. A name
    // that is missing or not text leaves tool null and ends in the error below.
    for (const Tool& t : tools_)
      if (tool_name && tool_name->is_string() && t.name == tool_name->get_string()) tool = &t;
    if (!tool) return WriteJson(rpcError(*id, kInvalidParams, "unknown tool"));
    json::value args = json::object{};
    // Missing and null arguments both become an empty object, so a tool without required arguments
    // can be called without any. Another wrong kind, such as a list, is kept for Misfit to turn
    // down.
    if (const json::value* a = params.if_contains("arguments"); a && !a->is_null()) args = *a;
    if (auto why = Misfit(tool->input_schema, args)) {
      return WriteJson(rpcError(*id, kInvalidParams, "invalid params: " + *why));
    }
    // The tool gets its arguments as JSON text, after the check. It runs on this thread, so the
    // answer waits for it, and ctx is how it learns that the call was cancelled.
    ToolResult r = tool->run(ctx, WriteJson(args));
    return WriteJson(rpcResult(*id, resultJson(r)));
  }
  return WriteJson(rpcError(*id, kMethodNotFound, "method not found"));
}

net::ServerResponse ToolServer::Serve(const Context& ctx, const net::ServerRequest& req) const {
  if (req.method != "POST") {
    net::ServerResponse no{.status = 405,
                           .headers = {{"Allow", "POST"}, {"Content-Type", "text/plain; charset=utf-8"}},
                           .body = "Method Not Allowed\n"};
    return no;
  }
  auto parsed = ParseJson(req.body);
  if (!parsed) return jsonAnswer(400, rpcError(nullptr, kParseError, "parse error"));
  std::vector<std::string> answers;
  // Remembered apart from the number of answers, because a batch that yields one answer must still
  // be sent as an array.
  const bool batch = parsed->is_array();
  if (batch) {
    if (parsed->get_array().empty())
      return jsonAnswer(400, rpcError(nullptr, kInvalidRequest, "empty batch"));
    // Messages run one after the other, so the answers keep the order of the batch and a slow tool
    // holds up those behind it.
    for (const json::value& m : parsed->get_array())
      if (auto a = answer(ctx, m)) answers.push_back(std::move(*a));
  } else if (auto a = answer(ctx, *parsed)) {
    answers.push_back(std::move(*a));
  }
  // Only notifications came in, so there is no body; a batch of them gives this too, not "[]".
  if (answers.empty()) return net::ServerResponse{.status = 202};
  std::string body;
  if (batch) {
    body = "[";
    // The answers are already JSON text and are only joined: two of them become "[a,b]".
    for (size_t i = 0; i < answers.size(); ++i) body += (i ? "," : "") + answers[i];
    body += "]";
  } else {
    body = std::move(answers[0]);
  }
  // JSON-RPC errors from answer, such as an unknown tool, also leave here with the default status;
  // 400 is kept for a body that does not parse and for an empty batch.
  return net::ServerResponse{.headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

}  // namespace varnel::mcp
