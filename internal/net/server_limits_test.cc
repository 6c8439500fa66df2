// A listener under hostile or merely many local peers: refused accepts,
// an open-files limit of 256, requests that lie about their host or body.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
int countFds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Run by the test below in a child process of its own: a server under an
// open-files limit of 256 that serves until its standard input ends.
TEST(ServerLimitsChild, DISABLED_Serve) {
  if (std::getenv("VARNEL_NET_FD_CHILD") == nullptr) GTEST_SKIP();
  // The sanitizer checks an object's type through a pipe it makes the
  // first time it meets the type, which fails once the process is out of
  // descriptors: the logger the listener uses then is met here first.
  Logger::Default()->Info("net test: serving under a limit of 256 open files");
  rlimit lim{256, 256};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  Router r;
  r.Handle("GET", "/ok", [](const ServerRequest&) { return ok("ok"); });
  auto srv = HttpServer::Listen("127.0.0.1", 0, std::move(r));
  ASSERT_TRUE(srv);
  std::printf("PORT %d\n", (*srv)->Port());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (*srv)->Shutdown(Duration::zero());
}

TEST(ServerLimits, SilentConnectionsAtAnOpenFilesLimitOf256) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, "--gtest_filter=ServerLimitsChild.DISABLED_Serve",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("VARNEL_NET_FD_CHILD", "1", 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(in[1]);  // else the child's own copy keeps its input open
    ::close(out[0]);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(self.c_str(), argv.data());
    ::_exit(127);
  }
  ::unsetenv("VARNEL_NET_FD_CHILD");
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  std::string got;
  int port = 0;
  char buf[256];
  while (port == 0) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "the child ended before it served";
    got.append(buf, static_cast<size_t>(n));
    if (size_t at = got.find("PORT "); at != std::string::npos && got.find('\n', at) != std::string::npos)
      port = std::atoi(got.c_str() + at + 5);
  }
  const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_NE(exchange(port, request).find("\r\n\r\nok"), std::string::npos);
  const int base = countFds(pid);

  // A hundred silent connections, then a request behind them: once it is
  // answered the server has taken every one before it, each for its socket
  // alone.
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(testpeer::RawConnect(port));
  ASSERT_NE(exchange(port, request).find("\r\n\r\nok"), std::string::npos);
  const int held = countFds(pid);
  EXPECT_LE(held, base + 100 + 2) << "descriptors per silent connection: " << (held - base) / 100.0;

  // Two hundred more run the server out of descriptors: it waits instead of
  // aborting, and serves again once they are gone.
  for (int i = 0; i < 200; ++i) silent.push_back(testpeer::RawConnect(port));
  EXPECT_TRUE(testing::WaitUntil([&] { return countFds(pid) >= 250; }));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the server ended at the limit";
  for (int fd : silent) ::close(fd);
  EXPECT_NE(exchange(port, request).find("\r\n\r\nok"), std::string::npos);

  ::close(in[1]);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ::close(out[0]);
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

}  // namespace
}  // namespace varnel::net
