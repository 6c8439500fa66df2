// The local API's sign-in through the browser and the switch between
// accounts of different hubs.
#include <gtest/gtest.h>

#include <map>

#include "desktop/local_api_test.h"

namespace varnel::desktop {
namespace {

using apitest::Api;
using rig::Rig;

// Drives the local API against fake hubs, a fake shell and a fake keyring, once through a browser
// sign-in and once through a switch between hubs. In the first test, start asks for a sign-in and
// reads challenge and state from the opened page, and back plays the browser's return and gives
// the redirect's address. In the second, the switch answers with a start link, which the test must
// request itself before the window points at the other hub. The steps build on each other, so
// their order matters.
TEST(LocalApi, SigningInWithTheBrowserPutsTheHubsSessionIntoTheWindow) {
  Rig r;
  std::vector<std::string> opened;
  // The clock and the list above are declared before the Api that refers to them, so they are
  // destroyed after it.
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
    // The page gets the window's own port, because the browser has to find its way back to this
    // origin. The space in "Studio Mac" travels as a plus sign.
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
  // The replaced state is refused, yet this does not use up the newer sign-in, which succeeds two
  // lines on.
  EXPECT_EQ(back("state=" + first_state + "&code=c1"), done + "?error=state");
  // The fake hub ties the code to the second challenge, so it must be added before the browser
  // comes back with it.
  r.hub->AddChallengeCode("c1", challenge, "browser-session");
  EXPECT_EQ(back("state=" + state + "&code=c1"), done);
  {
    // The shell's list is read under its mutex; the lock ends with this block, before the next
    // return from the browser.
    std::lock_guard lock(r.shell->mu);
    ASSERT_FALSE(r.shell->shown.empty());
    const std::string link = r.shell->shown.back();
    // The start link puts the session into the window.
    auto res = a.http.Do(Context::Background(), {.url = link});
    ASSERT_TRUE(res);
    bool session_set = false;
    // All headers are searched, since an answer may carry more than one Set-Cookie.
    for (const auto& [k, v] : res->headers)
      session_set = session_set || (net::HeaderNameEqual(k, "Set-Cookie") &&
                                    v.starts_with("varnel_session=browser-session;"));
    EXPECT_TRUE(session_set);
  }
  EXPECT_EQ(back("state=" + state + "&code=c1"), done + "?error=expired");  // once only

  auto [c3, s3] = start();
  // Moves the fake clock 31 minutes on without waiting; by then the sign-in just started must
  // count as expired.
  clock.Advance(minutes(31));
  EXPECT_EQ(back("state=" + s3 + "&code=c3"), done + "?error=expired");
  auto [c4, s4] = start();
  // The state is fresh and right but the code is missing, which gives "failed" and not "state" or
  // "expired".
  EXPECT_EQ(back("state=" + s4), done + "?error=failed");
  EXPECT_EQ(
      a.http.Do(Context::Background(), {.method = "POST", .url = a.core->Origin() + "/desktop/signed-in"})
          ->status,
      405);
  // A fixed input with its expected result pins Challenge itself, so a change in how it computes
  // shows up here directly.
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace varnel::desktop

namespace varnel::desktop {
namespace {

// Starts as Ada on the first hub with two more saved accounts: Bea on the other hub and Cy on the
// same one.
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
  // Bea's machine token is stored under her machine id and her window session under the same id
  // with "window-" in front. Both are in place before the core is built, so the switch can find
  // them.
  r.keyring->Put(rig::kService, "machine-b", "machine-token");
  r.keyring->Put(rig::kService, "window-machine-b", "bea-session");
  Api a(r);
  a.core->OnSession("s1");
  // The active account comes first, then Cy. Bea is saved in the settings but does not appear in
  // the expected list.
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
  // Cy is a known account, but this route only moves between hubs, so the switch is refused with a
  // hint.
  EXPECT_EQ(sw(r.hub->URL(), "user-c").body,
            "{\"error\":{\"message\":\"This account is on the same hub: switch from its menu.\"}}\n");

  net::HttpResponse moved = sw(other->URL(), "user-b");
  ASSERT_EQ(moved.status, 200) << moved.body;
  const std::string link = DecodeJson<std::map<std::string, std::string>>(moved.body)->at("url");
  EXPECT_TRUE(link.starts_with(a.core->Origin() + "/desktop/start?key="));
  settings::Settings s = r.store->Get();
  EXPECT_EQ(s.hub_url, other->URL());
  EXPECT_EQ(s.machine_id, "machine-b");
  // The folder comes from Bea's saved account: folders belong to an account and change with it.
  EXPECT_EQ(s.folders, std::vector<std::string>{"/b"});
  // Still two, as before the switch: Ada's account has been added at the back, so one of the
  // earlier two has left the list.
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.accounts.back().machine_id, rig::kMachine);  // the first one, kept
  // The window follows the start link to the other hub, with Bea's session.
  auto res = a.http.Do(Context::Background(), {.url = link});
  ASSERT_TRUE(res);
  // Checked only after the link was requested, since that request is what moves the window.
  EXPECT_EQ(a.core->Window().GetTarget()->Origin(), other->URL());
  EXPECT_TRUE(other->WaitConnections(1));  // Bea's runner, with her token

  // Back again: the first account's machine and token, no new registration.
  net::HttpResponse back = sw(r.hub->URL(), "user-1");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(r.store->Get().machine_id, rig::kMachine);
  // No call to register a machine reached the first hub, so Ada's saved machine was used again.
  EXPECT_EQ(r.hub->ApiCount("POST", "/api/v1/machines"), 0);
  // The first hub now counts two connections in all, the one from before the switch and the one
  // after the return.
  EXPECT_TRUE(r.hub->WaitConnections(2));
}

}  // namespace
}  // namespace varnel::desktop
