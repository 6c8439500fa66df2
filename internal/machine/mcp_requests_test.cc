#include "internal/machine/mcp_requests.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/env.h"
#include "internal/base/process.h"
#include "internal/link/records.h"
#include "internal/runner/runner.h"
#include "internal/runner/state_file.h"
#include "internal/turns/secrets.h"
#include "testing/git_repo.h"
#include "testing/support.h"

namespace varnel::runner {
namespace {

using ::varnel::testing::bg;
using ::varnel::testing::MakeTempDir;
using ::varnel::testing::NodeModules;
using ::varnel::testing::ReadFile;
using ::varnel::testing::WriteFile;

// Claude Code runs on the login folder of the account asked for; "nobody"
// is a login no one knows.
struct Logins : Programs {
  std::string claude_dir;
  Program program(const std::string& provider, const std::string& account) override {
    if (account == "nobody") return Program{.error = "There is no Claude Code login named nobody."};
    if (provider == "claude") return Program{.config_dir = claude_dir};
    return Program{.no_config_dir = true};
  }
};

class MCPRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    logins_ = std::make_shared<Logins>();
    logins_->claude_dir = MakeTempDir("claude");
    codex_home_ = MakeTempDir("codex");
    Options o;
    o.Name = "Studio";
    o.Log = Logger::Memory();
    o.StateStore = StateStore::Load("");
    o.Now = &RealClock();
    o.ProgramRecord = logins_;
    o.Env = EnvWith(Environ(), {"CODEX_HOME=" + codex_home_, "NODE_PATH=" + NodeModules()});
    r_ = Runner::New(std::move(o));
    h_ = MCPHandlers(McpParts{.programs = r_->options().ProgramRecord,
                              .env = r_->options().Env,
                              .home = r_->options().Home,
                              .clock = &r_->clock()});
  }
  Response ask(const std::string& kind, link::Request req) {
    req.kind = kind;
    Frame f;
    return h_[kind](bg(), Ask{.frame = f, .req = req});
  }
  // Runs the real `claude mcp add` on the login folder, in `cwd`.
  void claudeAdd(const std::string& cwd, std::vector<std::string> args) {
    ProcessOptions o{.argv = {NodeModules() + "/.bin/claude", "mcp", "add"},
                     .env = EnvWith(Environ(), {"CLAUDE_CONFIG_DIR=" + logins_->claude_dir}),
                     .dir = cwd};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    Result<RunOutput> out = varnel::Run(bg(), o);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->status.Ok()) << out->err << out->out;
  }

  // Runs the real `codex mcp add` on the Codex home.
  void codexAdd(std::vector<std::string> args) {
    ProcessOptions o{.argv = {NodeModules() + "/.bin/codex", "mcp", "add"},
                     .env = EnvWith(Environ(), {"CODEX_HOME=" + codex_home_})};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    Result<RunOutput> out = varnel::Run(bg(), o);
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->status.Ok()) << out->err << out->out;
  }

  std::shared_ptr<Logins> logins_;
  std::string codex_home_;
  std::unique_ptr<Runner> r_;
  Handlers h_;
};

TEST_F(MCPRequests, ImportsWhatTheAgentsWrote) {
  EXPECT_EQ(ask("mcp_import", {}).data.text, R"({"servers":[]})");
  if (!std::filesystem::exists(NodeModules() + "/.bin/claude") ||
      !std::filesystem::exists(NodeModules() + "/.bin/codex"))
    GTEST_SKIP() << "run make npm";
  std::string project = MakeTempDir("project");
  claudeAdd(project, {"--scope", "user", "My_Docs", "-e", "TOKEN=abc", "--", "npx", "-y", "docs"});
  claudeAdd(project, {"--scope", "user", "--transport", "sse", "events", "https://e.example/sse", "--header",
                      "X-Key: k"});
  claudeAdd(project, {"--scope", "local", "--transport", "http", "My_Docs", "https://p.example/mcp"});
  // The real `codex mcp add` writes Codex's servers.
  codexAdd({"search", "--env", "KEY=v", "--", "search-server", "--port", "0"});
  codexAdd({"remote", "--url", "https://r.example/mcp", "--bearer-token-env-var", "REMOTE_TOKEN"});
  Response r = ask("mcp_import", {});
  ASSERT_EQ(r.error, "");
  Result<link::MCPImported> got = DecodeJson<link::MCPImported>(r.data.text);
  ASSERT_TRUE(got) << r.data.text;
  std::vector<std::string> seen;
  for (const link::MCPFound& f : got->servers) seen.push_back(f.source + " " + f.name + " " + f.server.type);
  // Names are walked in byte order of the names as written: "My_Docs" before "events".
  EXPECT_EQ(seen,
            (std::vector<std::string>{"claude my_docs stdio", "claude events sse", "claude my_docs http",
                                      "codex remote http", "codex search stdio"}));
  const std::string file = logins_->claude_dir + "/.claude.json";
  EXPECT_EQ(got->servers[0].where, file);
  EXPECT_EQ(got->servers[2].where, file + " (" + std::filesystem::canonical(project).string() + ")");
  EXPECT_EQ(got->servers[0].server.env, (std::map<std::string, std::string>{{"TOKEN", "abc"}}));
  EXPECT_EQ(got->servers[4].server.env, (std::map<std::string, std::string>{{"KEY", "v"}}));
  EXPECT_EQ(got->servers[3].server.headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer ${REMOTE_TOKEN}"}}));

  // A broken config.toml is the whole answer.
  WriteFile(codex_home_ + "/config.toml", "[mcp_servers.a]\ncommand = \"x\"\nargs = [\"a\" \"b\"]\n");
  r = ask("mcp_import", {});
  EXPECT_EQ(r.error,
            "Codex's settings (" + codex_home_ +
                "/config.toml) are not in a form that can be read (line 3: an array is not closed).");
  EXPECT_TRUE(r.data.text.empty());
}

TEST_F(MCPRequests, AnUnknownLoginIsItsError) {
  WriteFile(codex_home_ + "/config.toml", "broken = [");
  link::Request req;
  req.account = "nobody";
  EXPECT_EQ(ask("mcp_import", req).error, "There is no Claude Code login named nobody.");
}

TEST_F(MCPRequests, TestsTheServerAsked) {
  EXPECT_EQ(ask("mcp_test", {}).error, "There was no MCP server to test.");
  link::Request req;
  req.mcp_test = RawJson{R"({"name":"x","server":{"type":"stdio","command":"node","args":[")" +
                         ::varnel::testing::SourceDir() + R"(/testing/peers/mcp_peer.js","stdio-noisy"]}})"};
  EXPECT_EQ(ask("mcp_test", req).data.text, R"({"ok":true})");
  req.mcp_test = RawJson{R"({"server":{"type":"SSE","url":"http://127.0.0.1:1/"}})"};
  EXPECT_EQ(ask("mcp_test", req).data.text,
            R"({"ok":false,"error":"This kind of MCP server is not known."})");
}

TEST(SessionMCP, TheFileIsPrivateAndFilledFromTheSessionThenTheMachine) {
  std::optional<AgentContext> kept = AgentContext{.env = {{"HOME", "/session"}, {"EMPTY", ""}}};
  mcp::Lookup look = mcpVars(kept, {"HOME=/machine", "EMPTY=m", "USER=me", "USER=later"});
  std::map<std::string, RawJson> servers = {
      {"tool", RawJson{R"({"type":"stdio","command":"${HOME}/bin/t","args":["${USER}","${EMPTY:-d}"]})"}}};
  std::string text = mcpConfig(std::nullopt, {}, servers, look);
  EXPECT_EQ(text,
            R"({"mcpServers":{"tool":{"type":"stdio","command":"/session/bin/t","args":["later","d"]}}})");
  std::vector<std::string> notes;
  auto note = [&](const std::string& n) { notes.push_back(n); };
  std::string path = mcpConfigFile("thread-one", text, "fallback", note);
  ASSERT_EQ(path, secretsDir("thread-one") + "/mcp.json");
  EXPECT_EQ(ReadFile(path), text);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link planted at the file's name is replaced, not written through.
  std::string target = MakeTempDir() + "/target";
  WriteFile(target, "mine");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
  EXPECT_EQ(mcpConfigFile("thread-one", text, "fallback", note), path);
  EXPECT_EQ(ReadFile(target), "mine");
  EXPECT_TRUE(notes.empty());
  dropSecrets("thread-one");

  // A folder that cannot be made gives the fallback and the note.
  std::string old = std::getenv("TMPDIR");
  std::string blocker = MakeTempDir() + "/file";
  WriteFile(blocker, "");
  ::setenv("TMPDIR", blocker.c_str(), 1);
  EXPECT_EQ(mcpConfigFile("thread-two", text, "fallback", note), "fallback");
  ::setenv("TMPDIR", old.c_str(), 1);
  EXPECT_EQ(notes,
            (std::vector<std::string>{"The MCP servers you set up could not be given to this session: its "
                                      "private folder could not be made."}));
}

}  // namespace
}  // namespace varnel::runner
