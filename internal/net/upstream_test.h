// Test helpers of the reverse proxy's two ways of running (the worker's
// and the loop's): an upstream on loopback that answers slowly or never,
// a raw client, and the checks both ways must pass against them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/net/peer_test.h"
#include "testing/raw_peer.h"
#include "testing/support.h"

namespace varnel::net::testpeer {

using Raw = ::varnel::testing::RawClient;

// An upstream on loopback that answers each request as its path says:
//  /silent  nothing at all;
//  /piece   the head and the first kFirst bytes of a longer body, then
//           nothing;
//  /chunks  a chunked answer's head and a first chunk of kFirst bytes,
//           then nothing;
//  /slow    after a pause its head and the first half of SlowBody(), after
//           another the rest;
//  else     "ok" at once.
// After an answer of nothing more it reads on until the proxy closes the
// connection. It counts the requests it read and its connections open now.
class ScriptedUpstream {
 public:
  static constexpr auto kPause = std::chrono::milliseconds(1500);
  // More than the proxy reads of a body before it passes it on.
  static constexpr size_t kFirst = 128 << 10;

  ScriptedUpstream() : listener_([this](int fd) { serve(fd); }) {
    if (!listener_.ok()) ADD_FAILURE() << "cannot listen";
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  int Asked() const { return asked_.load(); }
  int Open() const { return open_.load(); }
  static std::string SlowBody() {
    std::string body(200 << 10, 'a');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
  }

 private:
  // Counted open while it is served: until the proxy ends it.
  void serve(int fd) {
    ++open_;
    serveRequests(fd);
    --open_;
  }

  // Serves the connection's requests until it ends.
  void serveRequests(int fd) {
    std::string in;
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos)
        if (!more(fd, in)) return;
      const std::string head = in.substr(0, end + 4);
      size_t body = 0;
      if (const size_t at = head.find("Content-Length: "); at != std::string::npos)
        body = std::stoul(head.substr(at + 16));
      while (in.size() < end + 4 + body)
        if (!more(fd, in)) return;
      in.erase(0, end + 4 + body);
      ++asked_;
      const size_t sp = head.find(' ');
      const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      if (path == "/silent") break;
      if (path == "/piece") {
        send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * kFirst) + "\r\n\r\n" +
                     std::string(kFirst, 'p'));
        break;
      }
      if (path == "/chunks") {
        send(fd, fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n", kFirst) +
                     std::string(kFirst, 'c') + "\r\n");
        break;
      }
      if (path == "/slow") {
        const std::string b = SlowBody();
        std::this_thread::sleep_for(kPause);  // the upstream is slow, not the test waiting
        send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" +
                     b.substr(0, b.size() / 2));
        std::this_thread::sleep_for(kPause);
        send(fd, b.substr(b.size() / 2));
        continue;
      }
      send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    // Nothing more is sent: the connection lasts until the proxy ends it.
    while (more(fd, in)) in.clear();
  }
  static bool more(int fd, std::string& in) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  static void send(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  std::atomic<int> asked_{0};
  std::atomic<int> open_{0};
  ::varnel::testing::RawListener listener_;  // last: its end joins the serves
};

// The sockets this process has open.
inline int Sockets() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[64];
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t len = ::readlink(path.c_str(), target, sizeof target);
      n += len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with("socket:");
    }
    ::closedir(d);
  }
  return n;
}

// A client of the proxy at `front_port` hangs up while its request waits
// on `up`, for each thing it can wait for: the proxy ends the upstream's
// connection and its own, and keeps neither.
inline void HangUpsEndTheirUpstreamConnections(int front_port, ScriptedUpstream& up) {
  struct Case {
    const char* name;
    std::string request;
    bool head = false;  // the answer's head reaches the client first
    std::string more;   // sent after the request reached the upstream
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(front_port) + "\r\n";
  const std::vector<Case> cases = {
      {"the answer's head", "GET /silent HTTP/1.1\r\n" + host + "\r\n"},
      {"the answer's head after a body",
       "POST /silent HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello"},
      {"a piece of the body", "GET /piece HTTP/1.1\r\n" + host + "\r\n", true},
      {"a chunk of a long answer", "GET /chunks HTTP/1.1\r\n" + host + "\r\n", true},
      // Bytes of a next request are no hang-up, nor do they hide the one
      // that follows them.
      {"the head, with a next request begun", "GET /silent HTTP/1.1\r\n" + host + "\r\n", false,
       "GET /next HTTP/1.1\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int sockets = Sockets();
    const int asked = up.Asked();
    Raw c(front_port);
    ASSERT_TRUE(c.Send(k.request));
    ASSERT_TRUE(::varnel::testing::WaitUntil([&] { return up.Asked() == asked + 1; }));
    if (k.head) {
      ASSERT_TRUE(c.Head());
    }
    if (!k.more.empty()) {
      ASSERT_TRUE(c.Send(k.more));
    }
    ASSERT_EQ(up.Open(), 1);
    c.Close();
    EXPECT_TRUE(::varnel::testing::WaitUntil([&] { return up.Open() == 0; }));
    EXPECT_TRUE(::varnel::testing::WaitUntil([&] { return Sockets() <= sockets; }))
        << Sockets() << " sockets, " << sockets << " before";
  }
}

// Slow answers to a client of the proxy at `front_port` that stays arrive
// whole, and its connection goes on, with the request it sent meanwhile.
inline void SlowAnswersArriveWhole(int front_port, ScriptedUpstream& up) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(front_port) + "\r\n";
  Raw c(front_port);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\n" + host + "\r\n"));
  ASSERT_TRUE(::varnel::testing::WaitUntil([&] { return up.Asked() == 1; }));
  ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_EQ(c.Body(), ScriptedUpstream::SlowBody());
  EXPECT_EQ(c.Body(), "ok");
}

}  // namespace varnel::net::testpeer
