// An HTTP/1.1 upstream on loopback for the proxy's tests, written on raw
// sockets so that it can answer as no well-behaved server would. Each
// connection's requests are parsed in order (the head, then a body by its
// Content-Length or in chunks), recorded, and answered by how their path
// ends (so /api/v1/echo is /echo), or by a folder it lies in:
//
//   /silent    nothing, until the peer ends the connection (also every
//              path below a folder "silent");
//   /refuse/   401 with a question for a password, below a folder
//              "refuse";
//   /events    an event stream in chunks: the head and a first event at
//              once, then one more at each Release(), three in all (also
//              every path below a folder "events");
//   /conn-cl   "ok", with a Connection field that names Content-Length;
//   /no-content  204, with a Content-Length of 0 as some servers send;
//   /continue  "100 Continue" again and again, until the peer hangs up;
//   /big?n=N   N bytes with a Content-Length, as fast as the peer takes
//              them;
//   /echo      the request's body;
//   /drop/     read whole, then the connection ends unanswered, as a hub
//              that restarts as it works; answered as below when it is
//              the connection's first request, so one sent again on a
//              new connection gets its answer (every path below a
//              folder "drop");
//   else       the request's target, so every answer names its request.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/raw_peer.h"
#include "testing/support.h"

namespace varnel::testing {

class RawHub {
 public:
  struct Request {
    std::string head;  // as it came, start line and fields
    std::string target;
    std::string body;  // decoded when chunked
  };

  // A connection counts as open while it is served.
  RawHub()
      : listener_([this](int fd) {
          ++open_;
          serveRequests(fd);
          --open_;
        }) {}
  ~RawHub() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
  }
  RawHub(const RawHub&) = delete;
  RawHub& operator=(const RawHub&) = delete;

  int port() const { return listener_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests whose target begins with `prefix`.
  int Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Request& r : requests_) n += r.target.starts_with(prefix);
    return n;
  }
  // Connections open now, and answers held (/silent, /events, /big,
  // /continue) that have not ended.
  int Open() const { return open_.load(); }
  int Held() const { return held_.load(); }
  // The interim answers /continue sent.
  long Interims() const { return interims_.load(); }
  // Ends every connection that waits for its next request, as a hub that
  // lets its idle connections go.
  void EndIdle() {
    std::lock_guard lock(mu_);
    for (int fd : idle_) ::shutdown(fd, SHUT_RDWR);
  }
  // Ends them with a reset instead: the connection's reader wakes to its
  // end, and the close that follows resets it.
  void ResetIdle() {
    std::lock_guard lock(mu_);
    const linger now{.l_onoff = 1, .l_linger = 0};
    for (int fd : idle_) {
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      ::shutdown(fd, SHUT_RD);
    }
  }
  // Sends `bytes` unasked on every connection that waits for its next
  // request, as a hub out of step (a time-out's answer on an idle
  // connection, or a fault of its own).
  void SendIdle(std::string_view bytes) {
    std::lock_guard lock(mu_);
    for (int fd : idle_) send(fd, bytes);
  }
  // The connections that wait for their next request now.
  int Idle() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(idle_.size());
  }
  // Lets every event stream send its next event.
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++released_;
    }
    cv_.notify_all();
  }

  // The value of a field of `head`, looked for without regard to case.
  static std::string Field(const std::string& head, const std::string& name) {
    std::string lower = head, key = "\r\n" + name + ":";
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    std::string v = head.substr(from, head.find("\r\n", from) - from);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }

 private:
  static bool send(int fd, std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  static bool more(int fd, std::string& in) {
    char buf[16384];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Reads one request off `in` (more from fd as needed); false at the end.
  static bool read(int fd, std::string& in, Request& r) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!more(fd, in)) return false;
    r.head = in.substr(0, end + 4);
    in.erase(0, end + 4);
    const size_t sp = r.head.find(' ');
    r.target = r.head.substr(sp + 1, r.head.find(' ', sp + 1) - sp - 1);
    if (Field(r.head, "Transfer-Encoding").find("chunked") != std::string::npos) {
      for (;;) {
        size_t line;
        while ((line = in.find("\r\n")) == std::string::npos)
          if (!more(fd, in)) return false;
        const size_t size = std::stoul(in.substr(0, line), nullptr, 16);
        in.erase(0, line + 2);
        if (size == 0) {
          while ((line = in.find("\r\n")) != 0) {  // the trailer's fields, then an empty line
            if (line != std::string::npos) {
              in.erase(0, line + 2);
            } else if (!more(fd, in)) {
              return false;
            }
          }
          in.erase(0, 2);
          return true;
        }
        while (in.size() < size + 2)
          if (!more(fd, in)) return false;
        r.body += in.substr(0, size);
        in.erase(0, size + 2);
      }
    }
    const std::string length = Field(r.head, "Content-Length");
    const size_t n = length.empty() ? 0 : std::stoul(length);
    while (in.size() < n)
      if (!more(fd, in)) return false;
    r.body = in.substr(0, n);
    in.erase(0, n);
    return true;
  }

  // Reads the connection's next request, counted idle (EndIdle) while it
  // waits for one.
  bool next(int fd, std::string& in, Request& r) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(fd);
    }
    const bool got = read(fd, in, r);
    std::lock_guard lock(mu_);
    std::erase(idle_, fd);
    return got;
  }

  void serveRequests(int fd) {
    std::string in;
    int served = 0;
    for (Request r; next(fd, in, r); r = Request(), ++served) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      const std::string path = r.target.substr(0, r.target.find('?'));
      auto is = [&path](std::string_view name) { return path.ends_with(name); };
      if (path.find("/drop/") != std::string::npos && served > 0) return;
      if (is("/silent") || path.find("/silent/") != std::string::npos) {
        ++held_;
        while (more(fd, in)) in.clear();
        --held_;
        return;
      }
      if (is("/events") || path.find("/events/") != std::string::npos) {
        // Counted as held with the releases seen so far: a release that
        // comes once the stream is counted lets its next event go, however
        // late the stream looks.
        int base = 0;
        {
          std::lock_guard lock(mu_);
          base = released_;
          ++held_;
        }
        const bool sent = events(fd, base);
        --held_;
        if (!sent) return;
        continue;
      }
      if (is("/continue")) {
        ++held_;
        while (send(fd, "HTTP/1.1 100 Continue\r\n\r\n")) ++interims_;
        --held_;
        return;
      }
      if (is("/big")) {
        const size_t at = r.target.find("n=");
        const size_t n = at == std::string::npos ? 0 : std::stoul(r.target.substr(at + 2));
        ++held_;
        const bool sent = big(fd, n);
        --held_;
        if (!sent) return;
        continue;
      }
      if (path.find("/refuse/") != std::string::npos) {
        if (!send(fd,
                  "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"hub\"\r\n"
                  "Content-Length: 7\r\n\r\nrefused"))
          return;
        continue;
      }
      if (is("/no-content")) {
        if (!send(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")) return;
        continue;
      }
      const std::string body = is("/echo") ? r.body : is("/conn-cl") ? "ok" : r.target;
      const std::string extra = is("/conn-cl") ? "Connection: Content-Length\r\n" : "";
      if (!send(fd, "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body))
        return;
    }
  }

  // Event i goes after the (i-1)th release since `base`.
  bool events(int fd, int base) {
    if (!send(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"))
      return false;
    for (int i = 1; i <= 3; ++i) {
      if (i > 1) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_ - base >= i - 1 || ending_; });
        if (ending_) return false;
      }
      const std::string event = "data: event " + std::to_string(i) + "\n\n";
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", event.size());
      if (!send(fd, size + event + "\r\n")) return false;
    }
    return send(fd, "0\r\n\r\n");
  }

  static bool big(int fd, size_t n) {
    static const std::string piece(1 << 20, 'b');
    if (!send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n")) return false;
    while (n > 0) {
      const size_t k = std::min(n, piece.size());
      if (!send(fd, std::string_view(piece).substr(0, k))) return false;
      n -= k;
    }
    return true;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;  // guarded by mu_
  std::vector<int> idle_;          // guarded by mu_: connections waiting for a request
  int released_ = 0;               // guarded by mu_
  bool ending_ = false;            // guarded by mu_
  std::atomic<int> open_{0};
  std::atomic<int> held_{0};
  std::atomic<long> interims_{0};
  RawListener listener_;  // last: its end joins the serves that use the above
};

// A burst of event streams that end together: each of `clients` has asked
// the hub (through whatever stands between) for an event stream; once the
// hub holds them all, each reads its whole stream, and the clients go.
// False when the hub did not hold them all or a stream did not come whole.
inline bool EndBurst(RawHub& hub, std::vector<std::unique_ptr<RawClient>>& clients) {
  const int n = static_cast<int>(clients.size());
  bool whole = WaitUntil([&] { return hub.Held() == n; });
  hub.Release();
  for (auto& c : clients) whole = c->ReadUntil("event 2") && whole;
  hub.Release();
  for (auto& c : clients) whole = c->Body() == "data: event 1\n\ndata: event 2\n\ndata: event 3\n\n" && whole;
  clients.clear();
  return whole && WaitUntil([&] { return hub.Held() == 0; });
}

}  // namespace varnel::testing
