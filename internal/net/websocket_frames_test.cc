// Messages in pieces from a raw websocket client: a message in endless
// pieces, or one whose pieces trickle in, is closed instead of held; and
// the end after a close lets go of a peer that keeps sending or goes
// quiet.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "internal/net/peer_test.h"
#include "internal/net/server.h"
#include "internal/net/websocket.h"

namespace varnel::net {
namespace {

// A client frame with a zero mask (the payload goes as it is).
std::string frame(bool fin, int opcode, const std::string& payload) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  f += static_cast<char>(0x80 | payload.size());  // short payloads only
  f += std::string(4, '\0');
  return f + payload;
}

class Pieces : public ::testing::Test {
 protected:
  void SetUp() override {
    Router r;
    r.HandleWebSocket("/ws", [this](const ServerRequest&, std::unique_ptr<WebSocket> ws) {
      ws->SetReadLimit(limit_);
      for (;;) {
        auto m = ws->Read(Context::Background());
        if (!m) {
          failed_.set_value(m.error().message());
          return;
        }
        got_.push_back(m->data);
      }
    });
    auto srv = HttpServer::Listen("127.0.0.1", 0, std::move(r), ServerOptions{.clock = &clock_});
    ASSERT_TRUE(srv);
    srv_ = std::move(*srv);
    fd_ = testpeer::RawConnect(srv_->Port());
    send(
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
    ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  }
  void TearDown() override {
    ::close(fd_);
    srv_->Shutdown(seconds(5));
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The close code the server sent, reading past anything before it; then
  // this side ends too, as the server's close waits for it.
  int closeCode() {
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) {
      in.append(buf, static_cast<size_t>(n));
      for (size_t at = 0; at + 4 <= in.size();) {
        unsigned char op = static_cast<unsigned char>(in[at]) & 0x0F;
        size_t len = static_cast<unsigned char>(in[at + 1]) & 0x7F;
        if (op == 8) {
          ::shutdown(fd_, SHUT_WR);
          return static_cast<unsigned char>(in[at + 2]) << 8 | static_cast<unsigned char>(in[at + 3]);
        }
        at += 2 + len;
      }
    }
    return 0;
  }
  void pong() {
    char b[3];
    size_t got = 0;
    for (ssize_t n; got < sizeof b && (n = ::recv(fd_, b + got, sizeof b - got, 0)) > 0;)
      got += static_cast<size_t>(n);
    ASSERT_EQ(std::string(b, got), std::string("\x8a\x01p", 3));
  }
  std::string failure() {
    auto f = failed_.get_future();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not end";
      return "";
    }
    return f.get();
  }

  size_t limit_ = 16 << 20;
  FakeClock clock_;
  std::unique_ptr<HttpServer> srv_;
  int fd_ = -1;
  std::promise<std::string> failed_;
  std::vector<std::string> got_;  // the handler's only
};

TEST_F(Pieces, AMessageInPiecesWithPingsBetweenIsRead) {
  std::string bytes = frame(false, 1, "a");
  for (int i = 0; i < 100; ++i) bytes += frame(false, 0, "") + frame(true, 9, "p");
  bytes += frame(true, 0, "b") + frame(true, 8, std::string("\x03\xe8", 2));
  send(bytes);
  ::shutdown(fd_, SHUT_WR);  // the server's end of the close waits for ours
  EXPECT_NE(failure().find("closed by the peer with code 1000"), std::string::npos);
  EXPECT_EQ(got_, std::vector<std::string>{"ab"});
}

TEST_F(Pieces, AMessageOfEndlessEmptyPiecesIsClosedWith1009) {
  std::string bytes = frame(false, 1, "a");
  for (int i = 0; i < 5000; ++i) bytes += frame(false, 0, "");
  send(bytes);
  EXPECT_EQ(closeCode(), 1009);
  EXPECT_NE(failure().find("more than 4096 frames"), std::string::npos);
}

TEST_F(Pieces, AMessageStillUnfinishedAMinuteAfterItBeganIsClosedWith1008) {
  // Each ping's answer tells that the server has read the pieces before.
  send(frame(false, 1, "a") + frame(false, 0, "b") + frame(true, 9, "p"));
  pong();
  // Pieces keep coming, pings answered, until a minute has passed.
  for (int s = 0; s < 60; s += 20) {
    clock_.Advance(seconds(20));
    send(frame(false, 0, "") + frame(true, 9, "p"));
    pong();
  }
  clock_.Advance(seconds(1));
  send(frame(false, 0, ""));
  EXPECT_EQ(closeCode(), 1008);
  EXPECT_NE(failure().find("was not complete 1m0s after its first frame"), std::string::npos);
}

// A server whose messages may be 1 KiB at most.
class Teardown : public Pieces {
 protected:
  Teardown() { limit_ = 1024; }
  // The head of a client's text frame of `size` bytes, zero mask.
  static std::string head(size_t size) {
    std::string h = "\x81";
    h += static_cast<char>(0x80 | 126);
    h += static_cast<char>(size >> 8);
    h += static_cast<char>(size & 0xFF);
    return h + std::string(4, '\0');
  }
};

TEST_F(Teardown, APeerThatKeepsSendingAfterTheCloseIsCutOff) {
  int small = 16 << 10;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  send(head(2000));
  // The server reads a few KiB after its close and then lets go: sending
  // fails long before this much has gone, however fast the peer is.
  const std::string chunk(64 << 10, 'x');
  constexpr size_t kMost = 64 << 20;
  size_t sent = 0;
  while (sent < kMost) {
    const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_LT(sent, kMost);
  EXPECT_NE(failure().find("over the limit of 1024 bytes"), std::string::npos);
}

TEST_F(Teardown, APeerThatGoesQuietAfterTheCloseIsLetGoWithinASecond) {
  send(head(2000) + std::string(1500, 'x'));
  // The 1009 and the server's end of sending come at once; this side
  // never hangs up, and the server's read still ends soon after.
  const auto began = std::chrono::steady_clock::now();
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  ASSERT_GE(in.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(in[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(in[2]) << 8 | static_cast<unsigned char>(in[3]), 1009);
  EXPECT_NE(failure().find("over the limit of 1024 bytes"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

}  // namespace
}  // namespace varnel::net
