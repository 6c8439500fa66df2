#include "internal/base/queue.h"

namespace varnel {

const Error kErrClosed = Error::Sentinel("queue closed");

namespace detail {

// Wakes `cv` when ctx ends, with the guarantees of CondWait (wait.h); the
// stop function disarms it. Call neither this nor the stop function with
// `mu` held. Private to the kit: code outside it waits through CondWait.
StopFunc wakeOnEnd(const Context& ctx, std::mutex& mu, std::condition_variable& cv);

StopFunc wakeOnEnd(const Context& ctx, std::mutex& mu, std::condition_variable& cv) {
  auto wake = std::make_shared<WaitWake>(ctx, mu, cv, nullptr, std::nullopt);
  return [wake] { return wake->Disarm(); };
}

struct AnyWaker {
  Mutex mu;
  std::condition_variable cv;
  uint64_t changes VARNEL_GUARDED_BY(mu) = 0;

  void poke() {
    MutexLock lock(mu);
    ++changes;
    cv.notify_all();
  }
};

void Watchers::Add(Mutex& mu, std::shared_ptr<AnyWaker> w) {
  MutexLock lock(mu);
  list_.push_back(std::move(w));
}

void Watchers::Remove(Mutex& mu, const AnyWaker* w) {
  MutexLock lock(mu);
  std::erase_if(list_, [w](const std::shared_ptr<AnyWaker>& x) { return x.get() == w; });
}

void Watchers::Poke() const {
  for (const auto& w : list_) w->poke();
}

}  // namespace detail

Result<size_t> WaitAny(const Context& ctx, std::span<Waitable* const> channels) {
  // A channel that is ready already is taken without watching any: a loop
  // that keeps up with its queue never allocates or locks a waker.
  size_t first = 0;
  for (Waitable* c : channels) {
    if (c->Ready()) return first;
    ++first;
  }
  if (Status st = ctx.Err(); !st) return Fail(st.error());
  auto w = std::make_shared<detail::AnyWaker>();
  for (Waitable* c : channels) c->watch(w);
  Result<size_t> result = Fail(kErrClosed);
  for (;;) {
    // Taken before the channels are looked at, so a change that comes
    // between the look and the sleep is not slept through.
    uint64_t seen;
    {
      MutexLock lock(w->mu);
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
    // Ends with a change or with ctx; the channels are looked at again
    // either way, so a ready one still wins over an ended context.
    MutexLock lock(w->mu);
    (void)CondWait(ctx, lock, w->cv, [&]() VARNEL_REQUIRES(w->mu) { return w->changes != seen; });
  }
  for (Waitable* c : channels) c->unwatch(w.get());
  return result;
}

void Signal::Notify() {
  MutexLock lock(mu_);
  pending_ = true;
  cv_.notify_all();
  watchers_.Poke();
}

bool Signal::Ready() const {
  MutexLock lock(mu_);
  return pending_;
}

Status Signal::Wait(const Context& ctx) {
  MutexLock lock(mu_);
  TRY(CondWait(ctx, lock, cv_, [&]() VARNEL_REQUIRES(mu_) { return pending_; }));
  pending_ = false;
  return OkStatus();
}

bool Signal::TryTake() {
  MutexLock lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool Latch::Close() {
  MutexLock lock(mu_);
  if (closed_) return false;
  closed_ = true;
  cv_.notify_all();
  watchers_.Poke();
  return true;
}

bool Latch::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

Status Latch::Wait(const Context& ctx) const {
  MutexLock lock(mu_);
  return CondWait(ctx, lock, cv_, [&]() VARNEL_REQUIRES(mu_) { return closed_; });
}

}  // namespace varnel
