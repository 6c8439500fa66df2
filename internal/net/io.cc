#include "internal/net/io.h"

#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>

namespace varnel::net::detail {

std::shared_ptr<Driver> Driver::New() { return std::make_shared<Driver>(false); }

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
  if (ioc_.get_executor().running_in_this_thread()) {
    fn();
    return;
  }
  MutexLock lock(mu_);
  if (threaded_ || driving_) {
    ++dispatched_;
    asio::post(ioc_, [this, fn = std::move(fn)] {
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
  if (ioc_.get_executor().running_in_this_thread()) {
    fn();
    return;
  }
  auto w = std::make_shared<Waiter>(*this, nullptr);
  asio::post(ioc_, [&fn, w] {
    fn();
    w->Finish(error_code{}, 0);
  });
  RunUntil(*w);
}

void Driver::Wake() {
  MutexLock lock(mu_);
  if (sleepers_ > 0) cv_.notify_all();
}

void Waiter::Finish(error_code ec, size_t n) {
  if (then_) then_(ec);
  ec_ = ec;
  n_ = n;
  done_.store(true, std::memory_order_release);
  d_.Wake();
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
