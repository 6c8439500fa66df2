// Opening websockets: the server's answer to an upgrade. A unit of its own,
// apart from the client's, so the two Beast instantiations build side by side.
#include "internal/net/websocket_accept.h"

#include <boost/beast/websocket/stream.hpp>

#include "internal/net/stream.h"
#include "internal/net/websocket.h"
#include "internal/net/websocket_impl.h"

namespace varnel::net {

using detail::Await;
using detail::OpError;
using detail::OpHandler;
using detail::OpResult;

namespace detail {

Result<Accepted> AcceptWebSocket(const Context& ctx, AnyStream s,
                                 const boost::beast::http::request<boost::beast::http::string_body>& req,
                                 size_t read_limit, const Clock* clock) {
  auto impl = std::make_shared<WebSocket::Impl>(std::move(s));
  impl->read_limit.store(read_limit);
  OpResult r = Await(ctx, impl->drv, Dropper(impl), [impl, &req, clock](OpHandler h) {
    impl->watchFrames(clock, false);
    impl->ws.async_accept(req, std::move(h));
  });
  if (!r) {
    impl->drv->Run([&] { impl->ws.next_layer().Close(); });
    return Fail(OpError("websocket: accept", r, ctx));
  }
  std::weak_ptr<WebSocket::Impl> weak = impl;
  Accepted a;
  a.abort = [weak] {
    if (auto i = weak.lock()) DropSoon(i);
  };
  a.ws = std::make_unique<WebSocket>(std::move(impl));
  return a;
}

}  // namespace detail

}  // namespace varnel::net
