// The session browser over the shell link, with the fake shell's browser
// relayed to a real headless Chromium: tabs open in the shell's window, and
// a new shell gets every tab back.
#include <gtest/gtest.h>

#include "desktop/app.h"
#include "desktop/browser_shell.h"
#include "desktop/internal/browser/page.h"
#include "desktop/session_browser.h"
#include "testing/chromium.h"
#include "testing/fakeshell/relay.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::BrowserRelay;
using testing::FakeShell;
using testing::WaitUntil;

struct Rig {
  Rig() : dir(testing::MakeTempDir("app") + "/profile") {
    auto store = settings::Store::Open(dir);
    EXPECT_TRUE(store);
    profile::Profile p{
        .app_id = "org.quillbarrow.varnel", .dir = dir, .service = "Varnel", .title = "Varnel"};
    app = std::make_unique<App>(p, *store, log, "", AppTimings{});
    app->link = std::make_unique<shelllink::Server>(app->LinkOptions("dev"));
    auto b = std::make_unique<SessionBrowser>(std::make_shared<BrowserShell>(app->link), log);
    browser = b.get();
    app->browser = std::move(b);
    EXPECT_TRUE(app->link->Start());
  }
  ~Rig() { app->Stop(); }

  // A new shell with its browser in `chrome`, greeted as a window is.
  std::unique_ptr<BrowserRelay> window(testing::Chromium& chrome) {
    auto s = FakeShell::AttachWelcomed(dir, [&] { return app->link->Attached(); });
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    auto relay = BrowserRelay::Start(std::move(*s), chrome.DevToolsURL());
    EXPECT_TRUE(relay) << relay.error().message();
    if (!relay) return nullptr;
    auto hello = (*relay)->Ask({.kind = "hello"});
    EXPECT_TRUE(hello) << hello.error().message();
    EXPECT_TRUE((*relay)->Send({.kind = "ready"}));
    return std::move(*relay);
  }

  std::string dir;
  std::shared_ptr<Logger> log = Logger::Memory();
  SessionBrowser* browser = nullptr;
  std::unique_ptr<App> app;
};

TEST(BrowserRelay, ANewShellGetsEveryTabBack) {
  if (!testing::HaveChromium()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
  std::string why;
  auto chrome = testing::Chromium::Start(&why);
  ASSERT_TRUE(chrome) << why;
  Rig r;
  auto first = r.window(*chrome);
  ASSERT_TRUE(first);
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(60)));
  browser::Browser& b = r.browser->tabs();
  auto one = b.Open(ctx, "th", "about:blank");
  ASSERT_TRUE(one) << one.error().message();
  auto two = b.Open(ctx, "th", "about:blank");
  ASSERT_TRUE(two) << two.error().message();
  browser::Page page(b, "th", one->id);
  auto titled = page.Evaluate(ctx, "document.title = 'first'; 1");
  ASSERT_TRUE(titled) << titled.error().message();
  // The page's navigation came back as the shell's news.
  EXPECT_TRUE(WaitUntil([&] { return b.GetTab("th", one->id)->url == "about:blank"; }));

  // Another window replaces the first: it is asked for both tabs, and they
  // answer there (as new pages: the title set above is gone).
  auto second = r.window(*chrome);
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitUntil([&] { return second->Opened().size() == 2; })) << second->Opened().size();
  EXPECT_EQ(second->Opened(), (std::vector<std::string>{one->id, two->id}));
  ASSERT_TRUE(WaitUntil([&] {
    auto v = page.Evaluate(ctx, "document.title");
    return v && *v == "\"\"";
  }));
  // The relay notes a tab as it is asked for it, before the tab is there.
  EXPECT_TRUE(WaitUntil([&] {
    auto v = browser::Page(b, "th", two->id).Evaluate(ctx, "2*21");
    return v && *v == "42";
  }));
  // The person acting in the new window is news the core hears.
  ASSERT_TRUE(second->Person(one->id));
  EXPECT_TRUE(WaitUntil([&] { return b.GetTab("th", one->id)->control == browser::kPerson; }));
}

}  // namespace
}  // namespace varnel::desktop
