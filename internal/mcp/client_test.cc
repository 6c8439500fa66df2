/*
 * Runs testMCPServer against a Node script that plays the server, with its first argument picking
 * the behaviour. For stdio the client starts the script itself from the record made by stdio();
 * for the web transports a Peer starts it beforehand and supplies the port. Failure tests compare
 * whole sentences, so a change of wording in the client shows up here. The last test feeds
 * SseReader from memory, without a process.
 */
#include "internal/mcp/client.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/env.h"
#include "internal/base/process.h"
#include "testing/line_child.h"
#include "testing/support.h"

namespace varnel::mcp {
namespace {

using varnel::testing::HaveNodeModule;
using varnel::testing::NodeModules;
using varnel::testing::SourceDir;
using varnel::testing::WaitUntil;

std::string peerScript() { return SourceDir() + "/testing/peers/mcp_peer.js"; }

std::vector<std::string> peerEnv() { return EnvWith(Environ(), {"NODE_PATH=" + NodeModules()}); }

// testing/peers/mcp_peer.js serving on a port; its output lines are kept.
class Peer {
 public:
  // Waits for the script's port line, so url() can be used once the constructor returns; "PORT
  // 4031" gives "4031". gtest's ASSERT macros do not work in a constructor, hence ADD_FAILURE and
  // an early return.
  explicit Peer(std::vector<std::string> args) {
    ProcessOptions o{.argv = {"node", peerScript()}, .env = peerEnv()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    if (std::string err = peer_.Start(std::move(o)); !err.empty()) {
      ADD_FAILURE() << err;
      return;
    }
    std::string port = peer_.waitFirst("PORT ");
    EXPECT_FALSE(port.empty());
    port_ = port.empty() ? "0" : port.substr(5);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  // The first line that starts with `prefix`, or "".
  std::string line(const std::string& prefix) { return peer_.first(prefix); }
  std::vector<std::string> lines() { return peer_.lines(); }

 private:
  varnel::testing::LineChild peer_;
  std::string port_;
};

// A macro rather than a function because GTEST_SKIP returns from the function it is expanded in,
// which has to be the test body.
#define NEED_SDK() \
  if (!HaveNodeModule("@modelcontextprotocol/sdk")) GTEST_SKIP() << "run make npm"

link::MCPTested tryServer(const link::MCPServer& s) {
  return testMCPServer(Context::Background(), s, TestOptions{.env = peerEnv()});
}

link::MCPServer stdio(const std::string& mode, std::vector<std::string> more = {}) {
  link::MCPServer s{
      .type = "stdio", .command = "node", .args = {"${SCRIPT}", mode}, .env = {{"SCRIPT", "x"}}};
  s.args[0] = peerScript();
  s.args.insert(s.args.end(), more.begin(), more.end());
  return s;
}

TEST(MCPTest, ListsTheToolsOfTheSdkTransports) {
  NEED_SDK();
  const std::vector<std::string> want = {"alpha", "beta", "gamma"};
  link::MCPTested got = tryServer(stdio("sdk-stdio"));
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.tools, want);
  Peer h({"sdk-http"});
  got = tryServer({.type = "http", .url = h.url("/mcp")});
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.tools, want);
  Peer e({"sdk-sse"});
  got = tryServer({.type = "sse", .url = e.url("/sse")});
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.tools, want);
}

TEST(MCPTest, StreamableHttpSessionAndEventStream) {
  Peer p({"http-fake"});
  link::MCPTested got = tryServer({.type = "http", .url = p.url("/mcp")});
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.tools, (std::vector<std::string>{"one", "two"}));
  // The peer's lines reach the test separately from the client's result and can lag behind it, so
  // the last request's line is awaited before the earlier ones are compared.
  ASSERT_TRUE(WaitUntil([&] { return !p.line("REQ tools/list").empty(); }));
  EXPECT_EQ(p.line("REQ initialize"), "REQ initialize sid= ver=");
  EXPECT_EQ(p.line("REQ notifications/initialized"),
            "REQ notifications/initialized sid=sess-1 ver=2025-06-18");
  EXPECT_EQ(p.line("REQ tools/list"), "REQ tools/list sid=sess-1 ver=2025-06-18");
}

TEST(MCPTest, FailuresBecomeSentences) {
  Peer unauthorized({"status", "401"});
  Peer missing({"status", "404"});
  Peer teapot({"status", "503"});
  Peer strings({"stringids"});
  struct Case {
    link::MCPServer server;
    std::string error;
  };
  // The cases stop at different steps: the HTTP status, the match of reply and request, the
  // address check, the type check, the filled command, the program's start and its early exit. The
  // tab in the missing program's name shows that the sentence quotes the command.
  const std::vector<Case> cases = {
      {{.type = "http", .url = unauthorized.url("/")}, "The server did not accept the sign-in (401)."},
      {{.type = "http", .url = missing.url("/")}, "The server has nothing at this address (404)."},
      {{.type = "sse", .url = missing.url("/")}, "The server has nothing at this address (404)."},
      {{.type = "http", .url = teapot.url("/")}, "The server answered 503 Service Unavailable."},
      {{.type = "http", .url = strings.url("/")}, "The server's answer is not a reply to the request."},
      {{.type = "http", .url = "ftp://x/"}, "The address is not a web address."},
      {{.type = "HTTP", .url = "http://x/"}, "This kind of MCP server is not known."},
      {{.type = "", .command = "x"}, "This kind of MCP server is not known."},
      {{.type = "stdio", .command = "${NOTHING}"}, "This server has no command to start."},
      {{.type = "stdio", .command = "/no/such\tprogram"},
       "The command \"/no/such\\tprogram\" could not be started."},
      {stdio("stdio-die"), "The command stopped before it answered (it said: boom: the config is wrong)."},
  };
  for (const Case& c : cases) {
    link::MCPTested got = tryServer(c.server);
    EXPECT_FALSE(got.ok) << c.error;
    EXPECT_EQ(got.error, c.error);
  }
}

// Reaching kMaxPages is not an error: the result is ok and holds the names from the pages read.
TEST(MCPTest, SkipsServerRequestsAndStopsAfterTenPages) {
  link::MCPTested got = tryServer(stdio("stdio-noisy"));
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_TRUE(got.tools.empty());
  Peer p({"endless"});
  got = tryServer({.type = "http", .url = p.url("/")});
  EXPECT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.tools,
            (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"}));
}

TEST(MCPTest, AnEndpointOnAnotherPortIsRefused) {
  Peer p({"foreign-sse"});
  link::MCPTested got =
      tryServer({.type = "sse", .url = p.url("/sse"), .headers = {{"Authorization", "Bearer secret"}}});
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "The server named an address that is not its own.");
  // Beyond the sentence, checks that the peer printed no HIT line: dial() must refuse the endpoint
  // before any request carries the Authorization header to it.
  for (const std::string& l : p.lines()) EXPECT_FALSE(l.starts_with("HIT")) << l;
}

TEST(MCPTest, ASilentServerMeetsTheDeadlineWithItsGroupGone) {
  FakeClock clock;
  std::string pid_file = varnel::testing::MakeTempDir() + "/pid";
  link::MCPTested got;
  std::thread t([&] {
    got = testMCPServer(Context::Background(), stdio("stdio-silent", {pid_file}),
                        TestOptions{.env = peerEnv(), .clock = &clock});
  });
  // The fake clock must not move before the child runs, or the deadline could pass with no process
  // group to look for.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(pid_file); }));
  pid_t pid = 0;
  // The file can exist before its content is written; atoi then gives 0, so a positive number is
  // awaited.
  ASSERT_TRUE(WaitUntil([&] {
    pid = static_cast<pid_t>(std::atoi(varnel::testing::ReadFile(pid_file).c_str()));
    return pid > 0;
  }));
  clock.Advance(kMCPTestLimit);
  // `got` is written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "The server did not answer within 20 seconds.");
  // The client starts the child in a session of its own, so its pid is also the id of its group.
  EXPECT_TRUE(WaitUntil([&] { return varnel::testing::LiveInGroup(pid) == 0; }));
}

TEST(SseReader, Events) {
  // The first two pieces break in the middle of a data line. "id: 3" with its blank line yields no
  // event, "event: x" yields one without data, and the unfinished "data: last" is still given at
  // the end.
  std::vector<std::string> pieces = {": hi\r\nevent: endpoint\r\ndata: /m", "?s=1\r\n\r\nid: 3\n\n",
                                     "data: a\ndata:b\n\n", "event: x\n\ndata: last"};
  size_t i = 0;
  SseReader r([&]() -> Result<std::string> { return i < pieces.size() ? pieces[i++] : ""; }, 1024);
  std::vector<std::pair<std::string, std::string>> got;
  while (true) {
    Result<std::optional<SseEvent>> ev = r.next();
    ASSERT_TRUE(ev);
    if (!*ev) break;
    got.emplace_back((*ev)->name, (*ev)->data);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"endpoint", "/m?s=1"}, {"", "a\nb"}, {"x", ""}, {"", "last"}}));
}

}  // namespace
}  // namespace varnel::mcp
