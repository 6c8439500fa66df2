#include "internal/net/tcp.h"

#include "internal/net/accept_backoff.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace varnel::net {

const Error kErrNetClosed = Error::Sentinel("net: use of closed connection");
const Error kErrEOF = Error::Sentinel("EOF");
const Error kErrLineTooLong = Error::Sentinel("net: line too long");

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// Sockets are made close-on-exec at once where the system allows, so a
// child started by another thread meanwhile never inherits one.
#if defined(SOCK_CLOEXEC)
constexpr int kSocketFlags = SOCK_CLOEXEC;
#else
constexpr int kSocketFlags = 0;
#endif

int acceptSocket(int fd) {
#if defined(__linux__)
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  return ::accept(fd, nullptr, nullptr);
#endif
}

Error sysError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void prepareStream(int fd) {
  setNonBlocking(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#if defined(SO_NOSIGPIPE)
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Splits "host:port" ("[v6]:port" too) and resolves a numeric address;
// "localhost" is the IPv4 loopback. No name lookup: these sockets are local.
Result<sockaddr_storage> resolve(std::string_view addr, socklen_t* len) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("net: address {} has no port", addr);
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Failf("net: address {}: {}", addr, gai_strerror(rc));
  }
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  freeaddrinfo(res);
  return ss;
}

std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? formatAddr(ss) : "";
}

// A non-blocking pipe that no child inherits.
Result<PipeFds> makeWakePipe() {
  PipeFds p = TRY(Pipe());
  for (const UniqueFd* end : {&p.read, &p.write}) {
    fcntl(end->get(), F_SETFL, fcntl(end->get(), F_GETFL) | O_NONBLOCK);
  }
  return p;
}

void poke(int fd) {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
}

}  // namespace

Conn::Conn(int fd) : fd_(fd) {
  for (Wake* w : {&wake_read_, &wake_write_}) {
    auto made = makeWakePipe();
    if (!made) {
      if (!pipe_error_) pipe_error_ = made.error();
      continue;
    }
    w->pipe = std::move(*made);
    w->target->fd = w->pipe.write.get();
  }
}

Result<std::unique_ptr<Conn>> Conn::adopt(int fd, std::string_view what) {
  auto conn = std::make_unique<Conn>(fd);
  // Without its wake-up pipes a wait could never be ended: refuse the
  // socket (closing it with the connection) rather than serve it half.
  if (conn->pipe_error_) return Fail(Wrap(*conn->pipe_error_, what));
  return conn;
}

size_t Conn::Unread() const {
  int n = 0;
  if (::ioctl(fd_.get(), FIONREAD, &n) != 0 || n < 0) n = 0;
  return static_cast<size_t>(n) + (buf_.size() - start_);
}

Conn::~Conn() {
  // The pipes close after this body, once no late wake-up can reach them.
  for (Wake* w : {&wake_read_, &wake_write_}) {
    MutexLock lock(w->target->mu);
    w->target->fd = -1;
  }
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  poke(wake_read_.pipe.write.get());
  poke(wake_write_.pipe.write.get());
}

Status Conn::waitFor(const Context& ctx, Want want) {
  Wake& wake = wakeOf(want);
  for (;;) {
    if (closed_.load()) return Fail(kErrNetClosed);
    if (ctx.Done()) return ctx.Err();
    // A context that ends while we sleep writes to this side's wake pipe. A
    // byte left over from an earlier wait only costs one more turn of the
    // loop.
    StopFunc stop = ctx.AfterFunc([target = wake.target] {
      MutexLock lock(target->mu);
      if (target->fd >= 0) poke(target->fd);
    });
    pollfd fds[2] = {{fd_.get(), static_cast<short>(want == Want::kRead ? POLLIN : POLLOUT), 0},
                     {wake.pipe.read.get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    int err = errno;
    stop();
    if (rc < 0) {
      if (err == EINTR) continue;
      return Fail(sysError("net: poll", err));
    }
    if (fds[1].revents != 0) {
      char drain[64];
      while (::read(wake.pipe.read.get(), drain, sizeof drain) > 0) {
      }
      if (closed_.load()) {
        // Close leaves the pipe readable for every later wait.
        poke(wake.pipe.write.get());
        return Fail(kErrNetClosed);
      }
      if (ctx.Done()) return ctx.Err();
    }
    if (fds[0].revents != 0) return OkStatus();
  }
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view addr, Duration timeout) {
  socklen_t len = 0;
  sockaddr_storage ss = TRY(resolve(addr, &len));
  int fd = ::socket(ss.ss_family, SOCK_STREAM | kSocketFlags, 0);
  if (fd < 0) return Fail(sysError("net: socket", errno));
  auto conn = TRY(adopt(fd, "net: socket"));
  prepareStream(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return Fail(sysError(fmt::format("net: dial {}", addr), errno));
    ScopedContext dial(WithTimeout(ctx, timeout));
    Status ready = conn->waitFor(dial, Want::kWrite);
    if (!ready) return Fail(Wrapf(ready.error(), "net: dial {}", addr));
    int err = 0;
    socklen_t elen = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return Fail(sysError(fmt::format("net: dial {}", addr), err));
  }
  return conn;
}

Result<std::string> Conn::ReadLine(const Context& ctx, size_t limit) {
  size_t scanned = start_;
  for (;;) {
    size_t nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl - start_ + 1 > limit) return Fail(kErrLineTooLong);
      size_t end = nl;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(start_, end - start_);
      start_ = nl + 1;
      if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
      }
      return line;
    }
    if (buf_.size() - start_ >= limit) return Fail(kErrLineTooLong);
    scanned = buf_.size();
    if (start_ > 0 && start_ * 2 >= buf_.size()) {
      buf_.erase(0, start_);
      scanned -= start_;
      start_ = 0;
    }
    // Read no further than the limit allows, so a long line cannot make us
    // hold much more than `limit` bytes.
    size_t room = std::min<size_t>(limit - (buf_.size() - start_), 64 * 1024);
    size_t old = buf_.size();
    buf_.resize(old + room);
    ssize_t n = ::recv(fd_.get(), buf_.data() + old, room, 0);
    int err = errno;
    buf_.resize(old + (n > 0 ? n : 0));
    if (n > 0) continue;
    if (n == 0) return Fail(closed_.load() ? kErrNetClosed : kErrEOF);
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      TRY(waitFor(ctx, Want::kRead));
      continue;
    }
    if (closed_.load()) return Fail(kErrNetClosed);
    return Fail(sysError("net: read", err));
  }
}

Status Conn::Write(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return Fail(kErrNetClosed);
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), kSendFlags);
    if (n > 0) {
      data.remove_prefix(n);
      continue;
    }
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      TRY(waitFor(ctx, Want::kWrite));
      continue;
    }
    if (closed_.load()) return Fail(kErrNetClosed);
    return Fail(sysError("net: write", err));
  }
  return OkStatus();
}

Result<size_t> Conn::ReadSome(const Context& ctx, std::span<char> buf) {
  if (start_ < buf_.size()) {
    size_t n = std::min(buf.size(), buf_.size() - start_);
    std::memcpy(buf.data(), buf_.data() + start_, n);
    start_ += n;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    return n;
  }
  for (;;) {
    if (closed_.load()) return Fail(kErrNetClosed);
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(closed_.load() ? kErrNetClosed : kErrEOF);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      TRY(waitFor(ctx, Want::kRead));
      continue;
    }
    if (closed_.load()) return Fail(kErrNetClosed);
    return Fail(sysError("net: read", err));
  }
}

Status Conn::CloseWrite() {
  if (closed_.load()) return Fail(kErrNetClosed);
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return Fail(sysError("net: close write", errno));
  return OkStatus();
}

std::string Conn::LocalAddr() const { return sockName(fd_.get(), false); }
std::string Conn::RemoteAddr() const { return sockName(fd_.get(), true); }

Listener::Listener(int fd) : sock_(fd) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view addr) {
  socklen_t len = 0;
  sockaddr_storage ss = TRY(resolve(addr, &len));
  int fd = ::socket(ss.ss_family, SOCK_STREAM | kSocketFlags, 0);
  if (fd < 0) return Fail(sysError("net: socket", errno));
  std::unique_ptr<Listener> ln(new Listener(fd));
  if (ln->sock_.pipe_error_) return Fail(Wrap(*ln->sock_.pipe_error_, "net: listen"));
  setNonBlocking(fd);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    return Fail(sysError(fmt::format("net: listen {}", addr), errno));
  }
  ln->addr_ = ln->sock_.LocalAddr();
  return ln;
}

Result<std::unique_ptr<Conn>> Listener::Accept(const Context& ctx) {
  AcceptBackoff backoff("net: accept", RealClock());
  for (;;) {
    if (sock_.Closed()) return Fail(kErrNetClosed);
    int fd = acceptSocket(sock_.fd_.get());
    if (fd >= 0) {
      prepareStream(fd);
      auto conn = Conn::adopt(fd, "net: accept");
      if (conn) {
        backoff.Accepted();
        return conn;
      }
      // No descriptors left for its wake-ups: this connection is dropped
      // and the listener waits as for a refused accept.
      if (!backoff.Pause(ctx, EMFILE)) return Fail(ctx.Err().error());
      continue;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (AcceptRefusedForNow(err)) {
      // The connection stays queued; taken once descriptors are free.
      if (!backoff.Pause(ctx, err)) return Fail(ctx.Err().error());
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      TRY(sock_.waitFor(ctx, Conn::Want::kRead));
      continue;
    }
    if (sock_.Closed()) return Fail(kErrNetClosed);
    return Fail(sysError("net: accept", err));
  }
}

void Listener::Close() {
  if (sock_.Closed()) return;
  sock_.Close();
  // Shutting a listening socket down stops it on Linux but not on macOS.
  // A fresh unbound socket put in its place frees the port at once, while
  // the descriptor number stays valid for a thread still waiting on it, so
  // it can never reach a descriptor that was reused meanwhile.
  int blank = ::socket(AF_INET, SOCK_STREAM | kSocketFlags, 0);
  if (blank < 0) return;
#if defined(__linux__)
  ::dup3(blank, sock_.fd_.get(), O_CLOEXEC);
#else
  if (::dup2(blank, sock_.fd_.get()) >= 0) fcntl(sock_.fd_.get(), F_SETFD, FD_CLOEXEC);
#endif
  ::close(blank);
}
std::string Listener::Addr() const { return addr_; }
int Listener::Port() const {
  std::string a = Addr();
  size_t colon = a.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(a.c_str() + colon + 1);
}

}  // namespace varnel::net
