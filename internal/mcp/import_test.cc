/*
 * Checks the name fitting directly and both importers through real files in temporary folders. The
 * successful imports are compared as one JSON text, which pins the order, the fitted names and the
 * fields left out in a single check. The failure tests compare the whole sentence a person would
 * see, path included.
 */
#include "internal/mcp/import.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/record.h"
#include "testing/support.h"

namespace varnel::mcp {
namespace {

using varnel::testing::MakeTempDir;
using varnel::testing::WriteFile;

TEST(FitMCPName, Cases) {
  // Covers trimming, runs made one "-", leading marks removed and the cut from 60 to 48. A
  // trailing "-" stays, as in "my-server-", and the last case has a two-byte letter that gives a
  // single "-".
  const std::pair<std::string, std::string> cases[] = {
      {"  My Server! ", "my-server-"},
      {"!!!", ""},
      {"--x", "x"},
      {"__a_b", "a_b"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"a.b c", "a-b-c"},
      {"", ""},
      {"caf\xc3\xa9", "caf-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fitMCPName(in), want) << in;
}

TEST(ImportClaude, WalksTopLevelThenProjects) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/.claude.json";
  // Five top-level entries must vanish without harming the others: "neither" has no command or
  // url, "events" has a type but no url, "socket" has a type that is not taken, "badargs" does not
  // decode, and "!!!" leaves no name. The projects are written with /b first to show that the
  // result follows the key order.
  WriteFile(path, R"({
    "numStartups": 3,
    "mcpServers": {
      "Docs": {"command": "npx", "args": ["-y", "docs"], "env": {"K": "v"}},
      "web": {"url": "https://w/mcp", "headers": {"Authorization": "Bearer x"}},
      "neither": {},
      "events": {"type": "sse"},
      "socket": {"type": "websocket", "url": "ws://x"},
      "badargs": {"command": "x", "args": [1]},
      "!!!": {"command": "x"}
    },
    "projects": {
      "/b": {"mcpServers": {"docs": {"type": "sse", "url": "https://s/sse"}}},
      "/a": {"allowedTools": [], "mcpServers": {"docs": {"command": "d"}}}
    }
  })");
  Result<std::vector<link::MCPFound>> found = importClaudeMCP(path);
  ASSERT_TRUE(found) << found.error().message();
  // Three servers share the name "docs"; their where texts tell them apart, as a project's key is
  // added in brackets.
  EXPECT_EQ(
      EncodeJson(*found),
      "[{\"source\":\"claude\",\"where\":\"" + path +
          "\",\"name\":\"docs\",\"server\":{\"type\":\"stdio\",\"command\":\"npx\",\"args\":[\"-y\",\"docs\"],"
          "\"env\":{\"K\":\"v\"}}},"
          "{\"source\":\"claude\",\"where\":\"" +
          path +
          "\",\"name\":\"web\",\"server\":{\"type\":\"http\",\"url\":\"https://w/mcp\",\"headers\":{"
          "\"Authorization\":\"Bearer x\"}}},"
          "{\"source\":\"claude\",\"where\":\"" +
          path +
          " (/a)\",\"name\":\"docs\",\"server\":{\"type\":\"stdio\",\"command\":\"d\"}},"
          "{\"source\":\"claude\",\"where\":\"" +
          path + " (/b)\",\"name\":\"docs\",\"server\":{\"type\":\"sse\",\"url\":\"https://s/sse\"}}]");
}

TEST(ImportClaude, Failures) {
  std::string dir = MakeTempDir();
  Result<std::vector<link::MCPFound>> none = importClaudeMCP(dir + "/.claude.json");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::string bad = dir + "/bad.json";
  // A project that is not an object fails the whole file, unlike a bad server entry, because
  // projects are decoded together with the file.
  WriteFile(bad, R"({"projects": {"/a": 3}})");
  Result<std::vector<link::MCPFound>> r = importClaudeMCP(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Claude Code's settings (" + bad + ") are not in a form that can be read.");
  std::string locked = dir + "/locked.json";
  WriteFile(locked, "{}");
  ::chmod(locked.c_str(), 0);
  // Root can read the file in spite of mode 0, so the check makes sense only for other users.
  if (::geteuid() != 0) {
    r = importClaudeMCP(locked);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Claude Code's settings (" + locked + ") could not be read.");
  }
  // A folder where the file should be cannot be read either.
  r = importClaudeMCP(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Claude Code's settings (" + dir + ") could not be read.");
}

TEST(ImportCodex, ServersAndErrors) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/config.toml";
  // An empty path and a file not yet written both give an empty list, not an error.
  EXPECT_TRUE(importCodexMCP("")->empty());
  EXPECT_TRUE(importCodexMCP(path)->empty());
  // "both" shows that the command wins over the url and that the number in args and the one in env
  // are dropped. "Remote One" has its lower-case authorization replaced by the reference to the
  // variable, and "empty" names no server and is skipped.
  WriteFile(path, R"(model = "o3"
[mcp_servers.both]
command = "run"
url = "https://dropped"
args = ["a", 1, "b"]
env = { A = "1", N = 2 }

[mcp_servers."Remote One"]
url = "https://r/mcp"
http_headers = { authorization = "Bearer old", X = "y" }
bearer_token_env_var = "R_TOKEN"

[mcp_servers.empty]
enabled = true
)");
  Result<std::vector<link::MCPFound>> found = importCodexMCP(path);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(
      EncodeJson(*found),
      "[{\"source\":\"codex\",\"where\":\"" + path +
          "\",\"name\":\"remote-one\",\"server\":{\"type\":\"http\",\"url\":\"https://r/mcp\",\"headers\":{"
          "\"Authorization\":\"Bearer ${R_TOKEN}\",\"X\":\"y\"}}},"
          "{\"source\":\"codex\",\"where\":\"" +
          path +
          "\",\"name\":\"both\",\"server\":{\"type\":\"stdio\",\"command\":\"run\",\"args\":[\"a\",\"b\"],"
          "\"env\":{\"A\":\"1\"}}}]");  // raw keys in byte order: "Remote One" before "both"
  // The first table is complete, yet nothing of it is returned: the string left open on the fourth
  // line fails the whole parse, and the parser's message with its line number ends up in the
  // sentence.
  WriteFile(path, "[mcp_servers.a]\ncommand = \"x\"\n[mcp_servers.b]\nurl = \"open\n");
  Result<std::vector<link::MCPFound>> bad = importCodexMCP(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message(),
      "Codex's settings (" + path + ") are not in a form that can be read (line 4: a string is not closed).");
}

}  // namespace
}  // namespace varnel::mcp
