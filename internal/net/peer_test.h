// Test helpers: a Node peer started as a child process, raw loopback
// sockets, and a test certificate.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>

#include "internal/base/clock.h"
#include "internal/base/env.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/net/io.h"
#include "testing/line_child.h"
#include "testing/support.h"

namespace varnel::net::testpeer {

// True when a `node` program is on PATH.
inline bool HaveNode() {
  std::string path = EnvLookup(Environ(), "PATH").value_or("");
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Skips the test when Node or its ws module is missing: never faked green.
#define VARNEL_REQUIRE_NODE_WS()                                                        \
  if (!::varnel::net::testpeer::HaveNode() || !::varnel::testing::HaveNodeModule("ws")) \
  GTEST_SKIP() << "Node or its ws module is not installed (node_modules: "              \
               << ::varnel::testing::NodeModules() << "; run make npm)"

// testing/peers/ws_peer.js, running; its stdout lines are collected.
class NodePeer {
 public:
  explicit NodePeer(std::vector<std::string> args = {}) {
    ProcessOptions o;
    o.argv = {"node", ::varnel::testing::SourceDir() + "/testing/peers/ws_peer.js"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = EnvWith(Environ(), {"NODE_PATH=" + ::varnel::testing::NodeModules()});
    if (std::string err = peer_.Start(std::move(o)); !err.empty()) {
      ADD_FAILURE() << "cannot start node: " << err;
      return;
    }
    std::string port = peer_.waitFirst("PORT ");
    if (port.empty()) {
      ADD_FAILURE() << "the node peer did not start: " << peer_.proc().ErrorTail();
      return;
    }
    port_ = std::stoi(port.substr(5));
  }
  int port() const { return port_; }
  std::string Url(const std::string& scheme, const std::string& path,
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  // Waits for an exact line of output.
  bool WaitLine(const std::string& line) {
    return ::varnel::testing::WaitUntil([&] { return Count(line) > 0; });
  }
  // How many times the exact line has been printed so far.
  long Count(const std::string& line) {
    auto ls = peer_.lines();
    return std::count(ls.begin(), ls.end(), line);
  }

 private:
  ::varnel::testing::LineChild peer_;
  int port_ = 0;
};

// A listening loopback socket that accepts nothing: connections complete in
// the kernel's backlog and are never answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A raw client socket to 127.0.0.1:port, reads bounded by `limit_s`.
inline int RawConnect(int port, int limit_s = 20) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{limit_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "cannot connect";
  return fd;
}

// True when 127.0.0.1:port accepts connections.
inline bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

#if defined(__linux__)
// The descriptors process `pid` holds.
inline int CountFds(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}
#endif

// Set in the child that LimitedChild starts.
inline constexpr char kLimitedChildEnv[] = "VARNEL_NET_FD_CHILD";

// The start of a server that LimitedChild runs: skips unless it runs in
// that child.
#define VARNEL_LIMITED_CHILD_ONLY() \
  if (std::getenv(::varnel::net::testpeer::kLimitedChildEnv) == nullptr) GTEST_SKIP()

// Lowers the open-files limit to n (256: macOS's for desktop programs).
// The sanitizer checks an object's type through a pipe it makes when the
// type is not in its small cache, which fails once the process is out of
// descriptors (the child goes on past such a report, see
// AtTheDescriptorLimit): the types a refused accept meets (its pause, the
// logger) and a refused loop or thread (what Asio and the standard library
// throw) are met here first, so that the reports are few.
inline bool LowerOpenFiles(rlim_t n = 256) {
  (void)RealClock().Sleep(Context::Background(), microseconds(1));
  Logger::Default()->Info("net test: serving under a lowered limit of open files");
  const boost::system::error_code emfile(EMFILE, boost::system::system_category());
  (void)detail::Acquire([&] { boost::throw_exception(boost::system::system_error(emfile, "epoll")); });
  (void)detail::Acquire(
      [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
  rlimit lim{n, n};
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Tells the parent where the child serves, then waits until the parent
// lets it end (its standard input closes).
inline void ServeUntilReleased(int port) {
  std::printf("PORT %d\n", port);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

// One disabled test of this binary run in a child process of its own (a
// server under a lowered open-files limit): it prints the port it serves
// on and serves until Finish.
class LimitedChild {
 public:
  explicit LimitedChild(const std::string& test) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    std::string self = "/proc/self/exe";
    std::vector<std::string> args = {self, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv(kLimitedChildEnv, "1", 1);
    const char* given = std::getenv("UBSAN_OPTIONS");
    const std::optional<std::string> options = given ? std::optional<std::string>(given) : std::nullopt;
    const std::string atLimit = ::varnel::testing::AtTheDescriptorLimit();
    ::setenv("UBSAN_OPTIONS", atLimit.substr(atLimit.find('=') + 1).c_str(), 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(in[1]);  // else the child's own copy keeps its input open
      ::close(out[0]);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(self.c_str(), argv.data());
      ::_exit(127);
    }
    ::unsetenv(kLimitedChildEnv);
    if (options) {
      ::setenv("UBSAN_OPTIONS", options->c_str(), 1);
    } else {
      ::unsetenv("UBSAN_OPTIONS");
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ <= 0) {
      ADD_FAILURE() << "cannot fork";
      return;
    }
    std::string got;
    char buf[256];
    while (port_ == 0) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "the child ended before it served";
        return;
      }
      got.append(buf, static_cast<size_t>(n));
      if (size_t at = got.find("PORT "); at != std::string::npos && got.find('\n', at) != std::string::npos)
        port_ = std::atoi(got.c_str() + at + 5);
    }
  }
  ~LimitedChild() {
    if (pid_ > 0 && !finished_) (void)Finish();
    if (out_ >= 0) ::close(out_);
  }
  LimitedChild(const LimitedChild&) = delete;
  LimitedChild& operator=(const LimitedChild&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // True while the child has not ended (it has not aborted).
  bool Serving() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Lets the child end and answers its wait status.
  int Finish() {
    finished_ = true;
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = -1;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int port_ = 0;
  bool finished_ = false;
};

#if defined(__linux__)
// The case of a listener at the limit, for a LimitedChild's server and its
// real peer (`served`: one real request, true when it was answered): a
// hundred silent connections with the real request behind them, answered
// once the server has taken every one before it, each for its socket alone;
// two hundred more, which run the server out of descriptors: it waits
// instead of aborting, and serves again once they are gone.
inline void SilentConnectionsThenServed(LimitedChild& child, const std::function<bool()>& served) {
  ASSERT_GT(child.port(), 0);
  ASSERT_TRUE(served());
  const int base = CountFds(child.pid());
  std::vector<int> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(RawConnect(child.port()));
  ASSERT_TRUE(served());
  const int held = CountFds(child.pid());
  EXPECT_LE(held, base + 100 + 2) << "descriptors per silent connection: " << (held - base) / 100.0;

  for (int i = 0; i < 200; ++i) silent.push_back(RawConnect(child.port()));
  EXPECT_TRUE(::varnel::testing::WaitUntil([&] { return CountFds(child.pid()) >= 250; }));
  EXPECT_TRUE(child.Serving()) << "the server ended at the limit";
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(served());
  const int status = child.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
#endif

// A self-signed certificate for `san` ("DNS:localhost"), made with the
// openssl tool; empty paths when it could not be made.
struct TestCert {
  std::string cert, key;
};
inline TestCert MakeTestCert(const std::string& san) {
  std::string dir = ::varnel::testing::MakeTempDir("cert");
  TestCert c{dir + "/cert.pem", dir + "/key.pem"};
  ProcessOptions o;
  o.argv = {"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-keyout",
            c.key,
            "-out",
            c.cert,
            "-days",
            "2",
            "-subj",
            "/CN=varnel test",
            "-addext",
            "subjectAltName=" + san};
  auto r = Run(Context::Background(), std::move(o));
  if (!r || !r->status.Ok()) return {};
  return c;
}

}  // namespace varnel::net::testpeer
