// Channels for blocking code: a bounded queue (a full queue makes the pusher
// wait), a one-slot signal (a pending wake-up absorbs later ones) and a latch
// that is closed once, and WaitAny over several of them. Every wait takes a
// Context and ends with it.
#pragma once

#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/wait.h"

namespace varnel {

// Returned by a closed queue once it is drained, and by a push into one.
extern const Error kErrClosed;  // "queue closed"

namespace detail {
// What WaitAny pokes: one per wait under way.
struct AnyWaker;

// The WaitAny calls under way on one channel. Guarded by the channel's own
// lock, which Add and Remove take themselves; poked under it at every change
// that can make the channel ready.
class Watchers {
 public:
  // Both take `mu`, the channel's lock.
  void Add(Mutex& mu, std::shared_ptr<AnyWaker> w) VARNEL_EXCLUDES(mu);
  void Remove(Mutex& mu, const AnyWaker* w) VARNEL_EXCLUDES(mu);
  // Called with the channel's lock held.
  void Poke() const;

 private:
  std::vector<std::shared_ptr<AnyWaker>> list_;
};
}  // namespace detail

// A channel that WaitAny can wait on.
class Waitable {
 public:
  // True when a wait on it would return at once: a queue holds an item or
  // is closed, a signal is pending, a latch is closed.
  virtual bool Ready() const = 0;

 protected:
  ~Waitable() = default;

 private:
  friend Result<size_t> WaitAny(const Context& ctx, std::span<Waitable* const> channels);
  virtual void watch(std::shared_ptr<detail::AnyWaker> w) = 0;
  virtual void unwatch(const detail::AnyWaker* w) = 0;
};

// Waits until one of `channels` is ready or ctx ends, and gives the index of
// the first ready one. Nothing is taken: the caller takes it (TryPop,
// TryTake) and waits again when another taker came first.
Result<size_t> WaitAny(const Context& ctx, std::span<Waitable* const> channels);
inline Result<size_t> WaitAny(const Context& ctx, std::initializer_list<Waitable*> channels) {
  return WaitAny(ctx, std::span<Waitable* const>(channels.begin(), channels.size()));
}

template <typename T>
class Queue : public Waitable {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits while the queue is full. Fails when ctx ends or the queue closes.
  Status Push(const Context& ctx, T value) {
    MutexLock lock(mu_);
    TRY(CondWait(ctx, lock, cv_,
                 [&]() VARNEL_REQUIRES(mu_) { return closed_ || items_.size() < capacity_; }));
    if (closed_) return Fail(kErrClosed);
    items_.push_back(std::move(value));
    cv_.notify_all();
    watchers_.Poke();
    return OkStatus();
  }

  // False when full or closed.
  bool TryPush(T value) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    watchers_.Poke();
    return true;
  }

  // Waits for an item. Fails when ctx ends, or with kErrClosed once the
  // queue is closed and empty.
  Result<T> Pop(const Context& ctx) {
    MutexLock lock(mu_);
    TRY(CondWait(ctx, lock, cv_, [&]() VARNEL_REQUIRES(mu_) { return closed_ || !items_.empty(); }));
    if (items_.empty()) return Fail(kErrClosed);
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  std::optional<T> TryPop() {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Pushes fail from now on; pops drain what is left.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
    watchers_.Poke();
  }

  bool Ready() const override {
    MutexLock lock(mu_);
    return closed_ || !items_.empty();
  }

  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_ VARNEL_GUARDED_BY(mu_);
  bool closed_ VARNEL_GUARDED_BY(mu_) = false;
  // Not marked guarded: Add and Remove take mu_ themselves.
  detail::Watchers watchers_;

  void watch(std::shared_ptr<detail::AnyWaker> w) override { watchers_.Add(mu_, std::move(w)); }
  void unwatch(const detail::AnyWaker* w) override { watchers_.Remove(mu_, w); }
};

// A one-slot wake-up: Notify while one is pending changes nothing.
class Signal : public Waitable {
 public:
  void Notify();
  bool Ready() const override;
  // Takes the pending wake-up, waiting for one. Fails when ctx ends first.
  Status Wait(const Context& ctx);
  // Takes a pending wake-up without waiting; true when there was one.
  bool TryTake();

 private:
  void watch(std::shared_ptr<detail::AnyWaker> w) override { watchers_.Add(mu_, std::move(w)); }
  void unwatch(const detail::AnyWaker* w) override { watchers_.Remove(mu_, w); }

  mutable Mutex mu_;
  std::condition_variable cv_;
  bool pending_ VARNEL_GUARDED_BY(mu_) = false;
  // Not marked guarded: Add and Remove take mu_ themselves.
  detail::Watchers watchers_;
};

// Closed once; carries no value.
class Latch : public Waitable {
 public:
  // True the first time only.
  bool Close();
  bool Closed() const;
  bool Ready() const override { return Closed(); }
  // OK once closed; fails when ctx ends first.
  Status Wait(const Context& ctx) const;

 private:
  void watch(std::shared_ptr<detail::AnyWaker> w) override { watchers_.Add(mu_, std::move(w)); }
  void unwatch(const detail::AnyWaker* w) override { watchers_.Remove(mu_, w); }

  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ VARNEL_GUARDED_BY(mu_) = false;
  // Not marked guarded: Add and Remove take mu_ themselves.
  detail::Watchers watchers_;
};

}  // namespace varnel
