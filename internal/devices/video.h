// One H.264 stream per device screen, fanned out to any number of live
// viewers: the hub merges their wishes into one setting of the source and
// gives each subscriber a queue of its own; the pacer tells how far one
// viewer lags behind what was sent to it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/queue.h"

namespace varnel::devices {

// A wish for the stream: the longest side in pixels (0: the device's own
// size) and the bit rate in bits per second.
struct videoWant {
  int Side = 0;
  int Rate = 0;
  friend bool operator==(const videoWant&, const videoWant&) = default;
};

// One frame of the stream, shared read-only by every subscriber. It is kept
// as a viewer's message carries it, its kind ('K' for a key frame, else 'D')
// before the Annex B data, so no viewer copies it.
struct Packet {
  bool Key = false;
  std::string Wire;
  int Width = 0;
  int Height = 0;
  // The Annex B data.
  std::string_view Data() const { return std::string_view(Wire).substr(Wire.empty() ? 0 : 1); }
};

class videoHub;

// One subscription. Made by videoHub::subscribe.
class videoSub {
 public:
  static constexpr size_t kQueue = 30;

  ~videoSub();
  // The packets for this subscriber.
  Queue<std::shared_ptr<const Packet>> C{kQueue};

  void setWant(videoWant want);
  // Takes no packet until the next key frame, and asks the source for one.
  void askKey();
  // Ends the subscription; later calls do nothing.
  void close();

 private:
  friend class videoHub;
  explicit videoSub(std::shared_ptr<videoHub> h, videoWant want) : h_(std::move(h)), want_(want) {}

  const std::shared_ptr<videoHub> h_;
  // Guarded by the hub's mu_.
  videoWant want_;
  bool needKey_ = true;
  std::once_flag once_;
};

class videoHub : public std::enable_shared_from_this<videoHub> {
 public:
  // `apply` sets the source on with a size and rate, or off; it runs with
  // the hub's lock held, so it must not call back into the hub. `key` asks
  // the source for a key frame, with no lock held.
  using applyFunc = std::function<void(bool on, videoWant)>;
  static std::shared_ptr<videoHub> make(applyFunc apply, std::function<void()> key);

  std::shared_ptr<videoSub> subscribe(videoWant want) VARNEL_EXCLUDES(mu_);
  // Hands one packet to every subscriber, never waiting and never copying
  // but for putting its kind before the Annex B `data` once.
  void publish(bool key, std::string_view data, int width, int height) VARNEL_EXCLUDES(mu_);
  // The same for a packet already in its wire form: the kind, then the data.
  void publishWire(std::string wire, int width, int height) VARNEL_EXCLUDES(mu_);
  // An empty buffer for the next packet, with the room of one that no
  // subscriber holds any more: a stream reuses a few buffers instead of
  // faulting in fresh memory for every packet.
  std::string buffer();
  void publish(std::shared_ptr<const Packet> p) VARNEL_EXCLUDES(mu_);

  // Lock order: a hub's lock before the lock of the screen that owns it.
 private:
  friend class videoSub;
  videoHub(applyFunc apply, std::function<void()> key);
  void settle() VARNEL_REQUIRES(mu_);

  // The buffers of packets gone; shared with the packets, which may outlive
  // the hub. Its lock is taken last, with or without any other.
  struct spares {
    static constexpr size_t kMost = 16;
    static constexpr size_t kLargest = 1 << 20;
    Mutex mu;
    std::vector<std::string> free VARNEL_GUARDED_BY(mu);
    void give(std::string s) VARNEL_EXCLUDES(mu);
    std::string take() VARNEL_EXCLUDES(mu);
  };
  const std::shared_ptr<spares> spares_;

  const applyFunc apply_;
  const std::function<void()> key_;
  Mutex mu_;
  std::set<videoSub*> subs_ VARNEL_GUARDED_BY(mu_);
  bool on_ VARNEL_GUARDED_BY(mu_) = false;
  videoWant applied_ VARNEL_GUARDED_BY(mu_);
};

// How far one viewer lags; guarded by its viewer's lock.
struct pacer {
  static constexpr size_t kMostUnacked = 240;
  static constexpr Duration kSlack = milliseconds(250);
  static constexpr Duration kFirstSlack = milliseconds(600);
  static constexpr Duration kCaughtUp = microseconds(62500);
  static constexpr Duration kRenew = seconds(10);

  std::deque<MonoTime> sent;
  Duration rtt{0};
  MonoTime rttAt{};

  // The viewer acknowledged the oldest packet sent to it.
  void acked(MonoTime now);
  // Forgets every unacknowledged packet.
  void reset() { sent.clear(); }
  bool behind(MonoTime now) const;
  bool caughtUp(MonoTime now) const;
};

}  // namespace varnel::devices
