#include "internal/net/io.h"

#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>

namespace varnel::net::detail {

std::shared_ptr<Driver> Driver::New() { return std::make_shared<Driver>(false); }

std::shared_ptr<Driver> Driver::On(const Reactor& r) { return std::make_shared<Driver>(r.loop()); }

Reactor::Reactor(int threads) : loop_(std::make_shared<Loop>()) {
  loop_->guard.emplace(loop_->ioc.get_executor());
  for (int i = 0; i < threads; ++i) {
    try {
      // Each thread holds a share of the loop, so the loop is never freed
      // under a thread that still runs it.
      threads_.emplace_back([loop = loop_] {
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
      // Fewer threads serve as well, only slower; with none the waiters
      // would sleep for ever, so the first failure is the caller's.
      if (threads_.empty()) throw;
      break;
    }
  }
}

Reactor::~Reactor() {
  loop_->guard.reset();
  loop_->ioc.stop();
  for (std::thread& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

const std::shared_ptr<Driver>& Driver::Shared() {
  static const std::shared_ptr<Driver>* shared = [] {
    auto* d = new std::shared_ptr<Driver>(std::make_shared<Driver>(true));
    Driver* raw = d->get();
    std::thread([raw] {
      auto guard = asio::make_work_guard(raw->ioc_);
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

// One thread runs a connection's loop at a time, which the hint lets Asio
// rely on; posting from other threads stays locked.
Driver::Driver(bool threaded) : threaded_(threaded), ioc_(1) {}

Driver::Driver(std::shared_ptr<Reactor::Loop> loop)
    : threaded_(true),
      shared_loop_(std::move(loop)),
      ioc_(1),
      strand_(asio::make_strand(shared_loop_->ioc)) {}

void Driver::RunUntil(const Waiter& w) {
  MutexLock lock(mu_);
  for (;;) {
    if (w.Done()) return;
    if (!threaded_ && !driving_) {
      driving_ = true;
      lock.Unlock();
      while (!w.Done()) {
        try {
          if (ioc_.run_one() == 0) ioc_.restart();
        } catch (...) {
          // A handler threw (out of memory); the others still run.
        }
      }
      lock.Lock();
      release(lock);
      return;
    }
    ++sleepers_;
    cv_.wait(lock.native());
    --sleepers_;
  }
}

// Left out of the thread-safety analysis: it lets go of and retakes a lock
// handed in by reference, which the analysis cannot follow.
void Driver::release(MutexLock& lock) VARNEL_NO_THREAD_SAFETY_ANALYSIS {
  while (dispatched_.load() > 0) {
    lock.Unlock();
    try {
      if (ioc_.stopped()) ioc_.restart();
      ioc_.poll();
    } catch (...) {
      // As in RunUntil.
    }
    lock.Lock();
  }
  driving_ = false;
  if (sleepers_ > 0) cv_.notify_all();
}

void Driver::Dispatch(std::function<void()> fn) {
  if (InLoop()) {
    fn();
    return;
  }
  if (threaded_) {
    // fn may drop the last share of this driver: nothing of it is touched
    // after fn.
    Post(std::move(fn));
    return;
  }
  MutexLock lock(mu_);
  if (driving_) {
    ++dispatched_;
    Post([this, fn = std::move(fn)] {
      fn();
      --dispatched_;
    });
    return;
  }
  driving_ = true;
  lock.Unlock();
  try {
    fn();
  } catch (...) {
    // fn closes sockets and the like; a failure leaves nothing to undo.
  }
  lock.Lock();
  release(lock);
}

void Driver::Run(const std::function<void()>& fn) {
  if (InLoop()) {
    fn();
    return;
  }
  auto w = std::make_shared<Waiter>(*this, nullptr);
  Post([&fn, w] {
    fn();
    w->Finish(error_code{}, 0);
  });
  RunUntil(*w);
}

void Driver::Wake() {
  MutexLock lock(mu_);
  if (sleepers_ > 0) cv_.notify_all();
}

void Driver::Complete(std::atomic<bool>& done) {
  // Under the lock the sleepers look at `done` with: on a reactor the
  // waiting thread may drop the last share of this driver as soon as it
  // sees it, so nothing of the driver is touched once the lock is let go.
  MutexLock lock(mu_);
  done.store(true, std::memory_order_release);
  if (sleepers_ > 0) cv_.notify_all();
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
