#include "internal/net/io.h"

#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

namespace varnel::net::detail {

namespace {
// The driver this thread is inside of, if any.
thread_local Driver* tl_inside = nullptr;
// The driver whose loop of its own this thread waits in, if any.
thread_local Driver* tl_polling = nullptr;
// The driver this thread waits on in Await, if any.
thread_local Driver* tl_awaiting = nullptr;
}  // namespace

std::shared_ptr<Driver> Driver::New() { return std::make_shared<Driver>(Kind::kOwnLoop, nullptr); }

std::shared_ptr<Driver> Driver::On(const Reactor& r) {
  return std::make_shared<Driver>(Kind::kReactor, r.next());
}

Reactor::Reactor(int loops) {
  for (int i = 0; i < loops; ++i) {
    auto loop = std::make_shared<Loop>();
    loop->guard.emplace(loop->ioc.get_executor());
    // Asio makes a loop's epoll (or kqueue) with its first I/O object: a
    // timer made here makes it now, so the loops' descriptors are all taken
    // when the server starts rather than with some later connection.
    { asio::steady_timer warm(loop->ioc); }
    try {
      // Each thread holds a share of its loop, so the loop is never freed
      // under a thread that still runs it.
      threads_.emplace_back([loop] {
        for (;;) {
          try {
            loop->ioc.run();
            return;
          } catch (...) {
            // A handler threw (out of memory); keep serving the others.
          }
        }
      });
    } catch (const std::system_error&) {
      // Fewer loops serve as well, only slower; with none the waiters
      // would sleep for ever, so the first failure is the caller's.
      if (threads_.empty()) throw;
      break;
    }
    loops_.push_back(std::move(loop));
  }
}

std::shared_ptr<Reactor::Loop> Reactor::next() const {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

Reactor::~Reactor() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->ioc.stop();
  }
  for (size_t i = 0; i < threads_.size(); ++i) {
    std::thread& t = threads_[i];
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      continue;
    }
    t.join();
    // What the loop had not run yet when it stopped, such as the end of a
    // read cancelled by a connection's close, runs here: its handler holds
    // the connection, whose driver holds this loop, and left queued it
    // would keep all three alive for ever.
    asio::io_context& ioc = loops_[i]->ioc;
    ioc.restart();
    try {
      ioc.poll();
    } catch (...) {
      // As in the loop's own run.
    }
  }
}

const std::shared_ptr<Driver>& Driver::Shared() {
  static const std::shared_ptr<Driver>* shared = [] {
    auto* d = new std::shared_ptr<Driver>(std::make_shared<Driver>(Kind::kThreaded, nullptr));
    Driver* raw = d->get();
    std::thread([raw] {
      for (;;) {
        try {
          raw->ioc_.run();
          return;
        } catch (...) {
          // A handler threw (out of memory); keep serving the others.
        }
      }
    }).detach();
    return d;
  }();
  return *shared;
}

Driver::Driver(Kind kind, std::shared_ptr<Reactor::Loop> loop) : kind_(kind), shared_loop_(std::move(loop)) {
  // A loop of its own never runs out of work: the thread polling it sleeps
  // in it until a wait ends or it is interrupted.
  if (kind_ != Kind::kReactor) guard_.emplace(ioc_.get_executor());
}

bool Driver::InLoop() const {
  if (kind_ == Kind::kThreaded) return ioc_.get_executor().running_in_this_thread();
  return tl_inside == this;
}

// Left out of the thread-safety analysis, as drain.
Driver* Driver::enter(MutexLock& lock) VARNEL_NO_THREAD_SAFETY_ANALYSIS {
  inside_ = true;
  lock.Unlock();
  return std::exchange(tl_inside, this);
}

// Left out of the thread-safety analysis: it lets go of and retakes a lock
// handed in by reference, which the analysis cannot follow.
void Driver::drain(MutexLock& lock, Driver* outer) VARNEL_NO_THREAD_SAFETY_ANALYSIS {
  tl_inside = this;
  while (!queue_.empty()) {
    Work fn = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    try {
      fn();
    } catch (...) {
      // As in Enter.
    }
    fn = nullptr;  // what it holds goes outside the lock too
    lock.Lock();
  }
  tl_inside = outer;
  inside_ = false;
  if (sleepers_ > 0) cv_.notify_all();
}

void Driver::interruptPoller() {
  if (polling_ && tl_polling != this) asio::post(ioc_, [] {});
}

void Driver::Defer(Work fn) {
  if (kind_ == Kind::kThreaded) {
    asio::post(ioc_, std::move(fn));
    return;
  }
  MutexLock lock(mu_);
  if (inside_ || tl_polling == this) {
    // The thread inside runs it before it leaves; the polling thread once
    // its wait returns.
    queue_.push_back(std::move(fn));
    return;
  }
  if (sleepers_ > 0 || polling_) {
    // A wake-up for a thread that waits: that thread runs it.
    queue_.push_back(std::move(fn));
    if (sleepers_ > 0) cv_.notify_all();
    interruptPoller();
    return;
  }
  // Nobody waits: the wake-up runs here, so nothing is left in the queue
  // for a connection nobody drives any more. What it runs may drop the
  // other shares of this driver.
  std::shared_ptr<Driver> self = weak_from_this().lock();
  if (!self) return;
  Driver* outer = enter(lock);
  try {
    fn();
  } catch (...) {
    // As in Enter.
  }
  fn = nullptr;
  lock.Lock();
  drain(lock, outer);
  // Let go before `self`, which may be the last share and free this driver
  // with its mutex.
  lock.Unlock();
}

void Driver::RunUntil(const Waiter& w) {
  MutexLock lock(mu_);
  for (;;) {
    if (w.Done()) return;
    if (kind_ != Kind::kThreaded && !inside_ && !queue_.empty()) {
      inside_ = true;
      drain(lock, std::exchange(tl_inside, this));
      continue;
    }
    if (parked_ != nullptr && !parked_out_) {
      if (tl_awaiting == this && awaiting_.load(std::memory_order_relaxed) == 1) {
        // The lone waiter blocks in the socket, outside the connection,
        // so the steps of a thread that comes meanwhile still run.
        parked_out_ = true;
        Parked* p = parked_;
        lock.Unlock();
        p->Block();
        lock.Lock();
        parked_out_ = false;
      }
      // Else another thread waits as well: it goes through the loop.
      Parked* p = std::exchange(parked_, nullptr);
      queue_.push_front([p] { p->Resume(); });
      continue;
    }
    if (kind_ == Kind::kOwnLoop && !polling_) {
      polling_ = true;
      lock.Unlock();
      tl_polling = this;
      try {
        ioc_.run_one();
      } catch (...) {
        // A handler threw (out of memory); the others still run.
      }
      tl_polling = nullptr;
      lock.Lock();
      polling_ = false;
      if (sleepers_ > 0) cv_.notify_all();
      continue;
    }
    ++sleepers_;
    cv_.wait(lock.native());
    --sleepers_;
  }
}

bool Driver::Park(Parked* p) {
  if (kind_ == Kind::kThreaded || tl_awaiting != this || awaiting_.load(std::memory_order_relaxed) != 1)
    return false;
  MutexLock lock(mu_);
  if (parked_ != nullptr) return false;
  parked_ = p;
  return true;
}

Driver::Unparked Driver::Unpark(Parked* p) {
  MutexLock lock(mu_);
  if (parked_ != p) return Unparked::kNone;
  if (parked_out_) return Unparked::kOut;
  parked_ = nullptr;
  return Unparked::kTaken;
}

Driver* Driver::BeginAwait() {
  awaiting_.fetch_add(1, std::memory_order_relaxed);
  return std::exchange(tl_awaiting, this);
}

void Driver::EndAwait(Driver* before) {
  tl_awaiting = before;
  awaiting_.fetch_sub(1, std::memory_order_relaxed);
  // A wait left behind by an operation this thread no longer waits for
  // goes to the loop.
  Parked* p = nullptr;
  {
    MutexLock lock(mu_);
    if (parked_ == nullptr || parked_out_) return;
    p = std::exchange(parked_, nullptr);
  }
  Enter([p] { p->Resume(); });
}

void Driver::Run(const std::function<void()>& fn) {
  if (InLoop()) {
    fn();
    return;
  }
  auto w = std::make_shared<Waiter>(*this, nullptr);
  Enter([&fn, w] {
    fn();
    w->Finish(error_code{}, 0);
  });
  RunUntil(*w);
}

void Driver::Complete(std::atomic<bool>& done) {
  // Under the lock the sleepers look at `done` with: the waiting thread may
  // drop the last share of this driver as soon as it sees it, so nothing of
  // the driver is touched once the lock is let go.
  MutexLock lock(mu_);
  done.store(true, std::memory_order_release);
  if (sleepers_ > 0) cv_.notify_all();
  interruptPoller();
}

void Waiter::Finish(error_code ec, size_t n) {
  if (then_) then_(ec);
  ec_ = ec;
  n_ = n;
  d_.Complete(done_);
}

StopFunc AbortOnEnd(const Context& ctx, const std::shared_ptr<Driver>& d, const std::shared_ptr<Waiter>& w) {
  return ctx.AfterFunc([wd = std::weak_ptr<Driver>(d), ww = std::weak_ptr<Waiter>(w)] {
    std::shared_ptr<Driver> drv = wd.lock();
    if (!drv) return;
    drv->Dispatch([ww] {
      std::shared_ptr<Waiter> waiter = ww.lock();
      if (waiter && !waiter->Done() && waiter->abort) waiter->abort();
    });
  });
}

Error OpError(std::string_view what, const OpResult& r, const Context& ctx) {
  if (r.ctx_ended) {
    Status err = ctx.Err();
    if (!err) return Wrap(err.error(), what);
  }
  return Errorf("{}: {}", what, r.ec.message());
}

}  // namespace varnel::net::detail
