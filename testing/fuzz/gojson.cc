/*
 * Parses a JSON text by recursive descent in one pass and records what Go's reader would make of
 * it. The grammar methods share one cursor, `i_`: each starts at the first byte of its construct
 * and leaves the cursor just past it on success, while a false return runs straight up and ends
 * the reading. Flags and outermost members are filled in along the way, so ReadAsGo settles
 * validity and drops the members of a broken text afterwards. The member values are views into the
 * text given, which must outlive the result.
 */
#include "testing/fuzz/gojson.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace varnel::fuzz {
namespace {

constexpr int kMaxDepth = 512;

// Callers pass U+10FFFF at most and no surrogates, so four forms suffice. U+00E9 takes the second:
// 0xe9 >> 6 is 3, giving 0xc3, and the low six bits, 0x29, give 0xa9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

constexpr uint32_t kReplacement = 0xfffd;

class Reader {
 public:
  Reader(std::string_view s, GoReading& r) : s_(s), r_(r) {}

  bool Document() {
    Space();
    if (!Value(0, /*outer=*/true)) return false;
    Space();
    return i_ == s_.size();
  }

 private:
  // `depth` counts the brackets around this value, so the outermost has 0 and the 511th nested
  // bracket, at 510, sets `too_deep`. The flag does not stop the reading.
  bool Value(int depth, bool outer) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      // Texts near the limit are left out of the comparison either side of it.
      if (depth + 2 >= kMaxDepth) r_.too_deep = true;
      if (outer) r_.outer = c;
      return c == '{' ? Object(depth + 1, outer) : Array(depth + 1, outer);
    }
    if (c == '"') return String(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    // Only the prefix is compared: "nullx" passes here and fails in the caller, which finds the x
    // where a comma, a closing bracket or the end must be.
    for (std::string_view word : {"true", "false", "null"}) {
      if (s_.substr(i_).starts_with(word)) {
        i_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool Object(int depth, bool outer) {
    ++i_;
    Space();
    // An empty object can close only here. After a comma the loop demands a key, so {"a":1,} is
    // refused.
    if (Peek('}')) return ++i_, true;
    for (;;) {
      std::string key;
      if (!Peek('"') || !String(&key)) return false;
      Space();
      if (!Peek(':')) return false;
      ++i_;
      Space();
      // Taken after the leading spaces, and the slice ends before the trailing ones, so a value
      // written as " [1, 2] " gives exactly "[1, 2]". Repeated keys are all kept, in order.
      const size_t start = i_;
      if (!Value(depth, false)) return false;
      if (outer) r_.members.emplace_back(std::move(key), s_.substr(start, i_ - start));
      Space();
      if (Peek('}')) return ++i_, true;
      if (!Peek(',')) return false;
      ++i_;
      Space();
    }
  }

  bool Array(int depth, bool outer) {
    ++i_;
    Space();
    if (Peek(']')) return ++i_, true;
    for (;;) {
      const size_t start = i_;
      if (!Value(depth, false)) return false;
      if (outer) r_.members.emplace_back(std::string(), s_.substr(start, i_ - start));
      Space();
      if (Peek(']')) return ++i_, true;
      if (!Peek(',')) return false;
      ++i_;
      Space();
    }
  }

  // Moves the cursor only when all four digits are good; on failure `out` may hold a partial
  // value.
  bool Hex4(uint32_t& out) {
    if (i_ + 4 > s_.size()) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_ + k];
      out <<= 4;
      if (h >= '0' && h <= '9')
        out |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        out |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        out |= static_cast<uint32_t>(h - 'A' + 10);
      else
        return false;
    }
    i_ += 4;
    return true;
  }

  // A string; its unescaped text goes into `out` when given.
  bool String(std::string* out) {
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_++];
        uint32_t cp = 0;
        switch (e) {
          case '"':
            cp = '"';
            break;
          case '\\':
            cp = '\\';
            break;
          case '/':
            cp = '/';
            break;
          case 'b':
            cp = '\b';
            break;
          case 'f':
            cp = '\f';
            break;
          case 'n':
            cp = '\n';
            break;
          case 'r':
            cp = '\r';
            break;
          case 't':
            cp = '\t';
            break;
          case 'u': {
            if (!Hex4(cp)) return false;
            if (cp >= 0xd800 && cp < 0xdc00) {
              // A high half pairs only with a \u low half right after it.
              uint32_t low = 0;
              const size_t back = i_;
              if (s_.substr(i_).starts_with("\\u") && (i_ += 2, Hex4(low)) && low >= 0xdc00 && low < 0xe000) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
              } else {
                i_ = back;
                r_.lone_surrogate = true;
                cp = kReplacement;
              }
            } else if (cp >= 0xdc00 && cp < 0xe000) {
              r_.lone_surrogate = true;
              cp = kReplacement;
            }
            break;
          }
          default:
            return false;
        }
        if (out) AppendUtf8(*out, cp);
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      const size_t n = Utf8Length(i_);
      if (n == 0) {
        r_.invalid_utf8 = true;
        if (out) AppendUtf8(*out, kReplacement);
        // Advances one byte, not the whole broken sequence, so the bytes ed a0 80 give three
        // replacement characters.
        ++i_;
        continue;
      }
      if (out) out->append(s_.substr(i_, n));
      i_ += n;
    }
    return false;
  }

  // The length of the valid UTF-8 sequence at `at`, or 0 when there is none
  // (overlong forms, surrogates and code points past U+10FFFF are invalid).
  size_t Utf8Length(size_t at) const {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s_[at + k]); };
    const auto cont = [&](size_t k) { return at + k < s_.size() && (b(k) & 0xc0) == 0x80; };
    const unsigned char c = b(0);
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xe0 && b(1) < 0xa0) return 0;
      if (c == 0xed && b(1) >= 0xa0) return 0;
      return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xf0 && b(1) < 0x90) return 0;
      if (c == 0xf4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  bool Number() {
    const size_t start = i_;
    if (Peek('-')) ++i_;
    // A leading zero stands alone: in "01" the number ends after the 0, and the 1 left over makes
    // the caller fail.
    if (Peek('0')) {
      ++i_;
    } else if (Digit()) {
      while (Digit()) ++i_;
    } else {
      return false;
    }
    if (Peek('.')) {
      ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    if (Peek('e') || Peek('E')) {
      ++i_;
      if (Peek('+') || Peek('-')) ++i_;
      if (!Digit()) return false;
      while (Digit()) ++i_;
    }
    const std::string text(s_.substr(start, i_ - start));
    // strtod sets errno but never clears it. ERANGE can also mark an underflow, so the infinity
    // test below keeps 1e-400 valid and refuses 1e309.
    errno = 0;
    const double d = std::strtod(text.c_str(), nullptr);
    if (errno == ERANGE && std::isinf(d)) r_.out_of_range = true;
    return true;
  }

  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::string_view s_;
  GoReading& r_;
  size_t i_ = 0;
};

}  // namespace

GoReading ReadAsGo(std::string_view text) {
  GoReading r;
  const bool grammar = Reader(text, r).Document();
  r.valid = grammar && !r.out_of_range;
  // A broken text may have gathered members before the error, as "[1,]" has its 1. The flags and
  // `outer` stay as met.
  if (!grammar) r.members.clear();
  return r;
}

std::string_view LastMember(const GoReading& r, std::string_view key, bool& found) {
  found = false;
  std::string_view value;
  if (r.outer != '{') return value;
  // Does not stop at the first match, so {"a":1,"a":2} gives 2.
  for (const auto& [k, v] : r.members) {
    if (k == key) {
      found = true;
      value = v;
    }
  }
  return value;
}

}  // namespace varnel::fuzz
