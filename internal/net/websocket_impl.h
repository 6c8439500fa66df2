// Internal to net: the state behind a WebSocket, shared by its calls and by
// the code that dials or accepts it.
#pragma once

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/beast/websocket/stream.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/wait.h"
#include "internal/net/stream.h"
#include "internal/net/websocket.h"

namespace varnel::net {

namespace detail {

// Codes a peer may send (RFC 6455 7.4): 1000-1003, 1007-1014, 3000-4999.
inline bool ValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// One caller at a time may hold the turn; waiting for it ends with ctx.
// A turn nobody holds is taken, and one nobody waits for is given back,
// without the lock.
class Turn {
 public:
  Status Acquire(const Context& ctx) VARNEL_EXCLUDES(mu_) {
    if (tryTake()) return OkStatus();
    MutexLock lock(mu_);
    // Counted before the turn is tried again, so a Release that comes
    // between sees a waiter and wakes it.
    waiting_.fetch_add(1);
    // The wait's test has no effect of its own (a wait may run its test
    // again after it held): the turn is taken after it, and waited for
    // again when another caller took it first.
    Status st = OkStatus();
    for (;;) {
      st = CondWait(ctx, lock, cv_, [&] { return !busy_.load(); });
      if (!st || tryTake()) break;
    }
    waiting_.fetch_sub(1);
    return st;
  }
  void Release() VARNEL_EXCLUDES(mu_) {
    busy_.store(false);
    if (waiting_.load() == 0) return;
    MutexLock lock(mu_);
    cv_.notify_all();
  }

 private:
  bool tryTake() {
    bool free = false;
    return busy_.compare_exchange_strong(free, true);
  }
  Mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> busy_{false};
  std::atomic<int> waiting_{0};
};

class TurnGuard {
 public:
  explicit TurnGuard(Turn& t) : t_(t) {}
  ~TurnGuard() { t_.Release(); }
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;

 private:
  Turn& t_;
};

// Identities that mark the errors ClosedWith and UpgradeStatus read. The
// error carrying the details is the one whose direct cause is the tag.
extern const Error kClosedTag;
extern const Error kUpgradeTag;
Error WithDetail(std::string message, const Error& tag, std::string detail);
// The error of a read that met the peer's close, as ClosedWith reads it.
Error ClosedError(const CloseInfo& info);

}  // namespace detail

struct WebSocket::Impl {
  explicit Impl(detail::AnyStream s) : drv(s.driver()), ws(std::move(s)) {
    ws.auto_fragment(false);
    // The client masks what it sends through this buffer: a 64 KiB message
    // goes out in one write instead of sixteen.
    ws.write_buffer_bytes(kWriteBuffer);
    ws.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == boost::beast::websocket::frame_type::close) {
        // Beast would echo any code of 1000 and up; one the protocol does
        // not allow is answered with 1002 instead. Beast's echo holds the
        // code alone.
        int code = static_cast<int>(ws.reason().code);
        if (code != 0 && !detail::ValidCloseCode(code)) {
          bad_close_code = code;
          ws.next_layer().ReplaceClose(client ? 8 : 4, client, 1002);
        }
        return;
      }
      if (kind != boost::beast::websocket::frame_type::pong) return;
      uint64_t seq = 0;
      auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), seq);
      if (ec != std::errc() || end != payload.data() + payload.size()) return;
      MutexLock lock(mu);
      if (seq > last_pong) last_pong = seq;
      cv.notify_all();
    });
  }

  static constexpr size_t kWriteBuffer = 64 << 10;
  // A batch of messages up to this size in all is gathered into one write.
  static constexpr size_t kGatherBytes = 256 << 10;
  // A message read whole may come in at most this many frames, and must
  // be complete this long after its first: a peer sending endless empty
  // pieces (answering pings meanwhile) would otherwise hold a reader for
  // the hours its byte bound takes.
  static constexpr size_t kMaxFragments = 4096;
  static constexpr Duration kMessageTime = seconds(60);

  // On the loop, before the first frame is read.
  void watchFrames(const Clock* clock, bool after_head) {
    ws.next_layer().WatchFrames(clock != nullptr ? *clock : RealClock(), kMessageTime, kMaxFragments, client,
                                after_head);
  }

  // The loop below runs on; declared first, so it goes last.
  std::shared_ptr<detail::Driver> drv;
  // On the loop only.
  boost::beast::websocket::stream<detail::AnyStream> ws;

  std::atomic<size_t> read_limit{16 << 20};
  bool client = false;  // set before the handshake
  // On the loop only: a close code the peer sent that no peer may send.
  int bad_close_code = 0;
  std::atomic<uint64_t> ping_seq{0};
  // One operation of each kind at a time, as the websocket stream allows.
  detail::Turn read_turn, write_turn, ping_turn, close_turn;

  // Guards the fields below; never held across I/O.
  mutable Mutex mu;
  std::condition_variable cv;
  std::optional<CloseInfo> peer_close VARNEL_GUARDED_BY(mu);
  uint64_t last_pong VARNEL_GUARDED_BY(mu) = 0;
  bool ended VARNEL_GUARDED_BY(mu) = false;  // dropped, or no Read will see pongs any more

  // Loop thread only: notes the peer's close frame once it has arrived.
  void notePeerClose() {
    const boost::beast::websocket::close_reason& r = ws.reason();
    if (r.code == boost::beast::websocket::close_code::none || bad_close_code != 0) return;
    MutexLock lock(mu);
    if (!peer_close) peer_close = CloseInfo{static_cast<int>(r.code), std::string(r.reason.c_str())};
  }
  void markEnded() {
    MutexLock lock(mu);
    ended = true;
    cv.notify_all();
  }
  std::optional<CloseInfo> peerClose() const {
    MutexLock lock(mu);
    return peer_close;
  }
};

namespace detail {
// Drops the connection; run on the loop, while the caller holds impl.
inline auto Dropper(const std::shared_ptr<WebSocket::Impl>& impl) {
  return [i = impl.get()] { i->ws.next_layer().Close(); };
}
// Drops the connection from any thread without keeping it alive.
inline void DropSoon(const std::shared_ptr<WebSocket::Impl>& impl) {
  impl->drv->Dispatch([weak = std::weak_ptr<WebSocket::Impl>(impl)] {
    if (auto i = weak.lock()) i->ws.next_layer().Close();
  });
  impl->markEnded();
}
}  // namespace detail

}  // namespace varnel::net
