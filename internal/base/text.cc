/*
 * Trims, decodes, cuts and repairs UTF-8 text and joins hosts with ports. DecodeRune is the core:
 * the other UTF-8 readers step forward by the width it returns, which is at least 1 on non-empty
 * input, so their loops end. The functions returning string_view point into the caller's text,
 * which must outlive the result.
 */
#include "internal/base/text.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace varnel {

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  // Some byte is outside the cutset, so the last search finds one too. For "  ab " b is 2 and the
  // last is 3, giving 2 bytes.
  return s.substr(b, s.find_last_not_of(cutset) - b + 1);
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  const auto space = [](const Rune& r) {
    return !IsBadByte(r) && u_isUWhiteSpace(static_cast<UChar32>(r.value));
  };
  size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = DecodeRune(s.substr(begin));
    if (!space(r)) break;
    begin += r.width;
  }
  // From the front again, keeping the end of the last rune that is not
  // white space: UTF-8 cannot be walked backwards byte by byte as Go reads it.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    i += r.width;
    if (!space(r)) end = i;
  }
  // Text that is all white space leaves begin and end at its size, giving an empty view.
  return s.substr(begin, end - begin);
}

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  // Bounds for the second byte only; later bytes use the full 0x80 to 0xBF.
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t r;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    // Stray continuation bytes, 0xC0 and 0xC1 (always overlong) and leads above 0xF4 end here.
    return {kRuneError, 1};
  }
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    const uint8_t lower = i == 1 ? lo : 0x80, upper = i == 1 ? hi : 0xBF;
    if (b(i) < lower || b(i) > upper) return {kRuneError, 1};
    // Each byte adds six bits: for C3 A9, 3 << 6 | 0x29 is U+00E9.
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

std::string_view ValidUtf8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const Rune r = DecodeRune(s.substr(i));
    // A real U+FFFD has width 3 and does not stop the walk.
    if (IsBadByte(r)) break;
    i += r.width;
  }
  return s.substr(0, i);
}

std::string_view CutUtf8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t i = 0;
  while (i < n) {
    const Rune r = DecodeRune(s.substr(i));
    // For "aé" and n = 2, "é" would end at 3, so only "a" is kept.
    if (i + r.width > n) break;
    i += r.width;
  }
  return s.substr(0, i);
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  // Only a first guess: each bad byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  while (!s.empty()) {
    const std::string_view good = ValidUtf8Prefix(s);
    out += good;
    s.remove_prefix(good.size());
    if (s.empty()) break;
    AppendRune(out, kRuneError);
    s.remove_prefix(1);
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    // The 3 covers two brackets and the colon.
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, int port) { return JoinHostPort(host, std::to_string(port)); }

}  // namespace varnel
