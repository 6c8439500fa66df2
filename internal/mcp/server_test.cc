/*
 * Tests the tool server through its public functions: one test derives a schema from a record and
 * runs argument sets through Misfit, the other posts raw JSON-RPC bodies to Serve and compares the
 * answers. Where a body is compared whole, the order of its keys is pinned too. The requests share
 * one ToolServer, and a counter in its tool shows which calls got through.
 */
#include "internal/mcp/server.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace varnel::mcp {
namespace {

struct Args {
  std::string name;
  std::optional<double> x;
  std::optional<int64_t> n;
  std::optional<bool> flag;
};
// The order here is the order of the schema's properties. Only name is not a std::optional, so it
// alone is required.
VARNEL_RECORD(Args, FIELD(name), FIELD(x), FIELD(n), FIELD(flag));

TEST(McpServer, SchemaFromARecordAndArgumentChecks) {
  auto schema = SchemaOf<Args>({{"name", "who"}, {"x", "where"}});
  EXPECT_EQ(
      WriteJson(schema),
      R"({"type":"object","properties":{"name":{"type":"string","description":"who"},)"
      R"("x":{"type":"number","description":"where"},"n":{"type":"integer"},"flag":{"type":"boolean"}},)"
      R"("required":["name"]})");
  // An integer may be written 2.0 but not 2.5, an unknown key is let through, and an array in
  // place of the object does not fit.
  struct Case {
    std::string args;
    bool fits;
  } cases[] = {
      {R"({"name":"a"})", true},
      {R"({"name":"a","x":0})", true},
      {R"({"name":"a","n":2.0})", true},
      {R"({"name":"a","other":[1]})", true},
      {R"({})", false},
      {R"({"name":1})", false},
      {R"({"name":"a","x":"0"})", false},
      {R"({"name":"a","n":2.5})", false},
      {R"({"name":"a","flag":1})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!Misfit(schema, *ParseJson(c.args)), c.fits) << c.args;
}

TEST(McpServer, AnswersStatelessJsonRpc) {
  ToolServer s({.name = "t", .version = "1", .instructions = "Use it."});
  int ran = 0;
  s.Add<Args>("echo", "Echoes.", {}, true, [&](const Context&, const Args& a) {
    ++ran;
    // x is tested for presence, not for its value, so an x of 0 still gives "a at 0".
    return ToolResult{
        .content = {{.text = a.name + (a.x ? " at " + std::to_string(static_cast<int>(*a.x)) : "")}}};
  });
  auto post = [&](std::string body) {
    return s.Serve(Context::Background(), {.method = "POST", .body = std::move(body)});
  };
  EXPECT_EQ(
      post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})")
          .body,
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":)"
      R"({"listChanged":false}},"serverInfo":{"name":"t","version":"1"},"instructions":"Use it."}})");
  // A protocol version the server does not take is answered with 2025-11-25, not with an error.
  EXPECT_NE(
      post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})")
          .body.find(R"("protocolVersion":"2025-11-25")"),
      std::string::npos);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":"a","method":"nope"})").body,
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"method not found"}})");
  EXPECT_EQ(
      post(
          R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"name":"a","x":0}}})")
          .body,
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"a at 0"}]}})");
  EXPECT_NE(post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{}}})")
                .body.find("-32602"),
            std::string::npos);
  EXPECT_NE(
      post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"other"}})").body.find("-32602"),
      std::string::npos);
  // Of the three tools/call requests only the first ran the tool; the one lacking name and the one
  // for an unknown tool were refused before it.
  EXPECT_EQ(ran, 1);
  // The second message has no id, so it is a notification and adds nothing to the answer array.
  EXPECT_EQ(post(R"([{"jsonrpc":"2.0","id":4,"method":"ping"},{"jsonrpc":"2.0","method":"x"}])").body,
            R"([{"jsonrpc":"2.0","id":4,"result":{}}])");
  EXPECT_EQ(post("nonsense").status, 400);
  EXPECT_EQ(s.Serve(Context::Background(), {.method = "GET"}).status, 405);
}

}  // namespace
}  // namespace varnel::mcp
