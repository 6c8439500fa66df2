// Internal to net: the server's side of a forwarded request, as the reverse
// proxy streams it.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/net/parser.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/stream.h"
#include "internal/net/wait_watch.h"

namespace varnel::net::detail {

// The pieces of a request's body and of its answer's on their way through
// the proxy. They belong to the client's connection, made at its first
// forwarded request and kept for the next: a thread of their own each
// would give every thread of the program the same bytes.
struct ForwardPieces {
  static constexpr size_t kPiece = 64 << 10;
  std::array<char, kPiece> request;
  std::array<char, kPiece> answer;
};

// The client's connection with a request whose header has been read and
// whose body has not.
struct ClientSide {
  const Context& ctx;  // the server's: ends when a shutdown gives up waiting
  AnyStream& s;
  boost::beast::flat_buffer& buf;
  BoundedParser<true, boost::beast::http::buffer_body>& p;
  // Drops the client's connection; on its loop only.
  std::function<void()> drop;
  // A body that stops arriving for this long ends the connection.
  Duration body_timeout = seconds(10);
  const Clock* clock = nullptr;  // of body_timeout; null: the real one
  // The connection's pieces, made when first needed; null: the request's
  // own.
  std::unique_ptr<ForwardPieces>* pieces = nullptr;
  // Bounds each write to the client (see WriteAll); null: unbounded.
  WaitWatch* send = nullptr;
};

// A context for reading the next piece of the client's body: ends when no
// byte came within the body time-out.
inline std::pair<Context, CancelFunc> BodyReadContext(const ClientSide& c) {
  return WithTimeout(c.ctx, c.body_timeout, c.clock != nullptr ? *c.clock : RealClock());
}

// Tells a client that sent "Expect: 100-continue" to go on with its body.
bool Continue(ClientSide& c);

// Forwards the request and streams the answer back; true when the client's
// connection may serve another request.
bool Forward(ClientSide& c, const ServerRequest& head, ReverseProxy::Impl& proxy, Forwarding& f);

}  // namespace varnel::net::detail
