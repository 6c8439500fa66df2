/*
 * Adapts websockets to the Conn interface and serves the window's live route through one of the
 * adapters. Both adapters share readFrom and writeTo, and differ in the context a read runs under
 * and in whether they send an owed close. On the route, the origin check runs before the upgrade,
 * then the handler streams until the viewer ends.
 */
#include "internal/devices/viewer_conn.h"

#include <boost/url/parse.hpp>

#include "internal/devices/errors.h"
#include "internal/devices/manager.h"
#include "internal/net/server.h"
#include "internal/net/websocket.h"

namespace varnel::devices {
namespace {

bool equalFold(std::string_view a, std::string_view b) { return lowerASCII(a) == lowerASCII(b); }

Conn::message fromWire(net::Message m) {
  // Any type other than kText becomes binary; writeTo makes the same choice in the other
  // direction.
  return Conn::message{.type = m.type == net::MessageType::kText ? Conn::kText : Conn::kBinary,
                       .data = std::move(m.data)};
}

Result<Conn::message> readFrom(net::WebSocket& ws, const Context& ctx) {
  Result<net::Message> m = ws.Read(ctx);
  if (!m) return Fail(m.error());
  return fromWire(std::move(*m));
}

Status writeTo(net::WebSocket& ws, const Context& ctx, int type, std::string_view data) {
  return type == Conn::kText ? ws.WriteText(ctx, data) : ws.WriteBinary(ctx, data);
}

}  // namespace

Result<Conn::message> wsConn::Read(const Context&) { return readFrom(ws_, ctx_); }

// Unlike Read, a write runs under the caller's context.
Status wsConn::Write(const Context& ctx, int type, std::string_view data) {
  return writeTo(ws_, ctx, type, data);
}

// The deadline derives from the connection's context, so the wait also ends early if the
// connection does.
void wsConn::owed(int code, std::string_view reason) {
  // The read waiting on the other task takes the peer's answer; one that
  // does not come in time drops the connection, which ends the read too.
  ScopedContext c(WithTimeout(ctx_, kCloseWait));
  (void)ws_.Close(c, code, reason);
}

Result<Conn::message> droppingConn::Read(const Context& ctx) { return readFrom(ws_, ctx); }

Status droppingConn::Write(const Context& ctx, int type, std::string_view data) {
  return writeTo(ws_, ctx, type, data);
}

bool sameOrigin(const net::ServerRequest& req) {
  std::optional<std::string> origin = net::FindHeader(req.headers, "Origin");
  if (!origin) return true;
  auto u = boost::urls::parse_uri(*origin);
  // An Origin of "null" has no scheme, fails to parse and is refused.
  if (!u || !u->has_authority()) return false;
  return equalFold(u->encoded_host_and_port(), net::HeaderValue(req.headers, "Host"));
}

void Manager::Routes(net::Router& mux, const std::string& computer) {
  // Held weakly so that the router's handler does not keep the manager alive.
  std::weak_ptr<Manager> self = weak_from_this();
  mux.HandleWebSocket(
      std::string(kLivePath),
      [](const net::ServerRequest& req) -> std::optional<net::ServerResponse> {
        if (req.method != "GET" || !sameOrigin(req))
          return net::ServerResponse{.status = 403, .headers = {}, .body = "Forbidden\n"};
        return std::nullopt;
      },
      [self, computer](const net::ServerRequest& req, std::unique_ptr<net::WebSocket> ws) {
        // This strong reference keeps the manager alive until the stream returns.
        std::shared_ptr<Manager> m = self.lock();
        if (!m) return;
        // Set before streaming so that it covers the first message as well.
        ws->SetReadLimit(kLocalReadLimit);
        droppingConn conn(*ws);
        (void)m->StreamLocal(req.context, computer, conn);
        // The panel sees the connection drop, whatever the outcome.
        ws->Abort();
      });
}

}  // namespace varnel::devices
