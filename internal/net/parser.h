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

// Whether a read failed because the message was not well formed HTTP (a
// bad chunk, field or length): the client's fault, answered 400, or an
// upstream's bad answer.
inline bool Malformed(const boost::beast::error_code& ec) {
  namespace http = boost::beast::http;
  if (ec.category() != make_error_code(http::error::bad_method).category()) return false;
  return ec.value() >= static_cast<int>(http::error::bad_line_ending) &&
         ec.value() <= static_cast<int>(http::error::multiple_content_length);
}

// The answer to a request that could not be read for its own fault (431
// for a head, trailer or chunk line too long, 400 for a head or body not
// well formed, its length among them), or 0 when the read failed
// otherwise; the connection ends with it.
inline int ReadRefusal(const boost::beast::error_code& ec) {
  if (FramingTooLong(ec)) return 431;
  if (Malformed(ec)) return 400;
  return 0;
}

// The cause of a failed read of a client's request whose framing was too
// long: the client is answered 431, not the upstream's failure.
extern const Error kErrRequestTooLong;
// The cause of a failed read of a client's request that was not well
// formed: the client is answered 400.
extern const Error kErrBadRequest;

// The error of a read of a client's request that failed with ec: `err`,
// with kErrRequestTooLong or kErrBadRequest inside when the request was at
// fault.
inline Error ClientReadError(Error err, const boost::beast::error_code& ec) {
  if (FramingTooLong(ec)) return Error::WithCause(err.message(), kErrRequestTooLong);
  if (Malformed(ec)) return Error::WithCause(err.message(), kErrBadRequest);
  return err;
}

// The status a request gets that failed for its own fault, else 0.
inline int ClientFault(const Error& err) {
  if (Is(err, kErrRequestTooLong)) return 431;
  if (Is(err, kErrBadRequest)) return 400;
  return 0;
}

}  // namespace varnel::net::detail
