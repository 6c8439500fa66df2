// The MCP server side: a tool server (its identity, its tools) answering
// streamable HTTP statelessly, with plain JSON answers. Each request stands
// alone: no session ids, no event streams. A tool's input schema is made
// from its argument record, and a call's arguments are checked against it
// before any tool work runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/context.h"
#include "internal/base/record.h"
#include "internal/net/server.h"

namespace varnel::mcp {

// One item of a tool's answer: text, or an image's bytes and type.
struct Content {
  std::string text;
  std::string image;  // bytes; an image item when not empty
  std::string mime_type;
};

struct ToolResult {
  std::vector<Content> content;
  bool is_error = false;
};

// The schema of one argument: its JSON type and whether it may be left out.
template <typename T>
struct SchemaType;
template <>
struct SchemaType<std::string> {
  static constexpr std::string_view kName = "string";
};
template <>
struct SchemaType<bool> {
  static constexpr std::string_view kName = "boolean";
};
template <>
struct SchemaType<double> {
  static constexpr std::string_view kName = "number";
};
template <>
struct SchemaType<int64_t> {
  static constexpr std::string_view kName = "integer";
};

template <typename T>
struct Optional : std::false_type {
  using type = T;
};
template <typename T>
struct Optional<std::optional<T>> : std::true_type {
  using type = T;
};

// An object schema from a record's fields, in their order: a std::optional
// field may be left out, every other is required. `descriptions` gives
// each key's description.
template <typename A>
boost::json::object SchemaOf(const std::map<std::string, std::string>& descriptions) {
  boost::json::object props;
  boost::json::array required;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<A>().*(f.member))>;
              boost::json::object p{{"type", SchemaType<typename Optional<M>::type>::kName}};
              if (auto d = descriptions.find(std::string(f.key)); d != descriptions.end()) {
                p["description"] = d->second;
              }
              props[f.key] = std::move(p);
              if (!Optional<M>::value) required.emplace_back(f.key);
            }(),
            ...);
      },
      VarnelRecordFields(static_cast<const A*>(nullptr)));
  boost::json::object schema{{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

struct Tool {
  std::string name;
  std::string description;
  boost::json::object input_schema;
  bool read_only = false;
  // Runs with arguments that fit the schema; `args` is their JSON text.
  std::function<ToolResult(const Context& ctx, const std::string& args)> run;
};

struct Identity {
  std::string name;
  std::string version;
  std::string instructions;
};

class ToolServer {
 public:
  explicit ToolServer(Identity id) : id_(std::move(id)) {}

  void Add(Tool t) { tools_.push_back(std::move(t)); }
  // A tool whose arguments decode into A; a record that does not decode is
  // refused as the schema's misfit is.
  template <typename A>
  void Add(std::string name, std::string description, const std::map<std::string, std::string>& descriptions,
           bool read_only, std::function<ToolResult(const Context&, const A&)> fn) {
    Add(Tool{.name = std::move(name),
             .description = std::move(description),
             .input_schema = SchemaOf<A>(descriptions),
             .read_only = read_only,
             .run = [fn = std::move(fn)](const Context& ctx, const std::string& args) {
               auto a = DecodeJson<A>(args);
               if (!a) return ToolResult{.content = {{.text = a.error().message()}}, .is_error = true};
               return fn(ctx, *a);
             }});
  }

  const Identity& identity() const { return id_; }
  const std::vector<Tool>& tools() const { return tools_; }

  // Answers one HTTP request of the streamable transport. Tool calls run
  // under `ctx`.
  net::ServerResponse Serve(const Context& ctx, const net::ServerRequest& req) const;

 private:
  // The JSON-RPC answer to one message, or nullopt for a notification.
  std::optional<std::string> answer(const Context& ctx, const boost::json::value& msg) const;

  const Identity id_;
  std::vector<Tool> tools_;
};

// Why the arguments do not fit the schema; nullopt when they do.
std::optional<std::string> Misfit(const boost::json::object& schema, const boost::json::value& args);

}  // namespace varnel::mcp
