/*
 * Sends HTTP/1.1 requests with Beast over a dialled TCP, TLS or unix-socket stream, blocking the
 * caller in Await for each network step. sendRequest does the common part: it checks, connects,
 * writes and reads the answer's head, and hands back a Sent that owns the connection and the
 * half-fed parser. Do and Upload then drain the body through readBody under one time-out, while
 * Open keeps the Sent inside an HttpStream whose Read feeds the same parser piece by piece.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "internal/net/beast_util.h"
#include "internal/net/http.h"
#include "internal/net/parser.h"
#include "internal/net/stream.h"
#include "internal/net/unix_dial.h"

namespace varnel::net {

namespace http = boost::beast::http;
using detail::Await;
using detail::OpError;
using detail::OpHandler;
using detail::OpResult;

namespace {

using ClientParser = detail::BoundedParser<false, http::buffer_body>;

// Held by shared_ptr and captured by the handlers, so stream and buffer outlive an operation under
// way. The buffer must stay with its stream: reading the head may also pull in the first body
// bytes, which later reads take from here.
struct Conn {
  explicit Conn(detail::AnyStream stream) : s(std::move(stream)) { detail::BoundReadBuffer(buf); }
  detail::AnyStream s;
  boost::beast::flat_buffer buf;
};

// Reads the body into resp, keeping at most max_body bytes.
Status readBody(const Context& ctx, const std::shared_ptr<Conn>& c, ClientParser& p, size_t max_body,
                HttpResponse& resp, const std::function<void()>& abort, const std::string& what) {
  std::array<char, 16 << 10> chunk;
  while (!p.is_done()) {
    p.get().body().data = chunk.data();
    p.get().body().size = chunk.size();
    OpResult r = Await(ctx, c->s.driver(), abort,
                       [c, &p](OpHandler h) { http::async_read(c->s, c->buf, p, std::move(h)); });
    // need_buffer means the chunk array is full, not that the read failed; the next turn points
    // the parser at the array again.
    if (!r && r.ec != http::error::need_buffer) return Fail(OpError(what + ": read body", r, ctx));
    // A read that only parsed a chunk header leaves nothing here.
    size_t got = chunk.size() - p.get().body().size;
    // With max_body 10 and 8 bytes held, room is 2: a read of 5 keeps 2, sets truncated and leaves
    // the rest unread. A body of exactly 10 is not truncated, as got never exceeds room.
    size_t room = max_body - resp.body.size();
    if (got > room) {
      resp.body.append(chunk.data(), room);
      resp.truncated = true;
      return OkStatus();
    }
    resp.body.append(chunk.data(), got);
  }
  return OkStatus();
}

// A request sent and its answer's head read, the body still to come.
struct Sent {
  std::shared_ptr<Conn> c;
  // On the heap because Beast parsers hold state that must survive this struct being moved into
  // its caller or an Impl.
  std::unique_ptr<ClientParser> p;
  std::function<void()> abort;
  std::string what;
  HttpResponse resp;
};

// Writes `length` bytes of the file from `offset` after the head, a piece
// at a time.
Status writeFileBody(const Context& ctx, const std::shared_ptr<Conn>& c, const std::function<void()>& abort,
                     const FileBody& body, const std::string& what) {
  constexpr size_t kPiece = 256 << 10;
  auto piece = std::make_unique<char[]>(kPiece);
  for (int64_t done = 0; done < body.length;) {
    // A span of 600 KiB goes out as 256, 256 and 88 KiB. A short pread is no error, since done
    // advances by what was read.
    const size_t want = static_cast<size_t>(std::min<int64_t>(body.length - done, kPiece));
    // pread leaves the descriptor's own position alone, so offset + done is the sole record of
    // progress.
    const ssize_t n = ::pread(body.fd, piece.get(), want, body.offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("{}: read the file: {}", what, std::strerror(errno));
    // The head has already promised body.length bytes, so a file that shrank cannot be sent as a
    // shorter body; the request has to fail.
    if (n == 0) return Failf("{}: the file ended after {} of {} bytes", what, done, body.length);
    OpResult r = Await(ctx, c->s.driver(), abort, [c, data = piece.get(), n](OpHandler h) {
      boost::asio::async_write(c->s, boost::asio::const_buffer(data, static_cast<size_t>(n)), std::move(h));
    });
    if (!r) return Fail(OpError(what + ": send", r, ctx));
    done += n;
  }
  return OkStatus();
}

// The URL, headers and method are checked before dialling, so a request refused for those opens no
// connection. With `file` set, req.body is ignored.
Result<Sent> sendRequest(const Context& ctx, const HttpRequest& req, const HttpClientOptions& o,
                         const FileBody* file = nullptr) {
  std::string what = fmt::format("http: {}", req.method);
  auto ep = detail::ParseEndpoint(req.url, "http", "https");
  if (!ep) return Fail(Wrap(ep.error(), what));
  what += " " + ep->shown;
  if (Status ok = detail::CheckHeaders(req.headers); !ok) return Fail(Wrap(ok.error(), what));
  // The method is written into the request line as given, so it passes the same check as a header
  // name.
  if (req.method.empty() || !detail::CheckHeaders({{req.method, ""}}))
    return Failf("{}: invalid method", what);

  auto stream = o.unix_socket.empty() ? detail::Connect(ctx, *ep) : detail::ConnectUnix(ctx, o.unix_socket);
  if (!stream) return Fail(Wrap(stream.error(), fmt::format("http: {}", req.method)));
  auto c = std::make_shared<Conn>(std::move(*stream));
  // Owns a reference to the connection of its own, so it still works after `c` is moved into the
  // Sent below.
  std::function<void()> abort = [c] { c->s.Close(); };

  http::request<http::string_body> msg;
  msg.version(11);
  msg.method_string(req.method);
  msg.target(ep->target);
  if (!HasHeader(req.headers, "Host")) msg.set(http::field::host, ep->host_header);
  detail::PutHeaders(req.headers, msg);
  // One request per connection.
  msg.set(http::field::connection, "close");
  OpResult r;
  if (file) {
    // A negative length cast to unsigned would be announced as an enormous Content-Length.
    if (file->length < 0 || file->offset < 0) return Failf("{}: a negative file span", what);
    msg.content_length(static_cast<std::uint64_t>(file->length));
    // The message's string body stays empty and only its head is serialized; writeFileBody
    // supplies the bytes that the Content-Length counts.
    http::request_serializer<http::string_body> head(msg);
    r = Await(ctx, c->s.driver(), abort,
              [c, &head](OpHandler h) { http::async_write_header(c->s, head, std::move(h)); });
    if (!r) return Fail(OpError(what + ": send", r, ctx));
    TRY(writeFileBody(ctx, c, abort, *file, what));
  } else {
    msg.body() = req.body;
    // An empty POST or PUT still states Content-Length: 0, while a GET without a body carries no
    // length at all.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
      msg.prepare_payload();
    r = Await(ctx, c->s.driver(), abort,
              [c, &msg](OpHandler h) { http::async_write(c->s, msg, std::move(h)); });
    if (!r) return Fail(OpError(what + ": send", r, ctx));
  }

  auto p = std::make_unique<ClientParser>();
  // Beast's own body limit would turn a large answer into an error; lifting it lets readBody cut
  // at max_body and report truncated instead.
  p->body_limit(std::numeric_limits<std::uint64_t>::max());
  p->header_limit(64 << 10);
  // An answer to HEAD may state a Content-Length though no body follows; without skip the parser
  // would wait for those bytes.
  if (req.method == "HEAD") p->skip(true);
  r = Await(ctx, c->s.driver(), abort,
            [c, pp = p.get()](OpHandler h) { http::async_read_header(c->s, c->buf, *pp, std::move(h)); });
  if (!r) return Fail(OpError(what + ": read answer", r, ctx));

  HttpResponse resp;
  resp.status = static_cast<int>(p->get().result_int());
  resp.headers = detail::GetHeaders(p->get());
  return Sent{std::move(c), std::move(p), std::move(abort), std::move(what), std::move(resp)};
}

Result<HttpResponse> doOnce(const Context& ctx, const HttpRequest& req, const HttpClientOptions& o) {
  Sent sent = TRY(sendRequest(ctx, req, o));
  TRY(readBody(ctx, sent.c, *sent.p, o.max_body, sent.resp, sent.abort, sent.what));
  return std::move(sent.resp);
}

// 300 and 304 are left out, so Do returns them to the caller even when they carry a Location.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string ReasonPhrase(int status) {
  if (status < 100 || status > 999) return "";
  http::status known = http::int_to_status(static_cast<unsigned>(status));
  // Statuses in range but without a registered phrase, such as 299, end here; obsolete_reason
  // would give a placeholder text for them.
  if (known == http::status::unknown) return "";
  return std::string(http::obsolete_reason(known));
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

Result<HttpResponse> HttpClient::Do(const Context& parent, const HttpRequest& req) const {
  // Made once outside the loop, so all hops share one time-out rather than getting a fresh one
  // each.
  ScopedContext ctx(WithTimeout(parent, options_.timeout));
  HttpRequest cur = req;
  for (int hop = 0;; ++hop) {
    HttpResponse resp = TRY(doOnce(ctx, cur, options_));
    std::string location = HeaderValue(resp.headers, "Location");
    if (!options_.follow_redirects || !isRedirect(resp.status) || location.empty()) return resp;
    // `hop` counts redirects already followed: with max_redirects 10, up to eleven requests are
    // sent and a redirect in the eleventh answer fails. With 0, the first redirect fails.
    if (hop >= options_.max_redirects)
      return Failf("http: {} {}: stopped after {} redirects", req.method,
                   detail::ParseEndpoint(req.url, "http", "https")->shown, options_.max_redirects);
    auto base = boost::urls::parse_uri(cur.url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) return Failf("http: {}: bad redirect location", req.method);
    boost::urls::url next;
    if (auto res = boost::urls::resolve(*base, *ref, next); !res)
      return Failf("http: {}: bad redirect location", req.method);
    next.remove_fragment();
    auto from = detail::ParseEndpoint(cur.url, "http", "https");
    auto to = detail::ParseEndpoint(std::string(next.buffer()), "http", "https");
    if (!to) return Fail(Wrap(to.error(), fmt::format("http: {}: redirect", req.method)));
    // 303 switches to GET whatever the method was, 301 and 302 only for POST. Otherwise method and
    // body are sent again, as for 307, 308 or a PUT answered with 301. The headers describing the
    // body go with it.
    if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && cur.method == "POST")) {
      cur.method = "GET";
      cur.body.clear();
      std::erase_if(cur.headers, [](const auto& kv) {
        return HeaderNameEqual(kv.first, "Content-Type") || HeaderNameEqual(kv.first, "Content-Length");
      });
    }
    // Credentials are for the host they were given to.
    if (!from || from->host_header != to->host_header || from->tls != to->tls) {
      // A change between http and https counts as another host too. Dropping Host lets sendRequest
      // fill in the new one. The fields are gone from `cur` for good, so a later hop back to the
      // first host does not regain them.
      std::erase_if(cur.headers, [](const auto& kv) {
        return HeaderNameEqual(kv.first, "Authorization") || HeaderNameEqual(kv.first, "Cookie") ||
               HeaderNameEqual(kv.first, "Host");
      });
    }
    cur.url = std::string(next.buffer());
  }
}

Result<HttpResponse> HttpClient::Upload(const Context& parent, const HttpRequest& req,
                                        const FileBody& body) const {
  ScopedContext ctx(WithTimeout(parent, options_.timeout));
  // The time-out runs while the file is being sent as well, so it has to suit the largest span.
  Sent sent = TRY(sendRequest(ctx, req, options_, &body));
  TRY(readBody(ctx, sent.c, *sent.p, options_.max_body, sent.resp, sent.abort, sent.what));
  return std::move(sent.resp);
}

// The most a streamed body's Read gives, and reads from its socket at once.
constexpr size_t kStreamPiece = 256 << 10;

struct HttpStream::Impl {
  explicit Impl(const Context& parent) : ctx(WithCancel(parent)) {}
  // A child of the caller's context without a time-out of its own; both the opening request and
  // later Reads wait on it, which is how Close reaches them.
  ScopedContext ctx;
  Sent sent;
  std::unique_ptr<char[]> piece;  // kStreamPiece bytes, made at the first Read
};

HttpStream::HttpStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::~HttpStream() { Close(); }
int HttpStream::status() const { return impl_->sent.resp.status; }
const Headers& HttpStream::headers() const { return impl_->sent.resp.headers; }
void HttpStream::Close() { impl_->ctx.Cancel(); }

// Gives "" only once the parser is done, so an empty string can serve as the end mark; a turn that
// yields framing alone loops for more. Calls after the end keep giving "".
Result<std::string> HttpStream::Read() {
  Sent& s = impl_->sent;
  const Context& ctx = impl_->ctx;
  ClientParser& p = *s.p;
  if (p.is_done()) return std::string();
  // Large pieces: a download of hundreds of MiB costs one wait on the loop
  // per piece, so the piece size sets its rate; a read still gives what has
  // come at once and never waits to fill the piece.
  if (!impl_->piece) impl_->piece = std::make_unique<char[]>(kStreamPiece);
  char* piece = impl_->piece.get();
  p.get().body().data = piece;
  p.get().body().size = kStreamPiece;
  // The parser lowers body().size as it writes into the piece: 262,044 left of 262,144 means 100
  // bytes taken.
  auto taken = [&] { return kStreamPiece - p.get().body().size; };
  while (true) {
    // What the connection's buffer holds goes through the parser first.
    while (s.c->buf.size() > 0 && !p.is_done()) {
      boost::system::error_code ec;
      size_t used = p.put(s.c->buf.data(), ec);
      // Consumed before the error is looked at, because put may use bytes and still report
      // need_more or need_buffer; keeping them would parse them twice.
      s.c->buf.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) break;
      if (ec) return Failf("{}: read body: {}", s.what, ec.message());
    }
    if (taken() > 0 || p.is_done()) return std::string(piece, taken());
    // What the parser left is framing it needs whole (a chunk's line, the
    // trailer): past the buffer's bound it is refused, not gathered.
    const size_t room = std::min(kStreamPiece, s.c->buf.max_size() - s.c->buf.size());
    if (room == 0)
      return Failf("{}: read body: {}", s.what, make_error_code(http::error::buffer_overflow).message());
    OpResult r = Await(ctx, s.c->s.driver(), s.abort, [c = s.c, room](OpHandler h) {
      c->s.async_read_some(c->buf.prepare(room), std::move(h));
    });
    s.c->buf.commit(r.bytes);
    if (r.ec == boost::asio::error::eof) {
      // Only a body that runs to the connection's end may end here.
      boost::system::error_code ec;
      // Finishes the parser for a body without a stated length. If Content-Length said 10 and 4
      // came, it reports an error, so a cut body is not taken for a whole one.
      p.put_eof(ec);
      if (ec) return Failf("{}: read body: {}", s.what, ec.message());
      return std::string(piece, taken());
    }
    if (!r) return Fail(OpError(s.what + ": read body", r, ctx));
  }
}

Result<std::unique_ptr<HttpStream>> HttpClient::Open(const Context& parent, const HttpRequest& req) const {
  auto impl = std::make_shared<HttpStream::Impl>(parent);
  // Sent under impl->ctx rather than the caller's context, so options_.timeout does not apply even
  // to connecting.
  impl->sent = TRY(sendRequest(impl->ctx, req, options_));
  return std::make_unique<HttpStream>(std::move(impl));
}

}  // namespace varnel::net
