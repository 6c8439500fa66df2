#include "internal/base/queue.h"

namespace varnel {

const Error kErrClosed = Error::Sentinel("queue closed");

void Signal::Notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_all();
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
