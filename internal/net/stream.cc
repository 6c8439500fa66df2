#include "internal/net/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <openssl/x509v3.h>
#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace varnel::net::detail {

namespace {

using tcp = asio::ip::tcp;

template <typename Executor>
void completeSoon(const Executor& ex, DoneHandler h) {
  asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
}

// After the close handshake the socket stops sending and reads what the
// peer still sends, so that a peer that hangs up soon sees no reset; but
// no more than this much, and not for longer: a peer that keeps sending,
// or goes quiet, would otherwise hold the connection for as long as it
// likes. Past the bytes the socket reads no more and waits out the time
// for the peer's own end, so that a peer still sending meets a full window
// rather than a reset that could take the close away from it before it read
// it.
constexpr size_t kTeardownBytes = 4 << 10;
constexpr auto kTeardownTime = std::chrono::seconds(1);

// Reads and writes straight on the stream S.
template <typename S>
class StreamOf : public StreamImpl {
 public:
  template <typename... Args>
  explicit StreamOf(Args&&... args) : s_(std::forward<Args>(args)...) {}
  void AsyncRead(asio::mutable_buffer b, ReadHandler h) override { s_.async_read_some(b, std::move(h)); }
  void AsyncWrite(const WriteBuffers& b, ReadHandler h) override { s_.async_write_some(b, std::move(h)); }

 protected:
  S s_;
};

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // the socket has SO_NOSIGPIPE instead
#endif

// Reads and writes the socket on the thread inside the connection. The
// thread that waits for the connection, when it is its only waiter, makes
// the call blocking itself, as a synchronous program does (the driver's
// Park); otherwise the socket is tried straight away and the loop waits
// only when it would block. What completes at once completes from the
// driver's queue, after the call that started it has returned, as Asio's
// handlers must. The descriptor itself stays blocking for that one call:
// every other read or write asks not to wait.
class PlainImpl final : public StreamImpl, public Parked {
 public:
  PlainImpl(Driver& d, tcp::socket s) : d_(d), s_(std::move(s)), fd_(s_.native_handle()) {
    blocking();
#if defined(SO_NOSIGPIPE)
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    error_code ec;
    protocol_ = s_.local_endpoint(ec).protocol();
    remote_ = s_.remote_endpoint(ec);
    peek_fd.store(fd_);
    // Out of the loop until it is needed: a socket the loop watches wakes
    // one of its threads at every arrival, for nothing while the waiter
    // blocks in the socket itself.
    s_.release(ec);
    attached_ = static_cast<bool>(ec);  // one that cannot be let go stays with the loop
  }
  ~PlainImpl() override {
    if (drain_fd_) {
      MutexLock lock(drain_fd_->mu);
      drain_fd_->fd = -1;
    }
    if (!attached_ && open_) ::close(fd_);
  }

  void AsyncRead(asio::mutable_buffer b, ReadHandler h) override {
    // Its descriptor's number may be another's once closed.
    if (!open_) return finish(read_, std::move(h), asio::error::bad_descriptor, 0);
    if (b.size() == 0) return finish(read_, std::move(h), error_code{}, 0);
    read_buf_ = b;
    // After a try that would have blocked, the next read blocks at once (a
    // round trip's answer is rarely there yet); while reads come back full
    // (a stream), the socket is tried first.
    if (skip_read_try_ && park(Dir::kRead, h)) return;
    attempt(
        read_, std::move(h), [this, b] { return ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT); },
        [this, b](ReadHandler later) {
          skip_read_try_ = true;
          if (park(Dir::kRead, later)) return;
          loop().async_receive(b, onLoop(std::move(later)));
        });
  }

  void AsyncWrite(const WriteBuffers& b, ReadHandler h) override {
    if (!open_) return finish(write_, std::move(h), asio::error::bad_descriptor, 0);
    if (buffersOf(b).msg_iovlen == 0) return finish(write_, std::move(h), error_code{}, 0);
    write_bufs_ = b;
    attempt(
        write_, std::move(h),
        [this] {
          msghdr msg = buffersOf(write_bufs_);
          return ::sendmsg(fd_, &msg, kSendFlags | MSG_DONTWAIT);
        },
        [this, b](ReadHandler later) {
          if (park(Dir::kWrite, later)) return;
          loop().async_send(b, onLoop(std::move(later)));
        });
  }

  // Outside the connection, on the lone waiting thread.
  void Block() override {
    if (parked_ == Dir::kRead) {
      blocked_n_ = ::recv(fd_, read_buf_.data(), read_buf_.size(), 0);
    } else {
      msghdr msg = buffersOf(write_bufs_);
      blocked_n_ = ::sendmsg(fd_, &msg, kSendFlags);
    }
    blocked_errno_ = errno;
    blocked_ = true;
  }

  // Inside the connection.
  void Resume() override {
    const Dir dir = std::exchange(parked_, Dir::kNone);
    if (dir == Dir::kNone) return;
    Done& slot = dir == Dir::kRead ? read_ : write_;
    ReadHandler h;
    h.swap(slot.h);
    const bool blocked = std::exchange(blocked_, false);
    if (closing_) {
      // Closed while its thread blocked in the socket: the close ends here.
      closeNow();
      return finish(slot, std::move(h), asio::error::operation_aborted, 0);
    }
    if (blocked) {
      const ssize_t n = blocked_n_;
      if (dir == Dir::kRead && n == static_cast<ssize_t>(read_buf_.size())) skip_read_try_ = false;
      if (n > 0 || (n == 0 && dir == Dir::kWrite))
        return finish(slot, std::move(h), error_code{}, static_cast<size_t>(n));
      if (n == 0) return finish(slot, std::move(h), asio::error::eof, 0);
      const int err = blocked_errno_;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // The descriptor was not blocking after all: made so, or the
        // waiter would spin.
        if (attached_) {
          error_code ignored;
          s_.native_non_blocking(false, ignored);  // Asio keeps track of the mode
        } else {
          int off = 0;
          ::ioctl(fd_, FIONBIO, &off);
        }
      } else if (err != EINTR) {
        return finish(slot, std::move(h), error_code(err, asio::error::get_system_category()), 0);
      }
    }
    // Handed back to the loop, or interrupted: tried again.
    if (dir == Dir::kRead) return AsyncRead(read_buf_, std::move(h));
    AsyncWrite(write_bufs_, std::move(h));
  }

  void Close() override {
    if (parked_ != Dir::kNone) {
      switch (d_.Unpark(this)) {
        case Driver::Unparked::kOut:
          // Its thread blocks in the socket: a shutdown wakes it, and the
          // socket is closed once it is back, never under its call (the
          // descriptor's number could be another's by then).
          closing_ = true;
          ::shutdown(fd_, SHUT_RDWR);
          return;
        case Driver::Unparked::kTaken: {
          Done& slot = parked_ == Dir::kRead ? read_ : write_;
          parked_ = Dir::kNone;
          ReadHandler h;
          h.swap(slot.h);
          finish(slot, std::move(h), asio::error::operation_aborted, 0);
          break;
        }
        case Driver::Unparked::kNone:
          break;  // being resumed: its retry meets the closed socket
      }
    }
    closeNow();
  }

  void AsyncTeardown(boost::beast::role_type, DoneHandler h) override {
    error_code ec;
    loop().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      s_.close(ec);
      completeSoon(s_.get_executor(), std::move(h));
      return;
    }
    ++loop_ops_;  // for good: the socket only drains and closes now
    drain_h_.swap(h);
    drain_left_ = kTeardownBytes;
    // At its end the socket is shut down, which ends the read under way.
    // The timer runs on the loop itself, outside the connection, and
    // reaches only the descriptor, and only while the socket is open: it
    // may fire after the stream and its driver are gone.
    drain_fd_ = std::make_shared<DrainFd>();
    {
      MutexLock lock(drain_fd_->mu);
      drain_fd_->fd = fd_;
    }
    drain_timer_.emplace(d_.loopContext());
    drain_timer_->expires_after(kTeardownTime);
    drain_timer_->async_wait([w = drain_fd_](error_code waited) {
      if (waited) return;
      MutexLock lock(w->mu);
      if (w->fd >= 0) ::shutdown(w->fd, SHUT_RDWR);
    });
    drainSome();
  }
  tcp::socket& Socket() override { return loop(); }
  std::string RemoteAddr() override {
    if (remote_.port() == 0) return "";
    return JoinHostPort(remote_.address().to_string(), remote_.port());
  }

 private:
  enum class Dir { kNone, kRead, kWrite };

  // The socket, watched by the loop from now on.
  tcp::socket& loop() {
    if (!attached_ && open_) {
      error_code ignored;
      s_.assign(protocol_, fd_, ignored);
    }
    attached_ = true;
    return s_;
  }
  void drainSome() {
    s_.async_read_some(asio::buffer(drain_buf_.data(), std::min(drain_buf_.size(), drain_left_)),
                       [this](error_code ec, size_t n) {
                         if (!ec && n < drain_left_) {
                           drain_left_ -= n;
                           drainSome();
                           return;
                         }
                         if (ec) {
                           endDrain();
                           return;
                         }
                         // Both ends shut (the peer's end, or the timer's
                         // shutdown) or a reset end the wait.
                         s_.async_wait(tcp::socket::wait_error, [this](error_code) { endDrain(); });
                       });
  }
  void endDrain() {
    closeNow();
    drain_timer_->cancel();
    DoneHandler h;
    h.swap(drain_h_);
    std::move(h)(error_code{});
  }
  void closeNow() {
    if (drain_fd_) {
      MutexLock lock(drain_fd_->mu);
      drain_fd_->fd = -1;
    }
    if (attached_) {
      error_code ignored;
      s_.close(ignored);
    } else if (open_) {
      ::close(fd_);
    }
    open_ = false;
  }

  // A finished read or write, until the driver's queue runs its handler;
  // or a parked one, until it is resumed.
  struct Done {
    ReadHandler h;
    error_code ec;
    size_t n = 0;
  };

  msghdr buffersOf(const WriteBuffers& b) {
    size_t count = 0;
    for (const asio::const_buffer& piece : b) {
      if (piece.size() == 0) continue;
      iov_[count].iov_base = const_cast<void*>(piece.data());
      iov_[count].iov_len = piece.size();
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov_;
    msg.msg_iovlen = count;
    return msg;
  }

  // The loop's own operations leave the descriptor non-blocking; the
  // blocking call wants it blocking again (Asio keeps the mode it set, so
  // asking costs nothing).
  void blocking() {
    error_code ignored;
    if (attached_ && s_.native_non_blocking()) s_.native_non_blocking(false, ignored);
  }

  // Calls io (a read or write of the socket that does not wait: bytes, 0
  // for the end of a read, or -1 with errno) until a call is not
  // interrupted; when the socket would block, hands the same read or
  // write to the loop (later). The loop's own operation, not a wait for
  // readiness followed by another try: the loop watches the socket
  // edge-triggered, and readiness that came between the try that would
  // block and a wait registered after it would be seen by a loop thread
  // with nothing to wake, and lost. The loop tries its operation under its
  // own lock before it waits.
  template <typename Io, typename Later>
  void attempt(Done& slot, ReadHandler h, Io io, Later later) {
    for (;;) {
      const ssize_t n = io();
      if (n > 0 || (n == 0 && &slot == &write_))
        return finish(slot, std::move(h), error_code{}, static_cast<size_t>(n));
      if (n == 0) return finish(slot, std::move(h), asio::error::eof, 0);
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return later(std::move(h));
      return finish(slot, std::move(h), error_code(err, asio::error::get_system_category()), 0);
    }
  }

  // Leaves the read or write (its buffers set) to the lone waiter; keeps
  // the handler when it did.
  bool park(Dir dir, ReadHandler& h) {
    if (parked_ != Dir::kNone) {
      // The other way is parked already: a thread blocked in one would not
      // run the loop the other waits on, so both go through the loop.
      if (d_.Unpark(this) == Driver::Unparked::kTaken) {
        const Dir other = std::exchange(parked_, Dir::kNone);
        ReadHandler oh;
        oh.swap(other == Dir::kRead ? read_.h : write_.h);
        if (other == Dir::kRead) {
          loop().async_receive(read_buf_, onLoop(std::move(oh)));
        } else {
          loop().async_send(write_bufs_, onLoop(std::move(oh)));
        }
      }
      return false;
    }
    // Not while the loop has an operation of this socket: the descriptor
    // made blocking under it would block the loop's thread.
    if (closing_ || loop_ops_ > 0 || !open_ || (attached_ && !s_.is_open()) || !d_.Park(this)) return false;
    blocking();
    parked_ = dir;
    (dir == Dir::kRead ? read_ : write_).h.swap(h);
    return true;
  }

  // h, counted among the loop's operations of this socket until it runs.
  ReadHandler onLoop(ReadHandler h) {
    ++loop_ops_;
    return ReadHandler([this, h = std::move(h)](error_code ec, size_t n) mutable {
      --loop_ops_;
      std::move(h)(ec, n);
    });
  }

  void finish(Done& slot, ReadHandler h, error_code ec, size_t n) {
    // Swapped in: Asio 1.81's move assignment of a handler recurses.
    slot.h.swap(h);
    slot.ec = ec;
    slot.n = n;
    d_.Defer([&slot] {
      ReadHandler handler(std::move(slot.h));
      std::move(handler)(slot.ec, slot.n);
    });
  }

  Driver& d_;  // outlives this stream (AnyStream holds it)
  tcp::socket s_;
  const int fd_;       // s_'s, kept for the blocking call outside the connection
  Done read_, write_;  // one read and one write at a time, as Asio's streams allow
  // The read or write parked, what it reads into or writes, its blocking
  // call's answer (written outside the connection, read inside after it),
  // and whether the socket was closed while its thread blocked in it.
  Dir parked_ = Dir::kNone;
  asio::mutable_buffer read_buf_;
  WriteBuffers write_bufs_{};
  iovec iov_[std::tuple_size_v<WriteBuffers>];
  bool blocked_ = false;
  ssize_t blocked_n_ = 0;
  int blocked_errno_ = 0;
  bool closing_ = false;
  int loop_ops_ = 0;  // reads and writes of the socket the loop has now
  bool skip_read_try_ = false;
  // Whether the loop watches the socket (s_ holds it), and whether it is
  // open; the descriptor is ours to close while the loop does not.
  bool attached_ = true;
  bool open_ = true;
  tcp protocol_ = tcp::v4();
  tcp::endpoint remote_;
  // The teardown's reads: what is left of their bound, its time, and the
  // descriptor its timer may shut down, -1 once the socket is closed.
  struct DrainFd {
    Mutex mu;
    int fd VARNEL_GUARDED_BY(mu) = -1;
  };
  std::array<char, 1024> drain_buf_{};
  size_t drain_left_ = 0;
  std::shared_ptr<DrainFd> drain_fd_;
  std::optional<asio::steady_timer> drain_timer_;
  DoneHandler drain_h_;
};

class TlsImpl final : public StreamOf<asio::ssl::stream<tcp::socket>> {
 public:
  // The TLS session holds its own reference to the context's OpenSSL state;
  // ctx_ keeps the rest alive as long as the stream.
  TlsImpl(std::shared_ptr<asio::ssl::context> ctx, tcp::socket s)
      : StreamOf(std::move(s), *ctx), ctx_(std::move(ctx)) {}
  void AsyncTeardown(boost::beast::role_type, DoneHandler h) override {
    // The websocket close handshake has ended the conversation; a TLS
    // close_notify exchange would only add a round trip a peer may never
    // answer.
    error_code ec;
    s_.lowest_layer().close(ec);
    completeSoon(s_.get_executor(), std::move(h));
  }
  tcp::socket& Socket() override { return s_.next_layer(); }
  asio::ssl::stream<tcp::socket>& Tls() { return s_; }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<std::shared_ptr<asio::ssl::context>> clientTlsContext() {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // Reads SSL_CERT_FILE and SSL_CERT_DIR when set, else the system store.
    ctx->set_default_verify_paths();
#ifdef __APPLE__
    // OpenSSL does not read the keychain's anchors; the system keeps a copy.
    if (std::getenv("SSL_CERT_FILE") == nullptr) {
      boost::system::error_code ignored;
      ctx->load_verify_file("/etc/ssl/cert.pem", ignored);
    }
#endif
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return Failf("tls: cannot set up: {}", e.what());
  }
}

}  // namespace

void NoDelay(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

void AnyStream::Close() {
  if (!impl_) return;  // moved into a websocket
  impl_->closed.store(true);
  impl_->Close();
}

AnyStream::Peek AnyStream::PeekNow() {
  if (!impl_ || impl_->closed.load()) return Peek::kClosed;
  int fd = impl_->peek_fd.load();
  if (fd < 0) fd = impl_->Socket().native_handle();
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peek::kData;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Peek::kNothing;
  return Peek::kClosed;
}

std::string AnyStream::RemoteAddr() {
  if (!impl_) return "";
  return impl_->RemoteAddr();
}

std::string StreamImpl::RemoteAddr() {
  error_code ec;
  auto ep = Socket().remote_endpoint(ec);
  if (ec) return "";
  return JoinHostPort(ep.address().to_string(), ep.port());
}

void AnyStream::countIn(asio::mutable_buffer b, size_t n) {
  if (!bounded_) return;
  if (n <= left_) {
    left_ -= n;
    return;
  }
  // Every bit set: reserved bits and opcode where a frame header is next;
  // a peer stuck in small frames is always there soon.
  std::memset(b.data(), 0xFF, std::min(n, b.size()));
  over_ = true;
  left_ = 0;
}

void AnyStream::WatchFrames(const Clock& clock, Duration message_time, size_t max_fragments, bool masked,
                            bool after_head) {
  watch_.on = true;
  watch_.in_head = after_head;
  watch_.clock = &clock;
  watch_.message_time = message_time;
  watch_.max_fragments = max_fragments;
  watch_.masked = masked;
}

void AnyStream::watchIn(asio::mutable_buffer b, size_t n) {
  const auto* p = static_cast<const unsigned char*>(b.data());
  Watch& w = watch_;
  for (size_t i = 0; i < n && w.over == Overrun::kNone;) {
    if (w.in_head) {
      // The upgrade's answer ends with an empty line; frames follow it,
      // maybe in the same read.
      static constexpr char kEnd[] = "\r\n\r\n";
      const char c = static_cast<char>(p[i++]);
      w.crlf = c == kEnd[w.crlf] ? w.crlf + 1 : (c == '\r' ? 1 : 0);
      if (w.crlf == 4) w.in_head = false;
      continue;
    }
    if (w.skip > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(w.skip, n - i));
      w.skip -= k;
      i += k;
      continue;
    }
    w.head[w.have++] = p[i++];
    if (w.have < 2) continue;
    const unsigned len7 = w.head[1] & 0x7F;
    const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((w.head[1] & 0x80) != 0 ? 4 : 0);
    if (w.have < need) continue;
    uint64_t len = len7;
    if (len7 == 126) len = uint64_t{w.head[2]} << 8 | w.head[3];
    if (len7 == 127) {
      len = 0;
      for (int k = 2; k < 10; ++k) len = len << 8 | w.head[k];
    }
    w.have = 0;
    w.skip = len;
    onFrame((w.head[0] & 0x80) != 0, w.head[0] & 0x0F);
  }
  if (w.over != Overrun::kNone && !over_) poison(b, n);
}

void AnyStream::onFrame(bool fin, unsigned opcode) {
  Watch& w = watch_;
  if (opcode >= 8) return;  // control frames may come between the pieces
  if (opcode != 0) {
    // A new message; the clock is read only when it comes in pieces.
    w.fragments = 1;
    if (!fin) w.started = w.clock->Now();
    return;
  }
  ++w.fragments;
  // Only a message read whole is bounded: a byte stream carried in
  // messages passes each piece on as it comes.
  if (!bounded_) return;
  if (w.fragments > w.max_fragments) {
    w.over = Overrun::kFragments;
  } else if (w.clock->Now() - w.started > w.message_time) {
    w.over = Overrun::kTime;
  }
  (void)fin;
}

void AnyStream::poison(asio::mutable_buffer b, size_t n) {
  // As countIn does past its bound: the websocket fails the connection,
  // with the code of this overrun instead of its own. Each pair of bytes is
  // a whole frame header with reserved bits set, so a frame boundary at any
  // even place of the read fails at once, however few bytes came.
  auto* p = static_cast<unsigned char*>(b.data());
  for (size_t i = 0; i < std::min(n, b.size()); ++i) p[i] = i % 2 == 0 ? 0xFF : 0x00;
  over_ = true;
  ReplaceClose(watch_.masked ? 8 : 4, watch_.masked,
               watch_.over == Overrun::kFragments ? uint16_t{1009} : uint16_t{1008});
}

void AnyStream::ReplaceClose(size_t size, bool masked, uint16_t code) {
  replace_size_ = size;
  size_t i = 0;
  close_frame_[i++] = 0x88;  // FIN, close
  close_frame_[i++] = static_cast<unsigned char>((masked ? 0x80 : 0x00) | 2);
  std::array<unsigned char, 4> key{};
  if (masked) {
    std::random_device rd;
    uint32_t k = rd();
    std::memcpy(key.data(), &k, key.size());
    for (unsigned char c : key) close_frame_[i++] = c;
  }
  close_frame_[i++] = static_cast<unsigned char>((code >> 8) ^ key[0]);
  close_frame_[i++] = static_cast<unsigned char>((code & 0xFF) ^ key[1]);
  close_len_ = i;
}

bool AnyStream::replacesClose(const WriteBuffers& b, size_t total) {
  if (replace_size_ == 0 || total != replace_size_ || b[0].size() == 0) return false;
  if (*static_cast<const unsigned char*>(b[0].data()) != 0x88) return false;
  replace_size_ = 0;
  return true;
}

namespace {
constexpr size_t kKeptCork = 16 << 10;
}  // namespace

void AnyStream::write(const WriteBuffers& b, size_t total, ReadHandler h) {
  if (flushing_) {
    held_.emplace(Held{b, total, std::move(h)});
    return;
  }
  if (replacesClose(b, total)) {
    const WriteBuffers close{asio::buffer(close_frame_.data(), close_len_)};
    if (corked_) return cork(close, total, std::move(h));
    // The peer is told it wrote all it asked for.
    impl_->AsyncWrite(close, ReadHandler([total, h = std::move(h)](error_code ec, size_t) mutable {
                        std::move(h)(ec, ec ? 0 : total);
                      }));
    return;
  }
  if (corked_) return cork(b, total, std::move(h));
  impl_->AsyncWrite(b, std::move(h));
}

void AnyStream::cork(const WriteBuffers& b, size_t total, ReadHandler h) {
  for (const asio::const_buffer& piece : b)
    cork_buf_.append(static_cast<const char*>(piece.data()), piece.size());
  // Completed from the queue, after the write that asked has returned.
  d_->Defer([total, h = std::move(h)]() mutable { std::move(h)(error_code{}, total); });
}

void AnyStream::Flush(ReadHandler h) {
  corked_ = false;
  flushing_ = true;
  flushFrom(0, std::move(h));
}

void AnyStream::flushFrom(size_t off, ReadHandler h) {
  if (off == cork_buf_.size()) {
    // A connection keeps no more than a small buffer between batches.
    if (cork_buf_.capacity() > kKeptCork) std::string().swap(cork_buf_);
    endFlush();
    d_->Defer([off, h = std::move(h)]() mutable { std::move(h)(error_code{}, off); });
    return;
  }
  impl_->AsyncWrite(WriteBuffers{asio::buffer(cork_buf_.data() + off, cork_buf_.size() - off)},
                    ReadHandler([this, off, h = std::move(h)](error_code ec, size_t n) mutable {
                      if (ec) {
                        endFlush();
                        return std::move(h)(ec, off + n);
                      }
                      flushFrom(off + n, std::move(h));
                    }));
}

void AnyStream::endFlush() {
  flushing_ = false;
  if (!held_) return;
  // Goes out after the gathered bytes; on a connection that failed it
  // fails as well.
  Held w = std::move(*held_);
  held_.reset();
  write(w.b, w.total, std::move(w.h));
}

void beast_close_socket(AnyStream& s) { s.Close(); }

void teardown(boost::beast::role_type, AnyStream& s, error_code& ec) {
  s.Close();
  ec = {};
}

AnyStream PlainStream(std::shared_ptr<Driver> d, tcp::socket socket) {
  NoDelay(socket);
  auto impl = std::make_unique<PlainImpl>(*d, std::move(socket));
  return AnyStream(std::move(d), std::move(impl));
}

Result<Endpoint> ParseEndpoint(const std::string& url, std::string_view plain, std::string_view secure) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Failf("invalid URL: {}", u.error().message());
  Endpoint ep;
  std::string scheme = lower(u->scheme());
  if (scheme == plain) {
    ep.tls = false;
  } else if (scheme == secure) {
    ep.tls = true;
  } else {
    return Failf("unsupported URL scheme {:?}", scheme);
  }
  switch (u->host_type()) {
    case boost::urls::host_type::ipv6:
      ep.host = u->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      ep.host = u->host();
      break;
    default:
      return Fail(Error("invalid URL: no usable host"));
  }
  if (ep.host.empty()) return Fail(Error("invalid URL: no host"));
  for (char c : ep.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Fail(Error("invalid URL: bad host"));
  ep.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : std::string(ep.tls ? "443" : "80");
  ep.host_header = u->encoded_host_and_port();
  if (u->has_port() && u->port().empty()) ep.host_header.pop_back();  // "host:" as written
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  ep.target = path;
  if (u->has_query()) ep.target += "?" + std::string(u->encoded_query());
  ep.shown = fmt::format("{}://{}{}", scheme, ep.host_header, path);
  return ep;
}

Result<AnyStream> Connect(const Context& ctx, const Endpoint& ep) {
  // Names are looked up on the shared loop (Asio gives every loop that looks
  // up names a thread of its own); the connection runs on a loop of its own.
  // Each loop's descriptors, like the socket's, may be refused: the dial
  // fails then, and its caller tries again as it would after any other.
  auto shared_or = Driver::Shared();
  if (!shared_or) return Failf("dial {}: {}", ep.shown, shared_or.error().message());
  const std::shared_ptr<Driver> shared = std::move(*shared_or);
  auto d_or = Driver::New();
  if (!d_or) return Failf("dial {}: {}", ep.shown, d_or.error().message());
  std::shared_ptr<Driver> d = std::move(*d_or);
  struct State {
    explicit State(Driver& shared_loop, Driver& conn_loop)
        : resolver(shared_loop.executor()), socket(conn_loop.executor()) {}
    tcp::resolver resolver;
    tcp::socket socket;
  };
  std::shared_ptr<State> st;
  if (error_code ec = Acquire([&] { st = std::make_shared<State>(*shared, *d); }))
    return Failf("dial {}: {}", ep.shown, ec.message());

  tcp::resolver::results_type found;
  OpResult r = Await(
      ctx, shared, [st] { st->resolver.cancel(); },
      [st, &ep, &found](OpHandler h) {
        st->resolver.async_resolve(ep.host, ep.port,
                                   [&found, h](error_code ec, tcp::resolver::results_type res) mutable {
                                     found = std::move(res);
                                     h(ec);
                                   });
      });
  if (!r) return Fail(OpError(fmt::format("dial {}: lookup {}", ep.shown, ep.host), r, ctx));

  r = Await(
      ctx, d,
      [st] {
        error_code ignored;
        st->socket.close(ignored);
      },
      [st, &found](OpHandler h) {
        asio::async_connect(st->socket, found, [h](error_code ec, const tcp::endpoint&) mutable { h(ec); });
      });
  if (!r) return Fail(OpError(fmt::format("dial {}", ep.shown), r, ctx));
  NoDelay(st->socket);
  if (!ep.tls) {
    return AnyStream(d, std::make_unique<PlainImpl>(*d, std::move(st->socket)));
  }

  auto tls_ctx = TRY(clientTlsContext());
  std::unique_ptr<TlsImpl> tls;
  try {
    tls = std::make_unique<TlsImpl>(tls_ctx, std::move(st->socket));
  } catch (const std::exception& e) {
    return Failf("dial {}: tls: {}", ep.shown, e.what());
  }
  SSL* ssl = tls->Tls().native_handle();
  error_code ec;
  asio::ip::make_address(ep.host, ec);
  if (ec) {
    // A name: send it for virtual hosting and require the certificate to
    // carry it.
    if (SSL_set_tlsext_host_name(ssl, ep.host.c_str()) != 1 || SSL_set1_host(ssl, ep.host.c_str()) != 1)
      return Failf("dial {}: tls: cannot set the host name", ep.shown);
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str()) != 1) {
    return Failf("dial {}: tls: cannot set the address", ep.shown);
  }
  TlsImpl* raw = tls.get();
  r = Await(
      ctx, d,
      [raw] {
        error_code ignored;
        raw->Socket().close(ignored);
      },
      [raw](OpHandler h) { raw->Tls().async_handshake(asio::ssl::stream_base::client, std::move(h)); });
  if (!r) return Fail(OpError(fmt::format("dial {}: tls handshake", ep.shown), r, ctx));
  return AnyStream(d, std::move(tls));
}

}  // namespace varnel::net::detail
