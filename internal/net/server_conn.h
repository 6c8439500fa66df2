// A connection the HTTP server serves on a thread of its own: its buffers
// and its loop, the time limit of each request's header, whole and
// streamed answers, and one request of a front handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/net/forward.h"
#include "internal/net/loop_server.h"
#include "internal/net/server.h"
#include "internal/net/stream.h"
#include "internal/net/wait_watch.h"

namespace varnel::net::detail {

// The first bytes of a request, or of the answer from an upstream, are
// read into the connection's buffer in one go: Beast asks for what the
// buffer can take, and an empty buffer takes 512 bytes, so a head and its
// first body bytes would cost several reads, and a streamed body one read
// per 512 bytes.
constexpr size_t kConnBuffer = 16 << 10;

struct ConnIo {
  explicit ConnIo(AnyStream stream) : drv(stream.driver()), s(std::move(stream)) {
    BoundReadBuffer(buf);
    buf.reserve(kConnBuffer);
  }
  std::shared_ptr<detail::Driver> drv;  // the connection's loop
  std::optional<AnyStream> s;           // empty once moved into a websocket
  boost::beast::flat_buffer buf;
  std::unique_ptr<detail::ForwardPieces> pieces;  // once it forwarded a request
  std::shared_ptr<WaitWatch> header_watch;        // set before its first request
  // Bounds each write to the client (ServerOptions::send_timeout); set
  // with header_watch.
  std::shared_ptr<WaitWatch> send_watch;
};

// Closes the connection's socket from any thread, unless it has become a
// websocket (which has an abort of its own) or is gone.
void closeSoon(const std::shared_ptr<ConnIo>& io);

ServerResponse textResponse(int status, std::string text);
// The answer to a request refused for its form (400, 431, 501), after
// which the connection ends.
ServerResponse refusalResponse(int status);

// Writes a whole answer; true when it went out and the connection may go on.
bool writeResponse(const Context& ctx, const std::shared_ptr<ConnIo>& io, const std::function<void()>& drop,
                   const ServerResponse& resp, bool keep_alive);

// Serves a streamed route. The request's context ends when the peer closes
// its side (or sends anything more), so a handler waiting for news leaves.
void serveStream(const Context& ctx, const std::shared_ptr<ConnIo>& io, const std::function<void()>& drop,
                 ServerRequest req, const StreamHandler& handler, const Headers& extra);

// Serves one request through the front handler `front`, which answers it,
// forwards it or hands it to a route (see Exchange); a request it leaves
// unanswered is answered 500. `set_abort` gets the abort of a connection
// that became a websocket. True when the connection may go on.
bool ServeExchange(const Context& ctx, const std::shared_ptr<ConnIo>& io, ExchangeParser& p,
                   ServerRequest req, const ServerOptions& options,
                   std::function<void(std::function<void()>)> set_abort, const ExchangeHandler& front);

}  // namespace varnel::net::detail
