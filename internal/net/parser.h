// Internal to net: the HTTP parser every message read from a peer goes
// through, and the bound of the buffer it reads from.
//
// Beast bounds a message's head (header_limit) but not the trailer of a
// chunked body: its fields are stored as they come, and one whose name or
// value is longer than Beast's fields can hold throws from inside the read,
// on whichever thread runs the connection's loop. Here the trailer counts
// against the head's limit, in total, as does a chunk's extensions, and a
// field too long to store fails the read with header_limit, as a head that
// is too long does.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

#include "internal/base/error.h"

namespace varnel::net::detail {

// The longest name or value Beast's fields can store (their offsets are 16
// bits, with room for ": " or "\r\n").
inline constexpr size_t kFieldPartMax = 65533;

// Beast's own default for a head.
inline constexpr std::uint32_t kDefaultHeadLimit = 8 << 10;

// The most a connection's read buffer holds: the longest head or trailer
// and one read beyond it. Bodies pass through it in pieces, so only a
// framing part that never ends (a trailer or a chunk line of endless
// bytes) meets it, and its read fails with buffer_overflow instead of
// growing the buffer without end.
inline constexpr size_t kReadBufferMax = 256 << 10;

inline void BoundReadBuffer(boost::beast::flat_buffer& b) { b.max_size(kReadBufferMax); }

template <bool isRequest, class Body>
class BoundedParser final : public boost::beast::http::parser<isRequest, Body> {
  using Base = boost::beast::http::parser<isRequest, Body>;

 public:
  BoundedParser() { Base::header_limit(limit_); }

  // The limit of the head and, separately, of the trailer in total.
  void header_limit(std::uint32_t v) {
    limit_ = v;
    Base::header_limit(v);
  }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    // A field line is its name, ": ", its value and CRLF.
    const size_t line = name_string.size() + value.size() + 4;
    if (this->is_header_done()) {
      trailer_ += line;
      if (trailer_ > limit_) {
        ec = boost::beast::http::error::header_limit;
        return;
      }
    }
    if (name_string.size() > kFieldPartMax || value.size() > kFieldPartMax) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }

  // Nothing here reads chunk extensions (no callback is set), so this only
  // bounds them: a chunk's line counts against the head's limit.
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override {
    if (extensions.size() > limit_) ec = boost::beast::http::error::header_limit;
  }

  std::uint32_t limit_ = kDefaultHeadLimit;
  size_t trailer_ = 0;
};

// Whether a read failed because a head, a trailer or a chunk's framing was
// longer than allowed: an answer of 431 to a client, a bad answer from an
// upstream.
inline bool FramingTooLong(const boost::beast::error_code& ec) {
  return ec == boost::beast::http::error::header_limit || ec == boost::beast::http::error::buffer_overflow;
}

// The cause of a failed read of a client's request whose framing was too
// long: the client is answered 431, not the upstream's failure.
extern const Error kErrRequestTooLong;

// The error of a read of a client's request that failed with ec: `err`,
// with kErrRequestTooLong inside when the framing was too long.
inline Error ClientReadError(Error err, const boost::beast::error_code& ec) {
  if (!FramingTooLong(ec)) return err;
  std::string message = err.message();
  return Error::WithCause(std::move(message), kErrRequestTooLong);
}

}  // namespace varnel::net::detail
