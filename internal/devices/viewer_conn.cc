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
  return Conn::message{.type = m.type == net::MessageType::kText ? Conn::kText : Conn::kBinary,
                       .data = std::move(m.data)};
}

Status writeTo(net::WebSocket& ws, const Context& ctx, int type, std::string_view data) {
  return type == Conn::kText ? ws.WriteText(ctx, data) : ws.WriteBinary(ctx, data);
}

}  // namespace

wsConn::wsConn(net::WebSocket& ws, const Context& ctx) : ws_(ws) {
  auto [rctx, stop] = WithCancel(ctx);
  stop_ = stop;
  reader_ = std::thread([this, rctx = rctx] {
    for (;;) {
      Result<net::Message> m = ws_.Read(rctx);
      if (!m) {
        (void)in_.Push(rctx.Done() ? Context::Background() : rctx, Fail(m.error()));
        in_.Close();
        return;
      }
      if (!in_.Push(rctx, fromWire(std::move(*m)))) {
        in_.Close();
        return;
      }
    }
  });
}

wsConn::~wsConn() {
  stop_();
  // A reader still waiting to hand over a message gives up when its
  // context ends; the queue is drained so a final error never blocks it.
  while (in_.TryPop()) {
  }
  reader_.join();
}

Result<Conn::message> wsConn::Read(const Context& ctx) {
  Result<Result<message>> got = in_.Pop(ctx);
  if (!got) return Fail(got.error());
  return std::move(*got);
}

Status wsConn::Write(const Context& ctx, int type, std::string_view data) {
  return writeTo(ws_, ctx, type, data);
}

Result<Conn::message> droppingConn::Read(const Context& ctx) {
  Result<net::Message> m = ws_.Read(ctx);
  if (!m) return Fail(m.error());
  return fromWire(std::move(*m));
}

Status droppingConn::Write(const Context& ctx, int type, std::string_view data) {
  return writeTo(ws_, ctx, type, data);
}

bool sameOrigin(const net::ServerRequest& req) {
  std::optional<std::string> origin = net::FindHeader(req.headers, "Origin");
  if (!origin) return true;
  auto u = boost::urls::parse_uri(*origin);
  if (!u || !u->has_authority()) return false;
  return equalFold(u->encoded_host_and_port(), net::HeaderValue(req.headers, "Host"));
}

void Manager::Routes(net::Router& mux, const std::string& computer) {
  std::weak_ptr<Manager> self = weak_from_this();
  mux.HandleWebSocket(
      std::string(kLivePath),
      [](const net::ServerRequest& req) -> std::optional<net::ServerResponse> {
        if (req.method != "GET" || !sameOrigin(req))
          return net::ServerResponse{.status = 403, .headers = {}, .body = "Forbidden\n"};
        return std::nullopt;
      },
      [self, computer](const net::ServerRequest& req, std::unique_ptr<net::WebSocket> ws) {
        std::shared_ptr<Manager> m = self.lock();
        if (!m) return;
        ws->SetReadLimit(kLocalReadLimit);
        droppingConn conn(*ws);
        (void)m->StreamLocal(req.context, computer, conn);
        // The panel sees the connection drop, whatever the outcome.
        ws->Abort();
      });
}

}  // namespace varnel::devices
