#include "internal/net/yamux.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/wait.h"
#include "internal/net/tcp.h"

namespace varnel::net::yamux {

const Error kErrSessionShutdown = Error::Sentinel("yamux: session shutdown");
const Error kErrStreamReset = Error::Sentinel("yamux: stream reset");
const Error kErrStreamClosed = Error::Sentinel("yamux: stream closed");
const Error kErrWriteTimeout = Error::Sentinel("yamux: connection write timeout");
const Error kErrKeepAliveTimeout = Error::Sentinel("yamux: keepalive timeout");
const Error kErrProtocol = Error::Sentinel("yamux: protocol error");

namespace {

constexpr uint8_t kVersion = 0;
enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
constexpr uint32_t kGoAwayNormal = 0;
constexpr uint32_t kGoAwayProtocol = 1;
constexpr size_t kHeader = 12;
// What a stream write puts in the queue at most while the queue holds more
// than this: the writer then sends large batches, and a stalled pipe stops
// writers within the write time-out instead of growing the queue.
constexpr size_t kQueueRoom = 1 << 20;
// One data frame carries at most this much.
constexpr size_t kMaxFrame = 256 << 10;
// Replies the session owes a peer that has not taken what was sent before
// (the resets of streams it was refused, the window of streams nobody
// reads any more): past this many the peer is not reading, and the session
// ends rather than keep them. A ping's answer is owed once at most: a newer
// ping replaces the older one's.
constexpr size_t kMaxOwedReplies = 1024;
// A payload part at least this large, with nothing of it read ahead yet, is
// read from the pipe straight into the stream's buffer; a smaller one goes
// through the pipe's buffer, so small frames do not cost a read each.
constexpr size_t kDirectRead = 8 << 10;
// The most one read into the pipe's buffer asks for: enough for a run of
// small frames in one read.
constexpr size_t kFillRead = 16 << 10;
// A stream write of at least this much copies its bytes into the send
// queue outside the session's lock, which every stream, the reader and
// the writer share; a smaller one copies under it.
constexpr size_t kCopyOutside = 16 << 10;

void putHeader(std::string& out, uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  char h[kHeader] = {
      static_cast<char>(kVersion),     static_cast<char>(type),        static_cast<char>(flags >> 8),
      static_cast<char>(flags),        static_cast<char>(id >> 24),    static_cast<char>(id >> 16),
      static_cast<char>(id >> 8),      static_cast<char>(id),          static_cast<char>(length >> 24),
      static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length)};
  out.append(h, kHeader);
}

uint32_t be32(const char* p) {
  auto u = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

}  // namespace

struct Stream::State {
  State(std::shared_ptr<Session::State> s, Mutex& m, uint32_t i, uint32_t window)
      : sess(std::move(s)),
        mu(m),
        id(i),
        cap(2 * static_cast<size_t>(window)),
        send_window(window),
        recv_window(window) {}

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
  bool writing VARNEL_GUARDED_BY(mu) = false;  // the writer is sending a batch

  std::jthread reader, writer, keeper;

  void enqueue(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) VARNEL_REQUIRES(mu) {
    if (enqueueQuiet(type, flags, id, length)) out_ready.notify_one();
  }
  // As enqueue, but leaves waking the writer to the caller, once it has let
  // go of the lock (the writer would only wait for it otherwise): true when
  // the writer needs the wake.
  [[nodiscard]] bool enqueueQuiet(uint8_t type, uint16_t flags, uint32_t id, uint32_t length)
      VARNEL_REQUIRES(mu) {
    bool wake = queued() == 0;
    putHeader(queueEnd(kHeader), type, flags, id, length);
    return wake;
  }

  size_t queued() const VARNEL_REQUIRES(mu) { return out.size() + spill.size(); }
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

  void writeLoop() {
    std::string batch;
    for (;;) {
      {
        MutexLock lock(mu);
        out_ready.wait(lock.native(), [&]() VARNEL_REQUIRES(mu) {
          return closed || ((queued() > 0 || pong_owed.has_value()) && copying == 0);
        });
        if (closed) return;
        batch.swap(out);
        if (!spill.empty()) {
          batch.append(spill);
          spill.clear();
        }
        if (pong_owed) putHeader(batch, kPing, kAck, 0, *pong_owed);
        pong_owed.reset();
        owed_replies = 0;
        writing = true;
        out_room.notify_all();
      }
      Status st = t->Write(batch);
      batch.clear();
      {
        MutexLock lock(mu);
        writing = false;
        out_room.notify_all();
      }
      if (!st) {
        closeWith(st.error());
        return;
      }
    }
  }

  void keepLoop() {
    MutexLock lock(mu);
    MonoTime next = clock->Now() + cfg.keep_alive_interval;
    for (;;) {
      auto wake = [&]() VARNEL_REQUIRES(mu) { return closed || fail.has_value(); };
      Status waited = cfg.keep_alive
                          ? CondWaitUntil(Context::Background(), lock, keeper_cv, next, *clock, wake)
                          : CondWait(Context::Background(), lock, keeper_cv, wake);
      if (closed) return;
      if (fail) {
        Error why = *fail;
        lock.Unlock();
        closeWith(std::move(why));
        return;
      }
      if (waited) continue;
      uint32_t id = ++ping_sent;
      enqueue(kPing, kSyn, 0, id);
      Status answered =
          CondWaitUntil(Context::Background(), lock, keeper_cv, clock->Now() + cfg.write_timeout, *clock,
                        [&]() VARNEL_REQUIRES(mu) { return closed || fail.has_value() || pong_seen >= id; });
      if (closed) return;
      if (!answered && !fail) fail = kErrKeepAliveTimeout;
      next = clock->Now() + cfg.keep_alive_interval;
    }
  }

  // The reader's buffer over the pipe.
  struct In {
    std::vector<char> buf = std::vector<char>(512 << 10);
    size_t start = 0, end = 0;
    size_t have() const { return end - start; }
  };

  Status fill(In& in, size_t need) {
    while (in.have() < need) {
      if (in.start > 0 && (in.buf.size() - in.start < need || in.have() == 0)) {
        std::memmove(in.buf.data(), in.buf.data() + in.start, in.have());
        in.end -= in.start;
        in.start = 0;
      }
      // A bounded read: what follows a large frame's header is left in the
      // pipe for streamFrame to read into the stream's ring itself rather
      // than through this buffer, one copy fewer.
      const size_t room = std::min(in.buf.size() - in.end, std::max(need - in.have(), kFillRead));
      size_t n = TRY(t->Read(std::span<char>(in.buf.data() + in.end, room)));
      in.end += n;
    }
    return OkStatus();
  }

  void readLoop() {
    In in;
    for (;;) {
      Status st = readFrame(in);
      if (!st) {
        if (Is(st.error(), kErrProtocol)) flushGoAway();
        closeWith(st.error());
        return;
      }
    }
  }

  // After a protocol error: gives the writer up to the write time-out to
  // send what waits, the GoAway last, so the peer learns why.
  void flushGoAway() VARNEL_EXCLUDES(mu) {
    MutexLock lock(mu);
    (void)CondWaitUntil(Context::Background(), lock, out_room, clock->Now() + cfg.write_timeout, *clock,
                        [&]() VARNEL_REQUIRES(mu) { return closed || (queued() == 0 && !writing); });
  }

  Status protocolError(std::string what) VARNEL_EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (!closed) enqueue(kGoAway, 0, 0, kGoAwayProtocol);
    }
    return Fail(Error::WithCause("yamux: " + what, kErrProtocol));
  }

  Status readFrame(In& in) {
    TRY(fill(in, kHeader));
    const char* h = in.buf.data() + in.start;
    uint8_t version = static_cast<uint8_t>(h[0]);
    uint8_t type = static_cast<uint8_t>(h[1]);
    uint16_t flags =
        static_cast<uint16_t>(static_cast<unsigned char>(h[2]) << 8 | static_cast<unsigned char>(h[3]));
    uint32_t id = be32(h + 4);
    uint32_t length = be32(h + 8);
    in.start += kHeader;
    if (version != kVersion) return protocolError("invalid protocol version");
    switch (type) {
      case kData:
      case kWindowUpdate:
        return streamFrame(in, type, flags, id, length);
      case kPing: {
        MutexLock lock(mu);
        if (flags & kSyn) {
          if (!closed) {
            pong_owed = length;
            out_ready.notify_one();
          }
        } else if (flags & kAck) {
          if (length > pong_seen && length <= ping_sent) pong_seen = length;
          keeper_cv.notify_all();
        }
        return OkStatus();
      }
      case kGoAway: {
        MutexLock lock(mu);
        remote_goaway = true;
        return OkStatus();
      }
      default:
        return protocolError("invalid message type");
    }
  }

  Status streamFrame(In& in, uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    std::vector<std::unique_ptr<Timer>> timers;
    std::shared_ptr<Stream::State> st;
    size_t payload = type == kData ? length : 0;
    bool refused = false;
    {
      MutexLock lock(mu);
      if (flags & kSyn) {
        // The peer opens the ids of its own parity (the client's are odd),
        // and never 0, the session's own.
        if (id == 0 || (id % 2 == 1) == (role == Role::kClient)) {
          lock.Unlock();
          return protocolError(fmt::format("stream {} is not the peer's to open", id));
        }
        if (streams.count(id) != 0) {
          lock.Unlock();
          return protocolError("duplicate stream declared");
        }
        st = std::make_shared<Stream::State>(shared_from_this(), mu, id, cfg.window);
        st->held();
        st->owe_ack = true;
        if (backlog.size() >= static_cast<size_t>(cfg.accept_backlog) || closed) {
          refused = true;
          if (!closed && !owe(kWindowUpdate, kRst, id, 0)) {
            lock.Unlock();
            return protocolError("the peer does not read the resets of the streams it opened");
          }
        } else {
          streams[id] = st;
          backlog.push_back(st);
          accepts.notify_one();
        }
      } else {
        auto it = streams.find(id);
        if (it != streams.end()) st = it->second;
      }
      if (st && !refused) {
        st->held();
        if (flags & kAck) {
          st->acked = true;
          if (st->open_timer) timers.push_back(std::move(st->open_timer));
        }
        if (type == kWindowUpdate && length > 0) {
          if (length > UINT32_MAX - st->send_window) {
            // A window past 32 bits cannot be counted: the stream is reset,
            // on both sides, as one the peer broke.
            resetLocked(st, true, timers);
            refused = true;
          } else {
            st->send_window += length;
            st->writable.notify_all();
          }
        }
        if (!refused && payload > st->recv_window) {
          lock.Unlock();
          return protocolError("receive window exceeded");
        }
        if (!refused && payload > 0) st->recv_window -= static_cast<uint32_t>(payload);
      }
    }
    // The payload goes into the stream's ring: what the pipe's buffer holds
    // of it is copied over, the rest of a large one is read from the pipe
    // into the ring itself.
    const bool deliver = st && !refused;
    // Each step hands the stream what the one before took, and takes the
    // ring's next part, under one lock.
    size_t took = 0;
    bool to_ring = false;  // those bytes went into the ring
    for (;;) {
      if (took == 0 && payload == 0) break;
      char* dst = nullptr;
      size_t room = 0;
      bool arrived = false;
      if (deliver) {
        MutexLock lock(mu);
        st->held();
        if (took > 0 && to_ring && !st->reset && !st->read_closed) {
          st->tail += took;
          arrived = true;
        } else if (took > 0 && st->read_closed && !st->reset) {
          // Nobody reads any more: the window goes back at once so the
          // peer is not left stalled.
          st->recv_window += static_cast<uint32_t>(took);
          if (!closed && !owe(kWindowUpdate, 0, st->id, static_cast<uint32_t>(took))) {
            lock.Unlock();
            return protocolError("the peer does not read the window it is given back");
          }
        }
        if (payload > 0 && !st->reset && !st->read_closed) {
          if (!st->ring) st->ring = std::make_unique_for_overwrite<char[]>(st->cap);
          // An empty ring starts again from its front, so a reader that
          // keeps up touches only its first pages. No Read is copying
          // then: its bytes count as buffered until it has.
          if (st->head == st->tail) st->head = st->tail = 0;
          size_t at = static_cast<size_t>(st->tail % st->cap);
          // What is buffered and on its way stays within two windows, so
          // within the ring: `room` is 0 only for a peer past its window.
          room = std::min({payload, st->cap - at, st->cap - st->buffered()});
          dst = st->ring.get() + at;
          if (room == 0) {
            lock.Unlock();
            return protocolError("receive window exceeded");
          }
        }
      }
      if (arrived) st->readable.notify_one();
      took = 0;
      to_ring = room > 0;
      if (payload == 0) break;
      if (room > 0) {
        if (in.have() > 0) {
          took = std::min(room, in.have());
          std::memcpy(dst, in.buf.data() + in.start, took);
          in.start += took;
        } else if (room >= kDirectRead) {
          took = TRY(t->Read(std::span<char>(dst, room)));
        } else {
          TRY(fill(in, 1));
          continue;
        }
      } else {
        if (in.have() == 0) TRY(fill(in, 1));
        took = std::min(payload, in.have());
        in.start += took;
      }
      payload -= took;
    }
    if (st && !refused && (flags & (kFin | kRst))) {
      MutexLock lock(mu);
      st->held();
      if (flags & kRst) {
        resetLocked(st, false, timers);
      } else if (!st->fin_recv) {
        st->fin_recv = true;
        st->readable.notify_all();
        if (st->fin_sent) forget(st, timers);
      }
    }
    for (auto& tm : timers) tm->Stop();
    return OkStatus();
  }
};

Stream::Stream(std::shared_ptr<State> s) : s_(std::move(s)) {}

Stream::~Stream() { Close(); }

uint32_t Stream::ID() const { return s_->id; }

Result<size_t> Stream::Read(const Context& ctx, std::span<char> buf) {
  auto& sess = *s_->sess;
  MutexLock lock(sess.mu);
  s_->held();
  TRY(CondWait(ctx, lock, s_->readable, [&]() VARNEL_REQUIRES(sess.mu) {
    s_->held();
    return s_->buffered() > 0 || s_->fin_recv || s_->reset || s_->read_closed;
  }));
  if (s_->read_closed) return Fail(kErrStreamClosed);
  if (s_->buffered() > 0) {
    size_t n = std::min(buf.size(), s_->buffered());
    const char* ring = s_->ring.get();
    const size_t at = static_cast<size_t>(s_->head % s_->cap);
    // The filled part is this reader's alone: the session's reader only
    // writes the free part, so the copy needs no lock.
    lock.Unlock();
    size_t first = std::min(n, s_->cap - at);
    std::memcpy(buf.data(), ring + at, first);
    std::memcpy(buf.data() + first, ring, n - first);
    lock.Lock();
    s_->held();
    // A Close meanwhile dropped what was buffered; what was copied was
    // still the stream's.
    if (s_->read_closed) return n;
    s_->head += n;
    bool wake = sess.creditLocked(s_);
    lock.Unlock();
    if (wake) sess.out_ready.notify_one();
    return n;
  }
  if (s_->reset) return Fail(kErrStreamReset);
  return Fail(kErrEOF);
}

Status Stream::Write(const Context& ctx, std::string_view data) {
  auto& sess = *s_->sess;
  MutexLock lock(sess.mu);
  s_->held();
  bool wake = false;
  while (!data.empty()) {
    TRY(CondWait(ctx, lock, s_->writable, [&]() VARNEL_REQUIRES(sess.mu) {
      s_->held();
      return s_->send_window > 0 || s_->reset || s_->fin_sent || sess.closed;
    }));
    if (s_->reset || sess.closed) return Fail(kErrStreamReset);
    if (s_->fin_sent) return Fail(kErrStreamClosed);
    if (sess.queued() > kQueueRoom) {
      Status room = CondWaitUntil(ctx, lock, sess.out_room, sess.clock->Now() + sess.cfg.write_timeout,
                                  *sess.clock, [&]() VARNEL_REQUIRES(sess.mu) {
                                    s_->held();
                                    return sess.queued() <= kQueueRoom || sess.closed || s_->reset;
                                  });
      if (!room) {
        if (Is(room.error(), kErrDeadlineExceeded) && !ctx.Done()) return Fail(kErrWriteTimeout);
        return room;
      }
      continue;
    }
    size_t n = std::min({data.size(), static_cast<size_t>(s_->send_window), kMaxFrame});
    uint16_t flags = 0;
    if (s_->owe_ack) {
      flags = kAck;
      s_->owe_ack = false;
    }
    wake = sess.enqueueQuiet(kData, flags, s_->id, static_cast<uint32_t>(n)) || wake;
    s_->send_window -= static_cast<uint32_t>(n);
    char* dst = n >= kCopyOutside ? sess.claim(n) : nullptr;
    if (dst != nullptr) {
      // The claimed part is this writer's alone, and `out` stays put until
      // the count drops: the copy needs no lock.
      lock.Unlock();
      std::memcpy(dst, data.data(), n);
      lock.Lock();
      s_->held();
      // The writer waits for the last copy before it takes the queue.
      if (--sess.copying == 0) wake = true;
    } else {
      sess.queueEnd(n).append(data.data(), n);
    }
    data.remove_prefix(n);
    // The writer is woken before this waits again, or once the lock is let
    // go at the end.
    if (wake && !data.empty()) {
      sess.out_ready.notify_one();
      wake = false;
    }
  }
  lock.Unlock();
  if (wake) sess.out_ready.notify_one();
  return OkStatus();
}

Status Stream::CloseWrite() {
  auto& sess = *s_->sess;
  std::vector<std::unique_ptr<Timer>> timers;
  bool was_reset = false;
  {
    MutexLock lock(sess.mu);
    s_->held();
    was_reset = s_->reset;
    sess.finLocked(s_, timers);
  }
  for (auto& tm : timers) tm->Stop();
  if (was_reset) return Fail(kErrStreamReset);
  return OkStatus();
}

void Stream::Close() {
  auto& sess = *s_->sess;
  std::vector<std::unique_ptr<Timer>> timers;
  {
    MutexLock lock(sess.mu);
    s_->held();
    if (!s_->read_closed) {
      s_->read_closed = true;
      // What was read but never taken goes back to the peer's window.
      if (s_->buffered() > 0 && !s_->reset && !sess.closed) {
        uint32_t n = static_cast<uint32_t>(s_->buffered());
        s_->recv_window += n;
        sess.enqueue(kWindowUpdate, 0, s_->id, n);
      }
      s_->head = s_->tail;
      s_->readable.notify_all();
    }
    sess.finLocked(s_, timers);
  }
  for (auto& tm : timers) tm->Stop();
}

void Stream::Reset() {
  auto& sess = *s_->sess;
  std::vector<std::unique_ptr<Timer>> timers;
  {
    MutexLock lock(sess.mu);
    s_->held();
    s_->read_closed = true;
    sess.resetLocked(s_, true, timers);
  }
  for (auto& tm : timers) tm->Stop();
}

Session::Session(std::shared_ptr<State> s) : s_(std::move(s)) {}

Session::~Session() {
  Close();
  // The workers end once the session is closed; none of them holds the
  // last reference to this handle, so joining here cannot wait on itself.
  for (std::jthread* w : {&s_->reader, &s_->writer, &s_->keeper}) {
    if (w->joinable() && w->get_id() != std::this_thread::get_id()) w->join();
  }
}

Result<std::shared_ptr<Session>> Session::Start(std::unique_ptr<Transport> t, Role role, Config config) {
  auto st = std::make_shared<State>(std::move(t), role, config);
  auto session = std::make_shared<Session>(st);
  try {
    State* raw = st.get();
    st->writer = std::jthread([raw] { raw->writeLoop(); });
    st->reader = std::jthread([raw] { raw->readLoop(); });
    st->keeper = std::jthread([raw] { raw->keepLoop(); });
  } catch (const std::system_error& e) {
    st->closeWith(Errorf("yamux: start: {}", e.what()));
    return Failf("yamux: start: {}", e.what());
  }
  return session;
}

Result<std::unique_ptr<Stream>> Session::Open(const Context& ctx) {
  TRY(ctx.Err());
  MutexLock lock(s_->mu);
  if (s_->closed) return Fail(kErrSessionShutdown);
  if (s_->remote_goaway) return Fail(Error("yamux: remote end is not accepting connections"));
  uint32_t id = s_->next_id;
  if (id > 0xfffffffd) return Fail(Error("yamux: streams exhausted"));
  s_->next_id += 2;
  auto st = std::make_shared<Stream::State>(s_, s_->mu, id, s_->cfg.window);
  st->held();
  s_->streams[id] = st;
  s_->enqueue(kWindowUpdate, kSyn, id, 0);
  std::weak_ptr<Stream::State> weak = st;
  std::weak_ptr<State> self = s_;
  st->open_timer = s_->clock->AfterFunc(s_->cfg.open_timeout, [weak, self] {
    auto s = self.lock();
    auto stream = weak.lock();
    if (!s || !stream) return;
    bool late = false;
    {
      MutexLock l(s->mu);
      stream->held();
      late = !stream->acked && !stream->reset;
    }
    if (late) s->requestFail(Error("yamux: a stream open was not acknowledged in time"));
  });
  return std::make_unique<Stream>(st);
}

Result<std::unique_ptr<Stream>> Session::Accept(const Context& ctx) {
  std::shared_ptr<Stream::State> st;
  {
    MutexLock lock(s_->mu);
    TRY(CondWait(ctx, lock, s_->accepts,
                 [&]() VARNEL_REQUIRES(s_->mu) { return s_->closed || !s_->backlog.empty(); }));
    if (s_->backlog.empty()) return Fail(kErrSessionShutdown);
    st = std::move(s_->backlog.front());
    s_->backlog.pop_front();
    st->held();
    // The acknowledgement goes out now, as the stream is taken.
    if (st->owe_ack && !st->reset) {
      st->owe_ack = false;
      s_->enqueue(kWindowUpdate, kAck, st->id, 0);
    }
  }
  return std::make_unique<Stream>(st);
}

void Session::Close() { s_->closeWith(kErrSessionShutdown); }

Context Session::Done() const { return s_->done; }

bool Session::Closed() const {
  MutexLock lock(s_->mu);
  return s_->closed;
}

Status Session::Err() const {
  MutexLock lock(s_->mu);
  if (!s_->err) return OkStatus();
  return Fail(*s_->err);
}

}  // namespace varnel::net::yamux
