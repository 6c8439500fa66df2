// What the tests of the window's local routes share: the app over a
// profile folder whose settings name a paired computer, its shell link
// listening, the remote desktop on the test picture source, and the app's
// routes hook on a loopback server; the window's questions come to a fake
// shell over the real link.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "desktop/app.h"
#include "desktop/hooks.h"
#include "desktop/remote_desktop.h"
#include "internal/net/http.h"
#include "internal/net/server.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop::routes {

struct Answer {
  int status = 0;
  std::string body;
};

// The body of a refusal with `message`.
inline std::string plainError(std::string_view message) {
  return std::string(R"({"error":{"message":")") + std::string(message) + "\"}}";
}

struct WindowRig {
  explicit WindowRig(std::string folder) : dir(std::move(folder)) {}
  ~WindowRig() { stop(); }
  WindowRig(const WindowRig&) = delete;
  WindowRig& operator=(const WindowRig&) = delete;

  // The app and its shell link; `before` runs once the settings are
  // written and before the link starts.
  void openApp(const std::function<void()>& before = {}) {
    profile::Profile p{.name = "test", .dir = dir, .title = "Varnel"};
    app = std::make_unique<App>(p, *settings::Store::Open(dir), log, "");
    EXPECT_TRUE(app->settings->Update([](settings::Settings& s) {
      s.hub_url = "https://hub.example:8443/";
      s.machine_id = "m1";
      s.user_id = "u1";
      s.machine_name = "Ann's Mac";
    }));
    if (before) before();
    app->link = std::make_unique<shelllink::Server>(app->LinkOptions("dev"));
    EXPECT_TRUE(app->link->Start());
  }
  // The remote desktop on the test source, handed to `wire` before the app
  // takes it, then the routes on a loopback server.
  void serve(const std::function<void(RemoteDesktop&)>& wire = {}) {
    auto rd = std::make_unique<RemoteDesktop>(
        RemoteDesktopOptions{.settings = app->settings,
                             .link = app->link,
                             .log = log,
                             .profile_dir = dir,
                             .dev_profile = true,
                             .clock = &clock,
                             .getenv = [](const std::string& name) -> std::string {
                               return name == "VARNEL_SCREEN_SOURCE" ? "synthetic" : "";
                             }});
    remote = rd.get();
    if (wire) wire(*rd);
    app->screen = std::move(rd);
    net::Router router;
    MakeHooks(*app).routes(router);
    auto s = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
    EXPECT_TRUE(s);
    if (s) server = std::move(*s);
  }
  // The window and the routes go; a rig whose routes reach its own
  // members calls it first thing in its destructor.
  void stop() {
    if (shell) shell->Close();
    server.reset();
  }
  // The window's shell, attached and welcomed.
  void attach() {
    auto s = testing::FakeShell::AttachWelcomed(dir, [this] { return app->link->Attached(); });
    ASSERT_TRUE(s) << s.error().message();
    shell = std::move(*s);
  }
  Answer call(const std::string& method, const std::string& path, std::string body = "",
              std::string type = "application/json", Duration limit = seconds(30)) {
    net::HttpClient client({.timeout = limit});
    net::Headers h;
    if (!type.empty()) h.emplace_back("Content-Type", type);
    auto r = client.Do(
        Context::Background(),
        {.method = method, .url = "http://" + server->Addr() + path, .headers = h, .body = std::move(body)});
    if (!r) return {0, r.error().message()};
    std::string text = r->body;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return {r->status, text};
  }
  // The next question the window gets.
  testing::ShellMessage question() {
    auto m = shell->WaitFor("confirm_screen");
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : testing::ShellMessage{};
  }
  void reply(const testing::ShellMessage& q, bool yes) {
    ASSERT_TRUE(shell->Send({.id = q.id,
                             .kind = q.kind,
                             .data = RawJson{yes ? R"({"confirmed":true})" : R"({"confirmed":false})"}}));
  }

  std::string dir;
  FakeClock clock;
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<App> app;
  RemoteDesktop* remote = nullptr;  // the app's, once served
  std::unique_ptr<net::HttpServer> server;
  std::unique_ptr<testing::FakeShell> shell;
};

}  // namespace varnel::desktop::routes
