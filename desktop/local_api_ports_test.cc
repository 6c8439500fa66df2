// The local API's port views: the forwarder, and the tunnel carrying the
// window's session to the session's server on another machine.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop/local_api_test.h"
#include "internal/net/tcp.h"
#include "internal/portmux/portmux.h"
#include "testing/yamux_peers.h"

namespace varnel::desktop {
namespace {

using apitest::Api;
using rig::Rig;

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

  // A port no other program is likely to use: the forwarder's check of
  // whether the wished local port is free dials it, and a second copy of
  // this test dialling the first one's view would open a stream there.
  const int port = testing::FreePort();
  const Forward view = open(port);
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
  EXPECT_EQ(lives[0].target, "/api/v1/threads/t1/live?kind=port&target=" + std::to_string(port));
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
