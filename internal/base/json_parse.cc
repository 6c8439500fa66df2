// The kit's JSON reader. Boost.JSON's own parser refuses text that Go's
// reader takes (a lone surrogate escape, invalid UTF-8) and reads some
// numbers one ulp off or as infinity, so the text is read here, as Go's
// encoding/json reads it, into Boost.JSON values.
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace varnel {
namespace {

// Go's reader nests 10,000 deep; our own walkers recurse, so stay well short
// of what a thread's stack holds.
constexpr size_t kMaxDepth = 512;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<boost::json::value> Parse() {
    boost::json::value v;
    skipSpace();
    if (!value(v, 0)) return Fail(std::move(err_));
    skipSpace();
    if (i_ != s_.size()) {
      syntax("text after the value");
      return Fail(std::move(err_));
    }
    return v;
  }

  Result<size_t> End() {
    boost::json::value v;
    skipSpace();
    if (!value(v, 0)) return Fail(std::move(err_));
    return i_;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  Error err_;
  // Where the value being read sits, for a number that cannot be taken:
  // member keys (the parser's own, alive while their value is read) and list
  // indices from the top.
  struct Step {
    const std::string* key;
    size_t index;
  };
  std::vector<Step> path_;

  bool syntax(std::string_view what) {
    if (i_ >= s_.size()) {
      err_ = Errorf("invalid JSON: unexpected end of text at offset {}", i_);
    } else {
      err_ = Errorf("invalid JSON: {} at offset {}", what, i_);
    }
    return false;
  }

  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return syntax("invalid literal");
    i_ += word.size();
    return true;
  }

  bool value(boost::json::value& out, size_t depth) {
    if (i_ >= s_.size()) return syntax("");
    switch (s_[i_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = boost::json::string(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(boost::json::value& out, size_t depth) {
    if (depth > kMaxDepth) return syntax("nested too deeply");
    ++i_;
    boost::json::object obj;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      out = std::move(obj);
      return true;
    }
    for (;;) {
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != '"') return syntax("expected a member name");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return syntax("expected ':' after a member name");
      ++i_;
      skipSpace();
      path_.push_back({&key, 0});
      boost::json::value item;
      if (!value(item, depth)) return false;
      path_.pop_back();
      // The last of repeated keys wins, as in Go.
      obj[key] = std::move(item);
      skipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        out = std::move(obj);
        return true;
      }
      return syntax("expected ',' or '}' in an object");
    }
  }

  bool array(boost::json::value& out, size_t depth) {
    if (depth > kMaxDepth) return syntax("nested too deeply");
    ++i_;
    boost::json::array arr;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      out = std::move(arr);
      return true;
    }
    for (;;) {
      skipSpace();
      path_.push_back({nullptr, arr.size()});
      boost::json::value item;
      if (!value(item, depth)) return false;
      path_.pop_back();
      arr.push_back(std::move(item));
      skipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        out = std::move(arr);
        return true;
      }
      return syntax("expected ',' or ']' in a list");
    }
  }

  // Four hex digits at s_[at], or -1.
  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = hexValue(s_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A string token; each unpaired surrogate escape and each byte that is not
  // part of valid UTF-8 becomes U+FFFD, as Go's reader makes them.
  bool string(std::string& out) {
    ++i_;
    for (;;) {
      // The plain run up to the next quote, escape or control byte.
      const size_t start = i_;
      bool ascii = true;
      while (i_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ascii = ascii && c < 0x80;
        ++i_;
      }
      const std::string_view run = s_.substr(start, i_ - start);
      if (ascii || ValidUtf8(run)) {
        out += run;
      } else {
        out += ToValidUtf8(run);
      }
      if (i_ >= s_.size()) return syntax("");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return syntax("control character in a string");
      if (i_ + 1 >= s_.size()) {
        i_ = s_.size();
        return syntax("");
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"':
          out += '"';
          continue;
        case '\\':
          out += '\\';
          continue;
        case '/':
          out += '/';
          continue;
        case 'b':
          out += '\b';
          continue;
        case 'f':
          out += '\f';
          continue;
        case 'n':
          out += '\n';
          continue;
        case 'r':
          out += '\r';
          continue;
        case 't':
          out += '\t';
          continue;
        case 'u':
          break;
        default:
          i_ -= 2;
          return syntax("invalid escape in a string");
      }
      const int u = hex4(i_);
      if (u < 0) {
        i_ -= 2;
        return syntax("invalid \\u escape in a string");
      }
      i_ += 4;
      char32_t r = static_cast<char32_t>(u);
      if (r >= 0xD800 && r <= 0xDFFF) {
        // A high surrogate takes the low one of a following escape; any
        // other surrogate stands alone and the next escape is read anew.
        const int lo =
            (r < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') ? hex4(i_ + 2) : -1;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          i_ += 6;
        } else {
          r = kRuneError;
        }
      }
      AppendRune(out, r);
    }
  }

  bool number(boost::json::value& out) {
    const size_t start = i_;
    bool integer = true;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !isDigit(s_[i_])) return syntax("invalid character");
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integer = false;
      ++i_;
      if (i_ >= s_.size() || !isDigit(s_[i_])) return syntax("expected a digit after the point");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !isDigit(s_[i_])) return syntax("expected a digit in the exponent");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (integer) {
      std::int64_t n;
      if (auto r = std::from_chars(b, e, n); r.ec == std::errc() && r.ptr == e) {
        // "-0" keeps its sign, as Go reads it: an integer zero would write
        // back as "0".
        if (n == 0 && *b == '-') {
          out = -0.0;
        } else {
          out = n;
        }
        return true;
      }
      std::uint64_t u;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
        out = u;
        return true;
      }
    }
    // from_chars reads the nearest double exactly; it refuses both ends of
    // the range, which Go tells apart: too small reads as zero, too large
    // is an error.
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (!overflows(std::string_view(b, static_cast<size_t>(e - b)))) {
        out = *b == '-' ? -0.0 : 0.0;
        return true;
      }
      return outOfRange(std::string_view(b, static_cast<size_t>(e - b)));
    }
    if (r.ec != std::errc() || r.ptr != e) return syntax("invalid number");
    out = d;
    return true;
  }

  // For a number out of a double's range: true when it is too large (its
  // first significant digit stands left of the point), false when too
  // small.
  static bool overflows(std::string_view num) {
    size_t k = num.front() == '-' ? 1 : 0;
    long long place = 0;  // decimal place of the first significant digit
    bool seen_point = false, found = false;
    long long int_digits = 0, lead_frac_zeros = 0;
    for (; k < num.size() && (isDigit(num[k]) || num[k] == '.'); ++k) {
      if (num[k] == '.') {
        seen_point = true;
        continue;
      }
      if (!found && num[k] != '0') found = true;
      if (!seen_point) {
        if (found) ++int_digits;
      } else if (!found) {
        ++lead_frac_zeros;
      }
    }
    if (!found) return false;  // all zeros: reads as zero
    place = int_digits > 0 ? int_digits : -lead_frac_zeros;
    long long exp = 0;
    if (k < num.size() && (num[k] == 'e' || num[k] == 'E')) {
      ++k;
      bool neg = false;
      if (k < num.size() && (num[k] == '+' || num[k] == '-')) neg = num[k++] == '-';
      for (; k < num.size(); ++k) {
        exp = exp * 10 + (num[k] - '0');
        if (exp > 1'000'000'000) break;  // far past either end
      }
      if (neg) exp = -exp;
    }
    return place + exp > 0;
  }

  bool outOfRange(std::string_view num) {
    std::string where;
    for (const Step& p : path_) {
      if (!p.key) {
        where += fmt::format("[{}]", p.index);
        continue;
      }
      if (!where.empty()) where += '.';
      where += *p.key;
    }
    if (where.empty()) {
      err_ = Errorf("json: cannot unmarshal number {} into a float64: out of range", num);
    } else {
      std::string key;
      json_detail::AppendString(key, where);
      err_ = Errorf("json: cannot unmarshal number {} into key {}: out of range", num, key);
    }
    return false;
  }
};

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text) { return Parser(text).Parse(); }

Result<std::string_view> FirstJsonValue(std::string_view text) {
  size_t end = TRY(Parser(text).End());
  return text.substr(0, end);
}

}  // namespace varnel
