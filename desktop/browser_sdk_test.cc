// The browser MCP server as an agent reaches it: the fake hub starts a
// thread, the runner writes the browser's entry into the agent's MCP
// configuration, and an agent on the MCP SDK given that entry drives a tab
// of a real headless Chromium.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "desktop/hub_start_test.h"
#include "desktop/internal/browser/chrome_test.h"
#include "desktop/session_browser.h"
#include "testing/mcp_agent.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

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
  HubStart rig("browser-sdk");
  App& app = *rig.app;
  auto session_browser = std::make_unique<SessionBrowser>(shell, app.log);
  shell->Tell(&session_browser->tabs());
  app.browser = std::move(session_browser);
  ASSERT_TRUE(app.browser->StartMCP());
  ASSERT_TRUE(rig.StartCore());
  // The entry as the agent's configuration holds it.
  const auto* servers = rig.StartThread();
  ASSERT_TRUE(servers) << rig.config_text;
  const auto* entry = servers->if_contains("browser");
  ASSERT_TRUE(entry) << rig.config_text;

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

  rig.core->Stop();
  app.browser->CloseMCP();
  shell->Tell(nullptr);
}

}  // namespace
}  // namespace varnel::desktop
