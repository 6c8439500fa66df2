#include "internal/forward/forward.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "internal/portmux/portmux.h"
#include "testing/yamux_peers.h"

namespace varnel::forward {
namespace {

using testing::LoopbackServer;
using testing::TunnelServer;
using testing::WaitUntil;

std::unique_ptr<net::Conn> connect(int port) {
  auto c = net::Conn::Dial(Context::Background(), fmt::format("127.0.0.1:{}", port), seconds(5));
  EXPECT_TRUE(c);
  return c ? std::move(*c) : nullptr;
}

// The hub's side, reduced to a tunnel endpoint: each tunnel is either
// served (to an echo server) or closed at once with a reason.
struct Hub {
  LoopbackServer echo{testing::Echo};
  std::atomic<int> dials{0};
  std::atomic<int> served{0};
  std::atomic<bool> refuse{false};
  TunnelServer tunnels{[this](const net::ServerRequest&, std::shared_ptr<net::WebSocket> ws) {
    if (refuse) {
      ScopedContext c(WithTimeout(Context::Background(), seconds(5)));
      (void)ws->Close(c, 4400, "The share was removed.");
      return;
    }
    (void)portmux::Serve(Context::Background(), ws, [this](const Context& ctx) {
      return portmux::DialTCP(ctx, echo.Addr(), seconds(5));
    });
    ++served;
  }};
  Dial dial() {
    return [this](const Context& ctx, const Target&) -> Result<std::shared_ptr<net::WebSocket>> {
      ++dials;
      auto ws = TRY(net::DialWebSocket(ctx, tunnels.URL()));
      return std::shared_ptr<net::WebSocket>(std::move(ws));
    };
  }
};

TEST(Forwarder, StartsListsAndStopsForwards) {
  Hub hub;
  Forwarder f(hub.dial());
  LoopbackServer taken(testing::Echo);
  auto a = f.StartTarget(Target{.ThreadID = "t1", .Port = 3000}, taken.Port());
  ASSERT_TRUE(a);
  EXPECT_NE(a->local_port, taken.Port());
  EXPECT_EQ(a->url, fmt::format("http://localhost:{}", a->local_port));
  auto again = f.StartTarget(Target{.ThreadID = "t1", .Port = 3000}, 4000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->local_port, a->local_port);
  for (auto [port, local] : {std::pair{0, 4000}, {65536, 4000}, {3000, 0}}) {
    auto bad = f.StartTarget(Target{.ThreadID = "t1", .Port = port}, local);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "That is not a port.");
  }
  auto b = f.StartTarget(Target{.ShareID = "s/1", .Port = 8080}, taken.Port());
  ASSERT_TRUE(b);
  auto list = f.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_LT(list[0].local_port, list[1].local_port);
  EXPECT_EQ(EncodeJson(*a).find("share_id"), std::string::npos);
  EXPECT_NE(EncodeJson(*b).find(R"("share_id":"s/1")"), std::string::npos);
  EXPECT_FALSE(f.Stop(0));
  EXPECT_EQ(f.StopWhere([](const Forward& fw) { return !fw.share_id.empty(); }), 1);
  EXPECT_EQ(f.List().size(), 1u);
  EXPECT_TRUE(f.Stop(a->local_port));
  EXPECT_TRUE(f.List().empty());
}

TEST(Forwarder, ConnectionsShareOneTunnelAndStopAllEndsThem) {
  Hub hub;
  Forwarder f(hub.dial());
  auto fw = f.StartTarget(Target{.ThreadID = "t1", .Port = 3000}, testing::FreePort());
  ASSERT_TRUE(fw);
  auto one = connect(fw->local_port);
  ASSERT_TRUE(one->Write(Context::Background(), "one"));
  ASSERT_TRUE(one->CloseWrite());
  EXPECT_EQ(testing::ReadAll(*one), "one");
  auto two = connect(fw->local_port);
  ASSERT_TRUE(two->Write(Context::Background(), "two"));
  std::vector<char> b(3);
  ASSERT_TRUE(two->ReadSome(Context::Background(), b));
  EXPECT_EQ(hub.dials.load(), 1);
  f.StopAll();
  EXPECT_EQ(testing::ReadAll(*two), "");
  EXPECT_TRUE(f.List().empty());
  EXPECT_TRUE(WaitUntil([&] { return hub.served.load() == 1; }));
  EXPECT_FALSE(
      net::Conn::Dial(Context::Background(), fmt::format("127.0.0.1:{}", fw->local_port), seconds(5)));
}

TEST(Forwarder, ARefusedTunnelIsTheProblemAndHoldsOffNewDials) {
  Hub hub;
  hub.refuse = true;
  FakeClock clock;
  Forwarder f(hub.dial(), Limits{.MaxConns = 8, .IdleClose = minutes(5), .RefusedWait = seconds(10)}, &clock);
  auto fw = f.StartTarget(Target{.ShareID = "s1", .Port = 8080}, testing::FreePort());
  ASSERT_TRUE(fw);
  auto first = connect(fw->local_port);
  EXPECT_EQ(testing::ReadAll(*first), "");
  EXPECT_EQ(f.List()[0].problem, "The share was removed.");
  clock.Advance(seconds(5));
  auto soon = connect(fw->local_port);
  EXPECT_EQ(testing::ReadAll(*soon), "");
  EXPECT_EQ(hub.dials.load(), 1);
  // Eleven seconds on it dials again, and a tunnel that stays up for 300
  // ms clears the problem.
  hub.refuse = false;
  clock.Advance(seconds(6));
  auto later = connect(fw->local_port);
  ASSERT_TRUE(WaitUntil(
      [&] { return hub.dials.load() == 2 && clock.Pending() > 0 && clock.NextIn() <= milliseconds(300); }));
  clock.Advance(milliseconds(300));
  ASSERT_TRUE(later->Write(Context::Background(), "hi"));
  ASSERT_TRUE(later->CloseWrite());
  EXPECT_EQ(testing::ReadAll(*later), "hi");
  EXPECT_EQ(f.List()[0].problem, "");

  // Five idle minutes close the tunnel; the forward still listens.
  ASSERT_TRUE(WaitUntil([&] { return clock.Pending() == 1 && clock.NextIn() > minutes(4); }));
  clock.Advance(minutes(5));
  EXPECT_TRUE(WaitUntil([&] { return hub.served.load() == 1; }));
  EXPECT_EQ(f.List().size(), 1u);
  EXPECT_EQ(f.List()[0].problem, "");
}

TEST(Forwarder, ANinthConnectionIsClosedAtOnce) {
  Hub hub;
  std::atomic<bool> release{false};
  Dial inner = hub.dial();
  Dial slow = [&](const Context& ctx, const Target& t) {
    WaitUntil([&] { return release.load() || ctx.Done(); });
    return inner(ctx, t);
  };
  Forwarder f(slow, Limits{.MaxConns = 8});
  auto fw = f.StartTarget(Target{.ShareID = "s1", .Port = 8080}, testing::FreePort());
  ASSERT_TRUE(fw);
  std::vector<std::unique_ptr<net::Conn>> conns;
  for (int i = 0; i < 9; ++i) conns.push_back(connect(fw->local_port));
  // While the eight wait for their tunnel, one of the nine is turned away
  // at once.
  size_t turned_away = conns.size();
  ASSERT_TRUE(WaitUntil([&] {
    for (size_t i = 0; i < conns.size(); ++i) {
      ScopedContext brief(WithTimeout(Context::Background(), milliseconds(20)));
      std::vector<char> b(1);
      auto n = conns[i]->ReadSome(brief, b);
      if (!n && Is(n.error(), net::kErrEOF)) turned_away = i;
    }
    return turned_away < conns.size();
  }));
  EXPECT_EQ(hub.dials.load(), 0);
  release = true;
  for (size_t i = 0; i < conns.size(); ++i) {
    if (i == turned_away) continue;
    ASSERT_TRUE(conns[i]->Write(Context::Background(), "x"));
    ASSERT_TRUE(conns[i]->CloseWrite());
    EXPECT_EQ(testing::ReadAll(*conns[i]), "x");
  }
}

}  // namespace
}  // namespace varnel::forward
