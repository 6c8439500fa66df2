#include "internal/net/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include "internal/base/text.h"
#include "internal/base/wait.h"
#include "internal/base/workers.h"
#include "internal/net/accept_backoff.h"
#include "internal/net/beast_util.h"
#include "internal/net/forward.h"
#include "internal/net/forward_parts.h"
#include "internal/net/http_write.h"
#include "internal/net/loop_server.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/server_conn.h"
#include "internal/net/stream.h"
#include "internal/net/websocket.h"
#include "internal/net/websocket_accept.h"

namespace varnel::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using detail::AnyStream;
using detail::Await;
using detail::closeSoon;
using detail::ConnIo;
using detail::error_code;
using detail::OpHandler;
using detail::OpResult;
using detail::refusalResponse;
using detail::serveStream;
using detail::textResponse;
using detail::WaitWatch;
using detail::writeResponse;

namespace {

// The loops that wait for the connections' sockets, a thread and three
// descriptors each. They only hand wake-ups over (the connections' own
// threads do their work), so a few serve many connections.
constexpr int kReactorLoops = 2;

// The event loops of a loop-run front handler: one per core this process
// may run on, at most this many.
constexpr int kMaxEventLoops = 4;

int eventLoops() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(n, 1, kMaxEventLoops);
}

// One accepted connection, served by a worker of its own or a loop. Its
// fields are guarded by HttpServer::Impl::mu, but for idle, which a loop
// sets without it (Impl::SetIdle).
struct ConnRecord {
  std::function<void()> abort;
  std::atomic<bool> idle{false};  // waiting for a request after the first
  bool done = false;
};

// A character a path or query may hold as it is, with nothing to decode:
// unreserved, a sub-delimiter, ":", "@" or "/" ("%" is not one).
bool plainChar(unsigned char c) {
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// The request's path and query from its target; false for a target that is
// no origin form.
bool splitTarget(ServerRequest& req) {
  // Most targets are a path of plain characters and perhaps a query of
  // them: split as they are, with nothing to parse or decode.
  const std::string_view t = req.target;
  const size_t q = t.find('?');
  const std::string_view path = t.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  if (!path.empty() && path[0] == '/' && std::all_of(path.begin(), path.end(), plainChar) &&
      std::all_of(query.begin(), query.end(), [](unsigned char c) { return c == '?' || plainChar(c); })) {
    req.path = path;
    req.query = query;
    return true;
  }
  auto u = boost::urls::parse_origin_form(req.target);
  if (!u) return false;
  req.path = u->path();
  req.query = u->encoded_query();
  return true;
}

// At most one Host field: with two, the handler that checks the first and a
// hop that reads the last would take the request for different hosts.
template <typename Fields>
bool oneHost(const Fields& msg) {
  return msg.count(http::field::host) <= 1;
}

// The answer a request's transfer codings get, or 0 when its body can be
// read: none, or chunked alone. When chunked is not the last coding the
// body's length is unknown, and one read as empty would leave its bytes to
// be taken for the next request (400); a coding under chunked that is not
// understood cannot be passed on as what it is (501); a request of
// HTTP/1.0 has none (400). Either way the connection ends with the answer.
template <typename Message>
int framingRefusal(const Message& msg) {
  int refusal = 0;
  bool chunked_last = false;
  bool any = false;
  auto [first, last] = msg.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    detail::eachToken(it->value(), [&](std::string_view coding) {
      if (chunked_last) refusal = 400;  // a coding after chunked
      chunked_last = HeaderNameEqual(coding, "chunked");
      if (!chunked_last) refusal = 501;
      any = true;
    });
  }
  if (!any) return 0;
  // HTTP/1.0 has no transfer codings: its body's end is not what the
  // field says to a peer of 1.1.
  if (!chunked_last || msg.version() < 11) return 400;
  return refusal;
}

using detail::ExchangeParser;

}  // namespace

struct HttpServer::Impl final : detail::LoopHost {
  Impl(Router r, ServerOptions o) : router(std::move(r)), options(o) {
    auto [c, cancel_fn] = WithCancel(Context::Background());
    ctx = c;
    cancel = cancel_fn;
  }

  // Constant after Listen.
  Router router;
  ExchangeHandler front;   // when set, it sees every request first
  LoopHandler loop_front;  // when set, it sees every request before front
  ServerOptions options;
  // The accepting thread runs this loop; the connections share the reactor,
  // which the accepting thread makes when the first connection waits: a
  // server nobody connects to (an MCP server no agent uses yet) costs its
  // accepting thread alone, not the reactor's threads and descriptors.
  // Both made by listen, which fails when their descriptors are refused.
  std::shared_ptr<detail::Driver> accept_drv;
  // Made by the accepting thread before the first connection, constant
  // after.
  std::unique_ptr<detail::Reactor> reactor;
  // The event loops of loop_front, made with the reactor; the shutdown
  // ends them.
  std::unique_ptr<detail::LoopServer> loops;
  std::optional<tcp::acceptor> acceptor;  // on accept_drv only, once serving
  tcp::endpoint bound;
  Context ctx = Context::Background();  // ends when Shutdown gives up waiting
  CancelFunc cancel;
  std::thread accepter;

  // Guards the fields below and every ConnRecord's. Never held while
  // calling out.
  Mutex mu;
  std::condition_variable cv;
  bool stopping VARNEL_GUARDED_BY(mu) = false;
  // stopping, for the loops to read without the lock (SetIdle).
  std::atomic<bool> shutting{false};
  bool stopped VARNEL_GUARDED_BY(mu) = false;
  // Set once the shutdown has aborted every connection it knew how to.
  bool aborting VARNEL_GUARDED_BY(mu) = false;
  uint64_t next_id VARNEL_GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::shared_ptr<ConnRecord>> conns VARNEL_GUARDED_BY(mu);
  // The connections' workers; last, so they are joined before the rest goes.
  Workers workers;

  const Clock& clock() const { return options.clock != nullptr ? *options.clock : RealClock(); }
  void acceptLoop();
  // Waits for the first connection and makes the reactor; false when the
  // server stops first.
  bool startReactor(AcceptBackoff& backoff);
  // Serves the connection's requests on this worker; `handed` is the head
  // of the first, read on a loop.
  struct Handed {
    std::unique_ptr<ExchangeParser> p;
    ServerRequest req;
  };
  void serve(std::shared_ptr<ConnRecord> rec, std::shared_ptr<ConnIo> io, std::optional<Handed> handed = {});
  // Serves the request of a head read; false when the connection is to end.
  bool serveParsed(const std::shared_ptr<ConnRecord>& rec, const std::shared_ptr<ConnIo>& io,
                   ExchangeParser& p, ServerRequest req, const Context& cctx);
  // Marks the connection ended.
  void done(const std::shared_ptr<ConnRecord>& rec) VARNEL_EXCLUDES(mu);

  // LoopHost:
  bool SetIdle(const std::shared_ptr<void>& rec, bool idle) override;
  void SetAbort(const std::shared_ptr<void>& rec, std::function<void()> abort) override {
    setAbort(std::static_pointer_cast<ConnRecord>(rec), std::move(abort));
  }
  void Done(const std::shared_ptr<void>& rec) override { done(std::static_pointer_cast<ConnRecord>(rec)); }
  void ToWorker(const std::shared_ptr<void>& rec, int fd, tcp protocol, boost::beast::flat_buffer buf,
                std::unique_ptr<ExchangeParser> p, ServerRequest req) override;
  int MakeRequest(const ExchangeParser& p, ServerRequest& req) override;
  bool serveOne(const std::shared_ptr<ConnRecord>& rec, const std::shared_ptr<ConnIo>& io,
                const std::string& remote, bool first);
  bool serveExchange(const std::shared_ptr<ConnRecord>& rec, const std::shared_ptr<ConnIo>& io,
                     const std::string& remote, bool first, const Context& cctx);
  // Forgets the records of connections that have ended.
  void forgetDone() VARNEL_REQUIRES(mu);
  // Gives the connection its new abort, the one of the websocket it became.
  void setAbort(const std::shared_ptr<ConnRecord>& rec, std::function<void()> abort) VARNEL_EXCLUDES(mu);
};

void HttpServer::Impl::forgetDone() {
  std::erase_if(conns, [](const auto& kv) { return kv.second->done; });
}

void HttpServer::Impl::setAbort(const std::shared_ptr<ConnRecord>& rec, std::function<void()> abort) {
  {
    MutexLock lock(mu);
    rec->abort = abort;
    if (!aborting) return;
  }
  // The shutdown's aborts have passed by while the connection was becoming
  // a websocket, and its old abort could no longer reach the socket: it
  // ends here instead of holding the shutdown until its peer leaves.
  abort();
}

bool HttpServer::Impl::startReactor(AcceptBackoff& backoff) {
  for (;;) {
    // The connection stays queued in the listener's backlog meanwhile.
    OpResult r = Await(
        ctx, accept_drv,
        [this] {
          error_code ig;
          acceptor->close(ig);
        },
        [this](OpHandler h) {
          acceptor->async_wait(tcp::acceptor::wait_read,
                               [h = std::move(h)](error_code ec) mutable { h(ec); });
        });
    {
      MutexLock lock(mu);
      if (stopping) return false;
    }
    if (r) {
      auto made = detail::Reactor::Start(kReactorLoops);
      if (made && loop_front) {
        auto event_loops = detail::LoopServer::Start(eventLoops(), *this, loop_front, options);
        if (event_loops) {
          loops = std::move(*event_loops);
        } else {
          made = std::unexpected(event_loops.error());
        }
      }
      if (made) {
        reactor = std::move(*made);
        return true;
      }
      // No thread or no descriptor for a loop now: like a refused accept.
      r.ec = made.error();
    }
    if (!backoff.Pause(ctx, r.ec.value())) return false;
  }
}

void HttpServer::Impl::acceptLoop() {
  AcceptBackoff backoff("http: accept", clock());
  if (!startReactor(backoff)) return;
  for (;;) {
    std::shared_ptr<detail::Driver> d;
    std::shared_ptr<tcp::socket> sock;
    size_t on_loop = 0;
    if (error_code ec = detail::Acquire([&] {
          if (loops) {
            on_loop = loops->Next();
            sock = std::make_shared<tcp::socket>(loops->Context(on_loop));
          } else {
            d = detail::Driver::On(*reactor);
            sock = std::make_shared<tcp::socket>(d->executor());
          }
        })) {
      if (!backoff.Pause(ctx, ec.value())) return;
      continue;
    }
    OpResult r = Await(
        ctx, accept_drv,
        [this] {
          error_code ig;
          acceptor->close(ig);
        },
        [this, sock](OpHandler h) {
          acceptor->async_accept(*sock, [h = std::move(h)](error_code ec) mutable { h(ec); });
        });
    {
      MutexLock lock(mu);
      forgetDone();
      if (stopping) {
        error_code ig;
        sock->close(ig);
        return;
      }
    }
    if (!r) {
      // Out of descriptors and the like: the listener waits a moment and
      // goes on, whatever the error.
      if (!backoff.Pause(ctx, r.ec.value())) return;
      continue;
    }
    backoff.Accepted();
    if (loops) {
      // The loop gives it its abort.
      auto rec = std::make_shared<ConnRecord>();
      {
        MutexLock lock(mu);
        conns.emplace(next_id++, rec);
      }
      loops->Adopt(on_loop, std::move(*sock), rec);
      continue;
    }
    auto io = std::make_shared<ConnIo>(detail::PlainStream(d, std::move(*sock)));
    auto rec = std::make_shared<ConnRecord>();
    rec->abort = [weak = std::weak_ptr<ConnIo>(io)] {
      if (auto i = weak.lock()) closeSoon(i);
    };
    uint64_t id = 0;
    {
      MutexLock lock(mu);
      id = next_id++;
      conns.emplace(id, rec);
    }
    if (Status st = workers.Start([this, rec, io] { serve(rec, io); }); !st) {
      // No thread for it: this connection fails, the server goes on.
      closeSoon(io);
      MutexLock lock(mu);
      conns.erase(id);
    }
  }
}

void HttpServer::Impl::done(const std::shared_ptr<ConnRecord>& rec) {
  MutexLock lock(mu);
  rec->done = true;
  cv.notify_all();
}

bool HttpServer::Impl::SetIdle(const std::shared_ptr<void>& r, bool idle) {
  // Without the lock, which every connection of every loop would take twice
  // a request. The shutdown sets shutting before it looks for idle
  // connections, so one at least sees the other: a connection that goes
  // idle then is either seen and aborted or sees the shutdown and ends.
  auto* rec = static_cast<ConnRecord*>(r.get());
  rec->idle.store(idle);
  return !(idle && shutting.load());
}

int HttpServer::Impl::MakeRequest(const ExchangeParser& p, ServerRequest& req) {
  // `req` may be the connection's last request, whose room is used again.
  const auto& msg = p.get();
  req.method.assign(msg.method_string());
  req.target.assign(msg.target());
  detail::GetHeaders(msg, req.headers);
  if (!splitTarget(req) || !oneHost(msg)) return 400;
  return framingRefusal(msg);
}

void HttpServer::Impl::ToWorker(const std::shared_ptr<void>& r, int fd, tcp protocol,
                                boost::beast::flat_buffer buf, std::unique_ptr<ExchangeParser> p,
                                ServerRequest req) {
  auto rec = std::static_pointer_cast<ConnRecord>(r);
  std::shared_ptr<detail::Driver> d;
  std::optional<tcp::socket> sock;
  if (detail::Acquire([&] {
        d = detail::Driver::On(*reactor);
        sock.emplace(d->executor());
      })) {
    ::close(fd);
    done(rec);
    return;
  }
  error_code ec;
  sock->assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    done(rec);
    return;
  }
  auto io = std::make_shared<ConnIo>(detail::PlainStream(d, std::move(*sock)));
  io->buf = std::move(buf);
  setAbort(rec, [weak = std::weak_ptr<ConnIo>(io)] {
    if (auto i = weak.lock()) closeSoon(i);
  });
  auto handed = std::make_shared<Handed>(Handed{std::move(p), std::move(req)});
  if (Status st = workers.Start([this, rec, io, handed] { serve(rec, io, std::move(*handed)); }); !st) {
    // No thread for it: this connection fails, the server goes on.
    closeSoon(io);
    done(rec);
  }
}

void HttpServer::Impl::serve(std::shared_ptr<ConnRecord> rec, std::shared_ptr<ConnIo> io,
                             std::optional<Handed> handed) {
  std::string remote = io->s->RemoteAddr();
  // A context of the connection's own: its operations register their
  // wake-ups there, not on the server's context that every connection
  // shares.
  ScopedContext cctx(WithCancel(ctx));
  auto drop = [weak = std::weak_ptr<ConnIo>(io)] {
    if (auto i = weak.lock()) closeSoon(i);
  };
  io->header_watch = std::make_shared<WaitWatch>(clock(), options.header_timeout, drop);
  io->send_watch = std::make_shared<WaitWatch>(clock(), options.send_timeout, drop, io->s->Fd());
  bool more = true;
  if (handed) {
    more = serveParsed(rec, io, *handed->p, std::move(handed->req), cctx);
    handed.reset();
  }
  for (bool first = !handed; more; first = false) {
    more = front ? serveExchange(rec, io, remote, first, cctx) : serveOne(rec, io, remote, first);
  }
  io->header_watch->Stop();
  io->send_watch->Stop();
  closeSoon(io);
  done(rec);
}

// Serves one request; false when the connection is to end.
bool HttpServer::Impl::serveOne(const std::shared_ptr<ConnRecord>& rec, const std::shared_ptr<ConnIo>& io,
                                const std::string& remote, bool first) {
  {
    MutexLock lock(mu);
    rec->idle = !first;
    if (stopping && rec->idle) return false;
  }
  std::function<void()> drop = [io] {
    if (io->s) io->s->Close();
  };
  detail::BoundedParser<true, http::string_body> p;
  p.body_limit(options.max_body);
  io->header_watch->Begin();
  OpResult r = Await(ctx, io->drv, drop,
                     [io, &p](OpHandler h) { http::async_read_header(*io->s, io->buf, p, std::move(h)); });
  if (!io->header_watch->End()) return false;
  if (const int refused = r ? 0 : detail::ReadRefusal(r.ec)) {
    writeResponse(ctx, io, drop, refusalResponse(refused), false);
    return false;
  }
  if (!r && r.ec != http::error::body_limit) return false;
  {
    MutexLock lock(mu);
    rec->idle = false;
  }
  // A body whose length cannot be read is not read at all: its bytes
  // would be taken for what they are not.
  if (const int refused = framingRefusal(p.get())) {
    writeResponse(ctx, io, drop, refusalResponse(refused), false);
    return false;
  }
  // A declared length over the limit fails already with the header.
  // The body, at most max_body bytes, arrives within the body time-out
  // or the connection ends.
  if (r) {
    ScopedContext bctx(WithTimeout(ctx, options.body_timeout, clock()));
    r = Await(bctx, io->drv, drop,
              [io, &p](OpHandler h) { http::async_read(*io->s, io->buf, p, std::move(h)); });
  }

  auto respond = [&](const ServerResponse& resp, bool keep_alive) {
    return writeResponse(ctx, io, drop, resp, keep_alive);
  };
  if (!r) {
    if (r.ec == http::error::body_limit) respond(textResponse(413, "Request Entity Too Large\n"), false);
    if (const int refused = detail::ReadRefusal(r.ec)) respond(refusalResponse(refused), false);
    return false;
  }

  auto& msg = p.get();
  ServerRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.headers = detail::GetHeaders(msg);
  req.body = msg.body();
  req.remote_addr = remote;
  req.context = ctx;
  if (!splitTarget(req) || !oneHost(msg)) {
    respond(refusalResponse(400), false);
    return false;
  }
  if (const StreamHandler* sh = router.FindStream(req)) {
    serveStream(ctx, io, drop, std::move(req), *sh, {});
    return false;
  }

  if (boost::beast::websocket::is_upgrade(msg)) {
    if (const WebSocketHandler* wsh = router.FindWebSocket(req.path)) {
      const std::optional<ServerResponse> refusal = router.CheckUpgrade(req);
      if (refusal) {
        // Refused before the upgrade: the answer goes out as plain HTTP and
        // the connection ends, so nothing half-upgraded is left behind.
        respond(*refusal, false);
        return false;
      }
      io->header_watch->Stop();
      std::optional<AnyStream> s;
      io->drv->Run([&] { s.swap(io->s); });
      auto accepted =
          detail::AcceptWebSocket(ctx, std::move(*s), msg, options.websocket_read_limit, options.clock);
      if (!accepted) return false;
      setAbort(rec, accepted->abort);
      try {
        (*wsh)(req, std::move(accepted->ws));
      } catch (...) {
        // A handler's fault ends its connection, not the server.
      }
      return false;
    }
  }

  ServerResponse resp;
  try {
    resp = router.Serve(req);
  } catch (...) {
    resp = textResponse(500, "Internal Server Error\n");
  }
  return respond(resp, msg.keep_alive());
}

bool HttpServer::Impl::serveExchange(const std::shared_ptr<ConnRecord>& rec,
                                     const std::shared_ptr<ConnIo>& io, const std::string& remote, bool first,
                                     const Context& cctx) {
  {
    MutexLock lock(mu);
    rec->idle = !first;
    if (stopping && rec->idle) return false;
  }
  std::function<void()> drop = [io] {
    if (io->s) io->s->Close();
  };
  ExchangeParser p;
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  io->header_watch->Begin();
  OpResult r = Await(cctx, io->drv, drop,
                     [io, &p](OpHandler h) { http::async_read_header(*io->s, io->buf, p, std::move(h)); });
  if (!io->header_watch->End()) return false;
  if (const int refused = r ? 0 : detail::ReadRefusal(r.ec)) {
    writeResponse(cctx, io, drop, refusalResponse(refused), false);
    return false;
  }
  if (!r) return false;
  {
    MutexLock lock(mu);
    rec->idle = false;
  }
  ServerRequest req;
  req.remote_addr = remote;
  if (const int refused = MakeRequest(p, req)) {
    writeResponse(cctx, io, drop, refusalResponse(refused), false);
    return false;
  }
  return serveParsed(rec, io, p, std::move(req), cctx);
}

bool HttpServer::Impl::serveParsed(const std::shared_ptr<ConnRecord>& rec, const std::shared_ptr<ConnIo>& io,
                                   ExchangeParser& p, ServerRequest req, const Context& cctx) {
  return detail::ServeExchange(
      cctx, io, p, std::move(req), options,
      [this, rec](std::function<void()> a) { setAbort(rec, std::move(a)); }, front);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string host, uint16_t port, ExchangeHandler front,
                                                       ServerOptions options) {
  auto srv = TRY(listen(std::move(host), port, Router(), options, std::move(front)));
  return srv;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string host, uint16_t port, LoopHandler loop,
                                                       ExchangeHandler front, ServerOptions options) {
  auto srv = TRY(listen(std::move(host), port, Router(), options, std::move(front), std::move(loop)));
  return srv;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string host, uint16_t port, Router router,
                                                       ServerOptions options) {
  auto srv = TRY(listen(std::move(host), port, std::move(router), options, nullptr));
  return srv;
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string host, uint16_t port, Router router,
                                                       ServerOptions options, ExchangeHandler front,
                                                       LoopHandler loop) {
  error_code ec;
  asio::ip::address addr;
  if (host.empty()) {
    addr = asio::ip::address_v4::any();
  } else if (host == "localhost") {
    addr = asio::ip::address_v4::loopback();
  } else {
    addr = asio::ip::make_address(host, ec);
    if (ec) return Failf("http: listen {:?}: the host must be an IP address or localhost", host);
  }
  auto impl = std::make_unique<Impl>(std::move(router), options);
  impl->front = std::move(front);
  impl->loop_front = std::move(loop);
  tcp::endpoint ep(addr, port);
  // The accepting loop's descriptors, then the listener's: each may be
  // refused at the open-files limit.
  auto drv = detail::Driver::New();
  if (!drv) return Failf("http: listen {}: {}", JoinHostPort(host, port), drv.error().message());
  impl->accept_drv = std::move(*drv);
  if (error_code made = detail::Acquire([&] { impl->acceptor.emplace(impl->accept_drv->executor()); }))
    return Failf("http: listen {}: {}", JoinHostPort(host, port), made.message());
  auto& a = *impl->acceptor;
  if (a.open(ep.protocol(), ec); !ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->bound = a.local_endpoint(ec);
  if (ec) return Failf("http: listen {}: {}", JoinHostPort(host, port), ec.message());
  try {
    Impl* raw = impl.get();
    impl->accepter = std::thread([raw] { raw->acceptLoop(); });
  } catch (const std::system_error& e) {
    return Failf("http: listen {}: {}", JoinHostPort(host, port), e.what());
  }
  return std::make_unique<HttpServer>(std::move(impl));
}

uint16_t HttpServer::Port() const { return impl_->bound.port(); }

std::string HttpServer::Addr() const {
  return JoinHostPort(impl_->bound.address().to_string(), impl_->bound.port());
}

void HttpServer::Shutdown(Duration grace) {
  Impl& s = *impl_;
  {
    MutexLock lock(s.mu);
    if (s.stopped) return;
    s.stopping = true;
    s.shutting.store(true);
  }
  s.accept_drv->Dispatch([&s] {
    error_code ig;
    s.acceptor->close(ig);
  });
  if (s.accepter.joinable()) s.accepter.join();

  auto abortWhere = [&](bool idle_only) {
    std::vector<std::function<void()>> aborts;
    {
      MutexLock lock(s.mu);
      if (!idle_only) s.aborting = true;
      for (auto& [id, rec] : s.conns)
        if (!rec->done && (!idle_only || rec->idle)) aborts.push_back(rec->abort);
    }
    for (auto& a : aborts) a();
  };
  abortWhere(true);
  {
    const Clock& clock = s.clock();
    MutexLock lock(s.mu);
    // Ends with the grace whatever happens; the wait's own result says
    // nothing more than the test below.
    (void)CondWaitUntil(
        Context::Background(), lock, s.cv, clock.Now() + grace, clock, [&]() VARNEL_REQUIRES(s.mu) {
          return std::all_of(s.conns.begin(), s.conns.end(), [](const auto& kv) { return kv.second->done; });
        });
  }
  s.cancel();
  abortWhere(false);
  (void)s.workers.JoinAll();  // without a bound: true
  if (s.loops) {
    // The loops' connections end once their sockets are closed; a
    // connection a loop hands to a worker now is aborted as it is handed
    // (setAbort) and joined with the loops' blocking work.
    {
      MutexLock lock(s.mu);
      (void)CondWait(Context::Background(), lock, s.cv, [&]() VARNEL_REQUIRES(s.mu) {
        return std::all_of(s.conns.begin(), s.conns.end(), [](const auto& kv) { return kv.second->done; });
      });
    }
    s.loops.reset();
    (void)s.workers.JoinAll();
  }
  MutexLock lock(s.mu);
  s.conns.clear();
  s.stopped = true;
}

HttpServer::~HttpServer() { Shutdown(Duration::zero()); }

}  // namespace varnel::net
