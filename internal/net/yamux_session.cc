#include "internal/net/yamux_state.h"

#include <cstring>

#include <fmt/format.h>

#include "internal/base/wait.h"

// The session's workers: the writer, the keep-alive and the reader of the
// peer's frames.
namespace varnel::net::yamux {

void Session::State::writeLoop() {
  std::string batch;
  for (;;) {
    {
      MutexLock lock(mu);
      out_ready.wait(lock.native(), [&]() VARNEL_REQUIRES(mu) {
        return closed || ((queued() > 0 || pong_owed.has_value()) && copying == 0 && !writing);
      });
      if (closed) return;
      takeQueue(batch);
    }
    out_room.notify_all();
    Status st = t->Write(batch);
    batch.clear();
    {
      MutexLock lock(mu);
      // What came meanwhile is taken on the next turn, without a wake.
      (void)wrote();
    }
    if (!st) {
      closeWith(st.error());
      return;
    }
  }
}

void Session::State::keepLoop() {
  MutexLock lock(mu);
  MonoTime next = clock->Now() + cfg.keep_alive_interval;
  for (;;) {
    auto wake = [&]() VARNEL_REQUIRES(mu) { return closed || fail.has_value(); };
    Status waited = cfg.keep_alive ? CondWaitUntil(Context::Background(), lock, keeper_cv, next, *clock, wake)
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

Status Session::State::fill(In& in, size_t need) {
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

void Session::State::readLoop() {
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

void Session::State::flushGoAway() {
  MutexLock lock(mu);
  (void)CondWaitUntil(Context::Background(), lock, out_room, clock->Now() + cfg.write_timeout, *clock,
                      [&]() VARNEL_REQUIRES(mu) { return closed || (queued() == 0 && !writing); });
}

Status Session::State::protocolError(std::string what) {
  {
    MutexLock lock(mu);
    if (!closed) enqueue(kGoAway, 0, 0, kGoAwayProtocol);
  }
  return Fail(Error::WithCause("yamux: " + what, kErrProtocol));
}

Status Session::State::readFrame(In& in) {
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

Status Session::State::streamFrame(In& in, uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  std::vector<std::unique_ptr<Timer>> timers;
  std::shared_ptr<Stream::State> st;
  size_t payload = type == kData ? length : 0;
  bool refused = false;
  bool more_window = false;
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
          // Woken once the lock is let go, so it does not wake only to
          // wait for the lock.
          more_window = true;
        }
      }
      if (!refused && payload > st->recv_window) {
        lock.Unlock();
        return protocolError("receive window exceeded");
      }
      if (!refused && payload > 0) st->recv_window -= static_cast<uint32_t>(payload);
    }
  }
  if (more_window) st->writable.notify_all();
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
        arrived = payload == 0 || st->buffered() >= kWakeBytes;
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

}  // namespace varnel::net::yamux
