#include "internal/net/websocket.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/net/stream.h"
#include "internal/net/websocket_impl.h"

namespace varnel::net {

namespace detail {
const Error kClosedTag = Error::Sentinel("websocket: closed by the peer");
const Error kUpgradeTag = Error::Sentinel("websocket: upgrade refused");

Error WithDetail(std::string message, const Error& tag, std::string detail) {
  return Error::WithCause(std::move(message), Error::WithCause(std::move(detail), tag));
}
}  // namespace detail

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

using detail::Await;
using detail::error_code;
using detail::OpError;
using detail::OpHandler;
using detail::OpResult;

namespace {

const Error* findDetail(const Error& err, const Error& tag) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* c = e->cause();
    if (c != nullptr && c->cause() == nullptr && c->Is(tag)) return e;
  }
  return nullptr;
}

Error closedError(const CloseInfo& info) {
  std::string msg = info.reason.empty() ? fmt::format("websocket: closed by the peer with code {}", info.code)
                                        : fmt::format("websocket: closed by the peer with code {}: {}",
                                                      info.code, info.reason);
  return detail::WithDetail(std::move(msg), detail::kClosedTag,
                            fmt::format("{}\n{}", info.code, info.reason));
}

// The string a message is read into, as the dynamic buffer Beast reads
// with: it grows without filling what the read is about to overwrite (a
// 32 KiB message would otherwise be zeroed before it is read), and only
// the bytes read are kept. The bytes prepared and not yet committed lie
// between size() and the string's end; Finish cuts them off.
class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;
  MessageBuffer(std::string& s, size_t max) : s_(s), max_(max) { s_.clear(); }
  size_t size() const { return size_; }
  size_t max_size() const { return max_; }
  size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  mutable_buffers_type prepare(size_t n) {
    if (n > max_ - size_) throw std::length_error("websocket: a message over the read limit");
    const size_t want = size_ + n;
    if (want > s_.capacity()) s_.reserve(std::max(want, std::min(max_, 2 * s_.capacity())));
    // What the read overwrites needs no value of its own.
    if (want > s_.size()) s_.resize_and_overwrite(want, [](char*, size_t len) { return len; });
    return {s_.data() + size_, n};
  }
  void commit(size_t n) { size_ += std::min(n, s_.size() - size_); }
  void consume(size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }
  void Finish() { s_.resize(size_); }

 private:
  std::string& s_;
  size_t max_;
  size_t size_ = 0;
};

}  // namespace

// For the other readers of this package (ReadSome).
Error detail::ClosedError(const CloseInfo& info) { return closedError(info); }

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() { Abort(); }

Result<Message> WebSocket::Read(const Context& ctx) {
  auto impl = impl_;
  TRY(impl->read_turn.Acquire(ctx));
  detail::TurnGuard turn(impl->read_turn);
  size_t limit = impl->read_limit.load();
  // The message is read straight into the string handed out.
  Message m;
  MessageBuffer buf(m.data, std::numeric_limits<size_t>::max());
  bool text = false;
  bool endless = false;
  int bad_close = 0;
  detail::AnyStream::Overrun overrun = detail::AnyStream::Overrun::kNone;
  // Every frame it waits for comes through the socket's reads.
  detail::AwaitWay way(detail::Way::kRead);
  // Await runs its callables within the call only, so they take impl (held
  // here) by reference.
  OpResult r = Await(
      ctx, impl->drv, detail::Dropper(impl),
      [&impl, &buf, limit](OpHandler h) {
        impl->ws.read_message_max(limit);
        // A message of endless empty frames (pings between them or not)
        // never reaches the limit; the bytes on the wire do.
        impl->ws.next_layer().BoundReads(uint64_t{limit} + limit / 4 + (64 << 10));
        impl->ws.async_read(buf, std::move(h));
      },
      [&impl, &text, &endless, &bad_close, &overrun](error_code ec) {
        impl->ws.next_layer().BoundReads(std::nullopt);
        endless = impl->ws.next_layer().ReadsOverBound();
        overrun = impl->ws.next_layer().FramesOverrun();
        bad_close = impl->bad_close_code;
        if (ec)
          impl->notePeerClose();
        else
          text = impl->ws.got_text();
      });
  if (!r) {
    impl->markEnded();
    if (r.ec == websocket::error::message_too_big)
      return Failf("websocket: read: a message is over the limit of {} bytes", limit);
    if (overrun != detail::AnyStream::Overrun::kNone && !r.ctx_ended) {
      std::string why =
          overrun == detail::AnyStream::Overrun::kFragments
              ? fmt::format("a message came in more than {} frames; closed with 1009", Impl::kMaxFragments)
              : fmt::format("a message was not complete {} after its first frame; closed with 1008",
                            FormatDuration(Impl::kMessageTime));
      Logger::Default()->Warn("websocket: read: " + why);
      return Fail(Error("websocket: read: " + why));
    }
    if (endless && !r.ctx_ended)
      return Failf("websocket: read: a message did not end within the limit of {} bytes; closed with 1002",
                   limit);
    if (bad_close != 0 && !r.ctx_ended)
      return Failf(
          "websocket: read: the peer closed with code {}, which no peer may send; answered with 1002",
          bad_close);
    // Every read after the peer's close frame reports that close.
    if (auto info = impl->peerClose(); info && !r.ctx_ended) return Fail(closedError(*info));
    return Fail(OpError("websocket: read", r, ctx));
  }
  buf.Finish();
  m.type = text ? MessageType::kText : MessageType::kBinary;
  return m;
}

Status WebSocket::Write(const Context& ctx, const Message& m) {
  std::string_view one[] = {m.data};
  size_t sent = 0;
  return writeMessages(ctx, m.type == MessageType::kText, one, sent);
}

Status WebSocket::WriteText(const Context& ctx, std::string_view text) {
  std::string_view one[] = {text};
  size_t sent = 0;
  return writeMessages(ctx, true, one, sent);
}

Status WebSocket::WriteBinary(const Context& ctx, std::string_view data) {
  std::string_view one[] = {data};
  size_t sent = 0;
  return writeMessages(ctx, false, one, sent);
}

Status WebSocket::WriteBinary(const Context& ctx, std::span<const std::string_view> parts) {
  if (parts.size() == 1) return WriteBinary(ctx, parts[0]);
  std::vector<boost::asio::const_buffer> bufs;
  bufs.reserve(parts.size());
  for (std::string_view p : parts) bufs.emplace_back(p.data(), p.size());
  auto impl = impl_;
  TRY(impl->write_turn.Acquire(ctx));
  detail::TurnGuard turn(impl->write_turn);
  // A write waits for the socket's writes alone.
  detail::AwaitWay way(detail::Way::kWrite);
  OpResult r = Await(ctx, impl->drv, detail::Dropper(impl), [&impl, &bufs](OpHandler h) {
    impl->ws.text(false);
    impl->ws.async_write(bufs, std::move(h));
  });
  if (!r) {
    if (auto info = impl->peerClose()) return Fail(closedError(*info));
    return Fail(OpError("websocket: write", r, ctx));
  }
  return OkStatus();
}

Status WebSocket::WriteTexts(const Context& ctx, std::span<const std::string_view> texts, size_t& sent) {
  return writeMessages(ctx, true, texts, sent);
}

Status WebSocket::writeMessages(const Context& ctx, bool text, std::span<const std::string_view> msgs,
                                size_t& sent) {
  sent = 0;
  if (msgs.empty()) return OkStatus();
  auto impl = impl_;
  TRY(impl->write_turn.Acquire(ctx));
  detail::TurnGuard turn(impl->write_turn);
  // One operation writes them all, one message after the other on the loop;
  // `done` counts those written, read on the loop only until it returns. A
  // batch of small messages is gathered and leaves in one write; `ends`
  // holds where each message ends in what was gathered, so a write that
  // fails part of the way still tells which went out whole.
  size_t total = 0;
  for (std::string_view m : msgs) total += m.size();
  const bool gather = msgs.size() > 1 && total <= Impl::kGatherBytes;
  std::vector<size_t> ends;
  if (gather) ends.reserve(msgs.size());
  size_t done = 0;
  bool flushing = false;
  // A write waits for the socket's writes alone.
  detail::AwaitWay way(detail::Way::kWrite);
  OpResult r = Await(
      ctx, impl->drv, detail::Dropper(impl),
      [&impl, text, msgs, gather](OpHandler h) {
        impl->ws.text(text);
        if (gather) impl->ws.next_layer().Cork();
        impl->ws.async_write(boost::asio::buffer(msgs[0].data(), msgs[0].size()), std::move(h));
      },
      [&impl, gather](error_code) {
        // A batch that failed before its flush gathers nothing more.
        if (gather) impl->ws.next_layer().Uncork();
      },
      [&impl, msgs, gather, &done, &ends, &flushing](detail::Waiter& w) {
        if (flushing) return false;
        if (gather) ends.push_back(impl->ws.next_layer().Corked());
        if (++done == msgs.size()) {
          if (!gather) return false;
          flushing = true;
          impl->ws.next_layer().Flush(detail::ReadHandler(OpHandler(w)));
          return true;
        }
        impl->ws.async_write(boost::asio::buffer(msgs[done].data(), msgs[done].size()), OpHandler(w));
        return true;
      });
  if (!r) {
    sent = gather ? static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), r.bytes) - ends.begin())
                  : done;
    if (auto info = impl->peerClose()) return Fail(closedError(*info));
    return Fail(OpError("websocket: write", r, ctx));
  }
  sent = msgs.size();
  return OkStatus();
}

Status WebSocket::Ping(const Context& ctx) {
  auto impl = impl_;
  uint64_t seq = 0;
  {
    TRY(impl->ping_turn.Acquire(ctx));
    detail::TurnGuard turn(impl->ping_turn);
    seq = ++impl->ping_seq;
    std::string payload = std::to_string(seq);
    OpResult r = Await(ctx, impl->drv, detail::Dropper(impl), [impl, payload](OpHandler h) {
      impl->ws.async_ping(websocket::ping_data(payload.data(), payload.size()), std::move(h));
    });
    if (!r) return Fail(OpError("websocket: ping", r, ctx));
  }
  MutexLock lock(impl->mu);
  // Ends with the pong, the connection, or ctx (told apart below).
  (void)CondWait(ctx, lock, impl->cv,
                 [&]() VARNEL_REQUIRES(impl->mu) { return impl->last_pong >= seq || impl->ended; });
  if (impl->last_pong >= seq) return OkStatus();
  if (impl->ended) return Fail(Error("websocket: ping: the connection ended"));
  Status err = ctx.Err();
  return Fail(Wrap(err ? Error("context ended") : err.error(), "websocket: ping: no pong"));
}

Status WebSocket::Close(const Context& ctx, int code, std::string_view reason) {
  auto impl = impl_;
  if (!detail::ValidCloseCode(code)) return Failf("websocket: close: invalid close code {}", code);
  // The close frame holds 123 bytes of reason, cut where no UTF-8 sequence
  // is split (the peer fails a reason that is not UTF-8).
  reason = CutUtf8(reason, 123);
  if (impl->peerClose()) return OkStatus();
  TRY(impl->close_turn.Acquire(ctx));
  detail::TurnGuard turn(impl->close_turn);
  websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason));
  OpResult r = Await(
      ctx, impl->drv, detail::Dropper(impl),
      [impl, cr](OpHandler h) { impl->ws.async_close(cr, std::move(h)); },
      [impl](error_code) { impl->notePeerClose(); });
  if (!r && !impl->peerClose()) return Fail(OpError("websocket: close", r, ctx));
  return OkStatus();
}

void WebSocket::SetReadLimit(size_t limit) { impl_->read_limit.store(limit); }

std::optional<CloseInfo> WebSocket::PeerClose() const { return impl_->peerClose(); }

void WebSocket::Abort() { detail::DropSoon(impl_); }

std::optional<int> UpgradeStatus(const Error& err) {
  const Error* e = findDetail(err, detail::kUpgradeTag);
  if (e == nullptr) return std::nullopt;
  int status = 0;
  const std::string& s = e->message();
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), status);
  if (ec != std::errc()) return std::nullopt;
  return status;
}

Error CloseError(int code, std::string reason) {
  std::string msg = fmt::format("websocket: closed with {}: {}", code, reason);
  return detail::WithDetail(std::move(msg), detail::kClosedTag, fmt::format("{}\n{}", code, reason));
}

std::optional<CloseInfo> ClosedWith(const Error& err) {
  const Error* e = findDetail(err, detail::kClosedTag);
  if (e == nullptr) return std::nullopt;
  const std::string& s = e->message();
  size_t nl = s.find('\n');
  CloseInfo info;
  auto [end, ec] = std::from_chars(s.data(), s.data() + (nl == std::string::npos ? s.size() : nl), info.code);
  if (ec != std::errc()) return std::nullopt;
  if (nl != std::string::npos) info.reason = s.substr(nl + 1);
  return info;
}

}  // namespace varnel::net
