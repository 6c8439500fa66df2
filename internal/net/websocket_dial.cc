// Opening websockets: the client's upgrade.
#include <fmt/format.h>
#include <boost/beast/websocket/stream.hpp>

#include "internal/net/beast_util.h"
#include "internal/net/stream.h"
#include "internal/net/websocket.h"
#include "internal/net/websocket_impl.h"

namespace varnel::net {

namespace websocket = boost::beast::websocket;
using detail::Await;
using detail::OpError;
using detail::OpHandler;
using detail::OpResult;

// One deadline covers connecting and the upgrade together, so a slow connect leaves less time for
// the handshake. A bad URL or header fails before Connect is called.
Result<std::unique_ptr<WebSocket>> DialWebSocket(const Context& parent, const std::string& url,
                                                 const DialOptions& options) {
  ScopedContext ctx(WithTimeout(parent, options.timeout));
  auto ep = detail::ParseEndpoint(url, "ws", "wss");
  if (!ep) return Fail(Wrap(ep.error(), "websocket: dial"));
  std::string what = "websocket: dial " + ep->shown;
  if (Status ok = detail::CheckHeaders(options.headers); !ok) return Fail(Wrap(ok.error(), what));
  auto stream = detail::Connect(ctx, *ep);
  if (!stream) return Fail(Wrap(stream.error(), "websocket"));

  auto impl = std::make_shared<WebSocket::Impl>(std::move(*stream));
  impl->read_limit.store(options.read_limit);
  // Must precede watchFrames, which passes it on; the control callback also picks the close
  // frame's layout by it.
  impl->client = true;
  // The stream keeps the decorator, so it holds its own copy rather than a reference into the
  // caller's options. A header set here replaces one of the same name.
  Headers headers = options.headers;
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  const Clock* clock = options.clock;
  OpResult r = Await(ctx, impl->drv, detail::Dropper(impl), [impl, &res, &ep, clock](OpHandler h) {
    // Set up before the handshake starts, as the server's first frame may come right behind its
    // response head.
    impl->watchFrames(clock, true);
    impl->ws.async_handshake(res, ep->host_header, ep->target, std::move(h));
  });
  if (!r) {
    int status = static_cast<int>(res.result_int());
    // With 403 the error carries "403" for UpgradeStatus to parse; an ended context or a 101 that
    // still failed gets the plain error below.
    if (!r.ctx_ended && status != 0 && status != 101) {
      impl->drv->Run([&] { impl->ws.next_layer().Close(); });
      return Fail(
          detail::WithDetail(fmt::format("{}: the server answered the upgrade with HTTP {}", what, status),
                             detail::kUpgradeTag, std::to_string(status)));
    }
    impl->drv->Run([&] { impl->ws.next_layer().Close(); });
    return Fail(OpError(what + ": upgrade", r, ctx));
  }
  return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace varnel::net
