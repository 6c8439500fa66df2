// The collector g++'s -fsanitize-coverage=trace-pc calls at the start of
// every block of instrumented code. It hashes the pair (previous block,
// this block) into a map of hit counts, as AFL does, so the map tells edges
// apart and not only blocks. This file itself is never instrumented.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "testing/fuzz/driver.h"

namespace {

constexpr size_t kMapSize = 1 << 16;

std::array<uint8_t, kMapSize> hits{};
// Per edge, the hit-count buckets seen so far, one bit each.
std::array<uint8_t, kMapSize> seen{};
uintptr_t previous = 0;
bool any = false;

// Hit counts as AFL groups them: 1, 2, 3, 4-7, 8-15, 16-31, 32-127, 128+.
uint8_t Bucket(uint8_t n) {
  if (n <= 3) return static_cast<uint8_t>(1u << (n - 1));
  if (n <= 7) return 1u << 3;
  if (n <= 15) return 1u << 4;
  if (n <= 31) return 1u << 5;
  if (n <= 127) return 1u << 6;
  return 1u << 7;
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  // Addresses relative to this function, which moves with the rest of the
  // program, so that a seeded pass takes the same path whatever address
  // the program is loaded at.
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) -
                  reinterpret_cast<uintptr_t>(&__sanitizer_cov_trace_pc);
  const size_t edge = (pc ^ previous) & (kMapSize - 1);
  previous = pc >> 1;
  if (hits[edge] != 255) ++hits[edge];
  any = true;
}

namespace varnel::fuzz::coverage {

void Reset() {
  hits.fill(0);
  previous = 0;
}

bool Merge() {
  bool fresh = false;
  for (size_t i = 0; i < kMapSize; ++i) {
    if (hits[i] == 0) continue;
    const uint8_t b = Bucket(hits[i]);
    if ((seen[i] & b) == 0) {
      seen[i] |= b;
      fresh = true;
    }
  }
  return fresh;
}

size_t Seen() {
  size_t n = 0;
  for (uint8_t s : seen) n += static_cast<size_t>(__builtin_popcount(s));
  return n;
}

bool Instrumented() { return any; }

}  // namespace varnel::fuzz::coverage
