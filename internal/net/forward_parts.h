// Internal to net: the parts of the reverse proxy that both of its ways of
// running share: the worker's (reverse_proxy.cc), which blocks on each
// step, and the loop's (loop_forward.cc), which runs as a coroutine.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/net/beast_util.h"
#include "internal/net/forward.h"
#include "internal/net/http_write.h"
#include "internal/net/kept_conns.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/stream.h"

namespace varnel::net {

namespace detail {

namespace http = boost::beast::http;

constexpr size_t kPiece = ForwardPieces::kPiece;
constexpr size_t kHeaderLimit = 64 << 10;

// An answer's head and its first body bytes come in one read, and a body
// in pieces of this size: Beast reads what the buffer can take, 512 bytes
// for an empty one.
constexpr size_t kUpBuffer = 16 << 10;

// One connection to an upstream.
struct UpConn {
  explicit UpConn(AnyStream st, bool secure) : s(std::move(st)), tls(secure) {
    BoundReadBuffer(buf);
    buf.reserve(kUpBuffer);
  }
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

inline bool hasToken(std::string_view list, std::string_view token) {
  bool found = false;
  eachToken(list, [&](std::string_view t) { found = found || HeaderNameEqual(t, token); });
  return found;
}

// The fields without the hop-by-hop ones (the fixed list and every field
// the Connection fields name) and without the framing (Content-Length,
// Transfer-Encoding): a proxy writes the framing of what it sends from the
// message it parsed (requestHead, answerHead), so no Connection field can
// take a message's length away while its body still follows. `in` is our
// Headers or Beast's fields, read through name and value.
template <typename Fields, typename Name, typename Value>
Headers withoutHopByHop(const Fields& in, Name name, Value value) {
  static constexpr std::array<std::string_view, 10> kHop = {
      "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
      "Trailer",    "Transfer-Encoding", "Upgrade",    "Content-Length"};
  // The Connection fields' values, kept as they are rather than split into
  // a list of names: there is seldom more than one, with a name or two.
  // More than a few are looked for again among all the fields.
  std::array<std::string_view, 4> connection;
  size_t connections = 0;
  size_t count = 0;
  for (const auto& f : in) {
    ++count;
    if (!HeaderNameEqual(name(f), "Connection")) continue;
    if (connections < connection.size()) connection[connections] = value(f);
    ++connections;
  }
  auto named = [&](std::string_view n) {
    if (connections <= connection.size())
      return std::any_of(connection.begin(), connection.begin() + connections,
                         [&](std::string_view v) { return hasToken(v, n); });
    return std::any_of(in.begin(), in.end(), [&](const auto& f) {
      return HeaderNameEqual(name(f), "Connection") && hasToken(value(f), n);
    });
  };
  Headers out;
  out.reserve(count);
  for (const auto& f : in) {
    const std::string_view n = name(f);
    const bool hop =
        std::any_of(kHop.begin(), kHop.end(), [&](std::string_view h) { return HeaderNameEqual(n, h); }) ||
        named(n);
    if (!hop) out.emplace_back(std::string(n), std::string(value(f)));
  }
  return out;
}

inline Headers withoutHopByHop(const Headers& in) {
  return withoutHopByHop(
      in, [](const auto& kv) { return std::string_view(kv.first); },
      [](const auto& kv) { return std::string_view(kv.second); });
}

inline Headers withoutHopByHop(const http::fields& in) {
  return withoutHopByHop(
      in, [](const auto& f) { return std::string_view(f.name_string()); },
      [](const auto& f) { return std::string_view(f.value()); });
}

using UpParser = BoundedParser<false, http::buffer_body>;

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

// Writes the next piece of a body through the serializer (the header goes
// out with the first); `data` empty with `more` false ends the body.
// `watch` bounds the writes to a client (WriteAll).
// `result`, when given, gets the write's own result.
template <typename Message, typename Serializer>
Status writePiece(const Context& ctx, AnyStream& s, Message& m, Serializer& sr, const char* data, size_t n,
                  bool more, const Label& what, WaitWatch* watch = nullptr, OpResult* result = nullptr) {
  m.body().data = n > 0 ? const_cast<char*>(data) : nullptr;
  m.body().size = n;
  m.body().more = more;
  OpResult r = WriteSerialized(
      ctx, s, sr, [&s] { s.Close(); }, watch);
  if (result != nullptr) *result = r;
  if (!r) return Fail(OpError(what.str(), r, ctx));
  return OkStatus();
}

// How a message's body is framed for its peer: always by what the proxy
// parsed of the message it passes on, never by the fields as they came.
enum class Framing {
  kNoBody,   // no body follows (a length given is sent as the field, as a HEAD's answer has it)
  kLength,   // by a Content-Length of the length given
  kChunked,  // in chunks
};

// The length of a parsed message's body, or none (chunked, or read until
// the end).
template <typename Parser>
std::optional<std::uint64_t> parsedLength(const Parser& p) {
  const auto n = p.content_length();
  if (!n) return std::nullopt;
  return *n;
}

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

  Outgoing() = default;
  // The head is written into `storage`'s room, which TakeStorage gives
  // back: a connection keeps it for its next message.
  explicit Outgoing(std::string storage) : head_(std::move(storage)) { head_.clear(); }
  std::string TakeStorage() { return std::move(head_); }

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
    sent_ = false;
    failed_ = {};
    if (beast_) beast_->sr.emplace(beast_->msg);
  }

  // Writes the next piece of the body (the head with the first); `more`
  // false ends the body. `watch` bounds the writes to a client.
  Status Write(const Context& ctx, AnyStream& s, const char* data, size_t n, bool more, const Label& what,
               WaitWatch* watch = nullptr) {
    OpResult r;
    if (beast_) {
      if (!beast_->sr) beast_->sr.emplace(beast_->msg);
      Status st = writePiece(ctx, s, beast_->msg, *beast_->sr, data, n, more, what, watch, &r);
      done_ = beast_->sr->is_done();
      Wrote(r.bytes, r.ec);
      return st;
    }
    Gathered g;
    std::array<char, 20> size{};
    Next(g, size, data, n, more);
    r = WriteGathered(
        ctx, s, g, [&s] { s.Close(); }, watch);
    Wrote(r.bytes, r.ec);
    if (!r) return Fail(OpError(what.str(), r, ctx));
    return OkStatus();
  }

  // What a write of the message did: `n` bytes went out, and it failed
  // with `ec` (none when it did not). For a writer of its own too.
  void Wrote(size_t n, const error_code& ec) {
    sent_ = sent_ || n > 0;
    if (ec) failed_ = ec;
  }
  // Whether a byte of the message went out since it (re)started, and the
  // error of the write that failed, if one did.
  bool Sent() const { return sent_; }
  const error_code& Failed() const { return failed_; }

  // For a writer of its own (the loop's): gathers the next piece of the
  // body into g (the head with the first), as Write sends it; `size` holds
  // a chunk's size line until g is written. Needs a head as text (Flatten
  // when the message went through Beast).
  void Next(Gathered& g, std::array<char, 20>& size, const char* data, size_t n, bool more) {
    if (!head_sent_) g.Add(asio::buffer(head_));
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
  }

  // A message that went through Beast (UseBeast) becomes a head as text,
  // the one Beast's serializer writes, and its framing; false when Beast
  // refuses the fields.
  bool Flatten() {
    if (!beast_) return true;
    Message& m = beast_->msg;
    m.body().data = nullptr;
    m.body().size = 0;
    m.body().more = true;
    http::serializer<isRequest, http::buffer_body> sr{m};
    sr.split(true);
    error_code ec;
    std::string head;
    while (!sr.is_header_done()) {
      sr.next(ec, [&](error_code&, const auto& buffers) {
        size_t n = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
          const asio::const_buffer b(*it);
          head.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        sr.consume(n);
      });
      if (ec) return false;
    }
    head_ = std::move(head);
    chunked_ = m.chunked();
    beast_.reset();
    return true;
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
  bool sent_ = false;
  error_code failed_;
  std::optional<Beast> beast_;
};

using RequestOut = Outgoing<true>;
using AnswerOut = Outgoing<false>;

// Whether a field is one the framing writes.
inline bool framingField(std::string_view name) {
  return HeaderNameEqual(name, "Content-Length") || HeaderNameEqual(name, "Transfer-Encoding");
}

// The answer's head for the client; false for fields that cannot be sent.
// Its framing is `framing` with `length`, whatever the fields say.
inline bool answerHead(AnswerOut& out, int status, bool keep, const Headers& fields, Framing framing,
                       std::optional<std::uint64_t> length = std::nullopt) {
  if (!CheckHeaders(fields)) return false;
  // An interim answer and a 204 carry no length field (a 304's and a HEAD
  // answer's tell what a GET would get).
  if (status < 200 || status == 204) length.reset();
  if (AnswerOut::Ruled(fields)) {
    auto& res = out.UseBeast();
    res.version(11);
    res.result(static_cast<http::status>(status));
    PutHeaders(fields, res);
    res.erase(http::field::content_length);
    res.erase(http::field::transfer_encoding);
    res.keep_alive(keep);
    if (framing == Framing::kChunked) res.chunked(true);
    if (framing != Framing::kChunked && length) res.content_length(*length);
    return true;
  }
  out.StartLine("HTTP/1.1", std::to_string(status), http::obsolete_reason(static_cast<http::status>(status)));
  for (const auto& [k, v] : fields) {
    if (framingField(k)) continue;
    out.Field(k, v);
  }
  if (!keep) out.Field("Connection", "close");
  if (framing == Framing::kChunked) {
    out.Field("Transfer-Encoding", "chunked");
  } else if (length) {
    out.Field("Content-Length", std::to_string(*length));
  }
  out.EndHead(framing);
  return true;
}

// The request's head for the upstream, from fields that CheckHeaders let
// through: its body chunked, or of `length`, or none; `upgrade_to` names
// the protocol asked for, if any.
inline void requestHead(RequestOut& out, const OutRequest& req, const Endpoint& ep, bool chunked,
                        std::optional<std::uint64_t> length, const std::string& upgrade_to) {
  const bool host = std::any_of(req.headers.begin(), req.headers.end(),
                                [](const auto& kv) { return HeaderNameEqual(kv.first, "Host"); });
  if (chunked) length.reset();
  if (RequestOut::Ruled(req.headers)) {
    auto& msg = out.UseBeast();
    msg.version(11);
    msg.method_string(req.method);
    msg.target(req.target);
    PutHeaders(req.headers, msg);
    msg.erase(http::field::content_length);
    msg.erase(http::field::transfer_encoding);
    if (!host) msg.set(http::field::host, ep.host_header);
    if (chunked) msg.chunked(true);
    if (length) msg.content_length(*length);
    if (!upgrade_to.empty()) {
      msg.set(http::field::connection, "Upgrade");
      msg.set(http::field::upgrade, upgrade_to);
    }
    return;
  }
  out.StartLine(req.method, req.target, "HTTP/1.1");
  for (const auto& [k, v] : req.headers) {
    if (framingField(k)) continue;
    out.Field(k, v);
  }
  if (!host) out.Field("Host", ep.host_header);
  if (chunked) out.Field("Transfer-Encoding", "chunked");
  if (length) out.Field("Content-Length", std::to_string(*length));
  if (!upgrade_to.empty()) {
    out.Field("Connection", "Upgrade");
    out.Field("Upgrade", upgrade_to);
  }
  out.EndHead(chunked ? Framing::kChunked : length ? Framing::kLength : Framing::kNoBody);
}

// An upstream as parsed, with the key of its idle connections; shared,
// so a request copies no strings of it.
struct ParsedUpstream {
  Endpoint ep;
  std::string key;  // scheme://host[:port]
};

// The limits of a parser of an upstream's answer.
inline void limitParser(UpParser& p, bool head_only) {
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.header_limit(kHeaderLimit);
  if (head_only) p.skip(true);
}

// A parser of an upstream's answer.
inline std::unique_ptr<UpParser> newParser(bool head_only) {
  auto p = std::make_unique<UpParser>();
  limitParser(*p, head_only);
  return p;
}

// Interim answers (1xx but a switch of protocols) an upstream may send
// before its answer, as a client of Go's standard library takes them;
// more is the upstream's error, not a wait without end.
constexpr int kMaxInterim = 5;

// How far one exchange with the upstream went before it failed.
struct Tried {
  bool reused = false;     // its connection was a kept one
  bool sent = false;       // a byte of the request went out
  bool body_read = false;  // a byte of its body was read from the client, which cannot be read again
  bool answered = false;   // a byte of the answer came
  bool ended = false;      // the upstream ended the connection (its end, a reset)
};

// After an exchange failed with `err`: the request goes out again on a new
// connection (none is returned) only when the upstream cannot have acted
// on it: nothing of it went out, or it asks for nothing to change (GET,
// HEAD, OPTIONS) and no byte of its answer came. HTTP lets a client send
// again on its own only such a request: an action applied twice is data
// changed twice. It goes again once, after a kept connection failed (one
// the upstream may have ended as the request went), while all of its body
// is still to be read (none of it can be sent twice), and while the
// exchange was not cut (`cut`). Otherwise the request ends with the error
// returned: that of an upstream that ended the connection after the
// request went out and before it answered has the identity
// kErrClosedUnanswered, since what it asked may or may not have been done.
inline std::optional<Error> afterFailed(const Tried& t, std::string_view method, int attempt, bool cut,
                                        Error err) {
  if (cut) return err;
  const bool safe = method == "GET" || method == "HEAD" || method == "OPTIONS";
  if (t.reused && attempt == 0 && !t.body_read && (!t.sent || (safe && !t.answered))) return std::nullopt;
  if (t.sent && t.ended) return Error::WithCause(err.message(), kErrClosedUnanswered);
  return err;
}

// Parses the body bytes that `buf` already holds into `to` (up to `n`),
// without reading, into `parsed`; the parse's error, if any. What comes
// after a head in the same read goes out with the head, and what a read
// of a body brought beyond the element it parsed (a chunk after its
// line) goes with that piece. Not an eager parser's read, which having
// parsed a piece would wait for the rest of a chunk line it began, with
// the piece held back.
template <typename Parser>
error_code parseHeld(boost::beast::flat_buffer& buf, Parser& p, char* to, size_t n, size_t& parsed) {
  p.get().body().data = to;
  p.get().body().size = n;
  error_code ec;
  while (buf.size() > 0 && !p.is_done()) {
    const size_t used = p.put(buf.data(), ec);
    buf.consume(used);
    if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
    if (ec || used == 0) break;
  }
  parsed = n - p.get().body().size;
  return ec;
}

// While a request waits on the upstream, nothing reads its client's
// socket, and a client that hung up would hold its connection and the
// upstream's for as long as the upstream stays silent: the socket is
// watched meanwhile. Bytes of a next request the client sends are read
// into its connection's buffer, where that request's read finds them, up
// to this many. A client further ahead is let go, with its exchange: its
// hang-up could not be seen behind bytes it is not read, and no browser
// runs that far ahead of an answer.
constexpr size_t kReadAhead = 64 << 10;

// What a look at the waiting client's socket found.
enum class ClientHeard {
  kNothing,  // all it sent is read: wait for more
  kGone,     // it hung up, its socket failed, or it ran kReadAhead ahead
  kStop,     // watch no more: a socket that cannot be read so
};

// Reads what the client's socket holds now into `buf` through `read_now`
// (a read that does not wait: bytes, 0 at the peer's end, -1 with errno);
// `ahead` counts the bytes so read while its request waits.
template <typename ReadNow>
ClientHeard readAhead(boost::beast::flat_buffer& buf, size_t& ahead, ReadNow read_now) {
  for (;;) {
    const size_t room = std::min(kReadAhead - ahead, buf.max_size() - buf.size());
    if (room == 0) return ClientHeard::kGone;
    const asio::mutable_buffer to = buf.prepare(std::min(room, kUpBuffer));
    const ssize_t n = read_now(to);
    if (n > 0) {
      buf.commit(static_cast<size_t>(n));
      ahead += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return ClientHeard::kGone;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return ClientHeard::kNothing;
    return err == EOPNOTSUPP ? ClientHeard::kStop : ClientHeard::kGone;
  }
}
}  // namespace detail

namespace detail {

// The idle connections to upstreams that a proxy's workers keep, by
// upstream key (ParsedUpstream::key). While it keeps any, a timer of the
// proxy's clock looks at them (kept_conns.h): one idle past the idle time,
// or that its upstream closed or sent to unasked, is let go then. Shared
// with that timer, which may run as the proxy goes.
class UpPool : public std::enable_shared_from_this<UpPool> {
 public:
  UpPool(const Clock& clock, size_t max_idle, Duration idle_time)
      : clock_(clock), max_idle_(max_idle), idle_time_(idle_time) {}

  // An idle connection to `key`, or none; stale ones are dropped.
  std::unique_ptr<UpConn> Take(const std::string& key) VARNEL_EXCLUDES(mu_) {
    const MonoTime now = clock_.Now();
    for (;;) {
      std::unique_ptr<UpConn> c;
      {
        MutexLock lock(mu_);
        auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        c = std::move(it->second.back());
        it->second.pop_back();
      }
      // Looked at outside the lock, which every request takes: the look is
      // a system call or two. Anything waiting but a TLS session ticket
      // (the upstream's end, a TLS close_notify, an answer nobody asked
      // for) leaves it out of step or gone.
      if (now - c->since > idle_time_) continue;
      if (c->s.LookKept() != KeptState::kQuiet) continue;
      return c;
    }
  }

  void Put(const std::string& key, std::unique_ptr<UpConn> c) VARNEL_EXCLUDES(mu_) {
    // Bytes read past the answer are an upstream out of step: kept, they
    // would be taken for the answer to the next request, another client's
    // perhaps. The connection ends instead; and a pool of no size keeps
    // nothing.
    if (c->buf.size() != 0 || max_idle_ == 0) return;
    c->since = clock_.Now();
    std::unique_ptr<UpConn> extra;  // freed after the lock
    MutexLock lock(mu_);
    extra = keep(key, std::move(c));
    if (!look_ && !stopped_) arm();
  }

  size_t Size() const VARNEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    size_t n = 0;
    for (const auto& [k, v] : idle_) n += v.size();
    return n;
  }

  // No more looks: the proxy goes.
  void Stop() VARNEL_EXCLUDES(mu_) {
    std::unique_ptr<Timer> t;
    {
      MutexLock lock(mu_);
      stopped_ = true;
      t = std::move(look_);
    }
    if (t) t->Stop();
  }

 private:
  void arm() VARNEL_REQUIRES(mu_) {
    look_ = clock_.AfterFunc(KeptLookStep(idle_time_), [weak = weak_from_this()] {
      if (auto pool = weak.lock()) pool->look();
    });
  }

  // Keeps c last in key's list: the one a request takes first. Gives back
  // the oldest when the list is full, to be freed after the lock.
  std::unique_ptr<UpConn> keep(const std::string& key, std::unique_ptr<UpConn> c) VARNEL_REQUIRES(mu_) {
    std::unique_ptr<UpConn> extra;
    auto& list = idle_[key];
    if (list.size() >= max_idle_) {
      extra = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(c));
    return extra;
  }

  // On the clock's thread: lets go of the connections idle past the idle
  // time and of those whose upstream ended them or sent unasked. A TLS
  // one with bytes waiting is taken out while they are read through TLS
  // (UpConn's stream is no one else's then): a session ticket keeps it.
  void look() VARNEL_EXCLUDES(mu_) {
    struct Seen {
      const UpConn* c;
      MonoTime since;  // with c, which connection it was: one taken and put back since is another
      int fd;
      bool tls;
      KeptState st = KeptState::kQuiet;
    };
    std::unique_ptr<Timer> done;  // the timer that fired, freed after the lock
    std::vector<std::unique_ptr<UpConn>> gone;
    std::vector<Seen> seen;
    {
      MutexLock lock(mu_);
      done = std::move(look_);
      const MonoTime now = clock_.Now();
      for (auto& [key, list] : idle_) {
        for (auto it = list.begin(); it != list.end();) {
          if (now - (*it)->since > idle_time_) {
            gone.push_back(std::move(*it));
            it = list.erase(it);
            continue;
          }
          seen.push_back({it->get(), (*it)->since, (*it)->s.Fd(), (*it)->tls});
          ++it;
        }
      }
    }
    // The looks are system calls, made outside the lock; a connection a
    // request takes meanwhile is the request's.
    for (Seen& k : seen) k.st = LookAtKept(k.fd);
    std::erase_if(seen, [](const Seen& k) { return k.st == KeptState::kQuiet; });
    std::vector<std::pair<std::string, std::unique_ptr<UpConn>>> read;  // TLS ones with bytes waiting
    {
      MutexLock lock(mu_);
      for (auto& [key, list] : idle_) {
        std::erase_if(list, [&](std::unique_ptr<UpConn>& c) {
          auto k = std::find_if(seen.begin(), seen.end(),
                                [&](const Seen& s) { return s.c == c.get() && s.since == c->since; });
          if (k == seen.end()) return false;
          if (k->st == KeptState::kData && k->tls) {
            read.emplace_back(key, std::move(c));
          } else {
            gone.push_back(std::move(c));
          }
          return true;
        });
      }
    }
    std::vector<std::pair<std::string, std::unique_ptr<UpConn>>> back;
    for (auto& [key, c] : read) {
      if (c->s.LookKept() == KeptState::kQuiet) {
        back.emplace_back(std::move(key), std::move(c));
      } else {
        gone.push_back(std::move(c));
      }
    }
    MutexLock lock(mu_);
    for (auto& [key, c] : back) {
      if (std::unique_ptr<UpConn> extra = keep(key, std::move(c))) gone.push_back(std::move(extra));
    }
    const bool kept =
        std::any_of(idle_.begin(), idle_.end(), [](const auto& kv) { return !kv.second.empty(); });
    if (kept && !stopped_ && !look_) arm();
    // gone and done go after the lock.
  }

  const Clock& clock_;
  const size_t max_idle_;
  const Duration idle_time_;
  mutable Mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<UpConn>>> idle_ VARNEL_GUARDED_BY(mu_);
  std::unique_ptr<Timer> look_ VARNEL_GUARDED_BY(mu_);  // pending while connections are kept
  bool stopped_ VARNEL_GUARDED_BY(mu_) = false;
};

}  // namespace detail

struct ReverseProxy::Impl {
  explicit Impl(Options opts)
      : o(opts),
        clock(o.clock ? *o.clock : RealClock()),
        pool(std::make_shared<detail::UpPool>(clock, o.max_idle, o.idle_time)) {}
  ~Impl() { pool->Stop(); }

  // An idle connection to `key`, or none; stale ones are dropped.
  std::unique_ptr<detail::UpConn> take(const std::string& key) { return pool->Take(key); }
  void put(const std::string& key, std::unique_ptr<detail::UpConn> c) { pool->Put(key, std::move(c)); }

  Result<std::unique_ptr<detail::UpConn>> dial(const Context& ctx, const detail::Endpoint& ep) {
    ScopedContext dctx(WithTimeout(ctx, o.dial_timeout, clock));
    detail::AnyStream s = TRY(detail::Connect(dctx, ep));
    dialled.fetch_add(1, std::memory_order_relaxed);
    return std::make_unique<detail::UpConn>(std::move(s), ep.tls);
  }

  using Upstream = detail::ParsedUpstream;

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
  const std::shared_ptr<detail::UpPool> pool;
  // The parsed upstreams have a lock of their own: every request takes
  // both, the pool's twice.
  mutable Mutex endpoints_mu;
  std::map<std::string, std::shared_ptr<const Upstream>> endpoints VARNEL_GUARDED_BY(endpoints_mu);
  std::atomic<size_t> dialled{0};
};

}  // namespace varnel::net
