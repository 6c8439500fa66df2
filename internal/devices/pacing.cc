// The video loop of a viewer in video mode: it sends the stream's packets,
// lowers the bit rate and skips to the next key frame when the viewer lags,
// and raises the rate again while it keeps up.
#include <boost/json/object.hpp>

#include "internal/devices/errors.h"
#include "internal/devices/manager.h"
#include "internal/devices/viewer.h"

namespace varnel::devices {

// Runs until the viewer stops watching this device in video mode, which returns OK. The end of the
// context, the end of the screen or a failed send returns an error.
Status viewer::watchVideo(const std::string& id, screen& s, videoScreen& vs) {
  videoWant want = local ? videoWant{.Side = 0, .Rate = kLocalRate}
                         : videoWant{.Side = kRelayedSide, .Rate = kRelayedRate};
  std::shared_ptr<videoSub> sub = vs.watchVideo(want);
  // Closes the subscription and clears streaming_ on every way out, including the early return
  // hidden in TRY.
  struct closer {
    viewer& v;
    std::shared_ptr<videoSub>& sub;
    ~closer() {
      sub->close();
      MutexLock lock(v.mu_);
      v.streaming_ = false;
    }
  } closeSub{*this, sub};
  {
    MutexLock lock(mu_);
    streaming_ = true;
  }

  bool skipping = false;
  MonoTime lastRaise = m.clock().Now();
  int lastW = 0, lastH = 0, lastTurn = 0;
  for (;;) {
    Result<size_t> w = WaitAny(ctx, {const_cast<Latch*>(&s.ended()), &wake, &sub->C});
    if (!w) return Fail(w.error());
    // WaitAny gives the index of what fired: 0 the screen's end, 1 a wake, 2 a packet.
    if (*w == 0) return Fail(sentence(kErrScreenGone));
    if (*w == 1) {
      if (!wake.TryTake()) continue;
      bool goOn = false, keyAsked = false, caught = false;
      {
        // The flags are read and keyAsked_ is cleared under one lock, so a request that comes
        // later stays set for the next wake.
        MutexLock lock(mu_);
        goOn = watched_ == id && video_;
        keyAsked = keyAsked_;
        keyAsked_ = false;
        caught = pace_.caughtUp(m.clock().Now());
      }
      if (!goOn) return OkStatus();
      // Packets were dropped, so the decoder needs a key frame to go on. One request also covers a
      // key the viewer asked for itself.
      if (skipping && caught) {
        skipping = false;
        {
          MutexLock lock(mu_);
          streaming_ = true;
        }
        sub->askKey();
      } else if (keyAsked) {
        sub->askKey();
      }
      continue;
    }
    std::optional<std::shared_ptr<const Packet>> got = sub->C.TryPop();
    if (!got) continue;
    const Packet& pkt = **got;
    const MonoTime now = m.clock().Now();
    bool behind = false;
    {
      MutexLock lock(mu_);
      behind = pace_.behind(now);
      // From here on the acks wake the loop, which waits for the viewer to
      // catch up.
      if (behind) streaming_ = false;
    }
    if (skipping) {
      // Moving lastRaise along means a full kRaiseEvery has to pass after the lag before the rate
      // may rise.
      lastRaise = now;
      continue;
    }
    if (behind) {
      if (!local) {
        // Drops to three fifths but not below kLeastRate; the product is taken in 64 bits so it
        // cannot overflow. A rate of 1000 would become 600, and the raises by a quarter below
        // would then go 750, 937, 1171, so it climbs back more slowly than it falls.
        want.Rate = std::max(kLeastRate, static_cast<int>(static_cast<int64_t>(want.Rate) * 3 / 5));
        sub->setWant(want);
      }
      skipping = true;
      lastRaise = now;
      continue;
    }
    const int turn = m.Turn(id);
    // The viewer must know the size and turn before the packet they apply to, so the message goes
    // out first.
    if (pkt.Width != lastW || pkt.Height != lastH || turn != lastTurn) {
      say(boost::json::object{{"type", "screen"},
                              {"id", id},
                              {"width", pkt.Width},
                              {"height", pkt.Height},
                              {"turn", turn},
                              {"codec", "h264"}});
      lastW = pkt.Width;
      lastH = pkt.Height;
    }
    {
      MutexLock lock(mu_);
      // Noted before the send, so the time spent sending counts towards the lag.
      pace_.sent.push_back(m.clock().Now());
    }
    TRY(send(Conn::kBinary, pkt.Wire));
    if (!local && want.Rate < kMostRate && m.clock().Now() - lastRaise > kRaiseEvery) {
      want.Rate = std::min(kMostRate, static_cast<int>(static_cast<int64_t>(want.Rate) * 5 / 4));
      sub->setWant(want);
      lastRaise = m.clock().Now();
    }
    lastTurn = turn;
  }
}

}  // namespace varnel::devices
