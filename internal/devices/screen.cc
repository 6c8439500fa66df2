/*
 * Keeps the newest frame of a screen and hands it to waiting readers, who ask by sequence number
 * and are woken by a new frame or by the end.
 */
#include "internal/devices/screen.h"

namespace varnel::devices {

void frames::put(std::string jpeg, int width, int height) {
  MutexLock lock(mu_);
  latest_ = Frame{.JPEG = std::move(jpeg), .Width = width, .Height = height, .Seq = latest_.Seq + 1};
  fresh_.notify_all();
}

void frames::end(std::optional<Error> err) {
  {
    MutexLock lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = std::move(err);
    fresh_.notify_all();
  }
  // Closed after the lock is released and after the reason is stored, so whoever sees it closed
  // finds the reason in place.
  done_.Close();
}

std::pair<int, int> frames::size() const {
  MutexLock lock(mu_);
  return {latest_.Width, latest_.Height};
}

Result<Frame> frames::next(const Context& ctx, uint64_t after, const std::function<void()>& nudge) {
  MutexLock lock(mu_);
  for (;;) {
    // A frame that came before the end is still delivered after it.
    if (latest_.Seq > after) return latest_;
    if (ended_) return Fail(err_ ? *err_ : Error(std::string(kErrScreenGone)));
    // Noted before the lock is dropped for nudge, so a frame arriving meanwhile is noticed and not
    // waited past.
    const uint64_t seen = latest_.Seq;
    if (nudge) {
      lock.Unlock();
      nudge();
      lock.Lock();
      if (latest_.Seq != seen || ended_) continue;
    }
    TRY(CondWait(ctx, lock, fresh_, [&]() VARNEL_REQUIRES(mu_) { return latest_.Seq != seen || ended_; }));
  }
}

}  // namespace varnel::devices
