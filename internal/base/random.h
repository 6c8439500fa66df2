// Random text for tokens, codes and ids, from the system's cryptographic
// generator, and the comparisons and encodings that go with secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace varnel {

// `n` random bytes. Aborts only when the generator itself fails.
std::string RandomBytes(size_t n);

// `chars` characters of the RFC 4648 base32 alphabet (A-Z, 2-7), each
// carrying 5 random bits.
std::string RandomBase32(size_t chars);

// `bytes` random bytes as lower-case hex (2 * bytes characters).
std::string RandomHex(size_t bytes);

// Compares in time that depends only on the lengths: texts of different
// lengths are unequal without their content being looked at.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The lower-case hexadecimal SHA-256 digest of data.
std::string Sha256Hex(std::string_view data);

// Standard base64 alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// Strict: the length is a multiple of 4, only the alphabet, padding only at
// the end, and unused bits of the last character are zero.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace varnel
