// Small text helpers every part shares: trimming, walking UTF-8 the way Go
// does, and host:port formatting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnel {

// The ASCII white space Go's strings.TrimSpace cuts in ASCII text.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `s` without any of the bytes of `cutset` at either end.
std::string_view Trim(std::string_view s, std::string_view cutset);
// `s` without ASCII white space at either end.
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, kAsciiSpace); }
// `s` without Unicode white space (the White_Space property, as Go's
// strings.TrimSpace) at either end; bytes that are not UTF-8 are kept.
std::string_view TrimUnicodeSpace(std::string_view s);

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value = 0;
  size_t width = 0;  // bytes taken; 0 only for empty input
};

// The code point at the start of `s`, as Go's utf8.DecodeRune reads it: an
// invalid, truncated or overlong sequence, a surrogate or a value past
// U+10FFFF gives U+FFFD with width 1 (so each bad byte is one U+FFFD).
Rune DecodeRune(std::string_view s);

// True for a real U+FFFD too; use with the width to tell a bad byte.
inline bool IsBadByte(const Rune& r) { return r.value == kRuneError && r.width == 1; }

// The longest prefix of `s` that is valid UTF-8.
std::string_view ValidUtf8Prefix(std::string_view s);
inline bool ValidUtf8(std::string_view s) { return ValidUtf8Prefix(s).size() == s.size(); }

// At most `n` bytes of `s`, never cutting a code point in two (bytes that
// are not valid UTF-8 count one by one).
std::string_view CutUtf8(std::string_view s, size_t n);

// Appends the UTF-8 form of `r` (U+FFFD for a surrogate or a value past
// U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// `s` with each byte that is not part of valid UTF-8 replaced by U+FFFD, as
// Go's JSON encoder and decoder do.
std::string ToValidUtf8(std::string_view s);

// "host:port", or "[host]:port" when the host holds a colon (IPv6), as Go's
// net.JoinHostPort.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, int port);

}  // namespace varnel
