// The streaming reverse proxy. The client's worker thread does all the
// work of one request: it runs the client connection's loop and the
// upstream connection's loop in turn, so a piece read from one side is
// written to the other before the next is read. Only an upgraded
// connection, whose two directions are independent, takes a second thread.
// A request forwarded from an event loop takes the same steps as a
// coroutine there instead (loop_forward.cc).
#include "internal/net/reverse_proxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/net/beast_util.h"
#include "internal/net/forward.h"
#include "internal/net/forward_parts.h"
#include "internal/net/http_write.h"
#include "internal/net/server_conn.h"
#include "internal/net/stream.h"

namespace varnel::net {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using detail::AnyStream;
using detail::Await;
using detail::error_code;
using detail::kPiece;
using detail::OpError;
using detail::OpHandler;
using detail::OpResult;
using detail::UpConn;
using detail::WriteGathered;
using detail::WriteSerialized;

namespace {

// Closes a stream from any thread, on its own loop.
void closeOn(AnyStream& s) {
  s.driver()->Dispatch([&s] { s.Close(); });
}

}  // namespace

const Error kErrClosedUnanswered =
    Error::Sentinel("net: the upstream closed the connection before it answered");

ReverseProxy::ReverseProxy() : ReverseProxy(Options{}) {}
ReverseProxy::ReverseProxy(Options o) : impl_(std::make_unique<Impl>(o)) {}
ReverseProxy::~ReverseProxy() = default;

size_t ReverseProxy::Idle() const { return impl_->pool->Size(); }

size_t ReverseProxy::Dialled() const { return impl_->dialled.load(std::memory_order_relaxed); }

namespace detail {

namespace {

// Reads the next piece of a body into `to`: what the read brought, up to
// `n` bytes, without waiting for more; the number of bytes, or an error.
// 0 bytes with the parser not done is a read that met only framing.
template <typename Parser>
Result<size_t> readPiece(const Context& ctx, AnyStream& s, boost::beast::flat_buffer& buf, Parser& p,
                         char* to, size_t n, const Label& what, bool client = false) {
  p.get().body().data = to;
  p.get().body().size = n;
  OpResult r = Await(
      ctx, s.driver(), [&s] { s.Close(); },
      [&s, &buf, &p](OpHandler h) { http::async_read_some(s, buf, p, std::move(h)); });
  if (!r && r.ec != http::error::need_buffer) {
    Error err = OpError(what.str(), r, ctx);
    return Fail(client ? ClientReadError(std::move(err), r.ec) : std::move(err));
  }
  const size_t got = n - p.get().body().size;
  if (p.is_done() || got == n) return got;
  size_t more = 0;
  if (error_code ec = parseHeld(buf, p, to + got, n - got, more)) {
    Error err(what.str() + ": " + ec.message());
    return Fail(client ? ClientReadError(std::move(err), ec) : std::move(err));
  }
  return got + more;
}

// `watch` bounds the writes to a client (WriteAll).
Status writeRaw(const Context& ctx, AnyStream& s, const char* data, size_t n, WaitWatch* watch = nullptr) {
  if (n == 0) return OkStatus();
  const asio::const_buffer b(data, n);
  OpResult r = WriteAll(
      ctx, s, std::span<const asio::const_buffer>(&b, 1), [&s] { s.Close(); }, watch);
  if (!r) return Fail(OpError("proxy: write", r, ctx));
  return OkStatus();
}

// Copies bytes from one side to the other until either ends; `watch`
// bounds the writes to `to` when it is the client.
void pump(const Context& ctx, AnyStream& from, AnyStream& to, WaitWatch* watch) {
  std::vector<char> buf(kPiece);
  for (;;) {
    OpResult r = Await(
        ctx, from.driver(), [&from] { from.Close(); },
        [&from, &buf](OpHandler h) {
          from.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(h));
        });
    if (!r || r.bytes == 0) return;
    if (!writeRaw(ctx, to, buf.data(), r.bytes, watch)) return;
  }
}

// The bytes a buffer holds, taken out of it.
std::string drain(boost::beast::flat_buffer& b) {
  std::string out(static_cast<const char*>(b.data().data()), b.size());
  b.consume(b.size());
  return out;
}

// After the upstream switched protocols: passes bytes both ways until
// either side ends, then ends both.
void splice(ClientSide& c, UpConn& up) {
  const std::string to_client = drain(up.buf);
  const std::string to_up = drain(c.buf);
  if (!writeRaw(c.ctx, c.s, to_client.data(), to_client.size(), c.send) ||
      !writeRaw(c.ctx, up.s, to_up.data(), to_up.size()))
    return;
  auto endBoth = [&] {
    closeOn(c.s);
    closeOn(up.s);
  };
  std::thread back;
  try {
    back = std::thread([&] {
      pump(c.ctx, up.s, c.s, c.send);
      endBoth();
    });
  } catch (const std::system_error&) {
    return;  // no thread for the second direction: this connection ends
  }
  pump(c.ctx, c.s, up.s, nullptr);
  endBoth();
  back.join();
}

// Watches the client's socket while its request waits on the upstream
// (see kReadAhead): the client's end, or an error of its socket, ends the
// exchange's context, which aborts what waits on the upstream. The waits
// and their handler run inside the client's connection, which nothing
// else drives meanwhile; it stops before anything else reads the socket.
class ClientWatch {
 public:
  ClientWatch(ClientSide& c, CancelFunc cancel) : c_(c), cancel_(std::move(cancel)) {}
  ~ClientWatch() { Stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  void Start() {
    if (st_) return;
    st_ = std::make_shared<State>(&c_.s, &c_.buf, cancel_);
    c_.s.driver()->Dispatch([st = st_] { wait(st); });
  }
  // Returns once the handler is done with the stream.
  void Stop() {
    if (!st_ || stopped_) return;
    stopped_ = true;
    c_.s.driver()->Run([st = st_] {
      if (!st->on) return;
      st->on = false;
      st->s->CancelWaitRead();
    });
  }
  // Whether the client hung up while watched.
  bool Gone() const { return st_ && st_->gone.load(std::memory_order_acquire); }

 private:
  // What the wait's handler, which may run after the watch has stopped,
  // looks at; the stream and buffer only while `on`.
  struct State {
    State(AnyStream* stream, boost::beast::flat_buffer* b, CancelFunc c)
        : s(stream), buf(b), cancel(std::move(c)) {}
    AnyStream* s;
    boost::beast::flat_buffer* buf;
    const CancelFunc cancel;
    bool on = true;
    size_t ahead = 0;
    std::atomic<bool> gone{false};
  };

  static void wait(const std::shared_ptr<State>& st) {
    // The wait's end runs inside the connection, whose driver it holds:
    // a wait cancelled as the request ends may end after the connection.
    st->s->AsyncWaitRead([st, keep = st->s->driver()](error_code ec) {
      if (ec || !st->on) return;
      const ClientHeard heard =
          readAhead(*st->buf, st->ahead, [s = st->s](asio::mutable_buffer b) { return s->ReadNow(b); });
      if (heard == ClientHeard::kNothing) return wait(st);
      st->on = false;
      if (heard != ClientHeard::kGone) return;
      st->gone.store(true, std::memory_order_release);
      st->cancel();
    });
  }

  ClientSide& c_;
  const CancelFunc cancel_;
  std::shared_ptr<State> st_;
  bool stopped_ = false;
};

// Sends the request's head and body on `up` and reads the answer's head
// with the first piece of its body, which lands in the answer's piece
// (`first` bytes of it); `t` tells how far it went when it fails.
Status exchangeOnce(ClientSide& c, ForwardPieces& pieces, UpConn& up, RequestOut& out,
                    std::unique_ptr<UpParser>& p, bool head_only, Tried& t, size_t& first, ClientWatch& watch,
                    const Label& what) {
  out.Restart();
  auto send = [&](const char* data, size_t n, bool more) {
    Status st = out.Write(c.ctx, up.s, data, n, more, Label(what, ": send"));
    t.sent = out.Sent();
    if (!st) t.ended = EndedByPeer(out.Failed());
    return st;
  };
  std::array<char, kPiece>* piece = &pieces.request;
  if (c.p.is_done()) {
    TRY(send(nullptr, 0, false));
  } else {
    if (!Continue(c)) return Failf("{}: the client went away", what.str());
    bool opening = true;  // the head has not gone out yet
    while (!c.p.is_done()) {
      // A client that declared a body and stopped sending it would hold
      // the connection (and the upstream's) for ever.
      ScopedContext body(BodyReadContext(c));
      size_t n = TRY(
          readPiece(body, c.s, c.buf, c.p, piece->data(), piece->size(), "proxy: read the request", true));
      t.body_read = true;
      if (n == 0 && !c.p.is_done() && !opening) continue;
      TRY(send(piece->data(), n, true));
      opening = false;
    }
    TRY(send(nullptr, 0, false));
  }
  // The whole request is out: nothing reads the client's socket until
  // the answer has gone back.
  watch.Start();
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterim) return Failf("{}: more than {} interim answers", what.str(), kMaxInterim);
    p = newParser(head_only);
    UpParser& parser = *p;
    OpResult r = Await(
        c.ctx, up.s.driver(), [&up] { up.s.Close(); },
        [&up, &parser](OpHandler h) { http::async_read_header(up.s, up.buf, parser, std::move(h)); });
    if (!r) {
      t.answered = interim > 0 || parser.got_some() || up.buf.size() > 0;
      t.ended = EndedByPeer(r.ec);
      return Fail(OpError(Label(what, ": read the answer").str(), r, c.ctx));
    }
    const int status = static_cast<int>(parser.get().result_int());
    // Interim answers other than a switch of protocols are not passed on.
    if (status >= 100 && status < 200 && status != 101) continue;
    // What came with the head goes out with it; the head does not wait
    // for more.
    if (error_code ec = parseHeld(up.buf, parser, pieces.answer.data(), pieces.answer.size(), first))
      return Failf("{}: {}", Label(what, ": read the answer").str(), ec.message());
    return OkStatus();
  }
}

}  // namespace

bool Continue(ClientSide& c) {
  auto& msg = c.p.get();
  auto it = msg.find(http::field::expect);
  if (it == msg.end() || !HeaderNameEqual(TrimSpace(it->value()), "100-continue")) return true;
  msg.erase(http::field::expect);
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  return static_cast<bool>(writeRaw(c.ctx, c.s, kContinue.data(), kContinue.size(), c.send));
}

bool Forward(ClientSide& client, const ServerRequest& head, ReverseProxy::Impl& proxy, Forwarding& f) {
  // The exchange's own context, which ends when the client hangs up while
  // its request waits on the upstream.
  auto made = WithCancel(client.ctx);
  CancelFunc cancel = made.second;
  ScopedContext xctx(std::move(made));
  ClientSide c{xctx,         client.s,      client.buf, client.p, client.drop, client.body_timeout,
               client.clock, client.pieces, client.send};
  // The owner's end cuts the exchange as a hang-up would.
  const Context until = f.Until();
  StopFunc unwatch = until.CanEnd() ? until.AfterFunc(cancel) : StopFunc();
  struct Unwatch {
    StopFunc& stop;
    ~Unwatch() {
      if (stop) (void)stop();
    }
  } unwatched{unwatch};
  ClientWatch watch(c, std::move(cancel));
  auto& in = c.p.get();
  const std::string upgrade_to = hasToken(HeaderValue(head.headers, "Connection"), "upgrade")
                                     ? HeaderValue(head.headers, "Upgrade")
                                     : "";
  OutRequest out{.method = head.method, .target = head.target, .headers = withoutHopByHop(head.headers)};
  // The upstream's host goes in the Host field unless the hook names one.
  std::erase_if(out.headers, [](const auto& kv) {
    return HeaderNameEqual(kv.first, "Expect") || HeaderNameEqual(kv.first, "Host");
  });
  f.Rewrite(out);

  // A whole answer after which the connection ends.
  auto answerAndEnd = [&](const ServerResponse& a) {
    http::response<http::buffer_body> res{static_cast<http::status>(a.status), 11};
    if (!CheckHeaders(a.headers)) return false;
    PutHeaders(a.headers, res);
    res.content_length(a.body.size());
    res.keep_alive(false);
    http::response_serializer<http::buffer_body> sr{res};
    (void)writePiece(c.ctx, c.s, res, sr, a.body.data(), a.body.size(), false, "proxy: answer",
                     c.send);  // it ends anyway
    return false;
  };
  auto fail = [&](const Error& err) {
    // The client's own fault, not the upstream's: its answer is the
    // refusal.
    if (const int refusal = ClientFault(err)) {
      f.Refused(err, refusal);
      return answerAndEnd(refusalResponse(refusal));
    }
    const bool gone = watch.Gone() || c.s.PeekNow() == AnyStream::Peek::kClosed;
    std::optional<ServerResponse> answer = f.Unreachable(err, gone);
    if (!answer || gone) return false;
    return answerAndEnd(*answer);
  };

  auto upstream = proxy.endpoint(out.upstream);
  if (!upstream) return fail(upstream.error());
  const detail::Endpoint* ep = &(*upstream)->ep;
  const Label what(out.method, ep->shown);
  if (Status ok = CheckHeaders(out.headers); !ok) return fail(ok.error());

  RequestOut msg;
  requestHead(msg, out, *ep, c.p.chunked(), parsedLength(c.p), upgrade_to);
  const bool head_only = out.method == "HEAD";

  const std::string& key = (*upstream)->key;
  std::unique_ptr<ForwardPieces> own;
  std::unique_ptr<ForwardPieces>& held_pieces = c.pieces != nullptr ? *c.pieces : own;
  if (!held_pieces) held_pieces = std::make_unique_for_overwrite<ForwardPieces>();
  ForwardPieces& pieces = *held_pieces;

  std::unique_ptr<UpConn> up = proxy.take(key);
  std::unique_ptr<UpParser> p;
  size_t first = 0;  // bytes of the answer's body in pieces.answer
  // A connection whose exchange was cut (the context ended) is not kept.
  auto keepUp = [&] {
    if (!c.ctx.Done()) proxy.put(key, std::move(up));
  };
  for (int attempt = 0;; ++attempt) {
    Tried t{.reused = up != nullptr};
    if (!up) {
      auto dialled = proxy.dial(c.ctx, *ep);
      if (!dialled) return fail(Wrap(dialled.error(), what.str()));
      up = std::move(*dialled);
    }
    Status sent = exchangeOnce(c, pieces, *up, msg, p, head_only, t, first, watch, what);
    if (sent) break;
    up.reset();
    // A kept connection the upstream ended as the request went out fails
    // at once: the request goes again on a new one only when the upstream
    // cannot have acted on it.
    std::optional<Error> err = afterFailed(t, out.method, attempt, c.ctx.Done(), std::move(sent.error()));
    if (!err) continue;
    return fail(*err);
  }

  const int status = static_cast<int>(p->get().result_int());
  InAnswer answer{.status = status, .headers = withoutHopByHop(p->get().base())};
  if (Status ok = f.Modify(answer); !ok) return fail(ok.error());

  if (status == 101) {
    if (upgrade_to.empty()) return fail(Error(Label(what, ": switched protocols unasked").str()));
    http::response<http::buffer_body> res{http::status::switching_protocols, 11};
    if (!CheckHeaders(answer.headers)) return fail(Error(Label(what, ": bad answer fields").str()));
    PutHeaders(answer.headers, res);
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::upgrade, p->get()[http::field::upgrade]);
    http::response_serializer<http::buffer_body> sr{res};
    if (!writePiece(c.ctx, c.s, res, sr, nullptr, 0, false, "proxy: answer", c.send)) return false;
    watch.Stop();  // the splice reads the client's socket
    splice(c, *up);
    return false;
  }

  const bool no_body = head_only || status < 200 || status == 204 || status == 304;
  const bool keep = in.keep_alive() && c.p.is_done();
  AnswerOut res;
  const Label kAnswer("proxy: answer");

  std::array<char, kPiece>& buffer = pieces.answer;
  std::string held;
  if (answer.hold > 0 && !no_body) {
    held.append(buffer.data(), first);
    first = 0;
    while (!p->is_done() && held.size() <= answer.hold) {
      const size_t room = std::min(kPiece, answer.hold + 1 - held.size());
      auto n = readPiece(c.ctx, up->s, up->buf, *p, buffer.data(), room, Label(what, ": read the answer"));
      if (!n) return fail(n.error());
      held.append(buffer.data(), *n);
    }
    if (p->is_done() && held.size() <= answer.hold) {
      std::string body = f.ModifyBody(answer, std::move(held));
      std::erase_if(answer.headers,
                    [](const auto& kv) { return HeaderNameEqual(kv.first, "Content-Length"); });
      if (!answerHead(res, answer.status, keep, answer.headers, Framing::kLength, body.size()))
        return fail(Error(Label(what, ": bad answer fields").str()));
      if (!res.Write(c.ctx, c.s, body.data(), body.size(), false, kAnswer, c.send)) return false;
      if (p->keep_alive()) keepUp();
      return keep;
    }
  }

  // The upstream's chunks or its end of stream become chunks here, so the
  // client's connection can go on.
  const std::optional<std::uint64_t> length = parsedLength(*p);
  const Framing framing = no_body ? Framing::kNoBody : length ? Framing::kLength : Framing::kChunked;
  if (!answerHead(res, answer.status, keep, answer.headers, framing, length))
    return fail(Error(Label(what, ": bad answer fields").str()));
  if (no_body) {
    if (!res.Write(c.ctx, c.s, nullptr, 0, false, kAnswer, c.send)) return false;
    if (p->keep_alive() && p->is_done()) keepUp();
    return keep;
  }
  // What was held goes first, then the rest as it comes. The first piece
  // carries the head.
  if (!held.empty()) {
    if (!res.Write(c.ctx, c.s, held.data(), held.size(), true, kAnswer, c.send)) return false;
    held = std::string();
  } else {
    if (!res.Write(c.ctx, c.s, buffer.data(), first, !p->is_done(), kAnswer, c.send)) return false;
    if (p->is_done()) {
      if (p->keep_alive()) keepUp();
      return keep && res.done();
    }
  }
  while (!p->is_done()) {
    auto n =
        readPiece(c.ctx, up->s, up->buf, *p, buffer.data(), buffer.size(), Label(what, ": read the answer"));
    if (!n) return false;  // the head is out: the client sees the body end early
    if (*n == 0) continue;
    if (!res.Write(c.ctx, c.s, buffer.data(), *n, true, kAnswer, c.send)) return false;
  }
  if (!res.Write(c.ctx, c.s, nullptr, 0, false, kAnswer, c.send)) return false;
  if (p->keep_alive()) keepUp();
  return keep;
}

}  // namespace detail

}  // namespace varnel::net
