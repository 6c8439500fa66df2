// A connection the HTTP server serves on a thread of its own: its buffers
// and its loop, the time limit of each request's header, whole and
// streamed answers, and one request of a front handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/net/forward.h"
#include "internal/net/loop_server.h"
#include "internal/net/server.h"
#include "internal/net/stream.h"

namespace varnel::net::detail {

// Bounds the wait for each request's header with one timer per connection
// rather than one per request: the process's real timers share one thread
// and its lock, and with a timer added and removed at every request the
// connections' threads queue on that lock (a futex call per request at 64
// connections). The timer is set for the first deadline and left pending
// when the header comes; when it fires after the connection has moved its
// deadline on, it sets itself for what is left, so it is added about once
// per limit, not per request. A connection's deadlines only move later (the
// limit is fixed), so the pending timer is never due after the current one.
class HeaderWatch : public std::enable_shared_from_this<HeaderWatch> {
 public:
  // `expire` drops the connection; it runs on the clock's thread.
  HeaderWatch(const Clock& clock, Duration limit, std::function<void()> expire)
      : clock_(clock), limit_(limit), expire_(std::move(expire)) {}

  // A header is awaited from now on.
  void Begin() VARNEL_EXCLUDES(mu_) {
    const MonoTime now = clock_.Now();
    MutexLock lock(mu_);
    deadline_ = now + limit_;
    waiting_ = true;
    if (!timer_ && !stopped_ && !expired_) arm(limit_);
  }
  // The header came, or its read failed; false when the limit passed
  // first and the connection was dropped for it.
  bool End() VARNEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    waiting_ = false;
    return !expired_;
  }
  // No header is awaited any more: the connection has ended or become
  // something else (a websocket, a stream), which a pending timer would
  // only outlive.
  void Stop() VARNEL_EXCLUDES(mu_) {
    std::unique_ptr<Timer> t;
    {
      MutexLock lock(mu_);
      stopped_ = true;
      t = std::move(timer_);
    }
    if (t) t->Stop();
  }

 private:
  void arm(Duration in) VARNEL_REQUIRES(mu_) {
    timer_ = clock_.AfterFunc(in, [weak = weak_from_this()] {
      if (auto w = weak.lock()) w->fire();
    });
  }

  void fire() VARNEL_EXCLUDES(mu_) {
    std::unique_ptr<Timer> done;  // the timer that fired, freed after the lock
    {
      MutexLock lock(mu_);
      done = std::move(timer_);
      // Not waiting: the next Begin sets the timer again.
      if (stopped_ || !waiting_) return;
      const MonoTime now = clock_.Now();
      if (now < deadline_) {
        arm(deadline_ - now);
        return;
      }
      expired_ = true;
      waiting_ = false;
    }
    expire_();
  }

  const Clock& clock_;
  const Duration limit_;
  const std::function<void()> expire_;
  Mutex mu_;
  MonoTime deadline_ VARNEL_GUARDED_BY(mu_){};
  bool waiting_ VARNEL_GUARDED_BY(mu_) = false;
  bool expired_ VARNEL_GUARDED_BY(mu_) = false;
  bool stopped_ VARNEL_GUARDED_BY(mu_) = false;
  std::unique_ptr<Timer> timer_ VARNEL_GUARDED_BY(mu_);  // pending
};

// The first bytes of a request, or of the answer from an upstream, are
// read into the connection's buffer in one go: Beast asks for what the
// buffer can take, and an empty buffer takes 512 bytes, so a head and its
// first body bytes would cost several reads, and a streamed body one read
// per 512 bytes.
constexpr size_t kConnBuffer = 16 << 10;

struct ConnIo {
  explicit ConnIo(AnyStream stream) : drv(stream.driver()), s(std::move(stream)) {
    BoundReadBuffer(buf);
    buf.reserve(kConnBuffer);
  }
  std::shared_ptr<detail::Driver> drv;  // the connection's loop
  std::optional<AnyStream> s;           // empty once moved into a websocket
  boost::beast::flat_buffer buf;
  std::unique_ptr<detail::ForwardPieces> pieces;  // once it forwarded a request
  std::shared_ptr<HeaderWatch> header_watch;      // set before its first request
};

// Closes the connection's socket from any thread, unless it has become a
// websocket (which has an abort of its own) or is gone.
void closeSoon(const std::shared_ptr<ConnIo>& io);

ServerResponse textResponse(int status, std::string text);
// The answer to a request refused for its form (400, 431, 501), after
// which the connection ends.
ServerResponse refusalResponse(int status);

// Writes a whole answer; true when it went out and the connection may go on.
bool writeResponse(const Context& ctx, const std::shared_ptr<ConnIo>& io, const std::function<void()>& drop,
                   const ServerResponse& resp, bool keep_alive);

// Serves a streamed route. The request's context ends when the peer closes
// its side (or sends anything more), so a handler waiting for news leaves.
void serveStream(const Context& ctx, const std::shared_ptr<ConnIo>& io, const std::function<void()>& drop,
                 ServerRequest req, const StreamHandler& handler, const Headers& extra);

// Serves one request through the front handler `front`, which answers it,
// forwards it or hands it to a route (see Exchange); a request it leaves
// unanswered is answered 500. `set_abort` gets the abort of a connection
// that became a websocket. True when the connection may go on.
bool ServeExchange(const Context& ctx, const std::shared_ptr<ConnIo>& io, ExchangeParser& p,
                   ServerRequest req, const ServerOptions& options,
                   std::function<void(std::function<void()>)> set_abort, const ExchangeHandler& front);

}  // namespace varnel::net::detail
