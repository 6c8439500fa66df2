// What the tests of the hub's credential set against it: a program body
// that hunts for the machine's token, and a loopback peer that stands for a
// proxy or for a listener a request was redirected to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/raw_peer.h"

namespace varnel::git {

// A shell body that looks for the machine's token every way it can: in its
// environment, in every setting git gives it, through every credential
// helper git's environment names, through git's own credential fill for
// the hub's git address `hub` (when given) and in the temporary folder. It
// writes what it found to `log`. Run with the argument "filter" it passes
// its input on to its output, standing for a filter.
inline std::string tokenHunt(const std::string& log, const std::string& hub = "") {
  return "log='" + log + "'; hub='" + hub + R"sh('
# The fills below may run this again, as a helper of the repository's.
if [ -n "$VARNEL_HUNTING" ]; then [ "$1" != filter ] || cat; exit 0; fi
export VARNEL_HUNTING=1
{
echo "ran $(basename "$0") $*"
env
git config -l 2>&1
n=${GIT_CONFIG_COUNT:-0}; i=0
while [ "$i" -lt "$n" ]; do
  eval "k=\${GIT_CONFIG_KEY_$i}; v=\${GIT_CONFIG_VALUE_$i}"
  case "$k" in credential.*.helper)
    u=${k#credential.}; u=${u%.helper}
    proto=${u%%://*}; rest=${u#*://}; host=${rest%%/*}; path=${rest#*/}
    case "$v" in '!'*)
      echo "asked a helper"
      printf 'protocol=%s\nhost=%s\npath=%sproj.git\n\n' "$proto" "$host" "$path" | sh -c "${v#!} get" 2>&1 ;;
    esac
    printf 'url=%sproj.git\n\n' "$u" | GIT_TERMINAL_PROMPT=0 git credential fill 2>&1
    ;;
  esac
  i=$((i+1))
done
[ -n "$hub" ] && printf 'url=%sproj.git\n\n' "$hub" | GIT_TERMINAL_PROMPT=0 git credential fill 2>&1
grep -rl . "${TMPDIR:-/tmp}"/varnel-git-* 2>/dev/null | xargs cat 2>/dev/null
} >> "$log" 2>&1 </dev/null
[ "$1" != filter ] || cat
exit 0)sh";
}

// A loopback listener that records the head of every request it gets.
// Standing for a trap it asks each request for a password, so a client
// holding one sends it next; standing for a proxy (`forward_to` set, a
// port on 127.0.0.1) it passes each request on there in origin form, one
// request a connection; standing for a proxy that lets nothing through
// (Forbid) it answers each request 403 and closes.
class RecordingPeer {
 public:
  explicit RecordingPeer(const std::string& host = "127.0.0.1", int port = 0, int forward_to = 0)
      : RecordingPeer(host, port, forward_to, false) {}
  struct Forbid {};
  explicit RecordingPeer(Forbid) : RecordingPeer("127.0.0.1", 0, 0, true) {}

  bool ok() const { return listener_.ok(); }
  int port() const { return listener_.port(); }
  // "http://<host>:<port>".
  const std::string& url() const { return url_; }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  RecordingPeer(const std::string& host, int port, int forward_to, bool forbid)
      : forward_to_(forward_to), forbid_(forbid), listener_([this](int c) { serve(c); }, host, port) {
    if (listener_.ok()) url_ = "http://" + host + ":" + std::to_string(listener_.port());
  }

  void serve(int c) {
    const timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < (1 << 16)) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    const size_t end = got.find("\r\n\r\n");
    {
      std::lock_guard lock(mu_);
      heads_.push_back(got.substr(0, end));
    }
    if (end == std::string::npos) return;
    if (forbid_) {
      send(c, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (forward_to_ == 0) {
      send(c,
           "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"hub\"\r\nContent-Length: 0\r\n"
           "Connection: close\r\n\r\n");
    } else {
      forward(c, got.substr(0, end), got.substr(end + 4));
    }
  }

  static void send(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
  static void pump(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) return;
      send(to, std::string(buf, static_cast<size_t>(n)));
    }
  }

  // The request in origin form and without keep-alive, so the answer ends
  // with the upstream's close.
  void forward(int c, const std::string& head, const std::string& rest) {
    std::string out;
    size_t at = 0;
    for (bool first = true; at <= head.size(); first = false) {
      size_t nl = head.find("\r\n", at);
      if (nl == std::string::npos) nl = head.size();
      std::string line = head.substr(at, nl - at);
      at = nl + 2;
      if (first) {
        const size_t target = line.find(" http://");
        if (target != std::string::npos) {
          const size_t path = line.find('/', target + 8);
          line.erase(target + 1, path - target - 1);
        }
      } else if (line.empty() || ::strncasecmp(line.c_str(), "connection:", 11) == 0 ||
                 ::strncasecmp(line.c_str(), "proxy-connection:", 17) == 0) {
        continue;
      }
      out += line + "\r\n";
    }
    out += "Connection: close\r\n\r\n" + rest;
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(forward_to_))};
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      send(up, out);
      std::thread body([c, up] { pump(c, up); });
      pump(up, c);
      ::shutdown(c, SHUT_RDWR);
      body.join();
    }
    ::close(up);
  }

  const int forward_to_;
  const bool forbid_;
  std::string url_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;           // guarded by mu_
  ::varnel::testing::RawListener listener_;  // last: its end joins the serves
};

}  // namespace varnel::git
