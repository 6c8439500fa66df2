// An injectable clock: real time in production, a fake one in tests so that
// back-offs, grace periods and expiries are tested in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace varnel {

class Context;

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A pending call of Clock::AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the call; true when it had not run yet.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  virtual WallTime Wall() const = 0;
  // Calls fn once `d` has passed, on the clock's own thread (real clock) or
  // inside Advance (fake clock). fn must be quick and must not block.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const = 0;
  // Calls fn at `due`, as AfterFunc does once its time has passed, except
  // that time passing between the caller's reading of the clock and this
  // call does not move it later: a deadline stays where it was set. A due
  // time already past is due now (the fake clock's next Advance runs it).
  virtual std::unique_ptr<Timer> AtFunc(MonoTime due, std::function<void()> fn) const {
    return AfterFunc(due - Now(), std::move(fn));
  }

  // Sleeps for `d`; false when ctx ended first.
  bool Sleep(const Context& ctx, Duration d) const;
  // Sleeps until `t` (see AtFunc); false when ctx ended first.
  bool SleepUntil(const Context& ctx, MonoTime t) const;
  Duration Since(MonoTime t) const { return Now() - t; }
};

// The process's real clock.
const Clock& RealClock();

// A clock that only moves when told. Timers due at or before the new time
// fire inside Advance, in order of their due time.
class FakeClock : public Clock {
 public:
  FakeClock();
  MonoTime Now() const override;
  WallTime Wall() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const override;
  std::unique_ptr<Timer> AtFunc(MonoTime due, std::function<void()> fn) const override;

  void Advance(Duration d);
  // Number of timers waiting to fire.
  size_t Pending() const;
  // Blocks (in real time, up to `limit`) until at least n timers wait; true
  // when they do. Tests use it to know that the code under test is asleep.
  bool WaitForPending(size_t n, Duration limit = seconds(30)) const;
  // Due time of the earliest timer, relative to now; nullopt-like -1 if none.
  Duration NextIn() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varnel
