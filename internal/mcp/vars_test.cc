/*
 * Checks how ${NAME} references are filled from two sources of variables, and how a server entry
 * becomes JSON with them filled. Both tests get their lookup from mcpVarsOf, whose first list wins
 * over the second's NAME=value strings. Entries are compared as serialized text, so key order
 * counts.
 */
#include "internal/mcp/vars.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace varnel::mcp {
namespace {

TEST(FillMCPVars, Cases) {
  Lookup look = mcpVarsOf({{"HOME", "/session"}, {"EMPTY", ""}},
                          {"HOME=/machine", "EMPTY=full", "TWICE=1", "TWICE=2", "ONLY=m"});
  // EMPTY is set but empty in the first list, which hides "full" in the second; ":-" then takes
  // the default, as for an unset name.
  const std::pair<std::string, std::string> cases[] = {
      {"${HOME}/bin", "/session/bin"},
      {"${ONLY}", "m"},
      {"${EMPTY:-dflt}", "dflt"},
      {"${UNSET:-dflt}", "dflt"},
      {"${UNSET}", ""},
      {"${TWICE}", "2"},
      {"${ONLY}${TWICE}}", "m2}"},
      {"$ONLY ${ONLY-x} ${ONLY:=x} ${1A}", "$ONLY ${ONLY-x} ${ONLY:=x} ${1A}"},
      {"${ONLY:-}", "m"},
      {"no refs", "no refs"},
      {"${open", "${open"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fillMCPVars(in, look), want) << in;
  EXPECT_EQ(fillMCPVars("${X:-d}|${X}", nullptr), "d|");
  // A filled value is not filled again.
  EXPECT_EQ(fillMCPVars("${A}", mcpVarsOf({{"A", "${B}"}, {"B", "b"}}, {})), "${B}");
}

TEST(PeopleServer, Entries) {
  Lookup look = mcpVarsOf({{"T", "tok"}}, {});
  auto text = [&](const link::MCPServer& s) { return boost::json::serialize(peopleServer(s, look)); };
  EXPECT_EQ(text({.type = "stdio", .command = "run", .url = "u", .headers = {{"H", "v"}}}),
            R"({"type":"stdio","command":"run","args":[]})");
  // PATH is dropped from env, and an env left empty by that, as in the next case, is not written
  // at all.
  EXPECT_EQ(
      text({.type = "stdio", .command = "c", .args = {"--t=${T}"}, .env = {{"PATH", "x"}, {"K", "${T}"}}}),
      R"({"type":"stdio","command":"c","args":["--t=tok"],"env":{"K":"tok"}})");
  EXPECT_EQ(text({.type = "stdio", .command = "c", .env = {{"PATH", "x"}}}),
            R"({"type":"stdio","command":"c","args":[]})");
  // Types match by exact case: "SSE" is not "sse" and becomes http.
  for (std::string type : {"", "SSE", "websocket", "http"}) {
    EXPECT_EQ(text({.type = type, .command = "c", .url = "https://h/${T}"}),
              R"({"type":"http","url":"https://h/tok"})")
        << type;
  }
  EXPECT_EQ(text({.type = "sse", .headers = {{"Authorization", "Bearer ${T}"}}}),
            R"({"type":"sse","url":"","headers":{"Authorization":"Bearer tok"}})");
}

}  // namespace
}  // namespace varnel::mcp
