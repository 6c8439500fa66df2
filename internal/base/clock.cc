#include "internal/base/clock.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace varnel {

namespace {

// One thread serves every real timer. It sleeps until the earliest due time
// and wakes again whenever an earlier timer is added.
class TimerThread {
 public:
  struct Entry {
    std::function<void()> fn;
  };

  TimerThread() : thread_([this] { loop(); }) { thread_.detach(); }

  uint64_t add(MonoTime due, std::function<void()> fn) {
    // The entry is made before the lock is taken and freed after it is let
    // go: timers that many threads add and remove (a deadline per request)
    // hold the lock only for the tree's own steps.
    const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    Timers one;
    one.emplace(std::make_pair(due, id), std::move(fn));
    Timers::node_type node = one.extract(one.begin());
    MutexLock lock(mu_);
    timers_.insert(std::move(node));
    // The thread looks again by itself at wake_at_, also when the timer it
    // waits for was removed meanwhile: only an earlier one needs it woken.
    // A timer that comes and goes (a deadline that is rarely met) then
    // costs no wake-up.
    if (due < wake_at_) cv_.notify_one();
    return id;
  }

  bool remove(MonoTime due, uint64_t id) {
    // Destroyed after the lock is let go: what it holds may stop a timer.
    Timers::node_type dropped;
    MutexLock lock(mu_);
    auto it = timers_.find(std::make_pair(due, id));
    if (it == timers_.end()) return false;
    dropped = timers_.extract(it);
    return true;
  }

 private:
  void loop() {
    MutexLock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        wake_at_ = MonoTime::max();
        cv_.wait(lock.native());
        continue;
      }
      auto it = timers_.begin();
      auto now = std::chrono::steady_clock::now();
      if (it->first.first > now) {
        // A copy: the entry may be removed while we wait, and wait_until
        // reads the time again after waking.
        const MonoTime due = it->first.first;
        wake_at_ = due;
        cv_.wait_until(lock.native(), due);
        continue;
      }
      // Running timers: the thread looks again before it waits.
      wake_at_ = MonoTime::min();
      auto fn = std::move(it->second);
      timers_.erase(it);
      lock.Unlock();
      fn();
      // Gone before the lock is taken again: what it holds may stop a timer.
      fn = nullptr;
      lock.Lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  using Timers = std::map<std::pair<MonoTime, uint64_t>, std::function<void()>>;
  Timers timers_ VARNEL_GUARDED_BY(mu_);
  std::atomic<uint64_t> next_id_{1};
  // When the thread wakes by itself next; min while it runs timers.
  MonoTime wake_at_ VARNEL_GUARDED_BY(mu_) = MonoTime::max();
  std::thread thread_;
};

TimerThread& timerThread() {
  static TimerThread* t = new TimerThread();  // never destroyed: timers may fire during exit
  return *t;
}

class RealTimer : public Timer {
 public:
  RealTimer(MonoTime due, uint64_t id) : due_(due), id_(id) {}
  bool Stop() override { return timerThread().remove(due_, id_); }

 private:
  MonoTime due_;
  uint64_t id_;
};

class Real : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) const override {
    return AtFunc(Now() + d, std::move(fn));
  }
  std::unique_ptr<Timer> AtFunc(MonoTime due, std::function<void()> fn) const override {
    uint64_t id = timerThread().add(due, std::move(fn));
    return std::make_unique<RealTimer>(due, id);
  }
};

}  // namespace

const Clock& RealClock() {
  static const Real* c = new Real();
  return *c;
}

namespace {
template <typename Arm>
bool sleepOn(const Context& ctx, Arm arm) {
  auto [sleep_ctx, cancel] = WithCancel(ctx);
  std::unique_ptr<Timer> timer = arm(cancel);
  sleep_ctx.Wait();
  timer->Stop();
  cancel();
  return !ctx.Done();
}
}  // namespace

bool Clock::Sleep(const Context& ctx, Duration d) const {
  if (d <= Duration::zero()) return !ctx.Done();
  return sleepOn(ctx, [&](CancelFunc wake) { return AfterFunc(d, std::move(wake)); });
}

bool Clock::SleepUntil(const Context& ctx, MonoTime t) const {
  if (t <= Now()) return !ctx.Done();
  return sleepOn(ctx, [&](CancelFunc wake) { return AtFunc(t, std::move(wake)); });
}

// Fake clock.

struct FakeClock::State {
  mutable Mutex mu;
  mutable std::condition_variable cv;
  MonoTime now VARNEL_GUARDED_BY(mu){std::chrono::hours(1000)};
  WallTime wall VARNEL_GUARDED_BY(mu){std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
  uint64_t next_id VARNEL_GUARDED_BY(mu) = 1;
  std::map<std::pair<MonoTime, uint64_t>, std::function<void()>> timers VARNEL_GUARDED_BY(mu);
};

namespace {
class FakeTimer : public Timer {
 public:
  FakeTimer(std::weak_ptr<FakeClock::State> s, MonoTime due, uint64_t id)
      : s_(std::move(s)), due_(due), id_(id) {}
  bool Stop() override;

 private:
  std::weak_ptr<FakeClock::State> s_;
  MonoTime due_;
  uint64_t id_;
};

std::unique_ptr<Timer> addTimer(const std::shared_ptr<FakeClock::State>& s, MonoTime due,
                                std::function<void()> fn) VARNEL_REQUIRES(s->mu) {
  uint64_t id = s->next_id++;
  s->timers.emplace(std::make_pair(due, id), std::move(fn));
  s->cv.notify_all();
  return std::make_unique<FakeTimer>(s, due, id);
}
}  // namespace

bool FakeTimer::Stop() {
  auto s = s_.lock();
  if (!s) return false;
  // Destroyed after the lock is let go: what it holds may stop a timer.
  std::function<void()> dropped;
  MutexLock lock(s->mu);
  auto it = s->timers.find(std::make_pair(due_, id_));
  const bool removed = it != s->timers.end();
  if (removed) {
    dropped = std::move(it->second);
    s->timers.erase(it);
  }
  s->cv.notify_all();
  return removed;
}

FakeClock::FakeClock() : state_(std::make_shared<State>()) {}

MonoTime FakeClock::Now() const {
  MutexLock lock(state_->mu);
  return state_->now;
}

WallTime FakeClock::Wall() const {
  MutexLock lock(state_->mu);
  return state_->wall;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) const {
  MutexLock lock(state_->mu);
  return addTimer(state_, state_->now + std::max(d, Duration::zero()), std::move(fn));
}

std::unique_ptr<Timer> FakeClock::AtFunc(MonoTime due, std::function<void()> fn) const {
  MutexLock lock(state_->mu);
  // Never before now: Advance moves the clock to each timer it runs.
  return addTimer(state_, std::max(due, state_->now), std::move(fn));
}

void FakeClock::Advance(Duration d) {
  MonoTime target;
  {
    MutexLock lock(state_->mu);
    target = state_->now + d;
  }
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(state_->mu);
      auto it = state_->timers.begin();
      if (it == state_->timers.end() || it->first.first > target) {
        state_->wall += target - state_->now;
        state_->now = target;
        state_->cv.notify_all();
        return;
      }
      state_->wall += it->first.first - state_->now;
      state_->now = it->first.first;
      fn = std::move(it->second);
      state_->timers.erase(it);
      state_->cv.notify_all();
    }
    fn();
  }
}

size_t FakeClock::Pending() const {
  MutexLock lock(state_->mu);
  return state_->timers.size();
}

bool FakeClock::WaitForPending(size_t n, Duration limit) const {
  MutexLock lock(state_->mu);
  return state_->cv.wait_for(lock.native(), limit,
                             [&]() VARNEL_REQUIRES(state_->mu) { return state_->timers.size() >= n; });
}

Duration FakeClock::NextIn() const {
  MutexLock lock(state_->mu);
  if (state_->timers.empty()) return Duration(-1);
  return state_->timers.begin()->first.first - state_->now;
}

}  // namespace varnel
