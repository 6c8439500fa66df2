// The local API through the window's origin, as the window calls it.
#include "desktop/local_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include "desktop/browser_shell.h"
#include "desktop/core_rig_test.h"
#include "desktop/session_browser.h"
#include "internal/base/log.h"

#include "internal/base/process.h"
#include "internal/net/http.h"
#include "internal/net/tcp.h"
#include "internal/portmux/portmux.h"
#include "testing/yamux_peers.h"

namespace varnel::desktop {
namespace {

using rig::Rig;

struct Api {
  explicit Api(Rig& r, bool dev = false, std::function<void(CoreOptions&, CoreParts&)> more = nullptr)
      : rig(r) {
    CoreOptions o = r.options();
    o.dev = dev;
    o.classes = "desktop mac backdrop";
    auto s = std::make_unique<rig::RecordingShell>();
    r.shell = s.get();
    CoreParts parts{.shell = std::move(s), .roots = std::vector<std::string>{}};
    if (more) more(o, parts);
    core = std::make_unique<CoreObject>(std::move(o), std::move(parts));
    EXPECT_TRUE(core->Start());
  }
  net::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& type = "application/json") {
    net::Headers h = {{"Cookie", "varnel_desktop=" + core->WindowSecret()}};
    if (!type.empty()) h.emplace_back("Content-Type", type);
    auto res = http.Do(Context::Background(),
                       {.method = method, .url = core->Origin() + path, .headers = h, .body = body});
    EXPECT_TRUE(res) << path;
    return res ? *res : net::HttpResponse{};
  }
  Rig& rig;
  std::unique_ptr<CoreObject> core;
  net::HttpClient http;
};

TEST(LocalApi, TheStateHoldsTheSettingsTheStatusAndTheShell) {
  Rig r;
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
  ASSERT_TRUE(res.body.ends_with("}\n"));
  const std::string want_start = R"({"desktop":true,"version":"1.2.3","os":"darwin","home":")";
  EXPECT_TRUE(res.body.starts_with(want_start)) << res.body;
  EXPECT_NE(res.body.find(R"("hub":")" + r.hub->URL() + R"(")"), std::string::npos);
  EXPECT_NE(res.body.find(
                R"("machine_id":")" + std::string(rig::kMachine) +
                R"(","machine_name":"Studio Mac","working":0,"waiting":0,"paused":false,)"
                R"("folders":["/work/a"],"notifications":true,"keep_awake":true,"ports_off":true,)"
                R"("open_at_login":false,"token_storage":"file","browser":false,"fast_shots":{"on":false,)"
                R"("status":"off","percent":0,"supported":true}})"),
            std::string::npos)
      << res.body;
  // HEAD answers as GET does, without a body.
  EXPECT_EQ(a.call("HEAD", "/desktop/api/state").status, 200);

  // Unpaired: no machine, no token storage.
  Rig bare(/*paired=*/false);
  Api b(bare);
  const std::string unpaired = b.call("GET", "/desktop/api/state").body;
  EXPECT_EQ(unpaired.find("machine_id"), std::string::npos);
  EXPECT_EQ(unpaired.find("token_storage"), std::string::npos);
}

TEST(LocalApi, SettingsBodiesMustBeJsonWithinTheLimitAndAreAppliedKeyByKey) {
  Rig r;
  Api a(r);
  struct Case {
    std::string name, body, type;
    int status;
    std::string error;
  };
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
    if (!c.error.empty()) {
      EXPECT_EQ(res.body, R"({"error":{"message":")" + c.error + "\"}}\n") << c.name;
    }
  }
  // ports_off true turns the ports switch off, and the answer says so.
  EXPECT_TRUE(r.store->Get().ports_off);
  EXPECT_NE(a.call("POST", "/desktop/api/settings", R"({"notifications":false})")
                .body.find(R"("notifications":false)"),
            std::string::npos);
  EXPECT_TRUE(r.store->Get().notifications_off);
  EXPECT_TRUE(r.store->Get().ports_off);  // an absent key changes nothing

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
    Api a(r);
    EXPECT_EQ(a.call("POST", "/desktop/api/dev/open", R"({"path":"/x"})").status, 404);
  }
  Api a(r, /*dev=*/true);
  net::HttpResponse opened = a.call("POST", "/desktop/api/dev/open", R"({"path":"/threads/1"})");
  EXPECT_EQ(opened.body, "{\"opened\":\"/threads/1\"}\n");
  {
    std::lock_guard lock(r.shell->mu);
    ASSERT_EQ(r.shell->shown.size(), 1u);
    EXPECT_TRUE(r.shell->shown[0].starts_with(a.core->Origin() + "/desktop/start?key="));
  }
  EXPECT_EQ(a.call("POST", "/desktop/api/dev/command", R"({"command":"x"})").body,
            "{\"error\":{\"message\":\"No menu here.\"}}\n");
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
  if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  Rig r;
  ASSERT_TRUE(
      r.store->Update([](settings::Settings& s) { s.folders = {testing::TestRoot() + "/work/app"}; }));
  Api a(r);
  const std::string shot = testing::MakeTempDir("shot") + "/folders.png";
  ScopedContext ctx(WithTimeout(Context::Background(), seconds(90)));
  auto ran =
      varnel::Run(ctx, {.argv = {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                 "--user-data-dir=" + testing::MakeTempDir("chromium"),
                                 "--window-size=720,760", "--virtual-time-budget=4000",
                                 "--screenshot=" + shot, a.core->Window().StartURL("/desktop/folders")}});
  ASSERT_TRUE(ran) << ran.error().message();
  const std::string png = testing::ReadFile(shot);
  ASSERT_GT(png.size(), 1000u) << ran->err;
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Kept beside the build for a person to look at.
  testing::WriteFile(testing::BinaryDir() + "/folders-page.png", png);
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

// An updater whose answers the test sets.
struct FakeUpdater : Updater {
  UpdateInfo Check(const Context&) override {
    ++checks;
    return info;
  }
  UpdateInfo Info() override { return info; }
  Status Install(bool anyway) override {
    if (!anyway && busy) return Fail(kErrUpdateBusy);
    return ready ? OkStatus() : Fail(kErrNoUpdate);
  }
  Status InstallWhenFree() override {
    if (!ready) return Fail(kErrNoUpdate);
    return busy ? Fail(kErrUpdateWaiting) : OkStatus();
  }
  void Run(const Context&) override {}
  void SendState() override {}
  void CheckNow() override {}
  void Clicked() override {}
  UpdateInfo info;
  bool busy = false, ready = true;
  std::atomic<int> checks{0};
};

TEST(LocalApi, TheUpdateRoutesMapTheUpdatersAnswers) {
  Rig r;
  Api a(r);
  EXPECT_EQ(a.call("GET", "/desktop/api/update").body,
            R"({"current":"1.2.3","state":"idle","can_install":false,"busy":false,"when_free":false})"
            "\n");
  EXPECT_EQ(a.call("POST", "/desktop/api/update/install", "{}").body,
            "{\"error\":{\"message\":\"No update is ready to install.\"}}\n");

  FakeUpdater u;
  u.info = {.current = "1.2.3", .state = "up_to_date"};
  a.core->UseUpdates(&u);
  EXPECT_EQ(a.call("POST", "/desktop/api/update/download").status, 409);
  EXPECT_EQ(a.call("POST", "/desktop/api/update/check").status, 200);
  EXPECT_TRUE(testing::WaitUntil([&] { return u.checks.load() == 1; }));

  u.busy = true;
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"when_free":true})", 202, "{\"waiting\":true}\n"},
      {R"({"when_free":true,"anyway":true})", 202, "{\"waiting\":true}\n"},
      {R"({"anyway":false})", 409,
       "{\"busy\":true,\"error\":{\"message\":\"A session is working on this computer. Updating restarts Varnel "
       "and stops it.\"}}\n"},
      {R"({"anyway":true})", 202, "{\"restarting\":true}\n"},
  };
  for (const Case& c : cases) {
    net::HttpResponse res = a.call("POST", "/desktop/api/update/install", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
  }
  EXPECT_EQ(a.call("POST", "/desktop/api/update/install", R"({"anyway":true})", "text/plain").status, 400);
  a.core->UseUpdates(nullptr);
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

// An app that gave the core no browser or no way to run a command gets the
// same two texts from every route that needs one.
TEST(LocalApi, MissingBrowserAndCommandHooksAnswerTheirTwoTexts) {
  const std::string work = testing::MakeTempDir("work");
  const std::string apps = testing::MakeTempDir("apps");
  std::filesystem::create_directories(apps + "/TextEdit.app");
  testing::WriteFile(work + "/notes.txt", "notes");
  Rig r;
  ASSERT_TRUE(r.store->Update([&](settings::Settings& s) { s.folders = {work}; }));
  Api a(r, false, [&](CoreOptions& o, CoreParts& p) {
    o.hooks.open_browser = nullptr;
    o.hooks.run = nullptr;
    p.app_dirs = std::vector<std::string>{apps};
  });
  FakeUpdater u;
  u.info = {
      .current = "1.2.3", .state = "available", .latest = Release{.url = "https://example.test/Varnel.zip"}};
  a.core->UseUpdates(&u);
  struct Case {
    std::string path, body, answer;
  };
  for (const Case& c : std::vector<Case>{
           {"/desktop/api/open-with", R"({"app":"textedit","path":")" + work + R"(/notes.txt"})",
            "no way to run a command was given to the app"},
           {"/desktop/api/update/download", "{}",
            "Varnel could not open your browser: no browser was given to the app"},
           {"/desktop/api/sign-in", "{}",
            "Your browser could not be opened. Try again, or use another way to sign in."},
       }) {
    net::HttpResponse res = a.call("POST", c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.path;
    EXPECT_EQ(res.body, "{\"error\":{\"message\":\"" + c.answer + "\"}}\n") << c.path;
  }
  const std::vector<std::string> lines = r.log->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find(
               R"(msg="desktop: the browser could not be opened" err="no browser was given to the app")") !=
           std::string::npos;
  })) << ::testing::PrintToString(lines);
  a.core->UseUpdates(nullptr);
}

TEST(LocalApi, OpenWithOpensOnlyInsideTheWorkFoldersAndNeverRunsAProgram) {
  const std::string work = testing::MakeTempDir("work");
  const std::string apps = testing::MakeTempDir("apps");
  std::filesystem::create_directories(apps + "/TextEdit.app");
  testing::WriteFile(work + "/notes.txt", "notes");
  testing::WriteFile(work + "/run.sh", "#!/bin/sh\necho hi\n");
  chmod((work + "/run.sh").c_str(), 0755);
  testing::WriteFile(work + "/Go.Command", "x");
  // The stand-in for macOS's open writes down what it was asked to open.
  const std::string asked = testing::MakeTempDir("open") + "/asked";
  const std::string open = testing::MakeTempDir("open") + "/open";
  testing::WriteFile(open, "#!/bin/sh\necho \"$@\" >> " + asked + "\n");
  chmod(open.c_str(), 0755);

  Rig r;
  ASSERT_TRUE(r.store->Update([&](settings::Settings& s) { s.folders = {work}; }));
  Api a(r, false, [&](CoreOptions& o, CoreParts& p) {
    o.hooks.run = RunCommand;
    p.app_dirs = std::vector<std::string>{apps};
    p.open_program = open;
  });
  EXPECT_EQ(a.call("GET", "/desktop/api/open-with").body,
            R"({"apps":[{"id":"textedit","name":"TextEdit","files":true,"folders":false},)"
            R"({"id":"default","name":"Default app","files":true,"folders":false},)"
            R"({"id":"finder","name":"Reveal in Finder","files":true,"folders":true}],"last":""})"
            "\n");
  auto post = [&](const std::string& app, const std::string& path) {
    return a.call("POST", "/desktop/api/open-with",
                  EncodeJson(std::map<std::string, std::string>{{"app", app}, {"path", path}}));
  };
  struct Case {
    std::string app, path, error;
  };
  for (
      const Case& c : std::vector<Case>{
          {"default", "/etc/hostname", "Varnel only opens files in the folders it works in."},
          {"default", work + "/Go.Command", "Varnel does not run programs. Reveal it in Finder instead."},
          {"default", work + "/run.sh",
           "This file is a program, and Varnel does not run programs. Open it in an editor or reveal it in Finder."},
      }) {
    net::HttpResponse res = post(c.app, c.path);
    EXPECT_EQ(res.status, 400) << c.path;
    EXPECT_EQ(res.body, "{\"error\":{\"message\":\"" + c.error + "\"}}\n") << c.path;
  }
  EXPECT_EQ(testing::ReadFile(asked), "");
  const std::string real = std::filesystem::canonical(work).string();
  EXPECT_EQ(post("textedit", work + "/notes.txt").body, "{\"opened\":true,\"last\":\"textedit\"}\n");
  EXPECT_EQ(post("finder", work + "/run.sh").body, "{\"opened\":true,\"last\":\"textedit\"}\n");
  EXPECT_EQ(testing::ReadFile(asked),
            "-a " + apps + "/TextEdit.app " + real + "/notes.txt\n-R " + real + "/run.sh\n");

  // Without app folders, as on any computer that is not a Mac.
  Rig bare;
  Api off(bare, false, [](CoreOptions&, CoreParts& p) { p.app_dirs = std::vector<std::string>{}; });
  EXPECT_EQ(off.call("POST", "/desktop/api/open-with", R"({"app":"finder","path":"/"})").body,
            "{\"error\":{\"message\":\"Open with works in the Varnel app on a Mac.\"}}\n");
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

TEST(LocalApi, FoldersAreAddedPickedRemovedAndSuggestedFromTheHubsRepositories) {
  const std::string root = testing::MakeTempDir("code");
  const std::string clone = root + "/app";
  std::filesystem::create_directories(clone + "/.git");
  testing::WriteFile(clone + "/.git/config",
                     "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = git@GitHub.com:ada/App.git\n");
  std::filesystem::create_directories(root + "/node_modules/dep/.git");
  Rig r;
  r.hub->SetRepositories(
      R"([{"id":"r1","name":"app","source_url":"https://github.com/ada/app"},{"id":"r2","name":"dep","source_url":"https://x.test/dep"}])");
  Api a(r, /*dev=*/true, [&](CoreOptions&, CoreParts& p) { p.roots = std::vector<std::string>{root}; });
  const std::string want = R"({"suggestions":[{"path":")" + clone +
                           R"(","repository":"app","repository_id":"r1"}]})"
                           "\n";
  // No window session yet: nothing to suggest, and nothing cached.
  EXPECT_EQ(a.call("GET", "/desktop/api/suggestions").body, "{\"suggestions\":[]}\n");
  a.core->OnSession("s1");
  EXPECT_EQ(a.call("GET", "/desktop/api/suggestions").body, want);
  EXPECT_EQ(a.call("GET", "/desktop/api/suggestions").body, want);
  EXPECT_EQ(r.hub->ApiCount("GET", "/api/v1/repositories"), 1);  // cached

  const std::string other = testing::MakeTempDir("other");
  EXPECT_EQ(a.call("POST", "/desktop/api/folders", "{\"path\":\"" + other + "\"}").body,
            "{\"error\":{\"message\":\"Choose that folder with Add a folder.\"}}\n");
  EXPECT_EQ(a.call("POST", "/desktop/api/folders", "{\"path\":\"" + clone + "\"}").status, 200);
  EXPECT_EQ(r.store->Get().folders, std::vector<std::string>{clone});
  // The change cleared the cache: the hub is asked again, and the folder
  // added is no longer suggested.
  EXPECT_EQ(a.call("GET", "/desktop/api/suggestions").body, "{\"suggestions\":[]}\n");
  EXPECT_EQ(r.hub->ApiCount("GET", "/api/v1/repositories"), 2);

  // Adding by hand (development route): clean, absolute, once.
  EXPECT_EQ(a.call("POST", "/desktop/api/dev/folders", "{\"path\":\" " + other + "/ \"}").status, 200);
  EXPECT_EQ(a.call("POST", "/desktop/api/dev/folders", "{\"path\":\"" + other + "/x/..\"}").status, 200);
  EXPECT_EQ(r.store->Get().folders, (std::vector<std::string>{clone, other}));
  EXPECT_EQ(a.call("POST", "/desktop/api/dev/folders", R"({"path":"/no/such/folder"})").body,
            "{\"error\":{\"message\":\"/no/such/folder is not a folder on this computer.\"}}\n");
  EXPECT_EQ(a.call("POST", "/desktop/api/folders/remove", "{\"path\":\"" + other + "\"}").status, 200);
  EXPECT_EQ(r.store->Get().folders, std::vector<std::string>{clone});

  // The person cancels the folder dialog.
  net::HttpResponse picked = a.call("POST", "/desktop/api/folders/pick", "{}");
  EXPECT_EQ(picked.status, 200);
  EXPECT_TRUE(picked.body.starts_with(R"({"folder":"","cancelled":true,"state":{"desktop":true)"))
      << picked.body;
}

TEST(Clones, KeysMatchTheSpellingsOfOneAddress) {
  for (const char* url :
       {"https://github.com/ada/app", "https://github.com/ada/app.git", "git@github.com:ada/app.git",
        "ssh://git@GitHub.com/ada/App/", "http://user@github.com/ada/app"})
    EXPECT_EQ(CloneKey(url), "github.com/ada/app") << url;
  EXPECT_EQ(CloneKey("not-a-url"), "");
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

// A forwarder that notes what it is asked and keeps the dial it was given.
struct NotingForwarder : PortForwarder {
  explicit NotingForwarder(TunnelDial d) : dial(std::move(d)) {}
  Result<Forward> StartTarget(const Target& t, int wished) override {
    targets.push_back(t);
    return Forward{
        .thread_id = t.ThreadID, .port = t.Port, .local_port = wished, .url = "http://localhost:1"};
  }
  bool Stop(int) override { return false; }
  void StopAll() override { ++stopped; }
  std::vector<Forward> List() override { return {}; }
  TunnelDial dial;
  std::vector<Target> targets;
  int stopped = 0;
};

TEST(LocalApi, APortViewReachesTheForwarderAndItsTunnelCarriesTheWindowsSession) {
  Rig r;
  r.hub->SetThread("t/1", "Elsewhere", "machine-far");
  r.hub->SetThread("t2", "Here", rig::kMachine);
  NotingForwarder* fwd = nullptr;
  Api a(r, false, [&](CoreOptions&, CoreParts& p) {
    p.forwarder = [&fwd](TunnelDial d) {
      auto f = std::make_unique<NotingForwarder>(std::move(d));
      fwd = f.get();
      return f;
    };
  });
  for (const char* body :
       {R"({"thread_id":"t","port":0})", R"({"thread_id":"t","port":65536})", R"({"port":3000})"})
    EXPECT_EQ(a.call("POST", "/desktop/api/ports", body).body,
              "{\"error\":{\"message\":\"Say which session and which port.\"}}\n");
  EXPECT_EQ(a.call("POST", "/desktop/api/ports", R"({"thread_id":"t2","port":3000})").body,
            "{\"error\":{\"message\":\"The session could not be read: Sign in to Varnel first.\"}}\n");
  a.core->OnSession("s1");
  const int stops = fwd->stopped;
  EXPECT_EQ(a.call("POST", "/desktop/api/ports", R"({"thread_id":"t2","port":3000})").body,
            "{\"error\":{\"message\":\"This session runs on this computer: open localhost:3000.\"}}\n");
  net::HttpResponse ok = a.call("POST", "/desktop/api/ports", R"({"thread_id":"t/1","port":5173})");
  EXPECT_EQ(ok.status, 200);
  ASSERT_EQ(fwd->targets.size(), 1u);
  EXPECT_EQ(fwd->targets[0], (Target{.ThreadID = "t/1", .Port = 5173}));

  // The tunnel the forwarder asks for: the thread's live path, the port as
  // the target, and the window's session as the cookie.
  auto ws = fwd->dial(Context::Background(), fwd->targets[0]);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteBinary(Context::Background(), "ping"));
  EXPECT_EQ((*ws)->Read(Context::Background())->data, "ping");
  auto lives = r.hub->LiveCalls();
  ASSERT_EQ(lives.size(), 1u);
  EXPECT_EQ(lives[0].target, "/api/v1/threads/t%2F1/live?kind=port&target=5173");
  EXPECT_EQ(net::HeaderValue(lives[0].headers, "Cookie"), "varnel_session=s1");
  // A new window session ends every port view.
  a.core->OnSession("s2");
  EXPECT_EQ(fwd->stopped, stops + 1);
}

TEST(LocalApi, PortViewsAreListedAndClosedByLocalPort) {
  Rig r;
  r.hub->SetThread("t1", "Elsewhere", "machine-far");
  Api a(r);
  a.core->OnSession("s1");
  auto taken = std::move(*net::Listener::Listen("127.0.0.1:0"));
  const int busy = taken->Port();
  const std::string body = "{\"thread_id\":\"t1\",\"port\":" + std::to_string(busy) + "}";
  net::HttpResponse first = a.call("POST", "/desktop/api/ports", body);
  ASSERT_EQ(first.status, 200) << first.body;
  auto f = DecodeJson<Forward>(first.body);
  ASSERT_TRUE(f);
  EXPECT_NE(f->local_port, busy);  // taken here: another port
  EXPECT_EQ(f->url, "http://localhost:" + std::to_string(f->local_port));
  EXPECT_EQ(a.call("POST", "/desktop/api/ports", body).body, first.body);
  EXPECT_EQ(a.call("GET", "/desktop/api/ports").body,
            "[" + first.body.substr(0, first.body.size() - 1) + "]\n");
  EXPECT_EQ(a.call("DELETE", "/desktop/api/ports/abc").status, 404);
  EXPECT_EQ(a.call("DELETE", "/desktop/api/ports/" + std::to_string(f->local_port)).status, 204);
  EXPECT_EQ(a.call("GET", "/desktop/api/ports").body, "[]\n");
  EXPECT_EQ(a.call("DELETE", "/desktop/api/ports/" + std::to_string(f->local_port)).body,
            "{\"error\":{\"message\":\"That port is not forwarded.\"}}\n");
}

// Through the fake hub, whose thread tunnel reaches the far machine's end
// of the multiplexer: what is written to a port view reaches the session's
// server there, and its answer comes back, each way more than a stream's
// window; a tunnel the far end refuses leaves its reason as the problem.
TEST(LocalApi, APortViewCarriesBytesBothWaysToTheSessionsServer) {
  testing::LoopbackServer server(testing::Echo);  // the session's server on the far machine
  ScopedContext far(WithCancel(Context::Background()));
  std::atomic<bool> refuse{false};
  constexpr char kRefused[] = "Port 5174 is not a server started from this session's folders.";
  Rig r;
  r.hub->SetThread("t1", "Elsewhere", "machine-far");
  r.hub->OnThreadLive([&](const testing::FakeHub::WebCall&, std::unique_ptr<net::WebSocket> ws) {
    if (refuse) {
      ScopedContext c(WithTimeout(Context::Background(), seconds(5)));
      (void)ws->Close(c, 4404, kRefused);  // the refusal is what the test looks for
      return;
    }
    // It ends when the core closes the tunnel or the test ends.
    (void)portmux::Serve(far, std::move(ws), [&server](const Context& ctx) {
      return portmux::DialTCP(ctx, server.Addr(), seconds(5));
    });
  });
  Api a(r);
  a.core->OnSession("s1");
  auto open = [&](int port) {
    net::HttpResponse res =
        a.call("POST", "/desktop/api/ports", "{\"thread_id\":\"t1\",\"port\":" + std::to_string(port) + "}");
    EXPECT_EQ(res.status, 200) << res.body;
    return DecodeJson<Forward>(res.body).value_or(Forward{});
  };
  auto connect = [](const Forward& f) {
    auto c = net::Conn::Dial(Context::Background(), "127.0.0.1:" + std::to_string(f.local_port), seconds(5));
    EXPECT_TRUE(c);
    return c ? std::move(*c) : nullptr;
  };

  const Forward view = open(5173);
  std::unique_ptr<net::Conn> c = connect(view);
  ASSERT_TRUE(c);
  std::string sent;
  for (int i = 0; sent.size() < (600u << 10); ++i) sent += fmt::format("{:08}\n", i);
  ASSERT_TRUE(c->Write(Context::Background(), sent));
  ASSERT_TRUE(c->CloseWrite());
  const std::string back = testing::ReadAll(*c);
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent);
  EXPECT_EQ(server.Accepted(), 1);
  auto lives = r.hub->LiveCalls();
  ASSERT_EQ(lives.size(), 1u);
  EXPECT_EQ(lives[0].target, "/api/v1/threads/t1/live?kind=port&target=5173");
  EXPECT_EQ(net::HeaderValue(lives[0].headers, "Cookie"), "varnel_session=s1");

  refuse = true;
  const Forward refused = open(5174);
  std::unique_ptr<net::Conn> d = connect(refused);
  ASSERT_TRUE(d);
  EXPECT_EQ(testing::ReadAll(*d), "");  // closed by the forwarder
  std::vector<Forward> listed = DecodeJson<std::vector<Forward>>(a.call("GET", "/desktop/api/ports").body)
                                    .value_or(std::vector<Forward>{});
  ASSERT_EQ(listed.size(), 2u);
  for (const Forward& f : listed) EXPECT_EQ(f.problem, f.port == 5174 ? kRefused : "") << f.port;
  far.Cancel();
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

TEST(LocalApi, SigningInWithTheBrowserPutsTheHubsSessionIntoTheWindow) {
  Rig r;
  std::vector<std::string> opened;
  FakeClock clock;
  Api a(r, false, [&](CoreOptions& o, CoreParts& p) {
    o.hooks.open_browser = [&opened](const std::string& page) {
      opened.push_back(page);
      return OkStatus();
    };
    p.clock = &clock;
  });
  auto start = [&]() {
    EXPECT_EQ(a.call("POST", "/desktop/api/sign-in").body, "{\"opened\":true}\n");
    const std::string page = opened.back();
    EXPECT_TRUE(page.starts_with(r.hub->URL() + "/sign-in/desktop?challenge=")) << page;
    const std::string q = page.substr(page.find('?') + 1);
    EXPECT_NE(q.find("&name=Studio+Mac&redirect_port=" + std::to_string(a.core->Window().Port()) + "&state="),
              std::string::npos)
        << q;
    return std::pair{proxy::QueryValue(q, "challenge"), proxy::QueryValue(q, "state")};
  };
  // The browser comes back to the window origin, without the secret.
  auto back = [&](const std::string& query) {
    auto res = a.http.Do(Context::Background(), {.url = a.core->Origin() + "/desktop/signed-in?" + query});
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    return net::HeaderValue(res->headers, "Location");
  };
  const std::string done = r.hub->URL() + "/sign-in/desktop/done";

  auto [first_challenge, first_state] = start();
  auto [challenge, state] = start();  // a second start replaces the first
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_EQ(back("state=" + first_state + "&code=c1"), done + "?error=state");
  r.hub->AddChallengeCode("c1", challenge, "browser-session");
  EXPECT_EQ(back("state=" + state + "&code=c1"), done);
  {
    std::lock_guard lock(r.shell->mu);
    ASSERT_FALSE(r.shell->shown.empty());
    const std::string link = r.shell->shown.back();
    // The start link puts the session into the window.
    auto res = a.http.Do(Context::Background(), {.url = link});
    ASSERT_TRUE(res);
    bool session_set = false;
    for (const auto& [k, v] : res->headers)
      session_set = session_set || (net::HeaderNameEqual(k, "Set-Cookie") &&
                                    v.starts_with("varnel_session=browser-session;"));
    EXPECT_TRUE(session_set);
  }
  EXPECT_EQ(back("state=" + state + "&code=c1"), done + "?error=expired");  // once only

  auto [c3, s3] = start();
  clock.Advance(minutes(31));
  EXPECT_EQ(back("state=" + s3 + "&code=c3"), done + "?error=expired");
  auto [c4, s4] = start();
  EXPECT_EQ(back("state=" + s4), done + "?error=failed");
  EXPECT_EQ(
      a.http.Do(Context::Background(), {.method = "POST", .url = a.core->Origin() + "/desktop/signed-in"})
          ->status,
      405);
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

TEST(LocalApi, SwitchingToAnAccountOfAnotherHubMovesTheWindowAndKeepsTheFirst) {
  Rig r;
  auto other = testing::FakeHub::Start({.machine_id = "machine-b"});
  const std::string own_b = OwnLabel(other->URL(), "user-b");
  ASSERT_TRUE(r.store->Update([&](settings::Settings& s) {
    // As the hub knows her, so the window's session changes nothing here.
    s.name = "Ada";
    s.email = "ada@example.com";
    s.accounts = {{.hub_url = other->URL(),
                   .user_id = "user-b",
                   .name = "Bea",
                   .machine_id = "machine-b",
                   .folders = {"/b"},
                   .own = own_b},
                  {.hub_url = r.hub->URL(), .user_id = "user-c", .name = "Cy", .machine_id = "machine-c"}};
  }));
  r.keyring->Put(rig::kService, "machine-b", "machine-token");
  r.keyring->Put(rig::kService, "window-machine-b", "bea-session");
  Api a(r);
  a.core->OnSession("s1");
  EXPECT_EQ(
      a.call("GET", "/desktop/api/accounts").body,
      R"({"accounts":[{"hub":")" + r.hub->URL() +
          R"(","user_id":"user-1","name":"Ada","email":"ada@example.com","machine_name":"Studio Mac","active":true},)"
          R"({"hub":")" +
          r.hub->URL() +
          R"(","user_id":"user-c","name":"Cy","email":"","machine_name":"","active":false}],"working":0})"
          "\n");
  auto sw = [&](const std::string& hub, const std::string& user) {
    return a.call("POST", "/desktop/api/accounts/switch",
                  EncodeJson(std::map<std::string, std::string>{{"hub", hub}, {"user_id", user}}));
  };
  EXPECT_EQ(sw(other->URL(), "nobody").status, 404);
  EXPECT_EQ(sw(r.hub->URL(), "user-c").body,
            "{\"error\":{\"message\":\"This account is on the same hub: switch from its menu.\"}}\n");

  net::HttpResponse moved = sw(other->URL(), "user-b");
  ASSERT_EQ(moved.status, 200) << moved.body;
  const std::string link = DecodeJson<std::map<std::string, std::string>>(moved.body)->at("url");
  EXPECT_TRUE(link.starts_with(a.core->Origin() + "/desktop/start?key="));
  settings::Settings s = r.store->Get();
  EXPECT_EQ(s.hub_url, other->URL());
  EXPECT_EQ(s.machine_id, "machine-b");
  EXPECT_EQ(s.folders, std::vector<std::string>{"/b"});
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.accounts.back().machine_id, rig::kMachine);  // the first one, kept
  // The window follows the start link to the other hub, with Bea's session.
  auto res = a.http.Do(Context::Background(), {.url = link});
  ASSERT_TRUE(res);
  EXPECT_EQ(a.core->Window().GetTarget()->Origin(), other->URL());
  EXPECT_TRUE(other->WaitConnections(1));  // Bea's runner, with her token

  // Back again: the first account's machine and token, no new registration.
  net::HttpResponse back = sw(r.hub->URL(), "user-1");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(r.store->Get().machine_id, rig::kMachine);
  EXPECT_EQ(r.hub->ApiCount("POST", "/api/v1/machines"), 0);
  EXPECT_TRUE(r.hub->WaitConnections(2));
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

// A downloader whose every install waits until the test lets it end.
struct HeldRenderer : FastRenderer {
  bool Supported() override { return true; }
  Status Install(const Context& ctx, const std::string& folder,
                 const std::function<void(int64_t, int64_t)>& progress) override {
    int mine;
    {
      std::unique_lock lock(mu);
      mine = ++started;
      cv.notify_all();
    }
    progress(5, 0);  // no total yet: nothing changes
    progress(1, 4);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return outcome.contains(mine); });
    // A download switched off meanwhile writes nothing, as the real one.
    if (ctx.Done()) return Fail(Error("cancelled"));
    if (!outcome[mine].empty()) return Fail(Error(outcome[mine]));
    std::filesystem::create_directories(folder);
    testing::WriteFile(folder + "/riradur", "bin");
    return OkStatus();
  }
  void finish(int n, std::string err) {
    std::lock_guard lock(mu);
    outcome[n] = std::move(err);
    cv.notify_all();
  }
  bool waitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return started >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::map<int, std::string> outcome;  // "" succeeds
};

TEST(LocalApi, FastShotsDownloadOnceAndOnlyTheCurrentDownloadCounts) {
  Rig r;
  HeldRenderer* held = nullptr;
  Api a(r, false, [&](CoreOptions&, CoreParts& p) {
    auto h = std::make_unique<HeldRenderer>();
    held = h.get();
    p.renderer = std::move(h);
  });
  auto fast = [&] {
    const std::string body = a.call("GET", "/desktop/api/state").body;
    return body.substr(body.find("\"fast_shots\":") + 13);
  };
  EXPECT_EQ(fast(), "{\"on\":false,\"status\":\"off\",\"percent\":0,\"supported\":true}}\n");
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":true})").status, 200);
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":true})").status, 200);
  ASSERT_TRUE(held->waitStarted(1));
  EXPECT_TRUE(testing::WaitUntil([&] { return fast().find("\"percent\":25") != std::string::npos; }))
      << fast();
  EXPECT_NE(fast().find("\"status\":\"downloading\""), std::string::npos);

  // Off and on again: the first download's late success changes nothing.
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":false})").status, 200);
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":true})").status, 200);
  ASSERT_TRUE(held->waitStarted(2));
  held->finish(1, "");
  held->finish(2, "the download broke");
  EXPECT_TRUE(testing::WaitUntil([&] {
    return fast() ==
           "{\"on\":false,\"status\":\"failed\",\"percent\":0,\"error\":\"the download broke\",\"supported\":true}}\n";
  })) << fast();
  EXPECT_EQ(held->started, 2);

  // On again clears the error; this time it arrives.
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":true})").status, 200);
  ASSERT_TRUE(held->waitStarted(3));
  held->finish(3, "");
  EXPECT_TRUE(testing::WaitUntil([&] { return fast().find("\"status\":\"ready\"") != std::string::npos; }))
      << fast();
  EXPECT_TRUE(r.store->Get().fast_shots);
  // Removed behind the app's back.
  std::filesystem::remove_all(r.dir + "/renderer");
  EXPECT_NE(fast().find("Riradur is not on this computer any more."), std::string::npos);
  EXPECT_EQ(a.call("POST", "/desktop/api/fast-shots", R"({"on":false})").status, 200);
  EXPECT_EQ(fast(), "{\"on\":false,\"status\":\"off\",\"percent\":0,\"supported\":true}}\n");
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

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
