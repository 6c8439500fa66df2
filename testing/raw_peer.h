// Raw peers on loopback for tests: clients that send bytes as they stand
// and read the answer until the server hangs up or by its framing, a
// listener that serves
// each connection with a function of the test's, and an upstream on it
// that answers every request with the same bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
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

// Calls fn(peer's port, state, bytes waiting to be read) for each IPv4 TCP
// socket on this machine, as /proc/net/tcp writes them.
template <typename Fn>
void EachTcpSocket(Fn fn) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, st, queues;
    in >> slot >> local >> remote >> st >> queues;
    const size_t colon = remote.find(':'), rx = queues.find(':');
    if (colon == std::string::npos || rx == std::string::npos) continue;
    fn(std::stoi(remote.substr(colon + 1), nullptr, 16), std::string_view(st),
       std::stol(queues.substr(rx + 1), nullptr, 16));
  }
}

// How many IPv4 TCP sockets on this machine have their peer at local port
// `port` and are in `state` (as /proc/net/tcp writes it: "01" established,
// "08" CLOSE_WAIT: the peer has closed, the socket's owner has not).
inline int SocketsTo(int port, std::string_view state) {
  int n = 0;
  EachTcpSocket([&](int peer, std::string_view st, long) { n += peer == port && st == state; });
  return n;
}

// The bytes waiting to be read on this machine's established IPv4 TCP
// sockets whose peer is at local port `port`.
inline long BytesWaitingFrom(int port) {
  long n = 0;
  EachTcpSocket([&](int peer, std::string_view st, long rx) {
    if (peer == port && st == "01") n += rx;
  });
  return n;
}

// The status line of a raw answer.
inline std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A raw client of 127.0.0.1:port that sends bytes as they stand and reads
// answers by their framing; its reads give up after 30 s. With `small` its
// receive buffer is small, so what it does not read holds the writer back
// soon.
class RawClient {
 public:
  explicit RawClient(int port, bool small = false) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (small) {
      const int size = 32 << 10;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until what came holds `text`; false when the connection ended or
  // went quiet first.
  bool ReadUntil(std::string_view text) {
    while (in_.find(text) == std::string::npos)
      if (!more()) return false;
    return true;
  }
  // Whether the head of an answer came (it stays to be read).
  bool Head() { return ReadUntil("\r\n\r\n"); }
  // The next answer, read by its framing (a length or chunks; none is an
  // empty body): its head and body; an empty head when the connection
  // ended first.
  struct Answer {
    std::string head, body;
  };
  Answer Next() {
    Answer a;
    if (!Head()) return a;
    const size_t end = in_.find("\r\n\r\n") + 4;
    a.head = in_.substr(0, end);
    in_.erase(0, end);
    if (a.head.find("Transfer-Encoding: chunked") != std::string::npos) {
      for (;;) {
        if (!ReadUntil("\r\n")) return {};
        const size_t line = in_.find("\r\n");
        const size_t size = std::stoul(in_.substr(0, line), nullptr, 16);
        while (in_.size() < line + 2 + size + 2)
          if (!more()) return {};
        a.body += in_.substr(line + 2, size);
        in_.erase(0, line + 2 + size + 2);
        if (size == 0) return a;
      }
    }
    const size_t at = a.head.find("Content-Length: ");
    const size_t n = at == std::string::npos ? 0 : std::stoul(a.head.substr(at + 16));
    while (in_.size() < n)
      if (!more()) return {};
    a.body = in_.substr(0, n);
    in_.erase(0, n);
    return a;
  }
  // The body of the next answer; "" when the connection ended first.
  std::string Body() { return Next().body; }
  // Takes up to n bytes off the socket, waiting for the first.
  size_t Take(size_t n) {
    std::string buf(n, '\0');
    const ssize_t got = ::recv(fd_, buf.data(), n, 0);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& in() const { return in_; }

 private:
  bool more() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string in_;
};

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
