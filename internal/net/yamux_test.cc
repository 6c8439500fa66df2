#include "internal/net/yamux.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/tcp.h"
#include "testing/support.h"

namespace varnel::net::yamux {
namespace {

// A TCP connection as the session's pipe.
class ConnTransport : public Transport {
 public:
  explicit ConnTransport(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<char> buf) override { return c_->ReadSome(Context::Background(), buf); }
  Status Write(std::string_view data) override { return c_->Write(Context::Background(), data); }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<Conn> c_;
};

struct Frame {
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t id = 0, length = 0;
};

enum : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };

std::string header(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  std::string h(12, '\0');
  h[1] = static_cast<char>(type);
  h[2] = static_cast<char>(flags >> 8);
  h[3] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<char>(id >> (24 - 8 * i));
    h[8 + i] = static_cast<char>(length >> (24 - 8 * i));
  }
  return h;
}

// A session of ours over loopback TCP, and the other end as raw bytes,
// which the tests write and read frame by frame.
class RawPeer : public ::testing::Test {
 protected:
  void start(Session::Role role, Config cfg = {}) {
    auto ln = Listener::Listen();
    ASSERT_TRUE(ln);
    std::thread t([&] {
      auto c = (*ln)->Accept(Context::Background());
      ASSERT_TRUE(c);
      raw_ = std::move(*c);
    });
    auto mine = Conn::Dial(Context::Background(), (*ln)->Addr(), seconds(5));
    ASSERT_TRUE(mine);
    t.join();
    cfg.clock = &clock_;
    auto s = Session::Start(std::make_unique<ConnTransport>(std::move(*mine)), role, cfg);
    ASSERT_TRUE(s);
    session_ = std::move(*s);
  }
  void send(const std::string& bytes) { ASSERT_TRUE(raw_->Write(Context::Background(), bytes)); }
  // The next frame, its payload skipped; type 255 when the pipe ended.
  Frame next() {
    char h[12];
    size_t got = 0;
    while (got < sizeof h) {
      auto n = raw_->ReadSome(Context::Background(), std::span<char>(h + got, sizeof h - got));
      if (!n) return Frame{255};
      got += *n;
    }
    auto u32 = [&](int at) {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(h[at + i]);
      return v;
    };
    Frame f{static_cast<uint8_t>(h[1]),
            static_cast<uint16_t>(static_cast<unsigned char>(h[2]) << 8 | static_cast<unsigned char>(h[3])),
            u32(4), u32(8)};
    if (f.type == 0) {
      std::vector<char> skip(f.length);
      size_t left = f.length;
      while (left > 0) {
        auto n = raw_->ReadSome(Context::Background(), std::span<char>(skip.data(), left));
        if (!n) break;
        left -= *n;
      }
    }
    return f;
  }

  FakeClock clock_;
  std::unique_ptr<Conn> raw_;
  std::shared_ptr<Session> session_;
};

TEST_F(RawPeer, APeerOverrunningTheWindowEndsTheSession) {
  start(Session::Role::kServer);
  send(header(1, kSyn, 1, 0));
  auto st = session_->Accept(Context::Background());
  ASSERT_TRUE(st);
  send(header(0, 0, 1, (256 << 10) + 1) + std::string((256 << 10) + 1, 'x'));
  EXPECT_TRUE(session_->Done().WaitFor(seconds(30)));
  EXPECT_NE(session_->Err().error().message().find("receive window exceeded"), std::string::npos);
  std::vector<char> buf(16);
  EXPECT_FALSE((*st)->Read(Context::Background(), buf));
}

TEST_F(RawPeer, AnUnacknowledgedOpenClosesTheSessionAfter75Seconds) {
  start(Session::Role::kClient, Config{.keep_alive = false});
  auto st = session_->Open(Context::Background());
  ASSERT_TRUE(st);
  Frame syn = next();
  EXPECT_EQ(syn.flags, kSyn);
  EXPECT_EQ(syn.id, 1u);
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(seconds(74));
  EXPECT_FALSE(session_->Done().Done());
  clock_.Advance(seconds(1));
  EXPECT_TRUE(session_->Done().WaitFor(seconds(30)));
}

TEST_F(RawPeer, AStreamClosedForWritingIsResetWhenThePeerNeverCloses) {
  start(Session::Role::kClient, Config{.keep_alive = false});
  auto st = session_->Open(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(next().flags, kSyn);
  send(header(1, kAck, 1, 0) + header(0, 0, 1, 5) + "hello");
  std::vector<char> buf(16);
  ASSERT_TRUE((*st)->Read(Context::Background(), buf));
  ASSERT_TRUE((*st)->CloseWrite());
  EXPECT_EQ(next().flags, kFin);
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(seconds(29));
  send(header(0, 0, 1, 3) + "abc");
  auto more = (*st)->Read(Context::Background(), buf);
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, 3u);
  clock_.Advance(seconds(1));
  EXPECT_EQ(next().flags, kRst);
  EXPECT_TRUE(Is((*st)->Read(Context::Background(), buf).error(), kErrStreamReset));
  EXPECT_FALSE(session_->Done().Done());
}

TEST_F(RawPeer, AnUnansweredPingEndsTheSession) {
  start(Session::Role::kServer);
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(seconds(30));
  Frame ping = next();
  EXPECT_EQ(ping.type, 2);
  EXPECT_EQ(ping.flags, kSyn);
  // An answered ping keeps it up.
  send(header(2, kAck, 0, ping.length));
  ASSERT_TRUE(testing::WaitUntil([&] { return clock_.Pending() == 1 && clock_.NextIn() > seconds(10); }));
  clock_.Advance(seconds(30));
  EXPECT_EQ(next().type, 2);
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(seconds(10));
  EXPECT_TRUE(session_->Done().WaitFor(seconds(30)));
  EXPECT_TRUE(Is(session_->Err().error(), kErrKeepAliveTimeout));
}

TEST_F(RawPeer, StreamsBeyondTheBacklogAreReset) {
  start(Session::Role::kServer, Config{.accept_backlog = 2, .keep_alive = false});
  send(header(1, kSyn, 1, 0) + header(1, kSyn, 3, 0) + header(1, kSyn, 5, 0));
  Frame f = next();
  EXPECT_EQ(f.id, 5u);
  EXPECT_EQ(f.flags, kRst);
  std::vector<std::unique_ptr<Stream>> taken;
  for (uint32_t id : {1u, 3u}) {
    auto st = session_->Accept(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->ID(), id);
    EXPECT_EQ(next().flags, kAck);
    taken.push_back(std::move(*st));
  }
  // Pings are answered, and a frame of another version ends the session.
  send(header(2, kSyn, 0, 7));
  Frame pong = next();
  EXPECT_EQ(pong.flags, kAck);
  EXPECT_EQ(pong.length, 7u);
  std::string bad = header(2, kSyn, 0, 1);
  bad[0] = 1;
  send(bad);
  EXPECT_TRUE(session_->Done().WaitFor(seconds(30)));
}

}  // namespace
}  // namespace varnel::net::yamux
