// Test helpers: a Node peer started as a child process, raw loopback
// sockets, and a test certificate.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/env.h"
#include "internal/base/process.h"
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
    o.pipe_stdout = true;
    auto p = Process::Start(Context::Background(), std::move(o));
    if (!p) {
      ADD_FAILURE() << "cannot start node: " << p.error().message();
      return;
    }
    proc_ = std::move(*p);
    reader_ = std::thread([this] {
      std::string pending;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(proc_->StdoutFd(), buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          std::lock_guard lock(mu_);
          lines_.push_back(pending.substr(0, nl));
        }
      }
    });
    std::string port;
    bool ok = ::varnel::testing::WaitUntil([&] {
      std::lock_guard lock(mu_);
      for (const auto& l : lines_)
        if (l.starts_with("PORT ")) port = l.substr(5);
      return !port.empty() || proc_->Exited();
    });
    if (!ok || port.empty()) {
      ADD_FAILURE() << "the node peer did not start: " << proc_->ErrorTail();
      return;
    }
    port_ = std::stoi(port);
  }
  ~NodePeer() {
    if (proc_) {
      proc_->KillGroup();
      (void)proc_->Wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  int port() const { return port_; }
  std::string Url(const std::string& scheme, const std::string& path,
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }
  // Waits for an exact line of output.
  bool WaitLine(const std::string& line) {
    return ::varnel::testing::WaitUntil([&] {
      std::lock_guard lock(mu_);
      for (const auto& l : lines_)
        if (l == line) return true;
      return false;
    });
  }

 private:
  std::unique_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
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
