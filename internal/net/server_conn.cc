/*
 * Carries one HTTP request on a worker's connection from its parsed head to its answer: whole,
 * streamed, forwarded to an upstream or turned into a websocket. ServeExchange wraps the request
 * in an ExchangeImpl, runs the front handler on it and returns whether the connection may take
 * another request. The answer paths share the ConnIo, whose stream is empty once a websocket has
 * taken it, and the `answered_` and `keep_` flags. A path sets `answered_` before it can return,
 * so the closing 500 goes out only when nothing else was tried.
 */
#include "internal/net/server_conn.h"

#include <algorithm>
#include <array>

#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "internal/net/beast_util.h"
#include "internal/net/http_write.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/websocket.h"
#include "internal/net/websocket_accept.h"

namespace varnel::net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;

void closeSoon(const std::shared_ptr<ConnIo>& io) {
  // Only the connection's loop touches the stream here, which is what lets other threads call
  // this. The weak pointer keeps a queued close from prolonging the connection's life.
  io->drv->Dispatch([weak = std::weak_ptr<ConnIo>(io)] {
    if (auto i = weak.lock(); i && i->s) i->s->Close();
  });
}

ServerResponse textResponse(int status, std::string text) {
  return ServerResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

const Error kErrRequestTooLong = Error::Sentinel("the request's head or trailer is too long");
const Error kErrBadRequest = Error::Sentinel("the request is not well formed");

ServerResponse refusalResponse(int status) {
  switch (status) {
    case 431:
      return textResponse(status, "Request Header Fields Too Large\n");
    case 501:
      return textResponse(status, "Not Implemented\n");
    // Any status without a case of its own becomes 400, in the status line as well as the text:
    // 413 would go out as 400.
    default:
      return textResponse(400, "Bad Request\n");
  }
}

bool writeResponse(const Context& ctx, const std::shared_ptr<ConnIo>& io, const std::function<void()>& drop,
                   const ServerResponse& resp, bool keep_alive) {
  auto out = detail::WholeAnswer(resp, keep_alive);
  http::response_serializer<http::string_body> sr{out};
  OpResult w = detail::WriteSerialized(ctx, *io->s, sr, drop, io->send_watch.get());
  return static_cast<bool>(w) && keep_alive;
}

namespace {

// Adds to `headers` each of `extra` whose name the answer's own do not have.
void AddMissing(Headers& headers, const Headers& extra) {
  // Compared with a copy taken before anything is added, so an extra name that occurs twice is
  // added twice when the answer has none of it.
  const Headers own = headers;
  for (const auto& [name, value] : extra)
    if (!HasHeader(own, name)) headers.emplace_back(name, value);
}

// A streamed answer: the head without a length, then the pieces as they
// come; the connection ends after it.
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(const Context& ctx, std::shared_ptr<ConnIo> io, std::function<void()> drop,
               const Headers& extra)
      : ctx_(ctx), io_(std::move(io)), drop_(std::move(drop)), extra_(extra) {}

  bool started() const { return started_; }

  Status Head(int status, const Headers& headers) override {
    if (started_) return Fail(Error("http: the answer's head went out already"));
    // Set ahead of the write, because serveStream reads it: after a head that went out in part, a
    // 500 would land in the middle of an answer.
    started_ = true;
    Headers all = headers;
    AddMissing(all, extra_);
    TRY(detail::CheckHeaders(all));
    if (status < 100 || status > 999) return Fail(Error("http: bad status"));
    http::response<http::empty_body> head{static_cast<http::status>(status), 11};
    detail::PutHeaders(all, head);
    // With no length in the head, the close of the connection is what tells the client that the
    // answer is over.
    head.keep_alive(false);
    http::response_serializer<http::empty_body> sr{head};
    OpResult w = detail::WriteSerialized(ctx_, *io_->s, sr, drop_, io_->send_watch.get());
    if (!w) return Fail(detail::OpError("http: write the answer's head", w, ctx_));
    return OkStatus();
  }

  Status Write(std::string_view piece) override {
    // A handler that writes without calling Head gets a 200 whose only headers are the extra ones.
    if (!started_) TRY(Head(200, {}));
    const asio::const_buffer b(piece.data(), piece.size());
    OpResult w = detail::WriteAll(ctx_, *io_->s, std::span<const asio::const_buffer>(&b, 1), drop_,
                                  io_->send_watch.get());
    if (!w) return Fail(detail::OpError("http: write the answer", w, ctx_));
    return OkStatus();
  }

 private:
  const Context& ctx_;
  const std::shared_ptr<ConnIo> io_;
  const std::function<void()> drop_;
  const Headers& extra_;
  bool started_ = false;
};

}  // namespace

void serveStream(const Context& ctx, const std::shared_ptr<ConnIo>& io, const std::function<void()>& drop,
                 ServerRequest req, const StreamHandler& handler, const Headers& extra) {
  io->header_watch->Stop();  // the connection ends after the stream
  auto [rctx, rcancel] = WithCancel(ctx);
  req.context = rctx;
  auto byte = std::make_shared<std::array<char, 1>>();
  // A one-byte read stays pending while the handler runs, and its completion, with data or an
  // error, cancels the request's context. The byte it takes is lost to any later request, one more
  // reason the connection cannot be kept. It may still be pending when this function returns, so
  // the callback shares ownership of both the connection and the byte.
  io->drv->Dispatch([io, byte, rcancel = rcancel] {
    if (!io->s) return;
    io->s->async_read_some(asio::buffer(*byte), [io, byte, rcancel](error_code, size_t) { rcancel(); });
  });
  // The writer gets the connection's `ctx`, not `rctx`: a client that only closed its sending side
  // ends the request's context, yet can still be sent the remaining pieces.
  StreamWriter w(ctx, io, drop, extra);
  try {
    handler(req, w);
  } catch (...) {
    // A handler's fault ends its own answer only.
  }
  rcancel();
  if (!w.started()) writeResponse(ctx, io, drop, textResponse(500, "Internal Server Error\n"), false);
}

namespace {

// Serves one request of a front handler; see Exchange.
class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(const Context& ctx, std::shared_ptr<ConnIo> io, ExchangeParser& p, ServerRequest req,
               const ServerOptions& options, std::function<void(std::function<void()>)> set_abort)
      : options_(options),
        ctx_(ctx),
        io_(std::move(io)),
        p_(p),
        req_(std::move(req)),
        ws_limit_(options.websocket_read_limit),
        set_abort_(std::move(set_abort)),
        drop_([io = io_] {
          if (io->s) io->s->Close();
        }) {}

  const ServerRequest& Request() const override { return req_; }
  bool answered() const { return answered_; }
  bool keep() const { return keep_; }

  void Respond(const ServerResponse& resp) override {
    if (answered_) return;
    answered_ = true;
    // A body nobody read would be taken for the next request.
    keep_ = writeResponse(ctx_, io_, drop_, resp, p_.get().keep_alive() && p_.is_done());
  }

  void Serve(const Router& router, size_t cap, const Headers& extra) override {
    if (answered_) return;
    // Upgrades are looked at before the body is read, since the websocket takes over the stream.
    // One with no websocket route goes on as an ordinary request.
    if (boost::beast::websocket::is_upgrade(p_.get())) {
      if (const WebSocketHandler* wsh = router.FindWebSocket(req_.path)) {
        upgrade(router, *wsh);
        return;
      }
    }
    ServerRequest req = req_;
    req.context = ctx_;
    // Asking for one byte beyond `cap` shows the handler an overlong body: with a cap of 10 and 25
    // bytes sent, it sees 11. The parser is then not done, so Respond does not keep the
    // connection. On failure the exchange counts as answered, because readBody has already sent
    // any refusal and a 500 must not follow it.
    if (!readBody(req.body, cap + 1)) {
      answered_ = true;
      return;
    }
    if (const StreamHandler* sh = router.FindStream(req)) {
      answered_ = true;
      keep_ = false;
      serveStream(ctx_, io_, drop_, std::move(req), *sh, extra);
      return;
    }
    ServerResponse resp;
    try {
      resp = router.Serve(req);
    } catch (...) {
      resp = textResponse(500, "Internal Server Error\n");
    }
    // Runs after the catch, so the extra headers also reach the router's 404 and 405 and the 500
    // above.
    AddMissing(resp.headers, extra);
    Respond(resp);
  }

  void Forward(ReverseProxy& proxy, Forwarding& f) override {
    if (answered_) return;
    answered_ = true;
    detail::ClientSide c = clientSide(&io_->pieces);
    keep_ = detail::Forward(c, req_, proxy.impl(), f);
  }

 private:
  // The client's side of the connection, as the proxy and the body reads
  // use it; `pieces` is the buffer of forwarded pieces, if any.
  detail::ClientSide clientSide(std::unique_ptr<detail::ForwardPieces>* pieces) {
    return {ctx_,
            *io_->s,
            io_->buf,
            p_,
            drop_,
            options_.body_timeout,
            options_.clock,
            pieces,
            io_->send_watch.get()};
  }

  // Reads up to `limit` bytes of the body; false when the connection failed.
  bool readBody(std::string& body, size_t limit) {
    if (p_.is_done()) return true;
    detail::ClientSide c = clientSide(nullptr);
    if (!detail::Continue(c)) return false;
    std::array<char, 16 << 10> chunk;
    while (!p_.is_done() && body.size() < limit) {
      // Reading advances the parser's pointer and shrinks its size, so both are set anew each
      // round. A body of 40000 bytes with a higher limit arrives as 16384, 16384 and 7232.
      p_.get().body().data = chunk.data();
      p_.get().body().size = std::min(chunk.size(), limit - body.size());
      const size_t asked = p_.get().body().size;
      ScopedContext piece(detail::BodyReadContext(c));
      OpResult r = Await(piece, io_->drv, drop_, [io = io_, this](OpHandler h) {
        http::async_read(*io->s, io->buf, p_, std::move(h));
      });
      if (const int refused = r ? 0 : detail::ReadRefusal(r.ec))
        writeResponse(ctx_, io_, drop_, refusalResponse(refused), false);
      // need_buffer only says that the chunk is full while the body goes on; any other error ends
      // the read.
      if (!r && r.ec != http::error::need_buffer) return false;
      // The size left in the parser is the unfilled part of the chunk: 16384 asked and 9152 left
      // means 7232 bytes arrived.
      body.append(chunk.data(), asked - p_.get().body().size);
    }
    return true;
  }

  void upgrade(const Router& router, const WebSocketHandler& wsh) {
    answered_ = true;
    keep_ = false;
    // Checked while the connection still holds its stream, which writing the refusal needs.
    const std::optional<ServerResponse> refusal = router.CheckUpgrade(req_);
    if (refusal) {
      writeResponse(ctx_, io_, drop_, *refusal, false);
      return;
    }
    http::request<http::string_body> msg;
    msg.base() = p_.get().base();
    io_->header_watch->Stop();
    std::optional<AnyStream> s;
    // Swapped out on the loop, where closeSoon looks at it. From here on closeSoon and `drop_`
    // find no stream and do nothing, and no HTTP answer can be written through `io_`; a failed
    // accept therefore just returns.
    io_->drv->Run([&] { s.swap(io_->s); });
    auto accepted = detail::AcceptWebSocket(ctx_, std::move(*s), msg, ws_limit_, options_.clock);
    if (!accepted) return;
    // Handed over before the handler runs, as the handler may hold the websocket for long and
    // closeSoon no longer reaches it.
    set_abort_(accepted->abort);
    try {
      wsh(req_, std::move(accepted->ws));
    } catch (...) {
      // A handler's fault ends its connection, not the server.
    }
  }

  const ServerOptions& options_;
  const Context& ctx_;
  const std::shared_ptr<ConnIo> io_;
  ExchangeParser& p_;
  const ServerRequest req_;
  const size_t ws_limit_;
  const std::function<void(std::function<void()>)> set_abort_;
  // Copies `io_` in its initializer, so it must stay declared after it: members are initialized in
  // the order of declaration.
  const std::function<void()> drop_;
  bool answered_ = false;
  bool keep_ = false;
};

}  // namespace

bool ServeExchange(const Context& ctx, const std::shared_ptr<ConnIo>& io, ExchangeParser& p,
                   ServerRequest req, const ServerOptions& options,
                   std::function<void(std::function<void()>)> set_abort, const ExchangeHandler& front) {
  ExchangeImpl ex(ctx, io, p, std::move(req), options, std::move(set_abort));
  try {
    front(ex);
  } catch (...) {
    // A handler's fault answers its own request only.
  }
  // Covers a handler that threw and one that returned without answering. One that threw after
  // answering keeps its answer, and `keep()` still holds what that answer decided.
  if (!ex.answered()) ex.Respond(textResponse(500, "Internal Server Error\n"));
  return ex.keep();
}

}  // namespace varnel::net::detail
