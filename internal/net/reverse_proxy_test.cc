/*
 * Runs the streaming proxy end to end over loopback sockets: a client talks to a front server
 * whose handler forwards each request through one shared ReverseProxy to an upstream. The upstream
 * is a real HttpServer with routes, a thread that writes fixed bytes, or a scripted peer,
 * depending on how the answer has to be framed or timed. Each request gets a forwarding object of
 * its own, while the proxy and its kept connections outlive the requests, so its dial and idle
 * counts show whether a connection was reused. An upstream has to be listening before the front is
 * started with its address.
 */
#include "internal/net/reverse_proxy.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/http.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "internal/net/upstream_test.h"
#include "internal/net/websocket.h"
#include "testing/support.h"

namespace varnel::net {
namespace {

// Forwards everything to one upstream; pages are held up to `hold` bytes
// and get "!" appended when they fit.
class ToUpstream final : public Forwarding {
 public:
  ToUpstream(std::string upstream, size_t hold) : upstream_(std::move(upstream)), hold_(hold) {}
  void Rewrite(OutRequest& out) override {
    out.upstream = upstream_;
    out.headers.emplace_back("X-Seen", "yes");
  }
  // Only HTML is held. With a hold of 0 Forward skips the holding step altogether, so ModifyBody
  // is never called and the body is streamed.
  Status Modify(InAnswer& a) override {
    if (HeaderValue(a.headers, "Content-Type").starts_with("text/html")) a.hold = hold_;
    return OkStatus();
  }
  // Forward calls this only when the whole body fits the hold, and then takes the Content-Length
  // from what is returned: "<html>" is 6 bytes, so the client is told 7.
  std::string ModifyBody(InAnswer&, std::string body) override { return body + "!"; }
  // The error's text becomes the body, so a test can read at the client why forwarding failed.
  std::optional<ServerResponse> Unreachable(const Error& err, bool) override {
    return ServerResponse{.status = 502, .headers = {{"Content-Type", "text/plain"}}, .body = err.message()};
  }

 private:
  const std::string upstream_;
  const size_t hold_;
};

struct Rig {
  explicit Rig(Router upstream_router, size_t hold = 1 << 20) {
    up = std::move(
        *HttpServer::Listen("127.0.0.1", 0, std::move(upstream_router), ServerOptions{.max_body = 64 << 20}));
    Start("http://" + up->Addr(), hold);
  }
  // For an upstream the test runs itself; `up` stays null here.
  Rig(std::string upstream, size_t hold) { Start(std::move(upstream), hold); }
  void Start(std::string upstream, size_t hold) {
    // The handler keeps `this`, so a Rig must stay where it was built. `upstream` and `hold` are
    // copied because the handler outlives this call.
    auto srv = HttpServer::Listen("127.0.0.1", 0, [this, upstream, hold](Exchange& ex) {
      ToUpstream f(upstream, hold);
      ex.Forward(proxy, f);
    });
    front = std::move(*srv);
  }
  std::string url(const std::string& path) const { return "http://" + front->Addr() + path; }

  // Members are destroyed in reverse order, so the front server, whose handler uses the proxy,
  // goes before it.
  ReverseProxy proxy;
  std::unique_ptr<HttpServer> up;
  std::unique_ptr<HttpServer> front;
};

TEST(ReverseProxy, PassesRequestsAndBodiesBothWaysAndReusesItsUpstreamConnection) {
  Router r;
  r.HandlePrefix("POST", "/echo", [](const ServerRequest& req) {
    // Sends back what the upstream saw: the field Rewrite added, the target with its query, and
    // the Host, which the proxy sets because the hook names none.
    std::string seen =
        HeaderValue(req.headers, "X-Seen") + " " + req.target + " " + HeaderValue(req.headers, "Host");
    return ServerResponse{.status = 201, .headers = {{"X-Echo", seen}}, .body = req.body};
  });
  r.Handle("GET", "/big", [](const ServerRequest&) {
    // 20 MiB against the Rig's default hold of 1 MiB: Forward stops holding once it has more than
    // 1048576 bytes, sends those first and streams the rest.
    return ServerResponse{.headers = {{"Content-Type", "text/html"}}, .body = std::string(20 << 20, 'x')};
  });
  r.Handle("GET", "/page", [](const ServerRequest&) {
    return ServerResponse{.headers = {{"Content-Type", "text/html"}, {"ETag", "\"1\""}}, .body = "<html>"};
  });
  Rig rig(std::move(r));
  // The client's limit is above the 20 MiB of /big, so a short body would be the proxy's doing.
  HttpClient http(HttpClientOptions{.max_body = 32 << 20});

  std::string body(3 << 20, 'b');
  for (int i = 0; i < 2; ++i) {
    auto res = http.Do(Context::Background(), {.method = "POST", .url = rig.url("/echo?x=1"), .body = body});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, body);
    EXPECT_EQ(HeaderValue(res->headers, "X-Echo"), "yes /echo?x=1 " + rig.up->Addr());
  }
  // Each client request came on a connection of its own; the proxy's one
  // connection to the upstream served both.
  EXPECT_EQ(rig.proxy.Dialled(), 1u);

  // A page over the hold goes on whole and unchanged; one under it is
  // changed, with a length that matches.
  auto big = http.Do(Context::Background(), {.url = rig.url("/big")});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), size_t{20 << 20});
  EXPECT_FALSE(big->truncated);
  auto page = http.Do(Context::Background(), {.url = rig.url("/page")});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<html>!");
  EXPECT_EQ(HeaderValue(page->headers, "Content-Length"), "7");
}

TEST(ReverseProxy, AWebsocketThroughItCarriesMessagesBothWays) {
  Router r;
  // The loop ends when a read or write fails, which is how the handler returns once the connection
  // is over.
  r.HandleWebSocket("/any/where", [](const ServerRequest&, std::unique_ptr<WebSocket> ws) {
    for (;;) {
      auto m = ws->Read(Context::Background());
      if (!m) return;
      if (!ws->WriteText(Context::Background(), "echo " + m->data)) return;
    }
  });
  Rig rig(std::move(r));
  auto ws = DialWebSocket(Context::Background(), "ws://" + rig.front->Addr() + "/any/where");
  ASSERT_TRUE(ws) << ws.error().message();
  for (const char* text : {"one", "two"}) {
    ASSERT_TRUE((*ws)->WriteText(Context::Background(), text));
    auto m = (*ws)->Read(Context::Background());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, std::string("echo ") + text);
  }
  EXPECT_TRUE((*ws)->Close(Context::Background(), kCloseNormal, ""));
}

// A raw upstream that answers every request on a connection with `answer`.
struct RawUpstream {
  explicit RawUpstream(std::string answer) {
    ln = std::move(*Listener::Listen());
    th = std::thread([this, answer = std::move(answer)] {
      for (;;) {
        auto c = ln->Accept(Context::Background());
        if (!c) return;
        // An empty line ends a request's head and triggers the answer. Bodies are not read, so
        // this suits only requests without one.
        while (auto line = (*c)->ReadLine(Context::Background(), 1 << 16)) {
          if (!line->empty()) continue;
          if (!(*c)->Write(Context::Background(), answer)) break;
          // Leaving the loop lets go of the connection, and its end is what marks the end of a
          // body sent without a length.
          if (answer.find("Connection: close") != std::string::npos) break;
        }
      }
    });
  }
  // The thread returns only from a failed Accept, so a connection it is still serving must end
  // before the join can. The tests declare the Rig after the upstream, so the proxy is destroyed
  // first.
  ~RawUpstream() {
    ln->Close();
    th.join();
  }
  std::unique_ptr<Listener> ln;
  std::thread th;
};

TEST(ReverseProxy, ChunkedAndCloseEndedAnswersArriveWhole) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n";
  const std::string until_close = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end";
  for (const auto& [answer, want] : {std::pair{chunked, "abcdefg"}, std::pair{until_close, "to the end"}}) {
    RawUpstream up(answer);
    Rig rig("http://" + up.ln->Addr(), 0);
    HttpClient http;
    // The second round checks that the upstream connection was left in a usable state, or
    // replaced: the chunked answer allows reuse, the other one forces a new dial.
    for (int i = 0; i < 2; ++i) {
      auto res = http.Do(Context::Background(), {.url = rig.url("/")});
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, want);
    }
  }
}

// An upstream that sends more than its answer is out of step: what follows
// the answer (here a whole second answer) must not become the answer to the
// next request on that connection.
TEST(ReverseProxy, BytesPastAnAnswerEndItsUpstreamConnection) {
  RawUpstream up(
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
      "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
  Rig rig("http://" + up.ln->Addr(), 0);
  HttpClient http;
  for (int i = 0; i < 2; ++i) {
    auto res = http.Do(Context::Background(), {.url = rig.url("/")});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "ok");
  }
  // Reuse would have left this at 1 and given the second request the body "forged".
  EXPECT_EQ(rig.proxy.Dialled(), 2u);
  EXPECT_EQ(rig.proxy.Idle(), 0u);
}

TEST(ReverseProxy, AnUpstreamThatCannotBeReachedGetsTheForwardingsAnswer) {
  varnel::testing::RefusedAddr dead;
  const std::string addr = dead.Addr();
  Rig rig("http://" + addr, 0);
  HttpClient http;
  auto res = http.Do(Context::Background(), {.url = rig.url("/x")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  // The dial's error is wrapped with the method and the upstream's address, and reaches the client
  // through Unreachable.
  EXPECT_NE(res->body.find("proxy: GET http://" + addr), std::string::npos) << res->body;
}

// On the worker, which blocks in the upstream's read meanwhile, a client
// that hangs up while its request waits ends the upstream's connection and
// its own.
TEST(ReverseProxy, AClientThatHangsUpWhileItsRequestWaitsEndsTheUpstreamConnection) {
  testpeer::ScriptedUpstream up;
  Rig rig(up.URL(), 0);
  testpeer::HangUpsEndTheirUpstreamConnections(rig.front->Port(), up);
  // A failed exchange drops its upstream connection instead of returning it to the pool.
  EXPECT_EQ(rig.proxy.Idle(), 0u);
}

// The client's socket is watched while the answer is awaited; a client that is merely quiet must
// not be taken for one that hung up.
TEST(ReverseProxy, ASlowAnswerToAClientThatStaysArrivesWhole) {
  testpeer::ScriptedUpstream up;
  Rig rig(up.URL(), 0);
  testpeer::SlowAnswersArriveWhole(rig.front->Port(), up);
}

}  // namespace
}  // namespace varnel::net
