/*
 * Converts between wall-clock time, a nanosecond count and RFC 3339 text. Formatting writes UTC
 * and drops needless fractional zeros; parsing accepts an offset and folds it into the count. An
 * unset time and the text of kZeroTime stand for each other in both directions, and the JSON hooks
 * go through the same two functions.
 */
#include "internal/agent/time.h"

#include <chrono>
#include <cstdio>

#include <boost/json/string.hpp>

namespace varnel::agent {
namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  // The bounds test comes before any indexing, and out is written only on success.
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::From(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Always marked as set, so 1970 itself, with a count of 0, stays distinct from the unset time.
  return Time{static_cast<std::int64_t>(ns), true};
}

WallTime Time::Wall() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(unix_nanos)));
}

std::string FormatTime(const Time& t) {
  if (!t.set) return std::string(kZeroTime);
  using namespace std::chrono;
  std::int64_t secs = t.unix_nanos / 1'000'000'000;
  std::int64_t frac = t.unix_nanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives 0 and -1,
  // which becomes second -1 with 999,999,999 ns, printed as 23:59:59.999999999 on 1969-12-31.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  sys_days day = floor<days>(sys_seconds(seconds(secs)));
  year_month_day ymd(day);
  // Since the day was floored, this lies in 0 to 86,399 even before 1970. 20,235 prints as
  // 05:37:15.
  std::int64_t in_day = secs - duration_cast<seconds>(day.time_since_epoch()).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                static_cast<int>(in_day % 60));
  std::string out = buf;
  // 123,000,000 ns becomes ".123000000" and is trimmed to ".123". A nonzero fraction has a nonzero
  // digit, so the trimming stops before the point.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += "Z";
  return out;
}

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Failf("agent: not an RFC 3339 time: \"{}\"", s); };
  int y, mo, d, h, mi, se;
  // The length test must precede s[4] and the later indexing; 20 is the shortest form, seconds
  // followed by "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  size_t i = 19;
  std::int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // The first digit is worth 100,000,000 ns. After nine digits the scale is 0, so further digits
    // are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // Subtracted below to reach UTC: 05:37+02:00 has offset 7,200 and becomes 03:37.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and counts
  // as the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  if (s.substr(0, 19) == kZeroTime.substr(0, 19) && frac == 0 && offset == 0) return Time{};
  std::int64_t secs = duration_cast<seconds>(sys_days(ymd).time_since_epoch()).count() + h * 3600 +
                      mi * 60 + se - offset;
  return Time{secs * 1'000'000'000 + frac, true};
}

boost::json::value ToJson(const Time& t) { return boost::json::string(FormatTime(t)); }

Status FromJson(const boost::json::value& v, Time& out) {
  const boost::json::string* s = v.if_string();
  if (!s) return Failf("expected a time text");
  // A text that does not parse returns here and leaves out as it was.
  out = TRY(ParseTime(std::string_view(s->data(), s->size())));
  return OkStatus();
}

}  // namespace varnel::agent
