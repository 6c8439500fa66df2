// The remote-desktop routes as the window reaches them: the app's routes
// hook on a loopback server, the questions answered by a fake shell over
// the real shell link, the test picture source.
#include "desktop/remote_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "desktop/window_routes_test.h"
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

using routes::Answer;
using routes::plainError;

struct Rig : routes::WindowRig {
  Rig() : WindowRig(testing::MakeTempDir("remote") + "/profile") {
    openApp();
    serve();
  }
};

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
