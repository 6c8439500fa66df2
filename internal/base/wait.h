// The one context-aware wait: every queue, signal, latch and process wait of
// the kit sleeps through it, and so should any code that waits on a
// condition variable.
//
//   MutexLock lock(mu_);
//   TRY(CondWait(ctx, lock, cv_, [&] { return !items_.empty(); }));
//
// The lock is held on entry and on return. The wait ends when `ready` holds
// (tested under the lock), when ctx ends, or when the deadline passes on the
// given clock. No wake-up is lost: the context's end and the deadline wake
// the condition variable under the same mutex, so they cannot fall between
// a test of `ready` and the sleep. Once the call returns nothing it armed
// can touch the mutex or the condition variable again, so the waiter may
// destroy both at once (a canceller still running the context's
// after-functions is waited for, one still to come is disarmed).
//
// Whoever changes what `ready` reads does so under the mutex and then
// notifies the condition variable. `ready` may be tested again after it
// held, so it must have no effect of its own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace varnel {

namespace detail {
// What one sleep armed: the context's wake-up and the deadline's timer.
// Made and disarmed with the waiter's mutex NOT held.
class WaitWake {
 public:
  WaitWake(const Context& ctx, std::mutex& mu, std::condition_variable& cv, const Clock* clock,
           std::optional<MonoTime> deadline);
  ~WaitWake();
  WaitWake(const WaitWake&) = delete;
  WaitWake& operator=(const WaitWake&) = delete;

  // Waits for a wake-up already running and disarms those still to come;
  // after it nothing touches the mutex or the condition variable. True when
  // the context's wake-up had not run.
  bool Disarm();

  struct Target;

 private:
  std::shared_ptr<Target> target_;
  StopFunc ctx_stop_;
  std::unique_ptr<Timer> timer_;
  bool armed_ = true;
  bool ctx_pending_ = false;
};

// One sleep with the deadline tested on `clock` (null: no deadline).
// Left out of the thread-safety analysis: it lets go of and retakes a lock
// it was handed by reference, which the analysis cannot follow, and `ready`
// (annotated by the caller as needing that lock) runs only while it is held.
template <typename Ready>
Status condWait(const Context& ctx, MutexLock& lock, std::condition_variable& cv, Ready& ready,
                const Clock* clock, std::optional<MonoTime> deadline) VARNEL_NO_THREAD_SAFETY_ANALYSIS {
  const auto passed = [&] { return deadline && clock->Now() >= *deadline; };
  if (!deadline && !ctx.CanEnd()) {
    // Nothing but the notifier can end this wait: no wake-up to arm, and no
    // lock rounds to arm and disarm it.
    cv.wait(lock.native(), [&]() VARNEL_NO_THREAD_SAFETY_ANALYSIS { return ready(); });
    return OkStatus();
  }
  for (;;) {
    if (ready()) return OkStatus();
    if (Status st = ctx.Err(); !st) return st;
    if (passed()) return Fail(kErrDeadlineExceeded);
    lock.Unlock();
    WaitWake wake(ctx, *lock.native().mutex(), cv, clock, deadline);
    lock.Lock();
    // Runs under the lock the wait retakes, which the analysis cannot see.
    cv.wait(lock.native(),
            [&]() VARNEL_NO_THREAD_SAFETY_ANALYSIS { return ready() || ctx.Done() || passed(); });
    lock.Unlock();
    wake.Disarm();
    lock.Lock();
    // Tested again from the top: the state may have moved while the lock
    // was let go to disarm.
  }
}
}  // namespace detail

// Waits, with `lock` held on entry and return, until `ready()` is true (OK),
// or ctx ends (its Err()). `ready` is tested first, so a ready state wins
// over an ended context.
template <typename Ready>
Status CondWait(const Context& ctx, MutexLock& lock, std::condition_variable& cv, Ready ready) {
  return detail::condWait(ctx, lock, cv, ready, nullptr, std::nullopt);
}

// As above, and also ends with kErrDeadlineExceeded once `deadline` has
// passed on `clock`.
template <typename Ready>
Status CondWaitUntil(const Context& ctx, MutexLock& lock, std::condition_variable& cv, MonoTime deadline,
                     const Clock& clock, Ready ready) {
  return detail::condWait(ctx, lock, cv, ready, &clock, deadline);
}

}  // namespace varnel
