// Internal to net: the one stream type Beast is instantiated on. Plain TCP
// and TLS hide behind one virtual read and write, so every HTTP and
// websocket template is compiled once for both.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/io.h"
#include "internal/net/kept_conns.h"

namespace varnel::net::detail {

using ReadHandler = asio::any_completion_handler<void(error_code, size_t)>;
using DoneHandler = asio::any_completion_handler<void(error_code)>;
using WriteBuffers = std::array<asio::const_buffer, 8>;

// Completes `h` from the executor's queue, after the call that started it
// has returned, as Asio's handlers must.
template <typename Executor>
void CompleteSoon(const Executor& ex, DoneHandler h) {
  asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
}

class StreamImpl {
 public:
  virtual ~StreamImpl() = default;
  virtual void AsyncRead(asio::mutable_buffer b, ReadHandler h) = 0;
  virtual void AsyncWrite(const WriteBuffers& b, ReadHandler h) = 0;
  // The websocket's end of the connection after the close handshake.
  virtual void AsyncTeardown(boost::beast::role_type role, DoneHandler h) = 0;
  virtual asio::ip::tcp::socket& Socket() = 0;
  // Inside the connection: closes the socket, so every pending operation
  // finishes.
  virtual void Close() {
    error_code ignored;
    Socket().close(ignored);
  }
  // host:port of the peer, or "".
  virtual std::string RemoteAddr();
  // Reads what the socket holds now into b without waiting: the bytes
  // read, 0 at the peer's end, or -1 with errno. A TLS stream's are read
  // through TLS: records that carry no application data (a session
  // ticket) give none (-1 with EAGAIN), the peer's close_notify is its
  // end. EOPNOTSUPP where the bytes cannot be taken so.
  virtual ssize_t ReadNow(asio::mutable_buffer b) {
    (void)b;
    errno = EOPNOTSUPP;
    return -1;
  }
  // Whether the bytes on the socket are a layer's own (TLS), which only a
  // read through that layer can tell apart.
  virtual bool Layered() const { return false; }

  // What a peek from another thread reads instead of the socket, which a
  // close on the connection's loop may change meanwhile.
  std::atomic<int> peek_fd{-1};
  std::atomic<bool> closed{false};
};

class AnyStream {
 public:
  // The driver's own executor type, not a type-erased one: Beast copies
  // and calls its operations' executors at every step.
  using executor_type = DriverExecutor;

  AnyStream(std::shared_ptr<Driver> d, std::unique_ptr<StreamImpl> impl)
      : d_(std::move(d)), impl_(std::move(impl)) {
    if (impl_ && impl_->peek_fd.load() < 0) impl_->peek_fd.store(impl_->Socket().native_handle());
  }
  AnyStream(AnyStream&&) = default;
  AnyStream& operator=(AnyStream&&) = default;

  executor_type get_executor() { return d_->streamExecutor(); }
  // The loop every operation of this stream runs on.
  const std::shared_ptr<Driver>& driver() const { return d_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          if (!bounded_ && !watch_.on) {
            impl_->AsyncRead(b, std::move(handler));
            return;
          }
          // Its block comes from the thread's cache, as the handler's own do.
          impl_->AsyncRead(
              b, ReadHandler(asio::bind_allocator(
                     OpAllocator<void>(), [this, b, h = std::move(handler)](error_code ec, size_t n) mutable {
                       if (watch_.on) watchIn(b, n);
                       countIn(b, n);
                       std::move(h)(ec, n);
                     })));
        },
        token, firstBuffer(buffers));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    WriteBuffers out{};
    size_t n = 0;
    size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < out.size(); ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) out[n++] = b;
      total += b.size();
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this, total](auto handler, const WriteBuffers& b) {
          write(b, total, ReadHandler(std::move(handler)));
        },
        token, out);
  }

  // On the loop only. From now on, reads beyond `budget` bytes turn what
  // they read into bytes no peer may send, so the websocket on top fails
  // the connection with a protocol error (1002) instead of reading on for
  // ever; nullopt lifts the bound. ReadsOverBound tells when it happened.
  void BoundReads(std::optional<uint64_t> budget) {
    bounded_ = budget.has_value();
    left_ = budget.value_or(0);
  }
  bool ReadsOverBound() const { return over_; }

  // On the loop only. From now on the websocket frames read are followed
  // (their headers only; payloads are skipped over): a message still
  // unfinished `message_time` after its first frame, or made of more than
  // `max_fragments` frames, turns the rest of the read into bytes no peer
  // may send, as BoundReads does, and the close that follows carries
  // 1008 or 1009 (masked when `masked`). The clock is read only at the
  // frames of messages sent in pieces. With `after_head`, the frames begin
  // after an HTTP head still to be read (the upgrade's answer).
  void WatchFrames(const Clock& clock, Duration message_time, size_t max_fragments, bool masked,
                   bool after_head);
  enum class Overrun { kNone, kFragments, kTime };
  Overrun FramesOverrun() const { return watch_.over; }
  // On the loop only: the next close frame written (its first byte 0x88,
  // `size` bytes in all) goes out as one with `code` and no reason instead,
  // masked when `masked` (the client's frames are).
  void ReplaceClose(size_t size, bool masked, uint16_t code);

  // On the loop only. From Cork on, what the websocket writes is gathered
  // in one buffer (and reported written at once) until Flush writes it all
  // in one go: a batch of small messages leaves in one system call instead
  // of one each. Whatever the websocket writes meanwhile (a pong) is
  // gathered in its place, so the bytes keep their order. Corked() is the
  // number of bytes gathered so far.
  void Cork() {
    corked_ = true;
    cork_buf_.clear();
  }
  size_t Corked() const { return cork_buf_.size(); }
  void Uncork() { corked_ = false; }
  // Writes what was gathered and ends the cork; h gets the bytes written.
  // The websocket sees no write of its own meanwhile, so what it writes
  // before the gathered bytes are out (a ping, the pong of a read) waits
  // for them: two writes at once would mix their bytes on the wire.
  void Flush(ReadHandler h);

  void AsyncTeardown(boost::beast::role_type role, DoneHandler h) {
    impl_->AsyncTeardown(role, std::move(h));
  }
  // Loop thread only. Closing makes every pending operation finish.
  void Close();
  // What the socket holds right now, looked at without reading or waiting;
  // only while no read of it is pending.
  enum class Peek { kNothing, kData, kClosed };
  Peek PeekNow();
  // Loop thread only, for a socket that nothing reads meanwhile (a client
  // whose request waits on an upstream): h runs once the socket has
  // something to read (bytes, the peer's end, an error), or with an error
  // when the wait is cancelled (CancelWaitRead) or the socket closed.
  void AsyncWaitRead(DoneHandler h);
  // Loop thread only, with no read or write of the socket pending: ends
  // the wait of AsyncWaitRead.
  void CancelWaitRead();
  // Loop thread only, with no read pending: what the socket holds now,
  // read into b without waiting (StreamImpl::ReadNow).
  ssize_t ReadNow(asio::mutable_buffer b);
  // For a kept connection that nothing else uses, from any thread: what
  // waits on it. On TLS what the socket holds is read through TLS inside
  // the connection (ReadNow), so a session ticket is no reason to let it
  // go, close_notify is the peer's end, and a byte of application data,
  // there or already taken into TLS, is an upstream out of step (kData),
  // as any byte on a plain socket is.
  KeptState LookKept();
  std::string RemoteAddr();
  // The socket's descriptor, for looks at it that neither read nor write
  // (its send queue); -1 once moved into a websocket.
  int Fd() const { return impl_ ? impl_->peek_fd.load() : -1; }

 private:
  template <typename Buffers>
  static asio::mutable_buffer firstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }
  void countIn(asio::mutable_buffer b, size_t n);
  void watchIn(asio::mutable_buffer b, size_t n);
  void onFrame(bool fin, unsigned opcode);
  void poison(asio::mutable_buffer b, size_t n);
  bool replacesClose(const WriteBuffers& b, size_t total);
  void write(const WriteBuffers& b, size_t total, ReadHandler h);
  void cork(const WriteBuffers& b, size_t total, ReadHandler h);
  void flushFrom(size_t off, ReadHandler h);
  void endFlush();

  std::shared_ptr<Driver> d_;  // outlives impl_, whose socket it serves
  std::unique_ptr<StreamImpl> impl_;
  // Loop-only state of BoundReads and ReplaceClose.
  bool bounded_ = false;
  bool over_ = false;
  uint64_t left_ = 0;
  size_t replace_size_ = 0;  // 0: nothing to replace
  // Loop-only state of WatchFrames.
  struct Watch {
    bool on = false;
    bool masked = false;
    bool in_head = false;  // reading the HTTP head before the frames
    int crlf = 0;          // bytes of its closing empty line seen
    const Clock* clock = nullptr;
    Duration message_time{};
    size_t max_fragments = 0;
    uint64_t skip = 0;  // payload bytes of the current frame still to come
    std::array<unsigned char, 14> head{};
    size_t have = 0;  // bytes of the next frame's header seen
    size_t fragments = 0;
    MonoTime started{};
    Overrun over = Overrun::kNone;
  } watch_;
  std::array<unsigned char, 8> close_frame_{};
  size_t close_len_ = 0;
  // Loop-only state of Cork and Flush: the one write the websocket may
  // start while a flush is still going out (it writes one at a time).
  bool corked_ = false;
  bool flushing_ = false;
  std::string cork_buf_;
  struct Held {
    WriteBuffers b;
    size_t total = 0;
    ReadHandler h;
  };
  std::optional<Held> held_;
};

// Beast's hooks, found by argument-dependent lookup: closing the socket
// after a failed operation, and the websocket's teardown.
void beast_close_socket(AnyStream& s);
void teardown(boost::beast::role_type role, AnyStream& s, error_code& ec);
template <typename Handler>
void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& h) {
  s.AsyncTeardown(role, DoneHandler(std::forward<Handler>(h)));
}

// A plain TCP stream over an accepted or connected socket of d's loop.
AnyStream PlainStream(std::shared_ptr<Driver> d, asio::ip::tcp::socket socket);

// Where a client connects, from a URL.
struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // host[:port] as the Host header wants it
  std::string target;       // path and query, "/" at least
  std::string shown;        // scheme://host[:port]/path, no query, for errors
};

// Parses a URL whose scheme is `plain` or `secure` (for example "http" and
// "https").
Result<Endpoint> ParseEndpoint(const std::string& url, std::string_view plain, std::string_view secure);

// Resolves, connects (TCP_NODELAY), and for TLS shakes hands, verifying the
// peer against the system trust store and the host name.
Result<AnyStream> Connect(const Context& ctx, const Endpoint& ep);

// Whether an error of a read or write is the peer's end of the connection
// (its end of stream, with or without TLS's close_notify, or a reset),
// as Asio, TLS and Beast's HTTP reads tell it.
bool EndedByPeer(const error_code& ec);

// Sets TCP_NODELAY; failures are harmless and ignored.
void NoDelay(asio::ip::tcp::socket& s);

}  // namespace varnel::net::detail
