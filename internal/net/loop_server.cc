#include "internal/net/loop_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/base/text.h"
#include "internal/net/beast_util.h"
#include "internal/net/http_write.h"
#include "internal/net/server_conn.h"

namespace varnel::net::detail {

namespace http = boost::beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The first bytes of a request are read in one go (see kConnBuffer of
// server.cc).
constexpr size_t kLoopBuffer = 16 << 10;

// Whether the request asks to switch protocols (a websocket's upgrade).
bool asksUpgrade(const ExchangeParser& p) { return p.get().find(http::field::upgrade) != p.get().end(); }

// The request as the loop handler sees it; what it chose is read after.
class LoopExchangeImpl final : public LoopExchange {
 public:
  explicit LoopExchangeImpl(const ServerRequest& req) : req_(req) {}

  enum class Choice { kLeft, kRespond, kForward };

  const ServerRequest& Request() const override { return req_; }
  void Respond(ServerResponse resp) override {
    if (choice_ != Choice::kLeft) return;
    choice_ = Choice::kRespond;
    resp_ = std::move(resp);
  }
  void Forward(ReverseProxy& proxy, std::unique_ptr<Forwarding> f) override {
    if (choice_ != Choice::kLeft || !f) return;
    choice_ = Choice::kForward;
    proxy_ = &proxy;
    f_ = std::move(f);
  }

  Choice choice() const { return choice_; }
  ServerResponse& response() { return resp_; }
  ReverseProxy& proxy() { return *proxy_; }
  Forwarding& forwarding() { return *f_; }

 private:
  const ServerRequest& req_;
  Choice choice_ = Choice::kLeft;
  ServerResponse resp_;
  ReverseProxy* proxy_ = nullptr;
  std::unique_ptr<Forwarding> f_;
};

}  // namespace

void LoopWatch::Arm(const std::weak_ptr<void>& owner, Duration limit, std::function<void()> expire) {
  const auto now = LoopClock::now();
  deadline_ = now + limit;
  limit_ = limit;
  armed_ = true;
  expire_ = std::move(expire);
  looks_.Begin();
  if (expired_) return;
  const Duration first = looks_.Step(limit);
  if (!pending_ || now + first < due_) wait(owner, first);
}

void LoopWatch::wait(const std::weak_ptr<void>& owner, LoopClock::duration in) {
  pending_ = true;
  due_ = LoopClock::now() + in;
  // Setting the timer again voids the pending wait, whose handler then
  // sees an older serial.
  timer_.expires_after(in);
  timer_.async_wait([this, owner, serial = ++serial_](error_code ec) {
    auto alive = owner.lock();  // `this` lives as long as its owner
    if (!alive || serial != serial_) return;
    pending_ = false;
    if (ec || !armed_) return;
    const std::optional<size_t> queued = SendQueued(fd_);
    const auto now = LoopClock::now();
    if (looks_.Shrank(queued)) deadline_ = now + limit_;
    if (now < deadline_) return wait(owner, std::min<Duration>(deadline_ - now, looks_.Step(limit_)));
    armed_ = false;
    expired_ = true;
    if (expire_) expire_();
  });
}

std::unique_ptr<LoopUp> Loop::Take(const LoopKey& key, Duration idle_time) {
  auto it = idle.find(key);
  if (it == idle.end()) return nullptr;
  const auto now = LoopClock::now();
  while (!it->second.empty()) {
    std::unique_ptr<LoopUp> up = std::move(it->second.back());
    it->second.pop_back();
    if (now - up->since > idle_time) continue;
    // An upstream that closed it, or sends unasked (out of step), is left.
    char b;
    const ssize_t n = ::recv(up->s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return up;
  }
  return nullptr;
}

void Loop::Put(const LoopKey& key, std::unique_ptr<LoopUp> up, size_t max_idle, Duration idle_time) {
  // Bytes read past the answer: out of step (see UpPool::Put).
  if (up->buf.size() != 0 || max_idle == 0) return;
  up->since = LoopClock::now();
  up->expires = up->since + idle_time;
  auto it = idle.find(key);
  if (it == idle.end()) it = idle.try_emplace({key.first, std::string(key.second)}).first;
  auto& list = it->second;
  if (list.size() >= max_idle) list.erase(list.begin());
  list.push_back(std::move(up));
  const Duration step = KeptLookStep(idle_time);
  if (looking && step >= look_step) return;
  look_step = std::min(look_step, step);
  lookLater();
}

void Loop::lookLater() {
  looking = true;
  // Setting the timer again voids the pending wait, whose handler then
  // sees operation_aborted.
  kept_look.expires_after(look_step);
  kept_look.async_wait([this](error_code ec) {
    if (ec) return;
    looking = false;
    lookAtKept();
  });
}

void Loop::lookAtKept() {
  const auto now = LoopClock::now();
  bool kept = false;
  Duration step = kKeptLookEvery;
  for (auto& [key, list] : idle) {
    // A plain upstream's bytes unasked are out of step (the loops forward
    // to no TLS one).
    std::erase_if(list, [now](const std::unique_ptr<LoopUp>& up) {
      return now >= up->expires || LookAtKept(up->s.native_handle()) != KeptState::kQuiet;
    });
    for (const auto& up : list) step = std::min(step, KeptLookStep(up->expires - up->since));
    kept = kept || !list.empty();
  }
  look_step = step;
  if (kept) lookLater();
}

LoopConn::LoopConn(LoopServer& srv, Loop& l, tcp::socket sock, std::shared_ptr<void> record,
                   const ServerOptions& options)
    : server(srv),
      loop(l),
      s(std::move(sock)),
      rec(std::move(record)),
      header_timeout(options.header_timeout),
      body_timeout(options.body_timeout),
      send_timeout(options.send_timeout),
      header_watch(l.ioc),
      body_watch(l.ioc),
      up_watch(l.ioc),
      send_watch(l.ioc, s.native_handle()) {
  BoundReadBuffer(buf);
  buf.reserve(kLoopBuffer);
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  auto ep = s.remote_endpoint(ec);
  if (!ec) remote = JoinHostPort(ep.address().to_string(), ep.port());
}

void LoopConn::CloseAll() {
  closed = true;
  error_code ig;
  s.close(ig);
  if (up != nullptr) up->close(ig);
  header_watch.Stop();
  body_watch.Stop();
  up_watch.Stop();
  send_watch.Stop();
}

bool LoopConn::ClientGone() {
  if (closed || !s.is_open()) return true;
  char b;
  const ssize_t n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Acquired<std::unique_ptr<LoopServer>> LoopServer::Start(int loops, LoopHost& host, LoopHandler handler,
                                                        const ServerOptions& options) {
  std::unique_ptr<LoopServer> srv;
  error_code refused = Acquire([&] {
    srv.reset(new LoopServer(host, std::move(handler), options));
    srv->loops_.reserve(loops);
  });
  if (refused) return std::unexpected(refused);
  for (int i = 0; i < loops; ++i) {
    // The loop whole (its context's descriptors, its timers), then its
    // thread: a part refused refuses the loop, and the loops made serve.
    std::unique_ptr<Loop> l;
    refused = MakeLoop([&]() -> asio::io_context& {
      l = std::make_unique<Loop>();
      l->guard.emplace(l->ioc.get_executor());
      return l->ioc;
    });
    if (!refused)
      refused = Acquire([raw = l.get()] { raw->thread = std::thread([raw] { RunLoop(raw->ioc); }); });
    if (refused) break;
    srv->loops_.push_back(std::move(l));  // reserved: cannot throw
  }
  if (srv->loops_.empty()) return std::unexpected(refused);
  return srv;
}

LoopServer::~LoopServer() {
  // The blocking work first: it resumes its requests on the loops.
  (void)workers_.JoinAll();
  for (auto& l : loops_) {
    l->guard.reset();
    l->ioc.stop();
  }
  for (auto& l : loops_)
    if (l->thread.joinable()) l->thread.join();
  // The loops' contexts go with their pending work (the coroutines of
  // connections still open, which end their sockets).
}

size_t LoopServer::Next() { return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

void LoopServer::Adopt(size_t loop, tcp::socket sock, std::shared_ptr<void> rec) {
  Loop& l = *loops_[loop];
  // Made here, before the loop sees it, so the connection has its abort
  // when Adopt returns.
  std::shared_ptr<LoopConn> c;
  if (Acquire([&] { c = std::make_shared<LoopConn>(*this, l, std::move(sock), rec, options_); })) {
    host_.SetAbort(rec, [] {});
    host_.Done(rec);
    return;
  }
  host_.SetAbort(rec, [weak = std::weak_ptr<LoopConn>(c), &l] {
    asio::post(l.ioc, [weak] {
      if (auto conn = weak.lock()) conn->CloseAll();
    });
  });
  asio::co_spawn(l.ioc, serve(std::move(c)), [](const std::exception_ptr&) {
    // A fault (no memory) ends its connection; the coroutine's frame
    // closed the socket and told the server.
  });
}

asio::awaitable<void> LoopServer::OffLoop(std::function<void()> fn) {
  if (!fn) co_return;
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &fn, ex](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        bool start = false;
        {
          MutexLock lock(mu_);
          blocking_.push_back([fn = std::move(fn), h, ex] {
            try {
              fn();
            } catch (...) {
              // The work's fault is its own; the request goes on.
            }
            asio::post(ex, [h] { std::move (*h)(); });
          });
          start = !running_;
          running_ = true;
        }
        if (start) startBlocking(ex);
      },
      asio::use_awaitable);
}

void LoopServer::startBlocking(const asio::any_io_executor& ex) {
  if (workers_.Start([this] { runBlocking(); })) return;
  // No thread for it now: tried again in a moment, the work waiting
  // meanwhile rather than blocking the loop.
  auto retry = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(100));
  retry->async_wait([this, retry, ex](error_code ec) {
    if (!ec) startBlocking(ex);
  });
}

void LoopServer::runBlocking() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      if (blocking_.empty()) {
        running_ = false;
        return;
      }
      job = std::move(blocking_.front());
      blocking_.pop_front();
    }
    job();
  }
}

asio::awaitable<error_code> LoopSend(LoopConn& c, std::span<const asio::const_buffer> buffers) {
  PendingWrite left(buffers);
  LoopConn* raw = &c;
  const std::weak_ptr<void> owner = c.weak_from_this();
  while (!left.Done()) {
    c.send_watch.Arm(owner, c.send_timeout, [raw] { raw->CloseAll(); });
    auto [ec, wrote] = co_await c.s.async_write_some(left.Rest(), kTuple);
    c.send_watch.Disarm();
    if (c.send_watch.Expired()) co_return asio::error::timed_out;
    if (ec) co_return ec;
    left.Took(wrote);
  }
  co_return error_code{};
}

asio::awaitable<bool> LoopRespond(LoopConn& c, const ServerResponse& resp, bool keep) {
  auto out = WholeAnswer(resp, keep);
  http::response_serializer<http::string_body> sr{out};
  Gathered g;
  if (GatherSerialized(sr, g)) co_return false;
  const auto& b = g.Buffers();
  const error_code ec = co_await LoopSend(c, std::span<const asio::const_buffer>(b.data(), g.size()));
  co_return !ec && keep;
}

asio::awaitable<void> LoopServer::serve(std::shared_ptr<LoopConn> c) {
  struct Ending {
    LoopServer& srv;
    LoopConn& c;
    bool handed = false;
    ~Ending() {
      if (handed) return;
      c.CloseAll();
      srv.host_.Done(c.rec);
    }
  } ending{*this, *c};
  const std::weak_ptr<void> weak = c;
  LoopConn* raw = c.get();
  // One for all the connection's requests: each sets every field the loop
  // fills (the body stays empty), and the context, which every loop's
  // requests share, is not copied again at each.
  ServerRequest req;
  req.remote_addr = c->remote;
  for (bool first = true;; first = false) {
    if (!host_.SetIdle(c->rec, !first) || c->closed) co_return;
    auto p = std::make_unique<ExchangeParser>();
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    c->header_watch.Arm(weak, c->header_timeout, [raw] { raw->CloseAll(); });
    auto [ec, n] = co_await http::async_read_header(c->s, c->buf, *p, kTuple);
    c->header_watch.Disarm();
    if (c->header_watch.Expired() || c->closed) co_return;
    if (const int refused = ec ? ReadRefusal(ec) : 0) {
      (void)co_await LoopRespond(*c, refusalResponse(refused), false);
      co_return;
    }
    if (ec) co_return;
    (void)host_.SetIdle(c->rec, false);
    if (const int refused = host_.MakeRequest(*p, req)) {
      (void)co_await LoopRespond(*c, refusalResponse(refused), false);
      co_return;
    }
    LoopExchangeImpl ex(req);
    if (!asksUpgrade(*p)) {
      try {
        handler_(ex);
      } catch (...) {
        // A handler's fault answers its own request only.
        if (ex.choice() == LoopExchangeImpl::Choice::kLeft)
          ex.Respond(textResponse(500, "Internal Server Error\n"));
      }
    }
    bool keep = false;
    switch (ex.choice()) {
      case LoopExchangeImpl::Choice::kLeft: {
        error_code rel;
        const tcp protocol = c->s.local_endpoint(rel).protocol();
        const int fd = rel ? -1 : c->s.release(rel);
        if (rel || fd < 0) co_return;
        ending.handed = true;
        c->header_watch.Stop();
        c->body_watch.Stop();
        c->up_watch.Stop();
        host_.ToWorker(c->rec, fd, protocol, std::move(c->buf), std::move(p), std::move(req));
        co_return;
      }
      case LoopExchangeImpl::Choice::kRespond:
        // A body nobody read would be taken for the next request.
        keep = co_await LoopRespond(*c, ex.response(), p->get().keep_alive() && p->is_done());
        break;
      case LoopExchangeImpl::Choice::kForward:
        keep = co_await LoopForward(*c, *p, req, ex.proxy().impl(), ex.forwarding());
        break;
    }
    if (!keep) co_return;
  }
}

}  // namespace varnel::net::detail
