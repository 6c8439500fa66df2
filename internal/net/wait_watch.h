// Internal to net: a bound on a wait that a connection begins again and
// again (the next request's header, the next write to its client), kept
// with one timer per connection.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/net/send_queue.h"

namespace varnel::net::detail {

// Bounds a wait of a connection's (each request's header, each write to
// its client) with one timer per connection rather than one per wait: the
// process's real timers share one thread and its lock, and with a timer
// added and removed at every request the connections' threads queue on
// that lock (a futex call per request at 64 connections). The timer is set
// for the first deadline and left pending when the wait ends; when it
// fires after the connection has moved its deadline on, it sets itself for
// what is left, so it is added about once per limit, not per request. A
// connection's deadlines only move later (the limit is fixed), so the
// pending timer is never due after the current one.
//
// A watch of writes to a client's socket (`fd` given) looks at the
// socket's send queue a few times per limit while a write waits
// (SendLooks): each time it has shrunk, the reader took something, and the
// limit starts again from then.
class WaitWatch : public std::enable_shared_from_this<WaitWatch> {
 public:
  // `expire` drops the connection; it runs on the clock's thread.
  WaitWatch(const Clock& clock, Duration limit, std::function<void()> expire, int fd = -1)
      : clock_(clock), limit_(limit), expire_(std::move(expire)), fd_(fd), looks_(fd >= 0) {}

  // A wait begins now.
  void Begin() VARNEL_EXCLUDES(mu_) {
    const MonoTime now = clock_.Now();
    MutexLock lock(mu_);
    deadline_ = now + limit_;
    waiting_ = true;
    looks_.Begin();
    if (!timer_ && !stopped_ && !expired_) arm(looks_.Step(limit_));
  }
  // The wait ended (the header came, the write took bytes, or either
  // failed); false when the limit passed first and the connection was
  // dropped for it.
  bool End() VARNEL_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    waiting_ = false;
    return !expired_;
  }
  // No such wait comes any more: the connection has ended or become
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
    }
    // A system call, made outside the lock.
    const std::optional<size_t> queued = SendQueued(fd_);
    {
      MutexLock lock(mu_);
      // A wait that ended meanwhile; one that began since has set the
      // timer again.
      if (stopped_ || !waiting_ || timer_) return;
      const MonoTime now = clock_.Now();
      if (looks_.Shrank(queued)) deadline_ = now + limit_;
      if (now < deadline_) {
        arm(std::min(deadline_ - now, looks_.Step(limit_)));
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
  const int fd_;  // the socket whose send queue is looked at, or -1
  Mutex mu_;
  SendLooks looks_ VARNEL_GUARDED_BY(mu_);
  MonoTime deadline_ VARNEL_GUARDED_BY(mu_){};
  bool waiting_ VARNEL_GUARDED_BY(mu_) = false;
  bool expired_ VARNEL_GUARDED_BY(mu_) = false;
  bool stopped_ VARNEL_GUARDED_BY(mu_) = false;
  std::unique_ptr<Timer> timer_ VARNEL_GUARDED_BY(mu_);  // pending
};

}  // namespace varnel::net::detail
