#include "internal/base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

#include "internal/base/format.h"
#include "internal/base/record.h"
#include "internal/base/text.h"

namespace varnel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// The end of the string token starting at s[i] == '"'.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the (valid) value starting at s[i].
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

std::string UnescapeKey(std::string_view token) {
  std::string_view inner = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
  // The short path only for text the parser would keep as it is: invalid
  // UTF-8 reads as U+FFFD there, and the key must read the same here.
  if (inner.find('\\') == std::string_view::npos && ValidUtf8(inner)) {
    return std::string(inner);
  }
  auto parsed = ParseJson(token);
  if (parsed && parsed->is_string()) return std::string(parsed->get_string());
  return std::string(inner);
}

}  // namespace

std::string WriteJson(const boost::json::value& value) {
  std::string out;
  json_detail::AppendValue(out, value);
  return out;
}

Result<std::string> IndentJson(std::string_view text) {
  TRY(ParseJson(text));
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      size_t end = SkipString(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      size_t next = SkipSpace(text, i + 1);
      out.push_back(c);
      if (next < text.size() && text[next] == close) {
        out.push_back(close);
        i = next + 1;
        continue;
      }
      ++depth;
      newline();
      i = next;
      continue;
    }
    if (c == '}' || c == ']') {
      --depth;
      newline();
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == ',') {
      out.push_back(',');
      newline();
      ++i;
      continue;
    }
    if (c == ':') {
      out += ": ";
      ++i;
      continue;
    }
    size_t end = SkipValue(text, i);
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

namespace json_detail {

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const auto [rune, len] = DecodeRune(s.substr(i));
    if (len == 1) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

bool AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return false;
  }
  // Go prints plain decimals between 1e-6 and 1e21 and exponents outside,
  // in both cases the shortest text that reads back.
  double a = std::fabs(d);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t n = text.size();
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    // e-07 becomes e-7, as Go writes it.
    out.append(text.substr(0, n - 2));
    out.push_back(text[n - 1]);
  } else {
    out.append(text);
  }
  return true;
}

bool AppendValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return true;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return true;
    case boost::json::kind::int64:
      out += std::to_string(value.get_int64());
      return true;
    case boost::json::kind::uint64:
      out += std::to_string(value.get_uint64());
      return true;
    case boost::json::kind::double_:
      return AppendDouble(out, value.get_double());
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      AppendString(out, std::string_view(s.data(), s.size()));
      return true;
    }
    case boost::json::kind::array: {
      bool ok = true;
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        ok = AppendValue(out, item) && ok;
      }
      out.push_back(']');
      return ok;
    }
    case boost::json::kind::object: {
      bool ok = true;
      out.push_back('{');
      bool first = true;
      for (const auto& kv : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, std::string_view(kv.key().data(), kv.key().size()));
        out.push_back(':');
        ok = AppendValue(out, kv.value()) && ok;
      }
      out.push_back('}');
      return ok;
    }
  }
  return true;
}

std::vector<std::pair<std::string, std::string_view>> ObjectMembers(std::string_view s) {
  std::vector<std::pair<std::string, std::string_view>> members;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return members;
  ++i;
  while (true) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;
    size_t key_end = SkipString(s, i);
    std::string key = UnescapeKey(s.substr(i, key_end - i));
    i = SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') break;
    i = SkipSpace(s, i + 1);
    size_t end = SkipValue(s, i);
    members.emplace_back(std::move(key), s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return members;
}

MemberIndex::MemberIndex(std::string_view object_text) {
  if (object_text.empty()) return;
  members_ = ObjectMembers(object_text);
  by_key_.reserve(members_.size());
  for (const auto& [key, src] : members_) by_key_.insert_or_assign(std::string_view(key), src);
}

std::string_view MemberIndex::Find(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? std::string_view() : it->second;
}

std::vector<std::string_view> ArrayItems(std::string_view s) {
  std::vector<std::string_view> items;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return items;
  ++i;
  while (true) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] == ']') break;
    size_t end = SkipValue(s, i);
    items.push_back(s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (i >= s.size() || s[i] != ',') break;
    ++i;
  }
  return items;
}

bool IsEmptyValue(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::bool_:
      return !value.get_bool();
    case boost::json::kind::int64:
      return value.get_int64() == 0;
    case boost::json::kind::uint64:
      return value.get_uint64() == 0;
    case boost::json::kind::double_:
      return value.get_double() == 0;
    case boost::json::kind::string:
      return value.get_string().empty();
    case boost::json::kind::array:
      return value.get_array().empty();
    case boost::json::kind::object:
      return value.get_object().empty();
  }
  return false;
}

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Reads exactly `n` digits at text[i].
bool Digits(std::string_view text, size_t i, size_t n, int& value) {
  if (i + n > text.size()) return false;
  value = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = text[i + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  out.push_back('"');
  if (t == system_clock::time_point{}) {
    out += kZeroTime;
    out.push_back('"');
    return;
  }
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{ns - day};
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (auto frac = tod.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z\"";
}

Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Failf("time {} is not an RFC 3339 time", Quote(text)); };
  if (text == kZeroTime) return system_clock::time_point{};
  int y, mo, d, h, mi, s;
  if (text.size() < 20 || !Digits(text, 0, 4, y) || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || text[10] != 'T' || !Digits(text, 11, 2, h) ||
      text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' || !Digits(text, 17, 2, s))
    return bad();
  size_t i = 19;
  int64_t frac_ns = 0;
  if (text[i] == '.') {
    size_t start = ++i;
    int64_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      frac_ns += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset_min = 0;
  if (i < text.size() && text[i] == 'Z') {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    if (!Digits(text, i + 1, 2, oh) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !Digits(text, i + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset_min = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != text.size()) return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  // Nanosecond time points reach from 1677 to 2262; the years 1678 to 2261
  // of the UTC instant, once the offset is applied, are what reads back.
  const sys_seconds utc = sys_days(ymd) + hours(h) + minutes(mi - offset_min) + seconds(s);
  constexpr sys_seconds kFirst = sys_days(year(1678) / January / 1);
  constexpr sys_seconds kEnd = sys_days(year(2262) / January / 1);
  if (utc < kFirst || utc >= kEnd) return Failf("time {} is out of range", Quote(text));
  return time_point_cast<system_clock::duration>(utc + nanoseconds(frac_ns));
}

}  // namespace json_detail

namespace record {

Error KindError(std::string_view want) { return Errorf("expected {}", want); }

Error KeyError(std::string_view key, Error cause) {
  std::string prefix = "key ";
  json_detail::AppendString(prefix, key);
  return Wrap(std::move(cause), prefix);
}

Error ItemError(size_t index, Error cause) { return Wrapf(std::move(cause), "item {}", index); }

Result<std::int64_t> ReadSigned(const boost::json::value& v) {
  if (const auto* n = v.if_int64()) return *n;
  if (const auto* u = v.if_uint64()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Failf("number {} out of range", *u);
    return static_cast<std::int64_t>(*u);
  }
  if (const auto* d = v.if_double()) {
    // 2^63 is exactly representable; anything at or past it is out of range.
    if (std::trunc(*d) != *d || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)
      return Failf("expected a whole number, got {}", WriteJson(v));
    return static_cast<std::int64_t>(*d);
  }
  return std::unexpected(KindError("a whole number"));
}

Result<std::uint64_t> ReadUnsigned(const boost::json::value& v) {
  if (const auto* u = v.if_uint64()) return *u;
  if (const auto* n = v.if_int64()) {
    if (*n < 0) return Failf("number {} out of range", *n);
    return static_cast<std::uint64_t>(*n);
  }
  if (const auto* d = v.if_double()) {
    if (std::trunc(*d) != *d || *d < 0 || *d >= 18446744073709551616.0)
      return Failf("expected a whole number, got {}", WriteJson(v));
    return static_cast<std::uint64_t>(*d);
  }
  return std::unexpected(KindError("a whole number"));
}

}  // namespace record
}  // namespace varnel
