#include "internal/net/tcp.h"

#include "internal/net/accept_backoff.h"

#include <condition_variable>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "internal/base/mutex.h"
#include "internal/net/io.h"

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

// Bytes that have arrived in the socket and no read has taken yet.
size_t inSocket(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) n = 0;
  return static_cast<size_t>(n);
}

std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return rc == 0 ? formatAddr(ss) : "";
}

}  // namespace

// The socket as the shared loop watches it, and the waits on it.
struct Conn::Waits {
  explicit Waits(int fd) {
    // No other thread sees the watch yet; the lock only tells the analysis
    // that every use of it happens under the lock.
    MutexLock lock(watch_mu);
    // The shared loop is made with the first socket watched, and may be
    // refused then as a socket is.
    auto shared = detail::Driver::Shared();
    std::optional<boost::asio::posix::stream_descriptor> made;
    detail::error_code ec =
        shared ? detail::Acquire([&] { made.emplace((*shared)->executor()); }) : shared.error();
    if (!ec) {
      d.emplace(std::move(*made));
      d->assign(fd, ec);
    }
    // Set here, once, so the waits started from the reader's and the
    // writer's threads only read the descriptor's state.
    if (!ec) d->native_non_blocking(true, ec);
    if (ec) {
      if (d && d->is_open()) (void)d->release();
      error = ec;
    }
  }
  // Cancels every wait on the socket; from any thread. A context's end
  // may call it after the connection is gone (its after-function was
  // already running when the wait unregistered it); the watch is no more
  // then and nothing is left to cancel.
  void cancel() {
    MutexLock lock(watch_mu);
    if (!d || !d->is_open()) return;
    detail::error_code ignored;
    d->cancel(ignored);
  }
  template <class Handler>
  void wait(boost::asio::posix::stream_descriptor::wait_type type, Handler&& h) {
    MutexLock lock(watch_mu);
    d->async_wait(type, std::forward<Handler>(h));
  }
  // Ends the watch, leaving the socket open; from the connection's owner.
  void release() {
    MutexLock lock(watch_mu);
    if (d && d->is_open()) (void)d->release();
  }

  // The watch is used under watch_mu: a cancel from a context's end may
  // come from any thread, also while the owner ends the watch. It never
  // closes the socket: it is released first.
  Mutex watch_mu;
  // None when the socket cannot be watched (`error`).
  std::optional<boost::asio::posix::stream_descriptor> d VARNEL_GUARDED_BY(watch_mu);
  detail::error_code error;  // why the socket cannot be watched; constant
  std::atomic<bool> closed{false};
  Mutex mu;
  std::condition_variable cv;
  // Per side: a wait is started and its completion has not run yet.
  bool busy[2] VARNEL_GUARDED_BY(mu) = {false, false};
};

Conn::Conn(int fd) : fd_(fd), waits_(std::make_shared<Waits>(fd)) {}

Result<std::unique_ptr<Conn>> Conn::adopt(int fd, std::string_view what) {
  auto conn = std::make_unique<Conn>(fd);
  // A socket that cannot be watched could never be waited on: refuse it
  // (closing it with the connection) rather than serve it half.
  if (conn->waits_->error) return Failf("{}: {}", what, conn->waits_->error.message());
  return conn;
}

size_t Conn::Unread() const { return inSocket(fd_.get()) + (buf_.size() - start_); }

bool Conn::BytesInSocket() const { return inSocket(fd_.get()) > 0; }

Conn::~Conn() {
  // No wait runs any more (the owner's promise), so nothing uses the
  // watch: it ends before the descriptor closes, so the loop never sees a
  // number that may name another file next.
  waits_->release();
}

bool Conn::Closed() const { return waits_->closed.load(); }

void Conn::Close() {
  if (waits_->closed.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  waits_->cancel();
}

Status Conn::waitFor(const Context& ctx, Want want) {
  const int side = want == Want::kRead ? 0 : 1;
  const std::shared_ptr<Waits>& w = waits_;
  if (w->closed.load()) return Fail(kErrNetClosed);
  if (ctx.Done()) return ctx.Err();
  if (w->error) return Failf("net: wait: {}", w->error.message());
  {
    MutexLock lock(w->mu);
    w->busy[side] = true;
  }
  // The end of ctx cancels the watch (the other side's too, which then
  // only looks again). An end that came before the watch began is seen
  // by the test after it.
  StopFunc stop = ctx.AfterFunc([weak = std::weak_ptr<Waits>(w)] {
    if (auto s = weak.lock()) s->cancel();
  });
  w->wait(want == Want::kRead ? boost::asio::posix::stream_descriptor::wait_read
                              : boost::asio::posix::stream_descriptor::wait_write,
          [w, side](detail::error_code) {
            MutexLock lock(w->mu);
            w->busy[side] = false;
            w->cv.notify_all();
          });
  if (ctx.Done() || w->closed.load()) w->cancel();
  {
    // The completion always comes (the socket is ready, or the watch was
    // cancelled), and nothing of this call is used after it.
    MutexLock lock(w->mu);
    while (w->busy[side]) w->cv.wait(lock.native());
  }
  stop();
  if (w->closed.load()) return Fail(kErrNetClosed);
  if (ctx.Done()) return ctx.Err();
  // Ready, or woken by a cancel meant for the other side: the caller tries
  // the socket again either way.
  return OkStatus();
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

bool DialRefused(std::string_view addr, Duration wait) {
  socklen_t len = 0;
  auto ss = resolve(addr, &len);
  if (!ss) return false;
  UniqueFd fd(::socket(ss->ss_family, SOCK_STREAM | kSocketFlags, 0));
  if (!fd.valid()) return false;
  setNonBlocking(fd.get());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*ss), len) == 0) return false;
  if (errno == ECONNREFUSED) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms, 0, 60'000))) != 1) return false;
  int err = 0;
  socklen_t elen = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == ECONNREFUSED;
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
    if (n == 0) return Fail(Closed() ? kErrNetClosed : kErrEOF);
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      TRY(waitFor(ctx, Want::kRead));
      continue;
    }
    if (Closed()) return Fail(kErrNetClosed);
    return Fail(sysError("net: read", err));
  }
}

Status Conn::Write(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    if (Closed()) return Fail(kErrNetClosed);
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
    if (Closed()) return Fail(kErrNetClosed);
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
    if (Closed()) return Fail(kErrNetClosed);
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(Closed() ? kErrNetClosed : kErrEOF);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      TRY(waitFor(ctx, Want::kRead));
      continue;
    }
    if (Closed()) return Fail(kErrNetClosed);
    return Fail(sysError("net: read", err));
  }
}

Status Conn::CloseWrite() {
  if (Closed()) return Fail(kErrNetClosed);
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
  if (ln->sock_.waits_->error) return Failf("net: listen: {}", ln->sock_.waits_->error.message());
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
      // The loop could not watch it (out of memory): this connection is
      // dropped and the listener waits as for a refused accept.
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
