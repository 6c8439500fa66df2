/*
 * Runs the real proxy on a loopback port between an HTTP client and a fake hub, and checks what
 * each of the two sees. The tests with a server share one rig, which sends requests with or
 * without the window's secret cookie and records the callbacks the proxy makes. What reached the
 * hub is read back from the hub's own list of calls, so the indexes into that list depend on the
 * order of requests within a test. Failures of the hub are played by a refused address, by a
 * listener that hangs up and by a process out of descriptors. The marking of pages is also tested
 * alone, as a plain function on strings.
 */
#include "desktop/internal/proxy/proxy.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/net/http.h"
#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "testing/fakehub/fakehub.h"
#include "testing/no_descriptors.h"
#include "testing/raw_peer.h"
#include "testing/support.h"

namespace varnel::desktop::proxy {
namespace {

using testing::FakeHub;

// One proxy with its fake hub, local API and client, built anew by each test that needs a server,
// so sessions, links and start keys do not carry over from one test to the next.
struct Rig {
  // Without with_hub the fake hub still runs but the proxy has no target, so a test can look at
  // the starting state or set an address of its own.
  explicit Rig(bool with_hub = true) {
    hub = FakeHub::Start();
    auto router = std::make_shared<net::Router>();
    router->Handle("GET", "/desktop/api/state", [](const net::ServerRequest&) {
      return net::ServerResponse{.headers = {{"Content-Type", "application/json"}}, .body = "{}\n"};
    });
    // Answers with the size of the body it was given, which lets a test see from outside how much
    // of a request the proxy passed on.
    router->Handle("POST", "/desktop/api/settings", [](const net::ServerRequest& req) {
      return net::ServerResponse{.body = std::to_string(req.body.size())};
    });
    // The local API's handlers set no Cache-Control and the sign-in handler gives a bare 302, so
    // other headers the tests find on these answers were added on the way out.
    p = std::make_unique<Proxy>(Options{
        .Desktop = router,
        .SignedIn = [](const net::ServerRequest&) { return net::ServerResponse{.status = 302}; },
        .OnSession =
            [this](const std::string& s) {
              std::lock_guard lock(mu);
              sessions.push_back(s);
            },
        .OnLinkRequested = [this] { ++links; },
        .Classes = "desktop mac backdrop",
        .Log = log,
        .clock = &clock,
    });
    // Port 0 takes any free port, so rigs do not collide with each other or with a running app. A
    // constructor cannot use ASSERT, which returns from its function, so a failure here is
    // recorded and the test goes on.
    EXPECT_TRUE(p->Listen(0));
    if (with_hub) {
      EXPECT_TRUE(p->SetTarget(hub->URL()));
    }
  }

  // A request of the window: with the secret cookie and any others.
  Result<net::HttpResponse> window(const std::string& method, const std::string& path, net::Headers h = {},
                                   std::string cookies = "", std::string body = "") {
    // The secret and the other cookies go into a single Cookie field, as a browser sends them. A
    // caller should pass cookies through this parameter: a Cookie header in `h` would become a
    // second field.
    std::string c = std::string(kSecretCookie) + "=" + p->Secret();
    if (!cookies.empty()) c += "; " + cookies;
    h.emplace_back("Cookie", c);
    return other(method, path, std::move(h), std::move(body));
  }
  // A request of any other program: the same path to the proxy, but no secret is added. Redirects
  // come back as they are and are not followed, which is why tests can check a 302 and its
  // Location.
  Result<net::HttpResponse> other(const std::string& method, const std::string& path, net::Headers h = {},
                                  std::string body = "") {
    return http.Do(
        Context::Background(),
        {.method = method, .url = p->Origin() + path, .headers = std::move(h), .body = std::move(body)});
  }
  // Returns a copy made under the lock, since OnSession may append while the test is looking.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return sessions;
  }
  // Collects all Set-Cookie fields in the order they were sent. A cookie takes a field of its own,
  // so looking up a single header value would not show them all.
  std::vector<std::string> setCookies(const net::HttpResponse& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r.headers)
      if (net::HeaderNameEqual(k, "Set-Cookie")) out.push_back(v);
    return out;
  }

  // Declared before the proxy, which keeps its address: members are destroyed in reverse order, so
  // the clock outlives the proxy. Time for start links moves when a test advances it.
  FakeClock clock;
  std::shared_ptr<Logger> log = Logger::Memory();
  std::unique_ptr<FakeHub> hub;
  std::unique_ptr<Proxy> p;
  // The limit has to stay above the 20 MiB page that one test loads through the proxy.
  net::HttpClient http{net::HttpClientOptions{.max_body = 64 << 20}};
  // Guards `sessions`; `links` is atomic and needs no lock.
  std::mutex mu;
  std::vector<std::string> sessions;
  std::atomic<int> links{0};
};

TEST(Proxy, OnlyTheWindowReachesItsOwnPagesAndTheHostMustBeTheOrigins) {
  Rig r;
  const std::string origin = r.p->Origin();
  // The JSON form of kOnlyTheWindow, compared byte for byte with its closing line feed. Changing
  // that constant means changing this text too.
  const std::string forbidden =
      R"({"error":{"code":"forbidden","message":"This is only for the Varnel app's own window."}})"
      "\n";
  struct Case {
    std::string name, method, path;
    bool secret;
    net::Headers headers;
    int status;
  };
  // The secret is needed but not enough: a cross-site fetch or a write with a foreign Origin is
  // refused even with it, while a write that names no Origin passes. The sign-in return is open to
  // all, but on its exact path, so a trailing slash brings the refusal back. The wrong host case
  // reaches the same listener with the secret, so the name in Host alone earns it the 421.
  const std::vector<Case> cases = {
      {"no secret", "GET", "/desktop/api/state", false, {}, 403},
      {"the secret", "GET", "/desktop/api/state", true, {}, 200},
      {"same origin", "GET", "/desktop/api/state", true, {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"typed by hand", "GET", "/desktop/api/state", true, {{"Sec-Fetch-Site", "none"}}, 200},
      {"another site", "GET", "/desktop/api/state", true, {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a write from elsewhere",
       "POST",
       "/desktop/api/settings",
       true,
       {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", "application/json"}},
       403},
      {"a write of its own", "POST", "/desktop/api/settings", true, {{"Origin", origin}}, 200},
      {"a write without origin", "POST", "/desktop/api/settings", true, {}, 200},
      {"the sign-in return", "GET", "/desktop/signed-in", false, {}, 302},
      {"no sign-in return below it", "GET", "/desktop/signed-in/", false, {}, 403},
      {"a longer start path", "GET", "/desktop/startx", false, {}, 403},
      {"the wrong host",
       "GET",
       "/desktop/api/state",
       true,
       {{"Host", "localhost:" + std::to_string(r.p->Port())}},
       421},
  };
  for (const Case& c : cases) {
    auto res = c.secret ? r.window(c.method, c.path, c.headers) : r.other(c.method, c.path, c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(res->body, forbidden) << c.name;
    } else if (c.status == 421) {
      // The refusal of a wrong host is plain text, unlike the JSON of the 403.
      EXPECT_EQ(res->body, "This address is only for the Varnel app's window.\n");
    } else if (c.status == 200 && c.path.starts_with("/desktop/api")) {
      EXPECT_EQ(net::HeaderValue(res->headers, "Cache-Control"), "no-store") << c.name;
    }
  }
  // The sign-in return gets its own headers.
  auto back = r.other("GET", "/desktop/signed-in");
  EXPECT_EQ(net::HeaderValue(back->headers, "Referrer-Policy"), "no-referrer");

  // The local API's body limit: a 70,000-byte body reaches it cut to one
  // byte past 64 KiB.
  auto big = r.window("POST", "/desktop/api/settings", {}, "", std::string(70000, 'x'));
  ASSERT_TRUE(big);
  // 64 KiB is 65,536 bytes, so the handler sees 65,537 of the 70,000. The extra byte lets a
  // handler tell a body over the limit from one that just fits.
  EXPECT_EQ(big->body, std::to_string(kDesktopBody + 1));
}

TEST(Proxy, BeforeAHubIsKnownEverythingElseIsStarting) {
  Rig r(/*with_hub=*/false);
  auto res = r.window("GET", "/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body,
            R"({"error":{"code":"starting","message":"Varnel is starting. Try again in a moment."}})"
            "\n");
  // A refused address is reported and leaves the target as it was, here none.
  EXPECT_EQ(ErrText(r.p->SetTarget("ftp://hub.example.com")),
            "proxy: \"ftp://hub.example.com\" is not a hub address");
  EXPECT_FALSE(r.p->GetTarget());
  // Only scheme, host and port are kept: the scheme is lowered, and the user, path and query are
  // dropped.
  ASSERT_TRUE(r.p->SetTarget("HTTPS://user@hub.example.com:8443/path?q"));
  EXPECT_EQ(r.p->GetTarget()->Origin(), "https://hub.example.com:8443");
}

TEST(Proxy, AStartLinkWorksOnceAndOnlyWithinAMinute) {
  Rig r;
  // The link is a full URL, and `other` puts the origin in front by itself, so the origin is cut
  // off here. The links are opened without the secret because handing it out is their job.
  const std::string link = r.p->StartURL("/settings?x=1");
  const std::string path = link.substr(r.p->Origin().size());
  auto first = r.other("GET", path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(net::HeaderValue(first->headers, "Location"), "/settings?x=1");
  EXPECT_EQ(net::HeaderValue(first->headers, "Cache-Control"), "no-store");
  EXPECT_EQ(r.setCookies(*first), std::vector<std::string>{"varnel_desktop=" + r.p->Secret() +
                                                           "; Path=/; HttpOnly; SameSite=Strict"});
  // The first use spent the key, so the same link is now refused although no time has passed on
  // the fake clock.
  auto again = r.other("GET", path);
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(again->body, "This link has been used. Open Varnel from its icon.\n");

  // This link was never opened, so at 61 seconds its age is the one reason to refuse it.
  const std::string late = r.p->StartURL("/");
  r.clock.Advance(seconds(61));
  EXPECT_EQ(r.other("GET", late.substr(r.p->Origin().size()))->status, 403);
  EXPECT_EQ(r.other("GET", "/desktop/start")->status, 403);

  // The page to show must be a path on this origin. Browsers read "//host", and "/\host" as well,
  // as an address on another host, so both fall back to "/", as do an empty and a relative path.
  // The path with a space shows that the text survives its trip through the link unchanged.
  for (const auto& [next, want] : std::vector<std::pair<std::string, std::string>>{{"", "/"},
                                                                                   {"settings", "/"},
                                                                                   {"//evil.example", "/"},
                                                                                   {"/\\evil.example", "/"},
                                                                                   {"/a b", "/a b"}}) {
    const std::string l = r.p->StartURL(next);
    auto res = r.other("GET", l.substr(r.p->Origin().size()));
    EXPECT_EQ(net::HeaderValue(res->headers, "Location"), want) << next;
  }
}

TEST(Proxy, StartLinksCarryTheSessionKeepTheOldOneAsAnAccountAndSwitchHubs) {
  Rig r;
  // Opens a link with the given cookies but without the secret, and returns the cookies the answer
  // sets.
  auto go = [&](const std::string& link, const std::string& cookies) {
    return r.setCookies(*r.other("GET", link.substr(r.p->Origin().size()), {{"Cookie", cookies}}));
  };
  // The session being replaced is put at the front of the accounts list, joined by a dot: "old"
  // before "a.b" gives "old.a.b". Max-Age is in seconds, and 2592000 of them are 30 days.
  EXPECT_EQ(go(r.p->StartURLWithSession("/", "new"), "varnel_session=old; varnel_accounts=a.b"),
            (std::vector<std::string>{
                "varnel_desktop=" + r.p->Secret() + "; Path=/; HttpOnly; SameSite=Strict",
                "varnel_accounts=old.a.b; Path=/api/v1/auth/; Max-Age=2592000; HttpOnly; SameSite=Lax",
                "varnel_session=new; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"}));
  // With the session the window already has there is no old one to keep, so two cookies are set
  // instead of three.
  EXPECT_EQ(go(r.p->StartURLWithSession("/", "same"), "varnel_session=same").size(), 2u);

  // Moving to another hub: the old hub's cookies never reach the new one.
  auto other = FakeHub::Start();
  // Makes the proxy see the first hub's session before the move, so that it can tell that value
  // from the new hub's later.
  EXPECT_EQ(r.window("GET", "/", {}, "varnel_session=old-hub")->status, 200);
  // An empty session for the new hub signs the window out: Max-Age=0 makes the browser delete both
  // hub cookies, since their values mean nothing to another hub.
  EXPECT_EQ(
      go(r.p->StartURLForHub("/", other->URL(), ""), ""),
      (std::vector<std::string>{"varnel_desktop=" + r.p->Secret() + "; Path=/; HttpOnly; SameSite=Strict",
                                "varnel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
                                "varnel_accounts=; Path=/api/v1/auth/; Max-Age=0; HttpOnly; SameSite=Lax"}));
  EXPECT_EQ(r.p->GetTarget()->Origin(), other->URL());
  // The window may still send the old cookie after the move. The proxy takes out that value alone:
  // the theme cookie goes on to the new hub, and a session with another value passes.
  ASSERT_TRUE(r.window("GET", "/", {}, "varnel_session=old-hub; theme=dark"));
  ASSERT_TRUE(r.window("GET", "/", {}, "varnel_session=new-hub"));
  auto calls = other->WebCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(net::HeaderValue(calls[0].headers, "Cookie"), "theme=dark");
  EXPECT_EQ(net::HeaderValue(calls[1].headers, "Cookie"), "varnel_session=new-hub");
  // Opening the start links added nothing to this list, nor did the old cookie sent after the
  // move. Both entries come from pages the window loaded.
  EXPECT_EQ(r.seen(), (std::vector<std::string>{"old-hub", "new-hub"}));

  // A hub address the proxy cannot use.
  auto bad = r.other("GET", r.p->StartURLForHub("/", "ftp://x", "").substr(r.p->Origin().size()));
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "That hub's address is not valid.\n");
}

TEST(Proxy, TheHubsCookiesRedirectsAndHeadersAreMovedOntoTheLoopbackOrigin) {
  Rig r;
  const std::string hub = r.hub->URL();
  const std::string origin = r.p->Origin();
  // Covers three kinds of cookie. The session cookie has attributes that do not fit a plain-HTTP
  // loopback origin: Domain, Secure and Partitioned go, and SameSite=None becomes Lax. The field
  // without an equals sign is not a cookie and is dropped. The theme cookie needs no change and
  // passes as it came.
  r.hub->SetWeb("GET", "/login",
                {.status = 302,
                 .headers = {{"Location", hub + "/home"},
                             {"Set-Cookie",
                              "varnel_session=s1; Domain=hub.example; Path=/; Secure; SameSite=None; "
                              "HttpOnly; Partitioned"},
                             {"Set-Cookie", "bad cookie"},
                             {"Set-Cookie", "theme=dark; Max-Age=60"}}});
  r.hub->SetWeb("GET", "/away", {.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}});
  r.hub->SetWeb("POST", "/logout",
                {.status = 200, .headers = {{"Set-Cookie", "varnel_session=; Max-Age=0"}}});

  auto login = r.window("GET", "/login",
                        {{"Origin", origin},
                         {"Referer", origin + "/page"},
                         {"X-Forwarded-For", "1.2.3.4"},
                         {"Forwarded", "for=1.2.3.4"}});
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 302);
  EXPECT_EQ(net::HeaderValue(login->headers, "Location"), origin + "/home");
  EXPECT_EQ(r.setCookies(*login),
            (std::vector<std::string>{"varnel_session=s1; Path=/; SameSite=Lax; HttpOnly",
                                      "theme=dark; Max-Age=60"}));
  // A redirect to a host other than the hub keeps its Location.
  auto away = r.window("GET", "/away");
  EXPECT_EQ(net::HeaderValue(away->headers, "Location"), "https://elsewhere.example/");

  auto calls = r.hub->WebCalls();
  ASSERT_FALSE(calls.empty());
  // The first call the hub got is the /login request, whose headers named the loopback origin. To
  // the hub they must name the hub itself, and the forwarding headers the client sent must be
  // gone.
  const auto& sent = calls[0].headers;
  EXPECT_EQ(net::HeaderValue(sent, "Origin"), hub);
  EXPECT_EQ(net::HeaderValue(sent, "Referer"), hub + "/page");
  EXPECT_EQ(net::HeaderValue(sent, "Host"), hub.substr(7));
  EXPECT_FALSE(net::HasHeader(sent, "X-Forwarded-For"));
  EXPECT_FALSE(net::HasHeader(sent, "Forwarded"));
  EXPECT_FALSE(net::HasHeader(sent, "Cookie"));  // the secret alone, dropped

  // The session watch: the hub's cookie counted once; a sign-out once; a
  // program other than the window changes nothing.
  EXPECT_EQ(r.seen(), std::vector<std::string>{"s1"});
  ASSERT_TRUE(r.window("POST", "/logout"));
  ASSERT_TRUE(r.window("POST", "/logout"));
  EXPECT_EQ(r.seen(), (std::vector<std::string>{"s1", ""}));
  ASSERT_TRUE(r.other("GET", "/", {{"Cookie", "varnel_session=someone"}}));
  // The answer sets session s1 while the last one noted is "", so it would count as a change if it
  // came from the window.
  ASSERT_TRUE(r.other("GET", "/login"));
  EXPECT_EQ(r.seen(), (std::vector<std::string>{"s1", ""}));
  // The last call is /login, sent without cookies, and the one before it is the page. The foreign
  // session did reach the hub: such requests are forwarded like others and merely left out of the
  // watch.
  EXPECT_EQ(net::HeaderValue(r.hub->WebCalls().back().headers, "Cookie"), "");
  EXPECT_EQ(net::HeaderValue(r.hub->WebCalls()[r.hub->WebCalls().size() - 2].headers, "Cookie"),
            "varnel_session=someone");

  // The e-mail sign-in link, asked for by the window only.
  ASSERT_TRUE(r.other("POST", "/api/v1/auth/email"));
  EXPECT_EQ(r.links.load(), 0);
  EXPECT_EQ(r.window("POST", "/api/v1/auth/email")->status, 204);
  EXPECT_EQ(r.links.load(), 1);
}

TEST(Proxy, PagesAreMarkedUnlessCompressedOrLargerThan8MiB) {
  Rig r;
  r.hub->SetWeb(
      "GET", "/page",
      {.headers = {{"Content-Type", "text/html"}, {"ETag", "\"7\""}}, .body = "<html lang=\"en\">x</html>"});
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  const std::string gz("\x1f\x8b\x08\x00<html>", 9);
  r.hub->SetWeb("GET", "/gz",
                {.headers = {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, .body = gz});
  // Over kMarkLimit of 8 MiB, and it opens with an html tag, so a smaller page like it would be
  // marked.
  std::string big = "<html>" + std::string(20 << 20, 'x');
  r.hub->SetWeb("GET", "/big", {.headers = {{"Content-Type", "text/html"}}, .body = big});

  auto page = r.window("GET", "/page", {{"Accept", "text/html"}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<html class=\"desktop mac backdrop\" lang=\"en\">x</html>");
  // Marking makes the page longer, so the hub's length no longer holds and the header must match
  // the new body. The ETag goes because it named the unmarked bytes.
  EXPECT_EQ(net::HeaderValue(page->headers, "Content-Length"), std::to_string(page->body.size()));
  EXPECT_FALSE(net::HasHeader(page->headers, "ETag"));
  // Accept-Encoding is held back so that the hub answers with text that can be marked; a page that
  // is compressed all the same passes untouched, as the next request shows.
  EXPECT_FALSE(net::HasHeader(r.hub->WebCalls().back().headers, "Accept-Encoding"));

  auto zipped = r.window("GET", "/gz");
  EXPECT_EQ(zipped->body, gz);
  auto whole = r.window("GET", "/big");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), big.size());
  // Compared with == inside EXPECT_TRUE so that a failure does not print two 20 MiB strings.
  EXPECT_TRUE(whole->body == big);
}

TEST(Proxy, AWebsocketThroughTheProxyCarriesMessagesBothWays) {
  Rig r;
  const std::string url = "ws" + r.p->Origin().substr(4) + "/ws/echo";
  auto ws = net::DialWebSocket(Context::Background(), url);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText(Context::Background(), "hello"));
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "hello");
  // Starts with a zero byte, with the length given, so a step that treated the message as a C
  // string would lose it.
  ASSERT_TRUE((*ws)->WriteBinary(Context::Background(), std::string("\0\1\2", 3)));
  m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, std::string("\0\1\2", 3));
}

TEST(Proxy, AHubOutOfReachGetsAPageOrAJsonError) {
  Rig r(/*with_hub=*/false);
  varnel::testing::RefusedAddr dead;
  const std::string addr = dead.Addr();
  ASSERT_TRUE(r.p->SetTarget("http://" + addr));
  // The same failure has two forms: a fetch gets JSON it can parse, while a request whose
  // Sec-Fetch-Dest says document gets a page for a person to read. Both are 502.
  auto api = r.window("GET", "/api/v1/me");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 502);
  EXPECT_EQ(api->body, "{\"error\":{\"code\":\"hub_unreachable\",\"message\":\"Varnel at " + addr +
                           " could not be reached. Check your connection.\"}}\n");
  auto page = r.window("GET", "/threads", {{"Sec-Fetch-Dest", "document"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 502);
  EXPECT_NE(page->body.find("<h1>Varnel is out of reach</h1>"), std::string::npos);
  EXPECT_NE(page->body.find(addr + " did not answer."), std::string::npos);
  EXPECT_TRUE(r.log->Has("desktop: the hub could not be reached"));
}

// A hub that reads a request and closes the connection unanswered (one
// that restarts as it works) may have done what was asked: its 502 and
// its page say so rather than blame the connection.
TEST(Proxy, AHubThatClosesUnansweredIsSaidSo) {
  Rig r(/*with_hub=*/false);
  // Reads up to the blank line that ends the request's head, or until the peer stops, and then
  // returns without writing. The request has thus been delivered, which sets this case apart from
  // a connection that was refused.
  testing::RawListener hangs_up([](int fd) {
    std::string in;
    char buf[4096];
    for (ssize_t n; in.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      in.append(buf, static_cast<size_t>(n));
  });
  const std::string addr = "127.0.0.1:" + std::to_string(hangs_up.port());
  ASSERT_TRUE(r.p->SetTarget("http://" + addr));
  // A DELETE changes something, so it matters that the answer leaves open whether it was done.
  auto api = r.window("DELETE", "/api/v1/threads/1");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 502);
  EXPECT_EQ(api->body,
            "{\"error\":{\"code\":\"hub_unreachable\",\"message\":\"Varnel at " + addr +
                " closed the connection before it answered. What you asked may or may not have been "
                "done: look before you try it again.\"}}\n");
  auto page = r.window("GET", "/threads", {{"Sec-Fetch-Dest", "document"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 502);
  EXPECT_NE(page->body.find(addr + " closed the connection before it answered. What you asked may or may not "
                                   "have been done; this page tries again by itself."),
            std::string::npos)
      << page->body;
  // The connection worked, so the advice given for an unreachable hub must not appear.
  EXPECT_EQ(page->body.find("Check your connection"), std::string::npos) << page->body;
}

// Out of descriptors, the hub's 502 and the log name the cause rather than
// blame the connection. Run in a child process (see FailureOfDisabledTest).
TEST(Proxy, DISABLED_AHubOutOfDescriptorsIsSaidSo) {
  Rig r;
  // The part of a raw request after its path, shared by both requests. It carries the origin's own
  // host and the secret, without which the proxy would answer 421 or 403 before trying the hub.
  const std::string head = "HTTP/1.1\r\nHost: " + r.p->Origin().substr(7) + "\r\nCookie: " + kSecretCookie +
                           "=" + r.p->Secret() + "\r\n\r\n";
  // Connected and used once before the descriptors run out, so the second request needs no new
  // socket between client and proxy. The first request is for the local API, which opens no
  // connection to the hub that the second could reuse.
  testing::RawClient window(r.p->Port());
  ASSERT_TRUE(window.Send("GET /desktop/api/state " + head));
  ASSERT_EQ(window.Body(), "{}\n");
  std::string body;
  {
    // While this object lives no descriptor can be opened, so the proxy fails to make its socket
    // to the hub. The answer is only read here and is compared after the block; if sending fails
    // the body stays empty and the comparison reports it.
    testing::NoDescriptors none;
    ASSERT_TRUE(none.ok());
    if (window.Send("GET /api/v1/me " + head)) body = window.Body();
  }
  EXPECT_EQ(body,
            "{\"error\":{\"code\":\"hub_unreachable\",\"message\":\"Varnel at " + r.hub->URL().substr(7) +
                " could not be reached: this computer has too many files open. Try again in a moment.\"}}\n");
  const std::vector<std::string> lines = r.log->Lines();
  // Both texts must be in the same line, so that the log ties the failure to its cause.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("the hub could not be reached") != std::string::npos &&
           l.find("Too many open files") != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

// The DISABLED_ prefix keeps the test above out of normal runs, and this one starts it in a child
// process, so that using up the descriptors cannot disturb other tests here.
TEST(ProxyLimits, AHubOutOfDescriptorsIsSaidSo) {
  EXPECT_EQ(testing::FailureOfDisabledTest("Proxy.DISABLED_AHubOutOfDescriptorsIsSaidSo"), "");
}

TEST(Mark, PutsTheClassesOnTheFirstHtmlElement) {
  // New classes go in front of those already there, and tag and attribute names match in any case.
  // A longer name such as htmlx is not the html element, and a class on body is left alone. A page
  // without an html tag, or one that ends inside it, comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<html lang=\"en\">", "<html class=\"d m\" lang=\"en\">"},
      {"<HTML class=\"dark\">", "<HTML class=\"d m dark\">"},
      {"<!-- <htmlx> --><html>", "<!-- <htmlx> --><html class=\"d m\">"},
      {"<html\nClass=\"a\">", "<html\nClass=\"d m a\">"},
      {"<html><body class=\"b\">", "<html class=\"d m\"><body class=\"b\">"},
      {"no page", "no page"},
      {"<html lang=en", "<html lang=en"},
      {"<html", "<html"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Mark(in, "d m"), want) << in;
}

}  // namespace
}  // namespace varnel::desktop::proxy
