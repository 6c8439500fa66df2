// Internal to the multiplexer (yamux.cc and yamux_session.cc): the wire's
// framing and the state a session and its streams share.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/net/yamux.h"

namespace varnel::net::yamux {

// The wire: a 12-byte header before each frame.
inline constexpr uint8_t kVersion = 0;
enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocol = 1;
inline constexpr size_t kHeader = 12;
// Every stream's window as it opens, on both sides; a larger one is
// granted by a window update.
inline constexpr uint32_t kInitialWindow = 256 << 10;
// What a stream write puts in the queue at most while the queue holds more
// than this: the writer then sends large batches, and a stalled pipe stops
// writers within the write time-out instead of growing the queue.
inline constexpr size_t kQueueRoom = 1 << 20;
// One data frame carries at most this much.
inline constexpr size_t kMaxFrame = 256 << 10;
// Replies the session owes a peer that has not taken what was sent before
// (the resets of streams it was refused, the window of streams nobody
// reads any more): past this many the peer is not reading, and the session
// ends rather than keep them. A ping's answer is owed once at most: a newer
// ping replaces the older one's.
inline constexpr size_t kMaxOwedReplies = 1024;
// A payload part at least this large, with nothing of it read ahead yet, is
// read from the pipe straight into the stream's buffer; a smaller one goes
// through the pipe's buffer, so small frames do not cost a read each.
inline constexpr size_t kDirectRead = 8 << 10;
// The most one read into the pipe's buffer asks for: enough for a run of
// small frames in one read.
inline constexpr size_t kFillRead = 16 << 10;
// While a data frame is still arriving, its stream's reader is woken once
// this much of it waits to be read, or when the frame is complete, rather
// than for every piece the pipe gives: fewer wake-ups and larger reads.
// (hashicorp/yamux wakes it only once the whole frame is in.)
inline constexpr size_t kWakeBytes = 64 << 10;
// A stream write of at least this much copies its bytes into the send
// queue outside the session's lock, which every stream, the reader and
// the writer share; a smaller one copies under it.
inline constexpr size_t kCopyOutside = 16 << 10;

inline void putHeader(char (&h)[kHeader], uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  const char bytes[kHeader] = {
      static_cast<char>(kVersion),     static_cast<char>(type),        static_cast<char>(flags >> 8),
      static_cast<char>(flags),        static_cast<char>(id >> 24),    static_cast<char>(id >> 16),
      static_cast<char>(id >> 8),      static_cast<char>(id),          static_cast<char>(length >> 24),
      static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length)};
  std::memcpy(h, bytes, kHeader);
}

inline void putHeader(std::string& out, uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  char h[kHeader];
  putHeader(h, type, flags, id, length);
  out.append(h, kHeader);
}

inline uint32_t be32(const char* p) {
  auto u = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

struct Stream::State {
  State(std::shared_ptr<Session::State> s, Mutex& m, uint32_t i, uint32_t window)
      : sess(std::move(s)),
        mu(m),
        id(i),
        cap(2 * static_cast<size_t>(std::max(window, kInitialWindow))),
        send_window(kInitialWindow),
        recv_window(kInitialWindow) {}

  std::shared_ptr<Session::State> sess;
  Mutex& mu;  // the session's
  const uint32_t id;
  // The most that is ever buffered: two windows. The window given back
  // counts what was read, not the rest of the data frame still arriving,
  // so the peer may have up to a window more on its way than one.
  const size_t cap;
  std::condition_variable readable, writable;
  uint32_t send_window VARNEL_GUARDED_BY(mu);
  uint32_t recv_window VARNEL_GUARDED_BY(mu);  // what the peer may still send
  // What arrived and was not yet read: a ring of `cap` bytes, made at the
  // first arrival and touched only as far as data reaches. The session's
  // reader fills its free part and Read empties its filled part,
  // each copying outside the lock, which guards only the counts: the two
  // parts never overlap, and the ring lives as long as this state.
  std::unique_ptr<char[]> ring VARNEL_GUARDED_BY(mu);
  uint64_t head VARNEL_GUARDED_BY(mu) = 0;         // read up to here
  uint64_t tail VARNEL_GUARDED_BY(mu) = 0;         // arrived up to here
  bool acked VARNEL_GUARDED_BY(mu) = false;        // the peer acknowledged our open
  bool owe_ack VARNEL_GUARDED_BY(mu) = false;      // the peer's open waits for our ACK
  bool fin_sent VARNEL_GUARDED_BY(mu) = false;     // our side is closed for writing
  bool fin_recv VARNEL_GUARDED_BY(mu) = false;     // the peer's side is
  bool read_closed VARNEL_GUARDED_BY(mu) = false;  // Close ran: arrivals are dropped
  bool reset VARNEL_GUARDED_BY(mu) = false;        // reset, or the session ended
  std::unique_ptr<Timer> open_timer VARNEL_GUARDED_BY(mu);
  std::unique_ptr<Timer> close_timer VARNEL_GUARDED_BY(mu);

  size_t buffered() const VARNEL_REQUIRES(mu) { return static_cast<size_t>(tail - head); }
  // Tells the analysis what holds by construction: `mu` is the session's
  // lock, which the caller holds.
  void held() const VARNEL_THREAD_ANNOTATION(assert_capability(mu)) {}
};

struct Session::State : std::enable_shared_from_this<Session::State> {
  State(std::unique_ptr<Transport> tr, Role r, Config c)
      : t(std::move(tr)), role(r), cfg(c), clock(c.clock ? c.clock : &RealClock()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    done = ctx;
    end_done = cancel;
    next_id = role == Role::kClient ? 1 : 2;
  }

  const std::unique_ptr<Transport> t;
  const Role role;
  const Config cfg;
  const Clock* const clock;
  Context done{nullptr};
  CancelFunc end_done;

  mutable Mutex mu;
  std::condition_variable out_ready;  // the writer waits for work
  std::condition_variable out_room;   // stream writes wait for room
  std::condition_variable accepts;    // Accept waits for a stream
  std::condition_variable keeper_cv;  // the keep-alive waits for a pong or a failure
  std::map<uint32_t, std::shared_ptr<Stream::State>> streams VARNEL_GUARDED_BY(mu);
  std::deque<std::shared_ptr<Stream::State>> backlog VARNEL_GUARDED_BY(mu);
  uint32_t next_id VARNEL_GUARDED_BY(mu) = 1;
  std::string out VARNEL_GUARDED_BY(mu);  // frames waiting for the writer
  // Stream writes copying their bytes into a part of `out` they claimed,
  // outside the lock: while there are any, `out` must not move, so the
  // writer does not take it, and what would make it grow goes to `spill`,
  // which follows it (and takes every frame after, to keep their order).
  int copying VARNEL_GUARDED_BY(mu) = 0;
  std::string spill VARNEL_GUARDED_BY(mu);
  bool closed VARNEL_GUARDED_BY(mu) = false;
  bool remote_goaway VARNEL_GUARDED_BY(mu) = false;
  std::optional<Error> err VARNEL_GUARDED_BY(mu);
  // A failure found where the session cannot be closed at once (a timer):
  // the keep-alive worker closes it.
  std::optional<Error> fail VARNEL_GUARDED_BY(mu);
  uint32_t ping_sent VARNEL_GUARDED_BY(mu) = 0;
  uint32_t pong_seen VARNEL_GUARDED_BY(mu) = 0;
  // The answer to the peer's latest ping, until the writer takes it.
  std::optional<uint32_t> pong_owed VARNEL_GUARDED_BY(mu);
  // Replies to the peer in `out` since the writer last took it.
  size_t owed_replies VARNEL_GUARDED_BY(mu) = 0;
  // The writer is sending a batch, or a stream write its own frame.
  bool writing VARNEL_GUARDED_BY(mu) = false;

  std::jthread reader, writer, keeper;

  void enqueue(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) VARNEL_REQUIRES(mu) {
    if (enqueueQuiet(type, flags, id, length)) out_ready.notify_one();
  }
  // As enqueue, but leaves waking the writer to the caller, once it has let
  // go of the lock (the writer would only wait for it otherwise): true when
  // the writer needs the wake.
  [[nodiscard]] bool enqueueQuiet(uint8_t type, uint16_t flags, uint32_t id, uint32_t length)
      VARNEL_REQUIRES(mu) {
    bool wake = queued() == 0 && !writing;
    putHeader(queueEnd(kHeader), type, flags, id, length);
    return wake;
  }

  size_t queued() const VARNEL_REQUIRES(mu) { return out.size() + spill.size(); }
  // Nothing is being sent, nor copied into the queue: a stream write may
  // send the queue and its own frame itself.
  bool canWrite() const VARNEL_REQUIRES(mu) { return !writing && !closed && copying == 0; }
  // Takes what waits to go out into `batch`, for one write by the taker,
  // who sends until wrote(). The taker wakes the writes waiting for room
  // (out_room) once it has let go of the lock.
  void takeQueue(std::string& batch) VARNEL_REQUIRES(mu) {
    batch.swap(out);
    if (!spill.empty()) {
      batch.append(spill);
      spill.clear();
    }
    if (pong_owed) putHeader(batch, kPing, kAck, 0, *pong_owed);
    pong_owed.reset();
    owed_replies = 0;
    writing = true;
  }
  // The taker's write is over; true when frames came meanwhile, which the
  // writer must be woken for (the frames queued while a write is on do
  // not wake it).
  [[nodiscard]] bool wrote() VARNEL_REQUIRES(mu) {
    writing = false;
    // The room the writes wait for came with the taking; an empty queue
    // with nothing being sent is what a flush waits for.
    if (queued() == 0) out_room.notify_all();
    return queued() > 0 || pong_owed.has_value();
  }
  // Where the next `n` bytes of frames go: `out`, unless that would move it
  // under a copy.
  std::string& queueEnd(size_t n) VARNEL_REQUIRES(mu) {
    if (!spill.empty() || (copying > 0 && out.size() + n > out.capacity())) return spill;
    return out;
  }
  // Claims `n` bytes at the end of `out` for a copy outside the lock;
  // null when `out` could not take them without moving.
  char* claim(size_t n) VARNEL_REQUIRES(mu) {
    if (!spill.empty()) return nullptr;
    if (out.size() + n > out.capacity()) {
      if (copying > 0) return nullptr;
      out.reserve(std::max(out.size() + n, 2 * out.capacity()));
    }
    const size_t at = out.size();
    out.resize_and_overwrite(at + n, [](char*, size_t k) { return k; });
    ++copying;
    return out.data() + at;
  }

  // A reply the peer's own frame asked for; false when the peer already
  // owes the taking of too many (it does not read).
  bool owe(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) VARNEL_REQUIRES(mu) {
    if (owed_replies >= kMaxOwedReplies) return false;
    ++owed_replies;
    enqueue(type, flags, id, length);
    return true;
  }

  // Ends the session: every stream, Accept and waiting writer fails.
  void closeWith(Error why) VARNEL_EXCLUDES(mu) {
    std::map<uint32_t, std::shared_ptr<Stream::State>> gone;
    std::vector<std::unique_ptr<Timer>> timers;
    {
      MutexLock lock(mu);
      if (closed) return;
      closed = true;
      err = std::move(why);
      gone.swap(streams);
      for (auto& [id, st] : gone) {
        st->held();
        st->reset = true;
        if (st->open_timer) timers.push_back(std::move(st->open_timer));
        if (st->close_timer) timers.push_back(std::move(st->close_timer));
        st->readable.notify_all();
        st->writable.notify_all();
      }
      for (auto& st : backlog) {
        st->held();
        st->reset = true;
        st->readable.notify_all();
      }
      backlog.clear();
      out_ready.notify_all();
      out_room.notify_all();
      accepts.notify_all();
      keeper_cv.notify_all();
    }
    for (auto& tm : timers) tm->Stop();
    t->Close();
    end_done();
  }

  void requestFail(Error why) VARNEL_EXCLUDES(mu) {
    MutexLock lock(mu);
    if (!fail) fail = std::move(why);
    keeper_cv.notify_all();
  }

  // Forgets a stream that has ended on both sides.
  void forget(const std::shared_ptr<Stream::State>& st, std::vector<std::unique_ptr<Timer>>& timers)
      VARNEL_REQUIRES(mu) {
    st->held();
    auto it = streams.find(st->id);
    if (it != streams.end() && it->second == st) streams.erase(it);
    if (st->open_timer) timers.push_back(std::move(st->open_timer));
    if (st->close_timer) timers.push_back(std::move(st->close_timer));
  }

  void resetLocked(const std::shared_ptr<Stream::State>& st, bool tell,
                   std::vector<std::unique_ptr<Timer>>& timers) VARNEL_REQUIRES(mu) {
    st->held();
    if (st->reset) return;
    st->reset = true;
    if (tell && !closed) enqueue(kWindowUpdate, kRst, st->id, 0);
    st->readable.notify_all();
    st->writable.notify_all();
    forget(st, timers);
  }

  // Sends our end of data, once.
  void finLocked(const std::shared_ptr<Stream::State>& st, std::vector<std::unique_ptr<Timer>>& timers)
      VARNEL_REQUIRES(mu) {
    st->held();
    if (st->fin_sent || st->reset) return;
    st->fin_sent = true;
    uint16_t flags = kFin;
    if (st->owe_ack) {
      flags |= kAck;
      st->owe_ack = false;
    }
    if (!closed) enqueue(kWindowUpdate, flags, st->id, 0);
    st->writable.notify_all();
    if (st->fin_recv) {
      forget(st, timers);
      return;
    }
    std::weak_ptr<Stream::State> weak = st;
    std::weak_ptr<State> self = weak_from_this();
    st->close_timer = clock->AfterFunc(cfg.close_timeout, [weak, self] {
      auto s = self.lock();
      auto stream = weak.lock();
      if (!s || !stream) return;
      std::vector<std::unique_ptr<Timer>> stale;
      {
        MutexLock lock(s->mu);
        s->resetLocked(stream, true, stale);
      }
      // The timer that runs this is among them; stopping it is harmless.
      for (auto& tm : stale) tm->Stop();
    });
  }

  // What a stream's window may grow by beyond what the peer already gave
  // or was given: sent with the open and with its acknowledgement.
  uint32_t growLocked(const std::shared_ptr<Stream::State>& st) VARNEL_REQUIRES(mu) {
    st->held();
    uint32_t used = static_cast<uint32_t>(st->buffered()) + st->recv_window;
    uint32_t delta = cfg.window > used ? cfg.window - used : 0;
    st->recv_window += delta;
    return delta;
  }

  // Gives the peer back the window that reads freed, when worth a frame;
  // true when the writer must be woken (after the lock is let go).
  [[nodiscard]] bool creditLocked(const std::shared_ptr<Stream::State>& st) VARNEL_REQUIRES(mu) {
    st->held();
    if (st->reset || closed) return false;
    uint32_t used = static_cast<uint32_t>(st->buffered()) + st->recv_window;
    uint32_t delta = cfg.window > used ? cfg.window - used : 0;
    if (delta < cfg.window / 2 && !st->owe_ack) return false;
    uint16_t flags = 0;
    if (st->owe_ack) {
      flags = kAck;
      st->owe_ack = false;
    }
    st->recv_window += delta;
    return enqueueQuiet(kWindowUpdate, flags, st->id, delta);
  }

  // The session's three workers: the writer sends the queued frames, the
  // keep-alive pings the peer, the reader takes the peer's frames.
  void writeLoop();
  void keepLoop();
  void readLoop();

  // The reader's buffer over the pipe.
  struct In {
    std::vector<char> buf = std::vector<char>(512 << 10);
    size_t start = 0, end = 0;
    size_t have() const { return end - start; }
  };
  // Reads until `in` holds at least `need` bytes.
  Status fill(In& in, size_t need);
  // After a protocol error: gives the writer up to the write time-out to
  // send what waits, the GoAway last, so the peer learns why.
  void flushGoAway() VARNEL_EXCLUDES(mu);
  // Queues a GoAway for the peer and fails with kErrProtocol.
  Status protocolError(std::string what) VARNEL_EXCLUDES(mu);
  Status readFrame(In& in);
  // A data or window frame for one stream.
  Status streamFrame(In& in, uint8_t type, uint16_t flags, uint32_t id, uint32_t length);
};

}  // namespace varnel::net::yamux
