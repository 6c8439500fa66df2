// The browser MCP server as an agent reaches it: the fake hub starts a
// thread, the runner writes the browser's entry into the agent's MCP
// configuration, and an agent on the MCP SDK given that entry drives a tab
// of a real headless Chromium.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "desktop/app.h"
#include "desktop/core.h"
#include "desktop/hooks.h"
#include "desktop/internal/browser/chrome_test.h"
#include "desktop/internal/secret/fake_keyring.h"
#include "desktop/session_browser.h"
#include "internal/base/json.h"
#include "testing/fakeagent/fakeagent.h"
#include "testing/fakehub/fakehub.h"
#include "testing/mcp_agent.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::WaitUntil;

TEST(BrowserSdk, TheEntryTheRunnerWritesReachesTheBrowserServer) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
  if (!testing::HaveNodeModule("@modelcontextprotocol/sdk")) GTEST_SKIP() << "the MCP SDK is not installed";
  std::string why;
  auto chrome = testing::Chromium::Start(&why);
  ASSERT_TRUE(chrome) << why;
  auto shell = std::make_shared<browser::testchrome::ChromeShell>(chrome->DevToolsURL());
  ASSERT_TRUE(shell->Up());
  auto pages = browser::ServePages();
  ASSERT_TRUE(pages);

  // The app with the session browser, as the start-up builds it.
  const std::string dir = testing::MakeTempDir("browser-sdk") + "/profile";
  auto store = settings::Store::Open(dir);
  ASSERT_TRUE(store);
  auto hub = testing::FakeHub::Start();
  ASSERT_TRUE((*store)->Update([&](settings::Settings& s) {
    s.hub_url = hub->URL();
    s.machine_id = "machine-1";
    s.user_id = "user-1";
    s.machine_name = "Studio Mac";
    s.own = "work";
    s.folders = {dir};
  }));
  App app(profile::Profile{.dir = dir, .title = "Varnel"}, *store, Logger::Memory(), "");
  auto session_browser = std::make_unique<SessionBrowser>(shell, app.log);
  shell->Tell(&session_browser->tabs());
  app.browser = std::move(session_browser);
  ASSERT_TRUE(app.browser->StartMCP());

  auto agent = std::make_shared<testing::ScriptedAgent>();
  CoreHooks hooks = MakeHooks(app);
  auto desktop_part = hooks.runner;
  hooks.runner = [&](runner::Options& o) {
    desktop_part(o);
    o.Agents = {{"claude", agent}};
  };
  auto keyring = std::make_shared<secret::FakeKeyring>();
  keyring->Put("Varnel Test", "machine-1", "machine-token");
  CoreObject core(CoreOptions{.settings = *store,
                              .tokens = {.service = "Varnel Test", .dir = dir, .keyring = keyring},
                              .version = "9.8.7",
                              .hub = hub->URL(),
                              .hooks = hooks,
                              .log = app.log});
  ASSERT_TRUE(core.Start());
  ASSERT_TRUE(hub->WaitFrame("hello"));
  // A runner that starts again meanwhile says hello again on a new
  // connection; a start sent to the old one is asked once more.
  bool started = false;
  for (int tries = 0; tries < 5 && !started; ++tries) {
    ASSERT_TRUE(hub->SendFrame(
        "start", "t1",
        R"({"turn":"a","provider":"claude","mode":"auto","session_id":"s1","text":"hello","folder":")" + dir +
            "\"}"));
    started = WaitUntil([&] { return !agent->Sessions().empty(); }, std::chrono::seconds(10));
  }
  if (!started) {
    for (const auto& f : hub->Frames()) ADD_FAILURE() << f.type << " " << f.data.substr(0, 400);
    FAIL() << "no agent session";
  }
  // The entry as the agent's configuration holds it.
  auto config = ParseJson(agent->Sessions()[0]->opts.mcp_config);
  ASSERT_TRUE(config && config->is_object()) << agent->Sessions()[0]->opts.mcp_config;
  const auto* servers = config->as_object().if_contains("mcpServers");
  ASSERT_TRUE(servers && servers->is_object()) << agent->Sessions()[0]->opts.mcp_config;
  const auto* entry = servers->as_object().if_contains("browser");
  ASSERT_TRUE(entry) << agent->Sessions()[0]->opts.mcp_config;

  testing::McpAgent sdk;
  ASSERT_TRUE(sdk.Start(boost::json::serialize(*entry), &why)) << why;
  EXPECT_EQ(sdk.tools(), 15);
  const std::string form = "127.0.0.1:" + std::to_string(pages->Port()) + "/form";
  testing::McpSaid opened = sdk.Call(1, "browser_open", R"({"url":")" + form + R"("})");
  ASSERT_TRUE(opened.text.starts_with("Opened tab ")) << opened.text << opened.failed;
  const std::string tab = opened.text.substr(11, opened.text.find('.') - 11);
  EXPECT_EQ(sdk.Call(2, "browser_wait", R"({"tab":")" + tab + R"(","text":"Pay"})").text,
            "The page shows it.");
  testing::McpSaid snap = sdk.Call(3, "browser_snapshot", R"({"tab":")" + tab + R"("})");
  EXPECT_NE(snap.text.find("- RootWebArea \"Shop\""), std::string::npos) << snap.text;
  // The tab is the thread's, as the window sees it.
  ASSERT_EQ(static_cast<SessionBrowser&>(*app.browser).tabs().Tabs("t1").size(), 1u);

  core.Stop();
  app.browser->CloseMCP();
  shell->Tell(nullptr);
}

}  // namespace
}  // namespace varnel::desktop
