#include "internal/net/yamux_websocket.h"

#include <boost/asio/buffer.hpp>

#include "internal/net/tcp.h"
#include "internal/net/websocket_impl.h"

namespace varnel::net {

namespace websocket = boost::beast::websocket;
using detail::Await;
using detail::error_code;
using detail::OpError;
using detail::OpHandler;
using detail::OpResult;

namespace {
// How long closing waits for the peer's answer before dropping the socket.
constexpr Duration kCloseWait = seconds(2);

// The peer's close with 1000 or 1001 is the clean end of the pipe, whether
// a read or a write meets it first: the writer often does, when the peer
// closes while data or a window update is on its way out.
Error cleanEnd(Error e) {
  std::optional<CloseInfo> info = ClosedWith(e);
  if (info && (info->code == kCloseNormal || info->code == kCloseGoingAway)) return kErrEOF;
  return e;
}
}  // namespace

Result<size_t> WebSocket::ReadSome(const Context& ctx, std::span<char> buf, bool& text) {
  auto impl = impl_;
  TRY(impl->read_turn.Acquire(ctx));
  detail::TurnGuard turn(impl->read_turn);
  // Every frame it waits for comes through the socket's reads.
  detail::AwaitWay way(detail::Way::kRead);
  for (;;) {
    int bad_close = 0;
    bool is_text = false;
    OpResult r = Await(
        ctx, impl->drv, detail::Dropper(impl),
        [&impl, buf](OpHandler h) {
          // No limit: the bytes pass on piece by piece.
          impl->ws.read_message_max(0);
          impl->ws.async_read_some(boost::asio::buffer(buf.data(), buf.size()), std::move(h));
        },
        [&impl, &is_text, &bad_close](error_code ec) {
          bad_close = impl->bad_close_code;
          if (ec)
            impl->notePeerClose();
          else
            is_text = impl->ws.got_text();
        });
    if (!r) {
      impl->markEnded();
      if (bad_close != 0 && !r.ctx_ended)
        return Failf(
            "websocket: read: the peer closed with code {}, which no peer may send; answered with 1002",
            bad_close);
      if (auto info = impl->peerClose(); info && !r.ctx_ended) return Fail(detail::ClosedError(*info));
      return Fail(OpError("websocket: read", r, ctx));
    }
    text = is_text;
    // An empty frame gives nothing; the next piece is waited for.
    if (r.bytes > 0 || text) return r.bytes;
  }
}

WebSocketTransport::WebSocketTransport(std::shared_ptr<WebSocket> ws, Context ctx)
    : ws_(std::move(ws)), ctx_(std::move(ctx)) {
  ws_->SetReadLimit(0);
}

WebSocketTransport::~WebSocketTransport() { ws_->Abort(); }

Result<size_t> WebSocketTransport::Read(std::span<char> buf) {
  auto fail = [this](Error e) -> Result<size_t> {
    MutexLock lock(mu_);
    if (!err_) err_ = e;
    return Fail(std::move(e));
  };
  bool text = false;
  Result<size_t> n = ws_->ReadSome(ctx_, buf, text);
  if (!n) return fail(cleanEnd(n.error()));
  if (text) {
    ScopedContext c(WithTimeout(ctx_, kCloseWait));
    // The socket is dropped below whether or not the peer answers.
    (void)ws_->Close(c, kCloseUnsupported, "");
    ws_->Abort();
    return fail(Error("websocket: a text message on a multiplexed tunnel; closed with 1003"));
  }
  return *n;
}

Status WebSocketTransport::Write(std::string_view data) {
  Status st = ws_->WriteBinary(ctx_, data);
  if (!st) return Fail(cleanEnd(st.error()));
  return st;
}

Status WebSocketTransport::WriteParts(std::span<const std::string_view> parts) {
  Status st = ws_->WriteBinary(ctx_, parts);
  if (!st) return Fail(cleanEnd(st.error()));
  return st;
}

void WebSocketTransport::Close() {
  if (!ctx_.Done()) {
    ScopedContext c(WithTimeout(ctx_, kCloseWait));
    // Dropped below either way; the peer learns the end from the socket.
    (void)ws_->Close(c, kCloseNormal, "");
  }
  ws_->Abort();
}

std::optional<Error> WebSocketTransport::ReadError() const {
  MutexLock lock(mu_);
  return err_;
}

std::string WebSocketTransport::CloseReason() const {
  std::optional<Error> e = ReadError();
  if (!e) return "";
  std::optional<CloseInfo> info = ClosedWith(*e);
  if (!info || info->code == kCloseNormal || info->code == kCloseGoingAway) return "";
  return info->reason;
}

}  // namespace varnel::net
