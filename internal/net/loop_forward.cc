// The reverse proxy on a connection's event loop: the same steps as the
// worker's Forward (reverse_proxy.cc), each a wait of the coroutine rather
// than of a thread, with the upstream connections kept by the loop itself,
// so a request costs no hop between threads and no lock. Upgrades never
// come here (the loop hands them to a worker), nor TLS upstreams.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "internal/net/connect_each.h"
#include "internal/net/forward_parts.h"
#include "internal/net/loop_server.h"
#include "internal/net/server_conn.h"

namespace varnel::net::detail {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The loop's parsed upstreams, as many as the proxy's own cache holds.
constexpr size_t kLoopUpstreams = 16;

// The room of a request's heads and held body is kept for the connection's
// next request up to this size.
constexpr size_t kKeptRoom = 64 << 10;

void keepRoom(std::string& to, std::string from) {
  if (from.capacity() <= kKeptRoom) to = std::move(from);
}

// The upstream `address` names, from the loop's copies; parsed by the
// proxy the first time.
Result<std::shared_ptr<const ParsedUpstream>> loopEndpoint(Loop& l, ReverseProxy::Impl& proxy,
                                                           const std::string& address) {
  const LoopKey at{&proxy, address};
  if (auto it = l.upstreams.find(at); it != l.upstreams.end()) return it->second;
  std::shared_ptr<const ParsedUpstream> parsed = TRY(proxy.endpoint(address));
  auto mine = std::make_shared<const ParsedUpstream>(*parsed);
  if (l.upstreams.size() >= kLoopUpstreams) l.upstreams.clear();
  l.upstreams.try_emplace({&proxy, address}, mine);
  return mine;
}

// Sends the next piece of a message (the head with the first).
template <bool isRequest>
asio::awaitable<error_code> send(LoopConn& c, tcp::socket& s, Outgoing<isRequest>& out, const char* data,
                                 size_t n, bool more) {
  // The connection's, not the coroutine's: a frame that large would come
  // from malloc at every piece.
  Gathered& g = c.gathered.emplace();
  out.Next(g, c.chunk_size, data, n, more);
  if (g.empty()) co_return error_code{};
  const auto& b = g.Buffers();
  const std::span<const asio::const_buffer> buffers(b.data(), g.size());
  if (&s == &c.s) co_return co_await LoopSend(c, buffers);
  auto [ec, w] = co_await asio::async_write(s, buffers, kTuple);
  out.Wrote(w, ec);
  co_return ec;
}

// An error of a step, named as the worker's are.
Error stepError(const Label& what, const error_code& ec, const LoopConn& c) {
  if (c.closed) return Error(what.str() + ": the server is shutting down");
  return Error(what.str() + ": " + ec.message());
}

// Reads the next piece of a body into `to`: what the read brought, up to
// `n` bytes, without waiting for more; the bytes read, or an error. 0 with
// the parser not done is a read that met only framing.
template <typename Parser>
asio::awaitable<Result<size_t>> readPiece(LoopConn& c, tcp::socket& s, boost::beast::flat_buffer& buf,
                                          Parser& p, char* to, size_t n, const Label& what) {
  p.get().body().data = to;
  p.get().body().size = n;
  auto [ec, got] = co_await http::async_read_some(s, buf, p, kTuple);
  if (ec && ec != http::error::need_buffer) {
    Error err = stepError(what, ec, c);
    co_return Fail(&s == &c.s ? ClientReadError(std::move(err), ec) : std::move(err));
  }
  const size_t read = n - p.get().body().size;
  if (p.is_done() || read == n) co_return read;
  size_t more = 0;
  if (error_code held = parseHeld(buf, p, to + read, n - read, more)) {
    Error err(what.str() + ": " + held.message());
    co_return Fail(&s == &c.s ? ClientReadError(std::move(err), held) : std::move(err));
  }
  co_return read + more;
}

// Reads a piece of the client's body, which must come within the body
// time-out.
asio::awaitable<Result<size_t>> readClientPiece(LoopConn& c, ExchangeParser& p, char* to, size_t n,
                                                const Label& what) {
  LoopConn* raw = &c;
  c.body_watch.Arm(c.weak_from_this(), c.body_timeout, [raw] { raw->CloseAll(); });
  Result<size_t> got = co_await readPiece(c, c.s, c.buf, p, to, n, what);
  c.body_watch.Disarm();
  if (c.body_watch.Expired()) co_return Failf("{}: no byte of the body came in time", what.str());
  co_return got;
}

// "Expect: 100-continue": tells the client to go on with its body.
asio::awaitable<bool> sendContinue(LoopConn& c, ExchangeParser& p) {
  auto& msg = p.get();
  auto it = msg.find(http::field::expect);
  if (it == msg.end() || !HeaderNameEqual(TrimSpace(it->value()), "100-continue")) co_return true;
  msg.erase(http::field::expect);
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  const asio::const_buffer b = asio::buffer(kContinue);
  co_return !co_await LoopSend(c, std::span<const asio::const_buffer>(&b, 1));
}

// Looks up host and port on the loop. Asio starts a loop's lookup thread
// with its first lookup and throws from the lookup's start when no thread
// can be had (a process limit of the user's that another program used up):
// the lookup fails with that refusal instead, as a dial error, and the
// next one tries again.
template <typename Token>
auto resolveOnLoop(tcp::resolver& r, const std::string& host, const std::string& port, Token&& token) {
  using Found = tcp::resolver::results_type;
  return asio::async_initiate<Token, void(error_code, Found)>(
      [&r](auto handler, const std::string& name, const std::string& service) {
        using Handler = decltype(handler);
        // Held apart from the lookup, so a start that throws leaves it here.
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto complete = [held](error_code ec, Found found) {
          Handler h = std::move(**held);
          held->reset();
          std::move(h)(ec, std::move(found));
        };
        const error_code refused = Acquire([&] { r.async_resolve(name, service, complete); });
        if (refused)
          asio::post(r.get_executor(), [complete, refused]() mutable { complete(refused, Found()); });
      },
      token, host, port);
}

// Watches the client's socket while its request waits on the upstream
// (see kReadAhead): the client's end, or an error of its socket, ends the
// connection with the upstream in use (CloseAll). On the loop, one per
// forwarded request; it stops before anything else reads the socket. The
// wait is a peek of one byte, which the loop, already watching the socket
// for reads, mostly queues without a system call (a wait for readiness
// would register the socket again each time).
class ClientWatch {
 public:
  explicit ClientWatch(LoopConn& c) : c_(c) {}
  ~ClientWatch() { Stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  void Start() {
    if (st_) return;
    st_ = std::make_shared<State>(State{.c = &c_});
    wait(st_);
  }
  void Stop() {
    if (!st_ || !st_->on) return;
    st_->on = false;
    error_code ig;
    c_.s.cancel(ig);
  }

 private:
  // What the wait's handler, which may run after the watch has stopped,
  // looks at; the connection only while `on`.
  struct State {
    LoopConn* c;
    bool on = true;
    size_t ahead = 0;
    char peeked = 0;
  };

  static void wait(const std::shared_ptr<State>& st) {
    st->c->s.async_receive(asio::buffer(&st->peeked, 1), tcp::socket::message_peek,
                           [st](error_code ec, size_t) { look(st, ec); });
  }

  // A byte came, or the client's end, or an error of its socket.
  static void look(const std::shared_ptr<State>& st, error_code ec) {
    if (!st->on || ec == asio::error::operation_aborted) return;
    LoopConn& c = *st->c;
    ClientHeard heard = ClientHeard::kGone;
    if (!ec) {
      const int fd = c.s.native_handle();
      heard = readAhead(c.buf, st->ahead, [fd](asio::mutable_buffer b) {
        return ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
      });
    }
    if (heard == ClientHeard::kNothing) return wait(st);
    st->on = false;
    if (heard == ClientHeard::kGone) c.CloseAll();
  }

  LoopConn& c_;
  std::shared_ptr<State> st_;
};

// Connects to the upstream within the dial time-out.
asio::awaitable<Result<std::unique_ptr<LoopUp>>> dial(LoopConn& c, ReverseProxy::Impl& proxy,
                                                      const Endpoint& ep, const Label& what) {
  auto up = std::make_unique<LoopUp>(tcp::socket(c.loop.ioc));
  tcp::resolver resolver(c.loop.ioc);
  tcp::socket* sock = &up->s;
  tcp::resolver* res = &resolver;
  bool timed_out = false;
  LoopWatch& watch = c.up_watch;
  watch.Arm(c.weak_from_this(), proxy.o.dial_timeout, [sock, res, &timed_out] {
    timed_out = true;
    res->cancel();
    error_code ig;
    sock->close(ig);
  });
  c.up = sock;
  auto [rec, found] = co_await resolveOnLoop(resolver, ep.host, ep.port, kTuple);
  error_code ec = timed_out || c.closed ? rec : LookupFailure(rec);
  if (!ec && !timed_out && !c.closed) std::tie(ec) = co_await AsyncConnectEach(*sock, found, kTuple);
  watch.Disarm();
  c.up = nullptr;
  if (timed_out) co_return Failf("{}: dial: timed out", what.str());
  if (c.closed) co_return Fail(stepError(what, ec, c));
  if (ec) co_return Fail(CodeError(Label(what, ": dial").str(), ec));
  sock->set_option(tcp::no_delay(true), ec);
  up->buf.reserve(16 << 10);
  proxy.dialled.fetch_add(1, std::memory_order_relaxed);
  co_return up;
}

// Sends the request's head and body on `up` and reads the answer's head
// with the first piece of its body (`first` bytes of pieces.answer); `t`
// tells how far it went when it fails.
asio::awaitable<Status> exchangeOnce(LoopConn& c, ExchangeParser& cp, ForwardPieces& pieces, LoopUp& up,
                                     RequestOut& out, std::optional<UpParser>& p, bool head_only, Tried& t,
                                     size_t& first, ClientWatch& watch, const Label& what) {
  out.Restart();
  const Label sending(what, ": send");
  // Notes how far a send to the upstream went; its error, if any.
  auto failedSend = [&](error_code ec) {
    t.sent = out.Sent();
    t.ended = ec && EndedByPeer(ec);
    return ec;
  };
  if (cp.is_done()) {
    if (error_code ec = failedSend(co_await send(c, up.s, out, nullptr, 0, false)))
      co_return Fail(stepError(sending, ec, c));
  } else {
    if (!co_await sendContinue(c, cp)) co_return Failf("{}: the client went away", what.str());
    bool opening = true;  // the head has not gone out yet
    while (!cp.is_done()) {
      Result<size_t> n = co_await readClientPiece(c, cp, pieces.request.data(), pieces.request.size(),
                                                  "proxy: read the request");
      if (!n) co_return Fail(n.error());
      t.body_read = true;
      if (*n == 0 && !cp.is_done() && !opening) continue;
      if (error_code ec = failedSend(co_await send(c, up.s, out, pieces.request.data(), *n, true)))
        co_return Fail(stepError(sending, ec, c));
      opening = false;
    }
    if (error_code ec = failedSend(co_await send(c, up.s, out, nullptr, 0, false)))
      co_return Fail(stepError(sending, ec, c));
  }
  // The whole request is out: nothing reads the client's socket until
  // the answer has gone back.
  watch.Start();
  const Label reading(what, ": read the answer");
  for (int interim = 0;; ++interim) {
    if (interim > kMaxInterim) co_return Failf("{}: more than {} interim answers", what.str(), kMaxInterim);
    UpParser& parser = p.emplace();
    limitParser(parser, head_only);
    auto [ec, n] = co_await http::async_read_header(up.s, up.buf, parser, kTuple);
    if (ec) {
      t.answered = interim > 0 || parser.got_some() || up.buf.size() > 0;
      t.ended = EndedByPeer(ec);
      co_return Fail(stepError(reading, ec, c));
    }
    const int status = static_cast<int>(parser.get().result_int());
    // Interim answers are not passed on.
    if (status >= 100 && status < 200 && status != 101) continue;
    // What came with the head goes out with it; the head does not wait
    // for more.
    if (error_code held = parseHeld(up.buf, parser, pieces.answer.data(), pieces.answer.size(), first))
      co_return Failf("{}: {}", reading.str(), held.message());
    co_return OkStatus();
  }
}

// No answer could be had: the Forwarding's answer goes to the client, and
// the connection ends.
asio::awaitable<bool> fail(LoopConn& c, Forwarding& f, const Error& err) {
  if (const int refusal = ClientFault(err)) {
    // The client's own fault, not the upstream's: its answer is the
    // refusal.
    f.Refused(err, refusal);
    if (!c.closed) (void)co_await LoopRespond(c, refusalResponse(refusal), false);
    co_return false;
  }
  const bool gone = c.ClientGone();
  std::optional<ServerResponse> answer = f.Unreachable(err, gone);
  if (auto work = f.TakeBlocking()) co_await c.server.OffLoop(std::move(work));
  if (!answer || gone || c.closed || !CheckHeaders(answer->headers)) co_return false;
  (void)co_await LoopRespond(c, *answer, false);  // it ends anyway
  co_return false;
}

}  // namespace

asio::awaitable<bool> LoopForward(LoopConn& c, ExchangeParser& cp, const ServerRequest& head,
                                  ReverseProxy::Impl& proxy, Forwarding& f) {
  auto& in = cp.get();
  OutRequest out{.method = head.method, .target = head.target, .headers = withoutHopByHop(head.headers)};
  std::erase_if(out.headers, [](const auto& kv) {
    return HeaderNameEqual(kv.first, "Expect") || HeaderNameEqual(kv.first, "Host");
  });
  f.Rewrite(out);
  if (auto work = f.TakeBlocking()) co_await c.server.OffLoop(std::move(work));

  auto upstream = loopEndpoint(c.loop, proxy, out.upstream);
  if (!upstream) co_return co_await fail(c, f, upstream.error());
  const Endpoint& ep = (*upstream)->ep;
  const Label what(out.method, ep.shown);
  if (ep.tls) co_return co_await fail(c, f, Error(Label(what, ": not a plain HTTP upstream").str()));
  if (Status ok = CheckHeaders(out.headers); !ok) co_return co_await fail(c, f, ok.error());

  // The heads and a held body are written where the connection's last
  // ones were, and a request needs no new room for them.
  RequestOut msg(std::move(c.heads[0]));
  AnswerOut res(std::move(c.heads[1]));
  std::string held = std::move(c.held);
  held.clear();
  struct GiveBack {
    LoopConn& c;
    RequestOut& msg;
    AnswerOut& res;
    std::string& held;
    ~GiveBack() {
      keepRoom(c.heads[0], msg.TakeStorage());
      keepRoom(c.heads[1], res.TakeStorage());
      keepRoom(c.held, std::move(held));
    }
  } give_back{c, msg, res, held};
  requestHead(msg, out, ep, cp.chunked(), parsedLength(cp), "");
  if (!msg.Flatten()) co_return co_await fail(c, f, Error(Label(what, ": bad request fields").str()));
  const bool head_only = out.method == "HEAD";

  const LoopKey key{&proxy, (*upstream)->key};
  if (!c.pieces) c.pieces = std::make_unique_for_overwrite<ForwardPieces>();
  ForwardPieces& pieces = *c.pieces;

  std::unique_ptr<LoopUp> up = c.loop.Take(key, proxy.o.idle_time);
  std::optional<UpParser> p;
  size_t first = 0;  // bytes of the answer's body in pieces.answer
  // The upstream in use ends with the client's connection (CloseAll).
  struct InUse {
    LoopConn& c;
    ~InUse() { c.up = nullptr; }
  } in_use{c};
  ClientWatch watch(c);
  // A connection whose exchange was cut (CloseAll closed it) is not kept.
  auto keepUp = [&] {
    if (!c.closed) c.loop.Put(key, std::move(up), proxy.o.max_idle, proxy.o.idle_time);
  };
  for (int attempt = 0;; ++attempt) {
    Tried t{.reused = up != nullptr};
    if (!up) {
      auto dialled = co_await dial(c, proxy, ep, what);
      if (!dialled) co_return co_await fail(c, f, dialled.error());
      up = std::move(*dialled);
    }
    c.up = &up->s;
    Status sent = co_await exchangeOnce(c, cp, pieces, *up, msg, p, head_only, t, first, watch, what);
    if (sent) break;
    c.up = nullptr;
    up.reset();
    // As on a worker (Forward): the request goes again on a new connection
    // only when the upstream cannot have acted on it.
    std::optional<Error> err = afterFailed(t, out.method, attempt, c.closed, std::move(sent.error()));
    if (!err) continue;
    co_return co_await fail(c, f, *err);
  }

  const int status = static_cast<int>(p->get().result_int());
  InAnswer answer{.status = status, .headers = withoutHopByHop(p->get().base())};
  Status modified = f.Modify(answer);
  if (auto work = f.TakeBlocking()) co_await c.server.OffLoop(std::move(work));
  if (!modified) co_return co_await fail(c, f, modified.error());
  if (status == 101) co_return co_await fail(c, f, Error(Label(what, ": switched protocols unasked").str()));

  const bool no_body = head_only || status < 200 || status == 204 || status == 304;
  const bool keep = in.keep_alive() && cp.is_done();
  const Label answer_what(what, ": read the answer");

  std::array<char, kPiece>& buffer = pieces.answer;
  if (answer.hold > 0 && !no_body) {
    held.append(buffer.data(), first);
    first = 0;
    while (!p->is_done() && held.size() <= answer.hold) {
      const size_t room = std::min(kPiece, answer.hold + 1 - held.size());
      auto n = co_await readPiece(c, up->s, up->buf, *p, buffer.data(), room, answer_what);
      if (!n) co_return co_await fail(c, f, n.error());
      held.append(buffer.data(), *n);
    }
    if (p->is_done() && held.size() <= answer.hold) {
      std::string body = f.ModifyBody(answer, std::move(held));
      if (auto work = f.TakeBlocking()) co_await c.server.OffLoop(std::move(work));
      std::erase_if(answer.headers,
                    [](const auto& kv) { return HeaderNameEqual(kv.first, "Content-Length"); });
      if (!answerHead(res, answer.status, keep, answer.headers, Framing::kLength, body.size()) ||
          !res.Flatten())
        co_return co_await fail(c, f, Error(Label(what, ": bad answer fields").str()));
      if (co_await send(c, c.s, res, body.data(), body.size(), false)) co_return false;
      held = std::move(body);
      if (p->keep_alive()) keepUp();
      co_return keep;
    }
  }

  // The upstream's chunks or its end of stream become chunks here, so the
  // client's connection can go on.
  const std::optional<std::uint64_t> length = parsedLength(*p);
  const Framing framing = no_body ? Framing::kNoBody : length ? Framing::kLength : Framing::kChunked;
  if (!answerHead(res, answer.status, keep, answer.headers, framing, length) || !res.Flatten())
    co_return co_await fail(c, f, Error(Label(what, ": bad answer fields").str()));
  if (no_body) {
    if (co_await send(c, c.s, res, nullptr, 0, false)) co_return false;
    if (p->keep_alive() && p->is_done()) keepUp();
    co_return keep;
  }
  // What was held goes first, then the rest as it comes. The first piece
  // carries the head.
  if (!held.empty()) {
    if (co_await send(c, c.s, res, held.data(), held.size(), true)) co_return false;
    held = std::string();
  } else {
    if (co_await send(c, c.s, res, buffer.data(), first, !p->is_done())) co_return false;
    if (p->is_done()) {
      if (p->keep_alive()) keepUp();
      co_return keep&& res.done();
    }
  }
  while (!p->is_done()) {
    auto n = co_await readPiece(c, up->s, up->buf, *p, buffer.data(), buffer.size(), answer_what);
    if (!n) co_return false;  // the head is out: the client sees the body end early
    if (*n == 0) continue;
    if (co_await send(c, c.s, res, buffer.data(), *n, true)) co_return false;
  }
  if (co_await send(c, c.s, res, nullptr, 0, false)) co_return false;
  if (p->keep_alive()) keepUp();
  co_return keep;
}

}  // namespace varnel::net::detail
