/*
 * Checks the port tunnel against foreign yamux peers in both roles, then with this code at both
 * ends. The parameterized cases let a peer serve while Session::Client opens streams, or let the
 * peer connect while a TunnelServer hands its websocket to Serve, with loopback TCP servers as the
 * shared port. Bytes are compared after the round trip, and half-closes, refused dials, close
 * reasons and large messages are each provoked. Server handlers, stream threads and the test
 * thread share results through atomics or under a mutex, and what happens on another thread is
 * polled with WaitUntil.
 */
#include "internal/portmux/portmux.h"

#include <openssl/evp.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "internal/net/websocket.h"
#include "testing/support.h"
#include "testing/yamux_peers.h"

namespace varnel::portmux {
namespace {

using testing::LoopbackServer;
using testing::PeerKind;
using testing::ReadN;
using testing::TunnelServer;
using testing::YamuxPeer;

// Gives the raw digest, 32 bytes and not hex. EVP_Digest sets n, so the string takes just the
// bytes it wrote into md, which has room for the largest digest.
std::string sha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The same seed gives the same bytes, since the standard fixes the sequence of mt19937; each call
// yields 32 bits, of which the low 8 are kept. Streams get different seeds, so bytes delivered to
// the wrong stream show up as a mismatch.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Holds its own copy of the address, because the function is called later, on Serve's workers.
Dial dialTo(std::string addr) {
  return [addr](const Context& ctx) { return DialTCP(ctx, addr, seconds(5)); };
}

// A failed dial is recorded as a test failure and gives null. The pointer is shared because the
// transport under a session keeps the websocket too.
std::shared_ptr<net::WebSocket> dial(const std::string& url) {
  auto ws = net::DialWebSocket(Context::Background(), url);
  EXPECT_TRUE(ws) << (ws ? "" : ws.error().message());
  if (!ws) return nullptr;
  return std::shared_ptr<net::WebSocket>(std::move(*ws));
}

// The server that answers "hi" and half-closes at once, then keeps what
// still comes until the other side ends too.
struct HalfCloser {
  std::mutex mu;
  std::string after;
  // Declared last, so it is built after, and destroyed before, the mutex and the string its
  // handler uses.
  LoopbackServer server{[this](net::Conn& c) {
    (void)c.Write(Context::Background(), "hi");
    (void)c.CloseWrite();
    // Reads without holding mu: this blocks until the other side ends, and After must stay
    // callable meanwhile.
    std::string rest = testing::ReadAll(c);
    std::lock_guard lock(mu);
    after = rest;
  }};
  // Stays "" until the other side has ended its data, so tests poll it instead of reading it once.
  std::string After() {
    std::lock_guard lock(mu);
    return after;
  }
};

// Our connecting end against the peer's port-owning end, and our
// port-owning end against the peer's connecting end.
class PeerTest : public ::testing::TestWithParam<PeerKind> {
 protected:
  void SetUp() override {
    if (!testing::HavePeer(GetParam()))
      GTEST_SKIP() << "the " << testing::PeerName(GetParam()) << " peer is not installed";
  }
};

TEST_P(PeerTest, ClientStreamsCarryDataIntactAndKeepHalfCloses) {
  LoopbackServer echo(testing::Echo);
  YamuxPeer peer(GetParam(), YamuxPeer::Mode::kServe, echo.Addr());
  ASSERT_FALSE(peer.Addr().empty()) << peer.ErrorTail();
  auto session = Session::Client(Context::Background(), dial("ws://" + peer.Addr() + "/"));
  ASSERT_TRUE(session);
  constexpr int kStreams = 64;
  std::vector<std::thread> ts;
  std::atomic<int> intact{0};
  for (int i = 0; i < kStreams; ++i) {
    // i is captured by value, because the loop changes it while the thread runs.
    ts.emplace_back([&, i] {
      auto st = (*session)->Open(Context::Background());
      if (!st) return;
      // From 300,000 bytes for stream 0 to 363,000 for stream 63. All exceed yamux's initial
      // window of 262,144 bytes, so a stream completes only if window updates arrive while it is
      // sending.
      std::string data = randomBytes(300'000 + static_cast<size_t>(i) * 1000, static_cast<unsigned>(i));
      // Writes beside the reader below, so the echo is drained while data still goes out. The
      // half-close follows the last byte, and reading must go on after it.
      std::thread w([&] {
        if ((*st)->Write(Context::Background(), data)) (void)(*st)->CloseWrite();
      });
      std::string back = testing::ReadAll(**st);
      w.join();
      // A stream that fails to open or comes back changed isn't counted, so the total after the
      // joins falls short of 64.
      if (sha256(back) == sha256(data)) ++intact;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(intact.load(), kStreams);

  // The local server half-closes after its answer: we read the end of data
  // and what we write after it still reaches the server.
  HalfCloser half;
  YamuxPeer peer2(GetParam(), YamuxPeer::Mode::kServe, half.server.Addr());
  auto s2 = Session::Client(Context::Background(), dial("ws://" + peer2.Addr() + "/"));
  ASSERT_TRUE(s2);
  auto st = (*s2)->Open(Context::Background());
  ASSERT_TRUE(st);
  // Our side is still open here, so this returns only if the server's half-close came through as
  // an end of data of its own.
  EXPECT_EQ(testing::ReadAll(**st), "hi");
  // The 2019 hashicorp/yamux stops reading a stream once it closed its own
  // side, so what follows cannot reach the server through that peer.
  if (GetParam() == PeerKind::kGo) return;
  ASSERT_TRUE((*st)->Write(Context::Background(), "still here"));
  ASSERT_TRUE((*st)->CloseWrite());
  EXPECT_TRUE(testing::WaitUntil([&] { return half.After() == "still here"; }));
}

TEST_P(PeerTest, ServeCarriesThePeersStreamsAndKeepsHalfCloses) {
  LoopbackServer echo(testing::Echo);
  HalfCloser half;
  // Read by the dial function on Serve's workers while the test thread sets it. The target is
  // chosen as each stream is dialed, so one tunnel reaches both servers.
  std::atomic<bool> to_half{false};
  std::mutex mu;
  std::vector<Status> served;
  TunnelServer tunnels([&](const net::ServerRequest&, std::shared_ptr<net::WebSocket> ws) {
    Status st = Serve(Context::Background(), ws, [&](const Context& ctx) {
      return DialTCP(ctx, to_half ? half.server.Addr() : echo.Addr(), seconds(5));
    });
    std::lock_guard lock(mu);
    served.push_back(st);
  });
  {
    // The block bounds the peer's life: it is destroyed at the closing brace, and the wait for
    // Serve's return depends on that.
    YamuxPeer peer(GetParam(), YamuxPeer::Mode::kConnect, tunnels.URL());
    ASSERT_FALSE(peer.Addr().empty()) << peer.ErrorTail();
    constexpr int kStreams = 64;
    std::vector<std::thread> ts;
    std::atomic<int> intact{0};
    for (int i = 0; i < kStreams; ++i) {
      ts.emplace_back([&, i] {
        // A plain TCP connection to the peer's own port, which the peer carries to Serve as a
        // stream.
        auto c = net::Conn::Dial(Context::Background(), peer.Addr(), seconds(5));
        if (!c) return;
        std::string data = randomBytes(300'000 + static_cast<size_t>(i) * 1000, static_cast<unsigned>(i));
        std::thread w([&] { (void)(*c)->Write(Context::Background(), data); });
        // The 2019 hashicorp/yamux ends a stream's reading as soon as it
        // closed its own side, so everything is read back before closing.
        std::string back = ReadN(**c, data.size());
        w.join();
        (void)(*c)->CloseWrite();
        // The second read must be empty, so surplus bytes after the echo fail the stream as well.
        if (sha256(back) == sha256(data) && testing::ReadAll(**c).empty()) ++intact;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(intact.load(), kStreams);

    // The 64 threads are joined by now, so just the connection dialed next goes to the
    // half-closing server.
    to_half = true;
    auto c = net::Conn::Dial(Context::Background(), peer.Addr(), seconds(5));
    ASSERT_TRUE(c);
    EXPECT_EQ(testing::ReadAll(**c), "hi");
    ASSERT_TRUE((*c)->Write(Context::Background(), "still here"));
    ASSERT_TRUE((*c)->CloseWrite());
    EXPECT_TRUE(testing::WaitUntil([&] { return half.After() == "still here"; }));
  }
  // The peer went away: Serve returned, without an error when the peer's
  // end was clean or with the lost connection's.
  EXPECT_TRUE(testing::WaitUntil([&] {
    // One entry for 65 connections: they all shared a single tunnel. Whether its status is an
    // error is left open.
    std::lock_guard lock(mu);
    return served.size() == 1;
  }));
}

TEST_P(PeerTest, AStreamToADeadPortClosesAlone) {
  varnel::testing::RefusedAddr dead;
  const std::string addr = dead.Addr();
  YamuxPeer peer(GetParam(), YamuxPeer::Mode::kServe, addr);
  ASSERT_FALSE(peer.Addr().empty()) << peer.ErrorTail();
  auto session = Session::Client(Context::Background(), dial("ws://" + peer.Addr() + "/"));
  ASSERT_TRUE(session);
  // Two rounds, because the second stream can open only if the refusal of the first left the
  // session alive.
  for (int i = 0; i < 2; ++i) {
    auto st = (*session)->Open(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(testing::ReadAll(**st), "");
  }
  // The outer Done reads the state of the context that the inner one returns; false means the
  // session still runs.
  EXPECT_FALSE((*session)->Done().Done());

  // Our serving end: a failed dial closes that stream only.
  LoopbackServer echo(testing::Echo);
  std::atomic<int> dials{0};
  TunnelServer tunnels([&](const net::ServerRequest&, std::shared_ptr<net::WebSocket> ws) {
    (void)Serve(Context::Background(), ws, [&](const Context& ctx) -> Result<std::unique_ptr<Conn>> {
      // Refuses the first stream only. The counter is atomic because Serve dials on its workers.
      if (dials++ == 0) return Fail(Error("nothing listens"));
      return DialTCP(ctx, echo.Addr(), seconds(5));
    });
  });
  YamuxPeer connect(GetParam(), YamuxPeer::Mode::kConnect, tunnels.URL());
  ASSERT_FALSE(connect.Addr().empty()) << connect.ErrorTail();
  auto first = net::Conn::Dial(Context::Background(), connect.Addr(), seconds(5));
  ASSERT_TRUE(first);
  // Reading to the end before dialing again fixes the order: this connection meets the refused
  // dial, the next one the echo server.
  EXPECT_EQ(testing::ReadAll(**first), "");
  auto second = net::Conn::Dial(Context::Background(), connect.Addr(), seconds(5));
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->Write(Context::Background(), "ping"));
  // Reads exactly four bytes, since this connection is not half-closed and an end of data need not
  // come.
  EXPECT_EQ(ReadN(**second, 4), "ping");
}

TEST_P(PeerTest, ThePeersCloseReasonAndTextMessages) {
  LoopbackServer echo(testing::Echo);
  YamuxPeer peer(GetParam(), YamuxPeer::Mode::kServe, echo.Addr());
  ASSERT_FALSE(peer.Addr().empty()) << peer.ErrorTail();
  // The query tells the peer which close to send. The reason must survive code 4400, while 1000
  // and 1001 count as clean ends and must yield "".
  struct Case {
    std::string query, reason;
  } cases[] = {
      {"?close=4400&reason=Port%20sharing%20was%20turned%20off&after=200", "Port sharing was turned off"},
      {"?close=1000&reason=bye&after=200", ""},
      {"?close=1001&reason=away&after=200", ""},
  };
  for (const Case& c : cases) {
    auto session = Session::Client(Context::Background(), dial("ws://" + peer.Addr() + "/" + c.query));
    ASSERT_TRUE(session);
    // The reason is known only once the peer's close has arrived, so the end of the session is
    // awaited first.
    EXPECT_TRUE((*session)->Done().WaitFor(seconds(30))) << c.query;
    EXPECT_EQ((*session)->CloseReason(), c.reason) << c.query;
    auto st = (*session)->Open(Context::Background());
    EXPECT_FALSE(st) << c.query;
  }
  // A text message ends the tunnel.
  auto ws = dial("ws://" + peer.Addr() + "/?text=1&after=200");
  auto session = Session::Client(Context::Background(), ws);
  ASSERT_TRUE(session);
  EXPECT_TRUE((*session)->Done().WaitFor(seconds(30)));
  // The tunnel was ended from this side with 1003, so there is no reason of the peer's to report.
  EXPECT_EQ((*session)->CloseReason(), "");
}

TEST_P(PeerTest, TwoMebibyteMessagesAreTaken) {
  constexpr int kStreams = 8;
  // 262,144 bytes, one initial window; eight of them make 2,097,152, the size asked of the peer
  // here and below.
  constexpr size_t kEach = 256 << 10;
  // The peer serving: the echoes of eight full windows come as one message.
  LoopbackServer echo(testing::Echo);
  YamuxPeer peer(GetParam(), YamuxPeer::Mode::kServe, echo.Addr());
  ASSERT_FALSE(peer.Addr().empty()) << peer.ErrorTail();
  auto session = Session::Client(Context::Background(), dial("ws://" + peer.Addr() + "/?big=2097152"));
  ASSERT_TRUE(session);
  std::vector<std::thread> ts;
  std::atomic<int> intact{0};
  for (int i = 0; i < kStreams; ++i) {
    ts.emplace_back([&, i] {
      auto st = (*session)->Open(Context::Background());
      if (!st) return;
      std::string data = randomBytes(kEach, static_cast<unsigned>(i) + 100);
      // The data fits the initial window exactly, so it can be written whole before reading starts
      // and needs no second thread.
      if (!(*st)->Write(Context::Background(), data) || !(*st)->CloseWrite()) return;
      if (testing::ReadAll(**st) == data) ++intact;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(intact.load(), kStreams);

  // The peer connecting: its first eight full windows come as one message.
  // Answers the count once a full window has come, without waiting for the
  // end (which the 2019 hashicorp/yamux would not keep apart from reading).
  testing::LoopbackServer sink([](net::Conn& c) {
    (void)c.Write(Context::Background(), std::to_string(ReadN(c, kEach).size()));
    (void)c.CloseWrite();
  });
  TunnelServer tunnels([&](const net::ServerRequest&, std::shared_ptr<net::WebSocket> ws) {
    (void)Serve(Context::Background(), ws, dialTo(sink.Addr()));
  });
  YamuxPeer connect(GetParam(), YamuxPeer::Mode::kConnect, tunnels.URL(), 2 << 20);
  ASSERT_FALSE(connect.Addr().empty()) << connect.ErrorTail();
  std::vector<std::unique_ptr<net::Conn>> conns;
  for (int i = 0; i < kStreams; ++i) {
    auto c = net::Conn::Dial(Context::Background(), connect.Addr(), seconds(5));
    ASSERT_TRUE(c);
    // All eight connections are written before one is read, which lets the peer gather their
    // windows into one message.
    ASSERT_TRUE((*c)->Write(Context::Background(), randomBytes(kEach, static_cast<unsigned>(i))));
    conns.push_back(std::move(*c));
  }
  for (auto& c : conns) EXPECT_EQ(testing::ReadAll(*c), std::to_string(kEach));
}

// The returned name becomes the suffix of each test's name, so it must differ between kinds and
// hold only characters gtest accepts there.
INSTANTIATE_TEST_SUITE_P(Peers, PeerTest, ::testing::Values(PeerKind::kGo, PeerKind::kLibp2p),
                         [](const auto& p) { return std::string(testing::PeerName(p.param)); });

// Our two ends together, for what the peers cannot show.
TEST(Portmux, ServeEndsWithItsContextAndOnAPeersCleanEnd) {
  LoopbackServer echo(testing::Echo);
  std::mutex mu;
  std::vector<Status> served;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init capture turns the structured binding into an ordinary variable, as lambdas could not
  // capture bindings before C++20. Only a websocket with the query "cancel" runs under the
  // cancelable context.
  TunnelServer tunnels([&, ctx = ctx](const net::ServerRequest& req, std::shared_ptr<net::WebSocket> ws) {
    Status st = Serve(req.query == "cancel" ? ctx : Context::Background(), ws, dialTo(echo.Addr()));
    std::lock_guard lock(mu);
    served.push_back(st);
  });
  auto done = [&](size_t n) {
    return testing::WaitUntil([&] {
      std::lock_guard lock(mu);
      return served.size() >= n;
    });
  };
  {
    auto session = Session::Client(Context::Background(), dial(tunnels.URL()));
    ASSERT_TRUE(session);
    auto st = (*session)->Open(Context::Background());
    ASSERT_TRUE(st);
    // Leaves a stream open with its echo unread: closing the session in that state must still
    // count as clean for Serve.
    ASSERT_TRUE((*st)->Write(Context::Background(), "x"));
    (*session)->Close();
  }
  ASSERT_TRUE(done(1));
  // Read without the lock: the one tunnel opened so far has already stored its status.
  EXPECT_TRUE(served[0]) << served[0].error().message();

  auto session = Session::Client(Context::Background(), dial(tunnels.URL() + "?cancel"));
  ASSERT_TRUE(session);
  auto st = (*session)->Open(Context::Background());
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Write(Context::Background(), "x"));
  std::vector<char> b(1);
  // Taking the echoed byte proves the stream is joined to the port before the cancel, and leaves
  // nothing for the last ReadAll to return.
  ASSERT_TRUE((*st)->Read(Context::Background(), b));
  cancel();
  ASSERT_TRUE(done(2));
  // Serve looks at its context before the session's own error, so the cancel is reported and not a
  // plain shutdown.
  EXPECT_TRUE(Is(served[1].error(), kErrCanceled));
  EXPECT_TRUE((*session)->Done().WaitFor(seconds(30)));
  EXPECT_EQ(testing::ReadAll(**st), "");

  // Open with an ended context opens nothing.
  auto [ended, end] = WithCancel(Context::Background());
  // Ends the context given to Open, while the session itself runs under Background, so the failure
  // can come only from Open's argument.
  end();
  auto fresh = Session::Client(Context::Background(), dial(tunnels.URL()));
  ASSERT_TRUE(fresh);
  auto none = (*fresh)->Open(ended);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrCanceled));
}

TEST(Portmux, ATextMessageIsAnsweredWith1003) {
  LoopbackServer echo(testing::Echo);
  std::atomic<bool> served{false};
  TunnelServer tunnels([&](const net::ServerRequest&, std::shared_ptr<net::WebSocket> ws) {
    (void)Serve(Context::Background(), ws, dialTo(echo.Addr()));
    served = true;
  });
  auto ws = dial(tunnels.URL());
  // Uses the bare websocket in place of a Session, because a Session would send binary messages.
  ASSERT_TRUE(ws->WriteText(Context::Background(), "hello"));
  // Messages that arrive before the close are skipped; the first failed read is where the close
  // code can be looked up.
  for (;;) {
    auto m = ws->Read(Context::Background());
    if (m) continue;
    auto info = ws->PeerClose();
    ASSERT_TRUE(info.has_value()) << m.error().message();
    EXPECT_EQ(info->code, 1003);
    break;
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return served.load(); }));
}

}  // namespace
}  // namespace varnel::portmux
