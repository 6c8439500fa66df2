// The session browsers' routes through the window's origin.
#include <strings.h>

#include <gtest/gtest.h>

#include "desktop/browser_shell.h"
#include "desktop/local_api_test.h"
#include "desktop/session_browser.h"
#include "internal/base/log.h"

namespace varnel::desktop {
namespace {

using apitest::Api;
using rig::Rig;

// Thread t's event stream, opened as the window opens it.
Result<std::unique_ptr<net::HttpStream>> openEvents(Api& a) {
  return a.http.Open(Context::Background(),
                     {.method = "GET",
                      .url = a.core->Origin() + "/desktop/api/browser/events?thread=t",
                      .headers = {{"Cookie", "varnel_desktop=" + a.core->WindowSecret()}}});
}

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

  auto events = openEvents(a);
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

// Each POST reads one JSON value through 65,536 bytes: an empty body holds
// none, and what follows the value is never read. Every answer under
// /desktop carries one Cache-Control, the event stream's included.
TEST(LocalApi, TheBrowserRoutesReadOneValueAndSayNoStoreOnce) {
  Rig r;
  auto browser = std::make_shared<SessionBrowser>(std::make_shared<BrowserShell>(nullptr), Logger::Memory());
  Api a(r, false, [&](CoreOptions& o, CoreParts&) {
    o.hooks.routes = [browser](net::Router& router) { browser->Routes(router); };
  });
  const std::string unread = R"({"error":{"message":"The request could not be read."}})"
                             "\n";
  const std::string no_window = R"({"error":{"message":"Varnel's window is not open on this computer."}})"
                                "\n";
  // An open whose value ends at byte `end`, padded with spaces to `size`.
  auto open = [](size_t end, size_t size) {
    std::string head = R"({"thread":"t","url":"about:blank","pad":")";
    std::string body = head + std::string(end - head.size() - 2, 'x') + R"("})";
    return body + std::string(size - body.size(), ' ');
  };
  struct Case {
    std::string route, body;
    int status;
    std::string answer;
  } cases[] = {
      {"close", "", 400, unread},
      {"release", " \n", 400, unread},
      {"close", "{}", 404,
       R"({"error":{"message":"This tab is closed."}})"
       "\n"},
      {"open", open(100, 70000), 503, no_window},
      {"open", open(65536, 65536), 503, no_window},
      {"open", open(65537, 65537), 400, unread},
  };
  for (const Case& c : cases) {
    net::HttpResponse got = a.call("POST", "/desktop/api/browser/" + c.route, c.body);
    EXPECT_EQ(got.status, c.status) << c.route << " of " << c.body.size() << " bytes";
    EXPECT_EQ(got.body, c.answer) << c.route << " of " << c.body.size() << " bytes";
  }

  auto cacheControl = [](const net::Headers& headers) {
    std::vector<std::string> values;
    for (const auto& [name, value] : headers)
      if (strcasecmp(name.c_str(), "Cache-Control") == 0) values.push_back(value);
    return values;
  };
  const std::vector<std::string> once = {"no-store"};
  EXPECT_EQ(cacheControl(a.call("GET", "/desktop/api/state").headers), once);
  auto events = openEvents(a);
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)->status(), 200);
  EXPECT_EQ(cacheControl((*events)->headers()), once);
  (*events)->Close();
  events->reset();
  a.core->Stop();
}

}  // namespace
}  // namespace varnel::desktop
