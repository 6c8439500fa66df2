#include "internal/net/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/net/peer_test.h"
#include "testing/support.h"

namespace varnel::net {
namespace {

struct Pair {
  std::unique_ptr<Listener> ln;
  std::unique_ptr<Conn> client, server;
};

Pair connectPair() {
  Pair p;
  p.ln = std::move(*Listener::Listen("127.0.0.1:0"));
  EXPECT_GT(p.ln->Port(), 0);
  auto c = Conn::Dial(Context::Background(), p.ln->Addr(), seconds(1));
  EXPECT_TRUE(c) << c.error().message();
  p.client = std::move(*c);
  p.server = std::move(*p.ln->Accept(Context::Background()));
  return p;
}

TEST(Tcp, LinesBackToBackAndAcrossWrites) {
  Pair p = connectPair();
  auto bg = Context::Background();
  ASSERT_TRUE(p.client->Write(bg, "one\ntwo\r\nthr"));
  EXPECT_EQ(*p.server->ReadLine(bg, 100), "one");
  EXPECT_EQ(*p.server->ReadLine(bg, 100), "two");
  std::jthread later([&] { ASSERT_TRUE(p.client->Write(bg, "ee\n\n")); });
  EXPECT_EQ(*p.server->ReadLine(bg, 100), "three");
  EXPECT_EQ(*p.server->ReadLine(bg, 100), "");
  p.client->Close();
  auto end = p.server->ReadLine(bg, 100);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), kErrEOF));
  EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
}

TEST(Tcp, LineLimitCountsTheLineFeed) {
  auto bg = Context::Background();
  for (size_t limit : {size_t(8), size_t(100000)}) {
    Pair p = connectPair();
    std::string exact(limit - 1, 'x');
    std::jthread writer([&] { (void)p.client->Write(bg, exact + "\n" + exact + "y\n"); });
    auto first = p.server->ReadLine(bg, limit);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), limit - 1);
    auto second = p.server->ReadLine(bg, limit);
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), kErrLineTooLong)) << second.error().message();
    p.server->Close();
  }
}

TEST(Tcp, ContextAndCloseUnblockWaits) {
  Pair p = connectPair();
  const std::string addr = p.ln->Addr();
  {
    ScopedContext ctx(WithTimeout(Context::Background(), milliseconds(50)));
    auto r = p.server->ReadLine(ctx, 100);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  }
  std::jthread closer([&] { p.server->Close(); });
  auto r = p.server->ReadLine(Context::Background(), 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNetClosed)) << r.error().message();
  EXPECT_FALSE(p.server->Write(Context::Background(), "x\n"));

  std::jthread ln_closer([&] { p.ln->Close(); });
  auto a = p.ln->Accept(Context::Background());
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), kErrNetClosed));
  ln_closer.join();
  // A closed listener frees its port at once, before it is destroyed.
  EXPECT_FALSE(Conn::Dial(Context::Background(), addr, seconds(1)));
}

// A wait's context that ends just as the socket gets ready may still be
// cancelling the watch when the read returns and its owner frees the
// connection: the cancel must never reach the freed watch (the sanitizers
// catch it if it does). Each thread keeps the end of its context at the
// edge between before and after the byte that wakes the read: a little
// later after a round the context ended first, a little earlier after one
// the byte did.
TEST(Tcp, AContextEndingAsTheReadReturnsNeverReachesTheFreedConnection) {
  auto rounds = [] {
    auto delay = microseconds(0);
    for (int round = 0; round < 1000; ++round) {
      Pair p = connectPair();
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::atomic<int> ready{0};
      auto atOnce = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
      };
      std::jthread canceller([&, cancel = cancel] {
        atOnce();
        const auto until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until) {
        }
        cancel();
      });
      std::jthread writer([&] {
        atOnce();
        (void)p.client->Write(Context::Background(), "x");
      });
      char byte = 0;
      const bool read = p.server->ReadSome(ctx, std::span(&byte, 1)).has_value();
      p.server.reset();
      canceller.join();
      delay = read ? std::max(delay - microseconds(1), microseconds(0)) : delay + microseconds(1);
    }
  };
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(rounds);
}

// A reader parked on the socket must not swallow the wake-up of a writer
// whose deadline passed (or the other way round): each side is woken alone.
TEST(Tcp, AWritersDeadlineWakesItWhileAReaderWaits) {
  for (int round = 0; round < 3; ++round) {
    Pair p = connectPair();
    std::atomic<bool> read_ended{false};
    std::jthread reader([&] {
      (void)p.server->ReadLine(Context::Background(), 100);
      read_ended = true;
    });
    // The client reads nothing, so the server's send buffer fills and the
    // write waits until its deadline.
    const std::string lots(8 << 20, 'x');
    ScopedContext ctx(WithTimeout(Context::Background(), milliseconds(20)));
    Status wrote = p.server->Write(ctx, lots);
    ASSERT_FALSE(wrote);
    EXPECT_TRUE(Is(wrote.error(), kErrDeadlineExceeded)) << wrote.error().message();
    EXPECT_FALSE(read_ended.load());
    p.server->Close();
  }
}

TEST(Tcp, DialFailures) {
  varnel::testing::RefusedAddr dead;
  const std::string addr = dead.Addr();
  EXPECT_FALSE(Conn::Dial(Context::Background(), addr, seconds(1)));
  EXPECT_FALSE(Conn::Dial(Context::Background(), "no-port", seconds(1)));
  EXPECT_FALSE(Conn::Dial(Context::Background(), "example.com:80", seconds(1)));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // A cancelled context may still connect at once on loopback; it must
  // never hang.
  auto ln2 = std::move(*Listener::Listen());
  (void)Conn::Dial(ctx, ln2->Addr(), seconds(1));
}

TEST(Tcp, DialRefusedOnlyWhereNothingListens) {
  auto ln = std::move(*Listener::Listen());
  EXPECT_FALSE(DialRefused(ln->Addr(), seconds(1)));
  // The check's connection reaches the listener and ends without a byte.
  auto probe = ln->Accept(Context::Background());
  ASSERT_TRUE(probe) << ErrText(probe);
  EXPECT_TRUE(Is((*probe)->ReadLine(Context::Background(), 100).error(), kErrEOF));
  const std::string addr = ln->Addr();
  ln.reset();
  EXPECT_TRUE(DialRefused(addr, seconds(1)));
  EXPECT_FALSE(DialRefused("no-port", seconds(1))) << "what it cannot dial it cannot call refused";
  EXPECT_FALSE(DialRefused("example.com:80", seconds(1)));
}

#if defined(__linux__)
// Run by the test below in a child process of its own: a line echo server
// on a Listener under an open-files limit of 256, a worker per connection
// as the shell link and the forwarder have.
TEST(TcpLimitsChild, DISABLED_Serve) {
  VARNEL_LIMITED_CHILD_ONLY();
  auto ln = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  ASSERT_TRUE(testpeer::LowerOpenFiles());
  std::vector<std::jthread> served;
  std::jthread accepter([&] {
    for (;;) {
      auto c = (*ln)->Accept(Context::Background());
      if (!c) return;
      std::shared_ptr<Conn> conn = std::move(*c);
      try {
        served.emplace_back([conn] {
          auto line = conn->ReadLine(Context::Background(), 4096);
          if (line) (void)conn->Write(Context::Background(), *line + "\n");
          conn->Close();
        });
      } catch (const std::system_error&) {
        conn->Close();
      }
    }
  });
  testpeer::ServeUntilReleased((*ln)->Port());
  (*ln)->Close();
  accepter.join();
}

TEST(TcpLimits, SilentConnectionsAtAnOpenFilesLimitOf256) {
  testpeer::LimitedChild child("TcpLimitsChild.DISABLED_Serve");
  const std::string addr = "127.0.0.1:" + std::to_string(child.port());
  testpeer::SilentConnectionsThenServed(child, [&] {
    auto c = Conn::Dial(Context::Background(), addr, seconds(10));
    if (!c) return false;
    ScopedContext ctx(WithTimeout(Context::Background(), seconds(60)));
    if (!(*c)->Write(ctx, "the real peer\n")) return false;
    auto line = (*c)->ReadLine(ctx, 4096);
    return line && *line == "the real peer";
  });
}
#endif

}  // namespace
}  // namespace varnel::net
