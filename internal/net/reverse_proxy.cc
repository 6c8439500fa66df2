// The streaming reverse proxy. The client's worker thread does all the
// work of one request: it runs the client connection's loop and the
// upstream connection's loop in turn, so a piece read from one side is
// written to the other before the next is read. Only an upgraded
// connection, whose two directions are independent, takes a second thread.
#include "internal/net/reverse_proxy.h"

#include <algorithm>
#include <array>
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
#include "internal/net/http_write.h"
#include "internal/net/stream.h"

namespace varnel::net {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using detail::AnyStream;
using detail::Await;
using detail::error_code;
using detail::OpError;
using detail::OpHandler;
using detail::OpResult;
using detail::WriteGathered;
using detail::WriteSerialized;

namespace {

constexpr size_t kPiece = detail::ForwardPieces::kPiece;
constexpr size_t kHeaderLimit = 64 << 10;

// An answer's head and its first body bytes come in one read, and a body
// in pieces of this size: Beast reads what the buffer can take, 512 bytes
// for an empty one.
constexpr size_t kUpBuffer = 16 << 10;

// One connection to an upstream.
struct UpConn {
  explicit UpConn(AnyStream st, bool secure) : s(std::move(st)), tls(secure) { buf.reserve(kUpBuffer); }
  AnyStream s;
  boost::beast::flat_buffer buf;
  bool tls = false;
  MonoTime since{};  // idle since, while pooled
};

// Calls fn with each non-empty item of a comma-separated field value.
template <typename Fn>
void eachToken(std::string_view list, Fn fn) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view t = TrimSpace(list.substr(0, comma));
    if (!t.empty()) fn(t);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool hasToken(std::string_view list, std::string_view token) {
  bool found = false;
  eachToken(list, [&](std::string_view t) { found = found || HeaderNameEqual(t, token); });
  return found;
}

// The fields without the hop-by-hop ones: the fixed list and every field
// the Connection fields name. `in` is our Headers or Beast's fields, read
// through name and value.
template <typename Fields, typename Name, typename Value>
Headers withoutHopByHop(const Fields& in, Name name, Value value) {
  static constexpr std::array<std::string_view, 9> kHop = {
      "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
      "Trailer",    "Transfer-Encoding", "Upgrade"};
  std::vector<std::string_view> named;
  for (const auto& f : in) {
    if (!HeaderNameEqual(name(f), "Connection")) continue;
    eachToken(value(f), [&](std::string_view t) { named.push_back(t); });
  }
  Headers out;
  for (const auto& f : in) {
    const std::string_view n = name(f);
    bool hop =
        std::any_of(kHop.begin(), kHop.end(), [&](std::string_view h) { return HeaderNameEqual(n, h); });
    hop = hop ||
          std::any_of(named.begin(), named.end(), [&](std::string_view h) { return HeaderNameEqual(n, h); });
    if (!hop) out.emplace_back(std::string(n), std::string(value(f)));
  }
  return out;
}

Headers withoutHopByHop(const Headers& in) {
  return withoutHopByHop(
      in, [](const auto& kv) { return std::string_view(kv.first); },
      [](const auto& kv) { return std::string_view(kv.second); });
}

Headers withoutHopByHop(const http::fields& in) {
  return withoutHopByHop(
      in, [](const auto& f) { return std::string_view(f.name_string()); },
      [](const auto& f) { return std::string_view(f.value()); });
}

// Closes a stream from any thread, on its own loop.
void closeOn(AnyStream& s) {
  s.driver()->Dispatch([&s] { s.Close(); });
}

}  // namespace

struct ReverseProxy::Impl {
  explicit Impl(Options opts) : o(opts), clock(o.clock ? *o.clock : RealClock()) {}

  // An idle connection to `key`, or none; stale ones are dropped.
  std::unique_ptr<UpConn> take(const std::string& key) VARNEL_EXCLUDES(mu) {
    const MonoTime now = clock.Now();
    for (;;) {
      std::unique_ptr<UpConn> c;
      {
        MutexLock lock(mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        c = std::move(it->second.back());
        it->second.pop_back();
      }
      // Looked at outside the lock, which every request takes: the peek is
      // a system call.
      if (now - c->since > o.idle_time) continue;
      const AnyStream::Peek peek = c->s.PeekNow();
      // A TLS peer may send session tickets at any time; only a plain one
      // that sends unasked is out of step.
      if (peek == AnyStream::Peek::kClosed || (peek == AnyStream::Peek::kData && !c->tls)) continue;
      return c;
    }
  }

  void put(const std::string& key, std::unique_ptr<UpConn> c) VARNEL_EXCLUDES(mu) {
    // Bytes read past the answer are an upstream out of step: kept, they
    // would be taken for the answer to the next request, another client's
    // perhaps. The connection ends instead.
    if (c->buf.size() != 0) return;
    c->since = clock.Now();
    std::unique_ptr<UpConn> extra;  // freed after the lock
    MutexLock lock(mu);
    auto& list = idle[key];
    if (list.size() >= o.max_idle) {
      extra = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(c));
  }

  Result<std::unique_ptr<UpConn>> dial(const Context& ctx, const detail::Endpoint& ep) {
    ScopedContext dctx(WithTimeout(ctx, o.dial_timeout, clock));
    AnyStream s = TRY(detail::Connect(dctx, ep));
    {
      MutexLock lock(mu);
      ++dialled;
    }
    return std::make_unique<UpConn>(std::move(s), ep.tls);
  }

  // An upstream as parsed, with the key of its idle connections; shared,
  // so a request copies no strings of it.
  struct Upstream {
    detail::Endpoint ep;
    std::string key;  // scheme://host[:port]
  };

  Result<std::shared_ptr<const Upstream>> endpoint(const std::string& upstream)
      VARNEL_EXCLUDES(endpoints_mu) {
    {
      MutexLock lock(endpoints_mu);
      if (auto it = endpoints.find(upstream); it != endpoints.end()) return it->second;
    }
    detail::Endpoint ep = TRY(detail::ParseEndpoint(upstream, "http", "https"));
    std::string key = fmt::format("{}://{}", ep.tls ? "https" : "http", ep.host_header);
    auto u = std::make_shared<const Upstream>(Upstream{std::move(ep), std::move(key)});
    MutexLock lock(endpoints_mu);
    if (endpoints.size() >= 16) endpoints.clear();
    endpoints[upstream] = u;
    return u;
  }

  const Options o;
  const Clock& clock;
  mutable Mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<UpConn>>> idle VARNEL_GUARDED_BY(mu);
  // The parsed upstreams have a lock of their own: every request takes
  // both, the pool's twice.
  mutable Mutex endpoints_mu;
  std::map<std::string, std::shared_ptr<const Upstream>> endpoints VARNEL_GUARDED_BY(endpoints_mu);
  size_t dialled VARNEL_GUARDED_BY(mu) = 0;
};

ReverseProxy::ReverseProxy() : ReverseProxy(Options{}) {}
ReverseProxy::ReverseProxy(Options o) : impl_(std::make_unique<Impl>(o)) {}
ReverseProxy::~ReverseProxy() = default;

size_t ReverseProxy::Idle() const {
  MutexLock lock(impl_->mu);
  size_t n = 0;
  for (const auto& [k, v] : impl_->idle) n += v.size();
  return n;
}

size_t ReverseProxy::Dialled() const {
  MutexLock lock(impl_->mu);
  return impl_->dialled;
}

namespace detail {

namespace {

using UpParser = http::response_parser<http::buffer_body>;

// What an error names ("proxy: GET http://hub: send"), put together only
// when there is an error: a request that goes well builds no text.
class Label {
 public:
  Label(const char* text) : parts_{text} {}  // NOLINT: a fixed text is a label
  Label(const Label& base, std::string_view step) : parts_(base.parts_) {
    for (auto& p : parts_) {
      if (p.empty()) {
        p = step;
        break;
      }
    }
  }
  Label(std::string_view method, std::string_view shown) : parts_{"proxy: ", method, " ", shown} {}
  std::string str() const {
    std::string out;
    for (std::string_view p : parts_) out += p;
    return out;
  }

 private:
  std::array<std::string_view, 5> parts_{};
};

// Reads the next piece of a body into `to`; the number of bytes, or an
// error. 0 bytes with the parser not done is a read that met only framing.
template <typename Parser>
Result<size_t> readPiece(const Context& ctx, AnyStream& s, boost::beast::flat_buffer& buf, Parser& p,
                         char* to, size_t n, const Label& what) {
  p.get().body().data = to;
  p.get().body().size = n;
  OpResult r = Await(
      ctx, s.driver(), [&s] { s.Close(); },
      [&s, &buf, &p](OpHandler h) { http::async_read(s, buf, p, std::move(h)); });
  if (!r && r.ec != http::error::need_buffer) return Fail(OpError(what.str(), r, ctx));
  return n - p.get().body().size;
}

// Writes the next piece of a body through the serializer (the header goes
// out with the first); `data` empty with `more` false ends the body.
template <typename Message, typename Serializer>
Status writePiece(const Context& ctx, AnyStream& s, Message& m, Serializer& sr, const char* data, size_t n,
                  bool more, const Label& what) {
  m.body().data = n > 0 ? const_cast<char*>(data) : nullptr;
  m.body().size = n;
  m.body().more = more;
  OpResult r = WriteSerialized(ctx, s, sr, [&s] { s.Close(); });
  if (!r) return Fail(OpError(what.str(), r, ctx));
  return OkStatus();
}

Status writeRaw(const Context& ctx, AnyStream& s, const char* data, size_t n) {
  if (n == 0) return OkStatus();
  OpResult r = Await(
      ctx, s.driver(), [&s] { s.Close(); },
      [&s, data, n](OpHandler h) { asio::async_write(s, asio::buffer(data, n), std::move(h)); });
  if (!r) return Fail(OpError("proxy: write", r, ctx));
  return OkStatus();
}

// Copies bytes from one side to the other until either ends.
void pump(const Context& ctx, AnyStream& from, AnyStream& to) {
  std::vector<char> buf(kPiece);
  for (;;) {
    OpResult r = Await(
        ctx, from.driver(), [&from] { from.Close(); },
        [&from, &buf](OpHandler h) {
          from.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(h));
        });
    if (!r || r.bytes == 0) return;
    if (!writeRaw(ctx, to, buf.data(), r.bytes)) return;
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
  if (!writeRaw(c.ctx, c.s, to_client.data(), to_client.size()) ||
      !writeRaw(c.ctx, up.s, to_up.data(), to_up.size()))
    return;
  auto endBoth = [&] {
    closeOn(c.s);
    closeOn(up.s);
  };
  std::thread back;
  try {
    back = std::thread([&] {
      pump(c.ctx, up.s, c.s);
      endBoth();
    });
  } catch (const std::system_error&) {
    return;  // no thread for the second direction: this connection ends
  }
  pump(c.ctx, c.s, up.s);
  endBoth();
  back.join();
}

// How the answer's body is framed for the client.
enum class Framing {
  kAsIs,     // by the fields as they are (a length of the upstream's, or no body)
  kLength,   // by a Content-Length of the body given
  kChunked,  // in chunks
};

// A message on its way out (the request to the upstream, the answer to the
// client): its head goes out with the first piece of its body. The head is
// written from the fields as text, as Beast would write it: Beast's fields
// look every name up in a table and make an element of each, for a message
// that is written once and dropped. Fields that Beast's rules would change
// (Connection, Transfer-Encoding, Upgrade: hop-by-hop, so only a
// Forwarding can have put them back) go through Beast's message and
// serializer instead (Ruled, then UseBeast).
template <bool isRequest>
class Outgoing {
 public:
  using Message = http::message<isRequest, http::buffer_body>;

  static bool Ruled(const Headers& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const auto& kv) {
      return HeaderNameEqual(kv.first, "Connection") || HeaderNameEqual(kv.first, "Transfer-Encoding") ||
             HeaderNameEqual(kv.first, "Upgrade");
    });
  }

  // The head as text: the start line (without its line end), then Field
  // for each field, then EndHead.
  void StartLine(std::string_view a, std::string_view b, std::string_view c) {
    head_.reserve(256);
    head_ += a;
    head_ += ' ';
    head_ += b;
    head_ += ' ';
    head_ += c;
    head_ += "\r\n";
  }
  void Field(std::string_view name, std::string_view value) {
    head_ += name;
    head_ += ": ";
    head_ += value;
    head_ += "\r\n";
  }
  void EndHead(Framing framing) {
    head_ += "\r\n";
    chunked_ = framing == Framing::kChunked;
  }
  // Or Beast's message, which the caller fills.
  Message& UseBeast() {
    beast_.emplace();
    return beast_->msg;
  }

  // The message goes out again from its head (on another connection).
  void Restart() {
    head_sent_ = false;
    done_ = false;
    if (beast_) beast_->sr.emplace(beast_->msg);
  }

  // Writes the next piece of the body (the head with the first); `more`
  // false ends the body.
  Status Write(const Context& ctx, AnyStream& s, const char* data, size_t n, bool more, const Label& what) {
    if (beast_) {
      if (!beast_->sr) beast_->sr.emplace(beast_->msg);
      Status st = writePiece(ctx, s, beast_->msg, *beast_->sr, data, n, more, what);
      done_ = beast_->sr->is_done();
      return st;
    }
    Gathered g;
    if (!head_sent_) g.Add(asio::buffer(head_));
    std::array<char, 20> size{};
    if (chunked_) {
      if (n > 0) {
        auto end = fmt::format_to(size.data(), "{:x}\r\n", n);
        g.Add(asio::const_buffer(size.data(), static_cast<size_t>(end - size.data())));
        g.Add(asio::const_buffer(data, n));
        g.Add(asio::buffer(std::string_view("\r\n")));
      }
      if (!more) g.Add(asio::buffer(std::string_view("0\r\n\r\n")));
    } else if (n > 0) {
      g.Add(asio::const_buffer(data, n));
    }
    head_sent_ = true;
    done_ = !more;
    OpResult r = WriteGathered(ctx, s, g, [&s] { s.Close(); });
    if (!r) return Fail(OpError(what.str(), r, ctx));
    return OkStatus();
  }

  // The whole body has gone out.
  bool done() const { return done_; }

 private:
  struct Beast {
    Message msg;
    std::optional<http::serializer<isRequest, http::buffer_body>> sr;
  };

  std::string head_;
  bool chunked_ = false;
  bool head_sent_ = false;
  bool done_ = false;
  std::optional<Beast> beast_;
};

using RequestOut = Outgoing<true>;
using AnswerOut = Outgoing<false>;

// The answer's head for the client; false for fields that cannot be sent.
bool answerHead(AnswerOut& out, int status, bool keep, const Headers& fields, Framing framing,
                size_t length = 0) {
  if (!CheckHeaders(fields)) return false;
  if (AnswerOut::Ruled(fields)) {
    auto& res = out.UseBeast();
    res.version(11);
    res.result(static_cast<http::status>(status));
    PutHeaders(fields, res);
    res.keep_alive(keep);
    if (framing == Framing::kLength) res.content_length(length);
    if (framing == Framing::kChunked) {
      res.erase(http::field::content_length);
      res.chunked(true);
    }
    return true;
  }
  out.StartLine("HTTP/1.1", std::to_string(status), http::obsolete_reason(static_cast<http::status>(status)));
  for (const auto& [k, v] : fields) {
    if (framing == Framing::kChunked && HeaderNameEqual(k, "Content-Length")) continue;
    out.Field(k, v);
  }
  if (!keep) out.Field("Connection", "close");
  if (framing == Framing::kLength) out.Field("Content-Length", std::to_string(length));
  if (framing == Framing::kChunked) out.Field("Transfer-Encoding", "chunked");
  out.EndHead(framing);
  return true;
}

// The request's head for the upstream, from fields that CheckHeaders let
// through; `upgrade_to` names the protocol asked for, if any.
void requestHead(RequestOut& out, const OutRequest& req, const Endpoint& ep, bool chunked,
                 const std::string& upgrade_to) {
  const bool host = HasHeader(req.headers, "Host");
  if (RequestOut::Ruled(req.headers)) {
    auto& msg = out.UseBeast();
    msg.version(11);
    msg.method_string(req.method);
    msg.target(req.target);
    PutHeaders(req.headers, msg);
    if (!host) msg.set(http::field::host, ep.host_header);
    if (chunked) msg.chunked(true);
    if (!upgrade_to.empty()) {
      msg.set(http::field::connection, "Upgrade");
      msg.set(http::field::upgrade, upgrade_to);
    }
    return;
  }
  out.StartLine(req.method, req.target, "HTTP/1.1");
  for (const auto& [k, v] : req.headers) out.Field(k, v);
  if (!host) out.Field("Host", ep.host_header);
  if (chunked) out.Field("Transfer-Encoding", "chunked");
  if (!upgrade_to.empty()) {
    out.Field("Connection", "Upgrade");
    out.Field("Upgrade", upgrade_to);
  }
  out.EndHead(chunked ? Framing::kChunked : Framing::kAsIs);
}

// Sends the request's head and body on `up` and reads the answer's head.
std::unique_ptr<UpParser> newParser(bool head_only) {
  auto p = std::make_unique<UpParser>();
  p->body_limit(std::numeric_limits<std::uint64_t>::max());
  p->header_limit(kHeaderLimit);
  if (head_only) p->skip(true);
  return p;
}

// Sends the request's head and body on `up` and reads the answer's head
// with the first piece of its body, which lands in the answer's piece
// (`first` bytes of it).
Status exchangeOnce(ClientSide& c, ForwardPieces& pieces, UpConn& up, RequestOut& out,
                    std::unique_ptr<UpParser>& p, bool head_only, bool& body_started, size_t& first,
                    const Label& what) {
  out.Restart();
  std::array<char, kPiece>* piece = &pieces.request;
  if (c.p.is_done()) {
    TRY(out.Write(c.ctx, up.s, nullptr, 0, false, Label(what, ": send")));
  } else {
    if (!Continue(c)) return Failf("{}: the client went away", what.str());
    bool opening = true;  // the head has not gone out yet
    while (!c.p.is_done()) {
      // A client that declared a body and stopped sending it would hold
      // the connection (and the upstream's) for ever.
      ScopedContext body(BodyReadContext(c));
      size_t n =
          TRY(readPiece(body, c.s, c.buf, c.p, piece->data(), piece->size(), "proxy: read the request"));
      body_started = true;
      if (n == 0 && !c.p.is_done() && !opening) continue;
      TRY(out.Write(c.ctx, up.s, piece->data(), n, true, Label(what, ": send")));
      opening = false;
    }
    TRY(out.Write(c.ctx, up.s, nullptr, 0, false, Label(what, ": send")));
  }
  for (;;) {
    p = newParser(head_only);
    UpParser& parser = *p;
    parser.get().body().data = pieces.answer.data();
    parser.get().body().size = pieces.answer.size();
    OpResult r = Await(
        c.ctx, up.s.driver(), [&up] { up.s.Close(); },
        [&up, &parser](OpHandler h) { http::async_read(up.s, up.buf, parser, std::move(h)); });
    if (!r && r.ec != http::error::need_buffer)
      return Fail(OpError(Label(what, ": read the answer").str(), r, c.ctx));
    first = pieces.answer.size() - parser.get().body().size;
    const int status = static_cast<int>(parser.get().result_int());
    // Interim answers other than a switch of protocols are not passed on.
    if (status < 100 || status >= 200 || status == 101) return OkStatus();
  }
}

}  // namespace

bool Continue(ClientSide& c) {
  auto& msg = c.p.get();
  auto it = msg.find(http::field::expect);
  if (it == msg.end() || !HeaderNameEqual(TrimSpace(it->value()), "100-continue")) return true;
  msg.erase(http::field::expect);
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  return static_cast<bool>(writeRaw(c.ctx, c.s, kContinue.data(), kContinue.size()));
}

bool Forward(ClientSide& c, const ServerRequest& head, ReverseProxy::Impl& proxy, Forwarding& f) {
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

  auto fail = [&](const Error& err) {
    const bool gone = c.s.PeekNow() == AnyStream::Peek::kClosed;
    std::optional<ServerResponse> answer = f.Unreachable(err, gone);
    if (!answer || gone) return false;
    ServerResponse& a = *answer;
    http::response<http::buffer_body> res{static_cast<http::status>(a.status), 11};
    if (!CheckHeaders(a.headers)) return false;
    PutHeaders(a.headers, res);
    res.content_length(a.body.size());
    res.keep_alive(false);
    http::response_serializer<http::buffer_body> sr{res};
    (void)writePiece(c.ctx, c.s, res, sr, a.body.data(), a.body.size(), false,
                     "proxy: answer");  // it ends anyway
    return false;
  };

  auto upstream = proxy.endpoint(out.upstream);
  if (!upstream) return fail(upstream.error());
  const detail::Endpoint* ep = &(*upstream)->ep;
  const Label what(out.method, ep->shown);
  if (Status ok = CheckHeaders(out.headers); !ok) return fail(ok.error());

  RequestOut msg;
  requestHead(msg, out, *ep, c.p.chunked(), upgrade_to);
  const bool head_only = out.method == "HEAD";

  const std::string& key = (*upstream)->key;
  std::unique_ptr<ForwardPieces> own;
  std::unique_ptr<ForwardPieces>& held_pieces = c.pieces != nullptr ? *c.pieces : own;
  if (!held_pieces) held_pieces = std::make_unique_for_overwrite<ForwardPieces>();
  ForwardPieces& pieces = *held_pieces;

  std::unique_ptr<UpConn> up = proxy.take(key);
  std::unique_ptr<UpParser> p;
  size_t first = 0;  // bytes of the answer's body in pieces.answer
  for (int attempt = 0;; ++attempt) {
    const bool reused = up != nullptr;
    if (!up) {
      auto dialled = proxy.dial(c.ctx, *ep);
      if (!dialled) return fail(Wrap(dialled.error(), what.str()));
      up = std::move(*dialled);
    }
    bool body_started = false;
    Status sent = exchangeOnce(c, pieces, *up, msg, p, head_only, body_started, first, what);
    if (sent) break;
    up.reset();
    // A kept connection the upstream closed meanwhile fails at once; the
    // request goes again on a new one when none of its body was used.
    if (reused && !body_started && attempt == 0 && !c.ctx.Done()) continue;
    return fail(sent.error());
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
    if (!writePiece(c.ctx, c.s, res, sr, nullptr, 0, false, "proxy: answer")) return false;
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
      if (!answerHead(res, status, keep, answer.headers, Framing::kLength, body.size()))
        return fail(Error(Label(what, ": bad answer fields").str()));
      if (!res.Write(c.ctx, c.s, body.data(), body.size(), false, kAnswer)) return false;
      if (p->keep_alive()) proxy.put(key, std::move(up));
      return keep;
    }
  }

  // The upstream's chunks or its end of stream become chunks here, so the
  // client's connection can go on.
  const Framing framing = !no_body && !p->content_length() ? Framing::kChunked : Framing::kAsIs;
  if (!answerHead(res, status, keep, answer.headers, framing))
    return fail(Error(Label(what, ": bad answer fields").str()));
  if (no_body) {
    if (!res.Write(c.ctx, c.s, nullptr, 0, false, kAnswer)) return false;
    if (p->keep_alive() && p->is_done()) proxy.put(key, std::move(up));
    return keep;
  }
  // What was held goes first, then the rest as it comes. The first piece
  // carries the head.
  if (!held.empty()) {
    if (!res.Write(c.ctx, c.s, held.data(), held.size(), true, kAnswer)) return false;
    held = std::string();
  } else {
    if (!res.Write(c.ctx, c.s, buffer.data(), first, !p->is_done(), kAnswer)) return false;
    if (p->is_done()) {
      if (p->keep_alive()) proxy.put(key, std::move(up));
      return keep && res.done();
    }
  }
  while (!p->is_done()) {
    auto n =
        readPiece(c.ctx, up->s, up->buf, *p, buffer.data(), buffer.size(), Label(what, ": read the answer"));
    if (!n) return false;  // the head is out: the client sees the body end early
    if (*n == 0) continue;
    if (!res.Write(c.ctx, c.s, buffer.data(), *n, true, kAnswer)) return false;
  }
  if (!res.Write(c.ctx, c.s, nullptr, 0, false, kAnswer)) return false;
  if (p->keep_alive()) proxy.put(key, std::move(up));
  return keep;
}

}  // namespace detail

}  // namespace varnel::net
