// The pure parts of the ACP client: the MCP list, the model offer, the
// configuration options, tool names and the texts shown to people.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/acp/acp.h"
#include "internal/agent/acp/tool.h"
#include "internal/base/json.h"

namespace varnel::agent::acp {
namespace {

using ::testing::ElementsAre;

// Checks the functions that work without a running agent, feeding them literal JSON, model lists
// or text and comparing the results. The tests share no state and can run in any order. Several
// compare serialized JSON as text, so the order of keys and elements is part of what they fix.
TEST(MCPServers, SortedWithTheHubTokenWinning) {
  auto got = MCPServers(R"({"mcpServers":{
    "zeta":{"type":"stdio","command":"z","env":{"B":"2","A":"1"}},
    "varnel":{"type":"http","url":"https://hub/mcp","headers":{"Authorization":"Bearer hub-token"}},
    "alpha":{"url":"https://a/mcp","headers":{"X":"Bearer first","Authorization":"bearer lower"}},
    "events":{"type":"sse","url":"https://e"},
    "nocmd":{"type":"stdio"},
    "odd":{"type":"websocket","url":"wss://o"}}})");
  ASSERT_TRUE(got) << got.error().message();
  // "zeta" comes first in the input but last here, because servers are sorted by name. "nocmd" has
  // no command and "odd" an unknown type, so both are missing.
  EXPECT_EQ(
      WriteJson(got->servers),
      R"([{"type":"http","name":"alpha","url":"https://a/mcp","headers":[{"name":"Authorization","value":"bearer lower"},{"name":"X","value":"Bearer first"}]},)"
      R"({"type":"sse","name":"events","url":"https://e","headers":[]},)"
      R"({"type":"http","name":"varnel","url":"https://hub/mcp","headers":[{"name":"Authorization","value":"Bearer hub-token"}]},)"
      R"({"name":"zeta","command":"z","args":[],"env":[{"name":"A","value":"1"},{"name":"B","value":"2"}]}])");
  // "alpha" is visited first and sets "first", which "varnel" then replaces. "bearer lower" does
  // not count because the prefix match is case-sensitive.
  EXPECT_EQ(got->secret, "hub-token");

  auto without = MCPServers(R"({"mcpServers":{"alpha":{"headers":{"X":"Bearer first"}}}})");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->secret, "first");
  auto empty = MCPServers("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->servers.empty());
  // A list where the map of servers belongs must fail to decode, with the prefix that tells people
  // which text was at fault.
  auto bad = MCPServers(R"({"mcpServers":[]})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("the MCP configuration: "));
}

TEST(Offer, GroupsEffortsAndMarksTheDefault) {
  std::vector<Model> m = {
      {"m-low", "M (Low)", ""}, {"m-medium", "M (Medium)", ""}, {"m-high", "M (High)", ""}};
  Offered o = Offer(m, "m-high", true);
  ASSERT_EQ(o.models.size(), 1u);
  // The three ids collapse into the group "m", which is also the current model, so its value is
  // emptied and the id moves to model.
  EXPECT_EQ(o.models[0].value, "");
  EXPECT_EQ(o.models[0].model, "m");
  EXPECT_EQ(o.models[0].label, "M");
  EXPECT_THAT(o.models[0].efforts, ElementsAre("low", "medium", "high"));
  EXPECT_EQ(o.model, "m");
  EXPECT_EQ(o.effort, "high");

  // The current model "b" moves to the front, while "a" and "c" keep their order.
  Offered plain = Offer({{"a", "A", ""}, {"b", "B", ""}, {"c", "C", ""}}, "b", false);
  ASSERT_EQ(plain.models.size(), 3u);
  EXPECT_EQ(plain.models[0].model, "b");
  EXPECT_EQ(plain.models[0].value, "");
  EXPECT_EQ(plain.models[1].value, "a");
  EXPECT_EQ(plain.models[2].value, "c");

  // An unknown current id is still reported as the model, but no entry becomes the default.
  Offered none = Offer({{"a", "A", ""}}, "zzz", false);
  EXPECT_EQ(none.model, "zzz");
  EXPECT_EQ(none.models[0].value, "a");

  // The effort word must be written in its exact case.
  Offered lower = Offer({{"m-low", "M (low)", ""}}, "", true);
  EXPECT_EQ(lower.models[0].value, "m-low");
  EXPECT_TRUE(lower.models[0].efforts.empty());
  auto xhigh = effortOf("m-xhigh", "M (Extra High)", "");
  ASSERT_TRUE(xhigh);
  EXPECT_EQ(xhigh->effort, "xhigh");
  // The id ends in "-high" while the name says Low, so nothing is split.
  EXPECT_FALSE(effortOf("m-high", "M (Low)", ""));
}

TEST(ParseConfig, FirstOfACategoryAndOnlySelects) {
  auto v = ParseJson(R"([
    {"id":"m1","category":"model","currentValue":"a","options":[{"value":"a"},{"group":"g","options":[{"value":"b","name":"B"}]}]},
    {"id":"m2","category":"model","currentValue":"x","options":[]},
    {"id":"t","category":"thought_level","type":"boolean","currentValue":"x"},
    {"id":"n","category":"mode","currentValue":3},
    {"id":"","category":"other","currentValue":"x"}])");
  ASSERT_TRUE(v);
  auto cfg = parseConfig(&*v);
  // Only m1 survives: m2 repeats its category, t is not a select, n has a number as current value,
  // and the last entry has an empty id.
  ASSERT_EQ(cfg.size(), 1u);
  const ConfigOption& m = cfg.at("model");
  EXPECT_EQ(m.ID, "m1");
  // One value is listed directly and one inside a group; both end up in the same flat list.
  ASSERT_EQ(m.Values.size(), 2u);
  EXPECT_EQ(m.Values[1].Value, "b");
  EXPECT_EQ(m.Values[1].Name, "B");
  auto notList = ParseJson(R"({"id":"x"})");
  EXPECT_TRUE(parseConfig(&*notList).empty());

  EXPECT_EQ(effortOfValue("Extra High", "", ""), "xhigh");
  EXPECT_EQ(effortOfValue("x-high", "", ""), "xhigh");
  // The value is no level, so the name decides.
  EXPECT_EQ(effortOfValue("v2", "Low", ""), "low");
  EXPECT_EQ(effortOfValue("turbo", "Turbo", ""), "");
}

TEST(ToolNames, FollowTheTable) {
  struct Case {
    std::string update;
    std::string tool;
    std::string input;
  };
  // Each case holds an update, the tool name expected and the input expected as JSON text. A diff
  // with oldText is an Edit and one without it a Write. "mcp_other_x" names no known server, so
  // the kind decides.
  const std::vector<Case> cases = {
      {R"({"title":"Running mcp_varnel_post_note?","rawInput":{"a":1,"toolSummary":"s"}})",
       "mcp__varnel__post_note", R"({"a":1})"},
      {R"({"title":"mcp_other_x","kind":"fetch"})", "WebFetch", R"({"url":"mcp_other_x"})"},
      {R"({"kind":"edit","content":[{"type":"diff","path":"/f","oldText":"a","newText":"b"}]})", "Edit",
       R"({"file_path":"/f","old_string":"a","new_string":"b"})"},
      {R"({"kind":"edit","content":[{"type":"diff","path":"/f","newText":"b"}]})", "Write",
       R"({"file_path":"/f","content":"b"})"},
      {R"({"kind":"edit","locations":[{"path":"/l"}]})", "Edit", R"({"file_path":"/l"})"},
      {R"({"kind":"read","title":"Read it"})", "Read", R"({"file_path":"Read it"})"},
      {R"({"kind":"search","title":"TODO"})", "Grep", R"({"pattern":"TODO"})"},
      {R"({"kind":"execute","title":"Run tests"})", "command", R"({"command":"Run tests"})"},
      {R"({"kind":"think"})", "think", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    auto v = ParseJson(c.update);
    ASSERT_TRUE(v);
    // "var" is a prefix of "varnel", yet the first case must still resolve to the server "varnel".
    Named n = ToolCall::From(*v).tool({"varnel", "var"});
    EXPECT_EQ(n.tool, c.tool);
    EXPECT_EQ(WriteJson(n.input), c.input);
  }
  // A server name with no tool name after it is no MCP tool.
  EXPECT_FALSE(mcpTool("mcp_varnel_", {"varnel"}));
}

TEST(Texts, ErrorTextAndScrub) {
  // The message is itself JSON, so two layers are unwrapped and the inner text is trimmed.
  EXPECT_EQ(ErrorText(R"({"error":{"message":"{\"message\":\"  inner  \"}"}})"), "inner");
  EXPECT_EQ(ErrorText("plain words"), "plain words");
  // An empty message is of no use to a reader, so the whole original text comes back.
  EXPECT_EQ(ErrorText(R"({"message":""})"), R"({"message":""})");
  // The link goes with its path and query, "BEARER" matches in any case and is rewritten as
  // "Bearer", and the closing quote is not taken as part of the token.
  EXPECT_EQ(scrub("tok s3cret at https://accounts.google.com/o/oauth2?x=1 and BEARER abc.def\"", "s3cret"),
            "tok [hidden] at [sign-in link] and Bearer [hidden]\"");
  // The line break at the end does not count as a line, and the space after "c" is trimmed.
  EXPECT_EQ(lastLines("\n a\nb\nc \n", 2), "b\nc");
}

}  // namespace
}  // namespace varnel::agent::acp
