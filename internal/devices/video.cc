/*
 * Shares one video stream among its subscribers: settle() folds their wants into one setting for
 * apply_, and publish() offers one shared packet to each subscriber's queue. mu_ guards the
 * subscriber set, the wants and the needKey_ flags; settle() and apply_ run with it held, while
 * key_ is called without it. The pacer separately judges from unacknowledged send times whether a
 * receiver lags.
 */
#include "internal/devices/video.h"

#include <algorithm>
#include <climits>
#include <memory>

namespace varnel::devices {

videoHub::videoHub(applyFunc apply, std::function<void()> key)
    : spares_(std::make_shared<spares>()), apply_(std::move(apply)), key_(std::move(key)) {}

// Keeps the allocation, not the bytes. A string with capacity above kLargest, or one that comes
// when kMost are stored, is freed instead.
void videoHub::spares::give(std::string s) {
  if (s.capacity() > kLargest) return;
  s.clear();
  MutexLock lock(mu);
  if (free.size() < kMost) free.push_back(std::move(s));
}

std::string videoHub::spares::take() {
  MutexLock lock(mu);
  if (free.empty()) return {};
  std::string s = std::move(free.back());
  free.pop_back();
  return s;
}

std::string videoHub::buffer() { return spares_->take(); }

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
  // Takes the lowest Rate and the lowest positive Side; a Side of 0 sets no bound. Side 720 at
  // Rate 30 with Side 0 at Rate 15 gives 720 at 15.
  for (const videoSub* s : subs_) {
    merged.Rate = std::min(merged.Rate, s->want_.Rate);
    if (s->want_.Side > 0 && (merged.Side == 0 || s->want_.Side < merged.Side)) merged.Side = s->want_.Side;
  }
  if (on_ && merged == applied_) return;
  on_ = true;
  applied_ = merged;
  if (apply_) apply_(true, merged);
}

void videoHub::publish(bool key, std::string_view data, int width, int height) {
  std::string wire = buffer();
  wire.reserve(data.size() + 1);
  wire.push_back(key ? 'K' : 'D');
  wire.append(data);
  publishWire(std::move(wire), width, height);
}

void videoHub::publishWire(std::string wire, int width, int height) {
  const bool key = !wire.empty() && wire[0] == 'K';
  // The last holder hands the buffer back for a later packet.
  std::weak_ptr<spares> back = spares_;
  publish(std::shared_ptr<const Packet>(
      new Packet{.Key = key, .Wire = std::move(wire), .Width = width, .Height = height},
      [back](const Packet* p) {
        std::unique_ptr<Packet> gone(const_cast<Packet*>(p));
        if (auto s = back.lock()) s->give(std::move(gone->Wire));
      }));
}

void videoHub::publish(std::shared_ptr<const Packet> p) {
  bool ask = false;
  {
    MutexLock lock(mu_);
    for (videoSub* s : subs_) {
      // After a failed push a subscriber gets nothing until a key packet fits its queue, so it
      // never resumes in the middle of a gap.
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
  // Keeps the smallest round trip seen; an equal or larger sample replaces it only when the stored
  // one is older than kRenew.
  if (rtt != Duration::zero() && sample >= rtt && now - rttAt <= kRenew) return;
  rtt = sample;
  rttAt = now;
}

bool pacer::behind(MonoTime now) const {
  if (sent.empty()) return false;
  if (sent.size() >= kMostUnacked) return true;
  const Duration age = now - sent.front();
  // A zero rtt means nothing has been measured yet, so a fixed allowance stands in.
  if (rtt == Duration::zero()) return age > kFirstSlack;
  return age > rtt + kSlack;
}

bool pacer::caughtUp(MonoTime now) const {
  if (sent.empty()) return true;
  return now - sent.front() <= rtt + kCaughtUp;
}

}  // namespace varnel::devices
