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
#include "internal/base/queue.h"
#include "internal/net/stream.h"
#include "internal/net/websocket.h"

namespace varnel::net {

namespace detail {

// One caller at a time may hold the turn; waiting for it ends with ctx.
class Turn {
 public:
  Status Acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (busy_) {
      lock.unlock();
      // The owner may free this turn as soon as we leave; the stop function
      // makes sure a wake-up still on its way never reaches it.
      StopFunc stop = varnel::detail::wakeOnEnd(ctx, mu_, cv_);
      lock.lock();
      cv_.wait(lock, [&] { return !busy_ || ctx.Done(); });
      lock.unlock();
      stop();
      lock.lock();
      if (busy_) return ctx.Err();
    }
    busy_ = true;
    return OkStatus();
  }
  void Release() {
    std::lock_guard lock(mu_);
    busy_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // guarded by mu_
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

}  // namespace detail

struct WebSocket::Impl {
  explicit Impl(detail::AnyStream s) : drv(s.driver()), ws(std::move(s)) {
    ws.auto_fragment(false);
    // The client masks what it sends through this buffer: a 64 KiB message
    // goes out in one write instead of sixteen.
    ws.write_buffer_bytes(kWriteBuffer);
    ws.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind != boost::beast::websocket::frame_type::pong) return;
      uint64_t seq = 0;
      auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), seq);
      if (ec != std::errc() || end != payload.data() + payload.size()) return;
      std::lock_guard lock(mu);
      if (seq > last_pong) last_pong = seq;
      cv.notify_all();
    });
  }

  static constexpr size_t kWriteBuffer = 64 << 10;

  // The loop below runs on; declared first, so it goes last.
  std::shared_ptr<detail::Driver> drv;
  // On the loop only.
  boost::beast::websocket::stream<detail::AnyStream> ws;

  std::atomic<size_t> read_limit{16 << 20};
  std::atomic<uint64_t> ping_seq{0};
  // One operation of each kind at a time, as the websocket stream allows.
  detail::Turn read_turn, write_turn, ping_turn, close_turn;

  // Guards the fields below; never held across I/O.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<CloseInfo> peer_close;
  uint64_t last_pong = 0;
  bool ended = false;  // dropped, or no Read will see pongs any more

  // Loop thread only: notes the peer's close frame once it has arrived.
  void notePeerClose() {
    const boost::beast::websocket::close_reason& r = ws.reason();
    if (r.code == boost::beast::websocket::close_code::none) return;
    std::lock_guard lock(mu);
    if (!peer_close) peer_close = CloseInfo{static_cast<int>(r.code), std::string(r.reason.c_str())};
  }
  void markEnded() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  std::optional<CloseInfo> peerClose() const {
    std::lock_guard lock(mu);
    return peer_close;
  }
};

namespace detail {
// Drops the connection; run on the loop.
inline std::function<void()> Dropper(const std::shared_ptr<WebSocket::Impl>& impl) {
  return [impl] { impl->ws.next_layer().Close(); };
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
