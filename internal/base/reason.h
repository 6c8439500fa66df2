// The reason of a failure as a sentence of ours quotes it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/text.h"

namespace varnel {

// The first line of the trimmed text, or "no reason given" when that is
// empty.
inline std::string firstLine(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return "no reason given";
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace varnel
