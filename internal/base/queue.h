// Channels for blocking code: a bounded queue (a full queue makes the pusher
// wait), a one-slot signal (a pending wake-up absorbs later ones) and a latch
// that is closed once. Every wait takes a Context and ends with it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace varnel {

// Returned by a closed queue once it is drained, and by a push into one.
extern const Error kErrClosed;  // "queue closed"

namespace detail {
// Wakes `cv` when ctx ends; the lock is taken so the wake-up cannot fall
// between a waiter's test and its sleep.
inline StopFunc wakeOnEnd(const Context& ctx, std::mutex& mu, std::condition_variable& cv) {
  return ctx.AfterFunc([&mu, &cv] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}
}  // namespace detail

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits while the queue is full. Fails when ctx ends or the queue closes.
  Status Push(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    if (items_.size() >= capacity_ && !closed_) {
      lock.unlock();
      StopFunc stop = detail::wakeOnEnd(ctx, mu_, cv_);
      lock.lock();
      cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
      lock.unlock();
      stop();
      lock.lock();
    }
    if (closed_) return Fail(kErrClosed);
    if (items_.size() >= capacity_) return ctx.Err();
    items_.push_back(std::move(value));
    cv_.notify_all();
    return OkStatus();
  }

  // False when full or closed.
  bool TryPush(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for an item. Fails when ctx ends, or with kErrClosed once the
  // queue is closed and empty.
  Result<T> Pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_) {
      lock.unlock();
      StopFunc stop = detail::wakeOnEnd(ctx, mu_, cv_);
      lock.lock();
      cv_.wait(lock, [&] { return closed_ || !items_.empty() || ctx.Done(); });
      lock.unlock();
      stop();
      lock.lock();
    }
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      cv_.notify_all();
      return v;
    }
    if (closed_) return Fail(kErrClosed);
    return Fail(ctx.Err().error());
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Pushes fail from now on; pops drain what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// A one-slot wake-up: Notify while one is pending changes nothing.
class Signal {
 public:
  void Notify();
  // Takes the pending wake-up, waiting for one. Fails when ctx ends first.
  Status Wait(const Context& ctx);
  // Takes a pending wake-up without waiting; true when there was one.
  bool TryTake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

// Closed once; carries no value.
class Latch {
 public:
  // True the first time only.
  bool Close();
  bool Closed() const;
  // OK once closed; fails when ctx ends first.
  Status Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace varnel
