#include "internal/net/yamux.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/wait.h"
#include "internal/net/tcp.h"
#include "internal/net/yamux_state.h"

namespace varnel::net::yamux {

const Error kErrSessionShutdown = Error::Sentinel("yamux: session shutdown");
const Error kErrStreamReset = Error::Sentinel("yamux: stream reset");
const Error kErrStreamClosed = Error::Sentinel("yamux: stream closed");
const Error kErrWriteTimeout = Error::Sentinel("yamux: connection write timeout");
const Error kErrKeepAliveTimeout = Error::Sentinel("yamux: keepalive timeout");
const Error kErrProtocol = Error::Sentinel("yamux: protocol error");

Status Transport::WriteParts(std::span<const std::string_view> parts) {
  if (parts.size() == 1) return Write(parts[0]);
  std::string joined;
  size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  joined.reserve(total);
  for (std::string_view p : parts) joined.append(p);
  return Write(joined);
}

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
    s_->send_window -= static_cast<uint32_t>(n);
    if (!ctx.CanEnd() && sess.canWrite()) {
      // Nobody sends and nothing is being copied into the queue: the frame
      // goes out from here, from the caller's bytes, after what waits in
      // the queue, so every stream's frames stay in order. Not for a write
      // whose context can end: the pipe's write cannot stop half way for
      // it, so that one leaves its frame to the writer and returns.
      std::string batch;
      sess.takeQueue(batch);
      char h[kHeader];
      putHeader(h, kData, flags, s_->id, static_cast<uint32_t>(n));
      lock.Unlock();
      sess.out_room.notify_all();
      const std::string_view parts[] = {batch, std::string_view(h, kHeader), data.substr(0, n)};
      Status sent = sess.t->WriteParts(batch.empty() ? std::span(parts).subspan(1) : std::span(parts));
      lock.Lock();
      s_->held();
      // What was queued meanwhile goes to the writer.
      if (sess.wrote()) wake = true;
      if (!sent) {
        lock.Unlock();
        sess.closeWith(sent.error());
        return Fail(kErrStreamReset);
      }
      data.remove_prefix(n);
      if (wake && !data.empty()) {
        sess.out_ready.notify_one();
        wake = false;
      }
      continue;
    }
    wake = sess.enqueueQuiet(kData, flags, s_->id, static_cast<uint32_t>(n)) || wake;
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
  s_->enqueue(kWindowUpdate, kSyn, id, s_->growLocked(st));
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
      s_->enqueue(kWindowUpdate, kAck, st->id, s_->growLocked(st));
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
