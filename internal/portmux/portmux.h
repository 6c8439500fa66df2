// TCP byte streams carried over one websocket, the tunnel, by the yamux
// multiplexer. The end that owns the port runs Serve: it never opens
// streams, and connects each stream the other end opens to the local port
// through the dial function it is given. The end that connects runs
// Client and opens one stream per local connection. Pipe joins a stream
// and a connection in both directions, keeping half-closes.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/yamux.h"

namespace varnel::net {
class Conn;
class WebSocket;
class WebSocketTransport;
}  // namespace varnel::net

namespace varnel::portmux {

// A TCP-like connection. Read from one thread and write from another at
// the same time; the closes may come from anywhere.
class Conn {
 public:
  virtual ~Conn() = default;
  // Some bytes; net::kErrEOF once the other side ended its data.
  virtual Result<size_t> Read(const Context& ctx, std::span<char> buf) = 0;
  virtual Status Write(const Context& ctx, std::string_view data) = 0;
  // Whether CloseWrite ends only this side's data.
  virtual bool CanCloseWrite() const = 0;
  virtual Status CloseWrite() = 0;
  virtual void Close() = 0;
};

// A TCP connection as a Conn.
std::unique_ptr<Conn> TCP(std::unique_ptr<net::Conn> c);
// Dials "host:port" over TCP within `timeout`.
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view addr, Duration timeout);

// Connects one accepted stream to the local port.
using Dial = std::function<Result<std::unique_ptr<Conn>>(const Context& ctx)>;

// The multiplexer's settings for tunnels; tests shorten them.
net::yamux::Config TunnelConfig();

// Runs the port-owning end over ws until the session ends: ctx's error when
// ctx ended, no error when the peer ended the session or the tunnel,
// otherwise the error that ended it (a close from the peer with a code
// other than 1000 and 1001 is one net::ClosedWith reads).
Status Serve(const Context& ctx, std::shared_ptr<net::WebSocket> ws, Dial dial,
             net::yamux::Config config = TunnelConfig());

// The connecting end.
class Session {
 public:
  // Starts the connecting end over ws; it ends when ctx ends. When it
  // cannot start, ws is dropped.
  static Result<std::unique_ptr<Session>> Client(const Context& ctx, std::shared_ptr<net::WebSocket> ws,
                                                 net::yamux::Config config = TunnelConfig());
  ~Session();

  // Opens one stream; fails with ctx's error when ctx has ended, or at once
  // when the session has.
  Result<std::unique_ptr<Conn>> Open(const Context& ctx);
  void Close();
  // Ends when the session has ended for any reason.
  Context Done() const;
  // The reason the peer closed the tunnel with, when its code was neither
  // 1000 nor 1001; "" otherwise.
  std::string CloseReason() const;

 private:
  Session(std::shared_ptr<net::yamux::Session> s, net::WebSocketTransport* read);
  std::shared_ptr<net::yamux::Session> s_;
  net::WebSocketTransport* read_;  // owned by s_
};

// Copies a to b and b to a until both directions have ended. A side that
// ends cleanly is passed on as a half-close (CloseWrite, or Close where
// that cannot be done); a failed read or write closes both. Both are
// closed when it returns.
void Pipe(Conn& a, Conn& b);

}  // namespace varnel::portmux
