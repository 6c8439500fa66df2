/*
 * Checks routing and header lookup by calling them directly, then the HTTP client against live
 * peers on loopback. The HttpLoop tests build a Router, hand it to a server on a port the system
 * picks, and send requests to URLs made from that server's address. The HttpClient tests need no
 * Router: they aim the client at a listener that gives no answer, or at a TLS peer, and look at
 * how the call fails or succeeds. Tests with handlers have them echo what the server parsed, so
 * one compared string covers several fields.
 */
#include "internal/net/http.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/peer_test.h"
#include "internal/net/server.h"

namespace varnel::net {
namespace {

ServerResponse text(std::string body, int status = 200) {
  return ServerResponse{status, {{"Content-Type", "text/plain"}}, std::move(body)};
}

// An exact route wins over a prefix, and a longer prefix over a shorter one. The broad "/files/"
// is registered first, so a router that took the first match would answer "files" for
// "/files/deep/x" and fail here.
TEST(Router, PicksTheRouteOrAnswers404Or405) {
  Router r;
  r.Handle("GET", "/a", [](const ServerRequest&) { return text("get a"); });
  r.Handle("POST", "/a", [](const ServerRequest&) { return text("post a"); });
  r.HandlePrefix("GET", "/files/", [](const ServerRequest&) { return text("files"); });
  r.HandlePrefix("GET", "/files/deep/", [](const ServerRequest&) { return text("deep"); });
  r.Handle("GET", "/files/deep/exact", [](const ServerRequest&) { return text("exact"); });
  r.HandlePrefix("PUT", "/up/", [](const ServerRequest&) { return text("up"); });
  struct Case {
    std::string method, path;
    int status;
    // The expected body for a 200 and the expected Allow header for a 405; a 404 row leaves it
    // empty and has just its status compared.
    std::string body_or_allow;
  };
  // A path known under another method gives 405 with the methods it has, as GET "/up/1" gives
  // "PUT"; a path that matches no route gives 404. "/files" lacks the final slash of the prefix
  // "/files/", so it falls in the second group.
  const std::vector<Case> cases = {
      {"GET", "/a", 200, "get a"},
      {"POST", "/a", 200, "post a"},
      {"DELETE", "/a", 405, "GET, POST"},
      {"GET", "/files/x", 200, "files"},
      {"GET", "/files/deep/x", 200, "deep"},
      {"GET", "/files/deep/exact", 200, "exact"},
      {"GET", "/up/1", 405, "PUT"},
      {"GET", "/nothing", 404, ""},
      {"GET", "/files", 404, ""},
  };
  for (const Case& c : cases) {
    ServerRequest req;
    req.method = c.method;
    req.path = c.path;
    ServerResponse resp = r.Serve(req);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(HeaderValue(resp.headers, "allow"), c.body_or_allow) << c.path;
    } else if (c.status == 200) {
      EXPECT_EQ(resp.body, c.body_or_allow) << c.path;
    }
  }
}

TEST(Headers, LookupIgnoresLetterCase) {
  Headers h = {{"Content-Type", "a"}, {"X-Two", "1"}, {"x-two", "2"}};
  EXPECT_EQ(HeaderValue(h, "content-TYPE"), "a");
  // With two fields of the same name, lookup gives the first.
  EXPECT_EQ(HeaderValue(h, "X-TWO"), "1");
  EXPECT_FALSE(FindHeader(h, "Missing"));
  SetHeader(h, "X-two", "3");
  // SetHeader replaces both X-Two fields with one, whatever their letter case: three fields become
  // two.
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(HeaderValue(h, "x-two"), "3");
}

// Holds the server for one test. The fixture outlives the locals of the test body, so a handler
// that captures those by reference must have finished before the body returns.
class HttpLoop : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so no fixed port can clash with another process.
  // The function returns void because ASSERT_TRUE needs that.
  void start(Router router, ServerOptions o = {}) {
    auto s = HttpServer::Listen("127.0.0.1", 0, std::move(router), o);
    ASSERT_TRUE(s) << ErrText(s);
    server_ = std::move(*s);
  }
  // Call it after start, since it reads the running server's address; target begins with its
  // slash.
  std::string url(const std::string& target) { return "http://" + server_->Addr() + target; }
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpLoop, RequestAndAnswerRoundTrip) {
  Router r;
  // The route is written in decoded form: the request's "/echo%20dir/x" has to be decoded before
  // matching, while the query reaches the handler still encoded, as "a=1&b=%20".
  r.Handle("POST", "/echo dir/x", [](const ServerRequest& req) {
    ServerResponse resp = text(req.method + "|" + req.path + "|" + req.query + "|" +
                                   HeaderValue(req.headers, "x-token") + "|" + req.body,
                               201);
    resp.headers.emplace_back("X-Remote", req.remote_addr);
    return resp;
  });
  r.Handle("GET", "/only-get", [](const ServerRequest&) { return text("x"); });
  start(std::move(r));
  HttpClient client;
  auto resp = client.Do(Context::Background(), HttpRequest{.method = "POST",
                                                           .url = url("/echo%20dir/x?a=1&b=%20"),
                                                           .headers = {{"X-Token", "abc"}},
                                                           .body = "payload"});
  ASSERT_TRUE(resp) << ErrText(resp);
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "POST|/echo dir/x|a=1&b=%20|abc|payload");
  // The client's port differs from run to run, so the address is checked up to the colon.
  EXPECT_TRUE(HeaderValue(resp->headers, "x-remote").starts_with("127.0.0.1:"));
  EXPECT_FALSE(resp->truncated);

  auto not_allowed =
      client.Do(Context::Background(), HttpRequest{.method = "DELETE", .url = url("/only-get")});
  ASSERT_TRUE(not_allowed) << ErrText(not_allowed);
  EXPECT_EQ(not_allowed->status, 405);
  EXPECT_EQ(HeaderValue(not_allowed->headers, "Allow"), "GET");
  auto missing = client.Do(Context::Background(), HttpRequest{.url = url("/nope")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The limit is inclusive: 100 bytes reach the handler, 101 do not. The refusal arrives as an
// ordinary answer with status 413, so the call itself still succeeds.
TEST_F(HttpLoop, BodyOverServerLimitIs413) {
  Router r;
  r.Handle("POST", "/", [](const ServerRequest& req) { return text(std::to_string(req.body.size())); });
  start(std::move(r), ServerOptions{.max_body = 100});
  HttpClient client;
  auto ok = client.Do(Context::Background(),
                      HttpRequest{.method = "POST", .url = url("/"), .body = std::string(100, 'a')});
  ASSERT_TRUE(ok) << ErrText(ok);
  EXPECT_EQ(ok->body, "100");
  auto big = client.Do(Context::Background(),
                       HttpRequest{.method = "POST", .url = url("/"), .body = std::string(101, 'a')});
  ASSERT_TRUE(big) << ErrText(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(HttpLoop, HalfSentRequestIsDropped) {
  Router r;
  r.Handle("GET", "/", [](const ServerRequest&) { return text("x"); });
  start(std::move(r), ServerOptions{.header_timeout = milliseconds(100)});
  int fd = testpeer::RawConnect(server_->Port());
  // The empty line that would end the head is left out, so the server keeps waiting until its 100
  // ms header timeout.
  std::string half = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  char buf[64];
  // A recv of 0 means the peer closed in order; an answer would give a positive count and a reset
  // -1.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << "the server should hang up without answering";
  ::close(fd);
}

TEST_F(HttpLoop, ClientKeepsAtMostMaxBody) {
  Router r;
  r.HandlePrefix("GET", "/size/", [](const ServerRequest& req) {
    // Drops the six characters of "/size/", so "/size/4097" asks for 4097 bytes.
    return text(std::string(std::stoul(req.path.substr(6)), 'b'));
  });
  start(std::move(r));
  HttpClient client(HttpClientOptions{.max_body = 4096});
  struct Case {
    size_t size;
    size_t kept;
    bool truncated;
  };
  // A body of exactly 4096 bytes is whole, one byte more is cut to 4096 and marked truncated.
  // Going over the client's limit is no error, unlike going over the server's.
  for (const Case& c :
       {Case{10, 10, false}, Case{4096, 4096, false}, Case{4097, 4096, true}, Case{1 << 20, 4096, true}}) {
    auto resp = client.Do(Context::Background(), HttpRequest{.url = url("/size/" + std::to_string(c.size))});
    ASSERT_TRUE(resp) << ErrText(resp);
    EXPECT_EQ(resp->body.size(), c.kept) << c.size;
    EXPECT_EQ(resp->truncated, c.truncated) << c.size;
  }
}

TEST_F(HttpLoop, RedirectsFollowedOnlyWhenAsked) {
  Router r;
  // Captures the fixture because the port is not known until start has run; server_ is read when a
  // request comes.
  r.Handle("POST", "/from", [this](const ServerRequest&) {
    // To the same server under another host name.
    ServerResponse resp = text("", 302);
    resp.headers.emplace_back("Location", "http://localhost:" + std::to_string(server_->Port()) + "/to");
    return resp;
  });
  // Registered for GET alone, so a redirect followed with the POST kept would end in 405 rather
  // than 200.
  r.Handle("GET", "/to", [](const ServerRequest& req) {
    return text("to|" + HeaderValue(req.headers, "authorization") + "|" + req.body);
  });
  start(std::move(r));
  HttpRequest req{
      .method = "POST", .url = url("/from"), .headers = {{"Authorization", "Bearer x"}}, .body = "b"};
  auto plain = HttpClient().Do(Context::Background(), req);
  ASSERT_TRUE(plain) << ErrText(plain);
  EXPECT_EQ(plain->status, 302);
  auto followed = HttpClient(HttpClientOptions{.follow_redirects = true}).Do(Context::Background(), req);
  ASSERT_TRUE(followed) << ErrText(followed);
  EXPECT_EQ(followed->status, 200);
  // Another host gets neither the credentials nor the POST body.
  EXPECT_EQ(followed->body, "to||");
  // With no redirects allowed, the first one is already too many: the call fails instead of
  // handing back the 302.
  auto none = HttpClient(HttpClientOptions{.follow_redirects = true, .max_redirects = 0})
                  .Do(Context::Background(), req);
  EXPECT_FALSE(none);
}

TEST_F(HttpLoop, ShutdownLetsARequestInFlightFinish) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  Router r;
  r.Handle("GET", "/slow", [&](const ServerRequest&) {
    entered = true;
    // Keeps the request in flight until the test lets it go, so Shutdown has something to wait
    // for.
    released.wait();
    return text("done");
  });
  start(std::move(r));
  Result<HttpResponse> resp;
  std::thread client(
      [&] { resp = HttpClient().Do(Context::Background(), HttpRequest{.url = url("/slow")}); });
  // Shutdown must not start before the handler is entered, or the request might never be accepted.
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load(); }));
  // Shutdown blocks while the request runs, so it needs a thread of its own; its limit is far
  // longer than the test should take.
  std::thread stopper([&] { server_->Shutdown(seconds(60)); });
  // Shutdown stops accepting first, then waits for the request.
  EXPECT_TRUE(testing::WaitUntil([&] { return !testpeer::CanConnect(server_->Port()); }));
  // Released after the port has stopped taking connections, which shows that the answer was
  // finished during the shutdown. The join below makes resp readable from this thread.
  release.set_value();
  client.join();
  stopper.join();
  ASSERT_TRUE(resp) << ErrText(resp);
  EXPECT_EQ(resp->body, "done");
}

// A deadline on the context and a timeout on the client must both end the call with the same
// error.
TEST(HttpClient, DeadlineEndsACallNobodyAnswers) {
  testpeer::SilentListener silent;
  std::string u = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  {
    ScopedContext ctx(WithTimeout(Context::Background(), milliseconds(50)));
    auto r = HttpClient().Do(ctx, HttpRequest{.url = u});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().message();
  }
  // The background context has no deadline, so here the client's own timeout is what ends the
  // call.
  auto r = HttpClient(HttpClientOptions{.timeout = milliseconds(50)})
               .Do(Context::Background(), HttpRequest{.url = u});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().message();
}

TEST(HttpClient, RefusesBadInputBeforeSending) {
  testpeer::SilentListener silent;
  std::string u = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  // Line breaks in a value or method would add lines of the caller's making to the request head;
  // the last three URLs have a scheme other than HTTP, no host, and no scheme at all.
  const std::vector<HttpRequest> bad = {
      {.url = u, .headers = {{"X-A", "1\r\nX-Injected: 2"}}},
      {.url = u, .headers = {{"Bad Name", "1"}}},
      {.method = "GET /x HTTP/1.1\r\n", .url = u},
      {.url = "ftp://127.0.0.1/"},
      {.url = "http:///nohost"},
      {.url = "not a url"},
  };
  for (const HttpRequest& req : bad) {
    auto r = HttpClient(HttpClientOptions{.timeout = seconds(5)}).Do(Context::Background(), req);
    ASSERT_FALSE(r) << req.url;
    // Had the request been sent, the silent peer would have let it run into the 5 second timeout.
    // Another error shows that it was refused beforehand.
    EXPECT_FALSE(Is(r.error(), kErrDeadlineExceeded)) << r.error().message();
  }
}

TEST(HttpClient, HttpsVerifiesTrustAndName) {
  VARNEL_REQUIRE_NODE_WS();
  auto cert = testpeer::MakeTestCert("DNS:localhost");
  if (cert.cert.empty()) GTEST_SKIP() << "the openssl tool could not make a certificate";
  // Carries the same name as the first certificate, so the last call can fail over trust but not
  // over the name.
  auto other = testpeer::MakeTestCert("DNS:localhost");
  testpeer::NodePeer peer({"--tls", cert.cert, cert.key});
  HttpClient client(HttpClientOptions{.timeout = seconds(10)});

  // OpenSSL takes its trusted certificates from this file. The same client makes the three calls,
  // so the later change has to reach a client already in use.
  setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
  auto ok = client.Do(Context::Background(), HttpRequest{.url = peer.Url("https", "/x?y=1", "localhost")});
  ASSERT_TRUE(ok) << ErrText(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello /x?y=1");
  // The certificate names localhost, not the address.
  auto wrong_name = client.Do(Context::Background(), HttpRequest{.url = peer.Url("https", "/", "127.0.0.1")});
  EXPECT_FALSE(wrong_name);

  // A certificate nobody trusts.
  setenv("SSL_CERT_FILE", other.cert.c_str(), 1);
  auto untrusted = client.Do(Context::Background(), HttpRequest{.url = peer.Url("https", "/", "localhost")});
  EXPECT_FALSE(untrusted);
  // The environment belongs to the whole process, so later tests would otherwise inherit this
  // trust.
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace varnel::net
