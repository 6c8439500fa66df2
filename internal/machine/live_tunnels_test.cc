// Live tunnels and port shares end to end: runners, the fake hub's
// tunnels, real lsof and python3 servers, loopback echo servers.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "internal/portmux/portmux.h"
#include "internal/ports/live.h"
#include "internal/runner/runner.h"
#include "testing/fakehub/fakehub.h"
#include "testing/support.h"
#include "testing/yamux_peers.h"

namespace varnel::runner {
namespace {

using testing::FakeHub;
using testing::HubFrame;
using testing::LoopbackServer;
using testing::PyServer;
using testing::WaitUntil;

// A runner connected to the hub, on a thread of its own.
struct Machine {
  std::unique_ptr<Runner> r;
  std::optional<ScopedContext> ctx;
  std::thread thread;
  Machine(Options o) {
    o.Token = "machine-token";
    o.UserID = "user-1";
    o.Log = Logger::Memory();
    o.MinBackoff = milliseconds(10);
    o.MaxBackoff = milliseconds(50);
    o.Commands = [](Host&, const Context&, const Frame&) {};
    r = Runner::New(std::move(o));
    ctx.emplace(WithCancel(Context::Background()));
    thread = std::thread([this] { (void)r->Run(*ctx); });
  }
  ~Machine() {
    ctx->Cancel();
    thread.join();
  }
};

// The response the machine sent to request `id`, once it came.
std::optional<HubFrame> responseTo(FakeHub& hub, const std::string& id) {
  std::optional<HubFrame> got;
  WaitUntil([&] {
    for (const HubFrame& f : hub.FramesOfType("response"))
      if (f.id == id) got = f;
    return got.has_value();
  });
  return got;
}

std::string get(portmux::Session& s) {
  auto st = s.Open(Context::Background());
  if (!st) return st.error().message();
  if (!(*st)->Write(Context::Background(), "GET / HTTP/1.0\r\n\r\n")) return "write failed";
  return testing::ReadAll(**st);
}

TEST(LiveTunnels, APortViewReachesTheSessionsServerAndOutlivesAReconnect) {
  if (::access("/usr/bin/lsof", X_OK) != 0) GTEST_SKIP() << "lsof is not installed";
  auto hub = FakeHub::Start();
  std::string root = testing::MakeTempDir("view");
  std::string folder = root + "/session";
  std::filesystem::create_directories(folder + "/web");
  PyServer inside(folder + "/web");
  PyServer above(root);
  Options o;
  o.HubURL = hub->URL();
  o.Name = "studio";
  o.Folders = {folder};
  Machine m(std::move(o));
  ASSERT_TRUE(hub->WaitFrame("caught_up"));

  auto ask = [&](const std::string& id, int port, const std::string& ticket) {
    std::string data = fmt::format(
        R"({{"kind":"live","work_dir":"{}","live":{{"ticket":"{}","kind":"port","target":"{}"}}}})", folder,
        ticket, port);
    EXPECT_TRUE(hub->SendFrame("request", "t1", data, id, "user-1"));
    return responseTo(*hub, id);
  };
  auto refused = ask("r0", above.port(), "v0");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->data.find(
                fmt::format("Port {} is not a server started from this session's folders.", above.port())),
            std::string::npos)
      << refused->data;
  auto ok = ask("r1", inside.port(), "v1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data, R"({"data":{}})");
  ASSERT_TRUE(WaitUntil([&] { return hub->LiveEnds() == 1; }));
  auto ws = net::DialWebSocket(Context::Background(), hub->ViewerURL("v1"));
  ASSERT_TRUE(ws);
  auto view =
      portmux::Session::Client(Context::Background(), std::shared_ptr<net::WebSocket>(std::move(*ws)));
  ASSERT_TRUE(view);
  EXPECT_NE(get(**view).find("200 OK"), std::string::npos);

  // The hub's socket drops and comes back; the tunnel stays.
  hub->Drop();
  ASSERT_TRUE(hub->WaitConnections(2));
  ASSERT_TRUE(WaitUntil([&] { return hub->FramesOfType("caught_up").size() >= 2; }));
  EXPECT_NE(get(**view).find("200 OK"), std::string::npos);
  EXPECT_EQ(hub->OpenLiveEnds(), 1);
}

TEST(LiveTunnels, APortShareBetweenTwoRunners) {
  FakeHub::Options ho;
  ho.share_ids = {"share-1"};
  auto hub = FakeHub::Start(ho);
  LoopbackServer echo4(testing::Echo);
  std::atomic<bool> off{false};
  std::atomic<int> asks{0};
  const int shared_port = echo4.Port();

  // The sharing machine, connected to the hub.
  Options so;
  so.HubURL = hub->URL();
  so.Name = "studio";
  so.PortsOff = [&] { return off.load(); };
  Machine sharing(std::move(so));
  ASSERT_TRUE(hub->WaitFrame("caught_up"));
  // The hub asks the sharing machine for its end of each share tunnel.
  hub->OnShareTunnel([&, shared_port](const std::string&) {
    std::string id = fmt::format("s{}", ++asks);
    std::string ticket = "share-" + id;
    (void)hub->SendFrame(
        "request", "",
        fmt::format(R"({{"kind":"live","live":{{"ticket":"{}","kind":"share_port","target":"{}"}}}})", ticket,
                    shared_port),
        id, "user-1");
    FakeHub::ShareAsk a;
    a.ticket = ticket;
    a.refusal = [&hub, id]() -> std::string {
      for (const HubFrame& f : hub->FramesOfType("response")) {
        if (f.id != id) continue;
        auto r = DecodeJson<link::Response>(f.data);
        return r ? r->error : "";
      }
      return "";
    };
    return a;
  });

  // The using machine only answers requests: its forwards dial the hub.
  Options uo;
  uo.HubURL = hub->URL();
  uo.Token = "machine-token";
  uo.UserID = "user-1";
  uo.Log = Logger::Memory();
  uo.Commands = [](Host&, const Context&, const Frame&) {};
  auto using_ = Runner::New(std::move(uo));
  auto shares = [&](const std::string& id, const std::string& list) {
    using_->handle(Context::Background(), Frame{"request", id, "", "user-1",
                                                RawJson{R"({"kind":"port_shares","shares":)" + list + "}"}});
    ports::PortSharesState st;
    WaitUntil([&] {
      for (Frame& f : using_->outbox().frames()) {
        if (f.type != "response" || f.id != id) continue;
        auto r = DecodeJson<link::Response>(f.data.text);
        auto got = r ? DecodeJson<ports::PortSharesState>(r->data.text) : Failf("no answer");
        if (got) st = *got;
        return true;
      }
      return false;
    });
    return st;
  };
  auto one = [&](int local_port) {
    return fmt::format(R"([{{"id":"share-1","port":{},"local_port":{}}}])", shared_port, local_port);
  };
  auto problem = [&](const std::string& id, int local_port) {
    auto st = shares(id, one(local_port));
    return st.states.size() == 1 ? st.states[0].problem : "no state";
  };
  auto st = shares("p1", one(testing::FreePort()));
  ASSERT_EQ(st.states.size(), 1u);
  EXPECT_EQ(st.states[0].problem, "");
  int local = st.states[0].local_port;
  ASSERT_NE(local, 0);
  auto through = [&](const std::string& text) {
    auto c = net::Conn::Dial(Context::Background(), fmt::format("127.0.0.1:{}", local), seconds(5));
    if (!c) return std::string("no connection");
    // A connection the forward closes at once may already refuse the write;
    // what it reads is then nothing, as for a close after the write.
    if ((*c)->Write(Context::Background(), text)) (void)(*c)->CloseWrite();  // the read tells
    return testing::ReadAll(**c);
  };
  EXPECT_EQ(through("over the share"), "over the share");

  // Eight connections at once are served; a ninth is closed.
  std::vector<std::unique_ptr<net::Conn>> eight;
  for (int i = 0; i < 8; ++i) {
    auto c = net::Conn::Dial(Context::Background(), fmt::format("127.0.0.1:{}", local), seconds(5));
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write(Context::Background(), "x"));
    std::vector<char> b(1);
    ASSERT_TRUE((*c)->ReadSome(Context::Background(), b));
    eight.push_back(std::move(*c));
  }
  auto ninth = net::Conn::Dial(Context::Background(), fmt::format("127.0.0.1:{}", local), seconds(5));
  ASSERT_TRUE(ninth);
  EXPECT_EQ(testing::ReadAll(**ninth), "");
  eight.clear();

  // Sharing turned off: the tunnel closes with 4400 within 3 s, and its
  // reason becomes the share's problem.
  off = true;
  int n = 1;
  ASSERT_TRUE(WaitUntil([&] { return !problem(fmt::format("q{}", ++n), local).empty(); }, seconds(10)));
  EXPECT_EQ(problem("p3", local), "Port sharing was turned off on studio.");
  // The next connection dials again and is refused; one within 10 s after
  // that is closed without a dial.
  EXPECT_EQ(through("again"), "");
  int dialled = static_cast<int>(hub->ShareTunnels().size());
  EXPECT_EQ(through("soon"), "");
  EXPECT_EQ(static_cast<int>(hub->ShareTunnels().size()), dialled);
  EXPECT_EQ(problem("p4", local), "Port sharing is turned off on studio (Let Other Devices Reach Servers).");
  // The share's list without it stops the forward.
  EXPECT_TRUE(shares("p5", "[]").states.empty());
  EXPECT_FALSE(net::Conn::Dial(Context::Background(), fmt::format("127.0.0.1:{}", local), seconds(5)));
}

}  // namespace
}  // namespace varnel::runner
