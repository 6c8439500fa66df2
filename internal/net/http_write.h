// Internal to net: writing what a Beast serializer gives in one system
// call. Beast hands a message's head over as a buffer per field and three
// for the start line, and the stream takes at most eight buffers a write,
// so an answer of a few fields would leave in two or three writes, and
// the peer would be woken for each.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "internal/net/beast_util.h"

#include "internal/base/context.h"
#include "internal/net/io.h"
#include "internal/net/server.h"
#include "internal/net/stream.h"
#include "internal/net/wait_watch.h"

namespace varnel::net::detail {

// One write's buffers: the small pieces (the head's fields, the chunk
// framing) copied together in order, the large ones (body pieces) written
// from where they are.
class Gathered {
 public:
  // Pieces below this are copied; a copy this small costs less than a
  // buffer of its own.
  static constexpr size_t kCopyBelow = 2048;

  Gathered() = default;
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;

  void Add(asio::const_buffer b) {
    if (b.size() == 0) return;
    const bool small = b.size() < kCopyBelow;
    if (!small || n_ == 0 || !spans_[n_ - 1].copied) {
      if (n_ == spans_.size()) return flatten(b);
      spans_[n_++] = small ? Span{.copied = true, .off = used_}
                           : Span{.data = static_cast<const char*>(b.data()), .size = b.size()};
      if (!small) return;
    }
    copy(b);
    spans_[n_ - 1].size += b.size();
  }

  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  // Valid until the next Add.
  const std::array<asio::const_buffer, 8>& Buffers() {
    for (size_t i = 0; i < n_; ++i) {
      const Span& s = spans_[i];
      out_[i] = asio::const_buffer(s.copied ? base() + s.off : s.data, s.size);
    }
    return out_;
  }

 private:
  struct Span {
    const char* data = nullptr;
    size_t size = 0;
    bool copied = false;
    size_t off = 0;  // in the copies, when copied
  };
  const char* base() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  void copy(asio::const_buffer b) {
    const char* from = static_cast<const char*>(b.data());
    if (heap_.empty() && used_ + b.size() <= inline_.size()) {
      std::memcpy(inline_.data() + used_, from, b.size());
    } else {
      if (heap_.empty()) heap_.assign(inline_.data(), used_);
      heap_.append(from, b.size());
    }
    used_ += b.size();
  }
  // More spans than a write takes: everything so far becomes one copy.
  void flatten(asio::const_buffer b) {
    std::string all;
    for (size_t i = 0; i < n_; ++i) {
      const Span& s = spans_[i];
      all.append(s.copied ? base() + s.off : s.data, s.size);
    }
    all.append(static_cast<const char*>(b.data()), b.size());
    heap_ = std::move(all);
    used_ = heap_.size();
    n_ = 1;
    spans_[0] = Span{.size = used_, .copied = true, .off = 0};
  }

  std::array<char, 4096> inline_;
  std::string heap_;  // the copies once they outgrow inline_
  size_t used_ = 0;
  std::array<Span, 8> spans_{};
  size_t n_ = 0;
  std::array<asio::const_buffer, 8> out_{};
};

// A handler's whole answer as Beast writes it; an invalid one (fields that
// cannot be sent, a status out of range) becomes a 500.
inline boost::beast::http::response<boost::beast::http::string_body> WholeAnswer(const ServerResponse& resp,
                                                                                 bool keep_alive) {
  namespace http = boost::beast::http;
  http::response<http::string_body> out{static_cast<http::status>(resp.status), 11};
  Status ok = CheckHeaders(resp.headers);
  if (ok && (resp.status < 100 || resp.status > 999)) ok = Fail(Error("bad status"));
  if (ok) {
    PutHeaders(resp.headers, out);
    out.body() = resp.body;
  } else {
    out.result(http::status::internal_server_error);
    out.body() = "the handler gave an invalid answer\n";
  }
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

// What is left of up to eight buffers being written in pieces: the
// buffers not yet written whole, the first of them from where the last
// write stopped.
class PendingWrite {
 public:
  explicit PendingWrite(std::span<const asio::const_buffer> buffers) {
    for (const asio::const_buffer& b : buffers)
      if (b.size() > 0 && n_ < left_.size()) left_[n_++] = b;
  }
  bool Done() const { return first_ == n_; }
  std::span<const asio::const_buffer> Rest() const { return {left_.data() + first_, n_ - first_}; }
  // A write took `took` bytes of Rest().
  void Took(size_t took) {
    while (took > 0 && first_ < n_) {
      const size_t k = std::min(took, left_[first_].size());
      left_[first_] += k;
      took -= k;
      if (left_[first_].size() == 0) ++first_;
    }
  }

 private:
  WriteBuffers left_{};
  size_t n_ = 0;
  size_t first_ = 0;  // the first buffer not yet written whole
};

// Writes all of `buffers` (at most eight). With a watch (a client's), a
// write during which the client takes nothing for the watch's limit (its
// socket's send queue does not shrink, see WaitWatch) ends the connection
// and fails with timed_out: a slow reader is never cut, at any rate, one
// that does not read is. Without one, in one composed write.
inline OpResult WriteAll(const Context& ctx, AnyStream& s, std::span<const asio::const_buffer> buffers,
                         const std::function<void()>& abort, WaitWatch* watch) {
  if (watch == nullptr) {
    return Await(ctx, s.driver(), abort,
                 [&s, buffers](OpHandler h) { asio::async_write(s, buffers, std::move(h)); });
  }
  PendingWrite left(buffers);
  size_t total = 0;
  while (!left.Done()) {
    watch->Begin();
    const std::span<const asio::const_buffer> rest = left.Rest();
    OpResult r =
        Await(ctx, s.driver(), abort, [&s, rest](OpHandler h) { s.async_write_some(rest, std::move(h)); });
    if (!watch->End()) return OpResult{asio::error::timed_out, total, false};
    if (!r) return r;
    total += r.bytes;
    left.Took(r.bytes);
  }
  return OpResult{{}, total, false};
}

// Writes what was gathered in one write; nothing when it is empty.
inline OpResult WriteGathered(const Context& ctx, AnyStream& s, Gathered& g, std::function<void()> abort,
                              WaitWatch* watch = nullptr) {
  if (g.empty()) return OpResult{};
  const auto& b = g.Buffers();
  return WriteAll(ctx, s, std::span<const asio::const_buffer>(b.data(), g.size()), abort, watch);
}

// Gathers what the serializer gives into g until it is done or needs the
// body's next piece (a buffer body with more to come); its error, if any.
template <typename Serializer>
error_code GatherSerialized(Serializer& sr, Gathered& g) {
  error_code ec;
  while (!sr.is_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::const_buffer b(*it);
        g.Add(b);
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec == boost::beast::http::error::need_buffer) return {};
    if (ec) return ec;
  }
  return {};
}

// Writes what the serializer gives until it is done or needs the body's
// next piece, in one write (see WriteAll for `watch`). The body's pieces
// must stay where they are until it returns.
template <typename Serializer>
OpResult WriteSerialized(const Context& ctx, AnyStream& s, Serializer& sr, std::function<void()> abort,
                         WaitWatch* watch = nullptr) {
  Gathered g;
  if (error_code ec = GatherSerialized(sr, g)) return OpResult{ec, 0, false};
  return WriteGathered(ctx, s, g, std::move(abort), watch);
}

}  // namespace varnel::net::detail
