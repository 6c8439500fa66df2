#include "internal/base/wait.h"

namespace varnel::detail {

// What a wake-up reaches. Disarm clears it under `m`, so a wake-up that runs
// late (the canceller's thread, the timer thread) finds nothing to touch.
struct WaitWake::Target {
  Mutex m;
  std::mutex* mu VARNEL_GUARDED_BY(m) = nullptr;
  std::condition_variable* cv VARNEL_GUARDED_BY(m) = nullptr;

  void wake() {
    MutexLock held(m);
    if (mu == nullptr) return;
    // Taking the waiter's mutex puts the wake-up either before its test of
    // the condition or after it has gone to sleep, never between the two.
    std::lock_guard lock(*mu);
    cv->notify_all();
  }
};

WaitWake::WaitWake(const Context& ctx, std::mutex& mu, std::condition_variable& cv, const Clock* clock,
                   std::optional<MonoTime> deadline)
    : target_(std::make_shared<Target>()) {
  {
    MutexLock held(target_->m);
    target_->mu = &mu;
    target_->cv = &cv;
  }
  std::weak_ptr<Target> weak = target_;
  auto wake = [weak] {
    if (auto t = weak.lock()) t->wake();
  };
  ctx_stop_ = ctx.AfterFunc(wake);
  if (clock != nullptr && deadline) timer_ = clock->AtFunc(*deadline, wake);
}

WaitWake::~WaitWake() { Disarm(); }

bool WaitWake::Disarm() {
  if (!armed_) return ctx_pending_;
  armed_ = false;
  if (ctx_stop_) ctx_pending_ = ctx_stop_();
  if (timer_) timer_->Stop();
  MutexLock held(target_->m);
  target_->mu = nullptr;
  target_->cv = nullptr;
  return ctx_pending_;
}

}  // namespace varnel::detail
