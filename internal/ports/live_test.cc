#include "internal/ports/live.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "internal/portmux/portmux.h"
#include "testing/fakehub/fakehub.h"
#include "testing/yamux_peers.h"

namespace varnel::ports {
namespace {

using testing::FakeHub;
using testing::LoopbackServer;
using testing::WaitUntil;

link::Request liveAsk(const std::string& kind, const std::string& target, const std::string& ticket = "tk") {
  link::Request r;
  r.kind = "live";
  r.live = RawJson{EncodeJson(Live{.ticket = ticket, .kind = kind, .target = target})};
  return r;
}

// A viewer on the hub's side of a tunnel: the connecting end of the
// multiplexer.
std::unique_ptr<portmux::Session> viewer(FakeHub& hub, const std::string& ticket) {
  auto ws = net::DialWebSocket(Context::Background(), hub.ViewerURL(ticket));
  EXPECT_TRUE(ws);
  if (!ws) return nullptr;
  auto s = portmux::Session::Client(Context::Background(), std::shared_ptr<net::WebSocket>(std::move(*ws)));
  EXPECT_TRUE(s);
  return s ? std::move(*s) : nullptr;
}

std::string echoThrough(portmux::Session& s, const std::string& text) {
  auto st = s.Open(Context::Background());
  if (!st) return "open failed: " + st.error().message();
  if (!(*st)->Write(Context::Background(), text) || !(*st)->CloseWrite()) return "write failed";
  return testing::ReadAll(**st);
}

struct Fixture {
  std::unique_ptr<FakeHub> hub = FakeHub::Start();
  LoopbackServer echo{testing::Echo};
  std::string folder = testing::MakeTempDir("live");
  std::atomic<bool> off{false};
  ScopedContext run{WithCancel(Context::Background())};
  TunnelOptions options() {
    TunnelOptions o;
    o.HubURL = hub->URL();
    o.Token = "machine-token";
    o.Name = "studio";
    o.PortsOff = [this] { return off.load(); };
    o.LiveCtx = [this]() -> std::optional<Context> { return run.ctx(); };
    o.Kinds = [] { return std::vector<std::string>{"browser", "port"}; };
    o.AllowedFor = [this](const std::string& thread, const std::string&) -> std::optional<std::string> {
      if (thread == "gone") return std::nullopt;
      return folder;
    };
    // The echo server counts as the session's; nothing else listens.
    o.ListServers = [this](const Context&, const std::vector<std::string>&) {
      return link::Servers{.servers = {{.port = echo.Port(), .host = "127.0.0.1", .pid = 1, .dir = folder}},
                           .supported = true};
    };
    return o;
  }
};

TEST(Live, RefusesWhatItCannotServe) {
  Fixture fx;
  Tunnels t(fx.options());
  int port = fx.echo.Port();
  struct Case {
    std::string thread;
    link::Request req;
    std::string error;
  } cases[] = {
      {"t1", link::Request{.kind = "live"}, "Update Varnel on this computer to watch this from elsewhere."},
      {"", liveAsk("port", "3000"), "Update Varnel on this computer to watch this from elsewhere."},
      {"t1", liveAsk("port", "3000", ""), "Update Varnel on this computer to watch this from elsewhere."},
      {"t1", liveAsk("device", ""), "Update Varnel on this computer to watch this from elsewhere."},
      {"t1", liveAsk("browser", "tab1"), "Update Varnel on this computer to watch this from elsewhere."},
      {"t1", liveAsk("port", "0"), "That is not a port number."},
      {"t1", liveAsk("port", "65536"), "That is not a port number."},
      {"t1", liveAsk("port", "abc"), "That is not a port number."},
      {"gone", liveAsk("port", "3000"),
       "This thread's folder is not one Varnel may use on this machine any more."},
      {"t1", liveAsk("port", "3001"), "Port 3001 is not a server started from this session's folders."},
      {"", liveAsk("share_port", "1023"), "That is not a port Varnel shares (1024 to 65535)."},
      {"", liveAsk("share_port", "x"), "That is not a port Varnel shares (1024 to 65535)."},
      {"t1", liveAsk("share_port", "3001"), "Port 3001 is not a server started from this session's folders."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.LiveRequest(c.thread, c.req).error, c.error) << c.req.live.text;
  }
  EXPECT_EQ(t.ScreenRequest("t1", link::Request{.kind = "screen"}).error,
            "Remote desktop is off on this device. Its owner can turn it on in Varnel on that device.");
  fx.off = true;
  EXPECT_EQ(t.LiveRequest("t1", liveAsk("port", std::to_string(port))).error,
            "Port forwarding is turned off on studio.");
  EXPECT_EQ(t.LiveRequest("", liveAsk("share_port", "8080")).error,
            "Port sharing is turned off on studio (Let Other Devices Reach Servers).");
  // The hub's own port on this computer is never shared.
  fx.off = false;
  TunnelOptions o = fx.options();
  o.HubURL = "http://localhost:8080";
  Tunnels local(o);
  EXPECT_EQ(local.LiveRequest("", liveAsk("share_port", "8080")).error,
            "Port 8080 is Varnel's own hub here: it is not shared.");
  EXPECT_EQ(t.Lives(), 0);
}

TEST(Live, AddressesAndHubPorts) {
  EXPECT_EQ(PortAddrs("*", 3000), (std::vector<std::string>{"127.0.0.1:3000", "[::1]:3000"}));
  EXPECT_EQ(PortAddrs("::1", 3000), (std::vector<std::string>{"[::1]:3000", "127.0.0.1:3000"}));
  EXPECT_EQ(PortAddrs("192.168.1.5", 3000),
            (std::vector<std::string>{"192.168.1.5:3000", "127.0.0.1:3000", "[::1]:3000"}));
  EXPECT_EQ(LiveURL("https://hub.example/base/"), "wss://hub.example/base/api/v1/machines/live");
  EXPECT_EQ(LiveURL("http://127.0.0.1:9"), "ws://127.0.0.1:9/api/v1/machines/live");
  EXPECT_EQ(ShareURL("http://h", "a/b c"), "ws://h/api/v1/port-share-tunnels/a%2Fb%20c");
  EXPECT_TRUE(IsHubPort("http://localhost:8080", 8080));
  EXPECT_TRUE(IsHubPort("http://[::1]:8443", 8443));
  EXPECT_TRUE(IsHubPort("http://127.0.0.2:2000", 2000));
  EXPECT_FALSE(IsHubPort("http://localhost", 8080));
  EXPECT_TRUE(IsHubPort("https://localhost", 443));
  EXPECT_FALSE(IsHubPort("https://hub.example:8080", 8080));
  EXPECT_FALSE(IsHubPort("not a url", 80));
}

TEST(Live, APortViewReachesTheSessionsServerThroughTheHub) {
  Fixture fx;
  Tunnels t(fx.options());
  link::Response r = t.LiveRequest("t1", liveAsk("port", std::to_string(fx.echo.Port()), "view-1"));
  ASSERT_TRUE(r.error.empty()) << r.error;
  EXPECT_EQ(r.data.text, "{}");
  ASSERT_TRUE(WaitUntil([&] { return fx.hub->LiveEnds() == 1; }));
  auto v = viewer(*fx.hub, "view-1");
  ASSERT_TRUE(v);
  EXPECT_EQ(echoThrough(*v, "through the hub"), "through the hub");
  v->Close();
  EXPECT_TRUE(WaitUntil([&] { return t.Lives() == 0; }));
}

TEST(Live, ASeventeenthTunnelWaitsForOneToEnd) {
  Fixture fx;
  Tunnels t(fx.options());
  std::string port = std::to_string(fx.echo.Port());
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(t.LiveRequest("t1", liveAsk("port", port, fmt::format("k{}", i))).error.empty());
  }
  EXPECT_EQ(t.LiveRequest("t1", liveAsk("port", port, "k16")).error,
            "Too many are watching this computer now.");
  ASSERT_TRUE(WaitUntil([&] { return fx.hub->OpenLiveEnds() == 16; }));
  {
    auto v = viewer(*fx.hub, "k3");
    ASSERT_TRUE(v);
    EXPECT_EQ(echoThrough(*v, "xyz"), "xyz");
  }
  ASSERT_TRUE(WaitUntil([&] { return t.Lives() == 15; }));
  EXPECT_TRUE(t.LiveRequest("t1", liveAsk("port", port, "k16")).error.empty());
  // The run's end ends every tunnel.
  fx.run.Cancel();
  EXPECT_TRUE(WaitUntil([&] { return t.Lives() == 0; }));
  EXPECT_EQ(t.LiveRequest("t1", liveAsk("port", port, "k17")).error,
            "Too many are watching this computer now.");
}

TEST(Live, AServeEndingWithACloseErrorPassesItsCodeOn) {
  Fixture fx;
  Tunnels t(fx.options());
  std::atomic<bool> done{false};
  ASSERT_TRUE(t.Tunnel("t1", "c1", "browser", [&](const Context&, const std::shared_ptr<net::WebSocket>& ws) {
                 auto m = ws->Read(Context::Background());
                 done = true;
                 if (m) return Status(Failf("unexpected"));
                 return Status(Fail(m.error()));
               }).error.empty());
  auto ws = net::DialWebSocket(Context::Background(), fx.hub->ViewerURL("c1"));
  ASSERT_TRUE(ws);
  ScopedContext c(WithTimeout(Context::Background(), seconds(5)));
  ASSERT_TRUE((*ws)->Close(c, 4400, "no such tab"));
  EXPECT_TRUE(WaitUntil([&] { return done.load() && t.Lives() == 0; }));
}

}  // namespace
}  // namespace varnel::ports
