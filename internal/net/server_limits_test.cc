// A listener under hostile or merely many local peers: refused accepts,
// an open-files limit of 256, requests that lie about their host or body.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/net/accept_backoff.h"
#include "internal/net/peer_test.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/server.h"

namespace varnel::net {
namespace {

ServerResponse ok(std::string body) {
  return ServerResponse{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = std::move(body)};
}

// Sends `request` on a new connection and reads until the server hangs up.
std::string exchange(int port, const std::string& request) {
  int fd = testpeer::RawConnect(port);
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(AcceptBackoff, PausesLongerWhileRefusedAndLogsOncePerRun) {
  auto log = Logger::Memory();
  auto before = Logger::Default();
  Logger::SetDefault(log);
  FakeClock clock;
  AcceptBackoff b("test: accept", clock);
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  std::vector<Duration> pauses;
  for (int i = 0; i < 10; ++i) {
    pauses.push_back(b.NextPause());
    EXPECT_FALSE(b.Pause(ended, EMFILE));  // the ended context cuts the pause short
  }
  EXPECT_EQ(pauses[0], milliseconds(5));
  EXPECT_EQ(pauses[1], milliseconds(10));
  EXPECT_EQ(pauses[2], milliseconds(20));
  EXPECT_EQ(b.NextPause(), seconds(1));  // and no longer
  auto refusals = [&] {
    int n = 0;
    for (const auto& l : log->Lines()) n += l.find("test: accept: refused") != std::string::npos;
    return n;
  };
  EXPECT_EQ(refusals(), 1);
  b.Accepted();
  EXPECT_EQ(b.NextPause(), milliseconds(5));
  (void)b.Pause(ended, ENFILE);
  EXPECT_EQ(refusals(), 2);
  Logger::SetDefault(before);
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(AcceptRefusedForNow(err)) << err;
  EXPECT_FALSE(AcceptRefusedForNow(ECONNRESET));
}

#if defined(__linux__)
// Run by the test below in a child process of its own: a server under an
// open-files limit of 256 that serves until its standard input ends.
TEST(ServerLimitsChild, DISABLED_Serve) {
  VARNEL_LIMITED_CHILD_ONLY();
  ASSERT_TRUE(testpeer::LowerOpenFiles());
  Router r;
  r.Handle("GET", "/ok", [](const ServerRequest&) { return ok("ok"); });
  auto srv = HttpServer::Listen("127.0.0.1", 0, std::move(r));
  ASSERT_TRUE(srv);
  testpeer::ServeUntilReleased((*srv)->Port());
  (*srv)->Shutdown(Duration::zero());
}

TEST(ServerLimits, SilentConnectionsAtAnOpenFilesLimitOf256) {
  testpeer::LimitedChild child("ServerLimitsChild.DISABLED_Serve");
  testpeer::SilentConnectionsThenServed(child, [&] {
    const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    return exchange(child.port(), request).find("\r\n\r\nok") != std::string::npos;
  });
}
#endif

// Each kind of server: the router's, a front handler serving the router,
// and a front handler forwarding to an upstream.
enum class Front { kRouter, kServe, kForward };

class Forwarder final : public Forwarding {
 public:
  explicit Forwarder(std::string up) : up_(std::move(up)) {}
  void Rewrite(OutRequest& out) override { out.upstream = up_; }
  std::optional<ServerResponse> Unreachable(const Error&, bool) override { return std::nullopt; }

 private:
  std::string up_;
};

struct Rig {
  Rig(Front kind, ServerOptions o) {
    Router r;
    r.Handle("GET", "/", [](const ServerRequest& req) { return ok(HeaderValue(req.headers, "Host")); });
    r.Handle("POST", "/", [](const ServerRequest& req) { return ok(req.body); });
    if (kind == Front::kRouter) {
      srv = std::move(*HttpServer::Listen("127.0.0.1", 0, std::move(r), o));
      return;
    }
    if (kind == Front::kServe) {
      srv = std::move(*HttpServer::Listen(
          "127.0.0.1", 0, [r = std::move(r)](Exchange& ex) { ex.Serve(r, 1 << 20); }, o));
      return;
    }
    up = std::move(*HttpServer::Listen("127.0.0.1", 0, std::move(r)));
    srv = std::move(*HttpServer::Listen(
        "127.0.0.1", 0,
        [this](Exchange& ex) {
          Forwarder f("http://" + up->Addr());
          ex.Forward(proxy, f);
        },
        o));
  }
  ReverseProxy proxy;
  std::unique_ptr<HttpServer> up;
  std::unique_ptr<HttpServer> srv;
};

TEST(ServerLimits, TwoHostFieldsAre400) {
  for (Front kind : {Front::kRouter, Front::kServe, Front::kForward}) {
    Rig rig(kind, {});
    std::string one = exchange(rig.srv->Port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(one.starts_with("HTTP/1.1 200")) << static_cast<int>(kind) << one;
    std::string two =
        exchange(rig.srv->Port(), "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(two.starts_with("HTTP/1.1 400")) << static_cast<int>(kind) << two;
  }
}

TEST(ServerLimits, ABodyThatStopsArrivingEndsTheConnection) {
  for (Front kind : {Front::kRouter, Front::kServe, Front::kForward}) {
    FakeClock clock;
    Rig rig(kind, ServerOptions{.header_timeout = hours(24), .body_timeout = seconds(10), .clock = &clock});
    int fd = testpeer::RawConnect(rig.srv->Port());
    // A declared body of which only a tenth arrives.
    std::string req = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x');
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // Time goes on until the server hangs up; it never would without the
    // body's limit (the header's is a day away).
    bool hung_up = false;
    for (int i = 0; i < 400 && !hung_up; ++i) {
      clock.Advance(seconds(1));
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        hung_up = n <= 0 || std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 5");
      }
    }
    EXPECT_TRUE(hung_up) << static_cast<int>(kind);
    ::close(fd);
  }
}

#if defined(__linux__)
int threadsNow() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A listener nobody connects to holds its accepting thread alone; the
// connections that queue before its first one is taken are all served.
TEST(ServerLimits, AServerNobodyUsesHoldsOneThread) {
  const int before = threadsNow();
  Rig rig(Front::kRouter, {});
  // Threads of earlier tests that end meanwhile only lower the count.
  EXPECT_LE(threadsNow() - before, 1);
  std::vector<int> fds;
  const std::string request = "GET / HTTP/1.1\r\nHost: early\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    fds.push_back(testpeer::RawConnect(rig.srv->Port()));
    ASSERT_EQ(::send(fds.back(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  for (int fd : fds) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200") && got.ends_with("early")) << got;
  }
}
#endif

}  // namespace
}  // namespace varnel::net
