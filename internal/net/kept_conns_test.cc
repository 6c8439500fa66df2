// What a look at a kept upstream connection finds (AnyStream::LookKept),
// over plain TCP and over TLS, against a real upstream on loopback: over
// TLS a session ticket waiting is no reason to let the connection go, while
// application data is, and close_notify is the upstream's end.
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/net/kept_conns.h"
#include "internal/net/peer_test.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/server.h"
#include "internal/net/stream.h"
#include "testing/line_child.h"
#include "testing/raw_hub.h"
#include "testing/raw_peer.h"
#include "testing/support.h"

namespace varnel::net::detail {
namespace {

using testing::BytesWaitingFrom;
using testing::SocketsTo;
using testing::WaitUntil;

// A plain upstream whose connections the test writes to and ends. Each
// stays open until the upstream goes, so no descriptor the test holds is
// closed under it.
class Upstream {
 public:
  Upstream()
      : listener_([this](int fd) {
          {
            std::lock_guard lock(mu_);
            fds_.push_back(fd);
          }
          char b[256];
          while (::recv(fd, b, sizeof b, 0) > 0) {
          }
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return ending_; });
        }) {}
  ~Upstream() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
  }
  int port() const { return listener_.port(); }
  // The i-th connection it accepted (from 0), once there is one.
  int conn(size_t i) {
    int fd = -1;
    WaitUntil([&] {
      std::lock_guard lock(mu_);
      if (fds_.size() > i) fd = fds_[i];
      return fd >= 0;
    });
    return fd;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fds_;  // guarded by mu_
  bool ending_ = false;   // guarded by mu_
  testing::RawListener listener_;
};

// Points the trust store at one certificate while it lives.
struct Trusting {
  explicit Trusting(const std::string& cert) {
    if (const char* was = std::getenv("SSL_CERT_FILE")) before = was;
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  }
  ~Trusting() {
    if (before) {
      ::setenv("SSL_CERT_FILE", before->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  std::optional<std::string> before;
};

// A TLS front (testing/peers/tls_relay.js) for a plain upstream on `plain`,
// which relays its bytes as application data and its end as close_notify
// and the end of the socket; its port, or 0 when Node or openssl is
// missing.
struct TlsFront {
  explicit TlsFront(int plain) : cert(testpeer::MakeTestCert("DNS:localhost")) {
    if (cert.cert.empty() || !testpeer::HaveNode()) return;
    ProcessOptions o;
    o.argv = {"node", testing::SourceDir() + "/testing/peers/tls_relay.js", cert.cert, cert.key,
              std::to_string(plain)};
    if (!relay.Start(std::move(o)).empty()) return;
    const std::string line = relay.waitFirst("PORT ");
    if (!line.empty()) port = std::stoi(line.substr(5));
  }
  testpeer::TestCert cert;
  testing::LineChild relay;
  int port = 0;
};

AnyStream dial(const std::string& url) {
  auto ep = ParseEndpoint(url, "http", "https");
  EXPECT_TRUE(ep);
  auto s = Connect(Context::Background(), *ep);
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

TEST(KeptConns, APlainConnectionWithAnythingWaitingIsNotQuiet) {
  Upstream up;
  {
    AnyStream s = dial("http://127.0.0.1:" + std::to_string(up.port()));
    const int fd = up.conn(0);
    EXPECT_EQ(s.LookKept(), KeptState::kQuiet);
    ASSERT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(WaitUntil([&] { return BytesWaitingFrom(up.port()) > 0; }));
    EXPECT_EQ(s.LookKept(), KeptState::kData);
  }
  AnyStream s = dial("http://127.0.0.1:" + std::to_string(up.port()));
  ::shutdown(up.conn(1), SHUT_WR);
  ASSERT_TRUE(WaitUntil([&] { return SocketsTo(up.port(), "08") == 1; }));
  EXPECT_EQ(s.LookKept(), KeptState::kClosed);
}

// Behind a TLS front, over a plain upstream the test writes to and ends.
TEST(KeptConns, OverTlsATicketKeepsAConnectionDataOrCloseNotifyDoNot) {
  Upstream up;
  TlsFront front(up.port());
  if (front.port == 0) GTEST_SKIP() << "Node or openssl is missing: no TLS front";
  const int port = front.port;
  const std::string url = "https://localhost:" + std::to_string(port);
  Trusting trust(front.cert.cert);
  {
    AnyStream s = dial(url);
    const int fd = up.conn(0);
    // TLS 1.3's session tickets come after the handshake: read through
    // TLS, they are taken and leave the connection quiet.
    ASSERT_TRUE(WaitUntil([&] { return BytesWaitingFrom(port) > 0; })) << "no session ticket came";
    EXPECT_EQ(s.LookKept(), KeptState::kQuiet);
    EXPECT_EQ(BytesWaitingFrom(port), 0);
    EXPECT_EQ(s.LookKept(), KeptState::kQuiet);
    // An answer nobody asked for.
    ASSERT_EQ(::send(fd, "HTTP/1.1 200 OK\r\n", 17, MSG_NOSIGNAL), 17);
    ASSERT_TRUE(WaitUntil([&] { return BytesWaitingFrom(port) > 0; }));
    EXPECT_EQ(s.LookKept(), KeptState::kData);
  }
  AnyStream s = dial(url);
  ASSERT_TRUE(WaitUntil([&] { return BytesWaitingFrom(port) > 0; })) << "no session ticket came";
  ::shutdown(up.conn(1), SHUT_WR);
  ASSERT_TRUE(WaitUntil([&] { return SocketsTo(port, "08") == 1; }));
  EXPECT_EQ(s.LookKept(), KeptState::kClosed);
}

// A kept https connection that its hub put out of step, with an answer
// nobody asked for, is let go by the pool's own look, before a request
// takes it: the look reads what waits through TLS.
TEST(KeptConns, TheLookLetsGoOfATlsConnectionOutOfStep) {
  testing::RawHub hub;
  TlsFront front(hub.port());
  if (front.port == 0) GTEST_SKIP() << "Node or openssl is missing: no TLS front";
  Trusting trust(front.cert.cert);
  struct To final : Forwarding {
    explicit To(std::string u) : upstream(std::move(u)) {}
    void Rewrite(OutRequest& out) override { out.upstream = upstream; }
    std::optional<ServerResponse> Unreachable(const Error& err, bool) override {
      return ServerResponse{.status = 502, .body = err.message()};
    }
    std::string upstream;
  };
  ReverseProxy proxy;
  const std::string upstream = "https://localhost:" + std::to_string(front.port);
  auto srv = HttpServer::Listen("127.0.0.1", 0, [&](Exchange& ex) {
    To f(upstream);
    ex.Forward(proxy, f);
  });
  ASSERT_TRUE(srv) << srv.error().message();
  testing::RawClient c((*srv)->Port());
  ASSERT_TRUE(c.Send("GET /warm HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(c.Next().body, "/warm");
  ASSERT_TRUE(WaitUntil([&] { return hub.Idle() == 1 && proxy.Idle() == 1; }));
  hub.SendIdle("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray");
  EXPECT_TRUE(WaitUntil([&] { return proxy.Idle() == 0; })) << "kept out of step";
  ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Next().body, "/next");
}

}  // namespace
}  // namespace varnel::net::detail
