#include "internal/base/uuid.h"

#include "internal/base/random.h"

namespace varnel {

std::string NewUUID() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = RandomBytes(16);
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);  // version 4
  raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto c = static_cast<uint8_t>(raw[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<std::array<uint8_t, 16>> ParseUUID(std::string_view text) {
  if (text.size() != 36) return Failf("uuid: invalid length {}", text.size());
  std::array<uint8_t, 16> out{};
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return Failf("uuid: invalid format");
      ++i;
      continue;
    }
    int v[2];
    for (int k = 0; k < 2; ++k) {
      const char c = text[i + k];
      if (c >= '0' && c <= '9')
        v[k] = c - '0';
      else if (c >= 'a' && c <= 'f')
        v[k] = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v[k] = c - 'A' + 10;
      else
        return Failf("uuid: invalid character at {}", i + k);
    }
    out[byte++] = static_cast<uint8_t>(v[0] << 4 | v[1]);
    i += 2;
  }
  return out;
}

}  // namespace varnel
