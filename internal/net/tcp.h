// Small blocking TCP over POSIX sockets, for local line protocols that need
// no Asio: listen on loopback, accept, dial with a time-out, read a line up
// to a byte limit, write. Every wait takes a Context and ends with it, and
// Close from any thread unblocks whoever waits on the socket. Every socket
// has TCP_NODELAY set, so small messages leave at once.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/fd.h"

namespace varnel::net {

// A socket that was closed on this side, or a listener that was closed.
extern const Error kErrNetClosed;  // "net: use of closed connection"
// The peer ended the stream before a line was complete.
extern const Error kErrEOF;  // "EOF"
// A line did not end within the reader's limit.
extern const Error kErrLineTooLong;  // "net: line too long"

// One connected stream socket. Reads come from one thread at a time and
// writes from one thread at a time (the caller serialises each side);
// Close may come from anywhere.
class Conn {
 public:
  // Connects to "host:port" (a numeric address or "localhost"), giving up
  // after `timeout` or when ctx ends.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view addr, Duration timeout);

  // Takes ownership of a connected socket.
  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next line without its line feed (and one carriage return before
  // it). `limit` counts the line feed: a line of limit bytes including it is
  // read, one byte more fails with kErrLineTooLong. Bytes after the line
  // stay buffered for the next call. kErrEOF when the peer ended the stream
  // first; a partial last line is dropped then.
  Result<std::string> ReadLine(const Context& ctx, size_t limit);

  // Writes all of `data`.
  Status Write(const Context& ctx, std::string_view data);

  // Some bytes, at most buf.size() (after any a ReadLine left buffered);
  // kErrEOF once the peer ended the stream.
  Result<size_t> ReadSome(const Context& ctx, std::span<char> buf);
  // Ends this side's data (the peer reads end of data); reading goes on.
  Status CloseWrite();

  // Shuts the socket down and wakes every wait on it; later calls fail with
  // kErrNetClosed. The descriptor itself is freed by the destructor, so a
  // racing call can never touch a reused one.
  void Close();
  bool Closed() const;
  // Bytes that have arrived and not been read yet.
  size_t Unread() const;
  // Whether the socket holds bytes that no read has taken from it yet
  // (bytes a read left buffered here do not count); from any thread.
  bool BytesInSocket() const;

  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  enum class Want { kRead, kWrite };
  struct Waits;
  // The connection over a new socket, or an error naming `what` when the
  // socket cannot be watched (the socket is closed then).
  static Result<std::unique_ptr<Conn>> adopt(int fd, std::string_view what);
  // Waits until the socket is ready; fails when ctx ends or Close ran.
  Status waitFor(const Context& ctx, Want want);

  const UniqueFd fd_;
  // Waiting costs no descriptor of its own: the socket is watched by the
  // process's shared loop, which wakes the waiting thread, and Close and
  // the end of a waiter's context cancel the watch there. A listener under
  // an open-files limit of 256 would otherwise run out at a fifth of its
  // connections. Shared with the loop's completions, which may run after
  // this connection is gone.
  std::shared_ptr<Waits> waits_;
  friend class Listener;
  std::string buf_;   // read side only
  size_t start_ = 0;  // first unread byte of buf_
};

// Whether nothing listens at "host:port" (a numeric address or
// "localhost"): a connect there is refused within `wait`. False when it
// connects (the connection is closed at once, no byte sent) and when it
// cannot tell by then. It waits in poll alone, with no loop and no thread:
// a check at start that usually finds nobody costs a refused connect.
bool DialRefused(std::string_view addr, Duration wait);

// A listening socket.
class Listener {
 public:
  // Listens on "host:port"; port 0 takes a free one.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view addr = "127.0.0.1:0");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection; kErrNetClosed once Close ran.
  Result<std::unique_ptr<Conn>> Accept(const Context& ctx);
  // Stops listening and frees the port at once; wakes a waiting Accept.
  void Close();

  // "127.0.0.1:<port>", as it was when listening began (also after Close).
  std::string Addr() const;
  int Port() const;

 private:
  explicit Listener(int fd);
  Conn sock_;         // the listening socket, with Conn's wake-up and close handling
  std::string addr_;  // constant after Listen
};

}  // namespace varnel::net
