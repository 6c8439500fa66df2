// The remote-desktop routes as the window reaches them: the app's routes
// hook on a loopback server, the questions answered by a fake shell over
// the real shell link, the test picture source.
#include "desktop/remote_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "desktop/app.h"
#include "desktop/hooks.h"
#include "desktop/remote_desktop.h"
#include "internal/net/http.h"
#include "testing/fakeshell/fakeshell.h"
#include "testing/support.h"

namespace varnel::desktop {
namespace {

using testing::FakeShell;
using ::testing::HasSubstr;
using testing::ShellMessage;

constexpr char kRoute[] = "/desktop/api/remote-desktop";
constexpr char kOff[] =
    R"({"supported":true,"on":false,"control":false,"platform":"test","viewers":[],"kept":false,"pending":false})";

struct Answer {
  int status = 0;
  std::string body;
};

struct Rig {
  std::string dir = testing::MakeTempDir("remote") + "/profile";
  FakeClock clock;
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<App> app;
  RemoteDesktop* remote = nullptr;
  std::unique_ptr<net::HttpServer> server;
  std::unique_ptr<FakeShell> shell;

  Rig() {
    profile::Profile p{.name = "test", .dir = dir, .title = "Varnel"};
    app = std::make_unique<App>(p, *settings::Store::Open(dir), log, "");
    EXPECT_TRUE(app->settings->Update([](settings::Settings& s) {
      s.hub_url = "https://hub.example:8443/";
      s.machine_id = "m1";
      s.user_id = "u1";
      s.machine_name = "Ann's Mac";
    }));
    app->link = std::make_unique<shelllink::Server>(app->LinkOptions("dev"));
    EXPECT_TRUE(app->link->Start());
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
    app->screen = std::move(rd);
    net::Router router;
    MakeHooks(*app).routes(router);
    auto s = net::HttpServer::Listen("127.0.0.1", 0, std::move(router));
    EXPECT_TRUE(s);
    server = std::move(*s);
  }
  ~Rig() {
    if (shell) shell->Close();
    server.reset();
  }
  void attach() {
    auto s = FakeShell::AttachWelcomed(dir, [this] { return app->link->Attached(); });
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
  // The next question the window gets, answered with `yes` (no answer when
  // empty).
  ShellMessage question() {
    auto m = shell->WaitFor("confirm_screen");
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : ShellMessage{};
  }
  void reply(const ShellMessage& q, bool yes) {
    ASSERT_TRUE(shell->Send({.id = q.id,
                             .kind = q.kind,
                             .data = RawJson{yes ? R"({"confirmed":true})" : R"({"confirmed":false})"}}));
  }
};

std::string plainError(std::string_view message) {
  return std::string(R"({"error":{"message":")") + std::string(message) + "\"}}";
}

TEST(RemoteRoutes, BodiesAreJsonWithinTheirLimit) {
  Rig r;
  const std::string big = R"({"id":")" + std::string(4100, 'x') + "\"}";
  struct Case {
    std::string path, body, type;
    int status;
    std::string answer;
  } cases[] = {
      {"/end", R"({"id":"v1"})", "text/plain", 400, plainError(api::kNotJson)},
      {"/end", R"({"id":)", "application/json; charset=utf-8", 400, plainError(api::kUnreadable)},
      {"/end", big, "application/json", 400, plainError(api::kUnreadable)},
      {"", R"({"on":"yes"})", "application/json", 400, plainError(api::kUnreadable)},
      {"", "", "", 400, plainError(api::kNotJson)},
      // Every viewer ends with an empty id; keys it does not know are ignored.
      {"/end", R"({"other":1})", "Application/JSON; charset=utf-8", 200, kOff},
      // An absent `on` is off.
      {"", "{}", "application/json", 200, kOff},
  };
  for (const Case& c : cases) {
    Answer a = r.call("POST", kRoute + c.path, c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.substr(0, 20);
    EXPECT_EQ(a.body, c.answer) << c.path << " " << c.body.substr(0, 20);
  }
  // grants=1 fills nothing with a test source.
  for (const char* query : {"", "?grants=1", "?grants=0&grants=1"}) {
    Answer a = r.call("GET", std::string(kRoute) + query, "", "");
    EXPECT_EQ(a.status, 200) << query;
    EXPECT_EQ(a.body, kOff) << query;
  }
  EXPECT_TRUE(r.log->Has("desktop: remote desktop switched off"));
}

TEST(RemoteRoutes, SwitchOnAsksOnceAndANoRefusesEveryQuestionFor30s) {
  Rig r;
  r.attach();
  // Without a yes the switch stays off; a second question waits for none.
  Answer first;
  std::thread asking([&] { first = r.call("POST", kRoute, R"({"on":true})"); });
  ShellMessage q = r.question();
  EXPECT_EQ(q.data.text, R"({"action":"on","hub":"hub.example:8443","machine":"Ann's Mac"})");
  Answer again = r.call("POST", kRoute, R"({"on":true})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, plainError("Varnel is already asking about this in its window."));
  Answer perms = r.call("POST", std::string(kRoute) + "/permissions", "", "");
  EXPECT_EQ(perms.status, 409);
  r.reply(q, false);
  asking.join();
  EXPECT_EQ(first.status, 403);
  EXPECT_EQ(first.body, plainError("Not turned on: it was not allowed in Varnel's window on this computer."));
  EXPECT_FALSE(r.remote->switchOf().On());

  // For 30 s every question, of any action, is refused without asking.
  r.clock.Advance(seconds(29));
  EXPECT_EQ(r.call("POST", kRoute, R"({"on":true})").status, 403);
  EXPECT_EQ(r.remote->confirmations()
                .confirmedQ(Context::Background(), "devices_offer", std::nullopt)
                .error()
                .message(),
            std::string(kNotAllowed));
  r.clock.Advance(seconds(2));
  std::thread yes([&] { first = r.call("POST", kRoute, R"({"on":true})"); });
  // The next message the window gets is this question: none came between.
  auto m = r.shell->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "confirm_screen");
  r.reply(*m, true);
  yes.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_THAT(first.body, HasSubstr(R"("on":true)"));
  EXPECT_TRUE(r.remote->switchOf().On());
  EXPECT_TRUE(r.log->Has("desktop: remote desktop switched"));

  // Off needs no question.
  Answer off = r.call("POST", kRoute, R"({"on":false})");
  EXPECT_EQ(off.body, kOff);
  EXPECT_FALSE(r.remote->switchOf().On());
}

TEST(RemoteRoutes, AnAccountShownWhileAskingRefuses) {
  Rig r;
  r.attach();
  Answer got;
  std::thread asking([&] { got = r.call("POST", kRoute, R"({"on":true})"); });
  ShellMessage q = r.question();
  ASSERT_TRUE(r.app->settings->Update([](settings::Settings& s) { s.user_id = "u2"; }));
  r.reply(q, true);
  asking.join();
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(
      got.body,
      std::string(kOff).substr(0, std::string(kOff).size() - 1) +
          R"(,"error":{"message":"Not turned on: another Varnel account was shown while Varnel asked. Ask again."}})");
  EXPECT_FALSE(r.remote->switchOf().On());
}

TEST(RemoteRoutes, AQuestionEndsWithoutAWindowOrWhenTheWindowDropsIt) {
  Rig r;
  Answer none = r.call("POST", kRoute, R"({"on":true})");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body,
            plainError("Varnel's window could not ask: the Varnel window is not open on this computer"));

  r.attach();
  // The window gives up on its request: the question ends with it, and the
  // next one is asked.
  Answer dropped = r.call("POST", kRoute, R"({"on":true})", "application/json", milliseconds(500));
  EXPECT_EQ(dropped.status, 0);
  r.question();
  ASSERT_TRUE(testing::WaitUntil([&] { return !r.remote->confirmations().asking(); }));
  Answer got;
  std::thread asking([&] { got = r.call("POST", std::string(kRoute) + "/permissions", "", ""); });
  ShellMessage q;
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto m = r.shell->Next();
    if (m && m->kind == "confirm_screen") q = *m;
    return !q.id.empty();
  }));
  EXPECT_EQ(q.data.text, R"({"action":"permissions","hub":"hub.example:8443","machine":"Ann's Mac"})");
  r.reply(q, true);
  asking.join();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, kOff);
}

}  // namespace
}  // namespace varnel::desktop
