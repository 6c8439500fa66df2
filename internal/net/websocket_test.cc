#include "internal/net/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/peer_test.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "internal/net/yamux_websocket.h"

namespace varnel::net {
namespace {

using testpeer::NodePeer;

std::unique_ptr<WebSocket> mustDial(const std::string& url, const DialOptions& o = {}) {
  auto ws = DialWebSocket(Context::Background(), url, o);
  EXPECT_TRUE(ws) << ErrText(ws);
  return ws ? std::move(*ws) : nullptr;
}

TEST(WebSocketNode, TextAndBinaryRoundTrip) {
  VARNEL_REQUIRE_NODE_WS();
  NodePeer peer;
  auto ws = mustDial(peer.Url("ws", "/echo"));
  ASSERT_TRUE(ws);
  auto bg = Context::Background();
  std::string binary("\0\x01\xff\x80zz", 6);
  std::string large(3 << 20, 'x');
  const std::vector<Message> sent = {{MessageType::kText, "hello, wörld"},
                                     {MessageType::kBinary, binary},
                                     {MessageType::kText, ""},
                                     {MessageType::kBinary, large}};
  for (const Message& m : sent) {
    ASSERT_TRUE(ws->Write(bg, m));
    auto got = ws->Read(bg);
    ASSERT_TRUE(got) << ErrText(got);
    EXPECT_EQ(got->type, m.type);
    EXPECT_EQ(got->data, m.data);
  }
}

TEST(WebSocketNode, MessageOverReadLimitClosesWith1009) {
  VARNEL_REQUIRE_NODE_WS();
  NodePeer peer;
  auto ws = mustDial(peer.Url("ws", "/echo"), DialOptions{.read_limit = 1000});
  ASSERT_TRUE(ws);
  auto bg = Context::Background();
  ASSERT_TRUE(ws->WriteText(bg, "cmd:big 1000"));
  auto at_limit = ws->Read(bg);
  ASSERT_TRUE(at_limit) << ErrText(at_limit);
  EXPECT_EQ(at_limit->data.size(), 1000u);

  ASSERT_TRUE(ws->WriteText(bg, "cmd:big 1001"));
  auto over = ws->Read(bg);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("over the limit"), std::string::npos) << over.error().message();
  EXPECT_TRUE(peer.WaitLine("CLOSED 1009 "));

  // The end after the 1009 reads a few KiB of the rest and lets go: the
  // peer, still sending its 64 MiB, sees the connection end. It sees the
  // drop, or the 1009 when it read the close before its own sending
  // stalled; the bound on what the end reads is the teardown tests'.
  auto big = mustDial(peer.Url("ws", "/echo"), DialOptions{.read_limit = 1000});
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->WriteText(bg, "cmd:big 67108864"));
  EXPECT_FALSE(big->Read(bg));
  EXPECT_TRUE(
      testing::WaitUntil([&] { return peer.Count("CLOSED 1006 ") > 0 || peer.Count("CLOSED 1009 ") > 1; }));
}

// A peer breaking the protocol is refused with 1002: a close code no peer
// may send is not echoed, and a message of endless empty frames, with pings
// between them that are answered, does not hold the read open for ever.
TEST(WebSocketNode, ProtocolBreachesCloseWith1002) {
  VARNEL_REQUIRE_NODE_WS();
  // A message of endless empty pieces is past the bound on its pieces
  // (1009) long before its bytes reach the read limit.
  for (const auto& [cmd, code] : {std::pair<std::string, std::string>{"cmd:rawclose 5000", "1002"},
                                  std::pair<std::string, std::string>{"cmd:endless", "1009"}}) {
    NodePeer peer;
    auto ws = mustDial(peer.Url("ws", "/echo"), DialOptions{.read_limit = 1000});
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->WriteText(Context::Background(), cmd));
    ScopedContext ctx(WithTimeout(Context::Background(), seconds(30)));
    auto m = ws->Read(ctx);
    ASSERT_FALSE(m) << cmd;
    EXPECT_FALSE(ctx.ctx().Done()) << cmd << ": " << m.error().message();
    EXPECT_FALSE(ClosedWith(m.error())) << cmd;
    EXPECT_TRUE(peer.WaitLine("CLOSED " + code + " ")) << cmd;
  }
}

TEST(WebSocketNode, CloseCodeAndReasonSeenOnBothSides) {
  VARNEL_REQUIRE_NODE_WS();
  auto bg = Context::Background();
  {
    // The peer closes: our read fails with its code and reason.
    NodePeer peer;
    auto ws = mustDial(peer.Url("ws", "/echo"));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->WriteText(bg, "cmd:close 4401 not paired any more"));
    auto r = ws->Read(bg);
    ASSERT_FALSE(r);
    auto info = ClosedWith(Wrap(r.error(), "runner: read"));
    ASSERT_TRUE(info) << r.error().message();
    EXPECT_EQ(info->code, 4401);
    EXPECT_EQ(info->reason, "not paired any more");
    ASSERT_TRUE(ws->PeerClose());
    EXPECT_EQ(ws->PeerClose()->code, 4401);
    EXPECT_TRUE(ws->Close(bg, 1000, "late"));  // nothing left to close
    auto again = ws->Read(bg);
    ASSERT_FALSE(again);
    ASSERT_TRUE(ClosedWith(again.error()));
    EXPECT_EQ(ClosedWith(again.error())->reason, "not paired any more");
  }
  {
    // We close: the peer sees our code and reason, and we see its answer.
    NodePeer peer;
    auto ws = mustDial(peer.Url("ws", "/echo"));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(ws->Close(bg, 4410, "quit"));
    EXPECT_TRUE(peer.WaitLine("CLOSED 4410 quit"));
    ASSERT_TRUE(ws->PeerClose());
    EXPECT_EQ(ws->PeerClose()->code, 4410);
    EXPECT_FALSE(ws->WriteText(bg, "after close"));
  }
  {
    // A long reason is cut to what a close frame holds, on a character
    // boundary.
    NodePeer peer;
    auto ws = mustDial(peer.Url("ws", "/echo"));
    ASSERT_TRUE(ws);
    std::string reason = "xx";
    for (int i = 0; i < 70; ++i) reason += "é";
    ASSERT_TRUE(ws->Close(bg, 4410, reason));
    EXPECT_TRUE(peer.WaitLine("CLOSED 4410 " + reason.substr(0, 122)));
  }
}

TEST(WebSocketNode, PingAndPong) {
  VARNEL_REQUIRE_NODE_WS();
  NodePeer peer;
  auto ws = mustDial(peer.Url("ws", "/echo"));
  ASSERT_TRUE(ws);
  auto bg = Context::Background();
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (ws->Read(bg)) ++reads;
  });
  for (int i = 0; i < 3; ++i) {
    ScopedContext ctx(WithTimeout(bg, seconds(10)));
    Status st = ws->Ping(ctx);
    EXPECT_TRUE(st) << ErrText(st);
  }
  // The peer's ping is answered by our reader.
  ASSERT_TRUE(ws->WriteText(bg, "cmd:ping"));
  EXPECT_TRUE(peer.WaitLine("PONG"));
  ASSERT_TRUE(ws->Close(bg, 1000, ""));
  reader.join();
}

TEST(WebSocketNode, RefusedUpgradeCarriesTheStatus) {
  VARNEL_REQUIRE_NODE_WS();
  NodePeer peer;
  struct Case {
    std::string path;
    Headers headers;
    std::optional<int> status;  // nullopt: the dial works
  };
  const std::vector<Case> cases = {
      {"/deny", {}, 401},
      {"/auth", {}, 401},
      {"/auth", {{"Authorization", "Bearer wrong"}}, 401},
      {"/auth", {{"Authorization", "Bearer sekret"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto ws = DialWebSocket(Context::Background(), peer.Url("ws", c.path), DialOptions{.headers = c.headers});
    if (!c.status) {
      EXPECT_TRUE(ws) << ErrText(ws);
      continue;
    }
    ASSERT_FALSE(ws) << c.path;
    EXPECT_EQ(UpgradeStatus(Wrap(ws.error(), "runner")), c.status) << ws.error().message();
    EXPECT_FALSE(ClosedWith(ws.error()));
  }
  // A dial that never reached an HTTP answer has no status.
  testpeer::SilentListener silent;
  auto dead = DialWebSocket(Context::Background(), "ws://127.0.0.1:" + std::to_string(silent.port()) + "/",
                            DialOptions{.timeout = milliseconds(100)});
  ASSERT_FALSE(dead);
  EXPECT_FALSE(UpgradeStatus(dead.error()));
  EXPECT_TRUE(Is(dead.error(), kErrDeadlineExceeded)) << dead.error().message();
}

TEST(WebSocketNode, ContextEndsABlockedRead) {
  VARNEL_REQUIRE_NODE_WS();
  NodePeer peer;
  auto ws = mustDial(peer.Url("ws", "/echo"));
  ASSERT_TRUE(ws);
  {
    ScopedContext ctx(WithTimeout(Context::Background(), milliseconds(50)));
    auto r = ws->Read(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded)) << r.error().message();
  }
  {
    // Abort from another thread unblocks a read too.
    NodePeer peer2;
    auto ws2 = mustDial(peer2.Url("ws", "/echo"));
    ASSERT_TRUE(ws2);
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      EXPECT_FALSE(ws2->Read(Context::Background()));
      ended = true;
    });
    ws2->Abort();
    reader.join();
    EXPECT_TRUE(ended);
  }
}

TEST(WebSocketNode, SecureRoundTrip) {
  VARNEL_REQUIRE_NODE_WS();
  auto cert = testpeer::MakeTestCert("DNS:localhost");
  if (cert.cert.empty()) GTEST_SKIP() << "the openssl tool could not make a certificate";
  setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
  NodePeer peer({"--tls", cert.cert, cert.key});
  auto ws = mustDial(peer.Url("wss", "/echo", "localhost"));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText(Context::Background(), "over tls"));
  auto got = ws->Read(Context::Background());
  ASSERT_TRUE(got) << ErrText(got);
  EXPECT_EQ(got->data, "over tls");
  ASSERT_TRUE(ws->Close(Context::Background(), 1000, "done"));
  EXPECT_TRUE(peer.WaitLine("CLOSED 1000 done"));
  unsetenv("SSL_CERT_FILE");
}

// Our own server and client.
class OwnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [c, cancel] = WithCancel(Context::Background());
    mute_ = c;
    mute_cancel_ = cancel;
    Router router;
    router.HandleWebSocket("/echo", [this](const ServerRequest& req, std::unique_ptr<WebSocket> ws) {
      {
        std::lock_guard lock(mu_);
        auth_ = HeaderValue(req.headers, "authorization");
      }
      for (;;) {
        auto m = ws->Read(Context::Background());
        if (!m) {
          std::lock_guard lock(mu_);
          ends_.push_back(m.error());
          return;
        }
        if (m->data == "close-4409") {
          (void)ws->Close(Context::Background(), 4409, "another agent");
          continue;
        }
        if (m->data == "batch") {
          // The texts of batchOf, in one batch the other way.
          std::vector<std::string> texts = batchOf(300);
          std::vector<std::string_view> views(texts.begin(), texts.end());
          size_t sent = 0;
          if (!ws->WriteTexts(Context::Background(), views, sent)) return;
          continue;
        }
        if (!ws->Write(Context::Background(), *m)) return;
      }
    });
    router.HandleWebSocket("/mute", [this](const ServerRequest&, std::unique_ptr<WebSocket> ws) {
      // Never reads, so never answers pings.
      mute_.Wait();
      (void)ws;
    });
    auto s = HttpServer::Listen("127.0.0.1", 0, std::move(router));
    ASSERT_TRUE(s) << ErrText(s);
    server_ = std::move(*s);
  }
  void TearDown() override {
    mute_cancel_();
    if (server_) server_->Shutdown(seconds(5));
  }
  std::string url(const std::string& path) { return "ws://" + server_->Addr() + path; }
  // n texts of sizes from 0 to about 1 KiB, each naming its place.
  static std::vector<std::string> batchOf(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back(i % 7 == 0 ? "" : std::to_string(i) + std::string(i * 37 % 1000, 'x'));
    return out;
  }
  // The close the server saw with `code`, among the ends of its handlers.
  std::optional<CloseInfo> endWith(int code) {
    std::lock_guard lock(mu_);
    for (const Error& e : ends_)
      if (auto info = ClosedWith(e); info && info->code == code) return info;
    return std::nullopt;
  }
  size_t ends() {
    std::lock_guard lock(mu_);
    return ends_.size();
  }

  std::unique_ptr<HttpServer> server_;
  std::mutex mu_;
  std::string auth_;
  std::vector<Error> ends_;
  Context mute_ = Context::Background();
  CancelFunc mute_cancel_;
};

// An upgrade check answers before the upgrade, on the endpoint's own path:
// a refused client gets the HTTP status, and the handler never runs.
TEST(WebSocketServer, UpgradeCheckRefusesBeforeTheUpgrade) {
  std::atomic<int> served{0};
  std::mutex mu;
  std::vector<std::string> seen;  // path and token of each check, guarded by mu
  Router router;
  router.HandleWebSocket(
      "/connect",
      [&](const ServerRequest& req) -> std::optional<ServerResponse> {
        std::string auth = HeaderValue(req.headers, "Authorization");
        {
          std::lock_guard lock(mu);
          seen.push_back(req.path + " " + auth);
        }
        if (auth == "Bearer boom") throw std::runtime_error("a faulty check");
        if (auth != "Bearer good") return ServerResponse{.status = 401, .body = "not paired\n"};
        return std::nullopt;
      },
      [&](const ServerRequest&, std::unique_ptr<WebSocket> ws) {
        ++served;
        auto m = ws->Read(Context::Background());
        if (m) (void)ws->Write(Context::Background(), *m);
      });
  auto server = HttpServer::Listen("127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(server) << ErrText(server);
  std::string url = "ws://" + (*server)->Addr() + "/connect";

  struct Case {
    std::string token;
    std::optional<int> status;  // nullopt: upgraded
  };
  const Case cases[] = {{"wrong", 401}, {"", 401}, {"boom", 500}, {"good", std::nullopt}};
  for (const Case& c : cases) {
    Headers h;
    if (!c.token.empty()) h.emplace_back("Authorization", "Bearer " + c.token);
    auto ws = DialWebSocket(Context::Background(), url, DialOptions{.headers = h});
    if (!c.status) {
      ASSERT_TRUE(ws) << ErrText(ws);
      ASSERT_TRUE((*ws)->WriteText(Context::Background(), "echo"));
      auto got = (*ws)->Read(Context::Background());
      ASSERT_TRUE(got) << ErrText(got);
      EXPECT_EQ(got->data, "echo");
      continue;
    }
    ASSERT_FALSE(ws) << c.token;
    EXPECT_EQ(UpgradeStatus(ws.error()), c.status) << ws.error().message();
  }
  EXPECT_EQ(served.load(), 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"/connect Bearer wrong", "/connect ", "/connect Bearer boom",
                                              "/connect Bearer good"}));
  }

  // The refusal is the check's own answer, sent as plain HTTP; the
  // connection ends after it.
  int fd = testpeer::RawConnect((*server)->Port());
  std::string req =
      "GET /connect HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nnot paired\n")) << answer;
  (*server)->Shutdown(seconds(5));
}

TEST_F(OwnServer, RoundTripAndCloseBothWays) {
  auto bg = Context::Background();
  auto ws = mustDial(url("/echo"), DialOptions{.headers = {{"Authorization", "Bearer t0k"}}});
  ASSERT_TRUE(ws);
  for (const Message& m :
       {Message{MessageType::kText, "hi"}, Message{MessageType::kBinary, std::string("\0b", 2)}}) {
    ASSERT_TRUE(ws->Write(bg, m));
    auto got = ws->Read(bg);
    ASSERT_TRUE(got) << ErrText(got);
    EXPECT_EQ(got->type, m.type);
    EXPECT_EQ(got->data, m.data);
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(auth_, "Bearer t0k");
  }
  // The server closes.
  ASSERT_TRUE(ws->WriteText(bg, "close-4409"));
  auto r = ws->Read(bg);
  ASSERT_FALSE(r);
  ASSERT_TRUE(ClosedWith(r.error()));
  EXPECT_EQ(ClosedWith(r.error())->code, 4409);
  EXPECT_EQ(ClosedWith(r.error())->reason, "another agent");

  // The client closes.
  auto ws2 = mustDial(url("/echo"));
  ASSERT_TRUE(ws2);
  ASSERT_TRUE(ws2->Close(bg, 1001, "no answer to ping"));
  ASSERT_TRUE(testing::WaitUntil([&] { return endWith(1001).has_value(); }));
  EXPECT_EQ(endWith(1001)->reason, "no answer to ping");
}

// A batch of small messages is gathered into one write on either side; the
// pings written meanwhile go out between whole messages, and every message
// arrives whole and in order. A ping that comes while the gathered batch
// is still going out waits for it: under load, one that did not wrote
// beside the batch's own write and lost its wake-up, hanging the writer.
TEST_F(OwnServer, BatchesArriveWholeAndInOrderBetweenPings) {
  auto bg = Context::Background();
  auto ws = mustDial(url("/echo"));
  ASSERT_TRUE(ws);
  const std::vector<std::string> texts = batchOf(500);
  std::vector<std::string> got;
  std::jthread reader([&] {
    for (size_t i = 0; i < texts.size() + 300; ++i) {
      auto m = ws->Read(bg);
      if (!m) return;
      got.push_back(m->data);
    }
  });
  std::atomic<bool> stop{false};
  std::atomic<int> pongs{0};
  std::jthread pinger([&] {
    while (!stop.load()) {
      // Pongs are seen by the reader, which leaves before the last one.
      ScopedContext ctx(WithTimeout(bg, seconds(2)));
      if (ws->Ping(ctx)) pongs.fetch_add(1);
    }
  });
  std::vector<std::string_view> views(texts.begin(), texts.end());
  for (size_t at = 0; at < views.size(); at += 100) {
    size_t sent = 0;
    ASSERT_TRUE(ws->WriteTexts(bg, std::span(views).subspan(at, 100), sent));
    EXPECT_EQ(sent, 100u);
  }
  // The server's own batch comes once a ping was answered, so a pong is
  // seen while the reader still reads (on a busy machine the pinger may
  // not have run before all the echoes were in).
  ASSERT_TRUE(testing::WaitUntil([&] { return pongs.load() > 0; }));
  ASSERT_TRUE(ws->WriteText(bg, "batch"));
  reader.join();
  stop = true;
  pinger.join();
  ASSERT_TRUE(ws->Close(bg, 1000, ""));
  ASSERT_EQ(got.size(), texts.size() + 300);
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(got[i], texts[i]) << i;
  const std::vector<std::string> back = batchOf(300);
  for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(got[texts.size() + i], back[i]) << i;
  EXPECT_GT(pongs.load(), 0);
}

TEST_F(OwnServer, PingWithoutPongEndsWithItsContextOnly) {
  auto ws = mustDial(url("/mute"));
  ASSERT_TRUE(ws);
  std::thread reader([&] { (void)ws->Read(Context::Background()); });
  {
    ScopedContext pctx(WithTimeout(Context::Background(), milliseconds(50)));
    Status st = ws->Ping(pctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded)) << st.error().message();
  }
  // The connection is still there.
  EXPECT_TRUE(ws->WriteText(Context::Background(), "still here"));
  ws->Abort();
  reader.join();
}

// A reader waiting for frames that never come and a writer held by a peer
// that never reads, each blocked in the socket on its own thread: the end
// of either one's context, or an abort from a third thread, ends both.
TEST_F(OwnServer, AReaderAndAWriterBlockedAtOnceBothEnd) {
  enum class End { kAbort, kWritersContext, kReadersContext };
  for (End end : {End::kAbort, End::kWritersContext, End::kReadersContext}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto ws = mustDial(url("/mute"));
    ASSERT_TRUE(ws);
    auto [read_ctx, cancel_read] = WithCancel(Context::Background());
    auto [write_ctx, cancel_write] = WithCancel(Context::Background());
    std::atomic<bool> read_ended{false};
    std::atomic<int> written{0};
    std::thread reader([&] {
      EXPECT_FALSE(ws->Read(read_ctx));
      read_ended = true;
    });
    std::thread writer([&] {
      const std::string chunk(256 << 10, 'w');
      while (ws->WriteBinary(write_ctx, chunk)) ++written;
    });
    // The writer stops once the socket's buffers are full. Not fatal: the
    // threads must be ended and joined either way.
    EXPECT_TRUE(testing::WaitUntil([&] {
      const int before = written.load();
      std::this_thread::sleep_for(milliseconds(50));
      return before > 0 && written.load() == before;
    }));
    EXPECT_FALSE(read_ended);
    switch (end) {
      case End::kAbort:
        ws->Abort();
        break;
      case End::kWritersContext:
        cancel_write();
        break;
      case End::kReadersContext:
        cancel_read();
        break;
    }
    writer.join();
    reader.join();
    EXPECT_TRUE(read_ended);
    cancel_read();
    cancel_write();
  }
}

TEST_F(OwnServer, ShutdownDropsOpenWebSockets) {
  auto ws = mustDial(url("/echo"));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText(Context::Background(), "x"));
  ASSERT_TRUE(ws->Read(Context::Background()));
  server_->Shutdown(milliseconds(10));
  EXPECT_FALSE(ws->Read(Context::Background()));
  EXPECT_EQ(ends(), 1u);
}

// The shutdown's grace for connections still at work runs on the server's
// clock: an hour of grace ends when that clock has moved an hour.
TEST(WebSocketServer, ShutdownGraceRunsOnTheClock) {
  FakeClock clock;
  Router router;
  router.HandleWebSocket("/busy", [](const ServerRequest&, std::unique_ptr<WebSocket> ws) {
    (void)ws->Read(Context::Background());  // until the connection is dropped
  });
  auto server = HttpServer::Listen("127.0.0.1", 0, std::move(router), ServerOptions{.clock = &clock});
  ASSERT_TRUE(server) << ErrText(server);
  auto ws = mustDial("ws://" + (*server)->Addr() + "/busy");
  ASSERT_TRUE(ws);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    (*server)->Shutdown(hours(1));
    stopped = true;
  });
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_FALSE(stopped.load());
  clock.Advance(hours(1));
  EXPECT_TRUE(testing::WaitUntil([&] { return stopped.load(); }));
  stopper.join();
  EXPECT_FALSE(ws->Read(Context::Background()));
}

// The multiplexer's pipe ends cleanly on the peer's 1000 or 1001 whether a
// read or a write meets the close first; other codes fail both alike.
TEST(WebSocketTransport, APeersCloseEndsReadsAndWritesAlike) {
  Router router;
  router.HandleWebSocket("/close", [](const ServerRequest& req, std::unique_ptr<WebSocket> ws) {
    (void)ws->Close(Context::Background(), std::stoi(req.query), "bye");
  });
  auto server = HttpServer::Listen("127.0.0.1", 0, std::move(router));
  ASSERT_TRUE(server) << ErrText(server);
  for (int code : {kCloseNormal, kCloseGoingAway, 4400}) {
    auto ws = mustDial(fmt::format("ws://{}/close?{}", (*server)->Addr(), code));
    ASSERT_TRUE(ws);
    WebSocketTransport pipe(std::shared_ptr<WebSocket>(std::move(ws)), Context::Background());
    std::vector<char> buf(16);
    Result<size_t> read = pipe.Read(buf);
    ASSERT_FALSE(read) << code;
    Status write = pipe.Write("too late");
    ASSERT_FALSE(write) << code;
    for (const Error& e : {read.error(), write.error()}) {
      if (code == 4400) {
        ASSERT_TRUE(ClosedWith(e)) << e.message();
        EXPECT_EQ(ClosedWith(e)->code, 4400);
      } else {
        EXPECT_TRUE(Is(e, kErrEOF)) << code << ": " << e.message();
      }
    }
  }
  (*server)->Shutdown(seconds(5));
}

}  // namespace
}  // namespace varnel::net

namespace varnel::net {
namespace {
TEST(WebSocketCloseError, ReadsBackThroughWrapping) {
  auto info = ClosedWith(Wrap(CloseError(4410, "Remote desktop was turned off on the device."), "screen"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->code, 4410);
  EXPECT_EQ(info->reason, "Remote desktop was turned off on the device.");
  EXPECT_FALSE(ClosedWith(Error("websocket: read: broken pipe")));
}
}  // namespace
}  // namespace varnel::net
