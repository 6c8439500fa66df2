// The session browsers' routes through the window's origin.
#include <gtest/gtest.h>

#include "desktop/browser_shell.h"
#include "desktop/local_api_test.h"
#include "desktop/session_browser.h"
#include "internal/base/log.h"

namespace varnel::desktop {
namespace {

using apitest::Api;
using rig::Rig;

// The browser's routes through the window's origin: the hook adds them,
// the state says so, the event stream flows through the window proxy, and
// with no shell attached an open is 503.
TEST(LocalApi, TheBrowserRoutesAreTheSessionBrowsers) {
  Rig r;
  auto browser = std::make_shared<SessionBrowser>(std::make_shared<BrowserShell>(nullptr), Logger::Memory());
  Api a(r, false, [&](CoreOptions& o, CoreParts&) {
    o.hooks.routes = [browser](net::Router& router) { browser->Routes(router); };
  });
  EXPECT_NE(a.call("GET", "/desktop/api/state").body.find(R"("browser":true)"), std::string::npos);
  net::HttpResponse open =
      a.call("POST", "/desktop/api/browser/open", R"({"thread":"t","url":"about:blank"})");
  EXPECT_EQ(open.status, 503);
  EXPECT_EQ(open.body, R"({"error":{"message":"Varnel's window is not open on this computer."}})"
                       "\n");
  EXPECT_EQ(a.call("POST", "/desktop/api/browser/open", "{}", "text/plain").body,
            R"({"error":{"message":"The request could not be read."}})"
            "\n");

  auto events = a.http.Open(Context::Background(),
                            {.method = "GET",
                             .url = a.core->Origin() + "/desktop/api/browser/events?thread=t",
                             .headers = {{"Cookie", "varnel_desktop=" + a.core->WindowSecret()}}});
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)->status(), 200);
  std::string got;
  while (got.find("\n\n") == std::string::npos) {
    auto piece = (*events)->Read();
    ASSERT_TRUE(piece && !piece->empty());
    got += *piece;
  }
  EXPECT_EQ(got, "data: []\n\n");
  (*events)->Close();
  events->reset();

  // The shell's news reaches the registry; news that does not read is an
  // error and changes nothing.
  EXPECT_TRUE(browser->TabNews("browser_state", RawJson{R"({"id":"nope","url":"x"})"}));
  EXPECT_FALSE(browser->TabNews("browser_log", RawJson{"[1]"}));
  a.core->Stop();
}

}  // namespace
}  // namespace varnel::desktop
