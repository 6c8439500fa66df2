// The plain socket's stream: its reads and writes made on the waiting
// thread, and its bounded end after a websocket's close.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/net/stream.h"

namespace varnel::net::detail {

namespace {

using tcp = asio::ip::tcp;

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

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // the socket has SO_NOSIGPIPE instead
#endif

// Reads and writes the socket on the thread inside the connection. The
// thread that waits for the connection, when it is its only waiter or its
// waits depend on that way of the socket alone (a websocket's reader, its
// writer), makes the call blocking itself, as a synchronous program does
// (the driver's Park): a read and a write may so block at once, each on
// its own thread, as the socket is full-duplex. Otherwise the socket is
// tried straight away and the loop waits only when it would block. What completes at once completes from the
// driver's queue, after the call that started it has returned, as Asio's
// handlers must. The descriptor itself stays blocking for that one call:
// every other read or write asks not to wait.
class PlainImpl final : public StreamImpl {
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
    // Its descriptor's number may be another's once closed; one closed
    // while a thread blocks in it is shut down.
    if (!open_ || closing_) return finish(read_, std::move(h), asio::error::bad_descriptor, 0);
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
    if (!open_ || closing_) return finish(write_, std::move(h), asio::error::bad_descriptor, 0);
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

  void Close() override {
    bool out = false;
    for (Side* side : {&read_side_, &write_side_}) {
      if (!side->parked) continue;
      switch (d_.Unpark(side)) {
        case Driver::Unparked::kOut:
          // Its thread blocks in the socket: a shutdown wakes it, and the
          // socket is closed once every such thread is back, never under
          // a call (the descriptor's number could be another's by then).
          side->closing = true;
          out = true;
          break;
        case Driver::Unparked::kTaken: {
          side->parked = false;
          Done& slot = slotOf(side->dir);
          ReadHandler h;
          h.swap(slot.h);
          finish(slot, std::move(h), asio::error::operation_aborted, 0);
          break;
        }
        case Driver::Unparked::kNone:
          break;  // being resumed: its retry meets the closed socket
      }
    }
    if (out) {
      closing_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    closeNow();
  }

  void AsyncTeardown(boost::beast::role_type, DoneHandler h) override {
    error_code ec;
    loop().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      s_.close(ec);
      CompleteSoon(s_.get_executor(), std::move(h));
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
  ssize_t ReadNow(asio::mutable_buffer b) override {
    if (!open_ || closing_) {
      errno = EBADF;
      return -1;
    }
    return ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
  }
  std::string RemoteAddr() override {
    if (remote_.port() == 0) return "";
    return JoinHostPort(remote_.address().to_string(), remote_.port());
  }

 private:
  enum class Dir { kRead, kWrite };

  // One way of the socket, left to a waiting thread to make blocking: its
  // call's answer is written outside the connection and read inside after
  // it.
  struct Side final : Parked {
    Side(PlainImpl& s, Dir d) : stream(s), dir(d) {}
    void Block() override { stream.block(*this); }
    void Resume() override { stream.resume(*this); }
    PlainImpl& stream;
    const Dir dir;
    bool parked = false;
    bool blocked = false;
    ssize_t n = 0;
    int err = 0;
    // Closed while its thread blocked in the socket.
    bool closing = false;
  };

  Side& sideOf(Dir dir) { return dir == Dir::kRead ? read_side_ : write_side_; }

  // Outside the connection, on the thread that parked it.
  void block(Side& side) {
    if (side.dir == Dir::kRead) {
      side.n = ::recv(fd_, read_buf_.data(), read_buf_.size(), 0);
    } else {
      msghdr msg = buffersOf(write_bufs_);
      side.n = ::sendmsg(fd_, &msg, kSendFlags);
    }
    side.err = errno;
    side.blocked = true;
  }

  // Inside the connection.
  void resume(Side& side) {
    if (!side.parked) return;
    side.parked = false;
    const Dir dir = side.dir;
    Done& slot = slotOf(dir);
    ReadHandler h;
    h.swap(slot.h);
    const bool blocked = std::exchange(side.blocked, false);
    if (side.closing) {
      // Closed while its thread blocked in the socket: the close ends
      // here, once no thread blocks in it any more.
      side.closing = false;
      if (!read_side_.closing && !write_side_.closing) closeNow();
      return finish(slot, std::move(h), asio::error::operation_aborted, 0);
    }
    if (blocked) {
      const ssize_t n = side.n;
      if (dir == Dir::kRead && n == static_cast<ssize_t>(read_buf_.size())) skip_read_try_ = false;
      if (n > 0 || (n == 0 && dir == Dir::kWrite))
        return finish(slot, std::move(h), error_code{}, static_cast<size_t>(n));
      if (n == 0) return finish(slot, std::move(h), asio::error::eof, 0);
      const int err = side.err;
      if ((err == EAGAIN || err == EWOULDBLOCK) && loop_ops_ == 0) {
        // The descriptor was not blocking after all: made so, or the
        // waiter would spin. (The loop's operations leave it non-blocking
        // while they last; the retry goes to the loop then.)
        if (attached_) {
          error_code ignored;
          s_.native_non_blocking(false, ignored);  // Asio keeps track of the mode
        } else {
          int off = 0;
          ::ioctl(fd_, FIONBIO, &off);
        }
      } else if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
        return finish(slot, std::move(h), error_code(err, asio::error::get_system_category()), 0);
      }
    }
    // Handed back to the loop, or interrupted: tried again.
    if (dir == Dir::kRead) return AsyncRead(read_buf_, std::move(h));
    AsyncWrite(write_bufs_, std::move(h));
  }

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
  Done& slotOf(Dir dir) { return dir == Dir::kRead ? read_ : write_; }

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
    Side& side = sideOf(dir);
    // Not while the loop has an operation of this socket: the descriptor
    // made blocking under it would block the loop's thread.
    if (!closing_ && loop_ops_ == 0 && open_ && (!attached_ || s_.is_open()) &&
        d_.Park(&side, dir == Dir::kRead ? Way::kRead : Way::kWrite)) {
      blocking();
      side.parked = true;
      slotOf(dir).h.swap(h);
      return true;
    }
    // This one goes through the loop, whose operation leaves the
    // descriptor non-blocking: the other way, parked and not yet blocking
    // in the socket, goes there as well. One blocking already is back
    // when its call returns, and tries again.
    Side& other = sideOf(dir == Dir::kRead ? Dir::kWrite : Dir::kRead);
    if (other.parked && d_.Unpark(&other) == Driver::Unparked::kTaken) {
      other.parked = false;
      ReadHandler oh;
      oh.swap(slotOf(other.dir).h);
      if (other.dir == Dir::kRead) {
        loop().async_receive(read_buf_, onLoop(std::move(oh)));
      } else {
        loop().async_send(write_bufs_, onLoop(std::move(oh)));
      }
    }
    return false;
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
  // Each way parked or not, what the read reads into and the write writes,
  // and whether the socket was closed while a thread blocked in it.
  Side read_side_{*this, Dir::kRead}, write_side_{*this, Dir::kWrite};
  asio::mutable_buffer read_buf_;
  WriteBuffers write_bufs_{};
  iovec iov_[std::tuple_size_v<WriteBuffers>];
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

}  // namespace

AnyStream PlainStream(std::shared_ptr<Driver> d, tcp::socket socket) {
  NoDelay(socket);
  auto impl = std::make_unique<PlainImpl>(*d, std::move(socket));
  return AnyStream(std::move(d), std::move(impl));
}

}  // namespace varnel::net::detail
