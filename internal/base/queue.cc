#include "internal/base/queue.h"

namespace varnel {

const Error kErrClosed = Error::Sentinel("queue closed");

namespace detail {

namespace {
// What a wake-up reaches; cleared by the stop function under `m`, so a
// wake-up never touches a waiter that has gone.
struct Waker {
  std::mutex m;
  std::mutex* mu = nullptr;               // guarded by m
  std::condition_variable* cv = nullptr;  // guarded by m
};
}  // namespace

StopFunc wakeOnEnd(const Context& ctx, std::mutex& mu, std::condition_variable& cv) {
  auto w = std::make_shared<Waker>();
  w->mu = &mu;
  w->cv = &cv;
  StopFunc stop = ctx.AfterFunc([w] {
    std::lock_guard held(w->m);
    if (w->mu == nullptr) return;
    std::lock_guard lock(*w->mu);
    w->cv->notify_all();
  });
  return [w, stop = std::move(stop)] {
    const bool pending = stop();
    std::lock_guard held(w->m);
    w->mu = nullptr;
    w->cv = nullptr;
    return pending;
  };
}

struct AnyWaker {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t changes = 0;  // guarded by mu

  void poke() {
    std::lock_guard lock(mu);
    ++changes;
    cv.notify_all();
  }
};

void Watchers::Add(std::mutex& mu, std::shared_ptr<AnyWaker> w) {
  std::lock_guard lock(mu);
  list_.push_back(std::move(w));
}

void Watchers::Remove(std::mutex& mu, const AnyWaker* w) {
  std::lock_guard lock(mu);
  std::erase_if(list_, [w](const std::shared_ptr<AnyWaker>& x) { return x.get() == w; });
}

void Watchers::Poke() const {
  for (const auto& w : list_) w->poke();
}

}  // namespace detail

Result<size_t> WaitAny(const Context& ctx, std::initializer_list<Waitable*> channels) {
  auto w = std::make_shared<detail::AnyWaker>();
  for (Waitable* c : channels) c->watch(w);
  StopFunc stop = ctx.AfterFunc([w] { w->poke(); });
  Result<size_t> result = Fail(kErrClosed);
  for (;;) {
    // Taken before the channels are looked at, so a change that comes
    // between the look and the sleep is not slept through.
    uint64_t seen;
    {
      std::lock_guard lock(w->mu);
      seen = w->changes;
    }
    size_t i = 0;
    bool ready = false;
    for (Waitable* c : channels) {
      if (c->Ready()) {
        ready = true;
        break;
      }
      ++i;
    }
    if (ready) {
      result = i;
      break;
    }
    if (Status st = ctx.Err(); !st) {
      result = Fail(st.error());
      break;
    }
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->changes != seen; });
  }
  stop();
  for (Waitable* c : channels) c->unwatch(w.get());
  return result;
}

void Signal::Notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_all();
  watchers_.Poke();
}

bool Signal::Ready() const {
  std::lock_guard lock(mu_);
  return pending_;
}


Status Signal::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!pending_) {
    lock.unlock();
    StopFunc stop = detail::wakeOnEnd(ctx, mu_, cv_);
    lock.lock();
    cv_.wait(lock, [&] { return pending_ || ctx.Done(); });
    lock.unlock();
    stop();
    lock.lock();
  }
  if (!pending_) return ctx.Err();
  pending_ = false;
  return OkStatus();
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Latch::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  watchers_.Poke();
  return true;
}

bool Latch::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Status Latch::Wait(const Context& ctx) const {
  std::unique_lock lock(mu_);
  if (!closed_) {
    lock.unlock();
    StopFunc stop = detail::wakeOnEnd(ctx, mu_, cv_);
    lock.lock();
    cv_.wait(lock, [&] { return closed_ || ctx.Done(); });
    lock.unlock();
    stop();
    lock.lock();
  }
  if (closed_) return OkStatus();
  return ctx.Err();
}

}  // namespace varnel
