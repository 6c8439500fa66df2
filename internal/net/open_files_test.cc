// Operations that need descriptors when none are left: a dial, the first
// connection of a server. Each fails as its own error or waits, and the
// process goes on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/net/http.h"
#include "internal/net/peer_test.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "testing/support.h"

namespace varnel::net {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

#if defined(__linux__)
ServerResponse ok() {
  return ServerResponse{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "ok"};
}

// Takes every descriptor the process could still open but `spare`, until
// Release.
class Filler {
 public:
  void Fill(int spare) {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    for (int i = 0; i < spare && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  ~Filler() { Release(); }

 private:
  std::vector<int> fds_;
};

// In the child: gtest's report goes to standard error, where the parent's
// run shows it; the pipe to the parent carries only the end ("PORT 1").
class ChildReport {
 public:
  ChildReport() : pipe_(::dup(1)) { ::dup2(2, 1); }
  ~ChildReport() {
    const char done[] = "PORT 1\n";
    (void)!::write(pipe_, done, sizeof done - 1);
    ::close(pipe_);
  }

 private:
  int pipe_;
};

constexpr char kUpstreamEnv[] = "VARNEL_NET_FD_UPSTREAM";

// Every dial with no descriptor, or too few for its loops and its socket,
// fails as a dial error; with the descriptors back the same dials work.
TEST(OpenFilesChild, DISABLED_Dials) {
  VARNEL_LIMITED_CHILD_ONLY();
  ChildReport report;
  const std::string addr = std::getenv(kUpstreamEnv);
  ASSERT_TRUE(testpeer::LowerOpenFiles());
  HttpClient client(HttpClientOptions{.timeout = seconds(10)});
  const HttpRequest req{.method = "GET", .url = "http://" + addr + "/ok"};
  Filler filler;
  // From enough for the shared loop, the connection's loop and its socket
  // down to none: each stage of the dial meets the refusal once. The first
  // round, which dials, also lets the sanitizer meet the types of a dial
  // while it can still make its pipe.
  for (int spare = 64; spare >= 0; spare = spare == 64 ? 3 + 3 + 1 : spare - 1) {
    filler.Fill(spare);
    auto got = client.Do(Context::Background(), req);
    auto conn = Conn::Dial(Context::Background(), addr, seconds(10));
    filler.Release();
    if (!got) {
      EXPECT_NE(got.error().message().find("dial http://" + addr), std::string::npos)
          << got.error().message();
    }
    if (!conn) {
      EXPECT_NE(conn.error().message().find("net: "), std::string::npos) << conn.error().message();
    }
  }
  auto got = client.Do(Context::Background(), req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "ok");
  auto conn = Conn::Dial(Context::Background(), addr, seconds(10));
  EXPECT_TRUE(conn) << conn.error().message();
}

TEST(OpenFiles, DialsWithoutDescriptorsFailAsErrors) {
  Router r;
  r.Handle("GET", "/ok", [](const ServerRequest&) { return ok(); });
  auto up = HttpServer::Listen("127.0.0.1", 0, std::move(r));
  ASSERT_TRUE(up);
  ::setenv(kUpstreamEnv, (*up)->Addr().c_str(), 1);
  testpeer::LimitedChild child("OpenFilesChild.DISABLED_Dials");
  ::unsetenv(kUpstreamEnv);
  const int status = child.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// How many times the log held a refused accept (or start).
int refusalsIn(const Logger& log) {
  int n = 0;
  for (const auto& l : log.Lines()) n += l.find("http: accept: refused") != std::string::npos;
  return n;
}

// What a first connection's start meets in the log.
enum class Refusal {
  kOnce,     // the refusal, said once
  kNone,     // no refusal
  kAtMost1,  // either
};

// Connects to the server with `spare` descriptors left to the process and
// sends a request, which is answered "ok" once the descriptors are back;
// the log holds the refusal as `expect` says.
void firstConnection(HttpServer& srv, const Logger& log, Filler& filler, int spare, Refusal expect) {
  // The client's socket is made before the table fills, and connects
  // after: the server meets the connection with `spare` descriptors.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int before = refusalsIn(log);
  filler.Fill(spare);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(srv.Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  if (expect == Refusal::kOnce) {
    EXPECT_TRUE(testing::WaitUntil([&] { return refusalsIn(log) == before + 1; })) << "spare " << spare;
  }
  filler.Release();
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200") && got.ends_with("ok")) << "spare " << spare << ": " << got;
  if (expect == Refusal::kAtMost1) {
    EXPECT_LE(refusalsIn(log), before + 1) << "spare " << spare;
  } else {
    EXPECT_EQ(refusalsIn(log), before + (expect == Refusal::kOnce ? 1 : 0)) << "spare " << spare;
  }
}

// The server's first connection makes its loops. With descriptors for
// none, for one loop and not the second, or for the loops and not the
// accepted socket, the server waits, logs the refusal once and serves the
// request that waited as soon as descriptors are back. A server with a
// loop-run front handler makes its event loops with its reactor: at every
// count of spare descriptors from none to more than the start takes, each
// loop is had whole or refused, the server starts with the loops it could
// make or waits with none, and the process goes on.
TEST(OpenFilesChild, DISABLED_FirstConnections) {
  VARNEL_LIMITED_CHILD_ONLY();
  ChildReport report;
  auto log = Logger::Memory();
  ASSERT_TRUE(testpeer::LowerOpenFiles());
  Logger::SetDefault(log);
  Filler filler;
  // The first round, which serves, lets the sanitizer meet the types of a
  // server's start while it can still make its pipe.
  for (int spare : {64, 0, 1, 3, 4, 6}) {
    Router r;
    r.Handle("GET", "/ok", [](const ServerRequest&) { return ok(); });
    auto srv = HttpServer::Listen("127.0.0.1", 0, std::move(r));
    ASSERT_TRUE(srv) << srv.error().message();
    // Under ThreadSanitizer the loops' descriptors are not counted the
    // same way, so there the refusal may not come at a given spare count;
    // the connection is served, and a refusal logged once, either way.
    const Refusal expect = spare == 64        ? Refusal::kNone
                           : kThreadSanitizer ? Refusal::kAtMost1
                                              : Refusal::kOnce;
    firstConnection(**srv, *log, filler, spare, expect);
    (*srv)->Shutdown(Duration::zero());
  }
  for (int spare = 0; spare <= 24; ++spare) {
    auto srv = HttpServer::Listen(
        "127.0.0.1", 0, [](LoopExchange& ex) { ex.Respond(ok()); }, [](Exchange& ex) { ex.Respond(ok()); });
    ASSERT_TRUE(srv) << srv.error().message();
    // Too few for a reactor loop and an event loop: the start waits. With
    // more, whether it waits depends on how many loops the reactor took.
    firstConnection(**srv, *log, filler, spare,
                    spare < 6 && !kThreadSanitizer ? Refusal::kOnce : Refusal::kAtMost1);
    (*srv)->Shutdown(Duration::zero());
  }
}

TEST(OpenFiles, AServersFirstConnectionWithoutDescriptorsWaits) {
  testpeer::LimitedChild child("OpenFilesChild.DISABLED_FirstConnections");
  const int status = child.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
#endif

}  // namespace
}  // namespace varnel::net
