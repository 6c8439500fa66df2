// A point in time on the wire: RFC 3339 text in UTC with as many fractional
// digits as it needs ("2026-12-21T05:37:15.123Z"), the way the hub writes
// and reads times. The zero time is written "0001-01-01T00:00:00Z".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace varnel::agent {

struct Time {
  // Nanoseconds since 1970 in UTC; meaningful only when set.
  std::int64_t unix_nanos = 0;
  bool set = false;

  static Time From(WallTime t);
  WallTime Wall() const;
  bool Zero() const { return !set; }
  friend bool operator==(const Time&, const Time&) = default;
};

std::string FormatTime(const Time& t);
// Takes any RFC 3339 offset and keeps the instant.
Result<Time> ParseTime(std::string_view text);

// The record mapping's hooks.
boost::json::value ToJson(const Time& t);
Status FromJson(const boost::json::value& v, Time& out);

}  // namespace varnel::agent
