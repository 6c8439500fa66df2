// Raw peers on loopback for tests: a client that sends bytes as they stand
// and reads the answer until the server hangs up, a listener that serves
// each connection with a function of the test's, and an upstream on it
// that answers every request with the same bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/workers.h"

namespace varnel::testing {

// Sends `request` on a new connection to 127.0.0.1:port and reads until the
// server hangs up (at most `limit_s` between reads). Sending stops at the
// first refusal: a server may close while a long request is still going
// out. "" when no connection could be made.
inline std::string RawTalk(int port, const std::string& request, int limit_s = 30) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  timeval tv{limit_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (size_t at = 0; at < request.size();) {
    const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

// The status line of a raw answer.
inline std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A listener for raw test peers on `host`:`port` (any free port when 0):
// each connection is served by `serve` on a worker of its own and closed
// when it returns. Its end stops the accepting, shuts the connections
// still open down (so a serve blocked in a read returns) and joins them.
class RawListener {
 public:
  using Serve = std::function<void(int fd)>;
  explicit RawListener(Serve serve, const std::string& host = "127.0.0.1", int port = 0)
      : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        !accepting_.Start([this] { accept(); })) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() {
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    (void)accepting_.JoinAll();
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    (void)conns_.JoinAll();
    if (fd_ >= 0) ::close(fd_);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }

 private:
  void accept() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      {
        std::lock_guard lock(mu_);
        open_.push_back(c);
      }
      const bool started = static_cast<bool>(conns_.Start([this, c] {
        serve_(c);
        finish(c);
      }));
      if (!started) finish(c);
    }
  }
  void finish(int c) {
    {
      std::lock_guard lock(mu_);
      std::erase(open_, c);
    }
    ::close(c);
  }

  const Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> open_;  // connections being served, guarded by mu_
  // Declared last: joined by the destructor before anything above goes.
  Workers conns_;
  Workers accepting_;
};

// An upstream on 127.0.0.1 that answers each request's head with the same
// bytes, ends its side, and counts the requests that reached it. Each
// connection lasts until its peer lets go (a proxy may keep it).
class RawUpstream {
 public:
  explicit RawUpstream(std::string answer)
      : answer_(std::move(answer)), listener_([this](int c) { serve(c); }) {}

  int port() const { return listener_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int requests() const { return requests_; }

 private:
  void serve(int c) {
    std::string got;
    char buf[4096];
    for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ++requests_;
    (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }

  const std::string answer_;
  std::atomic<int> requests_{0};
  RawListener listener_;  // last: its end joins the serves that use the above
};

}  // namespace varnel::testing
