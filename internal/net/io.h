// Internal to net: the I/O loops and the bridge from their asynchronous
// operations to blocking calls that honour a Context.
//
// Every connection has a Driver of its own: an io_context that no thread
// owns. The thread that blocks on one of the connection's operations runs
// the loop itself until its operation is done, so a call made while no other
// call of the connection runs costs no thread hop at all. When another call
// already runs the loop (a reader waiting for the next message while a
// writer writes), the newcomer posts its operation, which interrupts that
// loop, and sleeps until the running thread has finished it for it. Only one
// thread runs a Driver at a time, so the connection's Asio and Beast objects
// are never touched by two threads at once.
//
// One shared Driver runs on a thread of its own (Shared()): it serves the
// work that belongs to no connection, such as name lookups.
//
// A server's connections share the server's Reactor instead: a loop of
// their own would cost each connection three descriptors more than its
// socket (Linux's epoll, eventfd and timerfd; kqueue and a pipe on macOS),
// and a listener under an open-files limit of 256 would run out long before
// its connections do. Their operations run on the reactor's threads, one
// connection's at a time, and the thread that waits sleeps until its
// operation is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace varnel::net::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

class Waiter;

// A loop that its own threads run for every connection of one server.
class Reactor {
 public:
  struct Loop {
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  };
  explicit Reactor(int threads);
  // Stops the loop and joins its threads (a thread of its own that drops the
  // last share goes on alone until its run ends; the loop outlives it).
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  const std::shared_ptr<Loop>& loop() const { return loop_; }

 private:
  std::shared_ptr<Loop> loop_;
  std::vector<std::thread> threads_;
};

class Driver {
 public:
  // A loop run by the threads that wait on it.
  static std::shared_ptr<Driver> New();
  // A connection's share of r's loop: its handlers run on r's threads, one
  // at a time, in a strand of their own.
  static std::shared_ptr<Driver> On(const Reactor& r);
  // The process's shared loop, run by a thread of its own and never
  // destroyed (threads may still use the network while the process exits).
  static const std::shared_ptr<Driver>& Shared();

  explicit Driver(bool threaded);
  explicit Driver(std::shared_ptr<Reactor::Loop> loop);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // What the connection's sockets and timers are made with.
  asio::any_io_executor executor() {
    if (strand_) return *strand_;
    return ioc_.get_executor();
  }
  // Queues fn on the loop.
  template <typename Fn>
  void Post(Fn&& fn) {
    if (strand_)
      asio::post(*strand_, std::forward<Fn>(fn));
    else
      asio::post(ioc_, std::forward<Fn>(fn));
  }
  bool InLoop() {
    return strand_ ? strand_->running_in_this_thread() : ioc_.get_executor().running_in_this_thread();
  }

  // Returns once w has finished: runs the loop on this thread while no other
  // thread does, else sleeps until the thread running it finished w.
  void RunUntil(const Waiter& w) VARNEL_EXCLUDES(mu_);
  // Runs fn on the loop without waiting for it: at once on this thread when
  // the loop is idle, else by the thread running it, soon.
  void Dispatch(std::function<void()> fn) VARNEL_EXCLUDES(mu_);
  // Runs fn on the loop and waits for it to return.
  void Run(const std::function<void()>& fn);
  // Wakes the threads sleeping in RunUntil.
  void Wake() VARNEL_EXCLUDES(mu_);
  // Marks a Waiter done and wakes them.
  void Complete(std::atomic<bool>& done) VARNEL_EXCLUDES(mu_);

 private:
  // With driving_ taken: runs what Dispatch queued meanwhile, then gives the
  // loop up and wakes the sleepers, one of which may take it next.
  void release(MutexLock& lock) VARNEL_REQUIRES(mu_);

  const bool threaded_;
  // The reactor's loop this driver is a strand of; null for a loop of its
  // own. Declared before the strand, which it outlives.
  const std::shared_ptr<Reactor::Loop> shared_loop_;
  asio::io_context ioc_;  // unused (and never run) on a reactor
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
  std::atomic<int> dispatched_{0};  // Dispatch calls posted and not yet run
  Mutex mu_;
  std::condition_variable cv_;
  bool driving_ VARNEL_GUARDED_BY(mu_) = false;
  int sleepers_ VARNEL_GUARDED_BY(mu_) = 0;  // threads waiting in RunUntil
};

// Where a completion lands; filled by the thread running the loop.
class Waiter {
 public:
  // `then` runs on the loop when the operation finishes, before the caller
  // wakes: the place to read state the loop owns.
  Waiter(Driver& d, std::function<void(error_code)> then) : d_(d), then_(std::move(then)) {}
  void Finish(error_code ec, size_t n);
  bool Done() const { return done_.load(std::memory_order_acquire); }
  error_code ec() const { return ec_; }
  size_t bytes() const { return n_; }

  // Set by Await; runs on the loop, and only while the operation is
  // unfinished.
  std::function<void()> abort;
  // Set by Await; runs on the loop when a step of the operation succeeded,
  // and returns true when it started the next step with the handler it is
  // given (one operation made of several, such as writing a batch).
  std::function<bool(const std::shared_ptr<Waiter>&)> step;

 private:
  Driver& d_;
  std::function<void(error_code)> then_;
  std::atomic<bool> done_{false};
  error_code ec_;  // written before done_, read after it
  size_t n_ = 0;
};

// The one completion handler type every Beast operation of the package is
// instantiated with.
class OpHandler {
 public:
  explicit OpHandler(std::shared_ptr<Waiter> w) : w_(std::move(w)) {}
  void operator()(error_code ec) { (*this)(ec, 0); }
  void operator()(error_code ec, size_t n) {
    if (!ec && w_->step && w_->step(w_)) return;
    w_->Finish(ec, n);
  }

 private:
  std::shared_ptr<Waiter> w_;
};

struct OpResult {
  error_code ec;
  size_t bytes = 0;
  bool ctx_ended = false;  // the operation failed because ctx ended
  explicit operator bool() const { return !ec; }
};

// Hands ctx's end to the loop: runs w's abort there unless w finished first.
// Holds only weak shares, so a wake-up arriving late touches nothing freed
// and keeps nothing alive.
StopFunc AbortOnEnd(const Context& ctx, const std::shared_ptr<Driver>& d, const std::shared_ptr<Waiter>& w);

// Starts an operation on d's loop (start receives the OpHandler) and waits
// for it. When ctx ends first, abort runs on the loop to make the operation
// finish at once (closing the socket); it is skipped when the operation has
// already finished. `then` is as for Waiter.
template <typename Start>
OpResult Await(const Context& ctx, const std::shared_ptr<Driver>& d, std::function<void()> abort, Start start,
               std::function<void(error_code)> then = nullptr,
               std::function<bool(const std::shared_ptr<Waiter>&)> step = nullptr) {
  if (ctx.Done())
    return OpResult{boost::system::errc::make_error_code(boost::system::errc::operation_canceled), 0, true};
  // The thread running the loop must hold a share of it until it is done.
  std::shared_ptr<Driver> keep = d;
  auto w = std::make_shared<Waiter>(*d, std::move(then));
  w->abort = std::move(abort);
  w->step = std::move(step);
  d->Post([start = std::move(start), h = OpHandler(w)]() mutable { start(std::move(h)); });
  StopFunc stop = AbortOnEnd(ctx, d, w);
  d->RunUntil(*w);
  stop();
  // What abort and step refer to may go as soon as this call returns.
  w->abort = nullptr;
  w->step = nullptr;
  OpResult r{w->ec(), w->bytes(), false};
  r.ctx_ended = r.ec && ctx.Done();
  return r;
}

// "<what>: <cause>", keeping the Context's error as the cause when it ended
// the operation.
Error OpError(std::string_view what, const OpResult& r, const Context& ctx);

}  // namespace varnel::net::detail
