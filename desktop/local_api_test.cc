// The local API through the window's origin, as the window calls it: the
// state, the settings, the development routes and the window's pages.
#include "desktop/local_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/internal/riradur/riradur.h"
#include "desktop/local_api_test.h"
#include "internal/base/process.h"

namespace varnel::desktop {
namespace {

using apitest::Api;
using rig::Rig;

TEST(LocalApi, TheStateHoldsTheSettingsTheStatusAndTheShell) {
  Rig r;
  // The settings are stored before the core is built, so the first state it answers must already
  // show them.
  ASSERT_TRUE(r.store->Update([](settings::Settings& s) {
    s.folders = {"/work/a"};
    s.ports_off = true;
    s.token_in_file = true;
  }));
  Api a(r);
  net::HttpResponse res = a.call("GET", "/desktop/api/state");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(net::HeaderValue(res.headers, "Content-Type"), "application/json");
  EXPECT_EQ(net::HeaderValue(res.headers, "Cache-Control"), "no-store");
  // Answers are one line of JSON closed by a newline, which the exact comparisons in these tests
  // count on.
  ASSERT_TRUE(res.body.ends_with("}\n"));
  // The comparison stops at the home folder, whose value depends on the computer that runs the
  // test.
  const std::string want_start = R"({"desktop":true,"version":"1.2.3","os":"darwin","home":")";
  EXPECT_TRUE(res.body.starts_with(want_start)) << res.body;
  EXPECT_NE(res.body.find(R"("hub":")" + r.hub->URL() + R"(")"), std::string::npos);
  // The keys are compared as one run of text, so their order is checked too. `token_in_file` shows
  // as the storage "file", and `notifications` is the opposite of the stored `notifications_off`,
  // hence true when nothing was set.
  EXPECT_NE(res.body.find(
                R"("machine_id":")" + std::string(rig::kMachine) +
                R"(","machine_name":"Studio Mac","working":0,"waiting":0,"paused":false,)"
                R"("folders":["/work/a"],"notifications":true,"keep_awake":true,"ports_off":true,)"
                R"("open_at_login":false,"token_storage":"file","browser":false,"fast_shots":{"on":false,)"
                R"("status":"off","percent":0,"supported":)" +
                // This build pins a Riradur release only when its maker filled one in.
                (riradur::Installer{}.Pinned() ? "true" : "false") + "}}"),
            std::string::npos)
      << res.body;
  // HEAD answers as GET does, without a body.
  EXPECT_EQ(a.call("HEAD", "/desktop/api/state").status, 200);

  // Unpaired: no machine, no token storage.
  Rig bare(/*paired=*/false);
  Api b(bare);
  const std::string unpaired = b.call("GET", "/desktop/api/state").body;
  // Both keys are left out altogether, not sent with empty values, so a reader has to test whether
  // they are there.
  EXPECT_EQ(unpaired.find("machine_id"), std::string::npos);
  EXPECT_EQ(unpaired.find("token_storage"), std::string::npos);
}

// The cases share one store and run in order. The last one sets `ports_off`, which the checks
// after the loop rely on.
TEST(LocalApi, SettingsBodiesMustBeJsonWithinTheLimitAndAreAppliedKeyByKey) {
  Rig r;
  Api a(r);
  struct Case {
    std::string name, body, type;
    int status;
    std::string error;
  };
  // The long body is valid JSON of 70,011 bytes, so only its length can get it refused. An empty
  // body passes and changes nothing, an unknown key is ignored, and the media type is compared
  // without regard to case or to a charset after it.
  const std::vector<Case> cases = {
      {"plain text", R"({"ports_off":true})", "text/plain", 400,
       "Send the request body as application/json."},
      {"no type", "{}", "", 400, "Send the request body as application/json."},
      {"not json", "{nope", "application/json", 400, "The request could not be read."},
      {"too long", R"({"path":")" + std::string(70000, 'a') + R"("})", "application/json", 400,
       "The request could not be read."},
      {"empty", "", "application/json; charset=utf-8", 200, ""},
      {"ports off", R"({"ports_off":true,"unknown":1})", "Application/JSON", 200, ""},
  };
  for (const Case& c : cases) {
    net::HttpResponse res = a.call("POST", "/desktop/api/settings", c.body, c.type);
    EXPECT_EQ(res.status, c.status) << c.name;
    // Successful cases are checked by status alone; an empty `error` marks them.
    if (!c.error.empty()) {
      EXPECT_EQ(res.body, R"({"error":{"message":")" + c.error + "\"}}\n") << c.name;
    }
  }
  // ports_off true turns the ports switch off, and the answer says so.
  EXPECT_TRUE(r.store->Get().ports_off);
  EXPECT_NE(a.call("POST", "/desktop/api/settings", R"({"notifications":false})")
                .body.find(R"("notifications":false)"),
            std::string::npos);
  // The window speaks of notifications being on, the store of their being off, so false in the
  // request is stored as true.
  EXPECT_TRUE(r.store->Get().notifications_off);
  EXPECT_TRUE(r.store->Get().ports_off);  // an absent key changes nothing

  // A known path with the wrong method answers 405 and names the method it takes, while an unknown
  // path gets a plain 404 that is not JSON.
  net::HttpResponse wrong = a.call("GET", "/desktop/api/settings");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(net::HeaderValue(wrong.headers, "Allow"), "POST");
  net::HttpResponse none = a.call("GET", "/desktop/api/nothing");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
}

TEST(LocalApi, TheDevelopmentRoutesExistOnlyInDevelopmentMode) {
  Rig r;
  {
    // The inner scope ends this core before the next one starts on the same rig. It also takes its
    // shell along, so `r.shell` is valid again only once the second Api has set it.
    Api a(r);
    EXPECT_EQ(a.call("POST", "/desktop/api/dev/open", R"({"path":"/x"})").status, 404);
  }
  Api a(r, /*dev=*/true);
  net::HttpResponse opened = a.call("POST", "/desktop/api/dev/open", R"({"path":"/threads/1"})");
  EXPECT_EQ(opened.body, "{\"opened\":\"/threads/1\"}\n");
  {
    // The list of shown addresses is read under the shell's own mutex. The window was sent to a
    // start link with a key, not straight to /threads/1, while the answer repeats the path that
    // was asked for.
    std::lock_guard lock(r.shell->mu);
    ASSERT_EQ(r.shell->shown.size(), 1u);
    EXPECT_TRUE(r.shell->shown[0].starts_with(a.core->Origin() + "/desktop/start?key="));
  }
  EXPECT_EQ(a.call("POST", "/desktop/api/dev/command", R"({"command":"x"})").body,
            "{\"error\":{\"message\":\"No menu here.\"}}\n");
  // The path is checked first: a relative one is refused with a text, and the well-formed one
  // below gets past that check and still ends in 404 here.
  EXPECT_EQ(a.call("POST", "/desktop/api/dev/capture", R"({"path":"shot.png"})").body,
            "{\"error\":{\"message\":\"Give an absolute path ending in .png.\"}}\n");
  EXPECT_EQ(a.call("POST", "/desktop/api/dev/capture", R"({"path":"/tmp/shot.png"})").status, 404);
}

TEST(LocalApi, ServesItsMarkedPagesStylesAndScript) {
  Rig r;
  Api a(r);
  net::HttpResponse page = a.call("GET", "/desktop/folders");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(net::HeaderValue(page.headers, "Content-Type"), "text/html; charset=utf-8");
  // The classes are those Api puts into the options, so this shows that they reach the page's root
  // element.
  EXPECT_NE(page.body.find("<html class=\"desktop mac backdrop\" lang=\"en\">"), std::string::npos);
  EXPECT_NE(page.body.find("Varnel's agents work only in the folders you choose here."), std::string::npos);
  EXPECT_EQ(net::HeaderValue(a.call("GET", "/desktop/app.css").headers, "Content-Type"),
            "text/css; charset=utf-8");
  net::HttpResponse js = a.call("GET", "/desktop/app.js");
  EXPECT_EQ(net::HeaderValue(js.headers, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(js.body.find("Something went wrong. Try again."), std::string::npos);
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

// Debian's headless chromium opens the folders page through a start link,
// as the window does, and draws it with its styles, script and state.
TEST(LocalApi, TheFoldersPageDrawsInChromium) {
  const std::string chromium = "/usr/bin/chromium";
  // The test depends on a browser at this fixed path and is skipped, not failed, where none can be
  // executed.
  if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  Rig r;
  ASSERT_TRUE(
      r.store->Update([](settings::Settings& s) { s.folders = {testing::TestRoot() + "/work/app"}; }));
  Api a(r);
  const std::string shot = testing::MakeTempDir("shot") + "/folders.png";
  // The deadline keeps a browser that hangs from holding up the whole test run.
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(90)));
  // A fresh profile folder keeps the run apart from any other browser, but it also means there is
  // no window cookie, so the page has to be opened through a start link. The virtual time budget
  // gives the page's script up to 4000 milliseconds of page time to fetch the state and draw
  // before the picture is taken.
  auto ran =
      varnel::Run(ctx, {.argv = {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                 "--user-data-dir=" + testing::MakeTempDir("chromium"),
                                 "--window-size=720,760", "--virtual-time-budget=4000",
                                 "--screenshot=" + shot, a.core->Window().StartURL("/desktop/folders")}});
  ASSERT_TRUE(ran) << ran.error().message();
  const std::string png = testing::ReadFile(shot);
  // That the command ran does not prove it drew anything. The size is asserted, not merely
  // expected, because `substr` below would throw on an empty string.
  ASSERT_GT(png.size(), 1000u) << ran->err;
  // A PNG file starts with one byte that is not text, followed by these three letters, hence the
  // offset of 1.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Kept beside the build for a person to look at.
  testing::WriteFile(testing::BinaryDir() + "/folders-page.png", png);
}

}  // namespace
}  // namespace varnel::desktop
