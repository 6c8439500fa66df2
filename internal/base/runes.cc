/*
 * Counts runes by dropping each decoded width, at least one byte, until empty.
 */
#include "internal/base/runes.h"

#include "internal/base/text.h"

namespace varnel {

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

}  // namespace varnel
