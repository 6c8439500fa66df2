#include "internal/devices/video.h"

#include <algorithm>
#include <climits>

namespace varnel::devices {

std::shared_ptr<videoHub> videoHub::make(applyFunc apply, std::function<void()> key) {
  return std::shared_ptr<videoHub>(new videoHub(std::move(apply), std::move(key)));
}

std::shared_ptr<videoSub> videoHub::subscribe(videoWant want) {
  std::shared_ptr<videoSub> s(new videoSub(shared_from_this(), want));
  {
    MutexLock lock(mu_);
    subs_.insert(s.get());
    settle();
  }
  if (key_) key_();
  return s;
}

void videoHub::settle() {
  if (subs_.empty()) {
    if (on_) {
      on_ = false;
      applied_ = {};
      if (apply_) apply_(false, {});
    }
    return;
  }
  videoWant merged{.Side = 0, .Rate = INT_MAX};
  for (const videoSub* s : subs_) {
    merged.Rate = std::min(merged.Rate, s->want_.Rate);
    if (s->want_.Side > 0 && (merged.Side == 0 || s->want_.Side < merged.Side)) merged.Side = s->want_.Side;
  }
  if (on_ && merged == applied_) return;
  on_ = true;
  applied_ = merged;
  if (apply_) apply_(true, merged);
}

void videoHub::publish(bool key, std::string data, int width, int height) {
  publish(std::make_shared<const Packet>(
      Packet{.Key = key, .Data = std::move(data), .Width = width, .Height = height}));
}

void videoHub::publish(std::shared_ptr<const Packet> p) {
  bool ask = false;
  {
    MutexLock lock(mu_);
    for (videoSub* s : subs_) {
      if (s->needKey_ && !p->Key) continue;
      if (s->C.TryPush(p)) {
        s->needKey_ = false;
      } else {
        s->needKey_ = true;
        ask = true;
      }
    }
  }
  if (ask && key_) key_();
}

videoSub::~videoSub() { close(); }

void videoSub::setWant(videoWant want) {
  MutexLock lock(h_->mu_);
  want_ = want;
  h_->settle();
}

void videoSub::askKey() {
  {
    MutexLock lock(h_->mu_);
    needKey_ = true;
  }
  if (h_->key_) h_->key_();
}

void videoSub::close() {
  std::call_once(once_, [this] {
    MutexLock lock(h_->mu_);
    h_->subs_.erase(this);
    h_->settle();
  });
}

void pacer::acked(MonoTime now) {
  if (sent.empty()) return;
  const Duration sample = now - sent.front();
  sent.pop_front();
  if (rtt != Duration::zero() && sample >= rtt && now - rttAt <= kRenew) return;
  rtt = sample;
  rttAt = now;
}

bool pacer::behind(MonoTime now) const {
  if (sent.empty()) return false;
  if (sent.size() >= kMostUnacked) return true;
  const Duration age = now - sent.front();
  if (rtt == Duration::zero()) return age > kFirstSlack;
  return age > rtt + kSlack;
}

bool pacer::caughtUp(MonoTime now) const {
  if (sent.empty()) return true;
  return now - sent.front() <= rtt + kCaughtUp;
}

}  // namespace varnel::devices
